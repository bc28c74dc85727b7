/*
 * Checks the byte-level scanner against nlohmann's parser, which acts as the reference. Texts go
 * through parse() or wellFormed() as well as the function under test, because rawMember, compact
 * and normalise expect well-formed input. Results are compared byte for byte, and for the
 * rewriting functions also as parsed values, so a change of spacing or escapes must leave the
 * meaning alone. One test breaks the precondition on purpose, to show that the scan still ends
 * cleanly.
 */
#include "core/json/raw.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::json {
namespace {

TEST(RawMember, ReturnsExactBytes) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":1,"b":2})", "b", "2"},
      {R"(  { "a" : 1.50e+3 , "b" :  {"x" : [ 1 , 2 ] }  }  )", "a", "1.50e+3"},
      {R"(  { "a" : 1 , "b" :  {"x" : [ 1 , 2 ] }  }  )", "b", R"({"x" : [ 1 , 2 ] })"},
      {"{\n\t\"b\"\r\n:\n\"v\"\n}", "b", "\"v\""},
      // braces, brackets, quotes and escapes inside strings do not end a value
      {R"({"a":{"s":"}]{[\"\\","t":["}"]},"b":true})", "a", R"({"s":"}]{[\"\\","t":["}"]})"},
      {R"({"a":"\"}","b":null})", "b", "null"},
      {R"({"a":"x\\","b":false})", "b", "false"},
      // escaped member names are compared after unescaping
      {R"({"d\u0061ta":[1]})", "data", "[1]"},
      {R"({"\"q":1,"q":2})", "q", "2"},
      {R"({"\"q":1,"q":2})", "\"q", "1"},
      // a name nested deeper does not count
      {R"({"a":{"b":1}})", "b", std::nullopt},
      {R"({"a":["b"],"c":"b"})", "b", std::nullopt},
      // the last of repeated members counts, as in parse()
      {R"({"b":1,"b":{"z":0}})", "b", R"({"z":0})"},
      {R"({})", "a", std::nullopt},
      {R"([{"a":1}])", "a", std::nullopt},
      {R"("a")", "a", std::nullopt},
      {R"({"a":"é\u2028<&>"})", "a", "\"é\\u2028<&>\""},
  };
  for (const auto& c : cases) {
    // A case that is not valid JSON would test nothing rawMember promises, so the table itself is
    // checked first.
    ASSERT_TRUE(parse(c.text)) << c.text;
    auto got = rawMember(c.text, c.name);
    // This has to stop the test on a mismatch: want is dereferenced below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text << " " << c.name;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.text;
    }
  }
}

// Takes the names from the parsed object and looks up each one in the raw text; the slice found,
// parsed alone, must equal the member the parser built. A slice cut too short or too long would
// fail to parse or differ.
TEST(RawMember, AgreesWithParserOnEveryMember) {
  const std::string text =
      R"({"n":-0.0e0,"s":"a\/b\u003c","o":{"k":[{},[],"]"]},"e":[],"t":true, "z" : "x"})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto raw = rawMember(text, it.key());
    ASSERT_TRUE(raw) << it.key();
    auto back = parse(*raw);
    ASSERT_TRUE(back) << *raw;
    EXPECT_EQ(*back, it.value()) << it.key();
  }
}

TEST(RawMember, NeverReadsPastBrokenText) {
  // Not valid JSON: the scanner must give up rather than overrun.
  for (const char* t : {"", "{", "{\"a\"", "{\"a\":", "{\"a\":\"x", "{\"a\":{\"b\":1}", "{\"a\":1,", "{\"a\\",
                        "{\"a\":[1,2", "{\"a\" 1}", "{a:1}"}) {
    // A member already found does not count until the closing brace is reached. In {"a":1, the
    // value 1 is matched, but the text ends after the comma, so the result is nullopt.
    EXPECT_FALSE(rawMember(t, "a")) << t;
  }
}

TEST(WellFormed, AcceptsOneValueOnly) {
  EXPECT_TRUE(wellFormed(R"({"a":[1,2,{"b":null}]})"));
  EXPECT_TRUE(wellFormed(" 1 "));
  EXPECT_TRUE(wellFormed("\"x\""));
  EXPECT_FALSE(wellFormed(""));
  EXPECT_FALSE(wellFormed("{"));
  EXPECT_FALSE(wellFormed("{} {}"));
  EXPECT_FALSE(wellFormed("{'a':1}"));
  EXPECT_FALSE(wellFormed("\"\xff\""));  // not UTF-8
}

TEST(ObjectWriter, SplicesRawAndEscapesValues) {
  ObjectWriter w;
  w.put("a", Value("<b>&"));
  // The spaces and the bare "<" must come out unchanged, whereas the same character given to put()
  // above is escaped.
  w.putRaw("data", R"({ "x" : "<" })");
  w.put("n", Value(int64_t{9007199254740993}));
  EXPECT_EQ(w.finish(), R"({"a":"\u003cb\u003e\u0026","data":{ "x" : "<" },"n":9007199254740993})");
  // finish() resets the buffer to an opening brace, so a second call yields an empty object and
  // not the members again.
  EXPECT_EQ(w.finish(), "{}");
  ObjectWriter k;
  // A key with a quote or markup character cannot be copied as it is and takes the route through
  // dump().
  k.put("q\"<", Value(1));
  EXPECT_EQ(k.finish(), R"({"q\"\u003c":1})");
}

TEST(Compact, DropsWhiteSpaceOutsideStringsOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  1 ", "1"},
      {"[\n{\"a\" :\t1 ,\r\n \"b\": [ true , null ]}\n]", "[{\"a\":1,\"b\":[true,null]}]"},
      {R"({"s": " spaced \" \\ \n ", "n": -1.50e+3})", R"({"s":" spaced \" \\ \n ","n":-1.50e+3})"},
      {R"("\u003c \\")", R"("\u003c \\")"},
      {"{ }", "{}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(wellFormed(c.in)) << c.in;
    std::string got = compact(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(*parse(got), *parse(c.in)) << c.in;
  }
}

TEST(Normalise, CompactsAndEscapesWithoutChangingTheValue) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // A plugin's reply as it may print it: spaces, raw markup characters.
      {R"({ "html": "<b>&</b>", "n": 1.50 })", R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e","n":1.50})"},
      {"[\"\xE2\x80\xA8 \xE2\x80\xA9\xE2\x80\xA7\"]", R"(["\u2028 \u2029)" "\xE2\x80\xA7" R"("])"},
      // Already escaped input and escaped quotes are left as they are.
      {R"(["\u003c", "\\<", "\"&"])", R"(["\u003c","\\\u003c","\"\u0026"])"},
  };
  for (const auto& c : cases) {
    std::string got = normalise(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    ASSERT_TRUE(wellFormed(c.in)) << c.in;
    EXPECT_EQ(*parse(got), *parse(c.in)) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::json
