"""The operator portal's own work against real processes: test runs of both
plans and assistant tasks on a real plugin base (system and desktop plugins
from the signed catalog, the test plugin standing in for the client under
test), runs interrupted by a restart, and the assistant's model as a fake
chat-completions endpoint over HTTPS. Then the service's guards: sign-in
abuse from another address, wrong-code pauses, mail sent from a queue (a
fake SMTP server with STARTTLS), a burst of sign-ins on PostgreSQL, the
audit, the TLS suites offered, and strict flags."""

import concurrent.futures
import getpass
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from agentbase import ROOT, new_id, wait_until
from cloudharness import CLOUD, OPERATOR, Cloud, Display, jpeg_size, start_base

sys.path.insert(0, os.path.join(ROOT, "testing", "fakes"))
from chat import FakeChat  # noqa: E402
from smtp import FakeSmtp  # noqa: E402
from tlsca import TestCA  # noqa: E402

PG_SERVER = os.path.join(ROOT, "testing", "postgres", "pg_server.sh")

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
        # The base answers within milliseconds: held still, it keeps the task
        # running while a second one is asked for.
        self.base.proc.send_signal(signal.SIGSTOP)
        try:
            status, first = self.cloud.request("POST", "assistant/tasks", body)
            self.assertEqual(status, 200, first)
            self.assertEqual(first["task"]["status"], "running")
            status, again = self.cloud.request("POST", "assistant/tasks", body)
            self.assertEqual((status, again["task"]["id"]), (200, task_id), "the same id is the same task")
            status, refused = self.cloud.request("POST", "assistant/tasks", dict(body, id=new_id()))
            self.assertEqual(status, 409)
            self.assertTrue(refused["error"])
        finally:
            self.base.proc.send_signal(signal.SIGCONT)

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


def code_in(path):
    with open(path) as f:
        return re.search(r"code is ([0-9]{6})", f.read()).group(1)


