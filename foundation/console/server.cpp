#include "foundation/console/server.h"

#include "core/crypto/crypto.h"
#include "core/json/strict.h"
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

// The catalog installation of POST "/api/plugin/install". Until the agent
// lands it installs into the plugin manager the program hands the console;
// the agent's steps then take their place around it.
bool canInstall(const Deps& d) { return d.catalog && d.plugins; }
http::Response pluginInstall(const Deps& d, const http::Request& r) {
  auto body = json::decodeStrict(r.body, {{"enabled", json::Kind::Bool}, {"name", json::Kind::String}, {"id", json::Kind::String}});
  if (!body) return failReply(400, body.error().text());
  auto plugins = d.plugins;
  auto done = d.catalog->install(r.ctx, json::getString(*body, "id"),
                                 [&](const plugin::Package& p, std::string_view archive) { return plugins->Install(p, archive); });
  if (!done) return failReply(400, done.error().text());
  return local::ok();
}

// The agent's steps (status, config, plugins) join this table with their
// parts, in the order the API defines.
constexpr Step kSteps[] = {
    {"POST", "/api/local/smoke", false, local::hasSmoke, local::smoke},
    {"POST", "/api/local/install", false, nullptr, local::install},
    {"", "/api/local/show", false, nullptr, local::show},
    {"", "/api/local/quit", false, nullptr, local::quit},
    {"GET", "/api/meta", false, nullptr, local::meta},
    {"", "/api/cloud/", true, centerProxy, cloud},
    {"GET", "/api/catalog", false, hasCatalog, catalog},
    {"POST", "/api/plugin/install", false, canInstall, pluginInstall},
};

}  // namespace

std::shared_ptr<const Server> New(Deps deps) { return std::make_shared<const Server>(std::move(deps)); }

http::Response jsonReply(int status, const json::Value& v) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.body = json::dump(v) + "\n";
  return r;
}

http::Response failReply(int status, const std::string& text) {
  json::Value v = json::Value::object();
  v["error"] = text;
  return jsonReply(status, v);
}

bool nonBlocking(const http::Request& r) {
  if (r.path == "/api/meta") return true;
  return !r.path.starts_with("/api/");
}

http::Response Server::ServeHTTP(const http::Request& r) const {
  http::Response out;
  if (r.path.starts_with("/api/")) {
    // The cookie does not count here: the guard turns it into the header
    // where it is allowed.
    if (!r.headers.has("X-Ostrel-Token") || !crypto::constantTimeEqual(r.headers.get("X-Ostrel-Token"), deps_.token)) {
      out = failReply(403, "local token required");
    } else {
      out = api(r);
      if (captureImageRequest(r)) out.headers.set("Cross-Origin-Resource-Policy", "same-origin");
    }
  } else {
    out = pageFile(deps_, r);
  }
  out.headers.set("Cache-Control", "no-store");
  out.headers.set("X-Content-Type-Options", "nosniff");
  out.headers.set("Referrer-Policy", "no-referrer");
  out.headers.set("Content-Security-Policy", kCSP);
  return out;
}

http::Response Server::api(const http::Request& r) const {
  for (const Step& step : kSteps) {
    if (step.matches(deps_, r)) return step.run(deps_, r);
  }
  return local::notFound();
}

http::ServerOptions listenerOptions(std::shared_ptr<const Server> server) {
  http::ServerOptions o;
  o.headerLimit = 64 << 10;
  o.bodyLimit = kListenerBodyLimit;
  // A browser opens a handful of connections per origin; more than this at
  // once is not a page's doing.
  o.maxConnections = 64;
  o.runInline = nonBlocking;
  o.admit = [server = std::move(server)](const http::Request& header) { return server->admit(header); };
  return o;
}

}  // namespace ostrel::console
