#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