class SignInAndOperations(unittest.TestCase):
    """One cloud on SQLite with the development outbox; no plugin base."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-guards-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.cloud = Cloud(cls.tmp)
        cls.addClassCleanup(cls.cloud.close)

    def start(self, email, source=None):
        return self.cloud.request("POST", "login/start", {"Email": email}, raw=True, source=source)

    def verify(self, email, code, source=None):
        return self.cloud.request("POST", "login/verify", {"Email": email, "Code": code}, source=source)

    def test_another_address_cannot_lock_the_operator_out(self):
        self.cloud.admin("operator", "add", "victim@example.org")
        before = set(self.cloud.outbox())
        # From 127.0.0.2 someone asks for the victim's codes again and again.
        answers = {self.start("victim@example.org", source="127.0.0.2")[::2] for _ in range(12)}
        self.assertEqual(len(answers), 1, "every request answered alike")
        status, body = answers.pop()
        self.assertEqual((status, json.loads(body)), (200, {"sent": True}))
        wait_until(lambda: len(set(self.cloud.outbox()) - before) == 5, "the five mails that address may cause")
        attackers = set(self.cloud.outbox()) - before
        # The victim, from 127.0.0.1, still gets a code of its own, and the
        # codes asked for elsewhere neither replaced it nor count here.
        status, _, body = self.start("victim@example.org")
        self.assertEqual((status, json.loads(body)), (200, {"sent": True}))
        mine = wait_until(lambda: list(set(self.cloud.outbox()) - before - attackers), "the victim's mail")
        self.assertEqual(len(mine), 1)
        for path in attackers:
            self.assertEqual(self.verify("victim@example.org", code_in(path), source="127.0.0.3")[0], 401,
                             "a code counts only from the address that asked for it")
        status, session = self.verify("victim@example.org", code_in(mine[0]))
        self.assertEqual((status, session["email"]), (200, "victim@example.org"))

    def test_ten_wrong_codes_pause_the_email(self):
        self.cloud.admin("operator", "add", "pause@example.org")
        before = set(self.cloud.outbox())
        self.assertEqual(self.start("pause@example.org")[0], 200)
        code = code_in(wait_until(lambda: list(set(self.cloud.outbox()) - before), "the code's mail")[0])
        wrong = "111111" if code == "000000" else "000000"
        for i in range(9):
            self.assertEqual(self.verify("pause@example.org", wrong, source="127.0.0.%d" % (2 + i % 3))[0], 401)
        status, body = self.verify("pause@example.org", wrong)
        self.assertEqual(status, 429, body)
        self.assertEqual(body, {"error": "too many wrong codes for this email: ask for a new code in 15 minutes"})
        self.assertEqual(self.verify("pause@example.org", code)[0], 429, "the code was dropped")
        self.assertIn(b'"event":"sign-in paused"', self.cloud.logs())
        self.assertNotIn(code.encode(), self.cloud.logs())

    def test_audit_of_command_line_changes_for_operators_only(self):
        self.cloud.admin("operator", "add", "audited@example.org")
        self.cloud.admin("operator", "remove", "audited@example.org")
        printed = [json.loads(line) for line in self.cloud.admin("audit").splitlines()]
        mine = [r for r in printed if r["subject"] == "audited@example.org"]
        actor = "cli:" + getpass.getuser()
        self.assertEqual([(r["action"], r["actor"]) for r in mine],
                         [("operator.add", actor), ("operator.remove", actor)])
        status, body = self.cloud.request("GET", "audit", cookie="0" * 64)
        self.assertEqual(status, 401, body)
        self.cloud.sign_in()
        status, body = self.cloud.request("GET", "audit?since=%d" % mine[0]["at"])
        self.assertEqual(status, 200, body)
        self.assertEqual([r for r in body["audit"] if r["subject"] == "audited@example.org"], mine)
        last = body["audit"][-1]["seq"]
        self.assertEqual(self.cloud.request("GET", "audit?after=%d" % last)[1], {"audit": []})

    def s_client(self, *args):
        return subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.cloud.port,
                               "-CAfile", self.cloud.trust.ca_file, "-verify_return_error", *args],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    def test_tls_offers_aead_suites_only(self):
        for suite in ("ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-SHA",
                      "ECDHE-ECDSA-AES256-SHA", "AES128-SHA256", "AES256-GCM-SHA384"):
            with self.subTest(refused=suite):
                out = self.s_client("-tls1_2", "-cipher", suite)
                self.assertNotEqual(out.returncode, 0, out.stdout)
        for args in (("-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"),
                     ("-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"),
                     ("-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"),
                     ("-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"),
                     ("-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256")):
            with self.subTest(accepted=args):
                out = self.s_client(*args)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertIn(args[2], out.stdout)

    def test_listen_address_is_parsed_strictly(self):
        data = os.path.join(self.tmp, "listen-data")
        for text in ("127.0.0.1:abc", "127.0.0.1:65536", "127.0.0.1:", "[::1]:8443"):
            with self.subTest(text):
                # Before it was refused, a bad port served on a random one.
                out = subprocess.run([CLOUD, "-listen", text, "-data", data], capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn("ostrel-cloud: listen address %s: " % text, out.stderr)


class SignInMail(unittest.TestCase):
    """Sign-in codes through a real SMTP exchange (STARTTLS) with a server
    that is down at first."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-mail-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.ca = TestCA(os.path.join(cls.tmp, "smtp-ca"))
        cls.smtp = FakeSmtp(cls.ca)
        cls.addClassCleanup(cls.smtp.close)
        cls.cloud = Cloud(cls.tmp, args=("-smtp", cls.smtp.url, "-smtp-from", "portal@example.org"),
                          env=cls.ca.client_env())
        cls.addClassCleanup(cls.cloud.close)

    def test_every_email_gets_the_same_reply_while_mail_fails_and_the_queue_delivers_later(self):
        self.smtp.refuse()
        listed = self.cloud.request("POST", "login/start", {"Email": OPERATOR}, raw=True)
        unlisted = self.cloud.request("POST", "login/start", {"Email": "nobody@example.org"}, raw=True)
        self.assertEqual(listed[0], 200)
        self.assertEqual((listed[0], listed[2]), (unlisted[0], unlisted[2]))
        self.assertEqual(listed[1]["content-type"], unlisted[1]["content-type"])
        # The queue keeps trying; once the server takes mail, the code arrives.
        wait_until(lambda: self.smtp.attempts() >= 2, "two refused deliveries")
        self.smtp.accept()
        sender, rcpts, text = wait_until(lambda: self.smtp.messages(), "the delivered mail", deadline=90)[0]
        self.assertEqual((sender, rcpts), ("portal@example.org", [OPERATOR]))
        code = re.search(r"code is ([0-9]{6})", text).group(1)
        status, session = self.cloud.request("POST", "login/verify", {"Email": OPERATOR, "Code": code})
        self.assertEqual((status, session["email"]), (200, OPERATOR))
        self.assertEqual(len(self.smtp.messages()), 1, "nothing for the unlisted email")
        logs = self.cloud.logs()
        self.assertIn(b'"event":"mail failed"', logs)
        self.assertIn(b'"event":"mail sent"', logs)
        self.assertNotIn(code.encode(), logs)


