// Internal to the module: the encoder sinks and decoding helpers shared by the
// wire records and the envelope records.
//
// Each record's encoder is written once, as a template over its output: a
// TextOut builds compact text and splices raw members verbatim, a ValueOut
// builds a json::Value. Both report a raw member that is not well-formed JSON.
#pragma once

#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "core/errors/macros.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::testcontrolwire::detail {

class TextOut;
class ValueOut;

// Encoders, defined once per record and instantiated for both outputs.
template <class Out> void encode(Out& o, const PluginCommand& v);
template <class Out> void encode(Out& o, const ComputerCommand& v);
template <class Out> void encode(Out& o, const Command& v);
template <class Out> void encode(Out& o, const Frame& v);
template <class Out> void encode(Out& o, const Reply& v);
template <class Out> void encode(Out& o, const Job& v);

class TextOut {
 public:
  explicit TextOut(std::optional<Error>& err) : err_(err) {}
  void put(std::string_view k, const json::Value& v) { w_.put(k, v); }
  // A string of bytes that JSON and the HTML-safe rule leave as they are
  // (base64, for one), written without the dumper.
  void plain(std::string_view k, std::string_view s) { w_.putPlainString(k, s); }
  void raw(std::string_view k, std::string_view bytes) {
    if (!json::wellFormed(bytes)) {
      if (!err_) err_ = Error(strf("%.*s is not well-formed JSON", int(k.size()), k.data()));
      return;
    }
    w_.putRaw(k, bytes);
  }
  template <class T>
  void record(std::string_view k, const T& v) {
    TextOut child(err_);
    encode(child, v);
    w_.putRaw(k, child.finish());
  }
  std::string finish() { return w_.finish(); }

 private:
  std::optional<Error>& err_;
  json::ObjectWriter w_;
};

class ValueOut {
 public:
  ValueOut(json::Value& target, std::optional<Error>& err) : v_(target), err_(err) { v_ = json::Value::object(); }
  void put(std::string_view k, json::Value v) { v_[std::string(k)] = std::move(v); }
  void plain(std::string_view k, std::string_view s) { put(k, json::Value(std::string(s))); }
  void raw(std::string_view k, std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) {
      if (!err_) err_ = Error(strf("%.*s is not well-formed JSON", int(k.size()), k.data()));
      return;
    }
    put(k, std::move(*parsed));
  }
  template <class T>
  void record(std::string_view k, const T& v) {
    json::Value child;
    ValueOut out(child, err_);
    encode(out, v);
    put(k, std::move(child));
  }

 private:
  json::Value& v_;
  std::optional<Error>& err_;
};

// Omit-empty members, for either output.
template <class Out>
void omitEmpty(Out& o, std::string_view k, const std::string& v) {
  if (!v.empty()) o.put(k, v);
}
template <class Out>
void omitEmpty(Out& o, std::string_view k, int64_t v) {
  if (v != 0) o.put(k, v);
}
template <class Out>
void omitEmpty(Out& o, std::string_view k, double v) {
  if (v != 0) o.put(k, v);
}
template <class Out>
void omitEmpty(Out& o, std::string_view k, bool v) {
  if (v) o.put(k, v);
}
template <class Out>
void omitEmptyRaw(Out& o, std::string_view k, const std::string& v) {
  if (!v.empty()) o.raw(k, v);
}

template <class T>
Result<std::string> encodeText(const T& v, const char* what) {
  std::optional<Error> err;
  TextOut out(err);
  encode(out, v);
  std::string text = out.finish();
  if (err) return fail(wrapf(*err, "encode %s", what));
  return text;
}

template <class T>
Result<json::Value> encodeValue(const T& v, const char* what) {
  std::optional<Error> err;
  json::Value target;
  ValueOut out(target, err);
  encode(out, v);
  if (err) return fail(wrapf(*err, "encode %s", what));
  return target;
}

// One decoding step: the parsed object and the exact text it was parsed from,
// so that raw members and nested records can be taken byte for byte.
struct In {
  const json::Value& v;
  std::string_view text;
};

// Reads the members of one object. A missing member, or one that is null,
// takes its zero value and an unknown one is ignored, but a member present
// with another JSON type than its field's is a decoding error: reading goes on
// with zero values and done() reports the first such member.
class Members {
 public:
  explicit Members(const In& in) : in_(in) {}
  std::string str(const char* k);
  int64_t integer(const char* k);  // a JSON integer within 64 bits
  double number(const char* k);
  bool boolean(const char* k);
  std::vector<std::string> strings(const char* k);
  // The nested object member k; nullopt when missing, null or mistyped.
  std::optional<In> object(const char* k);
  // The exact bytes of member k (any JSON value), empty when it is missing.
  std::string raw(const char* k);
  // Records a failure of a nested record's decoder (the first one counts).
  void nested(const Error& e);
  Result<> done() const;

 private:
  // The member k when it is present and not null; records a wrong type.
  const json::Value* get(const char* k, bool (json::Value::*is)() const noexcept, const char* want);
  void wrong(const char* k, const std::string& why);
  const In& in_;
  std::optional<Error> err_;
};

// Decodes the nested record k with decode when present; a failure, or a
// member that is not an object, is recorded in m.
template <class T, class F>
std::optional<T> nestedRecord(Members& m, const char* k, F decode) {
  auto in = m.object(k);
  if (!in) return std::nullopt;
  Result<T> r = decode(*in);
  if (!r) {
    m.nested(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

// Parses text as one record's object; a JSON null gives an empty object.
Result<json::Value> parseRecord(std::string_view text, const char* what);

Result<Reply> decodeReply(const In& in);

// Parses text and applies one record's decoder to it.
template <class T, class F>
Result<T> decodeText(std::string_view text, const char* what, F decode) {
  OSTREL_ASSIGN_OR_RETURN(auto v, parseRecord(text, what));
  Result<T> r = decode(In{v, text});
  if (!r) return fail(wrapf(r.error(), "decode %s", what));
  return r;
}


}  // namespace ostrel::testcontrolwire::detail
