#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include "core/stop/stop.h"

namespace ostrel::stop {
namespace {

// Ctrl+Break to our process group reaches the handler the watch installs
// (Ctrl+C may be disabled for a process started in a group of its own).
TEST(Stop, ConsoleControlEventCancelsTheContextAndIsNamed) {
  if (!::GetConsoleWindow() && !::AttachConsole(ATTACH_PARENT_PROCESS) && !::AllocConsole())
    GTEST_SKIP() << "no console to send a control event in";
  Context ctx = Context::withCancel(Context::background());
  Watch watch(ctx);
  EXPECT_EQ(watch.signal(), "");
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << ::GetLastError();
  EXPECT_EQ(watch.wait(), "Interrupt");
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace ostrel::stop
