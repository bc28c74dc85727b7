// Reading the members of one JSON record, with one rule for every record:
// a missing or null member leaves its field as it was (the zero value of a
// fresh record), a member of another type is an error naming the record and
// the member ("<record>: \"<key>\" is not a string"), and members the
// record does not read are never looked at. The first error is kept; later
// reads do nothing.
//
//   json::Record r(v, "manifest");
//   r.read("protocol", m.Protocol).read("id", m.ID);
//   if (auto ok = r.done(); !ok) return fail(ok.error());
//
// Thread safety: a Record is a plain value over a Value it does not own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/json/json.h"

namespace ostrel::json {

class Record {
 public:
  // Fails with "<record>: not a JSON object" unless v is an object.
  Record(const Value& v, std::string_view record);

  Record& read(const char* key, std::string& out);
  // A JSON integer that fits in 64 bits ("is not a 64-bit integer").
  Record& read(const char* key, int64_t& out);
  Record& read(const char* key, bool& out);
  // Any JSON number ("is not a number").
  Record& read(const char* key, double& out);
  // An array of strings; a null element reads as the empty string.
  Record& read(const char* key, std::vector<std::string>& out);
  // Like the plain forms, but tells a member that was there (even as its
  // zero value) from one that was not: nullopt when missing or null.
  Record& read(const char* key, std::optional<std::string>& out);
  Record& read(const char* key, std::optional<int64_t>& out);

  // The member as it is, for nested records and raw values: null when
  // missing, null, or after an error.
  const Value* member(const char* key) const;

  // The first failure, else success.
  Result<> done() const;

 private:
  const Value* present(const char* key);  // null when missing, null or failed
  // present(), and of the kind is accepts; else an error "<what>".
  const Value* typed(const char* key, bool (*is)(const Value&), const char* what);
  void failWith(const char* key, const char* what);
  const Value& v_;
  std::string record_;
  std::optional<Error> error_;
};

}  // namespace ostrel::json
