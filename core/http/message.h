// The HTTP request/response model, independent of any server library.
//
// One handler type serves the loopback listener (through the Beast server) and
// the desktop window's in-process scheme handler alike. A Response may carry
// an action to run after it has been sent (the local quit request).
//
// Handlers come in two forms. A Handler answers synchronously and may block;
// it runs on a pool thread (see dispatcher.h). An AsyncHandler is called on
// the server's own thread, must not block, and answers through its Responder
// whenever it likes, from any thread: a request can wait on a timer or an
// event without holding a thread.
//
// Thread safety: Request and Response are plain values; a Handler or
// AsyncHandler must be callable from several threads at once; a Responder
// may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"

namespace ostrel::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // First value of the field, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field by one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;   // "GET", "POST", ... as received
  std::string target;   // the request target as received ("/a%20b?x=1")
  std::string path;     // the target's path, percent-decoded
  std::string rawQuery; // the target's query, without "?"
  Headers headers;
  std::string body;
  std::string remoteAddress;  // "127.0.0.1:53122"; empty in-process
  // Done when the client goes away or the server (or window) closes; a
  // handler that waits or calls out passes it on.
  Context ctx = Context::background();

  std::string host() const { return headers.get("Host"); }
  // First value of a query parameter (percent- and "+"-decoded), or empty.
  std::string query(std::string_view key) const;
  // Value of the first cookie of this name, if any.
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // HEAD: the headers are sent, the body is not (Content-Length still tells
  // the body's size).
  bool omitBody = false;
  // Runs once after the response has been written (or dropped).
  std::function<void()> afterSend;
};

using Handler = std::function<Response(const Request&)>;

// Answers one request, once. Copies share the answer: the first call counts
// and later ones are ignored. A request whose every Responder is dropped
// unanswered (a handler that lost it, a queue that was closed) is answered
// with the HTTP layer's 500.
class Responder {
 public:
  explicit Responder(std::function<void(Response)> deliver);
  void operator()(Response response) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

using AsyncHandler = std::function<void(std::shared_ptr<const Request>, Responder)>;

// Splits a request target into the decoded path and the raw query. Returns
// false when the path's percent-encoding is malformed.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);
// Decodes %XX escapes (and "+" as space when plusIsSpace).
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// Percent-encodes (upper-case %XX) every byte but ASCII letters, digits,
// "-._~" and the bytes listed in keep.
std::string percentEncode(std::string_view s, std::string_view keep);
// Whether a reply may carry this header field: the name is a token (letters,
// digits and !#$%&'*+-.^_`|~, at least one) and the value holds no CR, LF or
// NUL. Anything else could end the field early and start another (a forged
// Set-Cookie) or end the header; the server refuses to write such a reply.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);
// The standard reason phrase ("OK", "See Other", ...).
std::string_view reasonPhrase(int status);

// A plain-text reply the way the HTTP layer writes its own errors:
// Content-Type "text/plain; charset=utf-8", body text + "\n".
Response plainText(int status, std::string_view text);

// The reply to a handler that failed (threw): 500 "500 Internal Server Error".
Response internalError();

}  // namespace ostrel::http
