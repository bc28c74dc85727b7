// JSON replies, the same for every server: the body as given (or the value
// through json::dump), the server's media type, "Cache-Control: no-store"
// (a reply about live state is never reused) and, where the server's wire
// format says so, a closing line break.
//
// Thread safety: plain functions on values.
#pragma once

#include <string>
#include <string_view>

#include "core/http/message.h"
#include "core/json/json.h"

namespace ostrel::http {

// How one server writes its JSON replies.
struct JSONFormat {
  std::string_view contentType = "application/json";
  bool lineBreak = false;  // the body ends in "\n"
};

// body: JSON text already encoded.
Response JSONBodyReply(int status, std::string body, JSONFormat format = {});
Response JSONReply(int status, const json::Value& v, JSONFormat format = {});
// {"error": text}.
Response JSONError(int status, std::string_view text, JSONFormat format = {});

}  // namespace ostrel::http
