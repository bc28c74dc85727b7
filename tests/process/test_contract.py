"""The shared fakes against the real service: one scenario, run against the
fake agent queue, the fake operator portal, the fake catalog and the real
ostrel-cloud, asserting the same wire facts (status codes, media types, JSON
members) on each, so that a fake cannot drift from the service it stands for.

Each back end is a small adapter that starts it and knows its addresses and
the surfaces it serves:
  agentqueue  testing/fakes/agentqueue.py           queue
  portal      testing/fakes/portal.py in operator   portal, queue
              mode over a fake agent queue
  catalog     testing/fakes/catalog.py serving the  catalog
              build's signed catalog folder
  cloud       the real ostrel-cloud (development    portal, queue, catalog
              certificate, mail in its outbox)
A step whose surface a back end does not serve is skipped there. The agent
is written from the wire format alone (test_queue_attacks.Agent signs its
envelopes in Python)."""

import base64
import hashlib
import http.client
import json
import os
import shutil
import ssl
import tempfile
import threading
import time
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from agentbase import ROOT, wait_until
from agentqueue import AGENT_PATH, NEXT_JOB_HEADER, AgentQueue, new_id
from catalog import FakeCatalog
from cloudharness import CATALOG_DIR, OPERATOR, Cloud
from portal import FakePortal, queue_job
from test_queue_attacks import Agent
from tlsca import TestCA

# The portal's sign-in code of the fake (operator mode).
FAKE_CODE = "123456"
JOB_MEMBERS = {"id", "peer", "session", "actor", "command", "status", "created", "expires"}
DEVICE_MEMBERS = {"peer", "name", "os", "version", "online", "seen", "computer_control"}
PORTAL_HEADERS = {"Content-Type": "application/json", "X-Requested-With": "OstrelControlCenter"}


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def type(self):
        return self.headers.get("content-type", "").split(";")[0].strip()

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Answer(%d %s %r)" % (self.status, self.type, self.body[:200])


def call(url, ca_file, method, path, body=None, headers=None, timeout=60):
    host, port = url.split("//", 1)[1].split(":")
    c = http.client.HTTPSConnection(host, int(port), timeout=timeout,
                                    context=ssl.create_default_context(cafile=ca_file))
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        # Several Set-Cookie lines stay apart.
        headers = {}
        for k, v in r.getheaders():
            headers.setdefault(k.lower(), []).append(v)
        return Answer(r.status, {k: "\n".join(v) for k, v in headers.items()}, data)
    finally:
        c.close()


def cookie_of(answer, name="ostrel_portal"):
    """(value, attributes in lower case) of the named Set-Cookie line."""
    for line in answer.headers.get("set-cookie", "").split("\n"):
        first, _, attrs = line.partition(";")
        k, _, v = first.strip().partition("=")
        if k == name:
            return v, [a.strip().lower() for a in attrs.split(";") if a.strip()]
    return None, []


def max_age(attrs):
    for a in attrs:
        if a.startswith("max-age="):
            return int(a[8:])
    return None


class Backend:
    name = ""
    surfaces = frozenset()
    ca_file = queue_url = portal_url = catalog_url = None

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-contract-%s-" % self.name)
        self.cookie = None

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # The operator's side of the agent steps: through the portal's wire when
    # there is one, else the fake queue's own interface.
    def portal(self, method, rest, body=None, cookie=None):
        headers = dict(PORTAL_HEADERS)
        cookie = cookie or self.cookie
        if cookie:
            headers["Cookie"] = "ostrel_portal=" + cookie
        data = None if body is None else json.dumps(body).encode()
        return call(self.portal_url, self.ca_file, method, "/api/admin/" + rest, data, headers)

    def sign_in(self):
        if not self.cookie:
            before = self.mail_mark()
            assert self.portal("POST", "login/start", {"Email": OPERATOR}).status == 200
            a = self.portal("POST", "login/verify", {"Email": OPERATOR, "Code": self.code(before)})
            assert a.status == 200, a
            self.cookie = cookie_of(a)[0]
        return self.cookie

    def wait_device(self, peer):
        self.sign_in()
        return wait_until(lambda: next((d for d in self.portal("GET", "test-control/monitor").json()["devices"]
                                        if d["peer"] == peer and d["online"]), None), "the device online")

    def give_job(self, peer, session, command):
        self.sign_in()
        a = self.portal("POST", "test-control/jobs", {"peer": peer, "command": command})
        assert a.status == 200, a
        return a

    def job(self, job_id):
        self.sign_in()
        a = self.portal("GET", "test-control/job/" + job_id)
        assert a.status == 200, a
        return a.json()

    def mail_mark(self):
        return None

    def code(self, mark):
        return FAKE_CODE


