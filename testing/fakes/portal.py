"""A fake operator portal: real HTTPS on 127.0.0.1 with a test CA, scriptable
per path, recording every request.

    ca = TestCA(directory)
    portal = FakePortal(ca)                 # serving at portal.url
    portal.script("GET", "/api/admin/session", status=401, body={"error": "no"})
    portal.script("POST", "/api/admin/login/verify", body={"email": "a@x"},
                  cookies=["ostrel_portal=s1; Path=/; Max-Age=3600; HttpOnly; Secure"])
    portal.requests                         # [Recorded(method, path, query, headers, body)]
    portal.close()

A scripted reply may also redirect (status 302 and a Location), wait before it
answers (delay, cut short when the client goes away; portal.abandoned counts
those), wait for a named gate (hold="g", answered once portal.open_gate("g")
is called), send a large body, or stop after the first stall_after bytes of
its body and send nothing more until the client goes away (an endless reply;
portal.stalled counts the clients that left one). A path may hold "*" (any text); the
longest matching pattern answers when no exact path does. With fill_id, the
text "__ID__" in the body becomes the request's "id" member, else the job id
of a ".../job/<id>[/image]" path. A list of replies is answered in order, the
last one repeating. Paths without a script answer 404 {"error":"not found"}.

Tests in other languages drive it as a child process:

    python3 testing/fakes/portal.py --control DIR
    -> one JSON line on stdout: {"url", "ca_file", "control"}

"control" is a plain HTTP address on 127.0.0.1 that takes JSON:
POST /script {"method", "path", "replies": [reply...]} (a reply has the
members of Reply, with "body_b64" for bytes), POST /clear {"scripts": bool},
POST /open {"gate"}, GET /requests (every recorded request, bodies as text).

portal.operator_mode() adds a small working portal for trying the control
centre by hand: any email signs in with the code printed on standard error
(always "123456"), sessions live one hour, "session" answers who is signed in.
Run it standalone with `python3 testing/fakes/portal.py [PORT]`. Given a fake
agent queue (operator_mode(queue=q)), the devices are the agents that asked
that queue for work, and "test-control/jobs" and "test-control/job/<id>"
hand jobs to them and show their replies, as ostrel-cloud does (the contract
test, tests/process/test_contract.py, holds both to the same wire facts).
With job_wait=True the portal also offers the held job read as ostrel-cloud
does: "session" names it ("job_wait": 25) and "test-control/job/<id>?wait=N"
answers once the job is final or N seconds passed; without it (the default)
the query is ignored, as by a portal that knows nothing of it.
"""

import base64
import fnmatch
import http.server
import json
import os
import secrets
import select
import socket
import socketserver
import sys
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tlsca import TestCA  # noqa: E402


@dataclass
class Recorded:
    method: str
    path: str
    query: str
    headers: dict  # lower-case names
    body: bytes
    at: float = 0.0  # time.monotonic() when the request had been read
    sent: float = 0.0  # time.monotonic() when the reply had been written


@dataclass
class Reply:
    status: int = 200
    body: object = b""  # bytes, str, or a JSON value
    content_type: object = "application/json"  # None: no Content-Type header
    cookies: list = field(default_factory=list)  # Set-Cookie values
    headers: list = field(default_factory=list)  # extra (name, value) pairs
    delay: float = 0.0  # seconds before answering; ends early when the client leaves
    hold: str = ""  # a gate name: answer once that gate is open (or the client leaves)
    fill_id: bool = False  # put the request's id for "__ID__" in a text or JSON body
    stall_after: int = -1  # >= 0: send only this many body bytes, then hang

    def body_for(self, rec):
        data = self.body_bytes()
        if not self.fill_id:
            return data
        ident = _json(rec.body).get("id")
        if not isinstance(ident, str):
            # GET ".../job/<id>" and ".../job/<id>/image" name it in the path.
            parts = [p for p in rec.path.split("/") if p]
            if parts and parts[-1] == "image":
                parts.pop()
            ident = parts[-1] if parts else ""
        return data.replace(b"__ID__", ident.encode())

    def body_bytes(self):
        if isinstance(self.body, bytes):
            return self.body
        if isinstance(self.body, str):
            return self.body.encode()
        return json.dumps(self.body).encode()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


