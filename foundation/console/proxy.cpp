/*
 * Decides which UI calls go on to the portal, rebuilds each as a new request and turns the
 * portal's answer, or its failure, into the UI's reply. A request passes the allow list, the path
 * checks and the size limit before an upstream URL is built. The operator is noted before the
 * call, because the store updates that follow it must concern the session the call was made under.
 */
#include "foundation/console/proxy.h"

#include "foundation/console/operator_store.h"
#include "foundation/console/portal_client.h"
#include "foundation/console/server.h"

namespace ostrel::console {

namespace {

enum class Match { Exact, Prefix };

struct Allowed {
  std::string_view method;
  std::string_view path;
  Match match;
};

// The calls the UI may make of the portal; nothing else is forwarded.
constexpr Allowed kAllowList[] = {
    {"GET", "session", Match::Exact},
    {"GET", "assistant/tasks", Match::Exact},
    {"GET", "test-control/monitor", Match::Exact},
    {"GET", "test-control/devices", Match::Exact},
    {"GET", "test-control/runs", Match::Exact},
    {"GET", "test-control/job/", Match::Prefix},
    {"GET", "test-control/run/", Match::Prefix},
    {"POST", "login/start", Match::Exact},
    {"POST", "login/verify", Match::Exact},
    {"POST", "logout", Match::Exact},
    {"POST", "assistant/chat", Match::Exact},
    {"POST", "assistant/tasks", Match::Exact},
    {"POST", "test-control/jobs", Match::Exact},
    {"POST", "test-control/revoke", Match::Exact},
    {"POST", "test-control/runs", Match::Exact},
};

// The "wait" of a held job read, passed on alone: digits only, so that
// nothing else of the query can ride along.
std::string jobWait(const http::Request& r, std::string_view rest) {
  // A wait that does not qualify is dropped and the read goes on without it: "30" gives
  // "?wait=30", while "12345" and "5s" give nothing.
  if (r.method != "GET" || !rest.starts_with("test-control/job/") || rest.ends_with("/image")) return "";
  std::string wait = r.query("wait");
  if (wait.empty() || wait.size() > 4 || wait.find_first_not_of("0123456789") != std::string::npos) return "";
  return "?wait=" + wait;
}

// Percent-encodes what may not stand in a URL path as it is.
std::string escapePath(std::string_view p) { return http::percentEncode(p, "/!$&'()*+,;=:@"); }

}  // namespace

bool allowedCloud(std::string_view method, std::string_view rest) {
  for (const auto& a : kAllowList) {
    if (a.method != method) continue;
    // An exact entry needs the whole path, so GET "test-control/jobs" fails although
    // "test-control/job/7" passes by its prefix.
    if (a.match == Match::Exact ? rest == a.path : rest.starts_with(a.path)) return true;
  }
  return false;
}

Proxy::Proxy(std::string portal, std::shared_ptr<const PortalClient> client, std::shared_ptr<OperatorStore> store)
    : client_(std::move(client)), store_(std::move(store)) {
  while (!portal.empty() && portal.back() == '/') portal.pop_back();
  base_ = portal + "/api/admin/";
}

std::string Proxy::upstream(std::string_view rest) const {
  for (unsigned char c : rest) {
    // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
    // count as a control octet.
    if (c < 0x20 || c == 0x7f) return "";
  }
  return base_ + escapePath(rest);
}

http::Response Proxy::serve(const Context& ctx, const http::Request& r) const {
  // The path must start with the prefix: substr throws when the path is shorter than it. rest is a
  // view into r.path.
  std::string_view rest = std::string_view(r.path).substr(kCloudPrefix.size());
  // The tests run on the decoded path, so escaped dots and escaped
  // separators are caught as well.
  if (!allowedCloud(r.method, rest) || rest.find("..") != std::string_view::npos ||
      rest.find_first_of("\\?#%") != std::string_view::npos)
    return http::plainText(404, "404 page not found");
  if (r.body.size() > kProxyBodyLimit) return failReply(413, "http: request body too large");

  std::string url = upstream(rest);
  if (url.empty()) return failReply(500, "net/url: invalid control character in URL");
  url += jobWait(r, rest);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"X-Requested-With", "OstrelControlCenter"},
  };

  // Read before the exchange, since send puts the reply's cookies into the jar and a concurrent
  // sign-in may change it too.
  std::string noted = store_->currentOperator(url);
  auto reply = client_->send(ctx, r.method, url, r.body, headers, kProxyReplyLimit);
  // Comes before the failure check, so a sign-out takes effect here even when the portal cannot be
  // reached.
  if (rest == "logout") store_->clearOperator(url, noted);
  if (!reply) return failReply(502, "control centre unavailable");

  if (store_->installed()) {
    if (reply->status == 200 && rest == "login/verify") {
      store_->verifiedLogin(r.body, reply->setCookies);
    } else if (reply->status == 401 && rest != "login/verify" && rest != "login/start") {
      // A 401 to either sign-in call is left out, because it refuses that attempt and does not
      // tell that the held session has ended.
      store_->clearOperator(url, noted);
    }
  }

  // The reply's Set-Cookie values are not copied: the portal's session stays in the jar and the UI
  // never receives it.
  http::Response out;
  out.status = reply->status;
  out.headers.set("Content-Type", reply->contentType.value_or(""));
  out.body = std::move(reply->body);
  return out;
}

}  // namespace ostrel::console
