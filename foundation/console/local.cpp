#include "foundation/console/local.h"

#include "foundation/console/operator_store.h"

#include "core/json/strict.h"
#include "core/modules/buildinfo/buildinfo.h"

namespace ostrel::console::local {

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

bool hasSmoke(const Deps& d) { return static_cast<bool>(d.hooks.smoke); }

http::Response smoke(const Deps& d, const http::Request& r) {
  auto body = json::decodeStrict(r.body, {{"heading", json::Kind::String}});
  if (!body) return failReply(400, body.error().text());
  if (auto err = d.hooks.smoke(json::getString(*body, "heading")); !err) return failReply(400, err.error().text());
  // A smoke run ends the program once its reply is out, like the quit request.
  http::Response out = ok();
  if (auto quit = d.hooks.quit) out.afterSend = std::move(quit);
  return out;
}

http::Response install(const Deps& d, const http::Request&) {
  if (!d.hooks.install) return notFound();
  if (auto err = d.hooks.install(); !err) return failReply(400, err.error().text());
  return ok();
}

// Show and quit answer any method; only POST acts. The body is not read.
http::Response show(const Deps& d, const http::Request& r) {
  if (r.method != "POST") return emptyStatus(405);
  if (d.hooks.show) d.hooks.show();
  return ok();
}

http::Response quit(const Deps& d, const http::Request& r) {
  if (r.method != "POST") return emptyStatus(405);
  http::Response out = ok();
  // The quit runs once the reply is out.
  if (auto q = d.hooks.quit) out.afterSend = std::move(q);
  return out;
}

http::Response meta(const Deps& d, const http::Request&) {
  // Members of a map are written in key order.
  json::Value v = json::Value::object();
  v["last_email"] = d.operators ? d.operators->lastEmail() : "";
  v["role"] = d.role;
  v["version"] = buildinfo::Version();
  return jsonReply(200, v);
}

}  // namespace ostrel::console::local
