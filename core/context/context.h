// Cancellation and deadlines, after Go's context.
//
// A Context is a cheap handle to shared state. It is done when it or any
// parent is cancelled or its deadline passes; err() then reads
// "context canceled" or "context deadline exceeded". Blocking operations that
// can be cancelled take a Context and watch done()/wait().
//
// Thread safety: every member may be called from any thread. cancel() is
// idempotent. Callbacks registered with onDone run exactly once, on the thread
// that cancels (or immediately, on the caller's thread, when already done);
// they must not block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/errors/error.h"

namespace ostrel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context background();
  // A child that is done when cancel() is called or the parent is done.
  static Context withCancel(const Context& parent);
  // A child that is also done at the deadline.
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  void cancel() const;
  bool done() const;
  // Empty while not done; afterwards the reason.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done or until the timeout passes; returns done().
  bool wait(Clock::duration timeout) const;
  void wait() const;

  // Registers a callback that runs once when the context is done. Returns an id
  // for removeOnDone; 0 when the callback already ran.
  uint64_t onDone(std::function<void()> callback) const;
  void removeOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The canonical texts.
extern const char* const kContextCanceled;          // "context canceled"
extern const char* const kContextDeadlineExceeded;  // "context deadline exceeded"

}  // namespace ostrel
