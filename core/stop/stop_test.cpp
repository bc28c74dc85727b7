#include "core/stop/stop.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::stop {
namespace {

TEST(Stop, StopAndTheParentEndTheWaitWithoutASignal) {
  {
    Watch watch(Context::withCancel(Context::background()));
    std::thread t([&] { watch.stop(); });
    EXPECT_EQ(watch.wait(), "");
    t.join();
  }
  Context parent = Context::withCancel(Context::background());
  Watch watch(Context::withCancel(parent));
  parent.cancel();
  EXPECT_EQ(watch.wait(), "");
  EXPECT_TRUE(watch.context().done());
}

}  // namespace
}  // namespace ostrel::stop
