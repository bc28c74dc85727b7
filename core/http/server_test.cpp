/*
 * Drives the HTTP server and client against each other over loopback sockets. A test starts a
 * Listener on port 0 with a small handler, asks it for the port the system picked, and then talks
 * to it through RawConn, which controls the exact bytes and stalls, or through Client. Handlers
 * and log callbacks run on other threads than the test body, so what they share goes through a
 * mutex, a condition variable or atomics, and is declared before the server so that it outlives
 * it. Two tests also change process-wide state for their duration: the descriptor limit and the
 * proxy environment variables.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    // The kernel completes a loopback connect as soon as the connection is in the listen backlog,
    // so success here does not show that the server has accepted it. Tests that need that proof
    // wait for a reply or for the handler to report.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConn() { ::close(fd_); }
  // Expects the socket to take the whole string in one write, which a blocking stream socket does
  // even for the 200000-byte body below. The ASSERT macro returns from the function on failure,
  // which is why this must stay void.
  void send(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until the peer closes or the deadline passes; returns what arrived
  // and whether the peer closed.
  std::pair<std::string, bool> readUntilClosed(std::chrono::milliseconds deadline) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      // The time left is recomputed on each round and truncated to whole milliseconds, so a
      // remainder under 1 ms counts as expired and poll is not called with a zero or negative
      // wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return {out, false};
      pollfd p{fd_, POLLIN, 0};
      // A time-out and an interrupted poll both go back to the deadline check, which alone decides
      // when to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // Zero is an orderly close and a negative result is an error such as a reset; both count as
      // closed, and the bytes read before it are still returned.
      if (n <= 0) return {out, true};
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Collects input until the marker has arrived, the deadline passes or the peer closes, and does
  // not say which: callers search the returned text. Bytes that arrive in the same read after the
  // marker are returned too, so a later call on this connection will not see them again.
  std::string readFor(std::chrono::milliseconds d, const std::string& until) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + d;
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 50 ms lets the loop condition look at the clock again, so the call
      // can overrun its deadline by about one slice.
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

// Reflects the parsed request in the reply body, so tests can check decoding by text: GET
// /a%2Fb?x=1 gives "GET /a/b q=x=1 body=". As "body=" comes last for a request without a body,
// tests use it as the marker that the whole reply has arrived.
Handler echo() {
  return [](const Request& r) {
    Response out;
    out.headers.set("Content-Type", "text/plain");
    out.body = r.method + " " + r.path + " q=" + r.rawQuery + " body=" + r.body;
    return out;
  };
}

TEST(Listener, ServesKeepAliveHeadAndLargeBodiesWithContinue) {
  auto s = Listener::listen("127.0.0.1", 0, echo());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->address(), "127.0.0.1:" + std::to_string((*s)->port()));

  RawConn c((*s)->port());
  // Both requests go out in one write, so the server must keep what it read beyond the first
  // request and serve it as the second, in order.
  c.send("GET /a%2Fb?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nHEAD /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The HEAD reply announces the length its body would have: "HEAD /h q= body=" is 16 bytes. The
  // GET reply's body is 20 bytes long, so this marker can only match the second reply.
  std::string got = c.readFor(10s, "Content-Length: 16\r\n\r\n");
  EXPECT_NE(got.find("GET /a/b q=x=1 body="), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 16\r\n\r\n"), std::string::npos) << got;  // HEAD: length, no body
  EXPECT_EQ(got.find("HEAD /h"), std::string::npos) << got;

  Client client;
  OutgoingRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string((*s)->port()) + "/post";
  req.body = std::string(100000, 'z');
  // Has the client announce the body and invite a "100 Continue", so the interim reply must not be
  // mistaken for the final one: the status checked below is 200.
  req.headers.set("Expect", "100-continue");
  auto r = client.send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // The fixed part, "POST /post q= body=", is 19 bytes, so the whole body is 100019 bytes and a
  // truncated upload or reply would show.
  EXPECT_EQ(r->body.size(), std::string("POST /post q= body=").size() + 100000);
}

// Each phase's limit is set far below the others, so the connection closing
// in time shows that this limit (and no other) closed it.
TEST(Listener, EachPhaseLimitClosesItsOwnPhase) {
  // The long limit exceeds the 20 s that the test waits for a close, so a phase governed by the
  // wrong option fails the test instead of closing late.
  constexpr std::chrono::milliseconds kShort = 300ms, kLong = 60s;
  struct Case {
    const char* name;
    // A pointer to member lets each row name the one option it shortens; the loop first sets all
    // four to the long value and then overwrites this one.
    std::chrono::milliseconds ListenerOptions::* limit;
    std::string send;
    bool readReply;  // read the reply before waiting for the close
    bool answered;   // a 200 reply arrives before the close
  } cases[] = {
      {"header never completes", &ListenerOptions::readHeaderTimeout, "GET / HTTP/1.1\r\n", true, false},
      {"body never completes", &ListenerOptions::readTimeout,
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", true, false},
      {"idle after a reply", &ListenerOptions::idleTimeout, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, true},
      {"reply never read", &ListenerOptions::writeTimeout, "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerOptions o;
    o.readHeaderTimeout = o.readTimeout = o.idleTimeout = o.writeTimeout = kLong;
    o.*c.limit = kShort;
    auto s = Listener::listen(
        "127.0.0.1", 0,
        [](const Request& r) {
          Response out;
          // 64 MiB is meant to be far more than the socket buffers on both sides hold, so the
          // server's write cannot finish while the client is not reading.
          if (r.path == "/huge") out.body = std::string(64 << 20, 'h');
          return out;
        },
        o);
    ASSERT_TRUE(s);
    RawConn conn((*s)->port());
    conn.send(c.send);
    // Three times the limit, 900 ms, passes without a read. Reading earlier would drain the
    // buffers and let the write make progress.
    if (!c.readReply) std::this_thread::sleep_for(kShort * 3);  // the client stalls; the server's write must give up
    auto begin = std::chrono::steady_clock::now();
    auto [data, closed] = conn.readUntilClosed(20s);
    EXPECT_TRUE(closed);
    // The bound lies well above the 300 ms limit, to tolerate a slow machine, and well below the
    // 60 s of the other limits.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
    EXPECT_EQ(data.find("200 OK") != std::string::npos, c.answered) << data.substr(0, 200);  // a reply began
    if (!c.readReply) {
      // Less than the full body shows that the server cut the reply off, not that it finished
      // sending and then closed an idle connection.
      EXPECT_LT(data.size(), size_t(64 << 20));
    }
  }
}

TEST(Listener, BodyLimitAndFraming) {
  ListenerOptions o;
  // The first case announces 11 bytes, one more than this limit.
  o.bodyLimit = 10;
  auto s = Listener::listen("127.0.0.1", 0, echo(), o);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::string send, reply;
  } cases[] = {
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890", "413"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil\r\n\r\n", "400 Bad Request\r\n"},
      {"target without a slash", "GET app.js HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request\r\n"},
      {"malformed escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request\r\n"},
      {"absolute form", "GET http://x/abs?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET /abs q=q body="},
  };
  for (const auto& c : cases) {
    RawConn conn((*s)->port());
    conn.send(c.send);
    // Whether the peer closed is not checked here, only the reply. A connection that stays open
    // costs the full 2 s, which the absolute-form case avoids by asking for "Connection: close".
    auto [data, closed] = conn.readUntilClosed(2s);
    EXPECT_NE(data.find(c.reply), std::string::npos) << c.name << ": " << data;
    // For these rows the end of the data is checked as well: a blank line, the one-line body and
    // nothing after it, so the bad request is neither echoed nor followed by a second reply.
    if (c.reply.starts_with("400")) {
      EXPECT_TRUE(data.ends_with("\r\n\r\n400 Bad Request\n")) << c.name << ": " << data;
    }
  }
}

// The admission hook sees the header alone: a refused request's body is never
// read, nor invited with "100 Continue".
TEST(Listener, AdmitDecidesBeforeTheBody) {
  std::atomic<int> handled{0};
  ListenerOptions o;
  // Runs on the network thread, ahead of the handler. An empty optional lets the request go on; a
  // Response ends it here.
  o.admit = [](const Request& r) -> std::optional<Response> {
    EXPECT_TRUE(r.body.empty());
    if (r.headers.get("X-Pass") == "yes") return std::nullopt;
    return plainText(403, "refused");
  };
  auto s = Listener::listen(
      "127.0.0.1", 0,
      [&](const Request& r) {
        handled++;
        Response out;
        out.body = "got " + std::to_string(r.body.size());
        return out;
      },
      o);
  ASSERT_TRUE(s);
  {
    // A body over the limit announced and never sent: refused by admit (not
    // by the body limit) at once, without 100.
    RawConn c((*s)->port());
    // The announced 100000000 bytes exceed the default bodyLimit of 16 MiB (16777216), so a 403
    // where a 413 might be expected shows which check came first.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\nExpect: 100-continue\r\n\r\n");
    auto [data, closed] = c.readUntilClosed(10s);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(data.starts_with("HTTP/1.1 403 Forbidden\r\n")) << data;
    EXPECT_EQ(data.find("100 Continue"), std::string::npos) << data;
    EXPECT_NE(data.find("refused\n"), std::string::npos);
  }
  {
    // A refused client that sends its body anyway still gets the reply.
    RawConn c((*s)->port());
    // Closing a TCP socket that still has unread input can send a reset, which may destroy a reply
    // the client has not read yet. The 200000 bytes make that likely unless the server deals with
    // the incoming body before it closes.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b'));
    auto [data, closed] = c.readUntilClosed(10s);
    EXPECT_TRUE(data.starts_with("HTTP/1.1 403 Forbidden\r\n")) << data.substr(0, 100);
  }
  {
    RawConn c((*s)->port());
    // The three body bytes are held back until the interim reply has been seen, as a client using
    // Expect does, so the server has to invite the body before it can read it.
    c.send("POST / HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_NE(c.readFor(10s, "\r\n\r\n").find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos);
    c.send("abc");
    EXPECT_NE(c.readFor(10s, "got 3").find("got 3"), std::string::npos);
  }
  // Only the admitted request reached the handler; the two refused ones did not count.
  EXPECT_EQ(handled.load(), 1);
}

TEST(Listener, HeaderFieldsThatCouldSplitTheReplyBecomeA500) {
  // Each path sets one field a hostile value might produce; none of them may
  // reach the wire as a header line of its own.
  auto s = Listener::listen("127.0.0.1", 0, [](const Request& r) {
    Response out;
    out.body = "secret body";
    if (r.path == "/cr-lf") out.headers.set("Content-Type", "text/html\r\nSet-Cookie: ostrel_portal=evil");
    if (r.path == "/lf") out.headers.set("Content-Type", "text/html\nSet-Cookie: ostrel_portal=evil");
    // The explicit length keeps the NUL and the "b" after it; built from the literal alone, the
    // string would end at "a".
    if (r.path == "/nul") out.headers.set("X-Note", std::string("a\0b", 3));
    // Here the field name carries the damage: the colon and space inside it would make the line
    // read as a different header.
    if (r.path == "/name") out.headers.set("Set-Cookie: ostrel_portal=evil; X", "y");
    if (r.path == "/ok") out.headers.set("X-Note", "tab\tand UTF-8 \xc3\xa9 are fine");
    return out;
  });
  ASSERT_TRUE(s);
  for (const char* path : {"/cr-lf", "/lf", "/nul", "/name"}) {
    SCOPED_TRACE(path);
    RawConn c((*s)->port());
    // The /ok request is pipelined behind the bad one, so a single connection shows both the
    // refusal and that the server goes on to the next request.
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    // The refused reply must not contain this text, so normally the marker is met only in the /ok
    // reply and both replies are in hand. If the refused body did leak, it would come before the
    // 200 status line, where the check on the first part finds it.
    std::string data = c.readFor(10s, "secret body");
    EXPECT_TRUE(data.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << data;
    EXPECT_EQ(data.find("Set-Cookie"), std::string::npos) << data;
    EXPECT_EQ(data.find("evil"), std::string::npos) << data;
    // The connection carries on: the next reply is whole, and the refused
    // reply's body was not sent.
    size_t next = data.find("HTTP/1.1 200 OK\r\n");
    // An assertion that stops the test, because the position is used next to cut the data into the
    // refused reply and the one that follows.
    ASSERT_NE(next, std::string::npos) << data;
    EXPECT_EQ(data.substr(0, next).find("secret body"), std::string::npos) << data;
    EXPECT_NE(data.find("X-Note: tab\tand UTF-8 \xc3\xa9 are fine\r\n"), std::string::npos) << data;
  }
}

TEST(Listener, ConnectionsAreBounded) {
  ListenerOptions o;
  o.maxConnections = 2;
  auto s = Listener::listen("127.0.0.1", 0, echo(), o);
  ASSERT_TRUE(s);
  auto a = std::make_unique<RawConn>((*s)->port());
  RawConn b((*s)->port());
  a->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // A reply proves that the server itself has accepted this connection, so after the same step for
  // b both places are taken.
  EXPECT_NE(a->readFor(10s, "body=").find("GET /a"), std::string::npos);
  b.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(b.readFor(10s, "body=").find("GET /b"), std::string::npos);
  // The third waits in the backlog until a connection ends.
  RawConn c((*s)->port());
  // Connecting and writing succeed although the server has not accepted: the kernel holds the
  // connection and its bytes. That is why the same request is answered later without being sent
  // again.
  c.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readFor(300ms, "body="), "");
  // Destroying the RawConn closes its socket, which frees a place; this is the reason a is held by
  // pointer while b is not.
  a.reset();
  EXPECT_NE(c.readFor(10s, "body=").find("GET /c"), std::string::npos);
}

TEST(Listener, ConnectionsOverTheBoundAreClosedAtOnceWhenAsked) {
  ListenerOptions o;
  o.maxConnections = 2;
  o.closeOverLimit = true;
  std::vector<std::string> logs;
  // The log callback runs on a server thread while this body reads the vector, so both sides take
  // the lock.
  std::mutex logMu;
  o.log = [&](const std::string& line) {
    std::lock_guard lock(logMu);
    logs.push_back(line);
  };
  auto s = Listener::listen("127.0.0.1", 0, echo(), o);
  ASSERT_TRUE(s);
  auto a = std::make_unique<RawConn>((*s)->port());
  RawConn b((*s)->port());
  a->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(a->readFor(10s, "body=").find("GET /a"), std::string::npos);
  b.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(b.readFor(10s, "body=").find("GET /b"), std::string::npos);
  // The third is closed without a byte, long before any time-out.
  for (int i = 0; i < 3; i++) {
    RawConn c((*s)->port());
    auto [data, closed] = c.readUntilClosed(10s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(data, "");
  }
  {
    std::lock_guard lock(logMu);
    // Three connections were turned away in a row and gave one line, so a flood of them does not
    // flood the log.
    EXPECT_EQ(logs.size(), 1u);  // once per streak
  }
  // Once a connection ends, a new one is served again.
  a.reset();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool served = false;
  // The server learns of the closed connection a little later than this thread does, so the first
  // attempts may still be turned away. Each round uses a fresh connection, because one that was
  // turned away is finished.
  while (!served && std::chrono::steady_clock::now() < deadline) {
    RawConn d((*s)->port());
    d.send("GET /d HTTP/1.1\r\nHost: x\r\n\r\n");
    served = d.readFor(10s, "body=").find("GET /d") != std::string::npos;
  }
  EXPECT_TRUE(served);
}

TEST(Listener, AfterSendRunsAfterReplyAndCloseCancelsAndJoins) {
  std::mutex mu;
  std::condition_variable cv;
  bool after = false, arrived = false, sawCancel = false;
  auto s = Listener::listen("127.0.0.1", 0, [&](const Request& r) {
    Response out;
    if (r.path == "/block") {
      {
        std::lock_guard<std::mutex> lock(mu);
        arrived = true;
        cv.notify_all();
      }
      // A well-behaved handler: it waits on its request's Context.
      bool done = r.ctx.wait(20s);
      std::lock_guard<std::mutex> lock(mu);
      // The error is looked at only when the wait reported an end; after a plain time-out of 20 s
      // the short-circuit leaves it untouched.
      sawCancel = done && r.ctx.err()->is(Errc::canceled);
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
    // The client may have its reply before afterSend has run on the server's side, so the flag is
    // waited for and not simply read.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return after; }));
  }
  RawConn blocked((*s)->port());
  blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConn idle((*s)->port());
  {
    std::unique_lock<std::mutex> lock(mu);
    // Without this wait close could come before the request reached the handler, and there would
    // be no handler to cancel.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
  }
  // The default closeTimeout is 5 s and the handler would wait 20 s on its own, so true means that
  // cancellation woke it. After that nothing in the handler still uses the locals captured by
  // reference.
  EXPECT_TRUE((*s)->close());  // cancelled the handler and joined it
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(sawCancel);
  }
  EXPECT_TRUE(blocked.readUntilClosed(10s).second);
  EXPECT_TRUE(idle.readUntilClosed(10s).second);
}

// A graceful stop: accepting ends and an idle kept-alive connection is
// closed at once, while a request in flight finishes and is answered (with
// "Connection: close"); waitIdle then sees no request left.
TEST(Listener, StopAcceptingLetsRequestsInFlightFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  auto s = Listener::listen("127.0.0.1", 0, [&](const Request& r) {
    Response out;
    if (r.path == "/slow") {
      std::unique_lock<std::mutex> lock(mu);
      arrived = true;
      cv.notify_all();
      // Waits on the test's own flag and not on the request's Context, so the request ends when
      // the test releases it. The 20 s are only a way out if the test fails earlier.
      cv.wait_for(lock, 20s, [&] { return release; });
      out.body = "finished";
      return out;
    }
    out.body = "quick";
    return out;
  });
  ASSERT_TRUE(s);
  uint16_t port = (*s)->port();
  RawConn idle(port);  // served once, then kept alive without a request
  idle.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.readFor(10s, "quick").find("quick"), std::string::npos);
  RawConn slow(port);
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock<std::mutex> lock(mu);
    // The request must be with the handler before accepting stops; otherwise it would not count as
    // in flight.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
  }
  (*s)->stopAccepting();
  EXPECT_TRUE(idle.readUntilClosed(10s).second);
  EXPECT_FALSE((*s)->waitIdle(50ms));  // the slow request is still held
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  // The request did not ask for a close, and HTTP/1.1 keeps connections alive by default, so both
  // the header and the close come from the graceful stop.
  auto [reply, closed] = slow.readUntilClosed(10s);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_NE(reply.find("finished"), std::string::npos) << reply;
  EXPECT_TRUE(closed);
  EXPECT_TRUE((*s)->waitIdle(10s));
  // No new connection is served.
  Client client;
  auto r =
      client.send(Context::background(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/quick", {}, "", false});
  EXPECT_FALSE(r);
  EXPECT_TRUE((*s)->close());
}

TEST(Listener, CloseGivesUpOnAHandlerThatIgnoresItsContext) {
  // The handler outlives this test body on its own thread, so what it
  // touches is shared, not on this stack.
  struct Flags {
    std::atomic<bool> arrived{false}, release{false}, ended{false};
  };
  // The handler captures its own shared_ptr copy, so the flags live until the last user is gone,
  // whichever thread that is.
  auto f = std::make_shared<Flags>();
  ListenerOptions o;
  // Well below the 5 s default, so that the elapsed-time check under 5 s also shows that this
  // option is the one in force.
  o.closeTimeout = 200ms;
  auto s = Listener::listen(
      "127.0.0.1", 0,
      [f](const Request&) {
        f->arrived = true;
        while (!f->release) std::this_thread::sleep_for(5ms);
        f->ended = true;
        return Response{};
      },
      o);
  ASSERT_TRUE(s);
  RawConn c((*s)->port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!f->arrived) std::this_thread::sleep_for(5ms);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE((*s)->close());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(c.readUntilClosed(10s).second);
  // Has to follow the close: releasing earlier would let the handler finish in time and close
  // would return true.
  f->release = true;
  // Let the abandoned handler finish before the process moves on, so that
  // it cannot run into the next test's teardown.
  for (int i = 0; i < 2000 && !f->ended; ++i) std::this_thread::sleep_for(5ms);
  // The loop above gives the handler up to 2000 rounds of 5 ms, about 10 s, before this check.
  EXPECT_TRUE(f->ended);
}

TEST(Listener, FailedHandlersAnswer500AndLogOneLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  ListenerOptions o;
  // Handler failures are reported through the dispatcher's own log callback, not through
  // ListenerOptions::log, so the test supplies a shared dispatcher to capture them.
  o.dispatcher = std::make_shared<Dispatcher>(2, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  });
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning void and would not fit Handler.
  auto s = Listener::listen("127.0.0.1", 0, [](const Request&) -> Response { throw std::runtime_error("boom"); }, o);
  ASSERT_TRUE(s);
  Client client;
  auto r = client.send(Context::background(), {"GET", "http://127.0.0.1:" + std::to_string((*s)->port()) + "/x?secret=1", {}, "", false});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "500 Internal Server Error\n");
  std::lock_guard<std::mutex> lock(mu);
  // Comparing the whole vector checks both that there is one line and what it holds: the path
  // without its query string, so the "secret=1" sent above stays out of the log. The exception
  // text appears here but not in the client's reply.
  EXPECT_EQ(lines, std::vector<std::string>{"http: handler of GET /x failed: boom"});
}

// An asynchronous handler holds requests without a thread and answers them
// later from another one; a request whose Responder is dropped gets a 500.
TEST(Listener, AsyncHandlersAnswerLaterFromAnyThread) {
  std::mutex mu;
  std::condition_variable cv;
  // Keeping the Request and its Responder here is what holds an exchange open after the handler
  // has returned.
  std::vector<std::pair<std::shared_ptr<const Request>, Responder>> held;
  // The handler must return quickly, since it runs on the network thread that serves the other
  // connections; it only stores the pair under a short lock.
  auto s = Listener::listen("127.0.0.1", 0, AsyncHandler([&](std::shared_ptr<const Request> r, Responder respond) {
                              if (r->path == "/drop") return;  // the Responder goes away unanswered
                              std::lock_guard<std::mutex> lock(mu);
                              held.emplace_back(std::move(r), std::move(respond));
                              cv.notify_all();
                            }));
  ASSERT_TRUE(s);
  constexpr int kHeld = 20;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kHeld; i++) {
    conns.push_back(std::make_unique<RawConn>((*s)->port()));
    conns.back()->send("GET /poll/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held.size() == kHeld; }));
  }
  std::thread answerer([&] {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [req, respond] : held) {
      Response out;
      out.body = "late " + req->path;
      respond(out);
      // The first call settles the exchange. If this one had any effect, the client would find a
      // 500 in place of, or after, the expected text.
      respond(plainText(500, "second answer ignored"));
    }
  });
  answerer.join();
  for (int i = 0; i < kHeld; i++) {
    // The index in the path ties each reply to its connection, so answers delivered to the wrong
    // client would be noticed whatever order the requests arrived in.
    std::string want = "late /poll/" + std::to_string(i);
    EXPECT_NE(conns[i]->readFor(10s, want).find(want), std::string::npos);
  }
  RawConn dropped((*s)->port());
  dropped.send("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
  // The marker matches the body and not the status line, where "Error" is followed by a carriage
  // return.
  EXPECT_NE(dropped.readFor(10s, "Error\n").find("500 Internal Server Error\n"), std::string::npos);
}

// accept failing (out of descriptors) must not spin the network thread.
TEST(Listener, AcceptFailuresBackOff) {
  std::mutex mu;
  std::vector<std::string> lines;
  ListenerOptions o;
  o.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  auto s = Listener::listen("127.0.0.1", 0, echo(), o);
  ASSERT_TRUE(s);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  rlimit low = saved;
  // Only the soft limit is lowered, which the process may raise again without privileges, and a
  // low value keeps the number of fillers small.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Opens descriptors until the process has none left, whatever number was in use before.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // room for the client's socket only
  fillers.pop_back();
  // The client's socket takes the single free descriptor. The connect still succeeds through the
  // backlog, but the server's accept needs a descriptor of its own and fails.
  auto conn = std::make_unique<RawConn>((*s)->port());
  conn->send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);  // the server fails to accept meanwhile
  getrusage(RUSAGE_SELF, &after);
  // Adds user and system time, since a loop of failing accepts spends much of its time in the
  // kernel.
  auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  for (int fd : fillers) ::close(fd);
  // Descriptors and limit are restored before the checks, so that a failed expectation does not
  // leave the process short, and so the server can accept the waiting connection.
  setrlimit(RLIMIT_NOFILE, &saved);
  // The figure covers the whole process over one second of sleep. A thread spinning on accept
  // would use close to the full second, while a backing-off one stays far under 300 ms.
  EXPECT_LT(cpu(after) - cpu(before), 300ms) << "the network thread spun on accept";
  // Served once descriptors are free again (within the longest back-off).
  EXPECT_NE(conn->readFor(10s, "body=").find("GET /late"), std::string::npos);
  std::lock_guard<std::mutex> lock(mu);
  // The failing accept is reported once, although the shortage lasted a second and may have been
  // met by several attempts.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("http: accept: ")) << lines[0];
}

TEST(Client, RefusesRedirectsAndHonoursTimeoutAndCancel) {
  auto s = Listener::listen("127.0.0.1", 0, [&](const Request& r) {
    Response out;
    if (r.path == "/redirect") {
      out.status = 302;
      out.headers.set("Location", "/elsewhere");
    } else if (r.path == "/slow") {
      // Ends as soon as the client gives up after its 200 ms and disconnects, so the handler does
      // not hold a worker for the full 20 s.
      r.ctx.wait(20s);
    } else if (r.path == "/big") {
      out.body = std::string(2000, 'x');
    }
    return out;
  });
  ASSERT_TRUE(s);
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->port());
  // A 200 ms time-out and a reply limit of 1000 bytes; the /big reply of 2000 bytes is over it.
  Client client(ClientOptions{200ms, 1000});
  auto r = client.send(Context::background(), {"GET", base + "/redirect", {}, "", false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("redirect refused"), std::string::npos);
  r = client.send(Context::background(), {"GET", base + "/slow", {}, "", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET " + base + "/slow: context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The code is checked apart from the text, because callers branch on it while the text is for
  // people.
  EXPECT_TRUE(r.error().is(Errc::deadlineExceeded));
  r = client.send(Context::background(), {"GET", base + "/big", {}, "", false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("larger than 1000"), std::string::npos) << r.error().text();
}

TEST(Client, AnErrorReplyIsJudgedByItsStatusWhateverItsBodySize) {
  auto s = Listener::listen("127.0.0.1", 0, [&](const Request& r) {
    Response out;
    out.status = r.path == "/revoked" ? 403 : r.path == "/down" ? 503 : 200;
    // 5 MiB is above both the 3 MiB reply limit and the 4096-byte error limit, so the status alone
    // decides the outcome: an error reply is cut to 4096 bytes and returned, a 200 fails.
    out.body = std::string(5 << 20, 'x');
    return out;
  });
  ASSERT_TRUE(s);
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->port());
  ClientOptions o{5s, 3 << 20};
  o.maxErrorBody = 4096;
  Client client(o);
  for (const char* path : {"/revoked", "/down"}) {
    auto r = client.send(Context::background(), {"GET", base + path, {}, "", false});
    ASSERT_TRUE(r) << path << ": " << r.error().text();
    EXPECT_NE(r->status, 200) << path;
    EXPECT_EQ(r->body.size(), 4096u) << path;
  }
  auto big = client.send(Context::background(), {"GET", base + "/ok", {}, "", false});
  ASSERT_FALSE(big);  // a 200 keeps its own limit
  EXPECT_NE(big.error().text().find("larger than"), std::string::npos) << big.error().text();
}

// The client's Context is cancelled from inside the handler once the request
// has arrived, so the cancel cannot win a race against the send; the server
// sees the client go away as its request's Context ending.
TEST(Client, CancelledWhileTheServerHoldsTheRequest) {
  Context ctx = Context::withCancel(Context::background());
  std::atomic<bool> serverSawCancel{false};
  auto s = Listener::listen("127.0.0.1", 0, [&](const Request& r) {
    ctx.cancel();
    // The wait returns true when the Context ends within 20 s, which here can only follow from the
    // client dropping its connection or the server closing.
    serverSawCancel = r.ctx.wait(20s);
    return Response{};
  });
  ASSERT_TRUE(s);
  // The client's own time-out is longer than the handler's wait, so it is the cancel that ends the
  // call and the error must say so, without the Client.Timeout wording.
  Client patient(ClientOptions{30s, 1000});
  auto r = patient.send(ctx, {"GET", "http://127.0.0.1:" + std::to_string((*s)->port()) + "/slow", {}, "", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET http://127.0.0.1:" + std::to_string((*s)->port()) + "/slow: context canceled");
  EXPECT_TRUE(r.error().is(Errc::canceled));
  // Close comes before the flag is read: it waits for the handler, so the result of its wait has
  // been stored by then.
  EXPECT_TRUE((*s)->close());
  EXPECT_TRUE(serverSawCancel.load());
}

// Sets an environment variable for a test's duration.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may no longer be valid
    // after setenv changes the same variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set, so that the destructor can tell unsetting it from
  // restoring an empty value.
  std::optional<std::string> old_;
};

// A fake proxy on 127.0.0.1 (the server takes absolute-form targets): the
// local token must never reach it, while other calls keep honouring the
// standard proxy variables and no_proxy.
TEST(Client, LoopbackNeverUsesAProxyOthersDo) {
  std::mutex mu;
  std::vector<std::string> proxied;
  auto proxy = Listener::listen("127.0.0.1", 0, [&](const Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    // Records the target as received, which for a proxied request is the full URL, followed by the
    // token header, so a token sent to the proxy would show up in the final comparison.
    proxied.push_back(r.method + " " + r.target + " " + r.headers.get("X-Ostrel-Token"));
    Response out;
    out.body = "via proxy";
    return out;
  });
  auto direct = Listener::listen("127.0.0.1", 0, [](const Request&) {
    Response out;
    out.body = "direct";
    return out;
  });
  ASSERT_TRUE(proxy && direct);
  std::string proxyURL = "http://127.0.0.1:" + std::to_string((*proxy)->port());
  // All the proxy variables point at the fake proxy, so a client that consulted them for a
  // loopback address would end up there. The guards restore the previous values when the test
  // ends.
  EnvVar a("http_proxy", proxyURL), b("https_proxy", proxyURL), c("ALL_PROXY", proxyURL), d("no_proxy", ""), e("NO_PROXY", "");
  Client client(ClientOptions{5s, 1000});
  OutgoingRequest show{"POST", "http://127.0.0.1:" + std::to_string((*direct)->port()) + "/api/local/show", {}, "", true};
  show.headers.set("X-Ostrel-Token", "t0k");
  auto r = client.send(Context::background(), show);
  ASSERT_TRUE(r) << r.error().text();
  // The two servers answer with different bodies, so the body tells which route the call took.
  EXPECT_EQ(r->body, "direct");

  // The .invalid domain is reserved and never resolves, so a successful reply can only have come
  // through the proxy.
  r = client.send(Context::background(), {"GET", "http://portal.invalid/api/x", {}, "", false});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "via proxy");
  {
    // Lives in its own block, so the outer value of no_proxy is back once this call has been made.
    EnvVar skip("no_proxy", "portal.invalid");
    r = client.send(Context::background(), {"GET", "http://portal.invalid/api/y", {}, "", false});
    EXPECT_FALSE(r) << "no_proxy: the call goes direct, and .invalid does not resolve";
  }
  std::lock_guard<std::mutex> lock(mu);
  // Exactly one call may have been recorded: the loopback POST and the exempted call are absent.
  // The trailing space is the separator before the token, which this request did not carry.
  EXPECT_EQ(proxied, std::vector<std::string>{"GET http://portal.invalid/api/x "});
}

}  // namespace
}  // namespace ostrel::http
