"""The control centre's portal proxy, end to end: the real ostrel-center
headless against the fake operator portal over real HTTPS on 127.0.0.1."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "fakes"))
from portal import FakePortal, Reply  # noqa: E402
from tlsca import TestCA  # noqa: E402
from test_app import DEADLINE, Instance, wait_for  # noqa: E402

ALLOWED = [
    ("GET", "session"), ("GET", "assistant/tasks"), ("GET", "test-control/monitor"),
    ("GET", "test-control/devices"), ("GET", "test-control/runs"), ("GET", "test-control/job/"),
    ("GET", "test-control/job/0123456789abcdef0123456789abcdef"), ("GET", "test-control/run/"),
    ("GET", "test-control/run/r1"), ("POST", "login/start"), ("POST", "login/verify"), ("POST", "logout"),
    ("POST", "assistant/chat"), ("POST", "assistant/tasks"), ("POST", "test-control/jobs"),
    ("POST", "test-control/revoke"), ("POST", "test-control/runs"),
]

REFUSED = [
    ("POST", "session"), ("GET", "logout"), ("PUT", "session"), ("DELETE", "logout"), ("GET", "login/start"),
    ("POST", "test-control/job/x"), ("GET", "Session"), ("GET", "session/"), ("GET", "sessions"),
    ("get", "session"), ("GET", "test-control/jobs"), ("GET", "test-control/run"),
    ("GET", "test-control/run/../../session"), ("GET", "test-control/run/%2e%2e/x"), ("GET", "test-control/run/.%2E/x"),
    ("GET", "test-control/job/a%3Fb"), ("GET", "test-control/job/a%23b"), ("GET", "test-control/job/a%25b"),
    ("GET", "test-control/job/a%5Cb"), ("GET", "test-control/job/a\\b"), ("GET", "test-control/job/a..b"),
    ("GET", "%73ession/x"), ("GET", ""),
]

# Keeps any desktop keyring out of the way: these tests run without a store.
NO_SECRET_SERVICE = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/ostrel-test-bus"}


class PortalProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-portal-")
        cls.ca = TestCA(os.path.join(cls.tmp, "ca"))
        cls.portal = FakePortal(cls.ca)
        cls.center = Instance("center", os.path.join(cls.tmp, "state"), "--portal", cls.portal.url + "//",
                              env=dict(cls.ca.client_env(), **NO_SECRET_SERVICE))

    @classmethod
    def tearDownClass(cls):
        cls.center.kill()
        cls.portal.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.portal.clear()

    def call(self, method, rest, body=None, headers=None):
        h = {"X-Ostrel-Token": self.center.token}
        h.update(headers or {})
        return self.center.request(method, "/api/cloud/" + rest, h, body)

    def test_every_allow_list_row_is_forwarded_with_only_its_own_headers(self):
        for method, rest in ALLOWED:
            with self.subTest(method=method, rest=rest):
                self.portal.clear()
                self.portal.script(method, "/api/admin/" + rest, status=201, body=b'{"row":1}',
                                   content_type="application/x-test", headers=[("X-Portal-Private", "1")])
                body = b'{"x":1}' if method == "POST" else None
                status, headers, data = self.call(
                    method, rest + "?secret=1", body,
                    {"Cookie": "ostrel_local=%s; other=1" % self.center.token, "Authorization": "Basic eA==",
                     "X-Custom": "1", "Origin": "http://127.0.0.1"})
                self.assertEqual((status, data), (201, b'{"row":1}'))
                self.assertEqual(headers["content-type"], "application/x-test")
                self.assertNotIn("x-portal-private", headers)
                self.assertEqual(headers["cache-control"], "no-store")
                self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
                [seen] = self.portal.seen()
                self.assertEqual((seen.method, seen.path, seen.query), (method, "/api/admin/" + rest, ""))
                self.assertEqual(seen.body, body or b"")
                self.assertEqual(seen.headers["content-type"], "application/json")
                self.assertEqual(seen.headers["x-requested-with"], "OstrelControlCenter")
                extra = set(seen.headers) - {"host", "content-type", "x-requested-with", "content-length"}
                self.assertEqual(extra, set(), "nothing else of the UI's request is forwarded")
                self.assertNotIn(self.center.token.encode(), repr(seen).encode())

    def test_refused_paths_never_reach_the_portal(self):
        for method, rest in REFUSED:
            with self.subTest(method=method, rest=rest):
                self.portal.script(method, "/api/admin/" + rest, body={})
                status, headers, data = self.call(method, rest, b"{}" if method != "GET" else None)
                self.assertEqual((status, data), (404, b"404 page not found\n"))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(self.portal.seen(), [])

    def test_body_limit(self):
        self.portal.script("POST", "/api/admin/login/start", body={"ok": True})
        exact = b"x" * 16384
        status, _, _ = self.call("POST", "login/start", exact)
        self.assertEqual(status, 200)
        self.assertEqual(self.portal.seen()[0].body, exact)
        self.portal.clear()
        status, _, data = self.call("POST", "login/start", exact + b"x")
        self.assertEqual((status, data), (413, b'{"error":"http: request body too large"}\n'))
        self.assertEqual(self.portal.seen(), [])

    def test_redirects_and_failures_are_unavailable(self):
        self.portal.script("GET", "/api/admin/session", status=302, headers=[("Location", self.portal.url + "/elsewhere")])
        for status_code in (301, 302, 303, 307, 308):
            self.portal.script("GET", "/api/admin/session", status=status_code,
                               headers=[("Location", self.portal.url + "/api/admin/test-control/runs")])
            status, _, data = self.call("GET", "session")
            self.assertEqual((status, data), (502, b'{"error":"control centre unavailable"}\n'))
        self.assertEqual([r.path for r in self.portal.seen()], ["/api/admin/session"] * 5, "never followed")

    def test_other_3xx_replies_pass_through(self):
        # Not redirects: a 304, a 300 choice list, and redirect codes that
        # name no place to go.
        cases = [
            (304, [], b""),
            (300, [("Location", self.portal.url + "/elsewhere")], b'{"choices":[]}'),
            (302, [], b'{"moved":false}'),
            (308, [], b'{"moved":false}'),
        ]
        for code, headers, body in cases:
            with self.subTest(code=code, headers=headers):
                self.portal.script("GET", "/api/admin/test-control/runs", status=code, body=body, headers=headers)
                status, _, data = self.call("GET", "test-control/runs")
                self.assertEqual((status, data), (code, body))

    def test_the_path_goes_out_as_built(self):
        for rest in ("test-control/run/./x", "test-control/job/./", "test-control/run/a/./b/.", "test-control/run/%2e/y"):
            with self.subTest(rest=rest):
                sent = rest.replace("%2e", ".")
                self.portal.script("GET", "/api/admin/" + sent, body={"ok": True})
                status, _, _ = self.call("GET", rest)
                self.assertEqual(status, 200)
                self.assertEqual(self.portal.seen()[-1].path, "/api/admin/" + sent)

    def test_a_body_past_the_listener_cap_gets_the_consoles_own_reply(self):
        big = b"x" * (64 * 1024 + 1)
        status, headers, data = self.call("POST", "login/start", big)
        self.assertEqual((status, data), (413, b'{"error":"http: request body too large"}\n'))
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])
        # Admitted by the local cookie but without the token header: the
        # console's JSON refusal, not the listener's plain one.
        status, headers, data = self.center.request(
            "POST", "/api/cloud/login/start", {"Cookie": "ostrel_local=" + self.center.token}, big)
        self.assertEqual((status, data), (403, b'{"error":"local token required"}\n'))
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertEqual(self.portal.seen(), [])

    def test_an_absolute_request_line_names_its_own_host(self):
        self.portal.script("GET", "/api/admin/session", body={"email": "x"})
        token = {"X-Ostrel-Token": self.center.token}
        for target in ("http://other.example/api/cloud/session", "http://localhost:%d/api/cloud/session" % self.center.port,
                       "http://127.0.0.1@other.example/api/cloud/session"):
            with self.subTest(target=target):
                status, _, data = self.center.request("GET", target, token)
                self.assertEqual((status, data), (403, b"local host required\n"))
        self.assertEqual(self.portal.seen(), [], "nothing forwarded")
        status, _, _ = self.center.request("GET", "http://127.0.0.1:%d/api/cloud/session" % self.center.port, token)
        self.assertEqual(status, 200)
        self.assertEqual([r.path for r in self.portal.seen()], ["/api/admin/session"])

    def test_replies_pass_through_cut_at_three_mib(self):
        big = bytes(range(256)) * (4 * 4096)  # 4 MiB
        self.portal.script("GET", "/api/admin/test-control/run/big", status=500, body=big, content_type="text/plain")
        status, headers, data = self.call("GET", "test-control/run/big")
        self.assertEqual(status, 500)
        self.assertEqual(len(data), 3145728)
        self.assertEqual(data, big[:3145728])
        # No Content-Type from the portal: an empty one reaches the UI.
        self.portal.script("GET", "/api/admin/test-control/runs", status=204, body=b"", content_type=None)
        status, headers, data = self.call("GET", "test-control/runs")
        self.assertEqual((status, data, headers.get("content-type")), (204, b"", ""))

    def test_an_endless_reply_is_cut_at_three_mib_at_once(self):
        """A portal that sends more than 3 MiB slowly, or never ends: the UI
        gets its status and the first 3,145,728 bytes as soon as they have
        arrived (not a 502 when the 30 s are up), and the call ends there."""
        big = bytes(range(256)) * (4 * 4096)  # 4 MiB announced
        for status_code, sent in ((200, 3145728 + 65536), (500, 3145728)):
            with self.subTest(status=status_code, sent=sent):
                before = self.portal.stalled
                self.portal.script("GET", "/api/admin/test-control/run/endless", status=status_code, body=big,
                                   content_type="text/plain", stall_after=sent)
                status, headers, data = self.call("GET", "test-control/run/endless")
                self.assertEqual((status, headers["content-type"]), (status_code, "text/plain"))
                self.assertEqual(data, big[:3145728])
                wait_for(lambda: self.portal.stalled > before, "the console to end the upstream call")

    def test_a_job_read_carries_its_wait_and_nothing_else_of_the_query(self):
        job = "test-control/job/0123456789abcdef0123456789abcdef"
        cases = [
            (job + "?wait=25", "wait=25"),
            (job + "?secret=1&wait=7&x=2", "wait=7"),
            (job + "?wait=0", "wait=0"),
            (job + "?wait=abc", ""),
            (job + "?wait=12345", ""),
            (job + "?wait=%32%35", "wait=25"),
            (job + "/image?wait=5", ""),
            ("test-control/run/r1?wait=5", ""),
        ]
        for asked, forwarded in cases:
            with self.subTest(asked=asked):
                self.portal.clear()
                path = "/api/admin/" + asked.split("?")[0]
                self.portal.script("GET", path, body={"status": "running"})
                status, _, _ = self.call("GET", asked)
                self.assertEqual(status, 200)
                [seen] = self.portal.seen()
                self.assertEqual((seen.path, seen.query), (path, forwarded))

    def test_abandoned_request_ends_the_upstream_call(self):
        self.portal.script("GET", "/api/admin/test-control/run/slow", delay=60, body={})
        before = self.portal.abandoned
        c = http.client.HTTPConnection("127.0.0.1", self.center.port, timeout=DEADLINE)
        c.putrequest("GET", "/api/cloud/test-control/run/slow", skip_host=True)
        c.putheader("Host", "127.0.0.1:%d" % self.center.port)
        c.putheader("X-Ostrel-Token", self.center.token)
        c.endheaders()
        wait_for(lambda: self.portal.seen("/api/admin/test-control/run/slow"), "the call to reach the portal")
        c.close()  # the UI gives up
        wait_for(lambda: self.portal.abandoned > before, "the console to drop the upstream call")

    def test_capture_image(self):
        job = "test-control/job/0123456789abcdef0123456789abcdef/image"
        jpeg = b"\xff\xd8\xff\xe0" + b"j" * 1000 + b"\xff\xd9"
        self.portal.script("GET", "/api/admin/" + job, body=jpeg, content_type="image/jpeg")
        status, headers, data = self.call("GET", job)
        self.assertEqual((status, data, headers["content-type"]), (200, jpeg, "image/jpeg"))
        self.assertEqual(headers["cross-origin-resource-policy"], "same-origin")
        status, headers, _ = self.call("GET", "test-control/runs")
        self.assertNotIn("cross-origin-resource-policy", headers)

    def test_sign_in_cookie_is_kept_by_the_jar_and_sign_out_clears_it(self):
        self.portal.script("POST", "/api/admin/login/verify", body={"email": "ops@x"},
                           cookies=["ostrel_portal=s-1; Path=/; Max-Age=3600; HttpOnly; Secure", "aux=2; Path=/"])
        self.portal.script("GET", "/api/admin/session", body={"email": "ops@x"})
        self.portal.script("POST", "/api/admin/logout", body={})
        status, headers, _ = self.call("POST", "login/verify", b'{"Email":"ops@x","Code":"123456"}')
        self.assertEqual(status, 200)
        self.assertNotIn("set-cookie", headers, "the portal's cookies stay in the console")
        self.call("GET", "session")
        self.assertEqual(self.portal.seen("/api/admin/session")[-1].headers.get("cookie"), "ostrel_portal=s-1; aux=2")

        # The portal replaces the cookie during sign-out: the new one stays.
        self.portal.script("POST", "/api/admin/logout", body={}, cookies=["ostrel_portal=s-2; Path=/; Max-Age=60; Secure"])
        self.call("POST", "logout", b"{}")
        self.call("GET", "session")
        self.assertEqual(self.portal.seen("/api/admin/session")[-1].headers.get("cookie"), "ostrel_portal=s-2; aux=2")

        # A plain sign-out removes it, whatever the portal answers.
        self.portal.script("POST", "/api/admin/logout", status=500, body={"error": "x"})
        self.assertEqual(self.call("POST", "logout", b"{}")[0], 500)
        self.call("GET", "session")
        self.assertEqual(self.portal.seen("/api/admin/session")[-1].headers.get("cookie"), "aux=2")

        # Cookies the portal expires or deletes are not sent again.
        self.portal.script("POST", "/api/admin/login/verify", body={},
                           cookies=["aux=; Path=/; Max-Age=0",
                                    "ostrel_portal=s-3; Path=/; Expires=Thu, 01 Jan 2015 00:00:00 GMT"])
        self.call("POST", "login/verify", b"{}")
        self.call("GET", "session")
        self.assertIsNone(self.portal.seen("/api/admin/session")[-1].headers.get("cookie"))

    def test_without_a_store_a_401_leaves_the_jar_alone(self):
        self.portal.script("POST", "/api/admin/login/verify", body={},
                           cookies=["ostrel_portal=keep; Path=/; Max-Age=3600; Secure"])
        self.call("POST", "login/verify", b"{}")
        self.portal.script("GET", "/api/admin/session", status=401, body={"error": "expired"})
        self.assertEqual(self.call("GET", "session")[0], 401)
        self.call("GET", "session")
        self.assertIn("ostrel_portal=keep", self.portal.seen("/api/admin/session")[-1].headers.get("cookie"))
        status, _, body = self.center.api("GET", "/api/meta")
        self.assertEqual(json.loads(body)["last_email"], "")
        self.assertEqual(sorted(os.listdir(self.center.state)), ["center-endpoint.json", "center.lock"])


class PortalDownTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-portal-down-")
        self.ca = TestCA(os.path.join(self.tmp, "ca"))
        self.portal = FakePortal(self.ca)
        self.center = Instance("center", os.path.join(self.tmp, "state"), "--portal", self.portal.url,
                               env=dict(self.ca.client_env(), **NO_SECRET_SERVICE))

    def tearDown(self):
        self.center.kill()
        self.portal.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def call(self, method, rest, body=None):
        return self.center.request(method, "/api/cloud/" + rest, {"X-Ostrel-Token": self.center.token}, body)

    def test_logout_while_the_portal_is_down_still_clears_the_jar(self):
        self.portal.script("POST", "/api/admin/login/verify", body={},
                           cookies=["ostrel_portal=s-1; Path=/; Max-Age=3600; Secure"])
        self.call("POST", "login/verify", b"{}")
        port = self.portal.port
        self.portal.close()
        status, _, body = self.call("POST", "logout", b"{}")
        self.assertEqual((status, body), (502, b'{"error":"control centre unavailable"}\n'))
        self.assertEqual(self.call("GET", "session")[0], 502)

        self.portal = FakePortal(self.ca, port)  # back on the same address
        self.portal.script("GET", "/api/admin/session", status=401, body={"error": "no"})
        self.assertEqual(self.call("GET", "session")[0], 401)
        self.assertIsNone(self.portal.seen()[0].headers.get("cookie"))

    def test_untrusted_certificate_is_unavailable(self):
        other = FakePortal(TestCA(os.path.join(self.tmp, "other-ca")))
        try:
            center = Instance("center", os.path.join(self.tmp, "state2"), "--portal", other.url,
                              env=dict(self.ca.client_env(), **NO_SECRET_SERVICE))
            status, _, body = center.request("GET", "/api/cloud/session", {"X-Ostrel-Token": center.token})
            self.assertEqual((status, body), (502, b'{"error":"control centre unavailable"}\n'))
            center.kill()
        finally:
            other.close()


class PrivateKeyring:
    """A D-Bus session and a GNOME keyring of its own, for one test."""

    def __init__(self, root, password="test-password"):
        self.root = root
        self.password = password
        home = os.path.join(root, "home")
        run = os.path.join(root, "run")
        os.makedirs(home, exist_ok=True)
        os.makedirs(run, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.env.pop("DISPLAY", None)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--print-address=1", "--nofork", "--nopidfile"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()
        self.daemon = None

    def start(self, unlock=True):
        args = ["gnome-keyring-daemon", "--foreground", "--components=secrets"]
        if unlock:
            args.insert(1, "--unlock")
        self.daemon = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=self.env)
        if unlock:
            self.daemon.stdin.write(self.password.encode())
        self.daemon.stdin.close()
        wait_for(self._owned, "the keyring on the bus")

    def _owned(self):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"], capture_output=True, env=self.env)
        return b"boolean true" in r.stdout

    def stop_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait()
        wait_for(lambda: not self._owned(), "the keyring to leave the bus")

    def lookup(self, *attrs):
        return subprocess.run(["secret-tool", "lookup", *attrs], capture_output=True, env=self.env).stdout

    def close(self):
        for p in (self.daemon, self.bus):
            if p and p.poll() is None:
                p.terminate()
                p.wait()
        if self.bus.stdout:
            self.bus.stdout.close()


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and shutil.which("dbus-daemon") and shutil.which("secret-tool"),
                     "needs gnome-keyring, dbus and libsecret-tools")
class RememberedSignInTest(unittest.TestCase):
    """The operator store keyed from a real Secret Service: a sign-in
    survives a restart; the key is never on disk."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-keyring-")
        self.ca = TestCA(os.path.join(self.tmp, "ca"))
        self.portal = FakePortal(self.ca)
        self.keyring = PrivateKeyring(os.path.join(self.tmp, "keyring"))
        self.state = os.path.join(self.tmp, "state")
        self.centers = []
        self.tokens = set()

        def verify(req):
            token = "s-%d" % (len(self.tokens) + 1)
            self.tokens.add(token)
            return Reply(body={"email": "ops@x"}, cookies=["ostrel_portal=%s; Path=/; Max-Age=3600; HttpOnly; Secure" % token])

        def session(req):
            cookie = req.headers.get("cookie", "")
            ok = any(cookie == "ostrel_portal=" + t for t in self.tokens)
            return Reply(body={"email": "ops@x"}) if ok else Reply(status=401, body={"error": "not signed in"})

        self.portal.script("POST", "/api/admin/login/verify", verify)
        self.portal.script("GET", "/api/admin/session", session)

    def tearDown(self):
        for c in self.centers:
            c.kill()
        self.portal.close()
        self.keyring.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_center(self):
        env = dict(self.ca.client_env(), DBUS_SESSION_BUS_ADDRESS=self.keyring.env["DBUS_SESSION_BUS_ADDRESS"])
        c = Instance("center", self.state, "--portal", self.portal.url, env=env)
        self.centers.append(c)
        return c

    def stop(self, c):
        self.assertEqual(c.quit(), 0)
        _, err = c.proc.communicate()
        return err

    def call(self, c, method, rest, body=None):
        return c.request(method, "/api/cloud/" + rest, {"X-Ostrel-Token": c.token}, body)

    def last_email(self, c):
        return json.loads(c.api("GET", "/api/meta")[2])["last_email"]

    def last_session_cookie(self):
        return self.portal.seen("/api/admin/session")[-1].headers.get("cookie")

    def test_sign_in_survives_a_restart_and_ends_with_the_session(self):
        self.keyring.start()
        c = self.start_center()
        self.assertEqual(self.last_email(c), "")
        self.assertEqual(self.call(c, "GET", "session")[0], 401)
        status, _, _ = self.call(c, "POST", "login/verify", b'{"Email":"  Ops@X ","Code":"123456"}')
        self.assertEqual(status, 200)
        self.assertEqual(self.last_email(c), "ops@x")
        self.assertEqual(self.stop(c), b"", "a store was installed, so nothing is said")

        sealed = os.path.join(self.state, "operator.sealed")
        self.assertEqual(os.stat(sealed).st_mode & 0o777, 0o600)
        with open(sealed, "rb") as f:
            data = f.read()
        self.assertNotIn(b"s-1", data)
        self.assertNotIn(b"ops@x", data)
        key = self.keyring.lookup("product", "ostrel", "role", "center", "state", self.state).strip()
        self.assertRegex(key, rb"^[0-9a-f]{64}$")
        for name in os.listdir(self.state):
            with open(os.path.join(self.state, name), "rb") as f:
                self.assertNotIn(key, f.read(), "the key is never written to disk")

        # Restart: still signed in, the email pre-filled.
        c = self.start_center()
        self.assertEqual(self.last_email(c), "ops@x")
        self.assertEqual(self.call(c, "GET", "session")[0], 200)
        self.assertEqual(self.last_session_cookie(), "ostrel_portal=s-1")

        # A refused code does not end the session; an ended session does.
        for rest in ("login/verify", "login/start"):
            self.portal.script("POST", "/api/admin/" + rest, status=401, body={"error": "wrong code"})
            self.assertEqual(self.call(c, "POST", rest, b'{"Email":"ops@x","Code":"000000"}')[0], 401)
            self.assertEqual(self.call(c, "GET", "session")[0], 200)
            self.assertEqual(self.last_session_cookie(), "ostrel_portal=s-1")
        self.tokens.clear()
        self.assertEqual(self.call(c, "GET", "session")[0], 401)
        self.call(c, "GET", "session")
        self.assertIsNone(self.last_session_cookie(), "a 401 to session clears the jar")
        self.stop(c)

        c = self.start_center()
        self.assertEqual(self.last_email(c), "ops@x", "the email stays on file")
        self.call(c, "GET", "session")
        self.assertIsNone(self.last_session_cookie(), "the stored session was forgotten")

    def test_locked_keyring_runs_without_a_store(self):
        self.keyring.start()  # creates the login keyring
        self.keyring.stop_daemon()
        self.keyring.start(unlock=False)
        c = self.start_center()
        self.call(c, "POST", "login/verify", b'{"Email":"ops@x","Code":"123456"}')
        self.assertEqual(self.last_email(c), "")
        err = self.stop(c)
        self.assertEqual(err, b"[center] the operator sign-in is not remembered: the Secret Service keyring is locked\n")
        self.assertNotIn("operator.sealed", os.listdir(self.state))


if __name__ == "__main__":
    unittest.main()