class FakeQueueBackend(Backend):
    name = "agentqueue"
    surfaces = frozenset({"queue"})

    def __init__(self):
        super().__init__()
        ca = TestCA(os.path.join(self.tmp, "ca"))
        self.ca_file = ca.ca_file
        self.queue = AgentQueue(ca, hold=30.0, answer_fresh=True, next_with_result=True)
        self.queue_url = self.queue.url

    def wait_device(self, peer):
        return self.queue.wait_for(lambda: any(r.envelope["peer"] == peer for r in self.queue.polls()), "a poll")

    def give_job(self, peer, session, command):
        self.queue.give_job(self.queue.make_job(peer, session, command, actor=OPERATOR))

    def job(self, job_id):
        return queue_job(self.queue, job_id)

    def close(self):
        self.queue.close()
        super().close()


class FakePortalBackend(Backend):
    name = "portal"
    surfaces = frozenset({"portal", "queue"})

    def __init__(self):
        super().__init__()
        ca = TestCA(os.path.join(self.tmp, "ca"))
        self.ca_file = ca.ca_file
        self.queue = AgentQueue(ca, hold=30.0, answer_fresh=True, next_with_result=True)
        self.fake = FakePortal(ca)
        self.fake.operator_mode(code=FAKE_CODE, queue=self.queue, job_wait=True)
        self.queue_url, self.portal_url = self.queue.url, self.fake.url

    def close(self):
        self.fake.close()
        self.queue.close()
        super().close()


class FakeCatalogBackend(Backend):
    name = "catalog"
    surfaces = frozenset({"catalog"})

    def __init__(self):
        super().__init__()
        ca = TestCA(os.path.join(self.tmp, "ca"))
        self.ca_file = ca.ca_file
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        os.symlink(os.path.abspath(CATALOG_DIR), os.path.join(site, "platform"))
        self.fake = FakeCatalog(ca, site)
        self.catalog_url = self.fake.url

    def close(self):
        self.fake.close()
        super().close()


class CloudBackend(Backend):
    name = "cloud"
    surfaces = frozenset({"portal", "queue", "catalog"})

    def __init__(self):
        super().__init__()
        self.cloud = Cloud(self.tmp)
        self.ca_file = self.cloud.trust.ca_file
        self.queue_url = self.portal_url = self.catalog_url = self.cloud.url

    def mail_mark(self):
        return self.cloud.outbox()

    def code(self, mark):
        return self.cloud.outbox_code(mark)

    def close(self):
        self.cloud.close()
        super().close()


class Poll:
    """One agent request in a thread of its own (a poll may be held)."""

    def __init__(self, backend, agent, action="poll"):
        self.answer = None
        self.error = None
        envelope = agent.envelope(agent.body(action))

        def run():
            try:
                self.answer = send(backend, envelope)
            except Exception as e:  # reported by result()
                self.error = e

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def result(self, deadline=60):
        self.thread.join(deadline)
        if self.thread.is_alive():
            raise AssertionError("the poll was not answered")
        if self.error:
            raise self.error
        return self.answer


def send(backend, envelope, headers=None):
    return call(backend.queue_url, backend.ca_file, "POST", AGENT_PATH, envelope,
                dict({"Content-Type": "application/json"}, **(headers or {})))


