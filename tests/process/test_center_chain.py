"""The whole chain with real processes: the control center (headless) signs
in to the real ostrel-cloud through its /api/cloud/ proxy with the code from
the cloud's outbox, sends commands that a real plugin base runs through its
plugins, and reads the replies, a desktop capture's image and test runs back
through the proxy; with a Secret Service the sign-in survives a restart of
the center."""

import json
import os
import shutil
import tempfile
import unittest

from agentbase import new_id, wait_until
from cloudharness import OPERATOR, Cloud, Display, jpeg_size, start_base
from test_app import Instance
from test_portal import NO_SECRET_SERVICE, PrivateKeyring


class Center:
    """Calls through a running center's portal proxy."""

    def __init__(self, instance):
        self.instance = instance

    def call(self, method, rest, body=None):
        data = None if body is None else json.dumps(body).encode()
        status, headers, out = self.instance.request(method, "/api/cloud/" + rest,
                                                     {"X-Ostrel-Token": self.instance.token}, data)
        return status, headers, out

    def json(self, method, rest, body=None):
        status, _, out = self.call(method, rest, body)
        return status, json.loads(out) if out else None

    def sign_in(self, cloud):
        before = cloud.outbox()
        status, _ = self.json("POST", "login/start", {"Email": OPERATOR})
        assert status == 200, status
        status, session = self.json("POST", "login/verify", {"Email": OPERATOR, "Code": cloud.outbox_code(before)})
        assert status == 200, (status, session)
        return session

    def run_command(self, peer, command):
        command = dict({"id": new_id()}, **command)
        status, body = self.json("POST", "test-control/jobs", {"peer": peer, "command": command})
        assert status == 200, (status, body)
        return wait_until(lambda: (lambda j: j if j["status"] not in ("queued", "running") else None)(
            self.json("GET", "test-control/job/" + command["id"])[1]), "the job's end", 60)


class CenterChain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-center-chain-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.display = Display()
        cls.addClassCleanup(cls.display.close)
        cls.cloud = Cloud(cls.tmp)
        cls.addClassCleanup(cls.cloud.close)
        cls.cloud.sign_in()  # the harness's own session, to find the base
        cls.base, cls.peer = start_base(cls.tmp, cls.cloud, cls.display)
        cls.addClassCleanup(cls.base.kill)
        env = dict(cls.cloud.trust.client_env(), **NO_SECRET_SERVICE)
        cls.center = Center(Instance("center", os.path.join(cls.tmp, "center"), "--portal", cls.cloud.url, env=env))
        cls.addClassCleanup(cls.center.instance.kill)

    def test_sign_in_commands_capture_and_runs_through_the_proxy(self):
        c = self.center
        self.assertEqual(c.json("GET", "session")[0], 401)
        session = c.sign_in(self.cloud)
        self.assertEqual(session["email"], OPERATOR)
        self.assertEqual(c.json("GET", "session"), (200, {"email": OPERATOR, "job_wait": 25}))

        status, monitor = c.json("GET", "test-control/monitor")
        self.assertEqual(status, 200)
        device = next(d for d in monitor["devices"] if d["peer"] == self.peer)
        self.assertEqual((device["name"], device["os"], device["online"]), ("lab-pc", "linux / base", True))

        # center → cloud → base → test plugin → reply → center
        job = c.run_command(self.peer, {"op": "plugin.call",
                                        "plugin": {"id": "app-under-test", "op": "echo", "data": {"hello": "世界"}}})
        self.assertEqual(job["status"], "ok", job)
        self.assertEqual(job["actor"], OPERATOR)
        reply = job["reply"]
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["id"], job["id"])
        self.assertIn('"hello":"世界"', json.dumps(reply["data"], ensure_ascii=False, separators=(",", ":")))

        # A capture: the image comes back through the proxy byte for byte.
        job = c.run_command(self.peer, {"op": "computer.capture"})
        if not self.display.name:
            self.assertEqual(job["reply"]["code"], "desktop_unavailable", job)
        else:
            self.assertEqual(job["status"], "ok", job)
            frame = job["reply"]["frame"]
            self.assertNotIn("data", frame)
            status, headers, image = c.call("GET", "test-control/job/%s/image" % job["id"])
            self.assertEqual((status, headers["content-type"]), (200, "image/jpeg"))
            self.assertEqual(headers["cross-origin-resource-policy"], "same-origin")
            _, _, stored = self.cloud.request("GET", "test-control/job/%s/image" % job["id"], raw=True)
            self.assertEqual(image, stored)
            self.assertEqual(image[:2], b"\xff\xd8")
            self.assertEqual(jpeg_size(image), (frame["width"], frame["height"]))
            self.assertEqual(frame.get("mime", "image/jpeg"), "image/jpeg")

        # A test run started and read through the proxy.
        status, run = c.json("POST", "test-control/runs", {"plan": "diagnostic", "peers": [self.peer]})
        self.assertEqual(status, 200, run)
        report = wait_until(lambda: (lambda r: r if r["status"] != "running" else None)(
            c.json("GET", "test-control/run/" + run["id"])[1]), "the run's end", 60)
        self.assertEqual(report["status"], "complete", report)
        status, runs = c.json("GET", "test-control/runs")
        self.assertEqual(runs["runs"][0]["id"], run["id"])

        # The assistant, offline, through the proxy.
        task_id = new_id()
        status, task = c.json("POST", "assistant/tasks", {"id": task_id, "peer": self.peer,
                                                           "messages": [{"role": "user", "content": "检查"}]})
        self.assertEqual(status, 200, task)
        task = wait_until(lambda: (lambda t: t if t["status"] != "running" else None)(
            c.json("GET", "assistant/tasks")[1]["task"]), "the task's end", 60)
        self.assertEqual((task["id"], task["status"]), (task_id, "complete"))

        self.assertEqual(c.json("POST", "logout", {})[0], 200)
        self.assertEqual(c.json("GET", "session")[0], 401)
        self.assertEqual(c.json("GET", "test-control/monitor")[0], 401)


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and shutil.which("dbus-daemon"),
                     "needs gnome-keyring and dbus")
class CenterRestart(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-center-restart-")
        self.cloud = Cloud(self.tmp)
        self.keyring = PrivateKeyring(os.path.join(self.tmp, "keyring"))
        self.keyring.start()
        self.state = os.path.join(self.tmp, "center")
        self.instances = []

    def tearDown(self):
        for i in self.instances:
            i.kill()
        self.keyring.close()
        self.cloud.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_center(self):
        env = dict(self.cloud.trust.client_env(), DBUS_SESSION_BUS_ADDRESS=self.keyring.env["DBUS_SESSION_BUS_ADDRESS"])
        i = Instance("center", self.state, "--portal", self.cloud.url, env=env)
        self.instances.append(i)
        return Center(i)

    def test_sign_in_survives_a_restart_of_the_center(self):
        c = self.start_center()
        c.sign_in(self.cloud)
        self.assertEqual(c.instance.quit(), 0)
        c = self.start_center()
        self.assertEqual(c.json("GET", "session"), (200, {"email": OPERATOR, "job_wait": 25}))
        self.assertEqual(c.json("GET", "test-control/runs"), (200, {"runs": []}))
        self.assertEqual(c.json("POST", "logout", {})[0], 200)
        self.assertEqual(c.instance.quit(), 0)
        c = self.start_center()
        self.assertEqual(c.json("GET", "session")[0], 401, "a signed-out session stays out")


if __name__ == "__main__":
    unittest.main()
