"""The Debian packages for real, on this machine, as root.

Builds ostrel and ostrel-cloud with cpack, runs lintian on both, installs
them with dpkg -i, checks their files, owners and modes, verifies the unit
with systemd-analyze, then starts ostrel-cloud the way the unit does (its
User, Group, UMask, ExecStartPre and ExecStart, read from the installed unit
file) and runs the installed ostrel-base and ostrel-center against it: a job
round trip, a backup while serving, a graceful stop, a restore into a fresh
data folder and a second round trip. Purging keeps the data only when asked
(/var/lib/ostrel-cloud/KEEP) and otherwise leaves nothing behind.

The machine is left as it was, whatever fails: every package, file, user
and process the test made is removed at the end. Runs only with
OSTREL_PACKAGE_TEST=1 (ctest reports it skipped otherwise), refuses to run
when ostrel packages, their folders or their user are already there, and
takes a machine-wide lock so that two runs never overlap.
"""

import fcntl
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("OSTREL_BUILD_DIR", os.path.join(ROOT, "build", "default"))
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test

UNIT = "/usr/lib/systemd/system/ostrel-cloud.service"
CONF = "/etc/ostrel-cloud/cloud.conf"
DATA = "/var/lib/ostrel-cloud"
USER = "ostrel-cloud"
OPERATOR = "ops@example.org"
PACKAGES = ("ostrel", "ostrel-cloud")
LEFT_BEHIND = ("/etc/ostrel-cloud", DATA, "/usr/bin/ostrel-cloud", "/usr/bin/ostrel-center", "/usr/bin/ostrel-base",
               "/usr/share/ostrel", "/usr/share/ostrel-cloud", UNIT, "/usr/share/applications/ostrel-center.desktop")

# The installed programs, laid out as the process-test helpers expect the
# build's (BIN_DIR/<program>/<program>).
BIN_FARM = tempfile.mkdtemp(prefix="ostrel-pkg-bin-")
for prog in ("ostrel-base", "ostrel-center"):
    os.makedirs(os.path.join(BIN_FARM, prog))
    os.symlink("/usr/bin/" + prog, os.path.join(BIN_FARM, prog, prog))
os.environ["OSTREL_BIN_DIR"] = BIN_FARM
sys.path.insert(0, os.path.join(ROOT, "tests", "process"))

from agentbase import Base, new_id, wait_until  # noqa: E402
from cloudharness import Trust, wait_for_tls  # noqa: E402
from test_app import Instance  # noqa: E402
from test_center_chain import Center  # noqa: E402
from test_portal import NO_SECRET_SERVICE  # noqa: E402


def run(*cmd, check=True, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 240), **kw)
    if check and out.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(cmd), out.returncode, out.stdout, out.stderr))
    return out


