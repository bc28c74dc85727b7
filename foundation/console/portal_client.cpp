#include "foundation/console/portal_client.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "core/errors/macros.h"
#include "core/http/client.h"
#include "core/http/cookie_jar.h"
#include "core/http/url.h"
#include "core/strings/strings.h"

namespace ostrel::console {

namespace {

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (true) {
    size_t t = line.find('\t', i);
    if (t == std::string_view::npos) {
      f.push_back(line.substr(i));
      return f;
    }
    f.push_back(line.substr(i, t - i));
    i = t + 1;
  }
}

// One line of CURLINFO_COOKIELIST (Netscape format) as a cookie.
std::optional<JarCookie> fromNetscape(std::string_view line) {
  JarCookie c;
  static constexpr std::string_view httpOnly = "#HttpOnly_";
  if (line.starts_with(httpOnly)) {
    c.httpOnly = true;
    line.remove_prefix(httpOnly.size());
  }
  auto f = splitTabs(line);
  if (f.size() < 7) return std::nullopt;
  c.domain = std::string(f[0]);
  c.includeSubdomains = f[1] == "TRUE";
  c.path = std::string(f[2]);
  c.secure = f[3] == "TRUE";
  c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  c.name = std::string(f[5]);
  c.value = std::string(f[6]);
  return c;
}

std::string toNetscape(const JarCookie& c) {
  return std::string(c.httpOnly ? "#HttpOnly_" : "") + c.domain + "\t" + (c.includeSubdomains ? "TRUE" : "FALSE") + "\t" +
         c.path + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(c.expires) + "\t" + c.name + "\t" + c.value;
}

std::vector<JarCookie> listOf(const http::CookieJar& jar) {
  std::vector<JarCookie> out;
  for (const auto& line : jar.lines()) {
    if (auto ck = fromNetscape(line)) out.push_back(std::move(*ck));
  }
  return out;
}

// Whether s could have come from a Set-Cookie the engine takes: no control
// octets (a tab or line end would also break the jar line, and a NUL would
// cut the value short), no ';' that would end it, none of extra either.
bool cookieOctets(std::string_view s, std::string_view extra) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f || ch == ';' || extra.find(static_cast<char>(ch)) != std::string_view::npos) return false;
  }
  return true;
}

bool live(const JarCookie& c, int64_t now) { return c.expires == 0 || c.expires > now; }

bool domainMatches(const JarCookie& c, const std::string& host) {
  std::string_view d = c.domain;
  if (d.starts_with('.')) d.remove_prefix(1);
  if (d.size() == host.size()) return strings::EqualFoldAscii(d, host);
  if (!c.includeSubdomains || host.size() <= d.size()) return false;
  size_t at = host.size() - d.size();
  return host[at - 1] == '.' && strings::EqualFoldAscii(std::string_view(host).substr(at), d);
}

bool pathMatches(std::string_view cookiePath, std::string_view path) {
  if (cookiePath.empty() || cookiePath == "/") return true;
  if (!path.starts_with(cookiePath)) return false;
  return path.size() == cookiePath.size() || cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

// The jar cookie called name that a request to url would carry first.
std::optional<JarCookie> pick(const std::vector<JarCookie>& all, const std::string& url, std::string_view name) {
  auto parts = http::ParseURL(url);
  if (!parts) return std::nullopt;
  int64_t now = std::time(nullptr);
  std::optional<JarCookie> best;
  for (const auto& c : all) {
    if (c.name != name || !live(c, now) || !domainMatches(c, parts->host) || !pathMatches(c.path, parts->path)) continue;
    if (c.secure && !strings::EqualFoldAscii(parts->scheme, "https")) continue;
    if (!best || c.path.size() > best->path.size()) best = c;
  }
  return best;
}

}  // namespace

struct PortalClient::Impl {
  std::shared_ptr<http::CookieJar> jar;
  http::Client client;
};

