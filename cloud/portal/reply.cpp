#include "cloud/portal/reply.h"

namespace ostrel::cloud::portal {

http::Response jsonReply(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.headers.set("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

http::Response jsonValueReply(int status, const json::Value& v) { return jsonReply(status, json::dump(v)); }

http::Response errorReply(int status, std::string_view text) {
  json::Value v = json::Value::object();
  v["error"] = std::string(text);
  return jsonValueReply(status, v);
}

}  // namespace ostrel::cloud::portal
