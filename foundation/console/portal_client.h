// The operator portal's HTTP client and its cookie jar.
//
// The jar is libcurl's cookie engine held in a CURLSH that every transfer of
// this client shares; nothing here parses Set-Cookie by hand. Cookies are read
// back as libcurl lists them (Netscape lines) and filtered by expiry, because
// an expired cookie stays listed until the next transfer.
//
// Transfers go through the shared HTTP client (core/http/client.h): an
// overall time-out, redirects never followed (a redirect reply is an error),
// the reply body kept up to a limit and the rest dropped, an end as soon as
// the caller's Context is done, and pooled connections so that consecutive
// calls reuse their keep-alive connection to the portal.
//
// Thread safety: every member may be called from any thread. The jar's
// compound operations (read, compare, replace) hold its lock across their
// steps, so no transfer sees a half-done change.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace ostrel::console {

// A cookie as the jar holds it.
struct JarCookie {
  std::string domain;
  bool includeSubdomains = false;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  int64_t expires = 0;  // Unix seconds; 0 for a session cookie, 1 for a deleting one
  std::string name;
  std::string value;
};

// The attributes of one Set-Cookie value as libcurl's engine understands
// them: name, value and expiry (Max-Age wins over Expires, as libcurl
// computes it against the real time). Empty when libcurl does not take it.
std::optional<JarCookie> parseSetCookie(std::string_view header);

// The lifetime a Set-Cookie value asks for, read by fixed rules of our own
// rather than the jar's (which turns an unreadable Max-Age and an Expires of
// 1970 into a deletion, and saturates a huge Max-Age at the largest time):
//  - Max-Age counts when it is an optional "-" and digits; more digits than
//    fit saturate, so any positive one is a long life, and zero or negative
//    deletes. Any other Max-Age is ignored.
//  - Expires counts when it is a date the HTTP date reader takes.
// When an attribute repeats, its last readable value counts.
struct CookieLifetime {
  std::optional<int64_t> maxAge;       // seconds
  std::optional<int64_t> expiresUnix;  // seconds since 1970
};
CookieLifetime cookieLifetime(std::string_view header);

class PortalClient {
 public:
  struct Reply {
    int status = 0;
    std::optional<std::string> contentType;  // absent when the reply had none
    std::string body;                        // at most keepBody bytes
    std::vector<std::string> setCookies;     // Set-Cookie values, in order
  };

  explicit PortalClient(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // One exchange with the jar's cookies; the reply's cookies go into the jar.
  // The URL's path is sent as it is ("." segments included). A redirect (a
  // 301, 302, 303, 307 or 308 reply with a Location) fails with "redirect
  // refused"; transport failures, the time-out and cancellation fail too.
  // The exchange ends once keepBody bytes of the body have arrived; the
  // rest is not read.
  Result<Reply> send(const Context& ctx, std::string_view method, const std::string& url, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& headers, size_t keepBody) const;

  // The value of the first cookie called name that the jar would send to url
  // (longest path first), or "" when there is none. Expired cookies do not count.
  std::string cookieValue(const std::string& url, std::string_view name) const;

  // Puts a cookie for url's host into the jar (host-only), replacing one of
  // the same name and path. Refuses a name or value that no Set-Cookie could
  // have carried (control octets, ';', '=' in the name).
  Result<> putCookie(const std::string& url, std::string_view name, std::string_view value, std::string_view path,
                     int64_t expiresUnix, bool secure, bool httpOnly) const;

  // If the jar's cookie called name for url still has value, replaces it by a
  // deleting one (path "/", already expired). Returns whether it did.
  bool deleteIfValue(const std::string& url, std::string_view name, std::string_view value) const;

  // Every cookie of the jar (test and diagnostics use; values are secrets).
  std::vector<JarCookie> cookies() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::console
