"""The operator portal's own work against real processes: test runs of both
plans and assistant tasks on a real plugin base (system and desktop plugins
from the signed catalog, the test plugin standing in for the client under
test), runs interrupted by a restart, and the assistant's model as a fake
chat-completions endpoint over HTTPS."""

import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

from agentbase import ROOT, new_id, wait_until
from cloudharness import Cloud, Display, jpeg_size, start_base

sys.path.insert(0, os.path.join(ROOT, "testing", "fakes"))
from chat import FakeChat  # noqa: E402
from tlsca import TestCA  # noqa: E402

KEY = "sk-test-" + "7f3a9c" * 6


class RunsAndOfflineAssistant(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-runs-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.display = Display()
        cls.addClassCleanup(cls.display.close)
        cls.cloud = Cloud(cls.tmp)
        cls.addClassCleanup(cls.cloud.close)
        cls.cloud.sign_in()
        cls.base, cls.peer = start_base(cls.tmp, cls.cloud, cls.display)
        cls.addClassCleanup(cls.base.kill)

    def start_run(self, plan):
        status, body = self.cloud.request("POST", "test-control/runs", {"plan": plan, "peers": [self.peer]})
        self.assertEqual(status, 200, body)
        return body["id"]

    def test_platform_run_reports_every_step(self):
        report = self.cloud.wait_run(self.start_run("platform"))
        self.assertEqual([s["op"] for s in report["steps"]], ["computer.info", "plugin.list", "computer.capture"])
        for step in report["steps"]:
            self.assertEqual(step["peer"], self.peer)
            self.assertGreaterEqual(step["duration"], 0)
            self.assertEqual(step["reply"]["id"], step["job"])
        info, plugins, capture = report["steps"]
        self.assertEqual(info["status"], "ok", info)
        self.assertIn("hostname", info["reply"]["data"])
        self.assertEqual(sorted(p["manifest"]["id"] for p in plugins["reply"]["data"]),
                         ["app-under-test", "desktop", "system"])
        if self.display.name:
            self.assertEqual(report["status"], "complete", report)
            frame = capture["reply"]["frame"]
            self.assertNotIn("data", frame, "the frame is referenced by its job, not inlined")
            self.assertEqual(capture["image"], "test-control/job/%s/image" % capture["job"])
            status, headers, image = self.cloud.request("GET", capture["image"], raw=True)
            self.assertEqual((status, headers["content-type"]), (200, "image/jpeg"))
            self.assertEqual(jpeg_size(image), (frame["width"], frame["height"]))
        else:
            # No X display here: the capture fails cleanly and so does the run.
            self.assertEqual(capture["status"], "desktop_unavailable", capture)
            self.assertEqual(report["status"], "failed")
        status, body = self.cloud.request("GET", "test-control/runs")
        self.assertEqual(status, 200)
        self.assertIn(report["id"], [r["id"] for r in body["runs"]])

    def test_diagnostic_run_through_the_application_plugin(self):
        report = self.cloud.wait_run(self.start_run("diagnostic"))
        self.assertEqual(report["status"], "complete", report)
        self.assertEqual([s["op"] for s in report["steps"]], ["status", "peers", "channels", "ui.state"])
        for step in report["steps"]:
            self.assertEqual((step["status"], step["job_status"]), ("ok", "ok"))
            # The test plugin echoes the request it got: the operator is the actor.
            self.assertIn("ops@example.org", step["reply"]["data"]["actor"])

    def test_offline_assistant_answers_from_real_checks(self):
        task_id = new_id()
        body = {"id": task_id, "peer": self.peer, "messages": [{"role": "user", "content": "检查底座"}]}
        status, first = self.cloud.request("POST", "assistant/tasks", body)
        self.assertEqual(status, 200, first)
        self.assertEqual(first["task"]["status"], "running")
        status, again = self.cloud.request("POST", "assistant/tasks", body)
        self.assertEqual((status, again["task"]["id"]), (200, task_id), "the same id is the same task")
        status, refused = self.cloud.request("POST", "assistant/tasks", dict(body, id=new_id()))
        self.assertEqual(status, 409)
        self.assertTrue(refused["error"])

        task = self.cloud.wait_task()
        self.assertEqual(task["id"], task_id)
        self.assertEqual(task["status"], "complete", task)
        self.assertEqual((task["device"], task["request"]), ("lab-pc", "检查底座"))
        self.assertEqual([(s["op"], s["status"]) for s in task["steps"]], [("computer.info", "ok"), ("plugin.list", "ok")])
        self.assertIn("离线模式", task["message"])
        self.assertIn(task["steps"][0]["data"]["hostname"], task["message"])
        self.assertIn("已启用 3 个", task["message"])

    def test_run_interrupted_by_a_restart_ends_failed(self):
        # A stopped base takes its job and never answers: the run is under
        # way when the cloud restarts.
        os.kill(self.base.proc.pid, signal.SIGSTOP)
        try:
            run_id = self.start_run("diagnostic")
            wait_until(lambda: self.cloud.request("GET", "test-control/run/" + run_id)[1]["steps"][0]["status"]
                       == "running", "the first step's job")
            self.cloud.restart()
            status, report = self.cloud.request("GET", "test-control/run/" + run_id)
        finally:
            os.kill(self.base.proc.pid, signal.SIGCONT)
        self.assertEqual(status, 200)
        self.assertEqual(report["status"], "failed")
        self.assertIn("interrupted", report["reason"])
        self.assertIn("finished", report)
        status, body = self.cloud.request("GET", "test-control/runs")
        self.assertEqual(next(r["status"] for r in body["runs"] if r["id"] == run_id), "failed")


class AssistantModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-model-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.ca = TestCA(os.path.join(cls.tmp, "chat-ca"))
        cls.chat = FakeChat(cls.ca)
        cls.addClassCleanup(cls.chat.close)
        env = dict(cls.ca.client_env(), OSTREL_ASSISTANT_KEY=KEY)
        cls.cloud = Cloud(cls.tmp, args=("-assistant-url", cls.chat.url, "-assistant-timeout", "2"), env=env)
        cls.addClassCleanup(cls.cloud.close)
        cls.cloud.sign_in()

    def ask(self, text):
        status, body = self.cloud.request("POST", "assistant/tasks", {
            "id": new_id(), "peer": "", "messages": [{"role": "user", "content": "第一问"},
                                                    {"role": "assistant", "content": "第一答"},
                                                    {"role": "user", "content": text}]})
        self.assertEqual(status, 200, body)
        return self.cloud.wait_task()

    def test_request_shape_key_and_answers(self):
        self.chat.answer("底座一切正常。")
        task = self.ask("你好")
        self.assertEqual((task["status"], task["message"], task["steps"]), ("complete", "底座一切正常。", []))
        headers, body, path = self.chat.seen()[-1]
        self.assertEqual(path, "/chat/completions")
        self.assertEqual(headers["authorization"], "Bearer " + KEY)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(body["model"], "deepseek-chat")
        self.assertEqual(body["messages"][0]["role"], "system")
        self.assertEqual(body["messages"][1:], [{"role": "user", "content": "第一问"},
                                                {"role": "assistant", "content": "第一答"},
                                                {"role": "user", "content": "你好"}])

        status, chat = self.cloud.request("POST", "assistant/chat", {"messages": [{"role": "user", "content": "在吗"}]})
        self.assertEqual((status, chat), (200, {"message": "底座一切正常。"}))

        # An error reply and a time-out end the task "failed" with a message.
        self.chat.fail(500, "overloaded")
        task = self.ask("再问")
        self.assertEqual(task["status"], "failed")
        self.assertIn("HTTP 500", task["message"])
        self.assertIn("overloaded", task["message"])
        status, chat = self.cloud.request("POST", "assistant/chat", {"messages": [{"role": "user", "content": "在吗"}]})
        self.assertEqual(status, 502)
        self.assertIn("HTTP 500", chat["error"])

        self.chat.stall()
        task = self.ask("慢")
        self.assertEqual(task["status"], "failed")
        self.assertIn("超时", task["message"])
        self.chat.answer("ok")

        # The key went to the endpoint only: not into the logs, not into
        # the data directory.
        self.assertNotIn(KEY.encode(), self.cloud.logs())
        for folder, _, files in os.walk(self.cloud.data):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(KEY.encode(), f.read(), name)


if __name__ == "__main__":
    unittest.main()
