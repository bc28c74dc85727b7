// An injectable clock for rules that count time (ages, back-off, time-outs).
//
// Production code takes a Clock& and asks it for the wall time (Unix
// milliseconds) and for sleeps; tests pass a FakeClock and advance it, so
// such rules run without waiting real seconds.
//
// Thread safety: both implementations may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/context/context.h"
#include "core/sync/mutex.h"

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in Unix milliseconds.
  virtual int64_t nowMillis() = 0;
  // Sleeps for d or until ctx is done; returns false when ctx ended the sleep.
  virtual bool sleep(const Context& ctx, std::chrono::milliseconds d) = 0;
  // The process-wide real clock.
  static Clock& real();
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t startMillis = 1765000000000) : now_(startMillis) {}
  int64_t nowMillis() override;
  // Blocks until advance() moves time past the wake-up point, or ctx is done.
  bool sleep(const Context& ctx, std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);
  // Number of sleeps currently waiting; lets a test wait for a sleeper.
  int sleepers();

 private:
  sync::Mutex mu_;  // guards now_ and sleepers_
  std::condition_variable cv_;
  int64_t now_ GUARDED_BY(mu_);
  int sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel
