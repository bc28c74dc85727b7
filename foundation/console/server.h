// The console server: one HTTP handler for the whole local management
// interface of both roles — the four embedded page files and the local JSON
// API under /api/. The loopback listener puts HTTPGuard in front of it; the
// desktop window calls ServeHTTP directly, in-process.
//
// Thread safety: a Server is filled before the first request and read-only
// while serving; ServeHTTP may run on any number of threads at once. The
// hooks are called from request threads (Quit from a thread of its own).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/http/client.h"
#include "core/http/message.h"
#include "core/json/json.h"

namespace ostrel::agent {
class Agent;
}

namespace ostrel::console {

class Server {
 public:
  std::string Role;   // "center" or "base"
  std::string Token;  // the local token
  std::shared_ptr<agent::Agent> Agent;  // role "base" only
  std::function<void()> Show;
  std::function<void()> Quit;
  std::function<Result<>()> Install;
  std::function<Result<>(const std::string&)> Smoke;

  http::Response ServeHTTP(const http::Request& r) const;
  // Wraps next in the local access guard (loopback listener only).
  http::Handler HTTPGuard(http::Handler next) const;
  // The guard and the server together, as the loopback listener serves them.
  http::Handler guarded() const;

 private:
  friend std::unique_ptr<Server> New(std::string, std::string, std::shared_ptr<agent::Agent>, std::string, std::string);
  http::Response api(const http::Request& r) const;

  std::unique_ptr<http::Client> client_;  // the operator portal's client
  std::string portal_;
  std::string catalog_;
};

std::unique_ptr<Server> New(std::string role, std::string token, std::shared_ptr<agent::Agent> agent, std::string portal, std::string catalog);

// Requests whose handling never blocks (the page files and /api/meta), which
// the loopback server may answer on its network thread.
bool nonBlocking(const http::Request& r);

// GET of "/api/cloud/test-control/job/<32 hex digits>/image".
bool captureImageRequest(const http::Request& r);

// JSON reply: Content-Type "application/json; charset=utf-8", compact
// HTML-safe JSON and a line break.
http::Response jsonReply(int status, const json::Value& v);
// {"error": text}.
http::Response failReply(int status, const std::string& text);

// The embedded page file "web/<name>", if present.
std::optional<std::string_view> embeddedFile(std::string_view name);

// Lexical path cleaning: repeated slashes collapse, "." drops, ".." removes the
// element before it, nothing climbs above the root.
std::string cleanPath(std::string_view path);

}  // namespace ostrel::console
