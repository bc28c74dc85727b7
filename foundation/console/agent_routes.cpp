#include "foundation/console/agent_routes.h"

#include "core/json/strict.h"
#include "foundation/agent/agent.h"
#include "foundation/console/server.h"

namespace ostrel::console::agentroutes {

namespace {

http::Response done(const Result<>& r) {
  if (!r) return failReply(400, r.error().text());
  json::Value v = json::Value::object();
  v["ok"] = true;
  return jsonReply(200, v);
}

}  // namespace

http::Response status(agent::Agent& a, const http::Request&) { return jsonReply(200, agent::toJson(a.Snapshot())); }

http::Response config(agent::Agent& a, const Body& b) { return done(a.Configure(b.enabled, b.name)); }
http::Response enable(agent::Agent& a, const Body& b) { return done(a.SetPlugin(b.id, b.enabled)); }
http::Response remove(agent::Agent& a, const Body& b) { return done(a.Plugins().Remove(b.id)); }

http::Response post(agent::Agent& a, const http::Request& r, const Install& install) {
  auto v = json::decodeStrict(r.body, {{"enabled", json::Kind::Bool}, {"name", json::Kind::String}, {"id", json::Kind::String}});
  if (!v) return failReply(400, v.error().text());
  Body b{json::getBool(*v, "enabled"), json::getString(*v, "name"), json::getString(*v, "id")};
  if (r.path == "/api/config") return config(a, b);
  if (r.path == "/api/plugin/enable") return enable(a, b);
  if (r.path == "/api/plugin/remove") return remove(a, b);
  if (r.path == "/api/plugin/install" && install) return done(install(b));
  return http::plainText(404, "404 page not found");
}

}  // namespace ostrel::console::agentroutes
