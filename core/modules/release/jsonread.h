// Typed member readers for the release and plugin records.
//
// A missing or null member leaves the zero value; a member of another type is
// an error ("<record>: \"<key>\" is not a string"), so a record whose members
// have the wrong types does not decode. Unknown members are never looked at.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"

namespace ostrel::release::jsonread {

Result<> object(const json::Value& v, const char* record);
Result<> string(const json::Value& o, const char* record, const char* key, std::string& out);
Result<> int64(const json::Value& o, const char* record, const char* key, int64_t& out);
// An array of strings; a null element reads as the empty string.
Result<> strings(const json::Value& o, const char* record, const char* key, std::vector<std::string>& out);

}  // namespace ostrel::release::jsonread
