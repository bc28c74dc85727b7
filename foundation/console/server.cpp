#include "foundation/console/server.h"

#include "core/crypto/crypto.h"
#include "core/json/strict.h"
#include "foundation/agent/agent.h"
#include "foundation/console/agent_routes.h"
#include "foundation/console/local.h"
#include "foundation/console/catalog.h"
#include "foundation/console/proxy.h"
#include "foundation/plugin/manager.h"
#include "foundation/console/static.h"

namespace ostrel::console {

namespace {

const char* const kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-ancestors 'none'";

// One step of the local API. The first step whose method, path and
// condition all match answers the request; no match is a plain 404.
struct Step {
  std::string_view method;              // "" matches every method
  std::string_view path;                // "" matches every path
  bool prefix;                          // path matches as a prefix ("/api/cloud/")
  bool (*when)(const Deps&);            // null: always
  http::Response (*run)(const Deps&, const http::Request&);

  bool matches(const Deps& d, const http::Request& r) const {
    if (!method.empty() && r.method != method) return false;
    if (!path.empty() && (prefix ? !r.path.starts_with(path) : r.path != path)) return false;
    return !when || when(d);
  }
};

bool centerProxy(const Deps& d) { return d.role == "center" && d.proxy; }
// The request's context ends the upstream call when the UI goes away.
http::Response cloud(const Deps& d, const http::Request& r) { return d.proxy->serve(r.ctx, r); }

bool hasCatalog(const Deps& d) { return d.catalog != nullptr; }
http::Response catalog(const Deps& d, const http::Request& r) { return d.catalog->serveCatalog(r.ctx); }

// The plugin base's steps: without an agent every other API path is
// unknown; with one, status, the consent and the plugin switches answer, and
// "/api/plugin/install" runs the catalog installation into the agent's plugin
// manager.
bool noAgent(const Deps& d) { return d.agent == nullptr; }
http::Response unknown(const Deps&, const http::Request&) { return local::notFound(); }
http::Response agentStatus(const Deps& d, const http::Request& r) { return agentroutes::status(*d.agent, r); }
http::Response agentPost(const Deps& d, const http::Request& r) {
  agentroutes::Install install;
  if (d.catalog) {
    install = [&d, &r](const agentroutes::Body& b) -> Result<> {
      auto agent = d.agent;
      return d.catalog->install(r.ctx, b.id, [&](const plugin::Package& p, std::string_view archive) { return agent->Plugins().Install(p, archive); });
    };
  }
  return agentroutes::post(*d.agent, r, install);
}
http::Response notAllowed(const Deps&, const http::Request&) {
  http::Response out;
  out.status = 405;
  return out;
}

constexpr Step kSteps[] = {
    {"POST", "/api/local/smoke", false, local::hasSmoke, local::smoke},
    {"POST", "/api/local/install", false, nullptr, local::install},
    {"", "/api/local/show", false, nullptr, local::show},
    {"", "/api/local/quit", false, nullptr, local::quit},
    {"GET", "/api/meta", false, nullptr, local::meta},
    {"", "/api/cloud/", true, centerProxy, cloud},
    {"GET", "/api/catalog", false, hasCatalog, catalog},
    {"", "", false, noAgent, unknown},
    {"GET", "/api/status", false, nullptr, agentStatus},
    {"POST", "", false, nullptr, agentPost},
    {"", "", false, nullptr, notAllowed},
};

const Step* stepFor(const Deps& d, const http::Request& r) {
  for (const Step& step : kSteps) {
    if (step.matches(d, r)) return &step;
  }
  return nullptr;
}

// The security headers on every reply of the console.
void secure(http::Response& out) {
  out.headers.set("Cache-Control", "no-store");
  out.headers.set("X-Content-Type-Options", "nosniff");
  out.headers.set("Referrer-Policy", "no-referrer");
  out.headers.set("Content-Security-Policy", kCSP);
}

bool tokenHeader(const Deps& d, const http::Request& r) {
  return r.headers.has("X-Ostrel-Token") && crypto::constantTimeEqual(r.headers.get("X-Ostrel-Token"), d.token);
}

// The body a request announces (Content-Length), if it announces one.
std::optional<uint64_t> announcedBody(const http::Request& r) {
  if (!r.headers.has("Content-Length")) return std::nullopt;
  std::string v = r.headers.get("Content-Length");
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(v);
}

}  // namespace

std::shared_ptr<const Server> New(Deps deps) { return std::make_shared<const Server>(std::move(deps)); }

http::Response jsonReply(int status, const json::Value& v) { return http::JSONReply(status, v, kJSONFormat); }

http::Response failReply(int status, const std::string& text) { return http::JSONError(status, text, kJSONFormat); }

bool nonBlocking(const http::Request& r) {
  if (r.path == "/api/meta") return true;
  return !r.path.starts_with("/api/");
}

http::Response Server::ServeHTTP(const http::Request& r) const {
  http::Response out;
  if (r.path.starts_with("/api/")) {
    // The cookie does not count here: the guard turns it into the header
    // where it is allowed.
    if (!tokenHeader(deps_, r)) {
      out = failReply(403, "local token required");
    } else {
      out = api(r);
      if (captureImageRequest(r)) out.headers.set("Cross-Origin-Resource-Policy", "same-origin");
    }
  } else {
    out = pageFile(deps_, r);
  }
  secure(out);
  return out;
}

http::Response Server::api(const http::Request& r) const {
  if (const Step* step = stepFor(deps_, r)) return step->run(deps_, r);
  return local::notFound();
}

http::Response Server::oversized(const http::Request& r) const {
  http::Response out;
  if (!r.path.starts_with("/api/")) {
    if (r.method != "GET" && r.method != "HEAD") {
      out.status = 405;
    } else {
      out = failReply(413, "http: request body too large");
    }
  } else if (!tokenHeader(deps_, r)) {
    out = failReply(403, "local token required");
  } else {
    // As the step that would take the request answers a body past its cap;
    // a step that reads no body gets the same refusal as the proxy's.
    const Step* step = stepFor(deps_, r);
    if (!step || step->run == unknown) {
      out = local::notFound();
    } else if (step->run == notAllowed) {
      out.status = 405;
    } else if (step->run == agentPost || step->run == local::smoke) {
      out = failReply(400, "http: request body too large");
    } else {
      out = failReply(413, "http: request body too large");
    }
  }
  secure(out);
  return out;
}

http::ListenerOptions listenerOptions(std::shared_ptr<const Server> server) {
  http::ListenerOptions o;
  o.headerLimit = 64 << 10;
  o.bodyLimit = kListenerBodyLimit;
  // A browser opens a handful of connections per origin; more than this at
  // once is not a page's doing.
  o.maxConnections = 64;
  o.runInline = nonBlocking;
  o.admit = [server = std::move(server)](const http::Request& header) -> std::optional<http::Response> {
    if (auto refused = server->admit(header)) return refused;
    // A body past the listener's cap is never read; the console still
    // answers it as itself (JSON, security headers) instead of the HTTP
    // layer's plain refusal.
    if (auto length = announcedBody(header); length && *length > kListenerBodyLimit) return server->oversized(header);
    return std::nullopt;
  };
  return o;
}

}  // namespace ostrel::console
