#!/usr/bin/env python3
"""Console benchmark: start-up time to the endpoint file, idle memory, and
request rates of GET /api/meta and GET /app.js under wrk (keep-alive) beside
nginx serving a static file of the same size as app.js, in one run.

Usage: tools/bench/console_bench.py [--bin DIR] [--runs N] [--seconds S]
Needs wrk and nginx (OSTREL_BENCH_DEPS=1 bash tools/install-deps.sh)."""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("--bin", default=os.path.join(root, "build/default/foundation/cmd"))
ap.add_argument("--runs", type=int, default=20)
ap.add_argument("--seconds", type=int, default=5)
ap.add_argument("--threads", type=int, default=2)
ap.add_argument("--connections", type=int, default=16)
args = ap.parse_args()
center = os.path.join(args.bin, "ostrel-center", "ostrel-center")
tmp = tempfile.mkdtemp(prefix="ostrel-bench-")


def start(state):
    t0 = time.perf_counter()
    p = subprocess.Popen([center, "--headless", "--state", state], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ep = os.path.join(state, "center-endpoint.json")
    while not os.path.exists(ep):
        if p.poll() is not None:
            raise SystemExit("program exited early")
        time.sleep(0.0002)
    return p, time.perf_counter() - t0, json.load(open(ep))


def memory_kb(pid):
    """RSS, PSS (shared pages divided among their users) and USS (pages of
    this process alone: what it costs), from smaps_rollup."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:", "Private_Clean:", "Private_Dirty:"):
                out[parts[0][:-1]] = int(parts[1])
    out["Uss"] = out.pop("Private_Clean", 0) + out.pop("Private_Dirty", 0)
    return out


def memory_text(m):
    return "RSS %.1f MB, PSS %.1f MB, USS %.1f MB" % (m["Rss"] / 1024, m["Pss"] / 1024, m["Uss"] / 1024)


def wrk(url, headers=()):
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", "%ds" % args.seconds]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = re.search(r"Latency\s+(\S+)", out).group(1)
    return rate, lat


try:
    times = []
    for i in range(args.runs):
        p, dt, _ = start(os.path.join(tmp, "s%d" % i))
        times.append(dt * 1000)
        p.terminate()
        p.wait()
    p, _, ep = start(os.path.join(tmp, "main"))
    time.sleep(1.0)  # let it settle before reading idle memory
    idle = memory_kb(p.pid)
    token = ep["token"]
    app_js = subprocess.run(["curl", "-s", ep["url"] + "/app.js", "-H", "X-Ostrel-Token: " + token], capture_output=True).stdout
    meta_rate, meta_lat = wrk(ep["url"] + "/api/meta", ["X-Ostrel-Token: " + token])
    app_rate, app_lat = wrk(ep["url"] + "/app.js", ["Cookie: ostrel_local=" + token])
    busy = memory_kb(p.pid)
    p.terminate()
    p.wait()

    www = os.path.join(tmp, "www")
    os.makedirs(www)
    with open(os.path.join(www, "app.js"), "wb") as f:
        f.write(app_js)
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 1; daemon off; pid %(t)s/nginx.pid; error_log %(t)s/error.log;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 1000000;
  server { listen 127.0.0.1:18099; root %(w)s; } }
""" % {"t": tmp, "w": www})
    ng = subprocess.Popen(["nginx", "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    ng_rate, ng_lat = wrk("http://127.0.0.1:18099/app.js")
    ng.send_signal(signal.SIGQUIT)
    ng.wait()

    print("start to endpoint file: median %.1f ms, min %.1f ms, max %.1f ms over %d runs" % (statistics.median(times), min(times), max(times), len(times)))
    print("idle: %s" % memory_text(idle))
    print("after load: %s" % memory_text(busy))
    print("wrk -t%d -c%d -d%ds, keep-alive:" % (args.threads, args.connections, args.seconds))
    print("  GET /api/meta   %10.0f req/s  (latency avg %s)" % (meta_rate, meta_lat))
    print("  GET /app.js     %10.0f req/s  (latency avg %s, %d bytes)" % (app_rate, app_lat, len(app_js)))
    print("  nginx static    %10.0f req/s  (latency avg %s, same bytes)" % (ng_rate, ng_lat))
    print("  /api/meta / nginx = %.2f;  /app.js / nginx = %.2f" % (meta_rate / ng_rate, app_rate / ng_rate))
finally:
    shutil.rmtree(tmp, ignore_errors=True)
