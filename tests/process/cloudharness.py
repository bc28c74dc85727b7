"""The real ostrel-cloud for process tests: served over TLS with its own
development certificate, an operator signed in with the code read from the
outbox, a real plugin base with plugins from the build's signed catalog, and
a private X display when Xvfb is there."""

import glob
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import time

from agentbase import BUILD_DIR, Base, install_test_plugin, wait_until
from tlsca import cloud_program

CLOUD = cloud_program()
CATALOG_DIR = os.environ.get("OSTREL_CATALOG_DIR", os.path.join(BUILD_DIR, "plugins", "catalog"))
OPERATOR = "ops@example.org"
# The operations the test plugin answers for the client under test.
APP_OPS = ("status", "peers", "channels", "ui.state", "echo")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_tls(proc, port, ca_file, logs, what):
    """Waits until a TLS handshake with the CA file's trust succeeds on the
    loopback port; fails at once with logs() when proc has exited."""
    context = ssl.create_default_context(cafile=ca_file)

    def handshake():
        if proc.poll() is not None:
            raise AssertionError("ostrel-cloud exited: %s" % logs())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                    return True
        except OSError:
            return False

    wait_until(handshake, what)


class Trust:
    """The client environment that trusts one CA file only."""

    def __init__(self, ca_file):
        self.ca_file = ca_file

    def client_env(self):
        return {"SSL_CERT_FILE": self.ca_file, "SSL_CERT_DIR": "", "CURL_CA_BUNDLE": self.ca_file}


class Cloud:
    """One ostrel-cloud process on a data directory (and, given database, on
    that database for serving and admin commands alike); restartable."""

    def __init__(self, root, args=(), env=None, database=None):
        self.root = root
        certs = os.path.join(root, "certs")
        subprocess.run([CLOUD, "dev-cert", certs], check=True, capture_output=True)
        self.trust = Trust(os.path.join(certs, "ca.pem"))
        self.cert, self.key = os.path.join(certs, "server.pem"), os.path.join(certs, "server.key")
        self.data = os.path.join(root, "data")
        self.port = free_port()
        self.url = "https://127.0.0.1:%d" % self.port
        self.args, self.env = list(args), dict(os.environ, **(env or {}))
        self.store_args = ["-database", database] if database else []
        self.log_path = os.path.join(root, "cloud.log")
        self.proc = None
        self.cookie = None
        self.start()
        self.admin("operator", "add", OPERATOR)

    def start(self):
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [CLOUD, "-listen", "127.0.0.1:%d" % self.port, "-data", self.data, *self.store_args, "-tls-cert", self.cert,
             "-tls-key", self.key, "-catalog-dir", CATALOG_DIR, *self.args],
            stdout=subprocess.DEVNULL, stderr=self.log, env=self.env)
        wait_for_tls(self.proc, self.port, self.trust.ca_file, self.logs, "the cloud's TLS listener")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)
        self.log.close()

    def restart(self):
        self.stop()
        self.start()

    def logs(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def admin(self, *args):
        out = subprocess.run([CLOUD, "-data", self.data, *self.store_args, *args], check=True, capture_output=True,
                             text=True)
        return out.stdout

    # The operator portal, called directly as the control center's proxy would
    # (source: another loopback address to call from, such as "127.0.0.2").
    def request(self, method, rest, body=None, cookie=None, raw=False, source=None):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60,
                                        context=ssl.create_default_context(cafile=self.trust.ca_file),
                                        source_address=(source, 0) if source else None)
        headers = {"Content-Type": "application/json", "X-Requested-With": "OstrelControlCenter"}
        cookie = cookie or self.cookie
        if cookie:
            headers["Cookie"] = "ostrel_portal=" + cookie
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        c.request(method, "/api/admin/" + rest, body=data, headers=headers)
        r = c.getresponse()
        out = r.read()
        c.close()
        if raw:
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), out
        return r.status, json.loads(out) if out else None

    def outbox_code(self, after=()):
        """The newest sign-in code in the development outbox."""
        def newest():
            files = sorted(set(glob.glob(os.path.join(self.data, "outbox", "*.eml"))) - set(after))
            return files[-1] if files else None
        path = wait_until(newest, "a mail in the outbox")
        with open(path) as f:
            return re.search(r"code is ([0-9]{6})", f.read()).group(1)

    def outbox(self):
        return glob.glob(os.path.join(self.data, "outbox", "*.eml"))

    def sign_in(self):
        before = self.outbox()
        status, _ = self.request("POST", "login/start", {"Email": OPERATOR})
        assert status == 200, status
        code = self.outbox_code(before)
        status, headers, _ = self.request("POST", "login/verify", {"Email": OPERATOR, "Code": code}, raw=True)
        assert status == 200, status
        self.cookie = re.search(r"ostrel_portal=([0-9a-f]+)", headers["set-cookie"]).group(1)
        return self.cookie

    def wait_run(self, run_id, deadline=120):
        return wait_until(lambda: (lambda r: r if r["status"] != "running" else None)(
            self.request("GET", "test-control/run/" + run_id)[1]), "the run's end", deadline)

    def wait_task(self, deadline=120):
        return wait_until(lambda: (lambda t: t if t and t["status"] != "running" else None)(
            self.request("GET", "assistant/tasks")[1]["task"]), "the assistant task's end", deadline)

    def close(self):
        self.stop()


class Display:
    """A private Xvfb display (size: "WxHxDEPTH"), or none when Xvfb is not
    installed."""

    def __init__(self, size="800x600x24"):
        self.proc, self.name = None, None
        if not shutil.which("Xvfb"):
            return
        r, w = os.pipe()
        # -noreset: a server that resets when its last client goes refuses
        # the clients that connect meanwhile.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if number:
            self.name = ":" + number

    def env(self):
        # Without a display the desktop plugin must answer "desktop_unavailable".
        return {"DISPLAY": self.name or "", "WAYLAND_DISPLAY": ""}

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def start_base(root, cloud, display, name="lab-pc", catalog_plugins=("system", "desktop"), test_plugin=True):
    """A real plugin base connected to the cloud, with plugins installed from
    the cloud's catalog through the base's local API (catalog_plugins) and
    the test plugin (unless test_plugin is false), all enabled."""
    state = os.path.join(root, "base")
    os.makedirs(state, mode=0o700, exist_ok=True)
    if test_plugin:
        install_test_plugin(state, "app-under-test", *APP_OPS)
    base = Base(state, cloud, cloud.trust, extra_env=display.env(),
                extra_args=("--catalog", cloud.url + "/platform/catalog.json"))
    for plugin_id in catalog_plugins:
        code, body = base.api("POST", "/api/plugin/install", {"id": plugin_id})
        assert code == 200, (plugin_id, code, body)
    for plugin_id in (*catalog_plugins, *(("app-under-test",) if test_plugin else ())):
        base.enable_plugin(plugin_id)
    base.configure(True, name)
    base.wait_state("connected")

    def peer():
        status, body = cloud.request("GET", "test-control/devices")
        assert status == 200, (status, body)
        return next((d for d in body["devices"] if d["name"] == name and d["online"]), None)
    return base, wait_until(peer, "the base among the devices")["peer"]


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame marker."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            raise ValueError("not a JPEG marker at %d" % i)
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    raise ValueError("no start-of-frame marker")


def now():
    return time.monotonic()
