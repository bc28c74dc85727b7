#!/usr/bin/env python3
"""Memory under hostile local connections: the console's RSS before, at the
peak of and after a burst of connections that announce large bodies behind
a wrong Host header (each sends its header, then pushes body bytes until the
server stops taking them or the amount is sent).

Usage: tools/bench/hostile_bench.py [--bin PATH-TO-ostrel-center] [--connections N] [--push BYTES]"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser()
ap.add_argument("--bin", default=os.path.join(root, "build/default/foundation/cmd/ostrel-center/ostrel-center"))
ap.add_argument("--connections", type=int, default=200)
ap.add_argument("--push", type=int, default=2 << 20)
args = ap.parse_args()


def memory_kb(pid):
    """RSS, and PSS/USS (private) from smaps_rollup."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:", "Private_Clean:", "Private_Dirty:"):
                out[parts[0][:-1]] = int(parts[1])
    out["Uss"] = out.pop("Private_Clean", 0) + out.pop("Private_Dirty", 0)
    return out


def hostile(port, push, done):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"POST /api/config HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 16000000\r\n"
                  b"Expect: 100-continue\r\n\r\n")
        chunk = b"x" * 65536
        sent = 0
        while sent < push:
            s.sendall(chunk)
            sent += len(chunk)
        s.recv(4096)
        s.close()
    except OSError:
        pass
    finally:
        done.append(1)


tmp = tempfile.mkdtemp(prefix="ostrel-hostile-")
try:
    p = subprocess.Popen([args.bin, "--headless", "--state", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ep = os.path.join(tmp, "center-endpoint.json")
    while not os.path.exists(ep):
        time.sleep(0.01)
    port = int(json.load(open(ep))["url"].rsplit(":", 1)[1])
    time.sleep(0.5)
    idle = memory_kb(p.pid)
    done = []
    threads = [threading.Thread(target=hostile, args=(port, args.push, done)) for _ in range(args.connections)]
    for t in threads:
        t.start()
    peak = 0
    while len(done) < len(threads):
        peak = max(peak, memory_kb(p.pid)["Rss"])
        time.sleep(0.005)
    for t in threads:
        t.join()
    # The clients are done; the server may still be reading what they sent.
    settle = time.monotonic() + 3.0
    while time.monotonic() < settle:
        peak = max(peak, memory_kb(p.pid)["Rss"])
        time.sleep(0.005)
    after = memory_kb(p.pid)
    p.terminate()
    p.wait()
    mb = lambda kb: kb / 1024
    print("%d hostile connections, %d bytes pushed each (%s)" % (args.connections, args.push, args.bin))
    print("  idle:  RSS %.1f MB, PSS %.1f MB, USS %.1f MB" % (mb(idle["Rss"]), mb(idle["Pss"]), mb(idle["Uss"])))
    print("  peak:  RSS %.1f MB" % mb(peak))
    print("  after: RSS %.1f MB, PSS %.1f MB, USS %.1f MB" % (mb(after["Rss"]), mb(after["Pss"]), mb(after["Uss"])))
finally:
    shutil.rmtree(tmp, ignore_errors=True)
