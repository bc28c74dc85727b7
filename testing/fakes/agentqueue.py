"""A fake agent queue for tests: a real HTTPS server on 127.0.0.1 that checks
every signed envelope with its own code, records what it received and answers
from a script.

    ca = TestCA(tmpdir)
    q = AgentQueue(ca)                  # listening; q.url is "https://127.0.0.1:PORT"
    env = dict(os.environ, **ca.client_env())   # the program under test trusts the CA
    ... start the program with --cloud q.url ...
    q.wait_for(lambda: q.polls(), "a poll")
    q.give_job(q.make_job(peer, session, {"id": ..., "op": "plugin.list"}))
    reply = q.wait_for(lambda: q.results.get(job_id), "the result")
    q.close()

Checks made on every request, independently of the product's code: method
POST on /api/account/test-control/agent with Content-Type application/json;
the envelope is a JSON object of exactly peer, public, at, nonce, body and
signature; public is strict base64 of a 36-byte key record 08 01 12 20 + key;
peer is recomputed from that record (base58 of 00 24 record); the Ed25519
signature verifies over the signing text built from the raw bytes of `body`
as they arrived; the nonce was never seen before; `at` is within
`max_skew_ms` of this computer's clock; the body is compact JSON of the body
record with its fixed values. A request failing any check is recorded in
`violations` (tests assert that list stays empty) and refused with a JSON
{"error"} as ostrel-cloud refuses it: 401 when the envelope does not prove
its sender (form, key, signature, time, nonce), 400 for a body the queue
cannot take, 405 for another method, 404 for another path. The body checks
are stricter than the service's: they hold the plugin base to the exact form
it must send.

Answers. Each request goes through `handler(request) -> Answer`. The default
handler serves "poll" from the job queue (give_job), holding the poll up to
`hold` seconds while it is empty, and answers "result" and "disable" with 200
{"job": null}. Two behaviours of ostrel-cloud beyond the wire's minimum are
options: answer_fresh answers the first poll of a consent session at once
(null when no job waits), and next_with_result answers a "result" sent with
the header "Ostrel-Next-Job: 1" with the next waiting job (or null), marked
with the same header. Tests change behaviour per request by pushing answers with
`script(...)` (used first, in order, for any action or for the action named)
or by replacing `handler`. Answer helpers: answer_job, answer_null, status,
redirect, slow, oversized, not_json.
"""

import base64
import hashlib
import json
import os
import socket
import ssl
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

AGENT_PATH = "/api/account/test-control/agent"
NEXT_JOB_HEADER = "Ostrel-Next-Job"
KEY_PREFIX = bytes([0x08, 0x01, 0x12, 0x20])
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
ENVELOPE_MEMBERS = ["peer", "public", "at", "nonce", "body", "signature"]
BODY_MEMBERS = ["computer_control", "auto_test", "action", "consent", "session", "consented", "expires",
                "name", "os", "version", "job", "reply"]


def peer_id(record):
    data = bytes([0x00, len(record)]) + record
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    for b in data:
        if b != 0:
            break
        out = "1" + out
    return out


def new_id():
    return uuid.uuid4().hex


def now_ms():
    return int(time.time() * 1000)


def raw_members(text):
    """The top-level members of a JSON object text as (name, raw value text)
    pairs, in order, the raw text exactly as it stands in the input."""
    dec = json.JSONDecoder()
    ws = " \t\r\n"
    i = 0
    n = len(text)

    def skip(i):
        while i < n and text[i] in ws:
            i += 1
        return i

    i = skip(i)
    if i >= n or text[i] != "{":
        raise ValueError("not an object")
    i = skip(i + 1)
    out = []
    if i < n and text[i] == "}":
        return out, i + 1
    while True:
        if i >= n or text[i] != '"':
            raise ValueError("member name expected")
        name, i = json.decoder.scanstring(text, i + 1)
        i = skip(i)
        if i >= n or text[i] != ":":
            raise ValueError("colon expected")
        i = skip(i + 1)
        _, end = dec.raw_decode(text, i)
        out.append((name, text[i:end]))
        i = skip(end)
        if i < n and text[i] == ",":
            i = skip(i + 1)
            continue
        if i < n and text[i] == "}":
            return out, i + 1
        raise ValueError("comma or brace expected")


