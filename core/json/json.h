// JSON output and input rules shared by every record.
//
// Output: records are built as ordered_json (members in insertion order, so
// encoders write them in declaration order) and turned into text only through
// dump(), which writes compact JSON and escapes "<", ">", "&", U+2028 and
// U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029. The put* helpers implement
// "left out when empty".
//
// Input: parse() wraps nlohmann's parser and returns an error value; records
// read their members through json::Record (record.h): unknown ones ignored,
// missing ones their zero values, wrong types an error. The local API's
// strict decoder lives in strict.h.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::json {

using Value = nlohmann::ordered_json;

// Compact, HTML-safe text of v.
std::string dump(const Value& v);
// Escapes <, >, &, U+2028, U+2029 in already-serialised JSON text.
std::string htmlSafe(std::string text);

// Parses one JSON value; trailing white space is allowed, anything else is not.
Result<Value> parse(std::string_view text);

// Omit-empty setters: write the member only when it is not its zero value.
inline void putOmitEmpty(Value& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
inline void putOmitEmpty(Value& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
inline void putOmitEmpty(Value& o, const char* key, double v) {
  if (v != 0) o[key] = v;
}
inline void putOmitEmpty(Value& o, const char* key, bool v) {
  if (v) o[key] = v;
}

// Lenient getters: a missing member, or one of the wrong type, gives the zero
// value. Not for decoding records (json::Record in record.h holds the one
// wrong-type rule); only for best-effort summaries of foreign data, where a
// member of an unexpected type is left out of what is shown, and for values
// whose types decodeStrict has already checked.
std::string getString(const Value& o, const char* key);
int64_t getInt(const Value& o, const char* key);
double getDouble(const Value& o, const char* key);
bool getBool(const Value& o, const char* key);

}  // namespace ostrel::json
