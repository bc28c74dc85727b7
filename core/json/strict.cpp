#include "core/json/strict.h"

#include <sstream>

namespace ostrel::json {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* typeName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int64";
    case Kind::Any: return "any";
  }
  return "";
}

bool fits(const Value& v, Kind k) {
  switch (k) {
    case Kind::String: return v.is_string() || v.is_null();
    case Kind::Bool: return v.is_boolean() || v.is_null();
    case Kind::Int: return v.is_number_integer() || v.is_null();
    case Kind::Any: return true;
  }
  return false;
}

}  // namespace

Result<Value> decodeStrict(std::string_view body, std::initializer_list<Field> fields, size_t limit) {
  if (body.size() > limit) return fail("http: request body too large");
  size_t start = 0;
  while (start < body.size() && blank(body[start])) start++;
  if (start == body.size()) return fail(Error::of(Errc::endOfInput, "EOF"));

  // The stream reader stops right after the first complete value, which tells
  // where trailing content begins. It gets the body from its first byte and
  // skips the leading white space itself: a byte-order mark is then taken
  // only at the very start, as by every other parse of JSON text.
  std::istringstream in{std::string(body)};
  Value v;
  try {
    in >> v;
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    if (what.find("unexpected end of input") != std::string::npos) return fail("unexpected EOF");
    size_t at = e.byte > 0 ? e.byte - 1 : start;
    if (at < body.size()) return fail(strf("invalid character '%c' in JSON at offset %zu", body[at], at));
    return fail("unexpected EOF");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!v.is_object() && !v.is_null()) return fail(strf("json: cannot unmarshal %s into an object", typeName(v)));

  Value out = Value::object();
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      const Field* f = nullptr;
      for (const Field& candidate : fields)
        if (candidate.name == key) f = &candidate;
      if (!f) return fail(strf("json: unknown field \"%s\"", key.c_str()));
      if (!fits(member, f->kind))
        return fail(strf("json: cannot unmarshal %s into field \"%s\" of type %s", typeName(member), key.c_str(), kindName(f->kind)));
      if (!member.is_null() || f->kind == Kind::Any) out[key] = member;
    }
  }

  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char c : rest)
    if (!blank(c)) return fail("one JSON object required");
  return out;
}

}  // namespace ostrel::json
