// The client's options, against a real server on 127.0.0.1. (The time-out,
// cancel, proxy and error-body rules are in server_test.cpp.)
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/http/client.h"
#include "core/http/server.h"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

// Runs a listener for each test with a handler that notes what arrived, so a test can judge both
// the client's result and what was actually sent.
class ClientOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Listener::listen("127.0.0.1", 0, [this](const Request& r) { return answer(r); });
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // Port 0 asked the system for a free port, and the one it chose is known only now.
    base = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  Response answer(const Request& r) {
    {
      std::lock_guard lock(mu);
      peers.insert(r.remoteAddress);
      lastTarget = r.target;
      lastAccept = r.headers.has("Accept") ? r.headers.get("Accept") : "(none)";
      lastCookie = r.headers.get("Cookie");
    }
    Response out;
    if (r.path.starts_with("/status/")) {
      // In "/status/301" the three digits start at index 8.
      out.status = std::stoi(r.path.substr(8, 3));
      if (r.query("to") != "") out.headers.set("Location", r.query("to"));
    }
    if (r.path == "/set") out.headers.add("Set-Cookie", "sid=abc; Path=/");
    out.body = r.path == "/big" || r.path.starts_with("/status/") ? std::string(100000, 'x') : "ok";
    if (out.status == 304) out.body.clear();  // a 304 has no body
    return out;
  }

  Result<Response> get(const Client& c, const std::string& path) {
    OutgoingRequest req;
    req.url = base + path;
    return c.send(Context::background(), req);
  }

  std::mutex mu;  // guards what the handler notes
  std::set<std::string> peers;
  std::string lastTarget, lastAccept, lastCookie;
  std::string base;

 private:
  // Declared last and so destroyed first, while the mutex and strings that answer() uses through
  // this still exist.
  std::unique_ptr<Listener> server_;
};

TEST_F(ClientOptionsTest, RedirectRules) {
  struct Case {
    std::string path;
    bool anyRefused, locatedRefused;
  };
  const Case cases[] = {
      {"/status/301?to=/x", true, true},   {"/status/308?to=/x", true, true},
      {"/status/302", true, false},        {"/status/304", true, false},
      {"/status/300?to=/x", true, false},  {"/status/200?to=/x", false, false},
  };
  // The body limit is above the 100000 bytes that most /status/ replies carry, so that only the
  // redirect rule decides a case.
  ClientOptions any{.timeout = 5s, .maxBody = 1 << 20, .redirectError = "no redirects"};
  ClientOptions located = any;
  located.redirects = Redirects::withLocation;
  for (const auto& c : cases) {
    auto a = get(Client(any), c.path);
    auto l = get(Client(located), c.path);
    EXPECT_EQ(!a, c.anyRefused) << c.path;
    EXPECT_EQ(!l, c.locatedRefused) << c.path;
    if (!l) {
      EXPECT_EQ(l.error().text(), "GET " + base + c.path + ": no redirects");
    }
  }
}

TEST_F(ClientOptionsTest, BodyLimitsKeepSkipOrFail) {
  // /big sends 100000 bytes against this limit of 1000.
  Client small(ClientOptions{.timeout = 5s, .maxBody = 1000});
  auto r = get(small, "/big");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(std::errc::file_too_large)) << r.error().text();

  // keepBody: the first bytes are kept, the rest not read.
  OutgoingRequest keep;
  keep.url = base + "/big";
  // The same client now succeeds, since keepBody replaces maxBody: onBody stops the transfer after
  // 10 bytes and send() treats that stop as success.
  keep.keepBody = 10;
  r = small.send(Context::background(), keep);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, std::string(10, 'x'));

  // A refused reply's body is not read at all with skipNotOKBody.
  ClientOptions skip{.timeout = 5s, .maxBody = 1000};
  // The 404 carries 100000 bytes, so without this the limit of 1000 would turn the reply into an
  // error.
  skip.skipNotOKBody = true;
  r = get(Client(skip), "/status/404");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
}

TEST_F(ClientOptionsTest, HttpsOnlyAndPathAsIs) {
  ClientOptions o{.timeout = 5s};
  o.httpsOnly = true;
  auto r = get(Client(o), "/plain");
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the cause after it is libcurl's own wording.
  EXPECT_EQ(r.error().text().rfind("GET " + base + "/plain: ", 0), 0u) << r.error().text();

  ASSERT_TRUE(get(Client(ClientOptions{.timeout = 5s}), "/a/./b"));
  // libcurl removes "." segments unless pathAsIs is set.
  EXPECT_EQ(lastTarget, "/a/b");
  ClientOptions asIs{.timeout = 5s};
  asIs.pathAsIs = true;
  ASSERT_TRUE(get(Client(asIs), "/a/./b"));
  EXPECT_EQ(lastTarget, "/a/./b");
  // No Accept of libcurl's own.
  EXPECT_EQ(lastAccept, "(none)");
}

TEST_F(ClientOptionsTest, AJarIsSharedAndAPoolKeepsTheConnection) {
  auto jar = std::make_shared<CookieJar>();
  ClientOptions o{.timeout = 5s};
  o.jar = jar;
  o.pool = true;
  // Each client makes a pool of its own, so the cookie can reach the second one only through the
  // jar.
  Client first(o), second(o);
  ASSERT_TRUE(get(first, "/set"));
  ASSERT_TRUE(get(second, "/echo"));
  EXPECT_EQ(lastCookie, "sid=abc");
  ASSERT_EQ(jar->lines().size(), 1u);
  EXPECT_NE(jar->lines()[0].find("\tsid\tabc"), std::string::npos) << jar->lines()[0];

  // Three calls of one pooled client: one connection.
  {
    // The earlier requests came from both clients, so their peers are forgotten before counting.
    std::lock_guard lock(mu);
    peers.clear();
  }
  for (int i = 0; i < 3; i++) ASSERT_TRUE(get(first, "/again"));
  // Taken only after the loop: answer() locks mu for every request, so holding it across a get
  // would stall the exchange.
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);
}

}  // namespace
}  // namespace ostrel::http
