"""The real plugin base against the real ostrel-cloud over TLS: the base
appears among the peers, a job queued with `job add` is handed out once and
its reply stored, and a revoked grant turns the base off."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from agentbase import BUILD_DIR, Base, new_id, wait_until
from cloudharness import Trust, free_port

CLOUD = os.environ.get("OSTREL_CLOUD_BIN", os.path.join(BUILD_DIR, "cloud", "cmd", "ostrel-cloud", "ostrel-cloud"))


class _Endpoint:
    def __init__(self, url):
        self.url = url


class CloudChain(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-chain-")
        certs = os.path.join(self.tmp, "certs")
        subprocess.run([CLOUD, "dev-cert", certs], check=True, capture_output=True)
        self.trust = Trust(os.path.join(certs, "ca.pem"))
        self.data = os.path.join(self.tmp, "data")
        self.port = free_port()
        self.cloud = subprocess.Popen(
            [CLOUD, "-listen", "127.0.0.1:%d" % self.port, "-data", self.data,
             "-tls-cert", os.path.join(certs, "server.pem"), "-tls-key", os.path.join(certs, "server.key")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        context = ssl.create_default_context(cafile=self.trust.ca_file)

        def handshake():
            if self.cloud.poll() is not None:
                raise AssertionError("ostrel-cloud exited: %r" % (self.cloud.stderr.read(),))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as raw:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                        return True
            except OSError:
                return False

        wait_until(handshake, "the cloud's TLS listener")
        self.base = None

    def tearDown(self):
        if self.base:
            self.base.kill()
        self.cloud.terminate()
        self.cloud.wait(30)
        self.cloud.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def admin(self, *args):
        out = subprocess.run([CLOUD, "-data", self.data, *args], check=True, capture_output=True, text=True)
        return json.loads(out.stdout)

    def test_base_polls_runs_a_job_once_and_goes_off_when_revoked(self):
        state = os.path.join(self.tmp, "base")
        self.base = Base(state, _Endpoint("https://127.0.0.1:%d" % self.port), self.trust)
        self.base.configure(True, "chain-pc")
        self.base.wait_state("connected")

        peer = wait_until(lambda: next((p for p in self.admin("peers") if p["name"] == "chain-pc"), None),
                          "the base among the peers")
        self.assertEqual(peer["os"], "linux / base")

        job_id = new_id()
        self.admin("job", "add", peer["peer"], json.dumps({"id": job_id, "op": "plugin.list"}))
        job = wait_until(lambda: (lambda j: j if j["status"] not in ("queued", "running") else None)(
            self.admin("job", "show", job_id)), "the job's reply")
        self.assertEqual(job["status"], "ok", job)
        self.assertEqual(job["reply"]["id"], job_id)
        self.assertTrue(job["reply"]["ok"])
        ran = [e for e in self.base.status()["events"] if job_id in json.dumps(e)]
        self.assertTrue(ran, self.base.status()["events"])

        self.admin_raw("revoke", peer["peer"])
        self.base.wait_state("off")

    def admin_raw(self, *args):
        subprocess.run([CLOUD, "-data", self.data, *args], check=True, capture_output=True)


if __name__ == "__main__":
    unittest.main()
