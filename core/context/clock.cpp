#include "core/context/clock.h"
#include "core/sync/mutex.h"

namespace ostrel {

namespace {
class RealClock : public Clock {
 public:
  int64_t nowMillis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  bool sleep(const Context& ctx, std::chrono::milliseconds d) override { return !ctx.wait(d); }
};
}  // namespace

Clock& Clock::real() {
  static RealClock c;
  return c;
}

int64_t FakeClock::nowMillis() {
  sync::Lock lock(mu_);
  return now_;
}

bool FakeClock::sleep(const Context& ctx, std::chrono::milliseconds d) {
  // Registered before taking mu_: when ctx is already done the callback runs
  // at once on this thread and takes mu_ itself.
  uint64_t id = ctx.onDone([this] {
    sync::Lock l(mu_);
    cv_.notify_all();
  });
  sync::UniqueLock lock(mu_);
  int64_t until = now_ + d.count();
  sleepers_++;
  cv_.notify_all();
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return now_ >= until || ctx.done(); });
  sleepers_--;
  lock.unlock();
  ctx.removeOnDone(id);
  return !ctx.done();
}

void FakeClock::advance(std::chrono::milliseconds d) {
  sync::Lock lock(mu_);
  now_ += d.count();
  cv_.notify_all();
}

int FakeClock::sleepers() {
  sync::Lock lock(mu_);
  return sleepers_;
}

}  // namespace ostrel
