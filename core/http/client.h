// The outgoing HTTP(S) client over libcurl.
//
// Redirects are never followed: a 3xx reply fails with "redirect refused"
// (or the text the options give).
// Every exchange has an overall time-out and a byte limit on the reply body,
// and ends early when its Context is done. A private CA is trusted through
// SSL_CERT_FILE / SSL_CERT_DIR; certificate checks are never switched off.
// Requests to a loopback address never use a proxy; all others honour the
// standard proxy variables (http_proxy, https_proxy, ALL_PROXY, no_proxy).
//
// Thread safety: a Client may be used from several threads at once; each
// call uses its own transfer handle.
#pragma once

#include <chrono>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/http/message.h"

namespace ostrel::http {

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
  size_t maxBody = 16 << 20;
  // When set, the body of a reply whose status is not 200 is read to at most
  // this many bytes and the rest ignored: such a reply is judged by its
  // status, which a large body must not hide behind the size error.
  size_t maxErrorBody = 0;
  // The error text of a 3xx reply.
  std::string redirectError = "redirect refused";
};

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  bool hasBody = false;  // send body (even when empty) with Content-Length
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Performs one exchange. Transport failures, time-outs ("... deadline
  // exceeded"), cancellation, oversize replies and redirects are errors; any
  // HTTP status otherwise arrives as a Response.
  Result<Response> send(const Context& ctx, const OutgoingRequest& request) const;

 private:
  ClientOptions options_;
};

}  // namespace ostrel::http
