// The console server: one HTTP handler for the whole local management
// interface of both roles — the four embedded page files and the local JSON
// API under /api/. The loopback listener puts the local access guard in front
// of it (admit on the parsed header, HTTPGuard around the handler); the
// desktop window calls ServeHTTP directly, in-process.
//
// A Server is built once from its dependencies (Deps) and is immutable
// afterwards. The parts it serves from are held by shared ownership, so a
// request still running while the program shuts down never reaches a
// destroyed part.
//
// Thread safety: ServeHTTP, admit and the guard may run on any number of
// threads at once. The hooks are called from request threads; Quit (and the
// end of a smoke run) from afterSend, once the reply is out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/http/json_reply.h"
#include "core/http/message.h"
#include "core/http/server.h"
#include "core/json/json.h"

namespace ostrel::agent {
class Agent;
}

namespace ostrel::console {

// Parts that join the console with later work; null until they exist.
class Proxy;          // the operator portal proxy (role "center")
class Catalog;        // the signed plugin catalog
class OperatorStore;  // the remembered operator (role "center")
class StartCodes;     // one-time start links (start_codes.h)

// Operations the program lends the console. Each may be absent.
struct Hooks {
  std::function<void()> show;  // brings the window forward
  std::function<void()> quit;  // ends the program; runs after the reply is out
  std::function<Result<>()> install;
  // Native-smoke mode only: records the page's heading. On success the
  // program then ends through quit, like the quit request.
  std::function<Result<>(const std::string&)> smoke;
};

// Everything the console serves from, fixed before the first request.
struct Deps {
  std::string role;   // "center" or "base"
  std::string token;  // the local token
  std::shared_ptr<agent::Agent> agent;       // role "base", once the agent exists
  std::shared_ptr<Proxy> proxy;              // role "center"
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<OperatorStore> operators;
  // The one-time codes of start links that a browser window opens; absent:
  // only the token's start link.
  std::shared_ptr<StartCodes> startCodes;
  Hooks hooks;
};

class Server {
 public:
  explicit Server(Deps deps) : deps_(std::move(deps)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Deps& deps() const { return deps_; }
  const std::string& role() const { return deps_.role; }
  const std::string& token() const { return deps_.token; }

  http::Response ServeHTTP(const http::Request& r) const;

  // The guard's decision on a request header alone (the body is not read
  // yet): the refusal or start-link reply, or nothing when the request may
  // proceed.
  std::optional<http::Response> admit(const http::Request& header) const;
  // The console's answer to a request that passed admit but announces a
  // body over kListenerBodyLimit, which the listener will not read: what the
  // request's handler answers to a body past its cap (413 or 400 JSON
  // "http: request body too large", 403 without the token, 404, 405), with
  // the security headers. Decided on the header alone.
  http::Response oversized(const http::Request& header) const;
  // Wraps next in the local access guard (loopback listener only). The
  // server must outlive the returned handler.
  http::Handler HTTPGuard(http::Handler next) const;

 private:
  http::Response api(const http::Request& r) const;

  const Deps deps_;
};

std::shared_ptr<const Server> New(Deps deps);

// The body cap of the loopback listener: the API's largest legal body is
// json::kLocalBodyLimit bytes, and a body a little over it must still reach
// the API to get its JSON "http: request body too large".
inline constexpr size_t kListenerBodyLimit = 64 << 10;

// The loopback listener's options: the guard decides on the header before any
// body is read, bodies and headers are capped at what the console needs,
// simultaneous connections are bounded, and requests that never block are
// answered on the network thread. The server must outlive the listener.
http::ListenerOptions listenerOptions(std::shared_ptr<const Server> server);

// Requests whose handling never blocks (the page files and /api/meta), which
// the loopback server may answer on its network thread.
bool nonBlocking(const http::Request& r);

// GET of "/api/cloud/test-control/job/<32 hex digits>/image".
bool captureImageRequest(const http::Request& r);

// JSON reply: Content-Type "application/json; charset=utf-8", compact
// HTML-safe JSON and a line break.
inline constexpr http::JSONFormat kJSONFormat{"application/json; charset=utf-8", true};
http::Response jsonReply(int status, const json::Value& v);
// {"error": text}.
http::Response failReply(int status, const std::string& text);

// The embedded page file "web/<name>", if present.
std::optional<std::string_view> embeddedFile(std::string_view name);

// Lexical path cleaning: repeated slashes collapse, "." drops, ".." removes the
// element before it, nothing climbs above the root.
std::string cleanPath(std::string_view path);

}  // namespace ostrel::console
