"""The fake agent queue and the fake catalog for tests written in other
languages (the browser tests): one process that starts both on a fresh test
CA and takes commands as JSON lines on standard input.

    python3 testing/fakes/control.py BUILD_DIR

First line written: {"queue": URL, "catalog": URL of catalog.json,
"env": variables that make a program trust the test CA}. Then one answer line
per command line, {"ok": true, ...} or {"error": text}:

    {"cmd": "catalog", "packages": [{"id", "version", "permissions"}...]}
        packs signed packages of the test plugin (ostrel-release and the
        development key) and serves a catalog listing them in that order;
        earlier package files stay served
    {"cmd": "jobs", "peer", "session", "commands": [command...]}
        queues one job per command for that agent, in order, and answers
        with the replies once the queue has taken them all: {"replies": [...]}
    {"cmd": "violations"}
        {"violations": [reason...]}: envelopes the queue refused

End of input closes both servers and removes the temporary files.
"""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentqueue import AgentQueue  # noqa: E402
from catalog import FakeCatalog, pack, write_catalog  # noqa: E402
from tlsca import TestCA  # noqa: E402

# Jobs of one "jobs" command must all be answered within this many seconds.
JOBS_DEADLINE = 120.0


class Control:
    def __init__(self, build_dir):
        self.build_dir = build_dir
        self.exe = os.path.join(build_dir, "testing", "plugins", "ostrel_test_plugin")
        self.tmp = tempfile.mkdtemp(prefix="ostrel-fakes-")
        self.site = os.path.join(self.tmp, "site", "platform")
        os.makedirs(self.site)
        # The CA comes from this build's ostrel-cloud.
        os.environ.setdefault("OSTREL_BUILD_DIR", build_dir)
        self.ca = TestCA(os.path.join(self.tmp, "ca"))
        self.queue = AgentQueue(self.ca, hold=1.0)
        self.catalog = FakeCatalog(self.ca, os.path.join(self.tmp, "site"))
        self.packed = {}

    def hello(self):
        return {"queue": self.queue.url, "catalog": self.catalog.url + "/platform/catalog.json",
                "env": self.ca.client_env()}

    def do_catalog(self, packages):
        paths = []
        for p in packages:
            perms = p.get("permissions") or None
            key = (p["id"], p.get("version", "1.0.0"), tuple(perms or ()))
            if key not in self.packed:
                work = os.path.join(self.tmp, "work", str(len(self.packed)))
                self.packed[key] = pack(self.build_dir, work, p["id"], self.exe, key[1], permissions=perms)
            paths.append(self.packed[key])
        write_catalog(self.build_dir, self.site, paths)
        return {}

    def do_jobs(self, peer, session, commands):
        jobs = [self.queue.give_job(self.queue.make_job(peer, session, c)) for c in commands]
        ids = [j["id"] for j in jobs]
        self.queue.wait_for(lambda: all(i in self.queue.results for i in ids), "the replies", JOBS_DEADLINE)
        return {"replies": [self.queue.results[i][0] for i in ids]}

    def do_violations(self):
        with self.queue.lock:
            return {"violations": [reason for reason, _ in self.queue.violations]}

    def handle(self, line):
        msg = json.loads(line)
        cmd = msg.pop("cmd")
        out = getattr(self, "do_" + cmd)(**msg)
        return dict({"ok": True}, **out)

    def close(self):
        self.queue.close()
        self.catalog.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    control = Control(os.path.abspath(sys.argv[1]))
    try:
        print(json.dumps(control.hello()), flush=True)
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                answer = control.handle(line)
            except Exception as e:  # reported to the test, which fails on it
                answer = {"error": "%s: %s" % (type(e).__name__, e)}
            print(json.dumps(answer), flush=True)
    finally:
        control.close()


if __name__ == "__main__":
    main()
