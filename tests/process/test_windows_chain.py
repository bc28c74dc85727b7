"""The whole chain with a Windows plugin base: the real ostrel-cloud and the
control center on Linux, ostrel-base.exe under Wine on an Xvfb screen of its
own (1280 x 800) beside a Win32 test window with an edit box
(ostrel_test_window.exe), with the Windows plugins installed from the cloud's
catalog (the Windows tree's signed catalog folder) through the base's local
API. The operator's commands go through the center's proxy: system
information says Windows, a capture shows the screen, a click lands on the
window, typed text arrives in its edit box, a program's progress is read and
its cancel ends its whole Job, and a base killed with SIGKILL in the middle
of a job never runs it twice.

The cloud and the center come from the Linux tree (OSTREL_BUILD_DIR), the
base, the plugins, the test window and the probe program from the Windows
tree (OSTREL_WINDOWS_BUILD_DIR, build/windows by default); without that
tree the test is skipped. Wine runs in a prefix of its own
(OSTREL_WINE_PREFIX, else a temporary one) with one persistent wineserver
whose desktop sees the Xvfb screen."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LINUX_BUILD = os.environ.setdefault("OSTREL_BUILD_DIR", os.path.join(ROOT, "build", "default"))
WINDOWS_BUILD = os.environ.get("OSTREL_WINDOWS_BUILD_DIR", os.path.join(ROOT, "build", "windows"))
# The shared harness starts the base from OSTREL_BIN_DIR under OSTREL_EMULATOR
# and has the cloud serve OSTREL_CATALOG_DIR: here all three are Windows'.
os.environ["OSTREL_EMULATOR"] = "wine"
os.environ["OSTREL_BIN_DIR"] = os.path.join(WINDOWS_BUILD, "foundation", "cmd")
os.environ["OSTREL_CATALOG_DIR"] = os.path.join(WINDOWS_BUILD, "plugins", "catalog")

from agentbase import Base, new_id, program_path, wait_until  # noqa: E402
from cloudharness import Cloud, Display, jpeg_size, start_base  # noqa: E402
from test_app import Instance  # noqa: E402
from test_center_chain import Center  # noqa: E402
from test_portal import NO_SECRET_SERVICE  # noqa: E402

CENTER = os.path.join(LINUX_BUILD, "foundation", "cmd", "ostrel-center", "ostrel-center")
BASE_EXE = os.path.join(os.environ["OSTREL_BIN_DIR"], "ostrel-base", "ostrel-base.exe")
WINDOW_EXE = os.path.join(WINDOWS_BUILD, "plugins", "desktop", "ostrel_test_window.exe")
PROBE_EXE = os.path.join(WINDOWS_BUILD, "plugins", "programs", "plugin_programs_probe.exe")
CATALOG = os.path.join(os.environ["OSTREL_CATALOG_DIR"], "catalog.json")
SCREEN = (1280, 800)
# The test window's place on the screen; its edit box lies in the bottom
# right quadrant (test_window_windows.cpp).
WINDOW = (200, 150, 800, 600)


def missing():
    """Why the test cannot run here, or None."""
    for path in (BASE_EXE, WINDOW_EXE, PROBE_EXE, CATALOG):
        if not os.path.exists(path):
            return "no Windows tree: %s is not built (cmake --preset windows && cmake --build --preset windows)" % path
    for tool in ("wine", "wineserver", "Xvfb"):
        if not shutil.which(tool):
            return "no Windows tree: %s is not installed (OSTREL_WINDOWS_DEPS=1 tools/install-deps.sh)" % tool
    if not os.path.exists(CENTER):
        return "the Linux tree's ostrel-center is not built"
    return None


class Wine:
    """A Wine prefix with a persistent wineserver whose desktop process sees
    the given X display; every Windows program of the test inherits it
    through the environment."""

    def __init__(self, prefix, display):
        self.prefix = prefix
        os.makedirs(prefix, exist_ok=True)
        os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=d",
                          DISPLAY=display.name, WAYLAND_DISPLAY="")
        # No pipes: the server and the prefix's service processes stay and
        # would hold them open.
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run(["wineserver", "-p"], check=False, **quiet)
        subprocess.run(["wine", "cmd", "/c", "exit"], check=True, timeout=300, **quiet)

    def processes(self, name):
        """Linux ids of this prefix's Windows processes whose command line
        names name (compared in lower case)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().decode(errors="replace").lower()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if name.lower() in cmdline and ("WINEPREFIX=" + self.prefix).encode() in env:
                found.append(int(pid))
        return found

    def close(self):
        subprocess.run(["wineserver", "-k"], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class TestWindow:
    """ostrel_test_window.exe and the record it keeps of its input."""

    def __init__(self, root):
        self.status_path = os.path.join(root, "window.json")
        self.proc = subprocess.Popen(["wine", WINDOW_EXE, *map(str, WINDOW), program_path(self.status_path)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(self.status, "the test window", 120)

    def status(self):
        if self.proc.poll() is not None:
            raise AssertionError("the test window exited: %r" % (self.proc.communicate(),))
        try:
            with open(self.status_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def words(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def finished(job):
    return job["status"] not in ("queued", "running")


@unittest.skipIf(missing(), missing())
class WindowsChain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-windows-chain-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.display = Display("%dx%dx24" % SCREEN)
        cls.addClassCleanup(cls.display.close)
        cls.wine = Wine(os.environ.get("OSTREL_WINE_PREFIX") or os.path.join(cls.tmp, "wine"), cls.display)
        cls.addClassCleanup(cls.wine.close)
        cls.window = TestWindow(cls.tmp)
        cls.addClassCleanup(cls.window.close)
        cls.cloud = Cloud(cls.tmp)
        cls.addClassCleanup(cls.cloud.close)
        cls.cloud.sign_in()  # the harness's own session, to find the base
        cls.base, cls.peer = start_base(cls.tmp, cls.cloud, cls.display, name="wine-pc",
                                        catalog_plugins=("system", "desktop", "programs"), test_plugin=False)
        cls.addClassCleanup(lambda: cls.base.kill())
        env = dict(cls.cloud.trust.client_env(), **NO_SECRET_SERVICE)
        cls.center = Center(Instance("center", os.path.join(cls.tmp, "center"), "--portal", cls.cloud.url, env=env,
                                     program=CENTER))
        cls.addClassCleanup(cls.center.instance.kill)
        cls.center.sign_in(cls.cloud)

    def ok(self, command):
        job = self.center.run_command(self.peer, command)
        self.assertEqual(job["status"], "ok", job)
        self.assertTrue(job["reply"]["ok"], job)
        return job["reply"]

    def exec_command(self, program, *args):
        return {"op": "computer.exec", "computer": {"program": program, "args": list(args),
                                                    "directory": program_path(self.tmp), "timeout_seconds": 120}}

    def test_1_system_information_capture_click_and_text(self):
        status, monitor = self.center.json("GET", "test-control/monitor")
        self.assertEqual(status, 200, monitor)
        device = next(d for d in monitor["devices"] if d["peer"] == self.peer)
        self.assertEqual((device["os"], device["online"]), ("windows / base", True))

        # 系统信息
        info = self.ok({"op": "computer.info"})["data"]
        self.assertEqual(info["os"]["id"], "windows", info)
        self.assertEqual(info["os"]["name"], "Windows", info)
        self.assertEqual([(s["width"], s["height"]) for s in info["display"]["screens"]], [SCREEN], info)

        # 采集桌面: the Xvfb screen, whole, through the proxy byte for byte.
        job = self.center.run_command(self.peer, {"op": "computer.capture"})
        self.assertEqual(job["status"], "ok", job)
        frame = job["reply"]["frame"]
        self.assertEqual((frame["width"], frame["height"]), SCREEN)
        status, headers, image = self.center.call("GET", "test-control/job/%s/image" % job["id"])
        self.assertEqual((status, headers["content-type"]), (200, "image/jpeg"))
        self.assertEqual(image, self.cloud.request("GET", "test-control/job/%s/image" % job["id"], raw=True)[2])
        self.assertEqual(jpeg_size(image), SCREEN)
        self.assert_window_shows(image)

        # A click on the frame's pixel lands on the same screen pixel of the
        # test window, within 2 px.
        x, y = 437, 389
        self.ok({"op": "computer.click", "frame": frame["id"], "x": x + 0.5, "y": y + 0.5, "action": "left"})
        presses = wait_until(lambda: self.window.status()["presses"], "the click on the test window")
        self.assertEqual(len(presses), 1, presses)
        px, py, button = presses[0]
        self.assertLessEqual(abs(px - x), 2, presses)
        self.assertLessEqual(abs(py - y), 2, presses)
        self.assertEqual(button, 1)

        # Typed text arrives in the edit box, which has the focus.
        text = "hello ostrel 你好"
        self.ok({"op": "computer.text", "frame": frame["id"], "x": 0, "y": 0, "text": text})
        wait_until(lambda: len(self.window.status()["text"]) >= len(text), "the typed text")
        self.assertEqual(self.window.status()["text"], text)

    def assert_window_shows(self, image):
        """The window's quadrants at their places in the capture (decoded
        with ImageMagick)."""
        path = os.path.join(self.tmp, "capture.jpg")
        with open(path, "wb") as f:
            f.write(image)
        x, y, w, h = WINDOW
        probes = {(x + w // 4, y + h // 4): (255, 0, 0), (x + 3 * w // 4, y + h // 4): (0, 255, 0),
                  (x + w // 4, y + 3 * h // 4): (0, 0, 255)}
        for (px, py), want in probes.items():
            fx = " ".join("%%[fx:int(255*p{%d,%d}.%s)]" % (px, py, c) for c in "rgb")
            out = subprocess.run(["convert", path, "-format", fx, "info:"], check=True, capture_output=True,
                                 text=True).stdout.split()
            got = tuple(int(v) for v in out)
            self.assertTrue(all(abs(g - v) <= 24 for g, v in zip(got, want)), ((px, py), got, want))

    def test_2_progress_and_cancel_end_the_whole_job(self):
        # The probe starts a child of its own (a grandchild of the plugin)
        # and sleeps: past the plugin's first answer, the reply names the task.
        reply = self.ok(self.exec_command(program_path(PROBE_EXE), "child", "sleep", "300"))
        self.assertEqual(reply["data"]["state"], "running", reply)
        task = reply["data"]["id"]
        self.assertEqual(len(self.wine.processes("plugin_programs_probe")), 2)

        # 进度
        reply = self.ok({"op": "computer.job", "job": task})
        self.assertEqual(reply["data"]["state"], "running", reply)

        # 取消: the program and its child end with the Job.
        reply = self.ok({"op": "computer.cancel", "job": task})
        self.assertEqual(reply["data"]["state"], "killed", reply)
        wait_until(lambda: not self.wine.processes("plugin_programs_probe"), "the Job's processes to end")
        self.assertEqual(self.ok({"op": "computer.job", "job": task})["data"]["state"], "killed")

    def test_3_a_job_cut_by_sigkill_of_the_base_never_runs_twice(self):
        runs = os.path.join(self.tmp, "runs.log")
        command = dict(self.exec_command("cmd.exe", "/c", "echo", "ran>>" + program_path(runs), "&",
                                         program_path(PROBE_EXE), "sleep", "300"),
                       id=new_id())
        status, body = self.center.json("POST", "test-control/jobs", {"peer": self.peer, "command": command})
        self.assertEqual(status, 200, body)
        wait_until(lambda: words(runs), "the program to start")
        probes = wait_until(lambda: self.wine.processes("plugin_programs_probe"), "the program's sleeper")

        # Killed before the plugin's first answer: the job is the base's
        # (journalled) but without a result.
        base = type(self).base
        base.kill()
        wait_until(lambda: not [p for p in probes if os.path.exists("/proc/%d" % p)], "the Job to end with the base")
        self.assertEqual(self.center.json("GET", "test-control/job/" + command["id"])[1]["status"], "running")

        # Started again on its state directory: the cloud offers the job
        # again, and the base refuses to run it a second time.
        again = Base(base.state, self.cloud, self.cloud.trust, extra_env=self.display.env(),
                     extra_args=("--catalog", self.cloud.url + "/platform/catalog.json"))
        type(self).base = again
        job = wait_until(lambda: (lambda j: j if finished(j) else None)(
            self.center.json("GET", "test-control/job/" + command["id"])[1]), "the job's end", 120)
        self.assertEqual((job["status"], job["reply"]["ok"], job["reply"]["code"]), ("failed", False, "uncertain"), job)
        self.assertEqual(words(runs), ["ran"])
        self.assertFalse(self.wine.processes("plugin_programs_probe"))

        # The base goes on serving: a fresh job runs.
        self.assertEqual(self.ok({"op": "computer.info"})["data"]["os"]["id"], "windows")


if __name__ == "__main__":
    unittest.main()
