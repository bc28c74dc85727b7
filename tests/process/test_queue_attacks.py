"""An attacker against the real ostrel-cloud over TLS.

The agents here are written from the wire format alone: Python builds and
signs every envelope with its own Ed25519 code (the `cryptography` package),
never with the product's. A well-formed agent is served (control); every
forged, stale, replayed, misdirected, oversized or out-of-bounds request is
refused with its status and a JSON {"error"}, and none of them changes
anything the store keeps: peers (consent, seen times) and job statuses are
compared, as the admin commands show them, before and after each attack.
Results the queue cannot place are taken and ignored (an agent would offer
them for ever), a forged capture media type never reaches the portal's
headers, lost poll answers are offered again, enrolment under approval and
revocation keep unknown and revoked bases out, and the caps turn a flood
away."""

import base64
import glob
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from agentbase import wait_until
from agentqueue import new_id, now_ms, peer_id
from tlsca import cloud_program

CLOUD = cloud_program()
AGENT_PATH = "/api/account/test-control/agent"
KEY_PREFIX = bytes([0x08, 0x01, 0x12, 0x20])
SKEW_MS = 5 * 60 * 1000


def b64(data):
    return base64.b64encode(data).decode()


class Agent:
    """One plugin base identity: its own key, consent session and name."""

    def __init__(self, name):
        self.key = Ed25519PrivateKey.generate()
        self.record = KEY_PREFIX + self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.public = b64(self.record)
        self.peer = peer_id(self.record)
        self.session = new_id()
        self.consented = now_ms()
        self.name = name

    def body(self, action, job=None, reply=None, **override):
        """The body record, compact, members in their wire order."""
        b = {"auto_test": False, "action": action, "consent": "portal-v1", "session": self.session,
             "consented": self.consented, "expires": 0, "name": self.name, "os": "windows / base",
             "version": "attack-test"}
        if job is not None:
            b["job"] = job
            b["reply"] = reply
        b.update(override)
        return json.dumps(b, separators=(",", ":")).encode()

    def envelope(self, body, at=None, nonce=None, peer=None, public=None, key=None, sent_body=None,
                 tamper_signature=False):
        """A signed envelope. The overrides forge one part: the time, the
        nonce, the claimed peer, the key record, the signing key, the body
        sent in place of the one signed, or one bit of the signature."""
        at = now_ms() if at is None else at
        nonce = nonce or new_id()
        peer = peer or self.peer
        text = "ostrelx-cloud-test/v1\nPOST\n%s\n%s\n%d\n%s\n%s" % (
            AGENT_PATH, peer, at, nonce, hashlib.sha256(body).hexdigest())
        sig = bytearray((key or self.key).sign(text.encode()))
        if tamper_signature:
            sig[10] ^= 0x01
        sent = body if sent_body is None else sent_body
        return b"".join([
            b'{"peer":', json.dumps(peer).encode(), b',"public":', json.dumps(public or self.public).encode(),
            b',"at":', str(at).encode(), b',"nonce":', json.dumps(nonce).encode(),
            b',"body":', sent, b',"signature":', json.dumps(b64(bytes(sig))).encode(), b"}"])


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QueueAttacks(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-attacks-")
        self.certs = os.path.join(self.tmp, "certs")
        subprocess.run([CLOUD, "dev-cert", self.certs], check=True, capture_output=True)
        self.data = os.path.join(self.tmp, "data")
        self.port = _free_port()
        self.stderr = open(os.path.join(self.tmp, "cloud.log"), "w+b")
        self.tls = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.pem"))
        self.start_cloud()

    def start_cloud(self, *args):
        self.cloud = subprocess.Popen(
            [CLOUD, "-listen", "127.0.0.1:%d" % self.port, "-data", self.data,
             "-tls-cert", os.path.join(self.certs, "server.pem"),
             "-tls-key", os.path.join(self.certs, "server.key"), *args],
            stdout=subprocess.DEVNULL, stderr=self.stderr)

        def handshake():
            if self.cloud.poll() is not None:
                self.stderr.seek(0)
                raise AssertionError("ostrel-cloud exited: %r" % self.stderr.read())
            try:
                with self.connect(5):
                    return True
            except OSError:
                return False

        wait_until(handshake, "the cloud's TLS listener")

    def restart_cloud(self, *args):
        """The same data directory served again with other flags."""
        self.cloud.terminate()
        self.cloud.wait(30)
        self.start_cloud(*args)

    def cloud_log(self):
        with open(os.path.join(self.tmp, "cloud.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def tearDown(self):
        self.cloud.terminate()
        self.cloud.wait(30)
        self.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the wire ---

    def connect(self, timeout):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return self.tls.wrap_socket(raw, server_hostname="127.0.0.1")

    def post(self, data, timeout=40):
        """One request on a connection of its own: (status, decoded JSON).
        The body is sent after the header, so that a server refusing on the
        header alone can answer before all of it is taken."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=timeout)
        try:
            conn.putrequest("POST", AGENT_PATH)
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str(len(data)))
            conn.endheaders()
            try:
                for i in range(0, len(data), 1 << 16):
                    conn.send(data[i:i + (1 << 16)])
            except OSError:
                pass  # refused early; the answer is still there to read
            r = conn.getresponse()
            body = r.read()
            self.assertIn("application/json", r.getheader("Content-Type", ""), body)
            return r.status, json.loads(body)
        finally:
            conn.close()

    def first_poll(self, agent):
        """The first poll of the agent's consent session: answered at once,
        without a job, so that the base shows itself connected."""
        connected = self.__dict__.setdefault("_connected", set())
        if agent.session in connected:
            return
        status, answer = self.post(agent.envelope(agent.body("poll")))
        self.assertEqual((status, answer), (200, {"job": None}))
        connected.add(agent.session)

    def poll_in_background(self, agent, data=None):
        """Starts a poll that the queue may hold (after the session's first,
        which is not held); join() gives its answer."""
        out = {}
        if data is None:
            self.first_poll(agent)
        data = data or agent.envelope(agent.body("poll"))

        def send():
            try:
                out["answer"] = self.post(data)
            except Exception as e:  # noqa: BLE001 - raised again by join()
                out["error"] = e
        t = threading.Thread(target=send, daemon=True)
        t.start()

        def join():
            t.join(40)
            self.assertFalse(t.is_alive(), "the held poll was never answered")
            if "error" in out:
                raise out["error"]
            return out["answer"]
        return join

    # --- the store, through the admin commands ---

    def admin(self, *args):
        out = subprocess.run([CLOUD, "-data", self.data, *args], check=True, capture_output=True, text=True)
        return json.loads(out.stdout)

    def peer(self, agent):
        return next((p for p in self.admin("peers") if p["peer"] == agent.peer), None)

    def add_job(self, agent, op="plugin.list", job_id=None):
        job_id = job_id or new_id()
        self.admin("job", "add", agent.peer, json.dumps({"id": job_id, "op": op}))
        return job_id

    def admin_fails(self, *args):
        """An admin command expected to fail: its error text."""
        out = subprocess.run([CLOUD, "-data", self.data, *args], capture_output=True, text=True)
        self.assertEqual(out.returncode, 1, out)
        return out.stderr

    # --- the operator portal, as the control center's proxy calls it ---

    def portal(self, method, rest, body=None, cookie=None):
        """(status, lower-case headers, raw body)."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=60)
        try:
            headers = {"Content-Type": "application/json", "X-Requested-With": "OstrelControlCenter"}
            if cookie:
                headers["Cookie"] = "ostrel_portal=" + cookie
            conn.request(method, "/api/admin/" + rest, body=None if body is None else json.dumps(body).encode(),
                         headers=headers)
            r = conn.getresponse()
            return r.status, [(k.lower(), v) for k, v in r.getheaders()], r.read()
        finally:
            conn.close()

    def sign_in(self, email="ops@example.org"):
        subprocess.run([CLOUD, "-data", self.data, "operator", "add", email], check=True, capture_output=True)
        before = set(glob.glob(os.path.join(self.data, "outbox", "*.eml")))
        status, _, body = self.portal("POST", "login/start", {"Email": email})
        self.assertEqual(status, 200, body)
        mail = wait_until(lambda: sorted(set(glob.glob(os.path.join(self.data, "outbox", "*.eml"))) - before),
                          "the sign-in mail")[-1]
        with open(mail) as f:
            code = re.search(r"code is ([0-9]{6})", f.read()).group(1)
        status, headers, body = self.portal("POST", "login/verify", {"Email": email, "Code": code})
        self.assertEqual(status, 200, body)
        cookie = next(v for k, v in headers if k == "set-cookie")
        return re.search(r"ostrel_portal=([0-9a-f]+)", cookie).group(1)

    def register_with_job(self, agent):
        """The agent's next poll is held until a job is queued for it; the
        answer hands that job out (now "running")."""
        join = self.poll_in_background(agent)
        wait_until(lambda: self.peer(agent), "the agent among the peers")
        job_id = self.add_job(agent)
        status, answer = join()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["job"]["id"], job_id, answer)
        return answer["job"]

    def snapshot(self, job_ids):
        return {"peers": sorted(self.admin("peers"), key=lambda p: p["peer"]),
                "jobs": {j: self.admin("job", "show", j) for j in job_ids}}

    @staticmethod
    def reply(job_id):
        return {"id": job_id, "ok": True, "data": []}

    # --- tests ---

    def test_well_formed_agent_gets_its_job_and_its_result_is_stored(self):
        agent = Agent("control-pc")
        job = self.register_with_job(agent)
        self.assertEqual((job["peer"], job["session"], job["status"]), (agent.peer, agent.session, "running"))
        self.assertEqual(self.admin("job", "show", job["id"])["status"], "running")

        status, answer = self.post(agent.envelope(agent.body("result", job["id"], self.reply(job["id"]))))
        self.assertEqual((status, answer), (200, {}))
        stored = self.admin("job", "show", job["id"])
        self.assertEqual(stored["status"], "ok", stored)
        self.assertEqual(stored["reply"], self.reply(job["id"]))

        peer = self.peer(agent)
        self.assertEqual((peer["session"], peer["consented"], peer["state"], peer["name"]),
                         (agent.session, agent.consented, "active", "control-pc"))

    def test_forged_stale_replayed_and_misdirected_requests_are_refused_and_change_nothing(self):
        victim, attacker = Agent("victim-pc"), Agent("attacker-pc")
        # The scene: the victim has delivered one result (its request kept for
        # replay), has one job running and one still queued; the attacker is a
        # registered peer of its own with a running job.
        delivered = self.register_with_job(victim)["id"]
        delivered_request = victim.envelope(victim.body("result", delivered, self.reply(delivered)))
        self.assertEqual(self.post(delivered_request), (200, {}))
        running_id = self.add_job(victim)
        used_nonce = new_id()
        status, answer = self.post(victim.envelope(victim.body("poll"), nonce=used_nonce))
        self.assertEqual((status, answer["job"]["id"]), (200, running_id), answer)
        queued_id = self.add_job(victim)
        attacker_job = self.register_with_job(attacker)["id"]
        jobs = [delivered, running_id, queued_id, attacker_job]

        poll = victim.body("poll")
        big_reply = {"id": running_id, "ok": True, "data": "x" * (5 << 20)}
        cases = [
            # (what, request bytes, status, error text)
            ("bad signature", victim.envelope(poll, tamper_signature=True), 401,
             "envelope signature does not verify"),
            ("body altered after signing", victim.envelope(poll, sent_body=victim.body("poll", name="renamed")),
             401, "envelope signature does not verify"),
            ("result reply altered after signing",
             victim.envelope(victim.body("result", running_id, {"id": running_id, "ok": True}),
                             sent_body=victim.body("result", running_id, {"id": running_id, "ok": False})),
             401, "envelope signature does not verify"),
            ("public key of another peer", victim.envelope(poll, public=attacker.public), 401,
             "envelope peer does not match its public key"),
            ("victim's peer signed with the attacker's key",
             victim.envelope(poll, public=attacker.public, key=attacker.key), 401,
             "envelope peer does not match its public key"),
            ("time over five minutes old", victim.envelope(poll, at=now_ms() - SKEW_MS - 60000), 401,
             "envelope time outside the accepted window"),
            ("time over five minutes ahead", victim.envelope(poll, at=now_ms() + SKEW_MS + 60000), 401,
             "envelope time outside the accepted window"),
            ("delivered result replayed byte for byte", delivered_request, 401, "nonce already used"),
            ("fresh signature on a used nonce", victim.envelope(poll, nonce=used_nonce), 401,
             "nonce already used"),
            ("older consent", victim.envelope(victim.body("poll", session=new_id(),
                                                          consented=victim.consented - 60000)),
             401, "consent is older than the current one"),
            ("body over the size limit", victim.envelope(victim.body("result", running_id, big_reply)), 413,
             "request body too large"),
            # A consent time ahead of the clock would be stored and then
            # outrank the base's real consent for good.
            ("consent time at the end of time", victim.envelope(victim.body("poll", consented=2 ** 63 - 1)), 400,
             "consent time is ahead of the server's clock"),
            ("consent time past the allowed skew",
             victim.envelope(victim.body("poll", consented=now_ms() + SKEW_MS + 60000)), 400,
             "consent time is ahead of the server's clock"),
            # Every peer field is bounded (the name by the agent's own rule).
            ("os over 256 bytes", victim.envelope(victim.body("poll", os="w" * 257)), 400,
             "os must be at most 256 bytes"),
            ("version of 1 MiB", victim.envelope(victim.body("poll", version="v" * (1 << 20))), 400,
             "version must be at most 256 bytes"),
        ]
        # Nothing may move: every attack is compared with the scene as it
        # stood before the first.
        scene = self.snapshot(jobs)
        for what, data, want_status, want_error in cases:
            with self.subTest(what):
                status, answer = self.post(data)
                self.assertEqual(status, want_status, answer)
                self.assertEqual(list(answer), ["error"], answer)
                self.assertIn(want_error, answer["error"])
                self.assertEqual(self.snapshot(jobs), scene)

        with self.subTest("slow-loris header"):
            self.assert_slow_header_is_cut_off()
            self.assertEqual(self.snapshot(jobs), scene)

        # Results the queue cannot place are taken and ignored: refused, a
        # base would offer them for ever. Only the sender's seen time moves.
        ignored = [
            ("result for another peer's job",
             attacker.envelope(attacker.body("result", running_id, self.reply(running_id)))),
            ("result for a job that does not exist",
             victim.envelope(victim.body("result", "0" * 32, self.reply("0" * 32)))),
        ]
        for what, data in ignored:
            with self.subTest(what):
                self.assertEqual(self.post(data), (200, {}))
                self.assertEqual(self.snapshot(jobs)["jobs"], scene["jobs"])
        self.assertIn('"event":"result ignored"', self.cloud_log())

        # After all that the queue still serves both agents as before: the
        # victim's job still without a result comes again, then the queued one.
        status, answer = self.post(victim.envelope(victim.body("poll")))
        self.assertEqual((status, answer["job"]["id"]), (200, running_id), answer)
        self.assertEqual(self.post(victim.envelope(victim.body("result", running_id, self.reply(running_id)))),
                         (200, {}))
        status, answer = self.post(victim.envelope(victim.body("poll")))
        self.assertEqual((status, answer["job"]["id"]), (200, queued_id), answer)
        self.assertEqual(self.post(attacker.envelope(attacker.body("result", attacker_job,
                                                                   self.reply(attacker_job)))), (200, {}))
        self.assertEqual(self.admin("job", "show", attacker_job)["status"], "ok")
        self.assertEqual(self.admin("job", "show", running_id)["status"], "ok")

    def test_forged_capture_media_type_never_reaches_the_portal_headers(self):
        """A base answers a capture with a media type that would split the
        portal's reply and set a cookie in the operator's jar. The result is
        taken (a base offers it until it is) but the frame is dropped and the
        job fails; the portal's image address has nothing to serve, and no
        reply of the portal carries the cookie."""
        cookie = self.sign_in()
        agent = Agent("capture-pc")
        job = self.register_with_job(agent)["id"]
        forged = "text/html\r\nSet-Cookie: ostrel_portal=evil; Path=/\r\nX-Evil: 1"
        frame = {"id": new_id(), "width": 1, "height": 1, "at": now_ms(), "mime": forged,
                 "data": b64(b"<script>alert(1)</script>")}
        reply = {"id": job, "ok": True, "frame": frame}
        self.assertEqual(self.post(agent.envelope(agent.body("result", job, reply))), (200, {}))

        stored = self.admin("job", "show", job)
        self.assertEqual(stored["status"], "failed", stored)
        self.assertEqual(stored["reply"]["code"], "invalid_frame", stored)
        self.assertNotIn("frame", stored["reply"])
        for rest in ("test-control/job/%s/image" % job, "test-control/job/" + job):
            status, headers, body = self.portal("GET", rest, cookie=cookie)
            self.assertNotIn("set-cookie", [k for k, _ in headers], (rest, headers))
            self.assertNotIn("x-evil", [k for k, _ in headers], (rest, headers))
            self.assertNotIn(b"evil", body)
            self.assertIn("application/json", dict(headers)["content-type"])
        status, _, body = self.portal("GET", "test-control/job/%s/image" % job, cookie=cookie)
        self.assertEqual(status, 404, body)
        # The operator's session is untouched.
        status, _, body = self.portal("GET", "session", cookie=cookie)
        self.assertEqual(status, 200, body)
        self.assertIn('"event":"frame refused"', self.cloud_log())

    def test_job_of_a_lost_poll_answer_is_offered_again_and_completes_once(self):
        """A job handed to a poll whose answer never reached the base is
        offered to the base's next poll, until its result arrives."""
        agent = Agent("flaky-link-pc")
        first = self.register_with_job(agent)["id"]
        self.assertEqual(self.post(agent.envelope(agent.body("result", first, self.reply(first)))), (200, {}))

        # The client closes right after sending its poll: the queue takes
        # the job for an answer nobody reads.
        dropped = self.add_job(agent)
        data = agent.envelope(agent.body("poll"))
        sock = self.connect(30)
        sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: %d\r\n\r\n" % (AGENT_PATH, len(data))).encode() + data)
        sock.close()
        wait_until(lambda: self.admin("job", "show", dropped)["status"] == "running", "the dropped poll's hand-out")
        status, answer = self.post(agent.envelope(agent.body("poll")))
        self.assertEqual((status, answer["job"]["id"]), (200, dropped), answer)
        self.assertEqual(self.post(agent.envelope(agent.body("result", dropped, self.reply(dropped)))), (200, {}))
        self.assertEqual(self.admin("job", "show", dropped)["status"], "ok")

        # A held poll answered into a connection that is dead without the
        # queue knowing (the test never reads it).
        seen = self.peer(agent)["seen"]
        half_open = self.connect(60)
        data = agent.envelope(agent.body("poll"))
        half_open.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\n\r\n" % (AGENT_PATH, len(data))).encode() + data)
        try:
            # Admitted (and so held, or about to be: a job queued meanwhile
            # still goes to it).
            wait_until(lambda: self.peer(agent)["seen"] > seen, "the poll admitted")
            lost = self.add_job(agent)
            wait_until(lambda: self.admin("job", "show", lost)["status"] == "running", "the held poll's hand-out")
            status, answer = self.post(agent.envelope(agent.body("poll")))
            self.assertEqual((status, answer["job"]["id"]), (200, lost), answer)
            self.assertEqual(self.post(agent.envelope(agent.body("result", lost, self.reply(lost)))), (200, {}))
        finally:
            half_open.close()

        # Each ended once: the next poll gets the next job, neither of these.
        nxt = self.add_job(agent)
        status, answer = self.post(agent.envelope(agent.body("poll")))
        self.assertEqual((status, answer["job"]["id"]), (200, nxt), answer)
        for job in (dropped, lost):
            self.assertEqual(self.admin("job", "show", job)["status"], "ok")
        self.assertIn('"event":"job handed out again"', self.cloud_log())

    def test_job_ids_that_differ_only_in_case_are_one_job(self):
        agent = Agent("case-pc")
        first = self.register_with_job(agent)["id"]
        self.assertEqual(self.post(agent.envelope(agent.body("result", first, self.reply(first)))), (200, {}))
        job_id = new_id()
        added = self.add_job(agent, job_id=job_id.upper())
        self.assertEqual(self.admin("job", "show", job_id)["id"], job_id)
        self.assertEqual(self.admin("job", "show", job_id.upper())["id"], job_id)
        self.assertIn("already exists", self.admin_fails(
            "job", "add", agent.peer, json.dumps({"id": job_id, "op": "plugin.list"})))
        self.assertEqual(added, job_id.upper())
        # The base gets one spelling in both places (it requires them equal)
        # and may answer in any.
        status, answer = self.post(agent.envelope(agent.body("poll")))
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["job"]["id"], answer["job"]["command"]["id"]), (job_id, job_id), answer)
        upper = job_id.upper()
        self.assertEqual(self.post(agent.envelope(agent.body("result", upper, self.reply(upper)))), (200, {}))
        self.assertEqual(self.admin("job", "show", job_id)["status"], "ok")

    def test_enrolment_under_approval_and_revocation_keep_bases_out(self):
        # The loopback default. The cloud logs its policy once it listens: the
        # line may land after the handshake that start_cloud waited for.
        wait_until(lambda: '"enrolment":"open"' in self.cloud_log(), "the open policy in the log")
        self.restart_cloud("-enroll", "approve")
        wait_until(lambda: self.cloud_log().count('"enrolment":"approve"'), "the approve policy in the log")
        agent = Agent("new-pc")
        join = self.poll_in_background(agent)
        peer = wait_until(lambda: self.peer(agent), "the new base among the peers")
        self.assertEqual((peer["enrolment"], peer["state"]), ("pending", "active"))
        self.assertIn("awaits approval", self.admin_fails(
            "job", "add", agent.peer, json.dumps({"id": new_id(), "op": "plugin.list"})))
        self.assertIn('"event":"peer awaits approval"', self.cloud_log())

        # The operator admits it: its held poll gets the first job.
        out = subprocess.run([CLOUD, "-data", self.data, "peers", "approve", agent.peer], check=True,
                             capture_output=True, text=True)
        self.assertEqual(out.stdout, "approved\n")
        job = self.add_job(agent)
        status, answer = join()
        self.assertEqual((status, answer["job"]["id"]), (200, job), answer)
        self.assertEqual(self.peer(agent)["enrolment"], "admitted")

        # Revoked, it stays out whatever consent it brings, until re-admitted.
        self.admin_run("revoke", agent.peer)
        scene = self.snapshot([job])
        for what, consented in (("same consent", agent.consented), ("newer consent", now_ms())):
            with self.subTest(what):
                body = agent.body("poll", session=new_id(), consented=consented) if what == "newer consent" \
                    else agent.body("poll")
                status, answer = self.post(agent.envelope(body))
                self.assertEqual(status, 403, answer)
                self.assertEqual(self.snapshot([job]), scene)
        self.admin_run("peers", "approve", agent.peer)
        agent.session, agent.consented = new_id(), now_ms()
        join = self.poll_in_background(agent)
        wait_until(lambda: self.peer(agent)["session"] == agent.session, "the new consent admitted")
        self.assertEqual(self.peer(agent)["state"], "active")
        nxt = self.add_job(agent)
        status, answer = join()
        self.assertEqual((status, answer["job"]["id"]), (200, nxt), answer)

    def test_connections_and_held_polls_are_capped(self):
        self.restart_cloud("-max-connections", "3", "-max-held-polls", "1")
        # One poll held fills the held polls: another agent's poll that finds
        # no job is turned away at once, and backs off.
        holder, late = Agent("holder-pc"), Agent("late-pc")
        join = self.poll_in_background(holder)
        wait_until(lambda: self.peer(holder), "the holder among the peers")
        self.first_poll(late)  # a session's first poll is answered, full or not
        status, answer = self.post(late.envelope(late.body("poll")))
        self.assertEqual(status, 503, answer)
        self.assertIn("try again later", answer["error"])

        # Three connections open (the held poll's and two idle ones): the
        # next is closed at once, before any handshake. (The 503's own
        # connection may take a moment to be counted out.)
        idle = []

        def open_one():
            try:
                idle.append(self.connect(10))
                return True
            except OSError:
                return False
        try:
            wait_until(open_one, "room for an idle connection")
            wait_until(open_one, "room for a second idle connection")
            with self.assertRaises((ssl.SSLError, OSError)):
                with self.connect(10) as extra:
                    extra.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    if extra.recv(1) == b"":
                        raise OSError("closed")
        finally:
            for s in idle:
                s.close()
        # Logged after the refused connection is closed.
        wait_until(lambda: "connections open; closing new ones" in self.cloud_log(), "the over-limit line in the log")
        # With room again, connections are served, and the held poll gets
        # its job as ever.
        job = self.add_job(holder)
        status, answer = join()
        self.assertEqual((status, answer["job"]["id"]), (200, job), answer)
        status, answer = self.post(late.envelope(late.body("disable")))
        self.assertEqual((status, answer), (200, {}))

    def admin_run(self, *args):
        subprocess.run([CLOUD, "-data", self.data, *args], check=True, capture_output=True)

    def assert_slow_header_is_cut_off(self):
        """A client that trickles its header a byte at a time never completes
        it; the server's header deadline, which the trickle does not extend,
        closes the connection."""
        sock = self.connect(60)
        try:
            sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          % AGENT_PATH).encode())
            sock.settimeout(0.2)
            drip = b"X-Slow: " + b"a" * 10000
            deadline = time.monotonic() + 60
            i = 0
            while True:
                self.assertLess(time.monotonic(), deadline, "the slow header was never cut off")
                try:
                    sock.sendall(drip[i % len(drip):i % len(drip) + 1])
                    i += 1
                    if sock.recv(4096) == b"":
                        break  # closed
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                except (ssl.SSLError, OSError):
                    break  # reset or torn-down TLS: closed
        finally:
            sock.close()


if __name__ == "__main__":
    unittest.main()
