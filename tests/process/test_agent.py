"""Process tests of the plugin base's cloud agent: the real ostrel-base
--headless against the fake agent queue over real TLS."""

import json
import os
import shutil
import tempfile
import time
import unittest

from agentbase import AgentQueue, Base, TestCA, install_test_plugin, new_id, now_ms, wait_until, write_consent
import agentqueue as aq

PLUGIN = "tester"


class AgentCase(unittest.TestCase):
    """A fresh state directory and fake queue per test; the CA per class."""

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

    def connected(self, with_plugin=False, ops=("echo", "record")):
        """A base with cloud control on, polling; with the test plugin enabled."""
        if with_plugin:
            install_test_plugin(self.state, PLUGIN, *ops)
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



class AgentProcessTest(AgentCase):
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

    def test_one_kept_alive_connection_and_the_next_job_with_each_result(self):
        """The base keeps one TLS connection to the queue, and takes the next
        job from the answer to a result as if it had polled for it."""
        self.queue.next_with_result = True
        b, config = self.connected(with_plugin=True)
        since = len(self.queue.requests())
        jobs = [self.job(b, config, {"op": "plugin.call", "plugin": {"id": PLUGIN, "op": "echo", "data": {"n": n}}})
                for n in range(3)]
        for job in jobs:
            self.queue.give_job(job)
        for n, job in enumerate(jobs):
            reply = self.result_of(job["id"])[0]
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(reply["data"]["command"]["text"], '{"n":%d}' % n)
        got = self.queue.wait_for(lambda: (lambda r: r if len(r) >= 5 else None)(self.queue.requests()[since:]),
                                  "the poll after the last result")
        # One poll took the first job; each result's answer brought the next.
        actions = [r.action for r in got]
        first = actions.index("result")
        self.assertEqual(actions[first:first + 4], ["result", "result", "result", "poll"], actions)
        self.assertTrue(all(r.wants_next for r in got if r.action == "result"))
        self.assertEqual(len({r.remote for r in self.queue.requests()[since:]}), 1, "one connection")
        events = wait_until(lambda: len(b.status()["events"]) == 3 and b.status()["events"], "three events")
        self.assertEqual([e["id"] for e in events], [j["id"] for j in jobs])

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


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def faketime_env(offset):
    """The base's wall clock stepped by offset (libfaketime's "+1d" form);
    steady clocks keep running true so that time-outs still work."""
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": offset, "DONT_FAKE_MONOTONIC": "1", "FAKETIME_DONT_RESET": "1"}


