#include "core/json/json.h"

namespace ostrel::json {

std::string htmlSafe(std::string s) {
  // "<", ">" and "&" can only occur inside strings in serialised JSON, and the
  // U+2028/U+2029 byte sequences likewise, so a byte-level rewrite is exact.
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string dump(const Value& v) {
  // Invalid UTF-8 is replaced rather than thrown on: output never fails.
  return htmlSafe(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Result<Value> parse(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0x"
  // would pass with its tail unread. No JSON text holds a raw NUL byte.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(strf("syntax error at byte %zu: NUL byte in JSON text", nul + 1));
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::string getString(const Value& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t getInt(const Value& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

double getDouble(const Value& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->get<double>();
}

bool getBool(const Value& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

}  // namespace ostrel::json
