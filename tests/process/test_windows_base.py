"""The Windows plugin base (ostrel-base.exe under Wine) against the fake agent
queue on this side over real TLS: it enrols as a Windows base, runs a job
through the Windows test plugin, and never runs an accepted job twice, also
when the queue offers it again in other letter cases and after the base was
killed and started again on its state directory spelt in upper case (one
directory to a file system that ignores case, as Windows' does)."""

import json
import os
import unittest

from agentbase import EMULATOR, Base, program_path, program_spelling
from test_agent import PLUGIN, AgentCase, runs_of


@unittest.skipUnless(EMULATOR, "needs the Windows build and OSTREL_EMULATOR")
class WindowsBaseTest(AgentCase):
    def setUp(self):
        super().setUp()
        self.runs = os.path.join(self.tmp, "runs.log")

    def record_job(self, b, config):
        return self.job(b, config, {"op": "plugin.call", "plugin": {
            "id": PLUGIN, "op": "record", "data": {"file": program_path(self.runs), "ms": 0}}})

    def offer_again(self, b, job):
        self.queue.give_job(job)
        s = b.wait_state("execution_error")
        self.assertEqual(s["error"], "accepted command will not execute twice")
        b.wait_state("connected")

    def test_a_job_runs_once_through_a_kill_and_any_spelling(self):
        b, config = self.connected(with_plugin=True)
        poll = self.queue.polls()[-1]
        self.assertEqual(poll.body["os"], "windows / base")
        self.assertEqual(poll.envelope["peer"], b.status()["peer"])

        job = self.record_job(b, config)
        job["id"] = job["command"]["id"] = job["id"].upper()
        self.queue.give_job(job)
        reply = self.result_of(job["id"])[0]
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["id"], job["id"])
        self.assertEqual(json.loads(json.dumps(reply["data"])), {"ran": job["id"]})

        def spelt(change):
            again = json.loads(json.dumps(job))
            again["id"] = again["command"]["id"] = change(job["id"])
            return again

        self.offer_again(b, spelt(str.lower))

        # Killed outright (the plugin goes with it: its Job closes), then
        # started on the same directory spelt otherwise: same lock, same
        # identity, same journal.
        peer = b.status()["peer"]
        b.kill()
        self.bases.remove(b)
        again = Base(self.state, self.queue, self.ca, state_arg=program_spelling(self.state, str.upper))
        self.bases.append(again)
        self.assertEqual(again.status()["peer"], peer)
        again.wait_state("connected")
        self.offer_again(again, spelt(lambda i: i[:16].lower() + i[16:]))
        self.offer_again(again, job)

        fresh = self.record_job(again, config)
        self.queue.give_job(fresh)
        self.assertTrue(self.result_of(fresh["id"])[0]["ok"])
        self.assertEqual([r.lower() for r in runs_of(self.runs)], [job["id"].lower(), fresh["id"].lower()])


if __name__ == "__main__":
    unittest.main()
