// Process trees, read from /proc: the processes that descend from a given
// one, and signals to them that can never reach a process that took over a
// freed process id.
//
// Used by the plugin keeper and by plugins that contain what they start (the
// programs plugin). Linux only; no state of its own.
//
// Thread safety: stateless; the functions may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "core/process/launch.h"

namespace ostrel::process::proctree {

// The signal that carries out action.
int signalNumber(StopAction action);

// One process as /proc showed it.
struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;      // 'Z' for a process that has ended and awaits its parent
  uint64_t start = 0;  // start time in clock ticks after boot: tells a reused id apart
};

// Every process visible in /proc at about one moment (the entries are read
// one by one, so a process may change between two of them).
std::vector<Proc> snapshot();
// The processes of all whose parent chain leads to root, root excluded.
std::vector<Proc> descendants(const std::vector<Proc>& all, pid_t root);
// The entry for pid, read now; false when it does not exist.
bool read(pid_t pid, Proc& out);

// Sends sig to p if p still is the process that was read: a child of the
// caller is signalled by id (its id stays the caller's until reaped), any
// other through a pidfd after checking that the id still names a process
// with p's start time. True when the signal was sent.
bool signal(const Proc& p, int sig);

// Sends sig to every live process below root (root excluded). Returns how
// many were signalled.
int signalDescendants(pid_t root, int sig);

}  // namespace ostrel::process::proctree
