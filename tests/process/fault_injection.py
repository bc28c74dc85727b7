"""Fault injection: the proof that the plugin base never runs a job twice and
never loses a reply it has stored.

Each round hands one plugin.call job to the real base (through the fake agent
queue) and kills the base with SIGKILL at a random moment of its handling:
from before the accepted entry is written, through the plugin's run and the
journaling of its reply, to just after the queue has taken the result and
before the entry is replaced by the delivered record. The base is then
restarted on the same state directory. The queue behaves as a sound queue
does: a job whose result it never got is offered again. The test plugin
appends the job id to a file on every run.

Checked after every round: no job id ran twice; the job ended with its real
reply (and ran exactly once) or with "uncertain" (and ran at most once); every
reply that reached the queue more than once was the same reply; and every
round ends with a reply, so none was lost while on disk. Every
`--replay-every` rounds the queue also replays an already delivered job, which
must be refused.

    python3 fault_injection.py --rounds 200 [--seed N]
"""

import argparse
import collections
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

from agentbase import AgentQueue, Base, TestCA, install_test_plugin, run_counts, wait_until

PLUGIN = "tester"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--replay-every", type=int, default=10)
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rnd = random.Random(seed)

    tmp = tempfile.mkdtemp(prefix="ostrel-fault-")
    ca = TestCA(os.path.join(tmp, "ca"))
    queue = AgentQueue(ca, hold=0.2)
    state = os.path.join(tmp, "state")
    runs_file = os.path.join(tmp, "runs.log")
    install_test_plugin(state, PLUGIN, "record")

    base = Base(state, queue, ca)
    base.enable_plugin(PLUGIN)
    config = base.configure(True, "fault injection")
    peer = base.status()["peer"]
    session = config["session"]

    stats = collections.Counter()
    kill_lock = threading.Lock()
    current = {"base": base}
    delivered_jobs = []

    def kill_later(delay):
        def fire():
            with kill_lock:
                b = current["base"]
                if b.proc.poll() is None:
                    b.proc.send_signal(signal.SIGKILL)
        t = threading.Timer(delay, fire)
        t.daemon = True
        t.start()

    failures = []
    started = time.monotonic()
    for rnd_no in range(args.rounds):
        base = current["base"]
        queue.wait_for(lambda: base.proc.poll() is None and queue.polls() and base.status()["state"] == "connected",
                       "a connected base")
        ms = rnd.randint(0, 40)
        job = queue.make_job(peer, session, {"op": "plugin.call", "plugin": {
            "id": PLUGIN, "op": "record", "data": {"file": runs_file, "ms": ms}}})
        jid = job["id"]
        # Where to strike: after the hand-out (anywhere from before the
        # accepted entry to after the reply is journaled), or right after the
        # queue took the result (before the delivered record replaces the
        # entry).
        if rnd.random() < 0.7:
            phase, delay = "after hand-out", rnd.uniform(0, (ms + 150) / 1000.0)
            queue.on_result = None
            queue.on_hand_out = lambda j, d=delay: kill_later(d) if j["id"] == jid else None
        else:
            phase, delay = "after result", rnd.uniform(0, 0.004)
            queue.on_hand_out = None
            queue.on_result = lambda i, r, d=delay: kill_later(d) if i == jid else None
        stats[phase] += 1
        if os.environ.get("FI_DEBUG"): print(rnd_no, phase, "%.1f ms" % (delay * 1000), ms)
        queue.give_job(job)
        base.proc.wait(timeout=60)
        queue.on_hand_out = queue.on_result = None
        base.kill()

        before = len(queue.requests())
        with kill_lock:
            base = current["base"] = Base(state, queue, ca)
        first = queue.wait_for(lambda: queue.requests()[before:] and queue.requests()[before], "the first request")
        if os.environ.get("FI_DEBUG"): print("  first", first.action, jid in queue.results, run_counts(runs_file)[jid])
        if first.action == "result":
            stats["stored reply delivered after restart"] += 1
        elif jid not in queue.results:
            # Not accepted before the kill: a sound queue offers it again.
            queue.give_job(job)
            stats["offered again"] += 1
        try:
            queue.wait_for(lambda: queue.results.get(jid), "the reply of " + jid, deadline=60)
        except AssertionError as e:
            failures.append("round %d (%s): %s" % (rnd_no, phase, e))
            break

        replies = queue.results[jid]
        counts = run_counts(runs_file)
        if any(c > 1 for c in counts.values()):
            failures.append("round %d (%s): a job ran twice: %s" % (rnd_no, phase, [k for k, c in counts.items() if c > 1]))
        if any(json.dumps(r, sort_keys=True) != json.dumps(replies[0], sort_keys=True) for r in replies):
            failures.append("round %d (%s): different replies for one job: %r" % (rnd_no, phase, replies))
        reply = replies[0]
        if reply.get("ok") and reply.get("data") == {"ran": jid}:
            stats["real reply"] += 1
            if counts[jid] != 1:
                failures.append("round %d (%s): real reply but %d runs" % (rnd_no, phase, counts[jid]))
        elif reply.get("code") == "uncertain" and not reply.get("ok"):
            stats["uncertain"] += 1
            stats["uncertain, ran %d" % counts[jid]] += 1
        else:
            failures.append("round %d (%s): unexpected reply %r" % (rnd_no, phase, reply))
        if len(replies) > 1:
            stats["reply delivered more than once"] += 1
        delivered_jobs.append(job)

        if args.replay_every and (rnd_no + 1) % args.replay_every == 0:
            old = rnd.choice(delivered_jobs)
            if old["expires"] > time.time() * 1000 + 5000:
                base.wait_state("connected", deadline=60)
                queue.give_job(dict(old))
                s = base.wait_state("execution_error", deadline=60)
                if s["error"] != "accepted command will not execute twice":
                    failures.append("round %d: replay answered %r" % (rnd_no, s["error"]))
                stats["replays refused"] += 1
        if failures:
            break

    elapsed = time.monotonic() - started
    current["base"].kill()
    queue.close()
    counts = run_counts(runs_file)
    duplicates = sum(1 for c in counts.values() if c > 1)
    lost = sum(1 for j in delivered_jobs if j["id"] not in queue.results)
    print("seed %d, %d rounds in %.1f s" % (seed, len(delivered_jobs), elapsed))
    for k in sorted(stats):
        print("  %-40s %d" % (k, stats[k]))
    print("  %-40s %d" % ("duplicate runs", duplicates))
    print("  %-40s %d" % ("lost replies", lost))
    print("  %-40s %d" % ("envelopes refused by the queue", len(queue.violations)))
    if queue.violations:
        failures.append("the queue refused envelopes: %r" % queue.violations[:3])
    if not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print("kept", tmp)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
