// Watching for the interrupt signals (SIGINT, SIGTERM).
//
// While a SignalWatch lives, the first such signal cancels the given context.
// Destroying it (or the context ending) stops the watch and restores the
// default actions, so a later signal ends the process as usual.
//
// Thread safety: one watch at a time per process; create and destroy it on
// the main thread.
#pragma once

#include <thread>

#include "core/context/context.h"

namespace ostrel::application {

class SignalWatch {
 public:
  explicit SignalWatch(Context ctx);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  Context ctx_;
  std::thread thread_;
  uint64_t onDone_ = 0;
};

}  // namespace ostrel::application