std::optional<JarCookie> parseSetCookie(std::string_view header) {
  // A private jar: libcurl needs a domain to keep a cookie added without a
  // transfer, so one is appended (a later Domain attribute wins in libcurl,
  // and the domain is not used here).
  if (header.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  http::CookieJar scratch;
  scratch.add("Set-Cookie: " + std::string(header) + "; Domain=127.0.0.1");
  auto all = listOf(scratch);
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

namespace {

// "-"? digits, saturating at the int64 range; nothing for any other text.
std::optional<int64_t> maxAgeValue(std::string_view v) {
  bool negative = v.starts_with('-');
  if (negative) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    int digit = ch - '0';
    n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
  }
  return negative ? -n : n;
}

}  // namespace

CookieLifetime cookieLifetime(std::string_view header) {
  CookieLifetime out;
  size_t at = header.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = header.substr(at + 1);
    size_t next = rest.find(';');
    std::string_view attr = rest.substr(0, next);
    at = next == std::string_view::npos ? next : at + 1 + next;
    size_t eq = attr.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = strings::Trim(attr.substr(0, eq), strings::Space::httpOws);
    std::string_view value = strings::Trim(attr.substr(eq + 1), strings::Space::httpOws);
    if (strings::EqualFoldAscii(name, "max-age")) {
      if (auto n = maxAgeValue(value)) out.maxAge = n;
    } else if (strings::EqualFoldAscii(name, "expires")) {
      if (auto t = http::ParseHTTPDate(value)) out.expiresUnix = t;
    }
  }
  return out;
}

namespace {

http::ClientOptions portalOptions(std::chrono::milliseconds timeout, std::shared_ptr<const http::CookieJar> jar) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.redirects = http::Redirects::withLocation;
  // The path goes out as built: "." segments are the portal's to read.
  o.pathAsIs = true;
  o.jar = std::move(jar);
  // Consecutive calls reuse their keep-alive connection to the portal.
  o.pool = true;
  return o;
}

}  // namespace

PortalClient::PortalClient(std::chrono::milliseconds timeout) {
  auto jar = std::make_shared<http::CookieJar>();
  impl_ = std::make_unique<Impl>(Impl{jar, http::Client(portalOptions(timeout, jar))});
}

PortalClient::~PortalClient() = default;

Result<PortalClient::Reply> PortalClient::send(const Context& ctx, std::string_view method, const std::string& url,
                                              std::string_view body,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              size_t keepBody) const {
  http::OutgoingRequest request;
  request.method = std::string(method);
  request.url = url;
  for (const auto& [k, v] : headers) request.headers.add(k, v);
  request.body = std::string(body);
  request.hasBody = !(method == "GET" && body.empty());
  request.keepBody = keepBody;
  OSTREL_ASSIGN_OR_RETURN(auto reply, impl_->client.send(ctx, request));
  Reply r;
  r.status = reply.status;
  if (reply.headers.has("Content-Type")) r.contentType = reply.headers.get("Content-Type");
  r.body = std::move(reply.body);
  for (const auto& [k, v] : reply.headers.all()) {
    if (strings::EqualFoldAscii(k, "Set-Cookie")) r.setCookies.push_back(v);
  }
  return r;
}

std::vector<JarCookie> PortalClient::cookies() const { return listOf(*impl_->jar); }

std::string PortalClient::cookieValue(const std::string& url, std::string_view name) const {
  auto c = pick(cookies(), url, name);
  return c ? c->value : "";
}

Result<> PortalClient::putCookie(const std::string& url, std::string_view name, std::string_view value,
                                std::string_view path, int64_t expiresUnix, bool secure, bool httpOnly) const {
  auto parts = http::ParseURL(url);
  if (!parts || parts->host.empty()) return fail("cookie: invalid address");
  if (name.empty() || !cookieOctets(name, "=") || !cookieOctets(value, "")) return fail("cookie: invalid name or value");
  JarCookie c{parts->host, false, std::string(path), secure, httpOnly, expiresUnix, std::string(name), std::string(value)};
  if (!impl_->jar->add(toNetscape(c))) return fail("cookie: not taken");
  return {};
}

bool PortalClient::deleteIfValue(const std::string& url, std::string_view name, std::string_view value) const {
  // Read, compare and replace under the share's lock, so that a transfer
  // finishing meanwhile cannot slip a new value in between.
  auto lock = impl_->jar->hold();
  auto current = pick(listOf(*impl_->jar), url, name);
  if (!current || current->value != value) return false;
  JarCookie gone = *current;
  gone.value = "";
  gone.expires = 1;  // long past: the engine treats it as deleted
  impl_->jar->add(toNetscape(gone));
  return true;
}

}  // namespace ostrel::console