def installed(pkg):
    out = run("dpkg-query", "-W", "-f=${Status}", pkg, check=False)
    return out.returncode == 0 and "installed" in out.stdout and "not-installed" not in out.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unit_service_section(path):
    """The [Service] settings of a unit file: {name: [values]}."""
    section, out = None, {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                name, value = line.split("=", 1)
                out.setdefault(name.strip(), []).append(value.strip())
    return out


class Endpoint:
    def __init__(self, url):
        self.url = url


class Service:
    """ostrel-cloud started as its unit starts it."""

    def __init__(self, log_path):
        unit = unit_service_section(UNIT)
        self.user, self.group = unit["User"][0], unit["Group"][0]
        self.umask = int(unit["UMask"][0], 8)
        self.pre = [shlex.split(v) for v in unit.get("ExecStartPre", [])]
        self.start_cmd = shlex.split(unit["ExecStart"][0])
        self.stop_timeout = float(unit["TimeoutStopSec"][0])
        self.log_path = log_path
        self.proc = None

    def as_user(self, cmd):
        # The unit's user and group with that user's groups, its umask, a
        # clean environment and / as the working folder, as systemd runs it.
        return ["setpriv", "--reuid=" + self.user, "--regid=" + self.group, "--init-groups", "--",
                "sh", "-c", "umask %04o; exec \"$@\"" % self.umask, "sh", *cmd]

    def env(self):
        return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}

    def admin(self, *args, check=True):
        # Admin commands as the service's user, on the service's settings.
        cmd = self.start_cmd + list(args)
        return run(*self.as_user(cmd), check=check, env=self.env(), cwd="/")

    def start(self):
        for pre in self.pre:
            out = run(*self.as_user(pre), check=False, env=self.env(), cwd="/")
            assert out.returncode == 0, "ExecStartPre %s failed:\n%s%s" % (pre, out.stdout, out.stderr)
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.as_user(self.start_cmd), stdout=subprocess.DEVNULL, stderr=self.log,
                                     env=self.env(), cwd="/")

    def stop(self):
        """SIGTERM, as systemd's KillSignal; the exit status and seconds."""
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(self.stop_timeout)
        self.log.close()
        return code, time.monotonic() - started

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def events(self):
        with open(self.log_path, "rb") as f:
            return [json.loads(line) for line in f.read().decode().splitlines() if line.startswith("{")]


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("OSTREL_PACKAGE_TEST") != "1":
            raise unittest.SkipTest("set OSTREL_PACKAGE_TEST=1 to install the packages on this machine")
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing packages needs root")
        cls.lock = open("/run/lock/ostrel-package-test.lock", "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        present = [p for p in PACKAGES if installed(p)] + [p for p in ("/etc/ostrel-cloud", DATA) if os.path.exists(p)]
        try:
            pwd.getpwnam(USER)
            present.append("user " + USER)
        except KeyError:
            pass
        if present:
            raise AssertionError("refusing to run: already on this machine: %s" % ", ".join(present))
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-pkg-")
        os.chmod(cls.tmp, 0o755)
        cls.procs = []

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "procs", []):
            p.kill()
        # Whatever happened: no package, folder or user of the test is left.
        present = [p for p in PACKAGES if installed(p)]
        if present:
            run("dpkg", "--purge", *present, check=False)
        for path in ("/etc/ostrel-cloud", DATA):
            shutil.rmtree(path, ignore_errors=True)
        for tool, name in (("deluser", USER), ("delgroup", USER)):
            run(tool, "--system", "--quiet", name, check=False)
        shutil.rmtree(getattr(cls, "tmp", "/nonexistent"), ignore_errors=True)
        shutil.rmtree(BIN_FARM, ignore_errors=True)

    def owner(self, path):
        st = os.stat(path)
        return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)

    def test_build_lint_install_serve_backup_restore_purge(self):
        t0 = time.monotonic()
        # --- build and lint ---
        out_dir = os.path.join(self.tmp, "debs")
        run("cpack", "-G", "DEB", "-B", out_dir, cwd=BUILD_DIR)
        debs = {}
        for name in os.listdir(out_dir):
            m = re.match(r"^(ostrel(?:-cloud)?)_[^_]+_amd64\.deb$", name)
            if m:
                debs[m.group(1)] = os.path.join(out_dir, name)
        self.assertEqual(sorted(debs), ["ostrel", "ostrel-cloud"], os.listdir(out_dir))
        for pkg, path in sorted(debs.items()):
            print("package %s: %d bytes (%s)" % (pkg, os.path.getsize(path), os.path.basename(path)))
        lint = run("lintian", "--fail-on", "error,warning,info,pedantic", "--pedantic", *debs.values(), check=False)
        print("lintian (exit %d): %s" % (lint.returncode, (lint.stdout + lint.stderr).strip() or "no tags"))
        tags = [line for line in lint.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        self.assertEqual((lint.returncode, tags), (0, []), lint.stdout + lint.stderr)
        fields = run("dpkg-deb", "-f", debs["ostrel-cloud"], "Depends").stdout
        for dep in ("adduser", "libsqlite3-0", "libssl3", "libprometheus-cpp-core1.0", "libpq5"):
            self.assertIn(dep, fields)
        self.assertIn("development key", run("dpkg-deb", "-f", debs["ostrel"], "Description").stdout)

        # --- install ---
        run("dpkg", "-i", debs["ostrel"], debs["ostrel-cloud"])
        root = ("root", "root")
        for path, want in [("/usr/bin/ostrel-center", root + (0o755,)), ("/usr/bin/ostrel-base", root + (0o755,)),
                           ("/usr/bin/ostrel-cloud", root + (0o755,)),
                           ("/usr/share/ostrel/catalog/catalog.json", root + (0o644,)),
                           ("/usr/share/applications/ostrel-center.desktop", root + (0o644,)),
                           ("/usr/share/applications/ostrel-base.desktop", root + (0o644,)),
                           ("/usr/share/icons/hicolor/scalable/apps/ostrel-center.svg", root + (0o644,)),
                           ("/usr/share/icons/hicolor/scalable/apps/ostrel-base.svg", root + (0o644,)),
                           ("/usr/share/man/man1/ostrel-center.1.gz", root + (0o644,)),
                           ("/usr/share/man/man1/ostrel-base.1.gz", root + (0o644,)),
                           ("/usr/share/man/man1/ostrel-cloud.1.gz", root + (0o644,)),
                           (UNIT, root + (0o644,)),
                           ("/etc/ostrel-cloud", ("root", USER, 0o750)),
                           (CONF, ("root", USER, 0o640)),
                           (DATA, (USER, USER, 0o700))]:
            self.assertEqual(self.owner(path), want, path)
        for z in ("system", "programs", "desktop"):
            self.assertTrue([n for n in os.listdir("/usr/share/ostrel/catalog") if n.startswith(z + "-")], z)
        user = pwd.getpwnam(USER)
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual((user.pw_dir, user.pw_shell), (DATA, "/usr/sbin/nologin"))
        man = run("man", "-l", "/usr/share/man/man1/ostrel-cloud.1.gz", env={"MANWIDTH": "100", "PATH": "/usr/bin:/bin"})
        for text in ("-tls-cert", "backup FILE", "SIGHUP"):
            self.assertIn(text, man.stdout)
        verify = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

        # --- settings, as an operator writes them; a reinstall keeps them ---
        tls = "/etc/ostrel-cloud/tls"
        run("/usr/bin/ostrel-cloud", "dev-cert", tls)
        shutil.chown(tls, "root", USER)
        os.chmod(tls, 0o750)
        for f in os.listdir(tls):
            shutil.chown(os.path.join(tls, f), "root", USER)
            os.chmod(os.path.join(tls, f), 0o640)
        self.port, self.metrics_port = free_port(), free_port()
        with open(CONF) as f:
            conf = f.read()
        conf = conf.replace("listen = 127.0.0.1:8443", "listen = 127.0.0.1:%d" % self.port)
        conf += ("tls-cert = %s/server.pem\ntls-key = %s/server.key\ncatalog-dir = /usr/share/ostrel/catalog\n"
                 "operators = %s\nmetrics = 127.0.0.1:%d\n" % (tls, tls, OPERATOR, self.metrics_port))
        with open(CONF, "w") as f:
            f.write(conf)
        run("dpkg", "-i", debs["ostrel-cloud"])
        with open(CONF) as f:
            self.assertEqual(f.read(), conf, "the reinstall overwrote the settings")
        self.assertEqual(self.owner(CONF), ("root", USER, 0o640))
        trust = Trust(os.path.join(tls, "ca.pem"))
        url = "https://127.0.0.1:%d" % self.port

        # --- serve as the unit does; base and center round trip ---
        service = Service(os.path.join(self.tmp, "cloud.log"))
        self.procs.append(service)
        service.start()
        wait_for_tls(service.proc, self.port, trust.ca_file, lambda: open(service.log_path).read(),
                     "the service's TLS listener")
        self.assertEqual(self.owner(os.path.join(DATA, "cloud.db"))[:2], (USER, USER))
        self.assertEqual(self.owner(os.path.join(DATA, "cloud.db"))[2] & 0o077, 0)
        check = service.admin("check")
        self.assertIn("check passed", check.stdout)

        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        base = Base(os.path.join(self.tmp, "base"), Endpoint(url), trust,
                    extra_args=("--catalog", url + "/platform/catalog.json"))
        self.procs.append(base)
        code, body = base.api("POST", "/api/plugin/install", {"id": "system"})
        self.assertEqual(code, 200, body)
        base.enable_plugin("system")
        base.configure(True, "packaged-pc")
        base.wait_state("connected")
        center = Center(Instance("center", os.path.join(self.tmp, "center"), "--portal", url,
                                 env=dict(trust.client_env(), **NO_SECRET_SERVICE)))
        self.procs.append(center.instance)

        class Outbox:
            def outbox(self):
                box = os.path.join(DATA, "outbox")
                return [os.path.join(box, n) for n in os.listdir(box)] if os.path.isdir(box) else []

            def outbox_code(self, before):
                def newest():
                    files = sorted(set(self.outbox()) - set(before), key=os.path.getmtime)
                    return files[-1] if files else None
                with open(wait_until(newest, "the sign-in mail")) as f:
                    return re.search(r"code is ([0-9]{6})", f.read()).group(1)
        center.sign_in(Outbox())
        peer = wait_until(lambda: next((d["peer"] for d in center.json("GET", "test-control/devices")[1]["devices"]
                                        if d["name"] == "packaged-pc" and d["online"]), None), "the base's device")
        first = center.run_command(peer, {"op": "plugin.call", "plugin": {"id": "system", "op": "computer.info"}})
        self.assertEqual(first["status"], "ok", first)

        # --- backup while serving ---
        backups = os.path.join(self.tmp, "backups")
        os.makedirs(backups)
        shutil.chown(backups, USER, USER)
        copy = os.path.join(backups, "cloud.db")
        service.admin("backup", copy)
        self.assertEqual(self.owner(copy), (USER, USER, 0o600))
        refused = service.admin("restore", copy, check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("in use by a running ostrel-cloud", refused.stderr)

        # --- graceful stop, then restore into a fresh data folder ---
        code, took = service.stop()
        self.assertEqual(code, 0)
        self.assertLess(took, service.stop_timeout)
        stopped = [e for e in service.events() if e["event"] == "stopped"][-1]
        print("drain: exit %.3f s after SIGTERM (logged %s ms, drained %s); TimeoutStopSec=%g" % (
            took, stopped["millis"], stopped["drained"], service.stop_timeout))
        shutil.rmtree(DATA)
        os.mkdir(DATA, 0o700)
        shutil.chown(DATA, USER, USER)
        service.admin("restore", copy)
        shown = json.loads(service.admin("job", "show", first["id"]).stdout)
        self.assertEqual((shown["id"], shown["status"]), (first["id"], "ok"))

        # --- the second round trip, on the restored store ---
        service2 = Service(os.path.join(self.tmp, "cloud2.log"))
        self.procs.append(service2)
        service2.start()
        wait_for_tls(service2.proc, self.port, trust.ca_file, lambda: open(service2.log_path).read(),
                     "the restarted service")
        base.wait_state("connected", deadline=60)
        second = center.run_command(peer, {"op": "plugin.list"})
        self.assertEqual(second["status"], "ok", second)
        code, _ = service2.stop()
        self.assertEqual(code, 0)
        base.kill()
        center.instance.kill()

        # --- purge keeping the data, then a reinstall finds it ---
        open(os.path.join(DATA, "KEEP"), "w").close()
        run("dpkg", "--purge", "ostrel-cloud", "ostrel")
        for pkg in PACKAGES:
            self.assertFalse(installed(pkg), pkg)
        self.assertEqual([p for p in LEFT_BEHIND if os.path.exists(p)], [DATA])
        self.assertTrue(os.path.exists(os.path.join(DATA, "cloud.db")))
        pwd.getpwnam(USER)  # kept with the data it owns
        run("dpkg", "-i", debs["ostrel-cloud"])
        self.assertEqual(self.owner(CONF), ("root", USER, 0o640))  # made again from the template
        self.assertEqual(self.owner(os.path.join(DATA, "cloud.db"))[:2], (USER, USER))

        # --- purge without KEEP: nothing is left ---
        os.unlink(os.path.join(DATA, "KEEP"))
        run("dpkg", "--purge", "ostrel-cloud")
        self.assertEqual([p for p in LEFT_BEHIND if os.path.exists(p)], [])
        with self.assertRaises(KeyError):
            pwd.getpwnam(USER)
        with self.assertRaises(KeyError):
            grp.getgrnam(USER)
        left = run("dpkg-query", "-W", "-f=${Package} ${Status}\n", "ostrel*", check=False).stdout
        self.assertNotIn("installed", left.replace("not-installed", ""), left)
        print("install, round trips, backup, restore and purge: %.1f s" % (time.monotonic() - t0))


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if result.skipped and not result.failures and not result.errors and result.testsRun <= len(result.skipped):
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