class FakePortal:
    def __init__(self, ca, port=0):
        self.ca = ca
        self._lock = threading.Lock()  # guards requests, _routes, abandoned, _sessions, _open
        self._open = set()
        self.requests = []
        self._routes = {}
        self.abandoned = 0
        self.stalled = 0
        self._sessions = {}
        self._gates = {}  # name -> threading.Event; guarded by _lock
        # Answers paths without a script: callable(Recorded) -> Reply or None.
        self.fallback = None
        self._release = threading.Event()
        self._httpd = _Server(("127.0.0.1", port), self._handler_class())
        ctx = ca.server_context()
        self._httpd.socket = ctx.wrap_socket(self._httpd.socket, server_side=True)
        self.port = self._httpd.server_address[1]
        self.url = "https://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    # ---- scripting

    def script(self, method, path, reply=None, **kw):
        """Scripts the reply to (method, path); path is the request path without
        its query. reply is a Reply, a callable(Recorded) -> Reply, or built
        from the keyword arguments."""
        with self._lock:
            self._routes[(method, path)] = reply if reply is not None else Reply(**kw)

    def _pattern_route(self, method, path):
        """The script of the longest pattern ("*" matches any text) that
        matches; called with _lock held."""
        best = None
        for (m, pattern), route in self._routes.items():
            if m == method and "*" in pattern and fnmatch.fnmatchcase(path, pattern):
                if best is None or len(pattern) > len(best[0]):
                    best = (pattern, route)
        return best[1] if best else None

    def open_gate(self, name):
        """Lets every reply held by the gate answer, now and later."""
        self._gate(name).set()

    def _gate(self, name):
        with self._lock:
            return self._gates.setdefault(name, threading.Event())

    def clear(self, scripts=False):
        """Forgets the recorded requests (and, with scripts, every script)."""
        with self._lock:
            self.requests.clear()
            if scripts:
                self._routes.clear()

    def seen(self, path=None):
        with self._lock:
            return [r for r in self.requests if path is None or r.path == path]

    def release_slow(self):
        """Lets every delayed reply answer now."""
        self._release.set()

    def close(self):
        """Stops listening and drops every open connection, kept-alive ones too."""
        self._release.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._lock:
            conns = list(self._open)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- a small working portal for manual use

    def operator_mode(self, code="123456", devices=None, queue=None, job_wait=False):
        def start(req):
            email = _json(req.body).get("Email", "")
            sys.stderr.write("fake portal: sign-in code for %s is %s\n" % (email, code))
            return Reply(body={"ok": True})

        def verify(req):
            data = _json(req.body)
            if data.get("Code") != code:
                return Reply(status=401, body={"error": "invalid code"})
            token = secrets.token_hex(16)
            email = str(data.get("Email", "")).strip().lower()
            with self._lock:
                self._sessions[token] = email
            return Reply(body={"email": email},
                         cookies=["ostrel_portal=%s; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict" % token])

        def session(req):
            with self._lock:
                email = self._sessions.get(_cookie(req, "ostrel_portal"))
            if email is None:
                return Reply(status=401, body={"error": "not signed in"})
            return Reply(body=dict({"email": email}, **({"job_wait": 25} if job_wait else {})))

        def logout(req):
            with self._lock:
                self._sessions.pop(_cookie(req, "ostrel_portal"), None)
            return Reply(body={"ok": True}, cookies=["ostrel_portal=; Path=/; Max-Age=0; HttpOnly; Secure"])

        def monitor(req):
            if session(req).status != 200:
                return Reply(status=401, body={"error": "not signed in"})
            return Reply(body={"devices": queue_devices(queue) if queue else devices or []})

        def submit(req):
            who = session(req)
            if who.status != 200:
                return who
            data = _json(req.body)
            command = data.get("command")
            if not isinstance(command, dict) or not _job_id(command.get("id")) or not data.get("peer"):
                return Reply(status=400, body={"error": "peer and command are required"})
            last = next((r for r in reversed(queue.requests()) if r.envelope["peer"] == data["peer"]), None)
            if last is None:
                return Reply(status=404, body={"error": "unknown device"})
            if queue_job(queue, command["id"]):
                return Reply(status=409, body={"error": "a job with this id already exists"})
            job = queue.give_job(queue.make_job(data["peer"], last.body["session"], command, actor=who.body["email"]))
            return Reply(body=dict(job, status="queued"))

        def job(req):
            if session(req).status != 200:
                return Reply(status=401, body={"error": "not signed in"})
            job_id = req.path.rsplit("/", 1)[-1]
            found = queue_job(queue, job_id)
            if found is None:
                return Reply(status=404, body={"error": "job not found"})
            wait = _query(req.query).get("wait", "")
            if job_wait and wait.isdigit():
                end = time.monotonic() + min(int(wait), 25)
                with queue.lock:
                    while found["status"] in ("queued", "running") and time.monotonic() < end:
                        queue.lock.wait(min(0.05, max(0.0, end - time.monotonic())))
                        found = queue_job(queue, job_id)
            return Reply(body=found)

        self.script("POST", "/api/admin/login/start", start)
        self.script("POST", "/api/admin/login/verify", verify)
        self.script("GET", "/api/admin/session", session)
        self.script("POST", "/api/admin/logout", logout)
        self.script("GET", "/api/admin/test-control/monitor", monitor)
        if queue is not None:
            self.script("POST", "/api/admin/test-control/jobs", submit)
            self.script("GET", "/api/admin/test-control/job/*", job)
        for p in ("/api/admin/test-control/runs", "/api/admin/assistant/tasks"):
            self.script("GET", p, Reply(body={"runs": []} if "runs" in p else {"task": None}))

    # ---- serving

    def _handler_class(self):
        portal = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                # Headers and body go out in separate writes: without this,
                # Nagle and delayed ACKs add ~40 ms to every kept-alive reply.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with portal._lock:
                    portal._open.add(self.connection)

            def finish(self):
                with portal._lock:
                    portal._open.discard(self.connection)
                super().finish()

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path, _, query = self.path.partition("?")
                rec = Recorded(self.command, path, query, {k.lower(): v for k, v in self.headers.items()}, body,
                               time.monotonic())
                with portal._lock:
                    portal.requests.append(rec)
                    route = portal._routes.get((self.command, path))
                    if route is None:
                        route = portal._pattern_route(self.command, path)
                if isinstance(route, list):
                    with portal._lock:
                        route = route.pop(0) if len(route) > 1 else route[0]
                if route is None and portal.fallback is not None:
                    route = portal.fallback(rec)
                if route is None:
                    reply = Reply(status=404, body={"error": "not found"})
                elif callable(route) and not isinstance(route, Reply):
                    reply = route(rec)
                else:
                    reply = route
                gate = portal._gate(reply.hold) if reply.hold else None
                if (reply.delay or gate) and self._wait_or_leave(reply.delay, gate):
                    with portal._lock:
                        portal.abandoned += 1
                    self.close_connection = True
                    return
                data = reply.body_for(rec)
                if reply.stall_after >= 0:
                    self._stall(reply, data)
                    return
                self.send_response(reply.status)
                if reply.content_type is not None:
                    self.send_header("Content-Type", reply.content_type)
                for c in reply.cookies:
                    self.send_header("Set-Cookie", c)
                for k, v in reply.headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError, OSError):
                    self.close_connection = True
                rec.sent = time.monotonic()

            def _stall(self, reply, data):
                """Announces the whole body, sends its first bytes, then
                nothing until the client leaves."""
                self.send_response(reply.status)
                if reply.content_type is not None:
                    self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data[:reply.stall_after])
                    self.wfile.flush()
                except OSError:
                    pass
                self._wait_or_leave(3600.0, portal._gate("never"))
                with portal._lock:
                    portal.stalled += 1
                self.close_connection = True

            def _wait_or_leave(self, delay, gate=None):
                """Waits delay seconds, or until the gate opens; True when the
                client went away first."""
                end = time.monotonic() + delay
                sock = self.connection
                while not portal._release.is_set():
                    if gate is not None:
                        if gate.is_set():
                            break
                    elif time.monotonic() >= end:
                        break
                    r, _, _ = select.select([sock], [], [], 0.05)
                    if r:
                        try:
                            if sock.recv(1) == b"":
                                return True
                        except (OSError, ValueError):
                            return True
                return False

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

            def do_HEAD(self):
                self._serve()

        return Handler


