#include "foundation/desktop/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/http/server.h"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("lock-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void writeEndpoint(const std::string& role, const std::string& content) { std::ofstream(dir / (role + "-endpoint.json")) << content; }
  fs::path dir;
};

TEST_F(LockTest, SecondAcquireIsAlreadyRunningAndRolesAreSeparate) {
  auto first = Acquire(dir, "center");
  ASSERT_TRUE(first) << first.error().text();
  auto other = Acquire(dir, "base");
  ASSERT_TRUE(other);
  // A different spelling of the same directory meets the same lock.
  auto second = Acquire((dir / "." / "").string() + "/", "center");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "already running");
  EXPECT_TRUE(second.error().is(Errc::alreadyRunning));

  ASSERT_TRUE((*first)->Publish("http://127.0.0.1:1234", std::string(64, 'a')));
  std::ifstream in(dir / "center-endpoint.json");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"url\":\"http://127.0.0.1:1234\",\"token\":\"" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(fs::status(dir / "center-endpoint.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  (*first)->Close();
  EXPECT_FALSE(fs::exists(dir / "center-endpoint.json"));
  auto again = Acquire(dir, "center");
  EXPECT_TRUE(again) << "the lock is free after Close";
}

// The endpoint file is read to a bound: one that never ends (here a link to
// /dev/zero) must not hold the second start or fill its memory.
TEST_F(LockTest, EndlessEndpointFileIsReadOnlyToItsBound) {
  auto first = Acquire(dir, "center");
  ASSERT_TRUE(first) << first.error().text();
  fs::create_symlink("/dev/zero", dir / "center-endpoint.json");
  auto second = Acquire(dir, "center");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "already running");
}

TEST_F(LockTest, SecondStartAsksTheRunningInstanceToShow) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto server = http::Listener::listen("127.0.0.1", 0, [&](const http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r.method + " " + r.path + " " + r.headers.get("X-Ostrel-Token") + " " + r.body);
    cv.notify_all();
    return http::Response{};
  });
  ASSERT_TRUE(server);
  auto held = Acquire(dir, "base");
  ASSERT_TRUE(held);
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port());
  ASSERT_TRUE((*held)->Publish(url, "tok"));
  EXPECT_EQ(Acquire(dir, "base").error().text(), "already running");
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "POST /api/local/show tok ");
  }
  // Endpoints that must not be used: localhost, user information that puts
  // the real host elsewhere, garbage, missing.
  std::string port = std::to_string((*server)->port());
  for (std::string content : {"{\"url\":\"http://localhost:" + port + "\",\"token\":\"tok\"}",
                              "{\"url\":\"http://127.0.0.1:1@127.0.0.1:" + port + "\",\"token\":\"tok\"}",
                              std::string("not json"), std::string()}) {
    writeEndpoint("base", content);
    EXPECT_EQ(Acquire(dir, "base").error().text(), "already running");
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(LockTest, UnresponsiveInstanceIsGivenUpOnAfterTheBound) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto server = http::Listener::listen("127.0.0.1", 0, [&](const http::Request&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return http::Response{};
  });
  ASSERT_TRUE(server);
  auto held = Acquire(dir, "center");
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->Publish("http://127.0.0.1:" + std::to_string((*server)->port()), "tok"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Acquire(dir, "center", 300ms).error().text(), "already running");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(LoopbackPort, OnlyTheLoopbackAddressWithAPort) {
  struct Case {
    std::string url;
    std::optional<uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:40235", 40235},
      {"http://127.0.0.1:40235/", 40235},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:1@127.0.0.2:80", std::nullopt},
      {"http://user@127.0.0.1:80", std::nullopt},
      {"http://127.0.0.1.evil:80", std::nullopt},
      {"http://127.0.0.2:80", std::nullopt},
      {"http://localhost:80", std::nullopt},
      {"https://127.0.0.1:80", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:80/x", std::nullopt},
      {"http://127.0.0.1:80?x", std::nullopt},
      {"http://127.0.0.1:80#x", std::nullopt},
      {"http://127.0.0.1:+80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackPort(c.url), c.port) << c.url;
}

}  // namespace
}  // namespace ostrel::desktop
