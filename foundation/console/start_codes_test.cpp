/*
 * Tests the codes on their own, against a clock the test moves by hand, and then behind the
 * console's HTTP guard, where a code in the query string is traded for the cookie. Within each
 * test the steps share one store of codes, so their order matters.
 */
#include "foundation/console/start_codes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/console/server.h"

namespace ostrel::console {
namespace {

using namespace std::chrono_literals;

TEST(StartCodes, EachCodeOpensOnceWhileFresh) {
  auto t = StartCodes::Clock::now();
  // The lambda captures t by reference, so assigning to t moves the clock.
  StartCodes codes({60s, 3, [&] { return t; }});
  std::string a = codes.Issue(), b = codes.Issue();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);

  EXPECT_TRUE(codes.Redeem(b));
  EXPECT_FALSE(codes.Redeem(b)) << "a code opened twice";
  EXPECT_FALSE(codes.Redeem(""));
  EXPECT_FALSE(codes.Redeem(a.substr(0, 31)));
  EXPECT_FALSE(codes.Redeem(std::string(32, '0')));

  // Expired: refused, and spent.
  t += 60s;
  EXPECT_FALSE(codes.Redeem(a));
  // With the clock back at the time of issue the code would be fresh again, so a refusal here can
  // only mean that the expired attempt removed it.
  t -= 60s;
  EXPECT_FALSE(codes.Redeem(a));

  // Only the newest few are kept.
  std::string first = codes.Issue();
  // The store is empty before first; three more make four codes for a capacity of 3, so first is
  // dropped.
  for (int i = 0; i < 3; ++i) codes.Issue();
  EXPECT_FALSE(codes.Redeem(first));
}

TEST(StartCodes, TheGuardTradesACodeOnceForTheCookie) {
  const std::string token = std::string(32, 'a') + std::string(32, 'b');
  Deps d;
  d.role = "base";
  d.token = token;
  d.startCodes = std::make_shared<StartCodes>();
  auto s = New(std::move(d));
  size_t served = 0;
  auto h = s->HTTPGuard([&](const http::Request&) {
    ++served;
    return http::Response{};
  });
  auto get = [](const std::string& target) {
    http::Request r;
    r.method = "GET";
    r.target = target;
    EXPECT_TRUE(http::splitTarget(target, r.path, r.rawQuery));
    r.headers.set("Host", "127.0.0.1:4567");
    return r;
  };

  std::string code = s->deps().startCodes->Issue();
  auto start = h(get("/?code=" + code));
  EXPECT_EQ(start.status, 303);
  EXPECT_EQ(start.headers.get("Location"), "/") << "the code stays out of the page's address";
  EXPECT_EQ(start.headers.get("Set-Cookie"), "ostrel_local=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  // The guard answered by itself; the wrapped handler was not called.
  EXPECT_EQ(served, 0u);

  // In turn: a spent code, an empty one, the long-lived token in place of a code, and a fresh code
  // on another path.
  for (std::string target : {"/?code=" + code, std::string("/?code="), "/?code=" + token,
                             "/index.html?code=" + s->deps().startCodes->Issue()}) {
    auto r = h(get(target));
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "local token required\n") << target;
  }
  // Only a GET of "/" trades a code; a HEAD neither trades nor spends it.
  std::string other = s->deps().startCodes->Issue();
  auto head = get("/?code=" + other);
  head.method = "HEAD";
  EXPECT_EQ(h(head).status, 403);
  EXPECT_EQ(h(get("/?code=" + other)).status, 303);
}

}  // namespace
}  // namespace ostrel::console
