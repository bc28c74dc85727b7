/*
 * Checks JSON text in both directions: values written through dump(), and text read back through
 * parse(), the lenient getters and decodeStrict. The decoder's table compares whole error texts,
 * so rewording a message means changing the table with it. The checks after the table cover what
 * it does not: the decoded members, the largest body accepted, byte-order marks and a NUL byte
 * after the object.
 */
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/json/strict.h"

namespace ostrel::json {
namespace {

TEST(JsonOut, KeepsOrderAndEscapesHtmlAndLineSeparators) {
  Value v = Value::object();
  v["z"] = "<a href=\"x\">&</a>";
  // The literal is split before "end" because a hex escape takes in every hex digit after it, and
  // "e" is one.
  v["a"] = std::string("line\xE2\x80\xA8para\xE2\x80\xA9" "end");
  // This is 2^53 + 1, which a double cannot hold, so a detour through floating point would change
  // the last digit.
  v["n"] = int64_t{9007199254740993};
  EXPECT_EQ(dump(v),
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
            "\"a\":\"line\\u2028para\\u2029end\",\"n\":9007199254740993}");
}

TEST(JsonOut, OmitEmptyHelpersSkipZeroValues) {
  Value v = Value::object();
  putOmitEmpty(v, "s", std::string());
  putOmitEmpty(v, "i", int64_t{0});
  putOmitEmpty(v, "d", 0.0);
  putOmitEmpty(v, "b", false);
  EXPECT_EQ(dump(v), "{}");
  // Only zero counts as empty: a negative number is written.
  putOmitEmpty(v, "i", int64_t{-1});
  putOmitEmpty(v, "d", 1.5);
  EXPECT_EQ(dump(v), "{\"i\":-1,\"d\":1.5}");
}

TEST(JsonIn, LenientGettersGiveZeroForMissingOrWrongType) {
  auto v = parse(R"({"s":1,"i":"x","b":true,"d":2,"extra":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(getString(*v, "s"), "");
  EXPECT_EQ(getInt(*v, "i"), 0);
  EXPECT_TRUE(getBool(*v, "b"));
  // The text holds the integer 2; getDouble takes any JSON number, while getInt above refuses
  // anything but an integer.
  EXPECT_EQ(getDouble(*v, "d"), 2.0);
  EXPECT_FALSE(parse("{} x").has_value());
  EXPECT_TRUE(parse("{}  \n").has_value());
}

// The reference lexer ends the input at a NUL byte; the tail must not be
// ignored (found by fuzzing).
TEST(JsonIn, NulByteIsNeverJson) {
  // Lengths are given by hand because a string_view built from a bare literal would stop at the
  // first NUL. The last one, 5, also takes in the literal's own terminator, so that text ends in
  // two NUL bytes.
  for (std::string_view t : {std::string_view("{}\0x", 4), std::string_view("null\0\0\0*", 8),
                             std::string_view("\0", 1), std::string_view("[1,\0", 5)}) {
    EXPECT_FALSE(parse(t).has_value()) << t.size();
    EXPECT_FALSE(wellFormed(t)) << t.size();
  }
}

TEST(StrictDecoder, Cases) {
  const std::initializer_list<Field> cfg = {{"enabled", Kind::Bool}, {"name", Kind::String}, {"id", Kind::String}};
  struct Case {
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"enabled":true})", ""},
      {R"({"enabled":true}  )", ""},
      {"null", ""},
      {R"({"enabled":true}{})", "one JSON object required"},
      {R"({"enabled":true} x)", "one JSON object required"},
      {R"({"heading":"x"})", "json: unknown field \"heading\""},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field \"enabled\" of type bool"},
      {R"([1])", "json: cannot unmarshal array into an object"},
      {R"({"enabled":tru)", "unexpected EOF"},
      {std::string(16385, ' '), "http: request body too large"},
  };
  for (const auto& c : cases) {
    auto r = decodeStrict(c.body, cfg);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
      // Only the empty body is the end of input, recognised by its code.
      EXPECT_EQ(r.error().is(Errc::endOfInput), c.error == "EOF") << c.body;
    }
  }
  auto ok = decodeStrict(R"({"name":"pc","enabled":true})", cfg);
  ASSERT_TRUE(ok);
  EXPECT_EQ(getString(*ok, "name"), "pc");
  EXPECT_TRUE(getBool(*ok, "enabled"));
  EXPECT_EQ(getString(*ok, "id"), "");
  // Exactly at the limit is still read.
  std::string atLimit = "{}" + std::string(16382, ' ');
  // Two bytes of object and 16382 spaces make 16384, one less than the body of 16385 spaces
  // refused in the table.
  EXPECT_TRUE(decodeStrict(atLimit, cfg).has_value());
  // A byte-order mark counts only at the very start, as in parse() (found by
  // fuzzing: it used to pass after leading white space).
  EXPECT_TRUE(decodeStrict("\xEF\xBB\xBF{}", cfg).has_value());
  EXPECT_EQ(parse("\xEF\xBB\xBF{}").has_value(), true);
  EXPECT_FALSE(decodeStrict(" \xEF\xBB\xBF{}", cfg).has_value());
  EXPECT_FALSE(parse(" \xEF\xBB\xBF{}").has_value());
  EXPECT_EQ(decodeStrict(std::string_view("{}\0", 3), cfg).error().text(), "one JSON object required");
  auto bad = decodeStrict("{x}", cfg);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("invalid character 'x'"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace ostrel::json
