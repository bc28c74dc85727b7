#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/http/client.h"
#include "core/http/server.h"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

// A raw loopback connection, for exercising the server's time-outs and
// framing directly.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConn() { ::close(fd_); }
  void send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until the peer closes or the deadline passes; returns what arrived
  // and whether the peer closed.
  std::pair<std::string, bool> readUntilClosed(std::chrono::milliseconds deadline) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return {out, false};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return {out, true};
      out.append(buf, static_cast<size_t>(n));
    }
  }
  std::string readFor(std::chrono::milliseconds d, const std::string& until) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + d;
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

Handler echo() {
  return [](const Request& r) {
    Response out;
    out.headers.set("Content-Type", "text/plain");
    out.body = r.method + " " + r.path + " q=" + r.rawQuery + " body=" + r.body;
    return out;
  };
}

TEST(Server, ServesKeepAliveHeadAndLargeBodiesWithContinue) {
  auto s = Server::listen("127.0.0.1", 0, echo());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->address(), "127.0.0.1:" + std::to_string((*s)->port()));

  RawConn c((*s)->port());
  c.send("GET /a%2Fb?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nHEAD /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got = c.readFor(10s, "Content-Length: 16\r\n\r\n");
  EXPECT_NE(got.find("GET /a/b q=x=1 body="), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 16\r\n\r\n"), std::string::npos) << got;  // HEAD: length, no body
  EXPECT_EQ(got.find("HEAD /h"), std::string::npos) << got;

  Client client;
  OutgoingRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string((*s)->port()) + "/post";
  req.body = std::string(100000, 'z');
  req.headers.set("Expect", "100-continue");
  auto r = client.send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), std::string("POST /post q= body=").size() + 100000);
}

TEST(Server, HeaderIdleAndBodyLimits) {
  ServerOptions o;
  o.readHeaderTimeout = 300ms;
  o.readTimeout = 600ms;
  o.idleTimeout = 400ms;
  o.bodyLimit = 10;
  auto s = Server::listen("127.0.0.1", 0, echo(), o);
  ASSERT_TRUE(s);
  {
    RawConn slow((*s)->port());
    slow.send("GET / HTTP/1.1\r\n");  // header never completes
    auto [data, closed] = slow.readUntilClosed(20s);
    EXPECT_TRUE(closed);
  }
  {
    RawConn body((*s)->port());
    body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");  // body never completes
    auto [data, closed] = body.readUntilClosed(20s);
    EXPECT_TRUE(closed);
  }
  {
    RawConn idle((*s)->port());
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [data, closed] = idle.readUntilClosed(20s);  // answered, then dropped when idle
    EXPECT_NE(data.find("200 OK"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  {
    RawConn big((*s)->port());
    big.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890");
    auto [data, closed] = big.readUntilClosed(20s);
    EXPECT_NE(data.find("413"), std::string::npos) << data;
  }
}

TEST(Server, AfterSendRunsAfterReplyAndCloseDropsConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool after = false, release = false;
  auto s = Server::listen("127.0.0.1", 0, [&](const Request& r) {
    Response out;
    if (r.path == "/block") {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
      return out;
    }
    out.body = "bye";
    out.afterSend = [&] {
      std::lock_guard<std::mutex> lock(mu);
      after = true;
      cv.notify_all();
    };
    return out;
  });
  ASSERT_TRUE(s);
  Client client;
  auto r = client.send(Context::background(), {"GET", "http://127.0.0.1:" + std::to_string((*s)->port()) + "/", {}, "", false});
  ASSERT_TRUE(r);
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return after; }));
  }
  RawConn blocked((*s)->port());
  blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConn idle((*s)->port());
  (*s)->close();  // must not wait for the blocked handler
  EXPECT_TRUE(blocked.readUntilClosed(10s).second);
  EXPECT_TRUE(idle.readUntilClosed(10s).second);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
}

TEST(Client, RefusesRedirectsAndHonoursTimeoutAndCancel) {
  std::atomic<bool> stop{false};
  auto s = Server::listen("127.0.0.1", 0, [&](const Request& r) {
    Response out;
    if (r.path == "/redirect") {
      out.status = 302;
      out.headers.set("Location", "/elsewhere");
    } else if (r.path == "/slow") {
      while (!stop) std::this_thread::sleep_for(5ms);
    } else if (r.path == "/big") {
      out.body = std::string(2000, 'x');
    }
    return out;
  });
  ASSERT_TRUE(s);
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->port());
  Client client(ClientOptions{200ms, 1000});
  auto r = client.send(Context::background(), {"GET", base + "/redirect", {}, "", false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("redirect refused"), std::string::npos);
  r = client.send(Context::background(), {"GET", base + "/slow", {}, "", false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("deadline exceeded"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().is(Errc::deadlineExceeded));
  r = client.send(Context::background(), {"GET", base + "/big", {}, "", false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("larger than 1000"), std::string::npos) << r.error().text();
  Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] { ctx.cancel(); });
  Client patient(ClientOptions{30s, 1000});
  r = patient.send(ctx, {"GET", base + "/slow", {}, "", false});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().is(Errc::canceled));
  stop = true;
}

}  // namespace
}  // namespace ostrel::http