def plugin_call(n):
    return {"id": new_id(), "op": "plugin.call", "plugin": {"id": "contract", "op": "echo", "data": {"n": n}}}


class Contract:
    """The scenario; a subclass per back end sets `backend_class`."""

    backend_class = None

    @classmethod
    def setUpClass(cls):
        cls.backend = cls.backend_class()

    @classmethod
    def tearDownClass(cls):
        cls.backend.close()

    def need(self, surface):
        if surface not in self.backend.surfaces:
            self.skipTest("%s serves no %s" % (self.backend.name, surface))

    def assert_error(self, answer, status):
        """A refusal: the status and a JSON {"error": text}."""
        self.assertEqual((answer.status, answer.type), (status, "application/json"), answer)
        self.assertIsInstance(answer.json().get("error"), str, answer)

    def assert_job(self, job, command, agent, statuses):
        self.assertLessEqual(JOB_MEMBERS, set(job), job)
        self.assertEqual((job["id"], job["peer"], job["session"], job["actor"]),
                         (command["id"], agent.peer, agent.session, OPERATOR))
        self.assertEqual(job["command"], command)
        self.assertIn(job["status"], statuses)
        self.assertGreater(job["expires"], job["created"])

    def connect(self, agent):
        """The first poll of a consent session, answered at once without a job
        although polls are held for 30 s."""
        first = send(self.backend, agent.envelope(agent.body("poll")))
        self.assertEqual((first.status, first.type), (200, "application/json"), first)
        self.assertIsNone(first.json().get("job"), first)

    def run_job(self, agent, n):
        """An agent polls, the operator gives it a job, the agent takes it and
        reports; returns (command, the job as handed out, the reply, the
        result's envelope, the answer to it)."""
        b = self.backend
        self.connect(agent)
        poll = Poll(b, agent)
        b.wait_device(agent.peer)
        command = plugin_call(n)
        b.give_job(agent.peer, agent.session, command)
        got = poll.result()
        self.assertEqual((got.status, got.type), (200, "application/json"), got)
        job = got.json()["job"]
        reply = {"id": job["id"], "ok": True, "data": {"echo": n}}
        envelope = agent.envelope(agent.body("result", job=job["id"], reply=reply))
        return command, job, reply, envelope, send(b, envelope)

    def test_queue(self):
        """Enrol by polling, receive a job, report its result, which the
        operator's side then shows; replayed and forged envelopes are refused
        with 401 and a JSON error; the disable notice is taken."""
        self.need("queue")
        b = self.backend
        agent = Agent("contract-queue")
        command, job, reply, sent, answer = self.run_job(agent, 1)
        self.assert_job(job, command, agent, {"running"})
        self.assertEqual((answer.status, answer.type), (200, "application/json"), answer)
        self.assertIsNone(answer.json().get("job"), answer)
        seen = wait_until(lambda: (lambda j: j if j["status"] not in ("queued", "running") else None)(b.job(job["id"])),
                          "the job's end")
        self.assertEqual((seen["status"], seen["reply"]), ("ok", reply))

        self.assert_error(send(b, sent), 401)  # the same envelope again: its nonce is used
        self.assert_error(send(b, agent.envelope(agent.body("poll"), tamper_signature=True)), 401)
        stranger = Agent("contract-stranger")
        self.assert_error(send(b, stranger.envelope(stranger.body("poll"), key=agent.key)), 401)
        done = send(b, agent.envelope(agent.body("disable")))
        self.assertEqual((done.status, done.type), (200, "application/json"), done)
        self.assertIsNone(done.json().get("job"), done)

    def test_next_job_with_a_result(self):
        """A result sent with the next-job header is answered with the next
        waiting job (marked with the header), as a poll would hand it out;
        with none waiting, null and the header."""
        self.need("queue")
        b = self.backend
        agent = Agent("contract-next")
        command, job, reply, sent, answer = self.run_job(agent, 4)
        second = plugin_call(5)
        b.give_job(agent.peer, agent.session, second)
        more = {NEXT_JOB_HEADER: "1"}
        reply2 = {"id": job["id"], "ok": True, "data": {"echo": 4}}
        got = send(b, agent.envelope(agent.body("result", job=job["id"], reply=reply2)), more)
        self.assertEqual((got.status, got.type), (200, "application/json"), got)
        self.assertEqual(got.headers.get(NEXT_JOB_HEADER.lower()), "1", got.headers)
        handed = got.json()["job"]
        self.assert_job(handed, second, agent, {"running"})
        last = {"id": handed["id"], "ok": True, "data": {"echo": 5}}
        got = send(b, agent.envelope(agent.body("result", job=handed["id"], reply=last)), more)
        self.assertEqual((got.status, got.headers.get(NEXT_JOB_HEADER.lower())), (200, "1"), got)
        self.assertIsNone(got.json().get("job"), got)
        done = wait_until(lambda: (lambda j: j if j["status"] not in ("queued", "running") else None)(b.job(handed["id"])),
                          "the job's end")
        self.assertEqual((done["status"], done["reply"]), ("ok", last))

    def test_held_job_read(self):
        """The session offers the held job read; a read with ?wait= of a
        pending job answers once its result is in, with the final job."""
        self.need("portal")
        b = self.backend
        b.sign_in()
        session = b.portal("GET", "session")
        self.assertEqual((session.status, session.json().get("job_wait")), (200, 25), session)
        agent = Agent("contract-held-read")
        self.connect(agent)
        poll = Poll(b, agent)
        b.wait_device(agent.peer)
        command = plugin_call(6)
        b.give_job(agent.peer, agent.session, command)
        job = poll.result().json()["job"]
        pending = b.portal("GET", "test-control/job/%s?wait=0" % job["id"])
        self.assertEqual((pending.status, pending.json()["status"]), (200, "running"), pending)
        held = {}

        def read():
            started = time.monotonic()
            held["answer"] = b.portal("GET", "test-control/job/%s?wait=25" % job["id"])
            held["seconds"] = time.monotonic() - started
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reply = {"id": job["id"], "ok": True, "data": {"echo": 6}}
        self.assertEqual(send(b, agent.envelope(agent.body("result", job=job["id"], reply=reply))).status, 200)
        reader.join(40)
        self.assertFalse(reader.is_alive(), "the held read never answered")
        answer = held["answer"]
        self.assertEqual((answer.status, answer.type), (200, "application/json"), answer)
        self.assertEqual((answer.json()["status"], answer.json()["reply"]), ("ok", reply))
        self.assertLess(held["seconds"], 20, "answered when the job ended, not when the wait ran out")

    def test_portal(self):
        """Sign-in with a mailed code, the session, the device list, a job
        submitted and followed to its reply, sign-out."""
        self.need("portal")
        b = self.backend
        self.assert_error(b.portal("GET", "session", cookie="0" * 64), 401)
        mixed = OPERATOR.upper()
        mark = b.mail_mark()
        start = b.portal("POST", "login/start", {"Email": mixed})
        self.assertEqual((start.status // 100, start.type), (2, "application/json"), start)
        code = b.code(mark)
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        self.assert_error(b.portal("POST", "login/verify", {"Email": mixed, "Code": wrong}), 401)
        ok = b.portal("POST", "login/verify", {"Email": mixed, "Code": code})
        self.assertEqual((ok.status, ok.type), (200, "application/json"), ok)
        self.assertEqual(ok.json()["email"], OPERATOR)
        cookie, attrs = cookie_of(ok)
        self.assertTrue(cookie, ok.headers)
        self.assertGreater(max_age(attrs), 0)
        self.assertLessEqual({"httponly", "secure", "path=/"}, set(attrs))
        session = b.portal("GET", "session", cookie=cookie)
        self.assertEqual((session.status, session.json()["email"]), (200, OPERATOR))
        self.assert_error(b.portal("GET", "test-control/monitor", cookie="0" * 64), 401)

        # The device list shows an agent once it asks for work.
        agent = Agent("contract-portal")
        b.cookie = cookie
        self.connect(agent)
        poll = Poll(b, agent)
        device = b.wait_device(agent.peer)
        self.assertLessEqual(DEVICE_MEMBERS, set(device), device)
        self.assertEqual((device["name"], device["os"], device["version"]), (agent.name, "windows / base", "attack-test"))
        self.assertIsInstance(device["seen"], int)
        self.assertIs(device["computer_control"], False)

        command = plugin_call(2)
        submitted = b.give_job(agent.peer, agent.session, command)
        self.assertEqual((submitted.type, submitted.json()["id"]), ("application/json", command["id"]))
        got = poll.result().json()["job"]
        shown = b.job(command["id"])
        self.assert_job(shown, command, agent, {"queued", "running"})
        reply = {"id": got["id"], "ok": False, "code": "plugin_error", "error": "no"}
        self.assertEqual(send(b, agent.envelope(agent.body("result", job=got["id"], reply=reply))).status, 200)
        done = wait_until(lambda: (lambda j: j if j["status"] not in ("queued", "running") else None)(b.job(got["id"])),
                          "the job's end")
        self.assert_job(done, command, agent, {"failed"})
        self.assertEqual(done["reply"], reply)

        self.assert_error(b.portal("GET", "test-control/job/" + new_id()), 404)
        self.assert_error(b.portal("POST", "test-control/jobs", {"peer": Agent("nobody").peer, "command": plugin_call(3)}),
                          404)
        out = b.portal("POST", "logout", {})
        self.assertEqual(out.status, 200, out)
        gone, attrs = cookie_of(out)
        self.assertEqual((gone, max_age(attrs)), ("", 0))
        self.assert_error(b.portal("GET", "session", cookie=cookie), 401)
        b.cookie = None

    def test_catalog(self):
        """The signed catalog and each package it lists, byte for byte; a
        package that is not there is 404, another method than GET 405."""
        self.need("catalog")
        b = self.backend
        with open(os.path.join(ROOT, "testing", "keys", "release.pub")) as f:
            key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(f.read().strip()))
        got = call(b.catalog_url, b.ca_file, "GET", "/platform/catalog.json")
        self.assertEqual((got.status, got.type), (200, "application/json"), got)
        with open(os.path.join(CATALOG_DIR, "catalog.json"), "rb") as f:
            self.assertEqual(got.body, f.read())
        packages = got.json()["packages"]
        self.assertEqual(sorted(p["id"] for p in packages), ["desktop", "programs", "system"])
        for p in packages:
            build = p["build"]
            signed = "ostrel-build-v1\nname=%s\nsha256=%s\ncomponent=%s\nversion=%s\n" % (
                build["name"], build["sha256"].lower(), build["component"], build["version"].strip())
            try:
                key.verify(base64.b64decode(build["sig"]), signed.encode())
            except InvalidSignature:
                self.fail("bad signature on %s" % build["name"])
            zipped = call(b.catalog_url, b.ca_file, "GET", "/platform/" + build["name"])
            self.assertEqual((zipped.status, zipped.type), (200, "application/zip"), build["name"])
            self.assertEqual((hashlib.sha256(zipped.body).hexdigest(), len(zipped.body)),
                             (build["sha256"].lower(), build["size"]))
        self.assertEqual(call(b.catalog_url, b.ca_file, "GET", "/platform/missing-1.0.0.zip").status, 404)
        self.assertEqual(call(b.catalog_url, b.ca_file, "POST", "/platform/catalog.json", b"{}").status, 405)


for _backend in (FakeQueueBackend, FakePortalBackend, FakeCatalogBackend, CloudBackend):
    globals()["Contract_" + _backend.name] = type("Contract_" + _backend.name, (Contract, unittest.TestCase),
                                                  {"backend_class": _backend})
del _backend

if __name__ == "__main__":
    unittest.main()
