#include "core/http/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

// At most the given number of handlers run at once; close answers what is
// still queued with the 500 reply and joins the workers.
TEST(Dispatcher, BoundedAndClosedInOrder) {
  auto d = std::make_shared<Dispatcher>(2);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  std::vector<int> statuses;
  Handler blocking = [&](const Request& r) {
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return release || r.ctx.done(); });
    running--;
    return Response{};
  };
  auto handler = async(blocking, d);
  for (int i = 0; i < 5; i++) {
    handler(std::make_shared<Request>(), Responder([&](Response out) {
              std::lock_guard<std::mutex> lock(mu);
              statuses.push_back(out.status);
              cv.notify_all();
            }));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 2; }));
    std::this_thread::sleep_for(50ms);  // give a third worker the chance to (wrongly) start
    EXPECT_EQ(most, 2);
    release = true;
    cv.notify_all();
    // The two running ones answer; the three queued ones may have started.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return statuses.size() >= 2; }));
  }
  EXPECT_TRUE(d->close(5s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(statuses.size(), 5u);
  EXPECT_LE(most, 2);
  for (int s : statuses) EXPECT_TRUE(s == 200 || s == 500) << s;
  // Once closed, nothing runs; an after-send action still does, right here.
  EXPECT_FALSE(d->submit([] {}));
  bool ran = false;
  d->afterSend([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Dispatcher, QueuedRequestsAreAnswered500WhenClosed) {
  auto d = std::make_shared<Dispatcher>(1);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  d->submit([&] {
    started++;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (started == 0) std::this_thread::sleep_for(1ms);
  std::atomic<int> status{0};
  d->run([](const Request&) { return Response{}; }, std::make_shared<Request>(), Responder([&](Response out) { status = out.status; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  EXPECT_TRUE(d->close(5s));
  releaser.join();
  EXPECT_EQ(status.load(), 500);
}

}  // namespace
}  // namespace ostrel::http
