// Stopping a program: on an interrupt signal (SIGINT or SIGTERM on POSIX) or
// on request.
//
// While a Watch lives, the first interrupt signal cancels its Context; so does
// stop(). Whoever runs the program either waits in wait() or hands context()
// to the parts that must end with it. Destroying the Watch restores the
// default actions, so a later signal ends the process as usual.
//
// Thread safety: one Watch at a time per process (the signal handler reaches
// it through process-wide state); create and destroy it on one thread.
// context(), stop(), wait() and signal() may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/context/context.h"

namespace ostrel::stop {

class Watch {
 public:
  // Watches for the signals from now on; ctx is cancelled by the first one.
  explicit Watch(Context ctx);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const Context& context() const { return ctx_; }
  // Ends the watch as a signal would, naming no signal.
  void stop() const { ctx_.cancel(); }
  // Blocks until the context is done; returns signal().
  std::string wait() const;
  // From now on a hang-up signal (SIGHUP on POSIX; none elsewhere) calls fn
  // on the watch's thread instead of ending the program: a service re-reads
  // its settings. Set once, before the signal may come.
  void onHangup(std::function<void()> fn);
  // The description of the signal that ended the watch (e.g. "Interrupt",
  // "Terminated"); empty while none has, and when the end came otherwise.
  std::string signal() const;

 private:
  Context ctx_;
  std::thread thread_;
  uint64_t onDone_ = 0;
  std::atomic<int> signal_{0};
  std::function<void()> onHangup_;
  std::atomic<bool> hangupSet_{false};
};

}  // namespace ostrel::stop
