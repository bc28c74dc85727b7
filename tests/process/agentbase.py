"""The real plugin base against the fake agent queue: start, talk to its local
API, kill and restart it. Shared by the agent's process tests, the
fault-injection harness and the benchmarks.

A Windows build runs under an emulator: OSTREL_EMULATOR is its command line
(shell words, for example "env WINEPREFIX=/x wine"), and the paths the
program is given are Wine's (drive Z: is this machine's root)."""

import collections
import http.client
import ntpath
import shlex
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "testing", "fakes"))

from agentqueue import AgentQueue, new_id, now_ms  # noqa: E402,F401
from tlsca import TestCA  # noqa: E402,F401

BUILD_DIR = os.environ.get("OSTREL_BUILD_DIR", os.path.join(ROOT, "build", "default"))
BIN_DIR = os.environ.get("OSTREL_BIN_DIR", os.path.join(BUILD_DIR, "foundation", "cmd"))
INSTALL_PLUGIN = os.environ.get("OSTREL_INSTALL_TEST_PLUGIN",
                                os.path.join(BUILD_DIR, "testing", "plugins", "ostrel_install_test_plugin"))
DEADLINE = 30.0
EMULATOR = shlex.split(os.environ.get("OSTREL_EMULATOR", ""))
EXE = ".exe" if EMULATOR else ""


def program_path(path):
    """A path of this machine as the program under test names it."""
    if not EMULATOR:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def program_spelling(path, spell):
    """program_path(path) with its last component spelt by spell (str.upper,
    say): the same directory to a file system that ignores case."""
    p = program_path(path)
    return ntpath.join(ntpath.dirname(p), spell(ntpath.basename(p)))


def wait_until(cond, what, deadline=DEADLINE, step=0.01):
    end = time.monotonic() + deadline
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def run_counts(path):
    """How often each job id ran (in lower case), from the test plugin's
    record file."""
    try:
        with open(path) as f:
            return collections.Counter(i.lower() for i in f.read().split())
    except FileNotFoundError:
        return collections.Counter()


def install_test_plugin(state, plugin_id, *ops):
    os.makedirs(state, mode=0o700, exist_ok=True)
    subprocess.run([*EMULATOR, INSTALL_PLUGIN, program_path(state), plugin_id, *ops], check=True, capture_output=True)


def write_consent(state, name="lab", session=None, consented=1):
    """A saved consent with cloud control on, as if the user had switched it on."""
    os.makedirs(state, mode=0o700, exist_ok=True)
    session = session or new_id()
    fd = os.open(os.path.join(state, "config.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"enabled": True, "name": name, "session": session, "consented": consented}, f)
    return session


class Base:
    """One ostrel-base --headless process on a state directory."""

    def __init__(self, state, queue, ca, extra_env=None, extra_args=(), state_arg=None):
        """state_arg: the --state value, when it is to be spelt otherwise than
        program_path(state)."""
        self.state, self.queue = state, queue
        self.endpoint_path = os.path.join(state, "base-endpoint.json")
        env = dict(os.environ, HOME=os.path.join(state, "..", "home"), XDG_DATA_HOME="", XDG_CONFIG_HOME="")
        env.update({k: program_path(v) if k != "SSL_CERT_DIR" else v for k, v in ca.client_env().items()})
        env.update(extra_env or {})
        if os.path.exists(self.endpoint_path):
            os.unlink(self.endpoint_path)  # left by a killed run
        self.proc = subprocess.Popen(
            [*EMULATOR, os.path.join(BIN_DIR, "ostrel-base", "ostrel-base" + EXE), "--headless",
             "--state", state_arg or program_path(state), "--cloud", queue.url, *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        endpoint = wait_until(self._read_endpoint, "the endpoint file")
        self.port = int(endpoint["url"].rsplit(":", 1)[1])
        self.token = endpoint["token"]

    def _read_endpoint(self):
        if self.proc.poll() is not None:
            raise AssertionError("exited early: %r" % (self.proc.communicate(),))
        try:
            with open(self.endpoint_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def api(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
        headers = {"X-Ostrel-Token": self.token, "Host": "127.0.0.1:%d" % self.port}
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        out = r.read()
        c.close()
        return r.status, out

    def status(self):
        code, body = self.api("GET", "/api/status")
        assert code == 200, (code, body)
        return json.loads(body)

    def configure(self, enabled, name="lab"):
        code, body = self.api("POST", "/api/config", {"enabled": enabled, "name": name})
        assert (code, body) == (200, b'{"ok":true}\n'), (code, body)
        return self.status()["config"]

    def enable_plugin(self, plugin_id, enabled=True):
        code, body = self.api("POST", "/api/plugin/enable", {"id": plugin_id, "enabled": enabled})
        assert (code, body) == (200, b'{"ok":true}\n'), (code, body)
        return self.status()["config"]

    def wait_state(self, state, deadline=DEADLINE):
        return wait_until(lambda: (lambda s: s if s["state"] == state else None)(self.status()),
                          "state %s" % state, deadline)

    def quit(self):
        code, _ = self.api("POST", "/api/local/quit", "")
        assert code == 200
        return self.proc.wait(DEADLINE)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
