#!/usr/bin/env python3
"""The Windows plugin base under Wine beside the Linux one, in one run, each
figure with its Linux counterpart and the ratio. Both sides are the real
ostrel-base --headless against the fake agent queue over TLS on 127.0.0.1,
with the plugins installed from their tree's signed catalog, on an Xvfb
screen of 1280 x 800 each (Wine in a prefix of its own with a persistent
wineserver whose desktop sees that screen).

  capture      computer.capture of the 1280 x 800 screen -> JPEG reply, from
               the queue's hand-out to the result (p50 of N), Wine vs Linux
  cold start   the system plugin's first computer.info of the run (start,
               package check, request; one sample), against a bare start of the
               same executable (started, reads end of input, exits), each
               side under its own platform
  job          a computer.info job of the running system plugin, hand-out to
               result (p50, p99), Wine vs Linux

Usage: tools/bench/windows_bench.py [--build build/default] [--windows-build build/windows]
                                    [--runs 30] [--cores 2,3]
(--side linux|windows runs one side and prints its figures as JSON.)
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(root, "build", "default"))
ap.add_argument("--windows-build", default=os.path.join(root, "build", "windows"))
ap.add_argument("--runs", type=int, default=30)
ap.add_argument("--cores", default="2,3")
ap.add_argument("--side", choices=("linux", "windows"))
args = ap.parse_args()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def side(name):
    """One side's figures (runs in a process of its own: the shared harness
    takes the program under test from the environment)."""
    windows = name == "windows"
    tree = args.windows_build if windows else args.build
    os.environ["OSTREL_BUILD_DIR"] = args.build  # the CA comes from the Linux tree's ostrel-cloud
    os.environ["OSTREL_BIN_DIR"] = os.path.join(tree, "foundation", "cmd")
    os.environ["OSTREL_EMULATOR"] = "wine" if windows else ""
    sys.path.insert(0, os.path.join(root, "tests", "process"))
    from agentbase import AgentQueue, Base, TestCA
    from catalog import FakeCatalog
    from cloudharness import Display
    catalog = os.path.join(tree, "plugins", "catalog")
    exe = os.path.join(tree, "plugins", "system", "plugin_system" + (".exe" if windows else ""))

    tmp = tempfile.mkdtemp(prefix="ostrel-windows-bench-")
    display = Display("1280x800x24")
    prefix = os.path.join(tmp, "wine")
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    base = None
    try:
        os.environ.update(DISPLAY=display.name, WAYLAND_DISPLAY="")
        if windows:
            os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=d")
            subprocess.run(["wineserver", "-p"], **quiet)
            subprocess.run(["wine", "cmd", "/c", "exit"], check=True, **quiet)
        ca = TestCA(os.path.join(tmp, "ca"))
        queue = AgentQueue(ca, hold=5.0, nodelay=True)
        site = os.path.join(tmp, "site")
        os.makedirs(site)
        os.symlink(os.path.abspath(catalog), os.path.join(site, "platform"))
        catalog_server = FakeCatalog(ca, site)
        state = os.path.join(tmp, "base")
        os.makedirs(state, mode=0o700)
        base = Base(state, queue, ca, extra_args=("--catalog", catalog_server.url + "/platform/catalog.json"))
        for plugin_id in ("system", "desktop"):
            code, body = base.api("POST", "/api/plugin/install", {"id": plugin_id})
            assert code == 200, (plugin_id, code, body)
            base.enable_plugin(plugin_id)
        config = base.configure(True, "bench")
        peer = base.status()["peer"]
        queue.wait_for(lambda: queue.polls(), "a poll")

        def job_ms(command):
            job = queue.give_job(queue.make_job(peer, config["session"], command))
            reply = queue.wait_for(lambda: queue.results.get(job["id"]), "a result", 120)[0]
            assert reply["ok"], reply
            handed = [t for t, j in queue.handed if j["id"] == job["id"]][0]
            result = [r.time for r in queue.requests("result") if r.body["job"] == job["id"]][0]
            return (result - handed) * 1000

        out = {}
        # The plugin starts on its first request (one sample per run: a
        # change of the enabled plugins renews the consent session, and the
        # fake queue may hand a job to the old session's held poll).
        out["cold"] = job_ms({"op": "computer.info"})
        bare = []
        for _ in range(max(5, args.runs // 3)):
            t0 = time.monotonic()
            subprocess.run(["wine", exe] if windows else [exe], **quiet)
            bare.append((time.monotonic() - t0) * 1000)
        out["bare"] = statistics.median(bare)
        jobs = [job_ms({"op": "computer.info"}) for _ in range(args.runs)]
        out["job_p50"], out["job_p99"] = pct(jobs, 50), pct(jobs, 99)
        job_ms({"op": "computer.capture"})  # the desktop plugin starts
        captures = [job_ms({"op": "computer.capture"}) for _ in range(args.runs)]
        out["capture_p50"] = pct(captures, 50)
        queue.close()
        catalog_server.close()
        print(json.dumps(out))
    finally:
        if base:
            base.kill()
        if windows:
            subprocess.run(["wineserver", "-k"], **quiet)
        display.close()
        shutil.rmtree(tmp, ignore_errors=True)


if args.side:
    side(args.side)
    sys.exit(0)

figures = {}
for name in ("linux", "windows"):
    run = subprocess.run(["taskset", "-c", args.cores, sys.executable, os.path.abspath(__file__), "--side", name,
                          "--build", args.build, "--windows-build", args.windows_build, "--runs", str(args.runs)],
                         capture_output=True, text=True, timeout=1800)
    if run.returncode != 0:
        sys.stderr.write(run.stdout + run.stderr)
        raise SystemExit("the %s side failed" % name)
    figures[name] = json.loads(run.stdout.strip().splitlines()[-1])
with open("/proc/loadavg") as f:
    load = " ".join(f.read().split()[:3])
lx, wn = figures["linux"], figures["windows"]
print("Windows base under Wine vs Linux, %d runs each, pinned to cores %s, load %s" % (args.runs, args.cores, load))
print("%-34s %12s %12s %8s" % ("", "Linux", "Wine", "ratio"))
for label, key in (("capture 1280x800 -> JPEG reply p50", "capture_p50"), ("job overhead p50 (computer.info)", "job_p50"),
                   ("job overhead p99 (computer.info)", "job_p99"), ("plugin cold start (first request)", "cold"),
                   ("bare start of the same exe", "bare")):
    print("%-34s %9.1f ms %9.1f ms %7.2fx" % (label, lx[key], wn[key], wn[key] / lx[key]))
print("%-34s %11.2fx %11.2fx" % ("cold start / bare start", lx["cold"] / lx["bare"], wn["cold"] / wn["bare"]))
