#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/stop/stop.h"

namespace ostrel::stop {
namespace {

TEST(Stop, EachInterruptSignalCancelsTheContextAndIsNamed) {
  for (auto [sig, name] : {std::pair{SIGINT, "Interrupt"}, std::pair{SIGTERM, "Terminated"}}) {
    Context ctx = Context::withCancel(Context::background());
    Watch watch(ctx);
    EXPECT_EQ(watch.signal(), "");
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(watch.wait(), name);
    EXPECT_TRUE(ctx.done());
  }
}

TEST(Stop, AHangUpCallsItsHandlerAndLeavesTheWatchRunning) {
  Context ctx = Context::withCancel(Context::background());
  Watch watch(ctx);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  watch.onHangup([&] {
    std::lock_guard<std::mutex> lock(mu);
    calls++;
    cv.notify_all();
  });
  for (int i = 1; i <= 2; i++) {
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == i; }));
  }
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(watch.signal(), "");
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(watch.wait(), "Terminated");
}

// A thread that had blocked the signals (as a sigwait loop would) still
// gets them through the watch.
TEST(Stop, TakesSignalsBlockedBeforeItStarted) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Watch watch(Context::withCancel(Context::background()));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(watch.wait(), "Terminated");
}

}  // namespace
}  // namespace ostrel::stop
