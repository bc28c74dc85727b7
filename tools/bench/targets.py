#!/usr/bin/env python3
"""The performance targets side by side, in one run: each figure beside its
floor and target, with the machine's load (uptime) when it was taken.

  capture      computer.capture 1920x1080 -> JPEG reply through Execute
               (plugins_bench under Xvfb) against TurboJPEG alone on the grab;
               target < 25 ms and <= 1.5x. The lower-cost capture beside it.
  cold start   first request after Close with a 64 MiB package, verification
               included (plugin_bench) against sha256sum + a bare start;
               target <= 1.3x.
  install      60 MiB package through POST /api/plugin/install
               (outbound_bench.py) against curl + sha256sum; target <= 1.5x.
  job          job overhead beyond the plugin, queue hand-out to result
               (agent_bench.py, the fake queue over TLS) beside the journal's
               two durable writes; target p50 < 5 ms, p99 < 20 ms.
  tls          server memory per held TLS connection (tls_idle_bench, 1,000).
  agents       10,000 idle agents over TLS against ostrel-cloud
               (agent_load_bench): cloud RSS < 400 MB, idle CPU < 10 % of a
               core.

Each benchmark runs pinned with taskset to the cores given (default two for
the single-process ones, four for the agents, whose clients share them).

Usage: tools/bench/targets.py [--build DIR] [--cores 2,3] [--agent-cores 2,3,4,5]
                              [--only capture,cold,install,job,tls,agents]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(root, "build", "default"))
ap.add_argument("--cores", default="2,3")
ap.add_argument("--agent-cores", default="2,3,4,5")
ap.add_argument("--only", default="capture,cold,install,job,tls,agents")
args = ap.parse_args()
bench = os.path.join(args.build, "tools", "bench")
wanted = args.only.split(",")
rows = []


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(cmd, cores, timeout):
    before = load()
    out = subprocess.run(["taskset", "-c", cores] + cmd, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        sys.stderr.write(out.stdout + out.stderr)
        raise SystemExit("%s failed" % cmd[0])
    sys.stdout.write(out.stdout)
    sys.stdout.flush()
    return out.stdout, "%s -> %s" % (before, load())


def num(pattern, text):
    m = re.search(pattern, text)
    if not m:
        raise SystemExit("no figure %r in the output" % pattern)
    return float(m.group(1))


def row(name, figure, floor, ratio, target, met, load_):
    rows.append((name, figure, floor, ratio, target, "yes" if met else "NO", load_))


if "capture" in wanted:
    if not shutil.which("xvfb-run"):
        raise SystemExit("xvfb-run is needed for the capture figure")
    out, l = run(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", os.path.join(bench, "plugins_bench"), "100", "100"],
                 args.cores, 600)
    p50 = num(r"through Execute: p50 ([\d.]+) ms", out)
    floor = num(r"TurboJPEG alone on the \d+x\d+ grab: p50 ([\d.]+) ms", out)
    scaled = num(r"TurboJPEG alone on the scaled pixels: p50 ([\d.]+) ms", out)
    cheap = num(r"lower-cost capture .*: p50 ([\d.]+) ms", out)
    row("capture 1920x1080 -> JPEG reply", "p50 %.2f ms" % p50, "TurboJPEG %.2f ms" % floor, "%.2fx" % (p50 / floor),
        "< 25 ms, <= 1.5x", p50 < 25 and p50 / floor <= 1.5, l)
    row("  (vs TurboJPEG on scaled pixels)", "", "%.2f ms" % scaled, "%.2fx" % (p50 / scaled), "", True, l)
    row("  lower-cost capture 800x450 draft", "p50 %.2f ms" % cheap, "", "", "", True, l)

if "cold" in wanted:
    out, l = run([os.path.join(bench, "plugin_bench"), "9", "1000"], args.cores, 600)
    cold = num(r"median ([\d.]+) ms over", out)
    base = num(r"= ([\d.]+) ms\n", out)
    row("cold start, 64 MiB package", "%.1f ms" % cold, "sha256sum+start %.1f ms" % base, "%.2fx" % (cold / base),
        "<= 1.3x", cold / base <= 1.3, l)

if "install" in wanted:
    out, l = run([sys.executable, os.path.join(root, "tools", "bench", "outbound_bench.py"), "--build", args.build,
                  "--only", "install", "--runs", "3"], args.cores, 900)
    floor = num(r"floor \(curl \+ sha256sum\): ([\d.]+) s", out)
    t = num(r"POST /api/plugin/install: ([\d.]+) s", out)
    row("install, 60 MiB package", "%.3f s" % t, "curl+sha256sum %.3f s" % floor, "%.2fx" % (t / floor), "<= 1.5x",
        t / floor <= 1.5, l)

if "job" in wanted:
    out, l = run([sys.executable, os.path.join(root, "tools", "bench", "agent_bench.py"), "--build", args.build,
                  "--jobs", "300", "--idle-seconds", "0"], args.cores, 900)
    p50 = num(r"job overhead .*: p50 ([\d.]+) ms", out)
    p99 = num(r"job overhead .*p99 ([\d.]+) ms", out)
    f50 = num(r"journal_two_writes_ms p50=([\d.]+)", out)
    f99 = num(r"journal_two_writes_ms p50=[\d.]+ p99=([\d.]+)", out)
    row("job overhead beyond the plugin", "p50 %.1f / p99 %.1f ms" % (p50, p99),
        "2 durable writes p50 %.2f / p99 %.2f ms" % (f50, f99), "%.1fx" % (p50 / f50), "p50 < 5, p99 < 20 ms",
        p50 < 5 and p99 < 20, l)

if "tls" in wanted:
    out, l = run([os.path.join(bench, "tls_idle_bench"), "1000", "held"], args.cores, 300)
    kib = num(r"([\d.]+) KiB per connection", out)
    row("server memory per held TLS connection", "%.1f KiB" % kib, "", "", "(400 MB / 10,000)", kib * 10000 / 1024 < 400,
        l)

if "agents" in wanted:
    out, l = run([os.path.join(bench, "agent_load_bench"), "--agents", "10000", "--idle-seconds", "30",
                  "--samples", "20"], args.agent_cores, 900)
    rss = num(r"([\d.]+) MiB with \d+ polls held", out)
    cpu = num(r"cloud CPU while idle: ([\d.]+) %", out)
    row("10,000 idle agents: cloud RSS", "%.1f MiB" % rss, "", "", "< 400 MB", rss * 1048576 < 400e6, l)
    row("10,000 idle agents: cloud CPU", "%.1f %% of a core" % cpu, "", "", "< 10 %", cpu < 10, l)

print()
print("%-38s %-26s %-40s %-7s %-20s %-4s %s" % ("figure", "measured", "floor", "ratio", "target", "met", "load (1/5/15 min)"))
for r in rows:
    print("%-38s %-26s %-40s %-7s %-20s %-4s %s" % r)
