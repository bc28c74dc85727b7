// The exit state a containment shares with its wait task: what the shared
// part of the containment (containment.cpp) and the platform part both see.
#pragma once

#include <condition_variable>

#include "core/sync/mutex.h"
#include "foundation/plugin/containment.h"

namespace ostrel::plugin {

// mu is a leaf lock.
struct Containment::ExitState {
  sync::Mutex mu;
  std::condition_variable cv;
  process::ProcessId keeper = 0;  // keeper_; set before the wait task starts, then fixed
  // The waited-for process has ended and been reaped, and what it held with
  // it: its id is free again.
  bool ended GUARDED_BY(mu) = false;
};

}  // namespace ostrel::plugin