class PostgresSignIn(unittest.TestCase):
    """The cloud on a throw-away PostgreSQL server."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-pg-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        pg = os.path.join(cls.tmp, "pg")
        url = subprocess.run([PG_SERVER, "start", pg], check=True, capture_output=True, text=True).stdout.strip()
        cls.addClassCleanup(subprocess.run, [PG_SERVER, "stop", pg], capture_output=True)
        cls.cloud = Cloud(cls.tmp, database=url)
        cls.addClassCleanup(cls.cloud.close)

    def burst(self, starts):
        """Concurrent login/start requests, one per (source address, email)."""
        barrier = threading.Barrier(len(starts))
        context = ssl.create_default_context(cafile=self.cloud.trust.ca_file)

        def one(start):
            source, email = start
            # Connected and past the handshake first, so that the requests
            # meet in the cloud, not in the handshakes.
            conn = http.client.HTTPSConnection("127.0.0.1", self.cloud.port, timeout=60, context=context,
                                               source_address=(source, 0))
            try:
                conn.connect()
                barrier.wait(30)
                conn.request("POST", "/api/admin/login/start", body=json.dumps({"Email": email}),
                             headers={"Content-Type": "application/json",
                                      "X-Requested-With": "OstrelControlCenter"})
                r = conn.getresponse()
                return r.status, r.read()
            finally:
                conn.close()

        with concurrent.futures.ThreadPoolExecutor(len(starts)) as pool:
            return list(pool.map(one, starts))

    def test_a_burst_of_sign_ins_for_one_email_gets_no_error(self):
        # A warm server: its database connections are open (a cold one
        # opens them one by one, which spaces the first requests out).
        warm = self.burst([("127.0.1.%d" % i, "warm-%d@example.org" % i) for i in range(1, 17)])
        self.assertEqual([status for status, _ in warm], [200] * len(warm))
        answers = self.burst([("127.0.0.%d" % i, OPERATOR) for i in range(1, 9)] * 3)
        statuses = [status for status, _ in answers]
        self.assertEqual(statuses, [200] * len(statuses))
        # Ten codes an hour for one email, however many ask at once; each
        # one's mail goes out.
        queued = self.cloud.logs().count(b'"event":"sign-in code queued"')
        self.assertEqual(queued, 10)
        wait_until(lambda: len(self.cloud.outbox()) == queued, "a mail per code")
        self.assertNotIn(b'"event":"storage error"', self.cloud.logs())


if __name__ == "__main__":
    unittest.main()