def _json(body):
    try:
        v = json.loads(body or b"{}")
        return v if isinstance(v, dict) else {}
    except ValueError:
        return {}


def _query(text):
    out = {}
    for part in (text or "").split("&"):
        k, _, v = part.partition("=")
        if k:
            out[k] = v
    return out


def _job_id(value):
    return isinstance(value, str) and len(value) == 32 and all(c in "0123456789abcdefABCDEF" for c in value)


def queue_devices(queue):
    """The agents that asked the queue for work, as the portal lists devices:
    the newest request of each names it."""
    newest = {}
    for r in queue.requests():
        newest[r.envelope["peer"]] = r
    now = time.time() * 1000
    return [{"peer": peer, "name": r.body.get("name", ""), "os": r.body.get("os", ""),
             "version": r.body.get("version", ""),
             "online": r.action != "disable" and now - r.envelope["at"] < 90000, "seen": r.envelope["at"],
             "computer_control": bool(r.body.get("computer_control"))} for peer, r in newest.items()]


def queue_job(queue, job_id):
    """A job given to the queue with its status: "queued" until handed out,
    "running" until its result arrives, then "ok" or "failed" with the reply."""
    if not _job_id(job_id):
        return None
    with queue.lock:
        waiting = [j for j in queue.jobs if j["id"] == job_id]
        handed = [j for _, j in queue.handed if j["id"] == job_id]
        replies = queue.results.get(job_id)
    if not waiting and not handed:
        return None
    job = dict((waiting or handed)[0])
    job["status"] = "queued" if waiting else "running"
    if replies:
        job["reply"] = replies[0]
        job["status"] = "ok" if replies[0].get("ok") else "failed"
    return job


