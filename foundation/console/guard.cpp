// The local access guard of the loopback listener: host, token, start links
// and the capture image pass-through. The decision needs the header only, so
// the listener runs it (admit) before reading any body; the handler form
// (HTTPGuard) applies the same decision and then the pass-through.

#include "core/crypto/crypto.h"
#include "core/strings/strings.h"
#include "foundation/console/server.h"
#include "foundation/console/start_codes.h"

namespace ostrel::console {

namespace {

// The host a request is addressed to: the authority of an absolute-form
// request line ("GET http://host:port/path") when it has one, which is what
// the request names whatever its Host header says; else the Host header.
// User information before "@" is not part of the host.
std::string requestHost(const http::Request& r) {
  std::string_view t = r.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!strings::EqualFoldAscii(t.substr(0, scheme.size()), scheme)) continue;
    std::string_view authority = t.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(authority);
  }
  return r.host();
}

}  // namespace

bool captureImageRequest(const http::Request& r) {
  static constexpr std::string_view prefix = "/api/cloud/test-control/job/", suffix = "/image";
  if (r.method != "GET") return false;
  const std::string& p = r.path;
  if (p.size() < prefix.size() + suffix.size() || !p.starts_with(prefix) || !p.ends_with(suffix)) return false;
  std::string_view middle = std::string_view(p).substr(prefix.size(), p.size() - prefix.size() - suffix.size());
  auto bytes = crypto::unhex(middle);
  return bytes && bytes->size() == 16;
}

std::optional<http::Response> Server::admit(const http::Request& r) const {
  const std::string& token = deps_.token;
  std::string host = requestHost(r);
  if (host.substr(0, host.find(':')) != "127.0.0.1") return http::plainText(403, "local host required");

  // A start link: the token itself, or a one-time code issued for a browser
  // window (the redirect then leaves no secret in the browser's history).
  bool startLink = r.method == "GET" && r.path == "/" &&
                   (crypto::constantTimeEqual(r.query("token"), token) ||
                    (deps_.startCodes && deps_.startCodes->Redeem(r.query("code"))));
  if (startLink) {
    http::Response out;
    out.status = 303;
    out.headers.set("Location", "/");
    out.headers.set("Set-Cookie", "ostrel_local=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    return out;
  }
  auto cookie = r.cookie("ostrel_local");
  bool byCookie = cookie && crypto::constantTimeEqual(*cookie, token);
  bool byHeader = r.headers.has("X-Ostrel-Token") && crypto::constantTimeEqual(r.headers.get("X-Ostrel-Token"), token);
  if (!byCookie && !byHeader) return http::plainText(403, "local token required");
  return std::nullopt;
}

http::Handler Server::HTTPGuard(http::Handler next) const {
  return [this, next = std::move(next)](const http::Request& r) -> http::Response {
    if (auto refused = admit(r)) return std::move(*refused);
    const std::string& token = deps_.token;
    auto cookie = r.cookie("ostrel_local");
    bool byCookie = cookie && crypto::constantTimeEqual(*cookie, token);
    std::string site = r.headers.get("Sec-Fetch-Site");
    if (byCookie && deps_.role == "center" && (site.empty() || site == "same-origin") && captureImageRequest(r)) {
      http::Request copy = r;
      copy.headers.set("X-Ostrel-Token", token);
      return next(copy);
    }
    return next(r);
  };
}

}  // namespace ostrel::console
