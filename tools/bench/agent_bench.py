#!/usr/bin/env python3
"""Plugin base agent benchmark, with the real ostrel-base against the fake
agent queue (testing/fakes/agentqueue.py) over TLS on 127.0.0.1.

job overhead: for N plugin.call jobs to the already running test plugin
  ("echo"), the time from the queue handing out the job to it receiving the
  result, p50 and p99. The floor beside it: the journal's two durable writes
  alone (agent_journal_bench on the same file system), and the ratio.
idle: a connected base whose queue holds each poll 25 s: CPU seconds per hour
  and RSS at the start and the end of the run (RSS must not grow).

Job overhead, 2-core pin, load 5-8: p50 51-77 ms, p99 93-101 ms while the fake
queue let Nagle hold each reply's body for the delayed ACK (~40 ms); with
the fake's nodelay: p50 6.7-7.9 ms, p99 10.8-11.9 ms (journal floor p50
1.0-1.6 ms). The base opened a new TLS connection for each request (241 for
120 jobs), which a kept-alive connection saves: with it and the next job in
the result's answer, 300 jobs at load 7: p50 2.1-2.3 ms, p99 3.2-3.4 ms
(floor p50 1.0-1.2 ms, p99 1.4 ms).

Usage: tools/bench/agent_bench.py [--jobs 1000] [--idle-seconds 600] [--build DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "process"))

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(root, "build", "default"))
ap.add_argument("--jobs", type=int, default=1000)
ap.add_argument("--idle-seconds", type=int, default=600)
ap.add_argument("--hold", type=float, default=25.0)
args = ap.parse_args()
os.environ.setdefault("OSTREL_BUILD_DIR", args.build)

from agentbase import AgentQueue, Base, TestCA, install_test_plugin  # noqa: E402


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    with open("/proc/%d/status" % pid) as f:
        rss = [int(line.split()[1]) for line in f if line.startswith("VmRSS:")][0]
    return cpu, rss


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


tmp = tempfile.mkdtemp(prefix="ostrel-agent-bench-")
try:
    ca = TestCA(os.path.join(tmp, "ca"))

    # Job overhead.
    if args.jobs:
        queue = AgentQueue(ca, hold=5.0, nodelay=True)
        state = os.path.join(tmp, "jobs")
        install_test_plugin(state, "tester", "echo")
        base = Base(state, queue, ca)
        base.enable_plugin("tester")
        config = base.configure(True, "bench")
        peer = base.status()["peer"]
        queue.wait_for(lambda: queue.polls(), "a poll")

        def one():
            job = queue.give_job(queue.make_job(peer, config["session"], {
                "op": "plugin.call", "plugin": {"id": "tester", "op": "echo"}}))
            queue.wait_for(lambda: queue.results.get(job["id"]), "a result")
            handed = [t for t, j in queue.handed if j["id"] == job["id"]][0]
            result = [r.time for r in queue.requests("result") if r.body["job"] == job["id"]][0]
            return (result - handed) * 1000

        for _ in range(20):  # the plugin process starts on the first
            one()
        times = [one() for _ in range(args.jobs)]
        base.quit()
        queue.close()
        floor = subprocess.run([os.path.join(args.build, "tools", "bench", "agent_journal_bench"),
                                os.path.join(tmp, "floor"), str(args.jobs)],
                               check=True, capture_output=True, text=True).stdout.strip()
        floor_p50 = float(floor.split("p50=")[1].split()[0])
        p50, p99 = pct(times, 50), pct(times, 99)
        print("job overhead over %d plugin.call jobs: p50 %.2f ms, p99 %.2f ms, mean %.2f ms"
              % (len(times), p50, p99, statistics.mean(times)))
        print("floor: %s" % floor)
        print("ratio p50 / floor p50: %.1f" % (p50 / floor_p50 if floor_p50 else float("inf")))
        sys.stdout.flush()

    # Idle cost.
    if args.idle_seconds:
        queue = AgentQueue(ca, hold=args.hold, nodelay=True)
        state = os.path.join(tmp, "idle")
        base = Base(state, queue, ca)
        base.configure(True, "idle")
        base.wait_state("connected")
        time.sleep(5)
        cpu0, rss0 = proc_stat(base.proc.pid)
        t0 = time.monotonic()
        samples = [rss0]
        while time.monotonic() - t0 < args.idle_seconds:
            time.sleep(min(30, args.idle_seconds))
            samples.append(proc_stat(base.proc.pid)[1])
        cpu1, rss1 = proc_stat(base.proc.pid)
        elapsed = time.monotonic() - t0
        polls = len(queue.polls())
        print("idle %.0f s (poll held %.0f s, %d polls): CPU %.2f s/hour, RSS start %d KiB, end %d KiB, max %d KiB"
              % (elapsed, args.hold, polls, (cpu1 - cpu0) * 3600 / elapsed, rss0, rss1, max(samples)))
        print("RSS samples every 30 s (KiB): %s" % " ".join(str(x) for x in samples))
        base.quit()
        queue.close()
finally:
    shutil.rmtree(tmp, ignore_errors=True)
