"""The real plugin base against the real ostrel-cloud over TLS: the base
appears among the peers, a job queued with `job add` is handed out once and
its reply stored, and a revoked grant turns the base off."""

import json
import os
import shutil
import tempfile
import unittest

from agentbase import Base, new_id, wait_until
from cloudharness import Cloud


class _Endpoint:
    def __init__(self, url):
        self.url = url


class CloudChain(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-chain-")
        self.cloud = Cloud(self.tmp)
        self.trust = self.cloud.trust
        self.base = None

    def tearDown(self):
        if self.base:
            self.base.kill()
        self.cloud.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def admin(self, *args):
        return json.loads(self.cloud.admin(*args))

    def test_base_polls_runs_a_job_once_and_goes_off_when_revoked(self):
        state = os.path.join(self.tmp, "base")
        self.base = Base(state, _Endpoint(self.cloud.url), self.trust)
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

        self.cloud.admin("revoke", peer["peer"])
        self.base.wait_state("off")


if __name__ == "__main__":
    unittest.main()
