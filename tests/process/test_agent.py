"""Process tests of the plugin base's cloud agent: the real ostrel-base
--headless against the fake agent queue over real TLS."""

import os
import shutil
import tempfile
import time
import unittest

from agentbase import AgentQueue, Base, TestCA, install_test_plugin, new_id, now_ms, wait_until, write_consent
import agentqueue as aq

PLUGIN = "tester"


class AgentProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp_class = tempfile.mkdtemp(prefix="ostrel-agent-ca-")
        cls.ca = TestCA(cls.tmp_class)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp_class, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-agent-")
        self.state = os.path.join(self.tmp, "state")
        self.queue = AgentQueue(self.ca, hold=0.5)
        self.bases = []

    def tearDown(self):
        for b in self.bases:
            b.kill()
        self.queue.close()
        self.assertEqual(self.queue.violations, [], "envelopes the queue refused")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        b = Base(self.state, self.queue, self.ca)
        self.bases.append(b)
        return b

    def connected(self, with_plugin=False):
        """A base with cloud control on, polling; with the test plugin enabled."""
        if with_plugin:
            install_test_plugin(self.state, PLUGIN, "echo", "record")
        b = self.start()
        self.assertEqual(b.status()["state"], "off")
        if with_plugin:
            b.enable_plugin(PLUGIN)
        config = b.configure(True, "lab 7")
        self.queue.wait_for(lambda: [p for p in self.queue.polls() if p.body["session"] == config["session"]],
                            "a poll of the new session")
        b.wait_state("connected")
        return b, config

    def job(self, b, config, command, **kw):
        return self.queue.make_job(b.status()["peer"], config["session"], command, **kw)

    def result_of(self, job_id):
        return self.queue.wait_for(lambda: self.queue.results.get(job_id), "the result of " + job_id)

    def test_consent_on_polls_signed_and_connected(self):
        b, config = self.connected()
        poll = self.queue.polls()[-1]
        self.assertEqual(poll.envelope["peer"], b.status()["peer"])
        self.assertEqual(poll.body["name"], "lab 7")
        self.assertEqual(poll.body["consented"], config["consented"])
        self.assertEqual(poll.body["os"], "linux / base")
        self.assertNotIn("computer_control", poll.body)
        status = b.status()
        self.assertEqual(list(status), ["peer", "version", "config", "state", "events", "plugins"])
        self.assertEqual(status["events"], [])

    def test_plugin_list_and_plugin_call_jobs(self):
        b, config = self.connected(with_plugin=True)
        self.assertTrue(self.queue.polls()[-1].body["computer_control"])

        listing = self.queue.give_job(self.job(b, config, {"op": "plugin.list"}))
        reply = self.result_of(listing["id"])[0]
        self.assertTrue(reply["ok"])
        self.assertEqual([p["manifest"]["id"] for p in reply["data"]], [PLUGIN])
        self.assertFalse(reply["data"][0]["running"])  # no plugin involved

        call = self.queue.give_job(self.job(b, config, {"op": "plugin.call", "plugin": {"id": PLUGIN, "op": "echo", "data": {"n": 1}}},
                                            actor="alice"))
        reply = self.result_of(call["id"])[0]
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["id"], call["id"])
        self.assertEqual(reply["data"]["actor"], "portal:%s:alice" % config["session"])
        self.assertEqual(reply["data"]["command"]["op"], "echo")
        self.assertEqual(reply["data"]["command"]["text"], '{"n":1}')
        self.assertEqual(reply["data"]["command"]["plugin"]["op"], "echo")
        events = wait_until(lambda: len(b.status()["events"]) == 2 and b.status()["events"], "two events")
        self.assertEqual([e["op"] for e in events], ["plugin.list", "plugin.call"])
        wait_until(lambda: not os.listdir(os.path.join(self.state, "journal")), "the delivered entries to go")

        # Shutdown stops the plugin process with the program.
        pid = [p for p in b.status()["plugins"] if p["manifest"]["id"] == PLUGIN][0]["pid"]
        self.assertGreater(pid, 0)
        self.assertEqual(b.quit(), 0)
        wait_until(lambda: not _alive(pid), "the plugin process to end")

    def test_refused_jobs_run_nothing(self):
        b, config = self.connected()
        peer = b.status()["peer"]
        cases = [
            ("other peer", lambda j: j.update(peer="1" + peer[1:-1] + ("A" if peer[-1] != "A" else "B"))),
            ("other session", lambda j: j.update(session=new_id())),
            ("command id differs", lambda j: j["command"].update(id=new_id())),
            ("expired", lambda j: j.update(expires=now_ms() - 1)),
            ("empty actor", lambda j: j.update(actor="")),
        ]
        for what, change in cases:
            with self.subTest(what):
                polls = len(self.queue.polls())
                job = self.job(b, config, {"op": "plugin.list"})
                change(job)
                self.queue.give_job(job)
                s = b.wait_state("execution_error")
                self.assertEqual(s["error"], "job identity or consent mismatch")
                self.assertEqual(s["events"], [])
                # A new session begins after the pause and polls again.
                self.queue.wait_for(lambda: len(self.queue.polls()) > polls + 1, "the next session's poll")
        self.assertEqual(self.queue.results, {})
        self.assertFalse(os.listdir(os.path.join(self.state, "journal")) if os.path.isdir(os.path.join(self.state, "journal")) else [])

    def test_failed_exchanges_back_off_then_recover(self):
        b, _ = self.connected()
        cases = [
            (aq.status(500), "control centre HTTP 500"),
            (aq.redirect(), "cloud redirects refused"),
            (aq.not_json(), None),
            (aq.oversized(), None),
        ]
        for answer, text in cases:
            with self.subTest(answer.status):
                self.queue.script(answer, aq.slow(1.5), action="poll")
                s = b.wait_state("reconnecting")
                if text:
                    self.assertIn(text, s["error"])
                b.wait_state("connected")

    def test_revocation_switches_off_and_sends_one_disable(self):
        b, config = self.connected()
        self.queue.script(aq.slow(1.0), action="disable")
        self.queue.script(aq.status(403), action="poll")
        s = wait_until(lambda: (lambda s: s if s.get("error") else None)(b.status()), "the revocation error")
        self.assertEqual((s["state"], s["error"]), ("off", "control centre revoked the local grant"))
        self.assertFalse(s["config"]["enabled"])
        self.assertNotEqual(s["config"]["session"], config["session"])
        wait_until(lambda: (lambda s: "error" not in s and s["state"] == "off")(b.status()), "plain off")
        disables = self.queue.requests("disable")
        self.assertEqual(len(disables), 1)
        self.assertEqual(disables[0].body["session"], config["session"])

    def test_enabling_a_plugin_while_connected_restarts_the_session(self):
        install_test_plugin(self.state, PLUGIN, "echo")
        b, first = self.connected()
        second = b.enable_plugin(PLUGIN)
        self.assertNotEqual(second["session"], first["session"])
        self.assertGreater(second["consented"], first["consented"])
        poll = self.queue.wait_for(lambda: [p for p in self.queue.polls() if p.body["session"] == second["session"]],
                                   "a poll of the new session")[0]
        disables = self.queue.requests("disable")
        self.assertEqual([d.body["session"] for d in disables], [first["session"]])
        self.assertLess(disables[0].time, poll.time)
        self.assertTrue(poll.body["computer_control"])

    def test_corrupt_journal_stops_every_session(self):
        too_big = new_id()
        cases = [
            ("4 MiB + 1", too_big + ".json", b"{" + b" " * (4 * 1024 * 1024 - 2) + b"}\n"),
            ("31-character id", "a" * 31 + ".json", ('{"job":{"id":"%s"}}' % ("a" * 31)).encode()),
        ]
        for what, name, content in cases:
            with self.subTest(what):
                state = os.path.join(self.tmp, what.replace(" ", "_"))
                write_consent(state)
                os.makedirs(os.path.join(state, "journal"), mode=0o700)
                with open(os.path.join(state, "journal", name), "wb") as f:
                    f.write(content)
                b = Base(state, self.queue, self.ca)
                self.bases.append(b)
                s = b.wait_state("storage_error")
                self.assertEqual(s["error"], "invalid journal; refusing execution")
                self.assertEqual(self.queue.requests(), [])
                b.kill()

    def test_kill_during_a_run_reports_uncertain_and_never_repeats(self):
        b, config = self.connected(with_plugin=True)
        runs = os.path.join(self.tmp, "runs.log")
        job = self.queue.give_job(self.job(b, config, {"op": "plugin.call", "plugin": {
            "id": PLUGIN, "op": "record", "data": {"file": runs, "ms": 20000}}}))
        wait_until(lambda: os.path.exists(runs) and open(runs).read(), "the run to start")
        self.assertEqual(b.status()["operation"], "plugin.call")
        b.kill()
        self.queue.give_job(job)  # the queue offers it again: it must not run
        before = len(self.queue.requests())
        b = self.start()
        reply = self.result_of(job["id"])[0]
        first = self.queue.requests()[before]
        self.assertEqual((first.action, first.body["job"]), ("result", job["id"]))
        self.assertEqual((reply["ok"], reply["code"]), (False, "uncertain"))
        self.assertEqual(reply["error"], "Agent restarted after acceptance; operation was not repeated")
        # The re-offered job is refused as already accepted; its run stays single.
        s = b.wait_state("execution_error")
        self.assertEqual(s["error"], "accepted command will not execute twice")
        with open(runs) as f:
            self.assertEqual(f.read().split(), [job["id"]])

    def test_a_job_replayed_after_delivery_is_refused(self):
        b, config = self.connected()
        job = self.queue.give_job(self.job(b, config, {"op": "plugin.list"}))
        self.result_of(job["id"])
        wait_until(lambda: not os.listdir(os.path.join(self.state, "journal")), "the entry to go")
        for restart in (False, True):
            with self.subTest(restart=restart):
                if restart:
                    b.kill()
                    b = self.start()
                    b.wait_state("connected")
                self.queue.give_job(dict(job))
                s = b.wait_state("execution_error")
                self.assertEqual(s["error"], "accepted command will not execute twice")
                self.assertEqual(len(self.queue.results[job["id"]]), 1)
                b.wait_state("connected")


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
