/*
 * Tests the console at three depths: ServeHTTP called directly, the same server behind HTTPGuard,
 * and the listener's admit hook, which decides on the header alone. req builds a parsed request
 * with a loopback Host, and make builds a server that has only a role, a token and hooks. Since
 * ServeHTTP accepts the token in its header only, the guard tests check where a cookie is enough
 * and where it is not. Exact bodies and headers are compared, because they show which layer gave
 * the answer.
 */
#include "foundation/console/server.h"

#include "foundation/console/operator_store.h"
#include "foundation/console/portal_client.h"
#include "foundation/console/proxy.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ostrel::console {
namespace {

// 64 plain letters, which need no escaping in a query, a cookie or a JSON string, so the tests
// paste the token into each as it is.
const std::string kToken = std::string(32, 'a') + std::string(32, 'b');
// 32 hex digits in both cases, so lower-case and upper-case letters must both be accepted.
const std::string kImage = "/api/cloud/test-control/job/0123456789abcdef0123456789ABCDEF/image";

// The target is split into path and query as a received request line would be. The given headers
// are set after the default Host. No Content-Length is derived from the body, so a test can
// announce a size without building a body that large.
http::Request req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  EXPECT_TRUE(http::splitTarget(target, r.path, r.rawQuery));
  r.headers.set("Host", "127.0.0.1:4567");
  for (auto& [k, v] : headers) r.headers.set(k, v);
  r.body = std::move(body);
  return r;
}

// Replaces the loopback Host that req sets, to make the guard's host check fail.
http::Request withHostHeader(http::Request r, const std::string& host) {
  r.headers.set("Host", host);
  return r;
}

// Agent, proxy and catalog stay null. An API path that no earlier step takes therefore ends at the
// noAgent step and gets a plain 404, in either role.
std::shared_ptr<const Server> make(const std::string& role, Hooks hooks = {}) {
  Deps d;
  d.role = role;
  d.token = kToken;
  d.hooks = std::move(hooks);
  return New(std::move(d));
}

