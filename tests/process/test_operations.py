"""The operations of the real ostrel-cloud over TLS: its settings file, the
Prometheus metrics under a small load of agents (parsed with the
prometheus_client text parser), a certificate renewed on SIGHUP while polls
are held, the graceful stop on SIGTERM, backup while serving and restore,
check, and logs that never carry a secret."""

import glob
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from agentbase import wait_until
from agentqueue import new_id
import test_queue_attacks as attacks
from test_queue_attacks import Agent, CLOUD

OPERATOR = "ops@example.org"
PG_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "postgres", "pg_server.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Operations(unittest.TestCase):
    # The attack test's wire helpers (post, held polls in the background).
    post = attacks.QueueAttacks.post
    poll_in_background = attacks.QueueAttacks.poll_in_background
    first_poll = attacks.QueueAttacks.first_poll
    connect = attacks.QueueAttacks.connect
    portal = attacks.QueueAttacks.portal

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-ops-")
        # Two development CAs: the service starts with the first's
        # certificate and is renewed to the second's.
        for name in ("first", "second"):
            subprocess.run([CLOUD, "dev-cert", os.path.join(self.tmp, name)], check=True, capture_output=True)
        self.tls_dir = os.path.join(self.tmp, "tls")
        os.makedirs(self.tls_dir)
        self.install_certificate("first")
        self.tls = ssl.create_default_context(cafile=os.path.join(self.tmp, "first", "ca.pem"))
        self.data = os.path.join(self.tmp, "data")
        self.port, self.metrics_port = free_port(), free_port()
        self.config = os.path.join(self.tmp, "cloud.conf")
        with open(self.config, "w") as f:
            f.write("# as an operator would write it\n"
                    "listen = 127.0.0.1:%d\n"
                    "data = %s\n"
                    "tls-cert = %s/server.pem\n"
                    "tls-key = \"%s/server.key\"\n"
                    "metrics = 127.0.0.1:%d\n"
                    "operators = %s\n" % (self.port, self.data, self.tls_dir, self.tls_dir, self.metrics_port, OPERATOR))
        self.log_path = os.path.join(self.tmp, "cloud.log")
        self.start()

    def tearDown(self):
        if self.cloud.poll() is None:
            self.cloud.kill()
        self.cloud.wait(30)
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def install_certificate(self, name):
        for f in ("server.pem", "server.key"):
            shutil.copyfile(os.path.join(self.tmp, name, f), os.path.join(self.tls_dir, f + ".new"))
            os.replace(os.path.join(self.tls_dir, f + ".new"), os.path.join(self.tls_dir, f))

    def start(self, *args):
        self.log = open(self.log_path, "ab")
        self.cloud = subprocess.Popen([CLOUD, "-config", self.config, *args], stdout=subprocess.DEVNULL,
                                      stderr=self.log)

        def handshake():
            if self.cloud.poll() is not None:
                raise AssertionError("ostrel-cloud exited: %s" % self.logs())
            try:
                with self.connect(5):
                    return True
            except OSError:
                return False
        wait_until(handshake, "the cloud's TLS listener")

    def logs(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def events(self):
        return [json.loads(line) for line in self.logs().splitlines() if line.startswith("{")]

    def admin(self, *args):
        out = subprocess.run([CLOUD, "-config", self.config, *args], capture_output=True, text=True, timeout=60)
        return out

    def scrape(self):
        """{(name, frozen labels): value} of every sample, parsed as
        Prometheus parses the text format."""
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics_port, timeout=30) as r:
            self.assertIn("text/plain; version=0.0.4", r.headers["Content-Type"])
            text = r.read().decode()
        samples = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                samples[(s.name, frozenset(s.labels.items()))] = s.value
        return samples

    def held_count(self):
        return self.scrape()[("ostrel_cloud_held_polls", frozenset())]

    # --- tests ---

    def test_metrics_follow_a_small_load_and_the_log_keeps_no_secret(self):
        before = self.scrape()
        agents = [Agent("load-%d" % i) for i in range(3)]
        joins = [self.poll_in_background(a) for a in agents]
        wait_until(lambda: self.held_count() == 3, "three held polls in the metrics")
        now = self.scrape()
        self.assertEqual(now[("ostrel_cloud_connected_agents", frozenset())], 3)

        # Each agent's held poll takes a job; two report ok, one a failure.
        jobs = []
        for a in agents:
            job_id = new_id()
            out = self.admin("job", "add", a.peer, json.dumps({"id": job_id, "op": "plugin.list"}))
            self.assertEqual(out.returncode, 0, out.stderr)
            jobs.append(job_id)
        for join, job_id in zip(joins, jobs):
            status, answer = join()
            self.assertEqual((status, answer["job"]["id"]), (200, job_id), answer)
        for i, (a, job_id) in enumerate(zip(agents, jobs)):
            reply = {"id": job_id, "ok": i < 2, "data": []} if i < 2 else {"id": job_id, "ok": False,
                                                                           "error": "it failed"}
            status, answer = self.post(a.envelope(a.body("result", job_id, reply)))
            self.assertEqual((status, answer), (200, {}))

        # A sign-in: the code goes to the outbox (sent), a wrong code fails.
        status, _, _ = self.portal("POST", "login/start", {"Email": OPERATOR})
        self.assertEqual(status, 200)
        mail = wait_until(lambda: glob.glob(os.path.join(self.data, "outbox", "*.eml")), "the sign-in mail")[0]
        with open(mail) as f:
            code = re.search(r"code is ([0-9]{6})", f.read()).group(1)
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        status, _, _ = self.portal("POST", "login/verify", {"Email": OPERATOR, "Code": wrong})
        self.assertNotEqual(status, 200)
        status, headers, body = self.portal("POST", "login/verify", {"Email": OPERATOR, "Code": code})
        self.assertEqual(status, 200, body)
        cookie = re.search(r"ostrel_portal=([0-9a-f]+)", dict(headers)["set-cookie"]).group(1)

        after = wait_until(lambda: (lambda s: s if s[("ostrel_cloud_job_results_total",
                                                       frozenset({("ok", "true")}))] >= 2 else None)(self.scrape()),
                           "the results in the metrics")

        def moved(name, labels=()):
            key = (name, frozenset(labels))
            return after[key] - before.get(key, 0)
        self.assertEqual(moved("ostrel_cloud_jobs_handed_out_total"), 3)
        self.assertEqual(moved("ostrel_cloud_job_results_total", {("ok", "true")}), 2)
        self.assertEqual(moved("ostrel_cloud_job_results_total", {("ok", "false")}), 1)
        self.assertEqual(moved("ostrel_cloud_job_latency_seconds_count"), 3)
        self.assertGreater(moved("ostrel_cloud_job_latency_seconds_sum"), 0)
        self.assertEqual(after[("ostrel_cloud_job_latency_seconds_bucket", frozenset({("le", "+Inf")}))], 3)
        self.assertEqual(after[("ostrel_cloud_jobs", frozenset({("state", "ok")}))], 2)
        self.assertEqual(after[("ostrel_cloud_jobs", frozenset({("state", "failed")}))], 1)
        self.assertEqual(moved("ostrel_cloud_signin_codes_sent_total"), 1)
        self.assertEqual(moved("ostrel_cloud_signin_failures_total"), 1)
        self.assertEqual(moved("ostrel_cloud_store_errors_total"), 0)
        self.assertEqual(after[("ostrel_cloud_held_polls", frozenset())], 0)
        self.assertGreater(after[("process_resident_memory_bytes", frozenset())], 1 << 20)
        self.assertGreater(after[("process_cpu_seconds_total", frozenset())], 0)

        # The log names the events, never the secrets behind them.
        log = self.logs()
        self.assertIn('"event":"job result"', log)
        self.assertIn('"event":"sign-in failed"', log)
        for secret in [code, wrong, cookie, "PRIVATE KEY"] + [a.public for a in agents]:
            self.assertNotIn(secret, log)
        with open(os.path.join(self.tls_dir, "server.key")) as f:
            key_body = "".join(f.read().splitlines()[1:-1])
        self.assertNotIn(key_body[:40], log)

    def test_sighup_renews_the_certificate_while_polls_stay_held(self):
        agents = [Agent("held-%d" % i) for i in range(2)]
        joins = [self.poll_in_background(a) for a in agents]
        wait_until(lambda: self.held_count() == 2, "two held polls")

        # A broken renewal (a key that is not the certificate's) is refused
        # and the service keeps the certificate it has.
        shutil.copyfile(os.path.join(self.tmp, "second", "server.pem"), os.path.join(self.tls_dir, "server.pem"))
        self.cloud.send_signal(signal.SIGHUP)
        wait_until(lambda: any(e["event"] == "reload failed" for e in self.events()), "the refused reload")
        with self.connect(10):
            pass  # still the first certificate

        self.install_certificate("second")
        self.cloud.send_signal(signal.SIGHUP)
        wait_until(lambda: any(e["event"] == "settings reloaded" for e in self.events()), "the reload")
        second = ssl.create_default_context(cafile=os.path.join(self.tmp, "second", "ca.pem"))
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with second.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                self.assertEqual(tls.version()[:3], "TLS")
        with self.assertRaises(ssl.SSLError):
            with self.connect(10):
                pass  # the first CA no longer vouches for the service

        # The polls held across the reload are still open and still served.
        self.assertEqual(self.held_count(), 2)
        job_id = new_id()
        out = self.admin("job", "add", agents[0].peer, json.dumps({"id": job_id, "op": "plugin.list"}))
        self.assertEqual(out.returncode, 0, out.stderr)
        status, answer = joins[0]()
        self.assertEqual((status, answer["job"]["id"]), (200, job_id))
        self.assertEqual(self.cloud.poll(), None)

        # The operator list follows the file on a reload.
        with open(self.config) as f:
            text = f.read().replace("operators = %s" % OPERATOR, "operators = a@example.org, b@example.org")
        with open(self.config, "w") as f:
            f.write(text)
        self.cloud.send_signal(signal.SIGHUP)
        wait_until(lambda: sum(e["event"] == "settings reloaded" for e in self.events()) == 2, "the second reload")
        self.assertEqual(self.admin("operator", "list").stdout.split(), ["a@example.org", "b@example.org"])

    def test_sigterm_answers_held_polls_drains_and_exits_0(self):
        agents = [Agent("stop-%d" % i) for i in range(3)]
        joins = [self.poll_in_background(a) for a in agents]
        wait_until(lambda: self.held_count() == 3, "three held polls")
        started = time.monotonic()
        self.cloud.send_signal(signal.SIGTERM)
        for join in joins:
            status, answer = join()
            self.assertEqual((status, answer.get("job")), (200, None), answer)
        self.assertEqual(self.cloud.wait(15), 0)
        took = time.monotonic() - started
        self.assertLess(took, 10)
        stopped = [e for e in self.events() if e["event"] == "stopped"]
        self.assertEqual(stopped[-1]["drained"], "true", stopped)
        print("drain: %.3f s to exit, %s ms logged" % (took, stopped[-1]["millis"]))
        with self.assertRaises(OSError):
            with self.connect(5):
                pass

    def test_backup_while_serving_restore_refused_then_restored_and_check(self):
        agent = Agent("backup-pc")
        join = self.poll_in_background(agent)
        wait_until(lambda: self.held_count() == 1, "the held poll")
        job_id = new_id()
        self.assertEqual(self.admin("job", "add", agent.peer, json.dumps({"id": job_id, "op": "plugin.list"})).returncode, 0)
        join()

        copy = os.path.join(self.tmp, "backup.db")
        out = self.admin("backup", copy)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(os.stat(copy).st_mode & 0o777, 0o600)
        self.assertEqual(self.admin("backup", copy).returncode, 1)  # an existing file is never overwritten
        out = self.admin("restore", copy)
        self.assertEqual(out.returncode, 1)
        self.assertIn("in use by a running ostrel-cloud", out.stderr)
        self.assertEqual(self.admin("restore", self.config).returncode, 1)  # not a database

        out = self.admin("check")
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertIn("reachable, schema version", out.stdout)

        # Into a fresh data folder: the job is there.
        fresh = os.path.join(self.tmp, "fresh")
        out = self.admin("-data", fresh, "restore", copy)
        self.assertEqual(out.returncode, 0, out.stderr)
        shown = json.loads(self.admin("-data", fresh, "job", "show", job_id).stdout)
        self.assertEqual((shown["id"], shown["status"]), (job_id, "running"))

        # A backup or check of a stopped service's store leaves nothing beside
        # it (no write-ahead log of the command's user that the service could
        # not open).
        self.cloud.send_signal(signal.SIGTERM)
        self.assertEqual(self.cloud.wait(30), 0)
        before = sorted(os.listdir(self.data))
        out = self.admin("backup", os.path.join(self.tmp, "stopped.db"))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(sorted(os.listdir(self.data)), before)
        self.assertEqual(self.admin("check").returncode, 0)
        self.assertEqual(sorted(os.listdir(self.data)), before)

        # check names each problem and fails.
        cases = [("-tls-key", os.path.join(self.tmp, "second", "server.key"), "does not belong"),
                 ("-tls-cert", os.path.join(self.tmp, "missing.pem"), "cannot be read"),
                 ("-catalog-dir", self.tmp, "no catalog.json"),
                 ("-database", os.path.join(self.tmp, "backup.db.not"), "no database yet")]
        for flag, value, text in cases:
            out = self.admin(flag, value, "check")
            self.assertIn(text, out.stdout, (flag, out.stdout))
            if text != "no database yet":
                self.assertEqual(out.returncode, 1, (flag, out.stdout))
        bad = os.path.join(self.tmp, "bad.conf")
        with open(bad, "w") as f:
            f.write("listen = 127.0.0.1:1\nno-such-setting = 1\n")
        out = subprocess.run([CLOUD, "-config", bad, "check"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 1)
        self.assertIn("bad.conf:2: unknown setting no-such-setting", out.stderr)


    def test_check_backup_and_restore_of_a_postgresql_store(self):
        pg = os.path.join(self.tmp, "pg")
        url = subprocess.run(["bash", PG_SERVER, "start", pg], check=True, capture_output=True,
                             text=True).stdout.strip().splitlines()[-1]
        self.addCleanup(subprocess.run, ["bash", PG_SERVER, "stop", pg], capture_output=True)
        out = self.admin("-database", url, "check")
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertRegex(out.stdout, r"warning store postgresql: schema version 0; the next start migrates it to \d+")
        self.assertEqual(self.admin("-database", url, "operator", "list").returncode, 0)  # migrates
        out = self.admin("-database", url, "check")
        self.assertRegex(out.stdout, r"ok +store postgresql: reachable, schema version [1-9]")
        self.assertNotIn(url, out.stdout)  # a URL may hold a password
        for cmd in ("backup", "restore"):
            out = self.admin("-database", url, cmd, os.path.join(self.tmp, "pg.dump"))
            self.assertEqual(out.returncode, 1)
            self.assertIn("pg_dump", out.stderr)
        out = self.admin("-database", "postgres://nobody@127.0.0.1:1/none?connect_timeout=5", "check")
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("FAIL    store postgresql unreachable", out.stdout)


if __name__ == "__main__":
    unittest.main()
