// The outgoing HTTP(S) client over libcurl (curl_setup.h).
//
// Redirects are never followed: a redirect reply fails with "redirect
// refused" (or the text the options give), by the rule the options choose.
// Every exchange has an overall time-out and a byte limit on the reply body,
// and ends as soon as its Context is done. A private CA is trusted through
// SSL_CERT_FILE / SSL_CERT_DIR; certificate checks are never switched off.
// Requests to a loopback address never use a proxy; all others honour the
// standard proxy variables (http_proxy, https_proxy, ALL_PROXY, no_proxy).
// No request header of libcurl's own choosing is sent ("Accept", "Expect").
//
// Thread safety: a Client may be used from several threads at once; each
// call uses its own transfer handle. With pool on, idle connection caches
// are kept under a mutex of their own that is never held during a transfer
// or while the cookie jar's lock is taken.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/http/cookie_jar.h"
#include "core/http/message.h"

namespace ostrel::http {

// Which replies count as a redirect (and fail).
enum class Redirects {
  anyStatus3xx,  // every 3xx reply
  // a 301, 302, 303, 307 or 308 reply that names where to go; any other 3xx
  // (a 304, a 300 choice list) and a redirect status without a Location are
  // ordinary replies
  withLocation,
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
  // A reply body larger than this fails the exchange (std::errc::file_too_large).
  size_t maxBody = 16 << 20;
  // When set, the body of a reply whose status is not 200 is read to at most
  // this many bytes and the exchange ends there: such a reply is judged by
  // its status, which a large body must not hide behind the size error.
  size_t maxErrorBody = 0;
  // The error text of a redirect reply.
  std::string redirectError = "redirect refused";
  // The error text of the overall time-out.
  std::string timeoutError = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  Redirects redirects = Redirects::anyStatus3xx;
  // Only https addresses are fetched.
  bool httpsOnly = false;
  // The path goes out as given, "." and ".." segments included.
  bool pathAsIs = false;
  // The body of a reply whose status is not 200 is not read at all; the
  // Response carries the status and an empty body.
  bool skipNotOKBody = false;
  // The read buffer's size, for large downloads; 0 for libcurl's default.
  long readBuffer = 0;
  // Shared by every exchange: cookies go out and come back in.
  std::shared_ptr<const CookieJar> jar;
  // Keeps connections between exchanges, so that consecutive calls to one
  // server reuse their keep-alive connection.
  bool pool = false;
};

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  bool hasBody = false;  // send body (even when empty) with Content-Length
  // When set, the reply body is kept to this many bytes and the exchange
  // ends once they have arrived: the rest is never read (maxBody then does
  // not apply).
  std::optional<size_t> keepBody;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Performs one exchange. Transport failures, time-outs ("... deadline
  // exceeded"), cancellation, oversize replies and redirects are errors,
  // each "<METHOD> <url>: <cause>"; any HTTP status otherwise arrives as a
  // Response.
  Result<Response> send(const Context& ctx, const OutgoingRequest& request) const;

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace ostrel::http
