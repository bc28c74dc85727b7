"""An attacker against the real ostrel-cloud over TLS.

The agents here are written from the wire format alone: Python builds and
signs every envelope with its own Ed25519 code (the `cryptography` package),
never with the product's. A well-formed agent is served (control); every
forged, stale, replayed, misdirected or oversized request is refused with its
status and a JSON {"error"}, and none of them changes anything the store
keeps: peers (consent, seen times) and job statuses are compared, as the admin
commands show them, before and after each attack."""

import base64
import hashlib
import http.client
import json
import os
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

from agentbase import BUILD_DIR, wait_until
from agentqueue import new_id, now_ms, peer_id

CLOUD = os.environ.get("OSTREL_CLOUD_BIN", os.path.join(BUILD_DIR, "cloud", "cmd", "ostrel-cloud", "ostrel-cloud"))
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
        certs = os.path.join(self.tmp, "certs")
        subprocess.run([CLOUD, "dev-cert", certs], check=True, capture_output=True)
        self.data = os.path.join(self.tmp, "data")
        self.port = _free_port()
        self.stderr = open(os.path.join(self.tmp, "cloud.log"), "w+b")
        self.cloud = subprocess.Popen(
            [CLOUD, "-listen", "127.0.0.1:%d" % self.port, "-data", self.data,
             "-tls-cert", os.path.join(certs, "server.pem"), "-tls-key", os.path.join(certs, "server.key")],
            stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.tls = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))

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

    def poll_in_background(self, agent):
        """Starts a poll that the queue may hold; join() gives its answer."""
        out = {}
        data = agent.envelope(agent.body("poll"))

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

    def add_job(self, agent, op="plugin.list"):
        job_id = new_id()
        self.admin("job", "add", agent.peer, json.dumps({"id": job_id, "op": op}))
        return job_id

    def register_with_job(self, agent):
        """The agent's first poll is held until a job is queued for it; the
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
            ("result for another peer's job",
             attacker.envelope(attacker.body("result", running_id, self.reply(running_id))), 400,
             "job is not running for this agent"),
            ("result for a job never handed out",
             victim.envelope(victim.body("result", queued_id, self.reply(queued_id))), 400,
             "job is not running for this agent"),
            ("result for a job that does not exist",
             victim.envelope(victim.body("result", "0" * 32, self.reply("0" * 32))), 400,
             "job is not running for this agent"),
            ("body over the size limit", victim.envelope(victim.body("result", running_id, big_reply)), 413,
             "request body too large"),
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

        # After all that the queue still serves both agents as before.
        status, answer = self.post(victim.envelope(victim.body("poll")))
        self.assertEqual((status, answer["job"]["id"]), (200, queued_id), answer)
        self.assertEqual(self.post(attacker.envelope(attacker.body("result", attacker_job,
                                                                   self.reply(attacker_job)))), (200, {}))
        self.assertEqual(self.admin("job", "show", attacker_job)["status"], "ok")
        self.assertEqual(self.admin("job", "show", running_id)["status"], "running")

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
