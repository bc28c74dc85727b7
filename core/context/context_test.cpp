/*
 * Checks cancellation, deadlines and callbacks through the public Context interface, using the
 * real steady clock and real threads.
 */
#include "core/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context parent = Context::withCancel(root);
  Context child = Context::withCancel(parent);
  Context sibling = Context::withCancel(root);
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(child.err().has_value());
  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_TRUE(child.err()->is(Errc::canceled));
  EXPECT_FALSE(child.err()->is(Errc::deadlineExceeded));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
}

TEST(Context, DeadlineExpiresWithItsOwnText) {
  Context c = Context::withTimeout(Context::background(), 20ms);
  Context child = Context::withCancel(c);
  // The 10 s is only an upper bound; the wait ends once the 20 ms deadline on c reaches the child
  // through its callback.
  EXPECT_TRUE(child.wait(10s));
  EXPECT_EQ(c.err()->text(), "context deadline exceeded");
  EXPECT_EQ(child.err()->text(), "context deadline exceeded");
  EXPECT_TRUE(wrapf(*child.err(), "poll").is(Errc::deadlineExceeded));
  // A timeout of -1 s lies in the past, so the context is done before withTimeout returns, without
  // the timer.
  Context past = Context::withTimeout(Context::background(), -1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  Context c = Context::withCancel(Context::background());
  std::atomic<int> ran{0}, removed{0};
  c.onDone([&] { ran++; });
  uint64_t id = c.onDone([&] { removed++; });
  c.removeOnDone(id);
  std::thread t([&] { c.cancel(); });
  // Both threads race to cancel and one of them runs the callback; join() comes before the checks
  // because that may be t, still running it.
  c.cancel();
  t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  c.onDone([&] { ran++; });  // already done: runs at once
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, ChildOutlivedByParentUnregisters) {
  Context root = Context::withCancel(Context::background());
  // Each child is a temporary that dies within its iteration, and its state's destructor erases
  // its entry from root's callbacks.
  for (int i = 0; i < 1000; i++) Context::withCancel(root);
  root.cancel();  // would touch freed children if they had not unregistered
  EXPECT_TRUE(root.done());
}

}  // namespace
}  // namespace ostrel
