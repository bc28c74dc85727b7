"""Process-level tests: start the real binaries headless on a temporary state
directory and talk HTTP to them over loopback."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN_DIR = os.environ.get("OSTREL_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/default/foundation/cmd"))
DEADLINE = 20.0


def binary(role):
    return os.path.join(BIN_DIR, "ostrel-" + role, "ostrel-" + role)


def wait_for(cond, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Instance:
    def __init__(self, role, state, *extra, env=None, program=None):
        """program: the executable, when not the role's in OSTREL_BIN_DIR."""
        self.role, self.state = role, state
        self.endpoint_path = os.path.join(state, role + "-endpoint.json")
        # A private HOME keeps anything the program might install away from the
        # real user's files.
        env = dict(os.environ, HOME=os.path.join(state, "..", "home"), XDG_DATA_HOME="", XDG_CONFIG_HOME="", **(env or {}))
        self.proc = subprocess.Popen([program or binary(role), "--headless", "--state", state, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.endpoint = wait_for(self._read_endpoint, "the endpoint file")
        self.port = int(self.endpoint["url"].rsplit(":", 1)[1])
        self.token = self.endpoint["token"]

    def _read_endpoint(self):
        if self.proc.poll() is not None:
            raise AssertionError("exited early: %r" % (self.proc.communicate(),))
        try:
            with open(self.endpoint_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def request(self, method, path, headers=None, body=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", host or "127.0.0.1:%d" % self.port)
        for k, v in (headers or {}).items():
            c.putheader(k, v)
        if isinstance(body, str):
            body = body.encode()
        if body is not None:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data

    def api(self, method, path, body=None):
        return self.request(method, path, {"X-Ostrel-Token": self.token}, body)

    def quit(self):
        status, _, body = self.api("POST", "/api/local/quit", "")
        assert status == 200 and body == b'{"ok":true}\n', (status, body)
        return self.proc.wait(DEADLINE)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class AppTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrel-proc-")
        self.instances = []

    def tearDown(self):
        for i in self.instances:
            i.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, role, name="state", *extra):
        # No desktop secret service: the tests' sessions are not the user's.
        i = Instance(role, os.path.join(self.tmp, name), *extra,
                     env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/ostrel-test-bus"})
        self.instances.append(i)
        return i

    def test_guard_start_link_page_and_quit(self):
        for role in ("center", "base"):
            with self.subTest(role=role):
                i = self.start(role, role)
                st = os.stat(i.state)
                self.assertEqual(st.st_mode & 0o777, 0o700)
                self.assertEqual(os.stat(i.endpoint_path).st_mode & 0o777, 0o600)
                self.assertRegex(i.token, r"^[0-9a-f]{64}$")
                self.assertTrue(i.endpoint["url"].startswith("http://127.0.0.1:"))

                status, _, body = i.request("GET", "/app.js", host="localhost:%d" % i.port)
                self.assertEqual((status, body), (403, b"local host required\n"))
                status, _, body = i.request("GET", "/")
                self.assertEqual((status, body), (403, b"local token required\n"))

                status, headers, _ = i.request("GET", "/?token=" + i.token)
                self.assertEqual(status, 303)
                self.assertEqual(headers["location"], "/")
                cookie = headers["set-cookie"]
                self.assertEqual(cookie, "ostrel_local=%s; Path=/; HttpOnly; SameSite=Strict" % i.token)

                status, headers, page = i.request("GET", "/", {"Cookie": cookie.split(";")[0]})
                self.assertEqual(status, 200)
                self.assertIn(b'<meta name="ostrel-token" content="' + i.token.encode() + b'"', page)
                self.assertIn(b'<meta name="ostrel-role" content="' + role.encode() + b'"', page)
                self.assertIn(b'data-platform="linux"', page)
                self.assertNotIn(b"__TOKEN__", page)
                self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])

                status, _, body = i.request("GET", "/api/meta", {"Cookie": cookie.split(";")[0]})
                self.assertEqual((status, body), (403, b'{"error":"local token required"}\n'))
                status, headers, body = i.api("GET", "/api/meta")
                self.assertEqual(status, 200)
                meta = json.loads(body)
                self.assertEqual(list(meta), ["last_email", "role", "version"])
                self.assertEqual(meta["role"], role)
                self.assertEqual(meta["version"], subprocess.run([binary(role), "--version"], capture_output=True, text=True).stdout.strip())
                self.assertEqual(i.api("GET", "/api/local/quit")[0], 405)

                self.assertEqual(i.quit(), 0)
                self.assertFalse(os.path.exists(i.endpoint_path))
                out, err = i.proc.communicate()
                # Without a desktop secret service the centre says, once, that
                # it will not remember the operator's sign-in.
                if role == "center":
                    self.assertRegex(err, rb"^\[center\] the operator sign-in is not remembered: [^\n]+\n$")
                    err = b""
                self.assertEqual((out, err), (b"", b""))

    def test_second_start_shows_first_and_exits_quietly(self):
        first = self.start("center")
        # Watch what the first instance is asked: a show request arrives at its
        # console, which answers it; the second start must end with status 0
        # and print nothing.
        second = subprocess.run([binary("center"), "--headless", "--state", first.state], capture_output=True, timeout=DEADLINE)
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, b"", b""))
        # The first is still serving with the same endpoint.
        self.assertEqual(first.api("GET", "/api/meta")[0], 200)
        with open(first.endpoint_path) as f:
            self.assertEqual(json.load(f), first.endpoint)
        # The same directory in the other role runs side by side.
        other = self.start("base", "state")
        self.assertNotEqual(other.port, first.port)
        self.assertTrue(os.path.exists(os.path.join(first.state, "base-endpoint.json")))
        self.assertEqual(other.quit(), 0)
        self.assertEqual(first.quit(), 0)

    def test_show_request_reaches_the_running_instance(self):
        # A fake running instance: hold the lock's place with a listener that
        # records the request, by writing an endpoint for a held lock.
        first = self.start("base")
        seen = []
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)

        def accept():
            conn, _ = srv.accept()
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(4096)
            seen.append(data)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            conn.close()

        t = threading.Thread(target=accept)
        t.start()
        with open(first.endpoint_path, "w") as f:
            json.dump({"url": "http://127.0.0.1:%d" % srv.getsockname()[1], "token": "t0k"}, f)
        second = subprocess.run([binary("base"), "--headless", "--state", first.state], capture_output=True, timeout=DEADLINE)
        t.join(DEADLINE)
        srv.close()
        self.assertEqual(second.returncode, 0)
        self.assertEqual(len(seen), 1)
        head = seen[0].decode()
        self.assertTrue(head.startswith("POST /api/local/show HTTP/1.1\r\n"), head)
        self.assertIn("X-Ostrel-Token: t0k\r\n", head)

    def test_two_state_directories_side_by_side(self):
        a = self.start("center", "a")
        b = self.start("center", "b")
        self.assertNotEqual(a.port, b.port)
        self.assertNotEqual(a.token, b.token)
        self.assertEqual(a.api("GET", "/api/meta")[0], 200)
        self.assertEqual(b.request("GET", "/api/meta", {"X-Ostrel-Token": a.token})[0], 403)
        self.assertEqual(a.quit(), 0)
        self.assertEqual(b.api("GET", "/api/meta")[0], 200)
        self.assertEqual(b.quit(), 0)

    def test_signals_stop_cleanly(self):
        for sig in ("SIGINT", "SIGTERM"):
            with self.subTest(sig=sig):
                i = self.start("base", sig)
                i.proc.send_signal(getattr(__import__("signal"), sig))
                self.assertEqual(i.proc.wait(DEADLINE), 0)
                self.assertFalse(os.path.exists(i.endpoint_path))

    def test_one_shot_commands_and_errors(self):
        home = os.path.join(self.tmp, "home")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME="")
        cases = [
            (["--version", "--headless", "--state", os.path.join(self.tmp, "v")], 0, r"^v0\.1\.\d{14}\n$", ""),
            (["--uninstall", "--native-smoke"], 1, "^$", "native smoke requires an isolated --state directory\n"),
            (["--native-smoke", "--uninstall"], 1, "^$", "native smoke requires an isolated --state directory\n"),
            (["-help"], 1, "^$", None),
            (["-bogus"], 1, "^$", None),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = subprocess.run([binary("center"), *args], capture_output=True, text=True, env=env, timeout=DEADLINE)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertRegex(r.stdout, out)
                if err is not None:
                    self.assertEqual(r.stderr, err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "v")), "--version creates no state directory")
        r = subprocess.run([binary("center"), "-help"], capture_output=True, text=True, timeout=DEADLINE)
        self.assertTrue(r.stderr.startswith("Usage of ostrel-center:\n"))
        self.assertTrue(r.stderr.endswith("flag: help requested\n"))
        r = subprocess.run([binary("base"), "-bogus"], capture_output=True, text=True, timeout=DEADLINE)
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -bogus\nUsage of ostrel-base:\n"))

        # The default state directory lives under the data home.
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(self.tmp, "xdg"))
        p = subprocess.Popen([binary("base"), "--headless"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ep = os.path.join(self.tmp, "xdg", "Ostrel", "base", "state", "base-endpoint.json")
            wait_for(lambda: os.path.exists(ep), "the default endpoint file")
        finally:
            p.terminate()
        self.assertEqual(p.wait(DEADLINE), 0)
        env = {"PATH": os.environ.get("PATH", "")}
        r = subprocess.run([binary("base"), "--headless"], capture_output=True, text=True, env=env, timeout=DEADLINE)
        self.assertEqual((r.returncode, r.stderr), (1, "$HOME is not defined\n"))

    def test_foreign_state_directory_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a directory owned by another user")
        d = os.path.join(self.tmp, "foreign")
        os.makedirs(d)
        os.chown(d, 12345, 12345)
        r = subprocess.run([binary("center"), "--headless", "--state", d], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("protect agent state: "), r.stderr)

    def test_headless_native_smoke_writes_nothing(self):
        i = self.start("center", "smoke", "--native-smoke")
        status, _, body = i.api("POST", "/api/local/smoke", '{"heading":"设备"}')
        # The console has a smoke hook in this mode; a request made by hand is
        # honoured, which ends the program like the page script would.
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertEqual(i.proc.wait(DEADLINE), 0)
        with open(os.path.join(i.state, "native-smoke.json")) as f:
            record = f.read()
        self.assertRegex(record, r'^\{"heading":"设备","native_webview":true,"role":"center","version":"v0\.1\.\d+"\}$')
        self.assertEqual(os.stat(os.path.join(i.state, "native-smoke.json")).st_mode & 0o777, 0o600)
        i2 = self.start("base", "smoke2", "--native-smoke")
        status, _, body = i2.api("POST", "/api/local/smoke", '{"heading":"' + "h" * 129 + '"}')
        self.assertEqual((status, body), (400, b'{"error":"native UI not ready"}\n'))
        self.assertIsNone(i2.proc.poll())
        self.assertFalse(os.path.exists(os.path.join(i2.state, "native-smoke.json")))
        self.assertEqual(i2.quit(), 0)

    def test_guard_decides_before_the_body(self):
        i = self.start("center", "guard", "--native-smoke")
        # A wrong Host announcing a large body is refused from its header: no
        # "100 Continue", no body read.
        s = socket.create_connection(("127.0.0.1", i.port), timeout=DEADLINE)
        s.sendall(b"POST /api/local/smoke HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 16000000\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        reply = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 403 Forbidden\r\n"), reply)
        self.assertNotIn(b"100 Continue", reply)
        self.assertTrue(reply.endswith(b"\r\n\r\nlocal host required\n"), reply)
        # Bodies: a little over the API's limit is the API's JSON error; far
        # over the listener's cap too (decided on the header, the body unread),
        # with the console's security headers.
        status, _, body = i.api("POST", "/api/local/smoke", '{"heading":"' + "h" * 16400 + '"}')
        self.assertEqual((status, body), (400, b'{"error":"http: request body too large"}\n'))
        status, headers, body = i.api("POST", "/api/local/smoke", "x" * 200000)
        self.assertEqual((status, body), (400, b'{"error":"http: request body too large"}\n'))
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertIsNone(i.proc.poll())
        self.assertEqual(i.quit(), 0)

    def test_listener_is_loopback_only(self):
        i = self.start("center")
        with open("/proc/net/tcp") as f:
            rows = [l.split() for l in f.readlines()[1:]]
        listening = [r for r in rows if r[3] == "0A" and int(r[1].split(":")[1], 16) == i.port]
        self.assertEqual(len(listening), 1)
        self.assertEqual(listening[0][1].split(":")[0], "0100007F")  # 127.0.0.1
        self.assertEqual(i.quit(), 0)


if __name__ == "__main__":
    unittest.main()