class Refused(ValueError):
    """A request the queue does not take, with the status it answers."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status


class Answer:
    def __init__(self, status=200, body=b'{"job":null}', delay=0.0, headers=None):
        self.status, self.body, self.delay = status, body, delay
        self.headers = headers or {"Content-Type": "application/json"}


def answer_next(job=None):
    """The answer to a result that hands out the next job (or none)."""
    a = answer_job(job) if job is not None else answer_null()
    a.headers[NEXT_JOB_HEADER] = "1"
    return a


def answer_job(job):
    return Answer(200, json.dumps({"job": job}, separators=(",", ":")).encode())


def answer_null():
    return Answer(200, b'{"job":null}')


def status(code, body=b"refused"):
    return Answer(code, body, headers={"Content-Type": "text/plain"})


def redirect(location="https://127.0.0.1:1/elsewhere"):
    return Answer(302, b"", headers={"Location": location})


def slow(seconds, then=None):
    a = then or answer_null()
    a.delay = seconds
    return a


def oversized(size=3 * 1024 * 1024 + 1):
    return Answer(200, b'{"job":null,"pad":"' + b"p" * size + b'"}')


def not_json():
    return Answer(200, b"<html>maintenance</html>", headers={"Content-Type": "text/html"})


class Received:
    """One request as received: the verified envelope and its body record."""

    def __init__(self, envelope, body, raw_body, headers=None):
        self.envelope, self.body, self.raw_body = envelope, body, raw_body
        self.headers = headers or {}  # lower-case names
        self.remote = ""  # the client's address and port: one per connection
        self.action = body.get("action")
        self.time = time.monotonic()

    @property
    def wants_next(self):
        """A result that asks for the next job with its answer."""
        return self.action == "result" and self.headers.get(NEXT_JOB_HEADER.lower()) == "1"

    def __repr__(self):
        return "Received(%s %s)" % (self.action, self.body.get("job", ""))


class AgentQueue:
    def __init__(self, ca, hold=2.0, max_skew_ms=300000, answer_fresh=False, next_with_result=False, nodelay=True):
        self.hold = hold
        self.answer_fresh = answer_fresh
        self.next_with_result = next_with_result
        self.sessions = set()   # consent sessions that polled (answer_fresh)
        self.max_skew_ms = max_skew_ms
        self.lock = threading.Condition()
        self.received = []      # Received, in arrival order (verified ones only)
        self.violations = []    # (reason, raw request) of refused requests
        self.results = {}       # job id -> list of replies taken
        self.jobs = []          # jobs waiting to be handed out
        self.handed = []        # (monotonic time, job) handed out
        self.scripted = []      # (action or None, Answer)
        self.nonces = set()
        self.handler = self.default_handler
        self.on_result = None   # callback(job_id, reply) after a result is taken
        self.on_hand_out = None  # callback(job) right before a job is answered
        queue = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                # Headers and body go out in separate writes: without this,
                # Nagle and delayed ACKs add ~40 ms to every answer on a
                # kept-alive connection.
                if nodelay:
                    self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def do_GET(self):
                self._refuse(405, "method not allowed")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                if self.path != AGENT_PATH:
                    return self._refuse(404, "path %s" % self.path, raw)
                if self.headers.get("Content-Type") != "application/json":
                    return self._refuse(400, "content type %r" % self.headers.get("Content-Type"), raw)
                try:
                    rec = queue.verify(raw)
                except ValueError as e:
                    return self._refuse(getattr(e, "status", 400), str(e), raw)
                rec.headers = {k.lower(): v for k, v in self.headers.items()}
                rec.remote = "%s:%d" % self.client_address[:2]
                with queue.lock:
                    queue.received.append(rec)
                    queue.lock.notify_all()
                answer = queue.handler(rec)
                if answer.delay:
                    time.sleep(answer.delay)
                self._send(answer.status, answer.body, answer.headers)

            def _refuse(self, code, reason, raw=b""):
                with queue.lock:
                    queue.violations.append((reason, raw))
                    queue.lock.notify_all()
                self._send(code, json.dumps({"error": reason}).encode(), {"Content-Type": "application/json"})

            def _send(self, code, body, headers):
                try:
                    self.send_response(code)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # clients killed mid-request are expected

        self.server = Server(("127.0.0.1", 0), Handler)
        ctx = ca.server_context()
        # The handshake runs on the request's own thread, not the accept loop.
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.url = "https://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    # --- verification -------------------------------------------------

    def verify(self, raw):
        try:
            text = raw.decode("utf-8")
            members, end = raw_members(text)
        except (UnicodeDecodeError, ValueError) as e:
            raise Refused(401, "envelope is not a JSON object: %s" % e)
        if text[end:].strip(" \t\r\n"):
            raise Refused(401, "trailing data after the envelope")
        names = [m[0] for m in members]
        if names != ENVELOPE_MEMBERS:
            raise Refused(401, "envelope members %r" % names)
        raw_of = dict(members)
        env = {k: json.loads(v) for k, v in members if k != "body"}
        if not all(isinstance(env[k], str) for k in ("peer", "public", "nonce", "signature")):
            raise Refused(401, "envelope member types")
        if not isinstance(env["at"], int) or isinstance(env["at"], bool):
            raise Refused(401, "at is not an integer")
        try:
            record = base64.b64decode(env["public"], validate=True)
            signature = base64.b64decode(env["signature"], validate=True)
        except ValueError:
            raise Refused(401, "public or signature is not strict base64")
        if base64.b64encode(record).decode() != env["public"] or base64.b64encode(signature).decode() != env["signature"]:
            raise Refused(401, "base64 not canonical")
        if len(record) != 36 or record[:4] != KEY_PREFIX:
            raise Refused(401, "public is not an Ed25519 key record")
        if len(env["public"]) != 48 or len(env["signature"]) != 88:
            raise Refused(401, "public or signature length")
        if peer_id(record) != env["peer"]:
            raise Refused(401, "peer does not match the key")
        body_bytes = raw_of["body"].encode("utf-8")
        signed = "ostrelx-cloud-test/v1\nPOST\n%s\n%s\n%d\n%s\n%s" % (
            AGENT_PATH, env["peer"], env["at"], env["nonce"], hashlib.sha256(body_bytes).hexdigest())
        try:
            Ed25519PublicKey.from_public_bytes(record[4:]).verify(signature, signed.encode())
        except InvalidSignature:
            raise Refused(401, "bad signature")
        if len(env["nonce"]) != 32 or any(c not in "0123456789abcdef" for c in env["nonce"]):
            raise Refused(401, "nonce is not an identifier")
        if abs(now_ms() - env["at"]) > self.max_skew_ms:
            raise Refused(401, "stale at")
        with self.lock:
            if env["nonce"] in self.nonces:
                raise Refused(401, "nonce reused")
            self.nonces.add(env["nonce"])
        body = json.loads(body_bytes)
        if not isinstance(body, dict):
            raise Refused(400, "body is not an object")
        if not _compact_and_escaped(body_bytes.decode("utf-8")):
            raise Refused(400, "body is not compact JSON with <, >, & escaped")
        order = [m for m in BODY_MEMBERS if m in body]
        if list(body.keys()) != order:
            raise Refused(400, "body members out of order: %r" % list(body.keys()))
        fixed = {"auto_test": False, "consent": "portal-v1", "expires": 0}
        for k, v in fixed.items():
            if body.get(k) != v:
                raise Refused(400, "body %s = %r" % (k, body.get(k)))
        if body.get("computer_control") is False:
            raise Refused(400, "computer_control written while false")
        if body.get("action") not in ("poll", "result", "disable"):
            raise Refused(400, "action %r" % body.get("action"))
        if not str(body.get("os", "")).endswith(" / base"):
            raise Refused(400, "os %r" % body.get("os"))
        if body["action"] == "result":
            if not isinstance(body.get("reply"), dict) or body["reply"].get("id") != body.get("job"):
                raise Refused(400, "result without a matching reply")
        elif "job" in body or "reply" in body:
            raise Refused(400, "%s with job or reply" % body["action"])
        return Received(env, body, body_bytes)

    # --- answers --------------------------------------------------------

    def script(self, *answers, action=None):
        """Answers used first, in order, for the next requests (of action)."""
        with self.lock:
            self.scripted.extend((action, a) for a in answers)
            self.lock.notify_all()

    def _scripted(self, action):
        with self.lock:
            for i, (a, answer) in enumerate(self.scripted):
                if a is None or a == action:
                    del self.scripted[i]
                    return answer
        return None

    def default_handler(self, rec):
        answer = self._scripted(rec.action)
        if answer is not None:
            return answer
        if rec.action == "result":
            with self.lock:
                self.results.setdefault(rec.body["job"], []).append(rec.body["reply"])
                self.lock.notify_all()
            if self.on_result:
                self.on_result(rec.body["job"], rec.body["reply"])
            if self.next_with_result and rec.wants_next:
                return answer_next(self._take())
            return answer_null()
        if rec.action == "disable":
            return answer_null()
        if self.answer_fresh:
            with self.lock:
                fresh = rec.body.get("session") not in self.sessions
                self.sessions.add(rec.body.get("session"))
            if fresh:
                job = self._take()
                return answer_job(job) if job is not None else answer_null()
        end = time.monotonic() + self.hold
        job = None
        with self.lock:
            while not self.jobs:
                if any(a in (None, "poll") for a, _ in self.scripted):
                    break
                left = end - time.monotonic()
                if left <= 0:
                    return answer_null()
                self.lock.wait(left)
            if self.jobs:
                job = self.jobs.pop(0)
                self.handed.append((time.monotonic(), job))
        if job is None:
            return self._scripted("poll") or answer_null()
        if self.on_hand_out:
            self.on_hand_out(job)
        return answer_job(job)

    def _take(self):
        """The next waiting job, handed out now, or None."""
        with self.lock:
            if not self.jobs:
                return None
            job = self.jobs.pop(0)
            self.handed.append((time.monotonic(), job))
        if self.on_hand_out:
            self.on_hand_out(job)
        return job

    def give_job(self, job):
        with self.lock:
            self.jobs.append(job)
            self.lock.notify_all()
        return job

    @staticmethod
    def make_job(peer, session, command, actor="operator@example", expires_in_ms=60000, created=None):
        command = dict(command)
        command.setdefault("id", new_id())
        created = now_ms() if created is None else created
        return {"id": command["id"], "peer": peer, "session": session, "actor": actor, "command": command,
                "status": "running", "created": created, "expires": created + expires_in_ms}

    # --- reading what arrived ------------------------------------------

    def requests(self, action=None):
        with self.lock:
            return [r for r in self.received if action is None or r.action == action]

    def polls(self):
        return self.requests("poll")

    def wait_for(self, cond, what, deadline=30.0):
        """Waits until cond() is true (re-checked on every arrival)."""
        end = time.monotonic() + deadline
        with self.lock:  # re-entrant: cond may read the queue
            while True:
                value = cond()
                if value:
                    return value
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for " + what)
                self.lock.wait(min(left, 0.05))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def _compact_and_escaped(text):
    """No white space between tokens, and inside strings no raw "<", ">",
    "&", U+2028 or U+2029: the form the envelope's body must have. Numbers
    and other escapes may be written in any valid way. The text has already
    been parsed as JSON."""
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
            elif ch in "<>&\u2028\u2029":
                return False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return False
    return True


if __name__ == "__main__":
    # Standalone: a queue on a fresh CA for trying the program by hand.
    import argparse
    import sys
    import tempfile

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from tlsca import TestCA

    ap = argparse.ArgumentParser(description="fake agent queue on 127.0.0.1")
    ap.add_argument("--dir", default=None, help="directory for the test CA (default: a new temporary one)")
    ap.add_argument("--hold", type=float, default=25.0, help="seconds a poll is held")
    args = ap.parse_args()
    d = args.dir or tempfile.mkdtemp(prefix="ostrel-queue-")
    ca = TestCA(d)
    q = AgentQueue(ca, hold=args.hold)
    print("queue: %s" % q.url)
    print("trust: SSL_CERT_FILE=%s SSL_CERT_DIR=" % ca.ca_file)
    sys.stdout.flush()
    last = 0
    try:
        while True:
            time.sleep(0.5)
            with q.lock:
                new, last = q.received[last:], len(q.received)
                bad = list(q.violations)
            for r in new:
                print("%s session=%s name=%s" % (r.action, r.body.get("session"), r.body.get("name")))
            if bad:
                print("refused: %s" % bad[-1][0])
                q.violations.clear()
            sys.stdout.flush()
    except KeyboardInterrupt:
        q.close()
