// The JSON input layer against nlohmann/json's own verdict: parse() and
// wellFormed() accept exactly what the reference parser accepts; the strict
// local decoder accepts exactly the one-object bodies that fit its fields;
// the raw-member scanner gives, for every member of an accepted object, bytes
// that parse to that member's value, and never reads outside the text.
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/json/strict.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace ostrel;
using Reference = nlohmann::ordered_json;

// The strict decoder's target in this harness: one field of every kind.
// (The backing array lives as long as kFields: namespace scope.)
const std::initializer_list<json::Field> kFields = {
    {"enabled", json::Kind::Bool}, {"name", json::Kind::String}, {"n", json::Kind::Int}, {"any", json::Kind::Any}};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// What the strict decoder must answer, from the reference parser: nullopt for
// a refusal, else the members it must return.
std::optional<Reference> strictVerdict(std::string_view text, const Reference& ref, bool accepted) {
  if (text.size() > json::kLocalBodyLimit || blank(text) || !accepted) return std::nullopt;
  if (!ref.is_object() && !ref.is_null()) return std::nullopt;
  Reference out = Reference::object();
  if (ref.is_null()) return out;
  for (auto& [key, member] : ref.items()) {
    const json::Field* f = nullptr;
    for (const auto& candidate : kFields)
      if (candidate.name == key) f = &candidate;
    if (!f) return std::nullopt;
    bool fits = member.is_null() || f->kind == json::Kind::Any ||
                (f->kind == json::Kind::String && member.is_string()) ||
                (f->kind == json::Kind::Bool && member.is_boolean()) ||
                (f->kind == json::Kind::Int && member.is_number_integer());
    if (!fits) return std::nullopt;
    if (!member.is_null() || f->kind == json::Kind::Any) out[key] = member;
  }
  return out;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::text(data, size);
  // The reference lexer takes a NUL byte for the end of the input and would
  // accept "{}\0junk"; no JSON text holds a raw NUL.
  bool hasNul = text.find('\0') != std::string_view::npos;
  bool accepted = !hasNul && Reference::accept(text.begin(), text.end());
  Reference ref = hasNul ? Reference(Reference::value_t::discarded)
                         : Reference::parse(text.begin(), text.end(), nullptr, false);
  FUZZ_CHECK(accepted == !ref.is_discarded());

  FUZZ_CHECK(json::wellFormed(text) == accepted);
  auto parsed = json::parse(text);
  FUZZ_CHECK(parsed.has_value() == accepted);
  if (parsed) FUZZ_CHECK(*parsed == ref);

  auto strict = json::decodeStrict(text, kFields);
  auto verdict = strictVerdict(text, ref, accepted);
  FUZZ_CHECK(strict.has_value() == verdict.has_value());
  if (strict) FUZZ_CHECK(*strict == *verdict);

  // The scanner on any text: a found value lies inside it.
  for (std::string_view name : {"id", "data", "body", ""}) {
    auto raw = json::rawMember(text, name);
    if (raw) FUZZ_CHECK(inside(*raw, text));
  }
  if (accepted && ref.is_object()) {
    for (auto& [key, member] : ref.items()) {
      auto raw = json::rawMember(text, key);
      FUZZ_CHECK(raw.has_value() && inside(*raw, text));
      auto value = json::parse(*raw);
      FUZZ_CHECK(value.has_value() && *value == member);
    }
    if (!ref.contains("\x01")) FUZZ_CHECK(!json::rawMember(text, "\x01").has_value());
  } else if (accepted) {
    FUZZ_CHECK(!json::rawMember(text, "id").has_value());
  }
  return 0;
}
