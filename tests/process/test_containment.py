"""Containment of plugin processes, with the real ostrel-base --headless and
the programs plugin from the build's signed catalog: a program started by
computer.exec that leaves its process group and session (setsid) and
double-forks a sleeper leaves nothing running after computer.cancel, after
the plugin is disabled, after the base quits and after the base is killed
with SIGKILL.

The base contains its plugins with a cgroup where it may make one, and with
its keeper process alone otherwise; the unit tests of the plugin process
layer run both ways, this test the way this machine offers."""

import os
import shutil
import subprocess
import tempfile
import unittest

from agentbase import BUILD_DIR, INSTALL_PLUGIN, AgentQueue, Base, TestCA, wait_until

CATALOG_DIR = os.environ.get("OSTREL_CATALOG_DIR", os.path.join(BUILD_DIR, "plugins", "catalog"))
# A sleeper in a session of its own whose parent exits at once (as a daemon
# starts); prints the sleeper's id.
ESCAPER = "setsid sh -c 'sleep 300 & echo $!' </dev/null"


def install_catalog_plugin(state, plugin_id):
    os.makedirs(state, mode=0o700, exist_ok=True)
    subprocess.run([INSTALL_PLUGIN, "--catalog", CATALOG_DIR, state, plugin_id], check=True, capture_output=True)


class Proc:
    """A process as first seen: its id and start time, so that a later
    process with the same id is not taken for it."""

    def __init__(self, pid):
        self.pid = pid
        self.start = self._stat()[1]
        assert self.start is not None, "process %d is not running" % pid

    def _stat(self):
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return fields[0], fields[19]
        except (OSError, IndexError):
            return None, None

    def alive(self):
        state, start = self._stat()
        return state is not None and state != "Z" and start == self.start

    def __repr__(self):
        return "process %d" % self.pid


class ContainmentProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp_class = tempfile.mkdtemp(prefix="ostrel-contain-ca-")
        cls.ca = TestCA(cls.tmp_class)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp_class, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-contain-")
        self.queue = AgentQueue(self.ca, hold=0.5)
        self.bases = []
        self.seen = []

    def tearDown(self):
        for b in self.bases:
            b.kill()
        for p in self.seen:  # a failed test leaves nothing running either
            if p.alive():
                os.kill(p.pid, 9)
        self.queue.close()
        self.assertEqual(self.queue.violations, [], "envelopes the queue refused")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def connected(self, name):
        """A base on a state directory of its own, cloud control on, the
        programs plugin enabled."""
        state = os.path.join(self.tmp, name)
        install_catalog_plugin(state, "programs")
        b = Base(state, self.queue, self.ca)
        self.bases.append(b)
        b.enable_plugin("programs")
        config = b.configure(True, "lab")
        self.queue.wait_for(lambda: [p for p in self.queue.polls() if p.body["session"] == config["session"]],
                            "a poll of the new session")
        b.wait_state("connected")
        return b, config

    def run_job(self, b, config, command):
        return self.queue.give_job(self.queue.make_job(b.status()["peer"], config["session"], command))

    def result_of(self, job):
        return self.queue.wait_for(lambda: self.queue.results.get(job["id"]), "the result of " + job["id"])[0]

    def exec_job(self, b, config, script):
        return self.run_job(b, config, {"op": "computer.exec", "computer": {
            "program": "/bin/sh", "args": ["-c", script], "directory": self.tmp}})

    def track(self, *pids):
        procs = [Proc(int(p)) for p in pids]
        self.seen.extend(procs)
        return procs

    def assert_all_end(self, procs, what):
        wait_until(lambda: not [p for p in procs if p.alive()], "%s to end %r" % (what, [p for p in procs if p.alive()]))

    def plugin_pid(self, b):
        return wait_until(lambda: [p["pid"] for p in b.status()["plugins"] if p["manifest"]["id"] == "programs" and p["running"]],
                          "the programs plugin to run")[0]

    def test_cancel_ends_what_left_the_group_and_session(self):
        b, config = self.connected("cancel")
        # Runs past the plugin's 10 s answer: the reply names the task.
        reply = self.result_of(self.exec_job(b, config, "echo $$; %s; sleep 300 & wait" % ESCAPER))
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["data"]["state"], "running")
        procs = self.track(*reply["data"]["stdout"].split())
        self.assertEqual(len(procs), 2, reply["data"]["stdout"])
        self.assertTrue(all(p.alive() for p in procs))

        reply = self.result_of(self.run_job(b, config, {"op": "computer.cancel", "job": reply["data"]["id"]}))
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["data"]["state"], "killed")
        self.assertEqual(reply["data"]["signal"], 15)
        self.assert_all_end(procs, "the task")

    def test_disabling_quitting_and_killing_end_everything(self):
        for how in ("disable", "quit", "kill"):
            with self.subTest(how):
                b, config = self.connected(how)
                pids = os.path.join(self.tmp, how + ".pids")
                # The exec is still waiting for its program when the base acts.
                self.exec_job(b, config, "(%s; echo $$) > %s.tmp; mv %s.tmp %s; sleep 300" % (ESCAPER, pids, pids, pids))
                text = wait_until(lambda: os.path.exists(pids) and open(pids).read(), "the program to start")
                procs = self.track(*text.split(), self.plugin_pid(b))
                self.assertEqual(len(procs), 3, text)
                self.assertTrue(all(p.alive() for p in procs))
                if how == "disable":
                    b.enable_plugin("programs", False)
                    self.assertFalse([p for p in b.status()["plugins"] if p["running"]])
                elif how == "quit":
                    self.assertEqual(b.quit(), 0)
                else:
                    b.kill()
                self.assert_all_end(procs, "the plugin and its task")
                b.kill()  # the queue is shared: the next base alone may poll


if __name__ == "__main__":
    unittest.main()
