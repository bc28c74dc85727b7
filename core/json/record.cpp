/*
 * Reads the members of one JSON object into typed variables, through chained read() calls closed
 * by done(). The first failure is kept in error_, and every later read() then does nothing, so
 * done() reports the earliest problem and callers need no check in between. A member that is
 * missing or null leaves its target as it was, so defaults are set before reading. Targets filled
 * before a failure keep their new values.
 */
#include "core/json/record.h"

#include <limits>

namespace ostrel::json {

Record::Record(const Value& v, std::string_view record) : v_(v), record_(record) {
  if (!v.is_object()) error_ = Error(record_ + ": not a JSON object");
}

const Value* Record::present(const char* key) {
  if (error_) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Record::failWith(const char* key, const char* what) {
  // For a record named "peer" and key "id" this gives: peer: "id" is not a string.
  error_ = Error(strf("%s: \"%s\" %s", record_.c_str(), key, what));
}

const Value* Record::typed(const char* key, bool (*is)(const Value&), const char* what) {
  const Value* m = present(key);
  if (m && !is(*m)) {
    failWith(key, what);
    return nullptr;
  }
  return m;
}

Record& Record::read(const char* key, std::string& out) {
  if (auto* m = typed(
          key, [](const Value& v) { return v.is_string(); }, "is not a string"))
    out = m->get<std::string>();
  return *this;
}

Record& Record::read(const char* key, int64_t& out) {
  // nlohmann stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too. Without the range test 9223372036854775808, one above the maximum, would wrap to a
  // negative number. A value written 1.0 is a float and is refused.
  auto fits = [](const Value& v) {
    return v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                                  : v.is_number_integer();
  };
  if (auto* m = typed(key, fits, "is not a 64-bit integer")) out = m->get<int64_t>();
  return *this;
}

Record& Record::read(const char* key, bool& out) {
  if (auto* m = typed(
          key, [](const Value& v) { return v.is_boolean(); }, "is not a boolean"))
    out = m->get<bool>();
  return *this;
}

Record& Record::read(const char* key, double& out) {
  // Integers pass as well, so 2 is read as 2.0.
  if (auto* m = typed(
          key, [](const Value& v) { return v.is_number(); }, "is not a number"))
    out = m->get<double>();
  return *this;
}

Record& Record::read(const char* key, std::vector<std::string>& out) {
  const Value* m = typed(
      key, [](const Value& v) { return v.is_array(); }, "is not an array");
  if (!m) return *this;
  // Collected apart from out, so that a bad element halfway leaves the caller's list untouched.
  std::vector<std::string> list;
  for (const auto& e : *m) {
    if (e.is_null()) {
      // A null element keeps its place as an empty string.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      failWith(key, "holds a value that is not a string");
      return *this;
    }
  }
  // Appends to what out already holds; it does not replace it.
  out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return *this;
}

Record& Record::read(const char* key, std::optional<std::string>& out) {
  if (!present(key)) return *this;
  std::string s;
  read(key, s);
  // After a type error s is still empty, and out must not be set to it.
  if (!error_) out = std::move(s);
  return *this;
}

Record& Record::read(const char* key, std::optional<int64_t>& out) {
  if (!present(key)) return *this;
  int64_t n = 0;
  read(key, n);
  if (!error_) out = n;
  return *this;
}

// Gives the member without a type check and without recording an error; the pointer refers to the
// element inside v_, not to a copy.
const Value* Record::member(const char* key) const {
  if (error_) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<> Record::done() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace ostrel::json
