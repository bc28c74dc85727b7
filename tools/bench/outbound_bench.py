#!/usr/bin/env python3
"""Outbound benchmark, in one run:

1. Portal proxy overhead: GET /api/cloud/session through the console against
   the same call straight to the fake portal, one keep-alive connection each,
   sequential; prints p50/p90 latency of both, the added p50 (target < 0.5 ms)
   and the ratio of request rates.
2. Installing a 60 MiB package from the fake catalog through
   POST /api/plugin/install, against the floor: `curl` downloading the same
   file plus `sha256sum` of it (target <= 1.5x).

Usage: tools/bench/outbound_bench.py [--build DIR] [--requests N] [--runs N]
                                    [--only proxy|install]
Needs the default build (ostrel-center, ostrel-base, ostrel-release,
ostrel_test_plugin) and curl."""

import argparse
import http.client
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "testing", "fakes"))
sys.path.insert(0, os.path.join(root, "tests", "process"))
from catalog import FakeCatalog, pack, write_catalog  # noqa: E402
from portal import FakePortal, Reply  # noqa: E402
from tlsca import TestCA  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(root, "build", "default"))
ap.add_argument("--requests", type=int, default=3000)
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--only", choices=["proxy", "install"])
args = ap.parse_args()
os.environ["OSTREL_BIN_DIR"] = os.path.join(args.build, "foundation", "cmd")
from test_app import Instance  # noqa: E402

tmp = tempfile.mkdtemp(prefix="ostrel-outbound-bench-")
ca = TestCA(os.path.join(tmp, "ca"))
env = dict(ca.client_env(), DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/ostrel-bench-bus")


def timed_gets(conn, path, headers, n):
    lat = []
    t0 = time.perf_counter()
    for _ in range(n):
        s = time.perf_counter()
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit("unexpected status %d" % r.status)
        lat.append(time.perf_counter() - s)
    return lat, n / (time.perf_counter() - t0)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))]


def proxy_overhead():
    portal = FakePortal(ca)
    portal.script("GET", "/api/admin/session", body={"email": "ops@example.com"})
    center = Instance("center", os.path.join(tmp, "center"), "--portal", portal.url, env=env)
    try:
        direct = http.client.HTTPSConnection("127.0.0.1", portal.port, context=ca.client_context())
        through = http.client.HTTPConnection("127.0.0.1", center.port)
        hdr = {"X-Ostrel-Token": center.token, "Host": "127.0.0.1:%d" % center.port}
        timed_gets(direct, "/api/admin/session", {"Content-Type": "application/json"}, 200)  # warm up
        timed_gets(through, "/api/cloud/session", hdr, 200)
        d_lat, d_rate = timed_gets(direct, "/api/admin/session", {"Content-Type": "application/json"}, args.requests)
        # A fresh connection: the first one may have idled out meanwhile.
        through = http.client.HTTPConnection("127.0.0.1", center.port)
        timed_gets(through, "/api/cloud/session", hdr, 50)
        t_lat, t_rate = timed_gets(through, "/api/cloud/session", hdr, args.requests)
        ms = lambda x: x * 1000.0  # noqa: E731
        print("proxy: %d sequential keep-alive GETs each" % args.requests)
        print("  direct to the fake portal: p50 %.3f ms  p90 %.3f ms  %.0f req/s" % (ms(pct(d_lat, .5)), ms(pct(d_lat, .9)), d_rate))
        print("  through the console:       p50 %.3f ms  p90 %.3f ms  %.0f req/s" % (ms(pct(t_lat, .5)), ms(pct(t_lat, .9)), t_rate))
        print("  added p50 %.3f ms (target < 0.5 ms); rate ratio console/direct %.2f" % (ms(pct(t_lat, .5) - pct(d_lat, .5)), t_rate / d_rate))
    finally:
        center.kill()
        portal.close()


def install_time():
    work = os.path.join(tmp, "work")
    os.makedirs(work)
    exe = os.path.join(work, "plugin.exe")
    with open(os.path.join(args.build, "testing", "plugins", "ostrel_test_plugin"), "rb") as f:
        head = f.read()
    with open(exe, "wb") as f:  # an ELF executable padded with incompressible bytes
        f.write(head + os.urandom(60 * (1 << 20) - len(head)))
    pkg = pack(args.build, work, "bigdemo", exe)
    site = os.path.join(tmp, "site")
    write_catalog(args.build, os.path.join(site, "platform"), [pkg])
    server = FakeCatalog(ca, site)
    url = server.url + "/platform/catalog.json"
    pkg_url = server.url + "/platform/" + os.path.basename(pkg)
    size = os.path.getsize(pkg)
    installs, floors = [], []
    try:
        for i in range(args.runs):
            out = os.path.join(tmp, "dl.zip")
            t0 = time.perf_counter()
            subprocess.run(["curl", "-sS", "--fail", "--cacert", ca.ca_file, "-o", out, pkg_url], check=True)
            subprocess.run(["sha256sum", out], check=True, capture_output=True)
            floors.append(time.perf_counter() - t0)
            os.remove(out)

            base = Instance("base", os.path.join(tmp, "base%d" % i), "--catalog", url, env=env)
            try:
                server.clear()
                t0 = time.monotonic()
                status, _, body = base.api("POST", "/api/plugin/install", json.dumps({"id": "bigdemo"}))
                t1 = time.monotonic()
                installs.append(t1 - t0)
                pkg_req = server.seen()[-1]
                print("  run %d: catalog %.3f s, package download %.3f s, manager and reply %.3f s"
                      % (i + 1, pkg_req.at - t0, pkg_req.sent - pkg_req.at, t1 - pkg_req.sent))
                if status != 200:
                    raise SystemExit("install failed: %s" % body)
            finally:
                base.kill()
        f, t = statistics.median(floors), statistics.median(installs)
        print("install: %.1f MiB package, median of %d runs" % (size / (1 << 20), args.runs))
        print("  floor (curl + sha256sum): %.3f s" % f)
        print("  POST /api/plugin/install: %.3f s  = %.2fx the floor (target <= 1.5x)" % (t, t / f))
    finally:
        server.close()


try:
    if args.only != "install":
        proxy_overhead()
    if args.only != "proxy":
        install_time()
finally:
    shutil.rmtree(tmp, ignore_errors=True)
