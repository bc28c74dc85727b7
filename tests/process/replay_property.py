"""The replay property: against a hostile, replaying agent queue, no job the
plugin base accepted ever runs a second time, and no reply that reached the
base's disk is lost.

The queue here is scripted to do what a buggy or at-least-once queue may do:
on every poll, and with the answer to every result that asks for the next
job, it hands out a new job, or re-offers any job it ever handed out, in upper, lower or mixed letter case, with `created` and `expires`
changed (to now, hours back, five minutes ahead, zero), or answers nothing. It
takes every result and sometimes answers a poll late. The base is killed
with SIGKILL at random moments (or right as the queue takes a result), and
restarted on the same state directory with its wall clock stepped forward
or back by up to a day (libfaketime). The test plugin appends each job id
to a file whenever it runs.

Checked after every round: no job id (in any letter case) ran twice, and
every reply the queue received for one id was the same. At the end the base
runs undisturbed until its journal is empty, and every job that ran has its
reply at the queue.

    python3 replay_property.py --rounds 500 [--seed N]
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

from agentbase import AgentQueue, Base, TestCA, install_test_plugin, run_counts, now_ms, wait_until
import agentqueue as aq
from test_agent import faketime_env

PLUGIN = "tester"
DAY = 86400 * 1000
HOUR = 3600 * 1000
OFFSETS = [None, None, "+1d", "-1d", "+7h", "-3h", "+25h"]


class HostileQueue:
    """The scripted queue's poll and result behaviour (the fake queue checks
    every envelope as usual)."""

    def __init__(self, queue, rnd, peer, session, runs_file):
        self.queue, self.rnd = queue, rnd
        self.peer, self.session, self.runs_file = peer, session, runs_file
        self.lock = threading.Lock()
        self.ever = []           # every job handed out at least once, as first made
        self.new_left = 0        # new jobs this round may still hand out
        self.active = False      # between rounds the queue only answers null
        self.kill_on_result = None
        self.stats = collections.Counter()
        queue.handler = self.handle

    def new_job(self):
        job = self.queue.make_job(self.peer, self.session, {"op": "plugin.call", "plugin": {
            "id": PLUGIN, "op": "record", "data": {"file": self.runs_file, "ms": self.rnd.randint(0, 30)}}},
            expires_in_ms=2 * DAY)
        self.ever.append(job)
        return job

    def replay(self):
        job = json.loads(json.dumps(self.rnd.choice(self.ever)))
        case = self.rnd.choice(["same", "upper", "mixed", "lower"])
        if case == "upper":
            job["id"] = job["id"].upper()
        elif case == "mixed":
            job["id"] = "".join(c.upper() if self.rnd.random() < 0.5 else c for c in job["id"])
        job["command"]["id"] = job["id"]
        now = now_ms()
        # A queue dates its jobs by its own clock: never more than the
        # envelope's skew (5 minutes) ahead of it.
        job["created"] = self.rnd.choice([job["created"], now, now - 7 * HOUR, now - HOUR, now + 5 * 60000, 0])
        job["expires"] = self.rnd.choice([job["expires"], now + 60000, now + 3 * DAY])
        self.stats["replays (%s case)" % case] += 1
        return job

    def handle(self, rec):
        if rec.action == "result":
            with self.queue.lock:
                self.queue.results.setdefault(rec.body["job"].lower(), []).append(rec.body["reply"])
                self.queue.lock.notify_all()
            kill = self.kill_on_result
            if kill and self.rnd.random() < 0.5:
                self.kill_on_result = None
                kill()
            if not rec.wants_next:
                return aq.answer_null()
            job = self.pick()
            if job is not None:
                self.stats["jobs with a result's answer"] += 1
            return aq.answer_next(job)
        if rec.action == "disable":
            return aq.answer_null()
        job = self.pick()
        if job is None:
            time.sleep(0.05)
            return aq.answer_null()
        return aq.answer_job(job)

    def pick(self):
        """A new job, a replayed one, or None."""
        with self.lock:
            r = self.rnd.random() if self.active else 1.0
            if r < 0.45 and self.new_left > 0:
                self.new_left -= 1
                job = self.new_job()
                self.stats["new jobs"] += 1
            elif r < 0.75 and self.ever:
                job = self.replay()
            else:
                job = None
        return job


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rnd = random.Random(seed)

    tmp = tempfile.mkdtemp(prefix="ostrel-replay-")
    ca = TestCA(os.path.join(tmp, "ca"), valid_days=(3, 3))
    queue = AgentQueue(ca, hold=0.2, max_skew_ms=3 * DAY)
    state = os.path.join(tmp, "state")
    runs_file = os.path.join(tmp, "runs.log")
    install_test_plugin(state, PLUGIN, "record")

    base = Base(state, queue, ca)
    base.enable_plugin(PLUGIN)
    config = base.configure(True, "replay property")
    peer = base.status()["peer"]
    hostile = HostileQueue(queue, rnd, peer, config["session"], runs_file)
    current = {"base": base}
    kill_lock = threading.Lock()

    def kill_now():
        with kill_lock:
            b = current["base"]
            if b.proc.poll() is None:
                b.proc.send_signal(signal.SIGKILL)

    failures = []
    stats = collections.Counter()
    started = time.monotonic()
    for round_no in range(args.rounds):
        base = current["base"]
        base.wait_state("connected", deadline=60)
        with hostile.lock:
            hostile.new_left = rnd.randint(1, 3)
            hostile.active = True
        if rnd.random() < 0.3:
            hostile.kill_on_result = kill_now
            stats["kill as a result is taken"] += 1
        delay = rnd.uniform(0.05, 2.0)
        timer = threading.Timer(delay, kill_now)
        timer.daemon = True
        timer.start()
        base.proc.wait(timeout=60)
        timer.cancel()
        with hostile.lock:
            hostile.active = False
        hostile.kill_on_result = None
        base.kill()

        counts = run_counts(runs_file)
        twice = [i for i, c in counts.items() if c > 1]
        if twice:
            failures.append("round %d: ran twice: %s" % (round_no, twice))
        with queue.lock:
            for jid, replies in queue.results.items():
                if any(json.dumps(r, sort_keys=True) != json.dumps(replies[0], sort_keys=True) for r in replies):
                    failures.append("round %d: different replies for %s: %r" % (round_no, jid, replies))
        if failures:
            break

        offset = rnd.choice(OFFSETS)
        stats["restart clock %s" % (offset or "true")] += 1
        with kill_lock:
            current["base"] = Base(state, queue, ca, extra_env=faketime_env(offset) if offset else None)

    # Undisturbed at the end: every stored reply goes out.
    base = current["base"]
    if not failures:
        with hostile.lock:
            hostile.new_left = 0
            hostile.active = False
        queue.handler = lambda rec: (hostile.handle(rec) if rec.action == "result" else aq.answer_null())
        journal = os.path.join(state, "journal")
        try:
            wait_until(lambda: base.status()["state"] == "connected" and not os.listdir(journal), "an empty journal",
                       deadline=120)
        except AssertionError as e:
            failures.append(str(e))
        counts = run_counts(runs_file)
        lost = [i for i in counts if i not in queue.results]
        if lost:
            failures.append("replies lost for jobs that ran: %s" % lost)
        if any(c > 1 for c in counts.values()):
            failures.append("ran twice: %s" % [i for i, c in counts.items() if c > 1])

    elapsed = time.monotonic() - started
    base.kill()
    queue.close()
    counts = run_counts(runs_file)
    print("seed %d, %d rounds in %.1f s" % (seed, args.rounds, elapsed))
    for k, v in sorted((stats + hostile.stats).items()):
        print("  %-40s %d" % (k, v))
    print("  %-40s %d" % ("jobs that ran", len(counts)))
    print("  %-40s %d" % ("jobs handed out (distinct)", len(hostile.ever)))
    print("  %-40s %d" % ("duplicate runs", sum(1 for c in counts.values() if c > 1)))
    print("  %-40s %d" % ("replies received", sum(len(r) for r in queue.results.values())))
    print("  %-40s %d" % ("envelopes refused by the queue", len(queue.violations)))
    if queue.violations:
        failures.append("the queue refused envelopes: %r" % queue.violations[:3])
    if args.keep:
        print("kept", tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
