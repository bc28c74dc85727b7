#!/usr/bin/env python3
"""Times a native-smoke start and measures the memory of the window.

Runs `<program> --native-smoke --state <tmp>` (under the X server of $DISPLAY;
use xvfb-run -a), samples the process tree every 20 ms, and prints:
  - the time from start to the smoke record, and to the program's exit;
  - the peak resident set (VmHWM) of every process of the tree, by name;
  - the peak of the tree's summed proportional set size (Pss), which counts
    shared pages once.

  xvfb-run -a -s "-screen 0 1400x1000x24" tests/window/bench_smoke.py \
      build/default/foundation/cmd/ostrel-center/ostrel-center [runs]
"""
import os
import subprocess
import sys
import tempfile
import time


def tree(root):
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def status(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        name = fields["Name"].strip()
        hwm = int(fields.get("VmHWM", "0 kB").split()[0])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            pss = sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        return name, hwm, pss
    except (OSError, KeyError, ValueError, IndexError):
        return None


def run(program):
    with tempfile.TemporaryDirectory() as state:
        record = os.path.join(state, "native-smoke.json")
        start = time.monotonic()
        p = subprocess.Popen([program, "--native-smoke", "--state", state],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peaks, peak_pss, t_record = {}, 0, None
        while p.poll() is None:
            total = 0
            for pid in tree(p.pid):
                s = status(pid)
                if not s:
                    continue
                name, hwm, pss = s
                key = (name, pid)
                peaks[key] = max(peaks.get(key, 0), hwm)
                total += pss
            peak_pss = max(peak_pss, total)
            if t_record is None and os.path.exists(record):
                t_record = time.monotonic() - start
            time.sleep(0.02)
        t_exit = time.monotonic() - start
        if p.returncode != 0:
            sys.exit(f"exit status {p.returncode}: {p.stderr.read().decode()}")
        return t_record, t_exit, peaks, peak_pss


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for i in range(runs):
        t_record, t_exit, peaks, peak_pss = run(program)
        by_name = {}
        for (name, _), hwm in peaks.items():
            by_name[name] = max(by_name.get(name, 0), hwm)
        print(f"run {i + 1}: smoke record after {t_record * 1000:.0f} ms, exit after {t_exit * 1000:.0f} ms")
        for name, hwm in sorted(by_name.items(), key=lambda kv: -kv[1]):
            print(f"  peak RSS {name:<24} {hwm / 1024:7.1f} MiB")
        print(f"  peak summed PSS of the tree  {peak_pss / 1024:7.1f} MiB")


if __name__ == "__main__":
    main()
