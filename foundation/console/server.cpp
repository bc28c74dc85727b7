#include "foundation/console/server.h"

#include <thread>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/json/strict.h"
#include "core/modules/buildinfo/buildinfo.h"
#include "foundation/console/agent_routes.h"
#include "foundation/platform/profile.h"

namespace ostrel::console {

namespace {

const char* const kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-ancestors 'none'";

http::Response notFound() { return http::plainText(404, "404 page not found"); }

http::Response emptyStatus(int status) {
  http::Response r;
  r.status = status;
  return r;
}

http::Response ok() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return jsonReply(200, v);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::unique_ptr<Server> New(std::string role, std::string token, std::shared_ptr<agent::Agent> agent, std::string portal, std::string catalog) {
  auto s = std::unique_ptr<Server>(new Server());
  s->Role = std::move(role);
  s->Token = std::move(token);
  s->Agent = std::move(agent);
  s->portal_ = std::move(portal);
  s->catalog_ = std::move(catalog);
  // The portal client: 30-second overall time-out, redirects refused.
  s->client_ = std::make_unique<http::Client>(http::ClientOptions{std::chrono::seconds(30), 16 << 20});
  return s;
}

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

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

bool nonBlocking(const http::Request& r) {
  if (r.path == "/api/meta") return true;
  return !r.path.starts_with("/api/");
}

bool captureImageRequest(const http::Request& r) {
  static constexpr std::string_view prefix = "/api/cloud/test-control/job/", suffix = "/image";
  if (r.method != "GET") return false;
  const std::string& p = r.path;
  if (p.size() < prefix.size() + suffix.size() || !p.starts_with(prefix) || !p.ends_with(suffix)) return false;
  std::string_view middle = std::string_view(p).substr(prefix.size(), p.size() - prefix.size() - suffix.size());
  auto bytes = crypto::unhex(middle);
  return bytes && bytes->size() == 16;
}

http::Response Server::ServeHTTP(const http::Request& r) const {
  http::Response out;
  if (r.path.starts_with("/api/")) {
    if (!crypto::constantTimeEqual(r.headers.get("X-Ostrel-Token"), Token) || !r.headers.has("X-Ostrel-Token")) {
      out = failReply(403, "local token required");
    } else {
      out = api(r);
      if (captureImageRequest(r)) out.headers.set("Cross-Origin-Resource-Policy", "same-origin");
    }
  } else if (r.method != "GET" && r.method != "HEAD") {
    out = emptyStatus(405);
  } else {
    std::string path = cleanPath(r.path);
    if (path == "/") path = "/index.html";
    std::optional<std::string_view> file;
    if (path == "/index.html" || path == "/app.js" || path == "/assistant.js" || path == "/style.css") file = embeddedFile("web" + path);
    if (!file) {
      out = notFound();
    } else {
      if (path == "/index.html") {
        out.headers.set("Content-Type", "text/html; charset=utf-8");
        std::string page(*file);
        page = replaceAll(std::move(page), "__TOKEN__", Token);
        page = replaceAll(std::move(page), "__ROLE__", Role);
        page = replaceAll(std::move(page), "__PLATFORM__", platform::kName);
        out.body = std::move(page);
      } else {
        out.headers.set("Content-Type", path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
        out.body = std::string(*file);
      }
      out.omitBody = r.method == "HEAD";
    }
  }
  out.headers.set("Cache-Control", "no-store");
  out.headers.set("X-Content-Type-Options", "nosniff");
  out.headers.set("Referrer-Policy", "no-referrer");
  out.headers.set("Content-Security-Policy", kCSP);
  return out;
}

http::Response Server::api(const http::Request& r) const {
  const std::string& path = r.path;
  const std::string& method = r.method;

  if (path == "/api/local/smoke" && method == "POST" && Smoke) {
    auto body = json::decodeStrict(r.body, {{"heading", json::Kind::String}});
    if (!body) return failReply(400, body.error().text());
    if (auto err = Smoke(json::getString(*body, "heading")); !err) return failReply(400, err.error().text());
    return ok();
  }
  if (path == "/api/local/install" && method == "POST") {
    if (!Install) return notFound();
    if (auto err = Install(); !err) return failReply(400, err.error().text());
    return ok();
  }
  if (path == "/api/local/show" || path == "/api/local/quit") {
    if (method != "POST") return emptyStatus(405);
    http::Response out = ok();
    if (path == "/api/local/show") {
      if (Show) Show();
    } else if (Quit) {
      // The quit runs on a task of its own once the reply is out.
      auto quit = Quit;
      out.afterSend = [quit] { quit(); };
    }
    return out;
  }
  if (path == "/api/meta" && method == "GET") {
    // Members of a map are written in key order.
    json::Value v = json::Value::object();
    v["last_email"] = "";
    v["role"] = Role;
    v["version"] = buildinfo::Version();
    return jsonReply(200, v);
  }
  // The portal proxy and the catalog join here as those parts of the program
  // land; until then their paths are not served.
  if (!Agent) return notFound();
  if (path == "/api/status" && method == "GET") return agentroutes::status(*Agent, r);
  if (method == "POST") return agentroutes::post(*Agent, r);
  return emptyStatus(405);
}

http::Handler Server::HTTPGuard(http::Handler next) const {
  return [this, next = std::move(next)](const http::Request& r) -> http::Response {
    std::string host = r.host();
    if (host.substr(0, host.find(':')) != "127.0.0.1") return http::plainText(403, "local host required");

    auto cookie = r.cookie("ostrel_local");
    bool byCookie = cookie && crypto::constantTimeEqual(*cookie, Token);
    bool byHeader = r.headers.has("X-Ostrel-Token") && crypto::constantTimeEqual(r.headers.get("X-Ostrel-Token"), Token);

    if (r.method == "GET" && r.path == "/" && crypto::constantTimeEqual(r.query("token"), Token)) {
      http::Response out;
      out.status = 303;
      out.headers.set("Location", "/");
      out.headers.set("Set-Cookie", "ostrel_local=" + Token + "; Path=/; HttpOnly; SameSite=Strict");
      return out;
    }
    if (!byCookie && !byHeader) return http::plainText(403, "local token required");

    std::string site = r.headers.get("Sec-Fetch-Site");
    if (byCookie && Role == "center" && (site.empty() || site == "same-origin") && captureImageRequest(r)) {
      http::Request copy = r;
      copy.headers.set("X-Ostrel-Token", Token);
      return next(copy);
    }
    return next(r);
  };
}

http::Handler Server::guarded() const {
  return HTTPGuard([this](const http::Request& r) { return ServeHTTP(r); });
}

}  // namespace ostrel::console
