/*
 * Each form ends in JSONBodyReply: JSONError wraps its text in an object for JSONReply, which
 * encodes the value and passes it on. Headers and the closing line break are therefore decided in
 * one place.
 */
#include "core/http/json_reply.h"

namespace ostrel::http {

Response JSONBodyReply(int status, std::string body, JSONFormat format) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::string(format.contentType));
  r.headers.set("Cache-Control", "no-store");
  r.body = std::move(body);
  if (format.lineBreak) r.body += "\n";
  return r;
}

Response JSONReply(int status, const json::Value& v, JSONFormat format) {
  return JSONBodyReply(status, json::dump(v), format);
}

Response JSONError(int status, std::string_view text, JSONFormat format) {
  json::Value v = json::Value::object();
  v["error"] = std::string(text);
  return JSONReply(status, v, format);
}

}  // namespace ostrel::http