def runs_of(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class NeverTwiceTest(AgentCase):
    """A queue that offers jobs again as a sound at-least-once queue does, and
    one that changes what it re-offers: a job the base accepted runs once."""

    @classmethod
    def setUpClass(cls):
        cls.tmp_class = tempfile.mkdtemp(prefix="ostrel-agent-ca-")
        cls.ca = TestCA(cls.tmp_class, valid_days=(3, 3))

    def setUp(self):
        super().setUp()
        self.queue.max_skew_ms = 3 * 86400000  # the base's clock is stepped here
        self.runs = os.path.join(self.tmp, "runs.log")

    def record_job(self, b, config, ms=0, **kw):
        return self.job(b, config, {"op": "plugin.call", "plugin": {
            "id": PLUGIN, "op": "record", "data": {"file": self.runs, "ms": ms}}}, **kw)

    def offer_again(self, b, job, error="accepted command will not execute twice"):
        """Offers job (as given) and waits for the base to refuse it."""
        refusals = len([r for r in self.queue.requests() if r.action == "poll"])
        self.queue.give_job(job)
        s = b.wait_state("execution_error")
        self.assertEqual(s["error"], error)
        b.wait_state("connected")
        self.assertGreater(len(self.queue.polls()), refusals)

    def test_an_old_job_still_ahead_of_its_expiry_runs_once(self):
        b, config = self.connected(with_plugin=True)
        # Nothing accepted yet: no window, so each runs, once.
        for created in (0, now_ms() - 7 * 3600 * 1000):
            with self.subTest(created=created):
                job = self.record_job(b, config)
                job["created"] = created
                self.queue.give_job(job)
                reply = self.result_of(job["id"])[0]
                self.assertTrue(reply["ok"], reply)
                self.offer_again(b, job)  # as a queue does that lost the result
                self.assertEqual(runs_of(self.runs).count(job["id"]), 1)
        # Once newer work was accepted, a job created more than six hours
        # before it is refused without running.
        fresh = self.record_job(b, config)
        self.queue.give_job(fresh)
        self.result_of(fresh["id"])
        old = self.record_job(b, config)
        old["created"] = fresh["created"] - 6 * 3600 * 1000 - 1
        self.offer_again(b, old, "job created too long before the newest accepted job; refusing execution")
        self.assertNotIn(old["id"], runs_of(self.runs))

    def test_letter_case_and_a_later_expiry_do_not_make_a_new_job(self):
        b, config = self.connected(with_plugin=True)
        job = self.record_job(b, config)
        job["id"] = job["command"]["id"] = job["id"].upper()
        self.queue.give_job(job)
        reply = self.result_of(job["id"])[0]
        self.assertEqual(reply["id"], job["id"])  # as it came
        self.assertEqual(self.queue.requests("result")[-1].body["job"], job["id"])
        for what, change in (("lower case", lambda j: j.update(id=j["id"].lower())),
                             ("mixed case", lambda j: j.update(id=j["id"][:16].lower() + j["id"][16:])),
                             ("a day later expiry", lambda j: j.update(expires=now_ms() + 86400000)),
                             ("created now", lambda j: j.update(created=now_ms()))):
            with self.subTest(what):
                again = json.loads(json.dumps(job))
                change(again)
                again["command"]["id"] = again["id"]
                self.offer_again(b, again)
        self.assertEqual([r.lower() for r in runs_of(self.runs)], [job["id"].lower()])

    def test_wall_clock_steps_do_not_erase_the_record(self):
        install_test_plugin(self.state, PLUGIN, "echo", "record")
        b = self.start()
        b.enable_plugin(PLUGIN)
        config = b.configure(True, "lab 7")
        b.wait_state("connected")
        job = self.record_job(b, config, expires_in_ms=3600 * 1000)
        self.queue.give_job(job)
        self.result_of(job["id"])
        # A day ahead, one more delivery; then the clock is set right and the
        # queue replays the first job, still before its expiry.
        for offset in ("+1d", "-2h", None):
            with self.subTest(offset=offset):
                b.kill()
                self.bases.remove(b)
                b = Base(self.state, self.queue, self.ca, extra_env=faketime_env(offset) if offset else None)
                self.bases.append(b)
                b.wait_state("connected")
                other = self.record_job(b, config, expires_in_ms=2 * 86400000)
                self.queue.give_job(other)
                self.result_of(other["id"])
                if offset != "+1d":  # a day ahead the first job has expired for the base
                    self.offer_again(b, dict(job))
        self.assertEqual(runs_of(self.runs).count(job["id"]), 1)

    def test_a_reply_with_raw_markup_reaches_the_queue(self):
        b, config = self.connected(with_plugin=True, ops=("test.raw",))
        job = self.queue.give_job(self.job(b, config, {"op": "plugin.call", "plugin": {"id": PLUGIN, "op": "test.raw", "data": {}}}))
        reply = self.result_of(job["id"])[0]
        self.assertEqual(reply["data"], {"html": "<b>&</b>", "n": 1.5})
        raw = self.queue.requests("result")[-1].raw_body
        self.assertIn(b'"data":{"html":"\\u003cb\\u003e\\u0026\\u003c/b\\u003e","n":1.50}', raw)

    def test_a_queue_that_refuses_a_result_does_not_stall_the_loop(self):
        b, config = self.connected()
        self.queue.script(*[aq.status(400)] * 6, action="result")
        job = self.queue.give_job(self.job(b, config, {"op": "plugin.list"}))
        s = wait_until(lambda: (lambda s: s if s["events"] and s["events"][-1].get("code") == "undelivered" else None)(b.status()),
                       "the undelivered event", deadline=60)
        self.assertEqual(s["events"][-1]["id"], job["id"])
        results = [r.body["reply"] for r in self.queue.requests("result")]
        self.assertEqual(len(results), 6)
        self.assertTrue(all(r["ok"] for r in results[:3]))
        self.assertTrue(all(r["code"] == "uncertain" and not r["ok"] for r in results[3:]))
        b.wait_state("connected")
        polls = len(self.queue.polls())
        self.queue.wait_for(lambda: len(self.queue.polls()) > polls, "a poll after the dropped result")
        self.assertEqual(os.listdir(os.path.join(self.state, "journal")), [])

    def test_a_revocation_with_a_large_body_is_still_a_revocation(self):
        b, _ = self.connected()
        # The error shows until the disable notice is taken: slowed here, so
        # that the status can be read meanwhile.
        self.queue.script(aq.slow(1.0), action="disable")
        self.queue.script(aq.status(403, b"x" * (4 * 1024 * 1024)), action="poll")
        s = wait_until(lambda: (lambda s: s if s.get("error") else None)(b.status()), "the revocation error")
        self.assertEqual((s["state"], s["error"]), ("off", "control centre revoked the local grant"))
        self.assertFalse(s["config"]["enabled"])


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
