/*
 * Implements cancellation as a tree of shared states: a child holds its parent strongly, while the
 * parent reaches the child only through a callback with a weak pointer. Cancelling or timing out a
 * state marks it done, wakes its waiters and runs its callbacks, which finish the children in turn
 * and pass on whether a deadline was the cause. Deadlines that have not yet passed go to a shared
 * timer thread, which finishes the state when the time comes.
 */
#include "core/context/context.h"
#include "core/sync/mutex.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

const char* const kContextCanceled = "context canceled";
const char* const kContextDeadlineExceeded = "context deadline exceeded";

// Deadlines are enforced by one timer thread shared by all contexts, started on
// first use. Lock order: a context's mutex is never held while calling into
// another context or the timer; callbacks run with no lock held.
namespace {

// Entries hold states weakly, so a pending deadline does not keep an abandoned context alive; its
// entry stays in the map until its time and is then dropped without firing.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void add(Context::Clock::time_point at, std::weak_ptr<Context::State> s, std::function<void(std::shared_ptr<Context::State>)> fire) {
    sync::Lock lock(mu_);
    entries_.emplace(at, Entry{std::move(s), std::move(fire)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<Context::State> state;
    std::function<void(std::shared_ptr<Context::State>)> fire;
  };
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    sync::UniqueLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      auto it = entries_.begin();
      // Every wake-up leads back to the earliest entry, which covers spurious wake-ups as well as
      // a newly added deadline that is sooner.
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock.native(), it->first);
        continue;
      }
      Entry e = std::move(it->second);
      entries_.erase(it);
      // fire runs callbacks that may create another deadline context, and add() takes this same
      // mutex.
      lock.unlock();
      if (auto s = e.state.lock()) e.fire(s);
      lock.lock();
    }
  }
  sync::Mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace

struct Context::State {
  sync::Mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  bool deadlineHit GUARDED_BY(mu) = false;
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  // Starts at 1 because onDone returns 0 for a callback that already ran.
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Keeps the parent's registration alive so it can be removed on destruction.
  std::shared_ptr<State> parent;
  uint64_t parentCallback = 0;

  // The first call fixes the reason; later ones return at the done check, so a timer firing after
  // cancel() changes nothing.
  void finish(bool byDeadline) {
    std::map<uint64_t, std::function<void()>> run;
    {
      sync::Lock lock(mu);
      if (done) return;
      done = true;
      deadlineHit = byDeadline;
      // Callbacks are taken out here and run after the lock is released, since a child's callback
      // locks this same mutex to read deadlineHit.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : run) f();
  }

  ~State() {
    if (parent && parentCallback) {
      sync::Lock lock(parent->mu);
      parent->callbacks.erase(parentCallback);
    }
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  std::optional<Clock::time_point> inherited;
  {
    sync::Lock lock(parent.s_->mu);
    inherited = parent.s_->deadline;
  }
  {
    sync::Lock lock(s->mu);  // nobody else knows s yet: uncontended
    s->deadline = inherited;
  }
  std::weak_ptr<State> weak = s;
  // If the parent is already done, the callback finishes s right here and id is 0, so the
  // destructor has nothing to erase.
  uint64_t id = Context(parent.s_).onDone([weak] {
    if (auto child = weak.lock()) {
      bool byDeadline;
      {
        sync::Lock lock(child->parent->mu);
        byDeadline = child->parent->deadlineHit;
      }
      child->finish(byDeadline);
    }
  });
  s->parentCallback = id;
  return Context(s);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  {
    sync::Lock lock(c.s_->mu);
    // With a parent due in 5 s and a request for 10 s, the child keeps 5 s and gets no timer
    // entry; the parent's callback ends it.
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // parent's is sooner
    c.s_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    c.s_->finish(true);
    return c;
  }
  DeadlineTimer::get().add(deadline, c.s_, [](std::shared_ptr<State> s) { s->finish(true); });
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { s_->finish(false); }

bool Context::done() const {
  sync::Lock lock(s_->mu);
  return s_->done;
}

std::optional<Error> Context::err() const {
  sync::Lock lock(s_->mu);
  if (!s_->done) return std::nullopt;
  return s_->deadlineHit ? Error::of(Errc::deadlineExceeded, kContextDeadlineExceeded) : Error::of(Errc::canceled, kContextCanceled);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  sync::Lock lock(s_->mu);
  return s_->deadline;
}

bool Context::wait(Clock::duration timeout) const {
  sync::UniqueLock lock(s_->mu);
  return s_->cv.wait_for(lock.native(), timeout, [&]() REQUIRES(s_->mu) { return s_->done; });
}

void Context::wait() const {
  sync::UniqueLock lock(s_->mu);
  s_->cv.wait(lock.native(), [&]() REQUIRES(s_->mu) { return s_->done; });
}

uint64_t Context::onDone(std::function<void()> callback) const {
  {
    sync::Lock lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  // Runs outside the lock so that the callback can itself use this context.
  callback();
  return 0;
}

void Context::removeOnDone(uint64_t id) const {
  if (!id) return;
  sync::Lock lock(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace ostrel