TEST(Console, StaticFilesPlaceholdersAndHeaders) {
  auto s = make("center");
  auto page = s->ServeHTTP(req("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(kToken), std::string::npos);
  EXPECT_EQ(page.body.find("__TOKEN__"), std::string::npos);
  EXPECT_EQ(page.body.find("__ROLE__"), std::string::npos);
  EXPECT_NE(page.body.find("data-platform=\"linux\""), std::string::npos);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(page.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.headers.get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(s->ServeHTTP(req("GET", "/index.html")).body, page.body);
  auto head = s->ServeHTTP(req("HEAD", "/"));
  EXPECT_TRUE(head.omitBody);

  // Paths are cleaned before the lookup: "/x/../app.js" becomes "/app.js", and "/../../style.css"
  // stops at the root and becomes "/style.css". The embedded directory name is not part of a URL,
  // so "/web/app.js" is a 404. "/api" lacks the closing slash of the API prefix, so it counts as a
  // page and gets a 404 rather than the 403 for a lacking token.
  struct Case {
    std::string method, target;
    int status;
    std::string type;
  } cases[] = {
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/assistant.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/style.css", 200, "text/css; charset=utf-8"},
      {"GET", "/x/../app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "//app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/../../style.css", 200, "text/css; charset=utf-8"},
      {"GET", "/web/app.js", 404, "text/plain; charset=utf-8"},
      {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8"},
      {"GET", "/api", 404, "text/plain; charset=utf-8"},
      {"POST", "/", 405, ""},
      {"PUT", "/app.js", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = s->ServeHTTP(req(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body, "");
    }
  }
  // The script goes out byte for byte as embedded; the table above checks only its status and
  // type.
  EXPECT_EQ(s->ServeHTTP(req("GET", "/app.js")).body, std::string(*embeddedFile("web/app.js")));
}

TEST(Console, ApiNeedsTheTokenHeader) {
  auto s = make("center");
  // No token at all, the right token in the cookie only, a token one character too long, and an
  // empty header. The cookie fails because ServeHTTP looks at the header alone; turning one into
  // the other is the guard's work.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Cookie", "ostrel_local=" + kToken}}, {{"X-Ostrel-Token", kToken + "x"}}, {{"X-Ostrel-Token", ""}}}) {
    auto r = s->ServeHTTP(req("GET", "/api/meta", headers));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"local token required\"}\n");
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Console, LocalApi) {
  auto s = make("center");
  std::atomic<int> shown{0}, quit{0}, installs{0};
  auto tok = std::vector<std::pair<std::string, std::string>>{{"X-Ostrel-Token", kToken}};
  auto meta = s->ServeHTTP(req("GET", "/api/meta", tok));
  EXPECT_EQ(meta.status, 200);
  // rfind from position 0 can only match at the start, so this is a prefix test that leaves the
  // rest of the version open.
  EXPECT_EQ(meta.body.rfind("{\"last_email\":\"\",\"role\":\"center\",\"version\":\"v0.1.", 0), 0u) << meta.body;

  // Absent hooks: install is not found, show and quit are skipped.
  EXPECT_EQ(s->ServeHTTP(req("POST", "/api/local/install", tok)).body, "404 page not found\n");
  EXPECT_EQ(s->ServeHTTP(req("POST", "/api/local/show", tok)).body, "{\"ok\":true}\n");
  // The quit step matches every method and its handler judges the method itself. If the step
  // matched POST only, a GET would fall through to the noAgent step and get 404 instead of 405.
  EXPECT_EQ(s->ServeHTTP(req("GET", "/api/local/quit", tok)).status, 405);
  EXPECT_EQ(s->ServeHTTP(req("GET", "/api/local/show", tok)).body, "");

  Hooks hooks;
  hooks.show = [&] { shown++; };
  hooks.quit = [&] { quit++; };
  hooks.install = [&]() -> Result<> {
    // The old count is tested: the first call sees 0 and succeeds, the second sees 1 and fails, so
    // one hook yields both replies.
    if (installs++) return fail("create shortcut: denied");
    return {};
  };
  // A server's dependencies are const once it is built, so other hooks need a new server.
  s = make("center", hooks);
  EXPECT_EQ(s->ServeHTTP(req("POST", "/api/local/show", tok)).body, "{\"ok\":true}\n");
  EXPECT_EQ(shown.load(), 1);
  auto q = s->ServeHTTP(req("POST", "/api/local/quit", tok));
  EXPECT_EQ(q.body, "{\"ok\":true}\n");
  EXPECT_EQ(quit.load(), 0) << "quit runs after the reply is sent";
  ASSERT_TRUE(q.afterSend);
  // ServeHTTP only hands the callback back; here the test stands in for the sender that runs it
  // after the reply.
  q.afterSend();
  EXPECT_EQ(quit.load(), 1);
  EXPECT_EQ(s->ServeHTTP(req("POST", "/api/local/install", tok)).body, "{\"ok\":true}\n");
  auto failed = s->ServeHTTP(req("POST", "/api/local/install", tok));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"error\":\"create shortcut: denied\"}\n");

  // Without a smoke hook the smoke path is not served in either role.
  EXPECT_EQ(s->ServeHTTP(req("POST", "/api/local/smoke", tok, "{\"heading\":\"x\"}")).status, 404);
  // The noAgent step stands before the status and POST steps in the table, so those never
  // dereference the null agent.
  EXPECT_EQ(s->ServeHTTP(req("GET", "/api/status", tok)).status, 404);
  EXPECT_EQ(s->ServeHTTP(req("POST", "/api/config", tok, "{}")).status, 404);
}

TEST(Console, SmokeHookDecodesStrictly) {
  std::vector<std::string> headings;
  int quits = 0;
  Hooks hooks;
  hooks.smoke = [&](const std::string& h) -> Result<> {
    // The length rule belongs to this hook and counts bytes: 128 passes and 129 fails. The rows
    // with an empty body, an unknown field or a second object are refused while decoding, so their
    // error texts are not the hook's.
    if (h.empty() || h.size() > 128) return fail("native UI not ready");
    headings.push_back(h);
    return {};
  };
  hooks.quit = [&] { quits++; };
  // The smoke step comes before the noAgent step, so it answers in role "base" although no agent
  // is set.
  auto s = make("base", hooks);
  auto tok = std::vector<std::pair<std::string, std::string>>{{"X-Ostrel-Token", kToken}};
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"{\"heading\":\"底座状态\"}", 200, "{\"ok\":true}\n"},
      {"{\"heading\":\"\"}", 400, "{\"error\":\"native UI not ready\"}\n"},
      {"{\"heading\":\"" + std::string(129, 'h') + "\"}", 400, "{\"error\":\"native UI not ready\"}\n"},
      {"{\"heading\":\"" + std::string(128, 'h') + "\"}", 200, "{\"ok\":true}\n"},
      {"", 400, "{\"error\":\"EOF\"}\n"},
      {"{\"heading\":\"a\",\"x\":1}", 400, "{\"error\":\"json: unknown field \\\"x\\\"\"}\n"},
      {"{\"heading\":\"a\"}{}", 400, "{\"error\":\"one JSON object required\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = s->ServeHTTP(req("POST", "/api/local/smoke", tok, c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    // A recorded run ends the program once its reply is out; a refused one
    // leaves it running.
    EXPECT_EQ(static_cast<bool>(r.afterSend), c.status == 200) << c.body;
    if (r.afterSend) r.afterSend();
  }
  // Only the two rows with status 200 count: the short heading and the one of 128 bytes. Quit
  // follows the same count because it runs from afterSend, which refused rows do not carry.
  EXPECT_EQ(headings.size(), 2u);
  EXPECT_EQ(quits, 2);
}

TEST(Guard, HostTokenAndStartLink) {
  auto s = make("center");
  // Records what gets past the guard. The inner handler returns a default response, so a 200 with
  // an empty body in the table means that the guard let the request through.
  std::vector<http::Request> seen;
  auto h = s->HTTPGuard([&](const http::Request& r) {
    seen.push_back(r);
    return http::Response{};
  });
  auto withHost = [](http::Request r, const std::string& host) {
    r.headers.set("Host", host);
    return r;
  };
  auto tok = std::pair<std::string, std::string>{"X-Ostrel-Token", kToken};
  auto cookie = std::pair<std::string, std::string>{"Cookie", "ostrel_local=" + kToken};

  struct Case {
    http::Request r;
    int status;
    std::string body;
  } cases[] = {
      {withHost(req("GET", "/app.js", {tok}), "localhost:4567"), 403, "local host required\n"},
      {withHost(req("GET", "/app.js", {tok}), "[::1]:4567"), 403, "local host required\n"},
      {withHost(req("GET", "/app.js", {tok}), "127.0.0.1"), 200, ""},
      {withHost(req("GET", "/app.js", {tok}), "127.0.0.1:1"), 200, ""},
      {req("GET", "/app.js"), 403, "local token required\n"},
      {req("GET", "/index.html?token=" + kToken), 403, "local token required\n"},
      {req("HEAD", "/?token=" + kToken), 403, "local token required\n"},
      {req("GET", "/?token=wrong"), 403, "local token required\n"},
      {req("GET", "/app.js", {cookie}), 200, ""},
      {req("GET", "/app.js", {{"Cookie", "ostrel_local=wrong"}, tok}), 200, ""},
      // An absolute-form request line names its host itself; the Host
      // header (127.0.0.1 here) does not count then.
      {req("GET", "http://other.example/api/cloud/session", {tok}), 403, "local host required\n"},
      {req("GET", "https://other.example:443/app.js", {tok}), 403, "local host required\n"},
      {req("GET", "HTTP://localhost/app.js", {tok}), 403, "local host required\n"},
      {req("GET", "http://127.0.0.1@other.example/app.js", {tok}), 403, "local host required\n"},
      {req("GET", "http://127.0.0.1:9/app.js", {tok}), 200, ""},
      {req("GET", "http://127.0.0.1", {tok}), 200, ""},
      {req("GET", "http://user@127.0.0.1:9/app.js?x=1", {tok}), 200, ""},
  };
  for (auto& c : cases) {
    auto r = h(c.r);
    EXPECT_EQ(r.status, c.status) << c.r.target << " host " << c.r.host();
    EXPECT_EQ(r.body, c.body) << c.r.target;
    if (c.status == 403) {
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
      // ServeHTTP puts this header on every reply, so its absence shows that the guard itself
      // refused.
      EXPECT_FALSE(r.headers.has("Content-Security-Policy"));
    }
  }

  // The start link is answered in the same way with no credential, with the cookie and with the
  // header. The redirect goes to "/" without the query, and from then on the cookie carries the
  // token.
  for (auto extra : std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {cookie}, {tok}}) {
    // The table above has already filled seen, so the count is compared with its value before the
    // call and not with zero.
    size_t before = seen.size();
    auto start = h(req("GET", "/?token=" + kToken, extra));
    EXPECT_EQ(start.status, 303);
    EXPECT_EQ(start.headers.get("Location"), "/");
    EXPECT_EQ(start.headers.get("Set-Cookie"), "ostrel_local=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(seen.size(), before) << "a start link serves nothing else";
  }
}

// A body past the listener's cap is refused on its header, as the console
// would answer it: JSON and the security headers, never the HTTP layer's
// plain text. The guard's own refusals come first.
TEST(Guard, OversizedBodiesGetTheConsolesReply) {
  auto tok = std::pair<std::string, std::string>{"X-Ostrel-Token", kToken};
  auto cookie = std::pair<std::string, std::string>{"Cookie", "ostrel_local=" + kToken};
  // The cap is 65536 bytes and the check is strictly greater: 65537 is refused and 65536 still
  // passes. Only the header announces the size; the requests themselves have no body.
  auto big = std::pair<std::string, std::string>{"Content-Length", std::to_string(kListenerBodyLimit + 1)};
  auto fits = std::pair<std::string, std::string>{"Content-Length", std::to_string(kListenerBodyLimit)};
  const std::string tooLarge = "{\"error\":\"http: request body too large\"}\n";

  Deps d;
  d.role = "center";
  d.token = kToken;
  auto jar = std::make_shared<PortalClient>();
  auto store = std::make_shared<OperatorStore>(jar, "https://127.0.0.1:9", "center");
  // The cloud step matches only when a proxy is set; without one, the login request would get 404
  // instead of 413. The portal address is not contacted, because oversized compares the step's
  // function without running it. The smoke hook below is needed for the same reason.
  d.proxy = std::make_shared<Proxy>("https://127.0.0.1:9", jar, store);
  d.hooks.smoke = [](const std::string&) -> Result<> { return {}; };
  auto s = New(std::move(d));
  auto options = listenerOptions(s);

  // The same size gets different answers, depending on the step found. Smoke reads a body and
  // answers 400; quit reads none and gets the general 413. POST to "/api/status" ends at the
  // noAgent step as 404, and POST to a page is 405 before its size matters. The cookie gets the
  // login request past the guard, but oversized wants the token header and answers 403.
  struct Case {
    http::Request r;
    int status;
    std::string body;
    bool json;
  } cases[] = {
      {req("POST", "/api/cloud/login/start", {tok, big}), 413, tooLarge, true},
      {req("POST", "/api/cloud/login/start", {cookie, big}), 403, "{\"error\":\"local token required\"}\n", true},
      {req("POST", "/api/local/smoke", {tok, big}), 400, tooLarge, true},
      {req("POST", "/api/local/quit", {tok, big}), 413, tooLarge, true},
      {req("POST", "/api/status", {tok, big}), 404, "404 page not found\n", false},
      {req("POST", "/", {tok, big}), 405, "", false},
      {req("GET", "/app.js", {cookie, big}), 413, tooLarge, true},
  };
  for (auto& c : cases) {
    auto r = options.admit(c.r);
    ASSERT_TRUE(r) << c.r.method << " " << c.r.target;
    EXPECT_EQ(r->status, c.status) << c.r.method << " " << c.r.target;
    EXPECT_EQ(r->body, c.body) << c.r.method << " " << c.r.target;
    if (c.json) {
      EXPECT_EQ(r->headers.get("Content-Type"), "application/json; charset=utf-8") << c.r.target;
    }
    EXPECT_EQ(r->headers.get("Cache-Control"), "no-store") << c.r.target;
    EXPECT_TRUE(r->headers.has("Content-Security-Policy")) << c.r.target;
  }
  // Within the cap the request is read and handled as usual.
  EXPECT_FALSE(options.admit(req("POST", "/api/cloud/login/start", {tok, fits})));
  // The guard first: its plain refusals stand.
  auto refused = options.admit(withHostHeader(req("POST", "/api/cloud/login/start", {tok, big}), "localhost"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "local host required\n");
  // With neither header nor cookie the guard refuses in plain text. The cookie row above passes
  // the guard and gets the console's JSON for the same status.
  refused = options.admit(req("POST", "/api/cloud/login/start", {big}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "local token required\n");
}

TEST(Guard, CaptureImagePassThrough) {
  auto cookie = std::pair<std::string, std::string>{"Cookie", "ostrel_local=" + kToken};
  // gainsHeader tells whether the guard turns the cookie into the token header on an API path.
  // That takes role "center", an image path with exactly 32 hex digits, and a Sec-Fetch-Site that
  // is absent, empty or "same-origin". The near misses have 31 digits, 33 digits, no "/image", a
  // "g" among the digits, or no job id.
  struct Case {
    std::string role, target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool gainsHeader;
  } cases[] = {
      {"center", kImage, {cookie}, true},
      {"center", kImage, {cookie, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"center", kImage + "?x=1", {cookie, {"Sec-Fetch-Site", ""}}, true},
      {"center", kImage, {cookie, {"Sec-Fetch-Site", "same-site"}}, false},
      {"center", kImage, {cookie, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"center", kImage, {cookie, {"Sec-Fetch-Site", "none"}}, false},
      {"base", kImage, {cookie}, false},
      {"center", "/api/cloud/test-control/job/0123456789abcdef0123456789abcde/image", {cookie}, false},
      {"center", "/api/cloud/test-control/job/0123456789abcdef0123456789abcdef0/image", {cookie}, false},
      {"center", "/api/cloud/test-control/job/0123456789abcdef0123456789abcdef", {cookie}, false},
      {"center", "/api/cloud/test-control/job/0123456789abcdef0123456789abcdeg/image", {cookie}, false},
      {"center", "/api/cloud/test-control/job/image", {cookie}, false},
      {"center", kImage, {{"Cookie", "ostrel_local=wrong"}, {"X-Ostrel-Token", kToken}}, false},
  };
  for (auto& c : cases) {
    // Declared before the handler and so destroyed after it, as HTTPGuard requires of the server
    // it wraps.
    auto s = make(c.role);
    bool gained = false;
    auto h = s->HTTPGuard([&](const http::Request& r) {
      // The last row sends the token header itself, so seeing it in the handler proves nothing
      // there; its wrong cookie value keeps it from counting as gained. This relies on the cookie
      // being the first header in every row.
      gained = r.headers.get("X-Ostrel-Token") == kToken && !c.headers.empty() && c.headers[0].second != "ostrel_local=wrong";
      return s->ServeHTTP(r);
    });
    auto r = h(req("GET", c.target, c.headers));
    EXPECT_EQ(gained, c.gainsHeader) << c.role << " " << c.target;
    // Rows that gain the header are not checked for a status: with no proxy set they pass the
    // token check and end as 404. The row with the wrong cookie is left out because its own header
    // gets it past the 403.
    if (!c.gainsHeader && c.headers[0].second != "ostrel_local=wrong") {
      EXPECT_EQ(r.status, 403) << c.target;
      EXPECT_EQ(r.body, "{\"error\":\"local token required\"}\n");
    }
  }
}

TEST(Console, CleanPath) {
  // "/a/./b/../c" keeps a, drops ".", adds b, removes it again at ".." and adds c, which gives
  // "/a/c". A closing slash is lost, and an empty path becomes the root.
  struct {
    std::string in, out;
  } cases[] = {{"/", "/"}, {"", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../..", "/"}, {"/a/..", "/"}};
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::console