def _cookie(req, name):
    for part in req.headers.get("cookie", "").split(";"):
        k, _, v = part.strip().partition("=")
        if k == name:
            return v
    return None


def _reply_from(value):
    value = dict(value)
    if "body_b64" in value:
        value["body"] = base64.b64decode(value.pop("body_b64"))
    return Reply(**value)


def serve_control(portal, port=0):
    """Serves the scripting interface for tests in other languages on
    127.0.0.1 (plain HTTP); returns its URL."""

    class Control(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _answer(self, status, value):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/requests":
                return self._answer(404, {"error": "not found"})
            self._answer(200, [
                {"method": r.method, "path": r.path, "query": r.query, "headers": r.headers,
                 "body": r.body.decode("utf-8", "replace")}
                for r in portal.seen()
            ])

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            data = _json(self.rfile.read(length) if length else b"")
            try:
                if self.path == "/script":
                    replies = [_reply_from(r) for r in data.get("replies", [{}])]
                    portal.script(data["method"], data["path"], replies if len(replies) > 1 else replies[0])
                elif self.path == "/clear":
                    portal.clear(scripts=bool(data.get("scripts")))
                elif self.path == "/open":
                    portal.open_gate(data["gate"])
                else:
                    return self._answer(404, {"error": "not found"})
            except (KeyError, TypeError, ValueError) as e:
                return self._answer(400, {"error": str(e)})
            self._answer(200, {"ok": True})

    httpd = _Server(("127.0.0.1", port), Control)
    threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return "http://127.0.0.1:%d" % httpd.server_address[1]


if __name__ == "__main__":
    import tempfile

    if len(sys.argv) == 3 and sys.argv[1] == "--control":
        p = FakePortal(TestCA(sys.argv[2]))
        control = serve_control(p)
        print(json.dumps({"url": p.url, "ca_file": p.ca.ca_file, "control": control}))
        sys.stdout.flush()
        try:
            # Ends with its parent: standard input closes when the test goes.
            sys.stdin.read()
        except KeyboardInterrupt:
            pass
        p.close()
        sys.exit(0)

    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    ca = TestCA(tempfile.mkdtemp(prefix="ostrel-fake-portal-"))
    p = FakePortal(ca, port)
    p.operator_mode()
    print("fake portal at %s" % p.url)
    print("trust it with: SSL_CERT_FILE=%s SSL_CERT_DIR=" % ca.ca_file)
    print("sign in with any email and the code 123456")
    sys.stdout.flush()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        p.close()
