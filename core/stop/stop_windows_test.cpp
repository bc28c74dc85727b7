#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include "core/stop/stop.h"

namespace ostrel::stop {
namespace {

// Ctrl+Break to our process group reaches the handler the watch installs
// (Ctrl+C may be disabled for a process started in a group of its own). It
// needs a console of the process's own; Wine 8 delivers no control events
// (GenerateConsoleCtrlEvent fails), so there the test is skipped.
TEST(Stop, ConsoleControlEventCancelsTheContextAndIsNamed) {
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console of our own: " << ::GetLastError();
  Context ctx = Context::withCancel(Context::background());
  Watch watch(ctx);
  EXPECT_EQ(watch.signal(), "");
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
    GTEST_SKIP() << "the system delivers no console control events here: " << ::GetLastError();
  EXPECT_EQ(watch.wait(), "Interrupt");
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace ostrel::stop
