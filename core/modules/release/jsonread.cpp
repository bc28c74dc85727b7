/*
 * Reads typed members out of a JSON object, naming the record and key in its errors. object is the
 * check that the value is an object at all; the other readers do not repeat it. string and int64
 * leave out untouched unless they succeed with a value.
 */
#include "core/modules/release/jsonread.h"

#include <limits>

namespace ostrel::release::jsonread {

Result<> object(const json::Value& v, const char* record) {
  if (!v.is_object()) return fail(strf("%s: not a JSON object", record));
  return {};
}

Result<> string(const json::Value& o, const char* record, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(strf("%s: \"%s\" is not a string", record, key));
  out = it->get<std::string>();
  return {};
}

Result<> int64(const json::Value& o, const char* record, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // 9223372036854775808 parses as unsigned and is refused here instead of wrapping to a negative
  // number.
  bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                                       : it->is_number_integer();
  if (!fits) return fail(strf("%s: \"%s\" is not a 64-bit integer", record, key));
  out = it->get<int64_t>();
  return {};
}

Result<> strings(const json::Value& o, const char* record, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(strf("%s: \"%s\" is not an array", record, key));
  // Elements are appended as they are checked: ["a", null, 1] adds "a" and "" before failing.
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return fail(strf("%s: \"%s\" holds a value that is not a string", record, key));
    }
  }
  return {};
}

}  // namespace ostrel::release::jsonread
