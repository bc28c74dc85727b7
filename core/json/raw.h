// Raw JSON bytes: reading a member's value exactly as it was received, and
// writing records that embed such values verbatim.
//
// nlohmann's DOM cannot give back a nested value's original bytes (dump()
// rewrites numbers, escapes and spacing), yet some values must travel byte for
// byte: a plugin call's arguments, a reply's data, a signed envelope's body.
// rawMember() finds those bytes in text that has already been parsed; the
// ObjectWriter splices them into output unchanged.
//
// Thread safety: all functions are pure; an ObjectWriter is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace ostrel::json {

// The exact bytes of the value of member `name` of the top-level object of
// `text`, without the white space around it. `text` must already have been
// accepted by parse(); member names are compared after unescaping, and with a
// repeated name the last occurrence counts, as it does in parse(). nullopt when
// the top level is not an object, has no such member, or the text turns out
// not to be JSON after all (the scanner never reads past the end).
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name);

// True when text is exactly one well-formed JSON value (white space around it
// allowed).
bool wellFormed(std::string_view text);

// The compact form of one well-formed JSON value: white space outside strings
// dropped, every other byte (numbers, escapes, string contents) unchanged, so
// the value stays the same and the text holds no line break. `text` must have
// been accepted by wellFormed() or parse().
std::string compact(std::string_view text);

// compact(), and inside strings "<", ">", "&", U+2028 and U+2029 written as
// \u escapes, as every output of this program writes them: the same value in
// the bytes a signed body must carry. `text` must be well-formed.
std::string normalise(std::string_view text);

// Builds one compact JSON object, members in call order. Values go through
// dump(), so output stays HTML-safe; raw members are copied verbatim.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}

  ObjectWriter& put(std::string_view key, const Value& v);
  // `raw` must hold one well-formed JSON value; it is not checked here.
  ObjectWriter& putRaw(std::string_view key, std::string_view raw);
  // A string member whose bytes need no escape, neither JSON's nor the
  // HTML-safe one: printable ASCII other than '"', '\\', '<', '>' and '&'
  // (base64 text, for one). Written as it is, without the dumper; the caller
  // guarantees the bytes, they are not checked here.
  ObjectWriter& putPlainString(std::string_view key, std::string_view s);

  // The finished object text; the writer is left empty.
  std::string finish();

 private:
  void key(std::string_view k);
  std::string out_;
};

}  // namespace ostrel::json
