/*
 * Tests the portal client's cookie jar, its two Set-Cookie readers and a proxied call. The jar
 * tests put cookies in and read them back by URL without any transfer, so their hosts need not
 * exist. The last two tests start a listener on a free loopback port: one checks that a cookie set
 * by a reply goes out on later calls, the other that cancelling the caller's context ends a call
 * the server is still holding.
 */
#include "foundation/console/portal_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <future>

#include "core/http/server.h"
#include "foundation/console/operator_store.h"
#include "foundation/console/proxy.h"

namespace ostrel::console {
namespace {

int64_t nowSecs() { return static_cast<int64_t>(std::time(nullptr)); }

TEST(PortalJar, CookieIsSentOnlyWhereTheJarWouldSendIt) {
  PortalClient c;
  ASSERT_TRUE(c.putCookie("https://portal.test/", "ostrel_portal", "v1", "/", nowSecs() + 3600, true, true));
  ASSERT_TRUE(c.putCookie("https://portal.test/", "other", "x", "/", 0, false, false));
  // A cookie path covers itself and whatever follows it after a "/". "/api/administrator" merely
  // begins with the same letters, so the cases below expect no value there.
  ASSERT_TRUE(c.putCookie("https://portal.test/", "scoped", "s", "/api/admin", nowSecs() + 3600, false, false));

  struct Case {
    std::string url, name, want;
  } cases[] = {
      {"https://portal.test/api/admin/session", "ostrel_portal", "v1"},
      {"https://PORTAL.test/api/admin/session", "ostrel_portal", "v1"},
      {"http://portal.test/api/admin/session", "ostrel_portal", ""},  // Secure
      {"https://other.test/api/admin/session", "ostrel_portal", ""},
      {"https://sub.portal.test/api/admin/session", "ostrel_portal", ""},  // host-only
      {"https://portal.test/api/admin/session", "other", "x"},            // session cookie
      {"https://portal.test/api/admin/session", "scoped", "s"},
      {"https://portal.test/api/admin", "scoped", "s"},
      {"https://portal.test/api/administrator", "scoped", ""},
      {"https://portal.test/", "scoped", ""},
      {"not a url", "ostrel_portal", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(c.cookieValue(k.url, k.name), k.want) << k.url << " " << k.name;
}

TEST(PortalJar, ExpiredCookiesAreFilteredAndReplacedValuesAreKept) {
  PortalClient c;
  const std::string url = "https://127.0.0.1:9/api/admin/logout";
  // Already ten seconds past its expiry: putting it in still succeeds, and only the read gives
  // nothing.
  ASSERT_TRUE(c.putCookie(url, "ostrel_portal", "old", "/", nowSecs() - 10, true, true));
  EXPECT_EQ(c.cookieValue(url, "ostrel_portal"), "");

  ASSERT_TRUE(c.putCookie(url, "ostrel_portal", "v1", "/", nowSecs() + 3600, true, true));
  EXPECT_EQ(c.cookieValue(url, "ostrel_portal"), "v1");
  // A sign-out that noted another value leaves the current cookie alone.
  EXPECT_FALSE(c.deleteIfValue(url, "ostrel_portal", "v0"));
  EXPECT_EQ(c.cookieValue(url, "ostrel_portal"), "v1");
  // The value matches, so a deleting cookie takes its place; the repeat below then finds no live
  // value to match and returns false.
  EXPECT_TRUE(c.deleteIfValue(url, "ostrel_portal", "v1"));
  EXPECT_EQ(c.cookieValue(url, "ostrel_portal"), "");
  EXPECT_FALSE(c.deleteIfValue(url, "ostrel_portal", "v1"));
  // A later sign-in sets it again.
  ASSERT_TRUE(c.putCookie(url, "ostrel_portal", "v2", "/", nowSecs() + 3600, true, true));
  EXPECT_EQ(c.cookieValue(url, "ostrel_portal"), "v2");
}

TEST(PortalJar, RefusesValuesThatWouldBreakTheJarLine) {
  PortalClient c;
  // Tabs separate the fields of a Netscape cookie line and a newline ends it, so either one in a
  // value would shift the fields or start another line.
  EXPECT_FALSE(c.putCookie("https://p.test/", "ostrel_portal", "a\tb", "/", 0, true, true));
  EXPECT_FALSE(c.putCookie("https://p.test/", "ostrel_portal", "a\nb", "/", 0, true, true));
  // A NUL would cut the value short; ';' would let it add another cookie.
  EXPECT_FALSE(c.putCookie("https://p.test/", "ostrel_portal", std::string("a\0b", 3), "/", 0, true, true));
  EXPECT_FALSE(c.putCookie("https://p.test/", "ostrel_portal", "a;other=b", "/", 0, true, true));
  EXPECT_FALSE(c.putCookie("https://p.test/", "ostrel_portal", "a\x7f", "/", 0, true, true));
  // Sent as "a=b=v", this would be read as a cookie named "a" with the value "b=v".
  EXPECT_FALSE(c.putCookie("https://p.test/", "a=b", "v", "/", 0, true, true));
  EXPECT_FALSE(c.putCookie("https://p.test/", "", "v", "/", 0, true, true));
  EXPECT_EQ(c.cookies().size(), 0u);
  EXPECT_FALSE(c.putCookie("", "ostrel_portal", "a", "/", 0, true, true));
}

TEST(SetCookie, ExpiryAsTheEngineComputesIt) {
  // Taken before any parsing. The engine adds Max-Age to its own, later clock reading, so those
  // cases allow two seconds more: Max-Age=60 may give now + 60 to now + 62. An Expires date is
  // absolute and has equal bounds; 4102444800 is the start of 2100 in UTC.
  int64_t now = nowSecs();
  struct Case {
    std::string header, name, value;
    int64_t minExpires, maxExpires;  // 0/0: session; 1/1: deleting
  } cases[] = {
      {"ostrel_portal=a; Path=/; HttpOnly; Secure", "ostrel_portal", "a", 0, 0},
      {"ostrel_portal=b; Max-Age=86400", "ostrel_portal", "b", now + 86400, now + 86402},
      {"ostrel_portal=c; Max-Age=0", "ostrel_portal", "c", 1, 1},
      {"ostrel_portal=d; Max-Age=-1", "ostrel_portal", "d", 1, 1},
      {"ostrel_portal=e; Expires=Fri, 01 Jan 2100 00:00:00 GMT", "ostrel_portal", "e", 4102444800, 4102444800},
      {"ostrel_portal=f; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=60", "ostrel_portal", "f", now + 60, now + 62},
      {"ostrel_portal=; Max-Age=60", "ostrel_portal", "", now + 60, now + 62},
      {"other=g; Domain=example.test", "other", "g", 0, 0},
  };
  for (const auto& k : cases) {
    auto c = parseSetCookie(k.header);
    ASSERT_TRUE(c) << k.header;
    EXPECT_EQ(c->name, k.name) << k.header;
    EXPECT_EQ(c->value, k.value) << k.header;
    EXPECT_GE(c->expires, k.minExpires) << k.header;
    EXPECT_LE(c->expires, k.maxExpires) << k.header;
  }
  EXPECT_FALSE(parseSetCookie("ostrel_portal=a\r\nX: y"));
}

// Attribute names match in any case, with blanks around name and value ignored, and only as whole
// attributes: "max-age=60" inside a Path is no lifetime. The long run of nines exceeds INT64_MAX
// and saturates. An unreadable repeat leaves the earlier value, so 60 then x gives 60, while 60
// then 5 gives 5. An Expires of 1970 gives 0, which is distinct from no value.
TEST(PortalJar, CookieLifetimeByOurRules) {
  struct Case {
    std::string header;
    std::optional<int64_t> maxAge, expires;
  } cases[] = {
      {"a=b", std::nullopt, std::nullopt},
      {"a=b; Max-Age=60", 60, std::nullopt},
      {"a=b; max-age = 0 ", 0, std::nullopt},
      {"a=b; MAX-AGE=-5", -5, std::nullopt},
      {"a=b; Max-Age=99999999999999999999", INT64_MAX, std::nullopt},
      {"a=b; Max-Age=abc", std::nullopt, std::nullopt},
      {"a=b; Max-Age=", std::nullopt, std::nullopt},
      {"a=b; Max-Age=60; Max-Age=x", 60, std::nullopt},
      {"a=b; Max-Age=60; Max-Age=5", 5, std::nullopt},
      {"a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT", std::nullopt, 0},
      {"a=b; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Path=/", std::nullopt, 4102444800},
      {"a=b; Expires=never", std::nullopt, std::nullopt},
      {"a=b; Path=/max-age=60", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto life = cookieLifetime(c.header);
    EXPECT_EQ(life.maxAge, c.maxAge) << c.header;
    EXPECT_EQ(life.expiresUnix, c.expires) << c.header;
  }
}

}  // namespace
}  // namespace ostrel::console

// The UI abandoning its request ends the upstream call at once, long before
// the portal would have answered.
namespace ostrel::console {
namespace {

// Every call gets a fresh transfer handle on the pooled connection: the jar's
// cookies still travel on each, and (under the sanitizer build's leak check)
// nothing of a finished call stays behind, as it did when handles were reset
// and reused.
TEST(PortalClient, RepeatedCallsCarryTheJarAndLeakNothing) {
  // Echoes the received Cookie header as the body, so each reply shows what the jar sent. Port 0
  // lets the system pick a free port, which address() then reports.
  auto server = http::Listener::listen("127.0.0.1", 0, [](const http::Request& r) {
    auto out = http::plainText(200, r.headers.get("Cookie"));
    if (r.path == "/login") out.headers.set("Set-Cookie", "ostrel_portal=abc; Path=/");
    return out;
  });
  ASSERT_TRUE(server);
  std::string base = "http://" + (*server)->address();
  PortalClient c;
  auto login = c.send(Context::background(), "POST", base + "/login", "{}", {}, 1024);
  ASSERT_TRUE(login) << login.error().text();
  for (int i = 0; i < 5; i++) {
    auto who = c.send(Context::background(), "GET", base + "/who", "", {}, 1024);
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(who->body, "ostrel_portal=abc\n") << i;
  }
  (*server)->close();
}

TEST(Proxy, AbandonedRequestCancelsTheUpstreamCall) {
  std::mutex mu;  // guards started, released
  std::condition_variable cv;
  bool started = false, released = false;
  auto server = http::Listener::listen("127.0.0.1", 0, [&](const http::Request&) {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    // Holds the reply for up to 60 seconds. Waiting gives up mu, so the test can take it to see
    // started and later to set released.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    return http::plainText(200, "late");
  });
  ASSERT_TRUE(server);
  auto client = std::make_shared<PortalClient>();
  auto store = std::make_shared<OperatorStore>(client, "http://" + (*server)->address(), "center");
  Proxy proxy("http://" + (*server)->address(), client, store);

  http::Request r;
  r.method = "GET";
  r.path = "/api/cloud/session";
  Context ctx = Context::withCancel(Context::background());
  // Needs launch::async: a deferred call would not start before get(), and the wait for started
  // below would run out.
  auto reply = std::async(std::launch::async, [&] { return proxy.serve(ctx, r); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Makes sure the call has reached the server, so that the cancellation hits an exchange in
    // progress and not one still to begin.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; }));
  }
  ctx.cancel();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "still waiting for the portal";
  auto out = reply.get();
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.body, "{\"error\":\"control centre unavailable\"}\n");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under mu so that the handler cannot miss it between testing released and going to sleep;
    // it then returns without sitting out its 60 seconds.
    released = true;
  }
  cv.notify_all();
  (*server)->close();
}

}  // namespace
}  // namespace ostrel::console
