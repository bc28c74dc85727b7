/*
 * Decodes one record shape from JSON texts and checks either the exact error text or the resulting
 * fields. Both tests go through readAll, which chains the reads in a fixed order into a Fields and
 * returns the outcome of done(). The first test walks a table of texts; the second looks at the
 * decoded values and at what an empty object leaves behind.
 */
#include "core/json/record.h"

#include <gtest/gtest.h>

namespace ostrel::json {
namespace {

// s and n start out non-zero, so a read that cleared a missing member would show; an empty string
// or 0 could not tell the two apart.
struct Fields {
  std::string s = "keep";
  int64_t n = 7;
  bool b = false;
  double d = 0;
  std::vector<std::string> list;
  std::optional<std::string> os;
};

// The order of the chain decides which error is told: s is read before n, so a text with both
// wrong reports s.
Result<> readAll(const Value& v, Fields& f) {
  Record r(v, "thing");
  r.read("s", f.s).read("n", f.n).read("b", f.b).read("d", f.d).read("list", f.list).read("os", f.os);
  return r.done();
}

TEST(Record, WrongTypeNamesTheMemberAndMissingKeepsTheField) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({})", ""},
      {R"({"s":null,"n":null,"list":null,"os":null,"other":[1]})", ""},
      {R"({"s":"x","n":-9223372036854775808,"b":true,"d":1,"list":["a",null],"os":""})", ""},
      {R"({"s":1})", R"(thing: "s" is not a string)"},
      {R"({"n":"1"})", R"(thing: "n" is not a 64-bit integer)"},
      {R"({"n":1.5})", R"(thing: "n" is not a 64-bit integer)"},
      {R"({"n":9223372036854775808})", R"(thing: "n" is not a 64-bit integer)"},
      {R"({"b":0})", R"(thing: "b" is not a boolean)"},
      {R"({"d":"1"})", R"(thing: "d" is not a number)"},
      {R"({"list":"a"})", R"(thing: "list" is not an array)"},
      {R"({"list":["a",1]})", R"(thing: "list" holds a value that is not a string)"},
      {R"({"os":false})", R"(thing: "os" is not a string)"},
      // The first error is the one told.
      {R"({"s":1,"n":"x"})", R"(thing: "s" is not a string)"},
      {R"([])", "thing: not a JSON object"},
      {R"(null)", "thing: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    Fields f;
    auto r = readAll(*v, f);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      // Stops the test here on an unexpected success, since the next line needs an error to read.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(Record, ReadsValuesAndTellsPresentFromMissing) {
  Fields f;
  auto v = parse(R"({"s":"x","n":-9223372036854775808,"b":true,"d":2,"list":["a",null],"os":""})");
  ASSERT_TRUE(readAll(*v, f));
  EXPECT_EQ(f.s, "x");
  // The lowest 64-bit value still fits, while 9223372036854775808 in the table above is one past
  // the highest and is refused.
  EXPECT_EQ(f.n, INT64_MIN);
  EXPECT_TRUE(f.b);
  EXPECT_EQ(f.d, 2.0);
  EXPECT_EQ(f.list, (std::vector<std::string>{"a", ""}));
  // A member present as "" must differ from the nullopt checked for a missing one below.
  EXPECT_EQ(f.os, std::optional<std::string>(""));

  Fields missing;
  ASSERT_TRUE(readAll(Value::object(), missing));
  EXPECT_EQ(missing.s, "keep");
  EXPECT_EQ(missing.n, 7);
  EXPECT_FALSE(missing.os);
}

}  // namespace
}  // namespace ostrel::json
