// The local API's strict request decoder.
//
// Reads a request body as exactly one JSON object into a fixed set of typed
// fields: at most `limit` bytes ("http: request body too large"), an empty or
// blank body is "EOF", a member the target does not define is refused
// (`json: unknown field "x"`), a member of the wrong type is refused, and after
// the first value only white space may follow ("one JSON object required").
// A JSON null decodes to all fields missing, as a zero-valued record.
//
// Thread safety: pure.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/json/json.h"

namespace ostrel::json {

enum class Kind { String, Bool, Int, Any };

struct Field {
  std::string_view name;
  Kind kind;
};

inline constexpr size_t kLocalBodyLimit = 16384;

// Returns an object holding the members that were present, each of its kind.
Result<Value> decodeStrict(std::string_view body, std::initializer_list<Field> fields, size_t limit = kLocalBodyLimit);

}  // namespace ostrel::json
