// The console as the loopback listener serves it, fed whole HTTP requests: the
// bytes are parsed by the same HTTP parser and limits as the server's and
// turned into the request model the same way, then handed to the guarded
// handler of both roles, and to the unguarded one the window uses. The
// control centre has its portal proxy, pointed at a loopback port that is
// bound but never listens, so that a forwarded call fails at once.
//
// Properties: only the host 127.0.0.1 passes; without the token in the header
// or the cookie nothing but the start link passes; an API reply other than a
// refusal needs the token header (or, in the control center, the cookie on a
// capture image); a request that shows no token is never shown it; every
// reply past the guard carries the security headers. Under "/api/cloud/" the
// proxy forwards (and so fails with 502, or 500 for a rest path that cannot
// be an address) only allow-listed calls whose decoded rest path holds no
// "..", backslash, "?", "#" or "%", with a body of at most 16,384 bytes;
// every other call it refuses with 404 "404 page not found" (413 for a long
// body).
#include <cctype>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/http/message.h"
#include "foundation/console/operator_store.h"
#include "foundation/console/portal_client.h"
#include "foundation/console/proxy.h"
#include "foundation/console/server.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/signed_seeds.h"

namespace {

using namespace ostrel;
namespace beast = boost::beast;
namespace bhttp = beast::http;

std::shared_ptr<const console::Server> center, base;
http::Handler centerGuarded, baseGuarded;

// Parses one request as the server does (its header and body limits), and
// fills the request model from it as the server's dispatch does.
std::optional<http::Request> parse(std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(1 << 20);
  parser.body_limit(16 << 20);
  beast::error_code ec;
  size_t used = 0;
  while (!parser.is_done() && used < bytes.size()) {
    size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return std::nullopt;
    used += n;
    if (n == 0) break;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  auto msg = parser.release();
  http::Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  if (!http::splitTarget(r.target, r.path, r.rawQuery)) return std::nullopt;
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  r.remoteAddress = "127.0.0.1:40000";
  return r;
}

bool securityHeaders(const http::Response& out) {
  return out.headers.get("Cache-Control") == "no-store" && out.headers.get("X-Content-Type-Options") == "nosniff" &&
         out.headers.get("Referrer-Policy") == "no-referrer" && out.headers.has("Content-Security-Policy");
}

// A portal address where nothing answers: a loopback port held bound (so no
// one else takes it) but never listening, which refuses every connection.
std::string deadPortal() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  return "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
}

void checkProxy(const http::Request& r, const http::Response& out) {
  std::string_view rest = std::string_view(r.path).substr(console::kCloudPrefix.size());
  bool clean = rest.find("..") == std::string_view::npos && rest.find_first_of("\\?#%") == std::string_view::npos;
  bool forwardable = console::allowedCloud(r.method, rest) && clean;
  if (!forwardable) {
    FUZZ_CHECK(out.status == 404 && out.body == "404 page not found\n");
  } else if (r.body.size() > console::kProxyBodyLimit) {
    FUZZ_CHECK(out.status == 413);
  } else {
    FUZZ_CHECK(out.status == 502 || out.status == 500);
  }
}

void check(const http::Request& r, const http::Response& out, bool guarded, bool isCenter) {
  const std::string token = fuzz::kConsoleToken;
  FUZZ_CHECK(out.status == 200 || out.status == 303 || out.status == 400 || out.status == 403 ||
             out.status == 404 || out.status == 405 || out.status == 413 || out.status == 500 || out.status == 502);
  if (out.status == 413 || out.status == 500 || out.status == 502)
    FUZZ_CHECK(isCenter && r.path.starts_with(console::kCloudPrefix));
  bool byHeader = r.headers.has("X-Ostrel-Token") && r.headers.get("X-Ostrel-Token") == token;
  bool byCookie = r.cookie("ostrel_local") == token;
  bool startLink = r.method == "GET" && r.path == "/" && r.query("token") == token;
  // An absolute-form request line names its own host, whatever Host says.
  std::string host = r.host();
  std::string target = r.target;
  for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string scheme : {"http://", "https://"}) {
    if (!target.starts_with(scheme)) continue;
    std::string authority = std::string(r.target).substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    host = authority;
    break;
  }
  bool local = host.substr(0, host.find(':')) == "127.0.0.1";

  bool byGuard = false;
  if (guarded) {
    if (!local) FUZZ_CHECK(out.status == 403 && out.body == "local host required\n");
    if (local && !startLink && !byCookie && !byHeader) FUZZ_CHECK(out.status == 403 && out.body == "local token required\n");
    if (out.status == 303) FUZZ_CHECK(local && startLink);
    byGuard = !local || out.status == 303 || (!startLink && !byCookie && !byHeader);
  }
  if (!byGuard) FUZZ_CHECK(securityHeaders(out));
  if (r.path.starts_with("/api/") && out.status != 403) {
    FUZZ_CHECK(byHeader || (guarded && isCenter && byCookie && console::captureImageRequest(r)));
    if (isCenter && r.path.starts_with(console::kCloudPrefix)) checkProxy(r, out);
  }
  if (guarded && !(startLink || byCookie || byHeader)) {
    FUZZ_CHECK(out.body.find(token) == std::string::npos);
    for (const auto& [name, value] : out.headers.all()) FUZZ_CHECK(value.find(token) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto make = [](const char* role, bool smoke) {
    console::Deps deps;
    deps.role = role;
    if (std::string_view(role) == "center") {
      static const std::string portal = deadPortal();
      auto client = std::make_shared<console::PortalClient>();
      deps.operators = std::make_shared<console::OperatorStore>(client, portal, "center");
      deps.proxy = std::make_shared<console::Proxy>(portal, client, deps.operators);
    }
    deps.token = fuzz::kConsoleToken;
    deps.hooks.show = [] {};
    deps.hooks.quit = [] {};
    deps.hooks.install = []() -> Result<> { return {}; };
    if (smoke)
      deps.hooks.smoke = [](const std::string& heading) -> Result<> {
        if (heading.empty()) return fail("no heading");
        return {};
      };
    return console::New(std::move(deps));
  };
  center = make("center", true);
  base = make("base", false);
  centerGuarded = center->HTTPGuard([s = center](const http::Request& r) { return s->ServeHTTP(r); });
  baseGuarded = base->HTTPGuard([s = base](const http::Request& r) { return s->ServeHTTP(r); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = parse(fuzz::text(data, size));
  if (!r) return 0;
  check(*r, centerGuarded(*r), true, true);
  check(*r, baseGuarded(*r), true, false);
  check(*r, center->ServeHTTP(*r), false, true);
  return 0;
}
