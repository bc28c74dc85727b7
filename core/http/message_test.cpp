/*
 * Checks how request targets, query parameters and cookies are decoded and looked up, how header
 * fields are matched and replaced, and which field names and values are accepted.
 */
#include <gtest/gtest.h>

#include "core/http/message.h"

namespace ostrel::http {
namespace {

TEST(Message, TargetQueryAndCookies) {
  Request r;
  ASSERT_TRUE(splitTarget("/a%20b/c?token=x%2By&token=2&plus=a+b&empty", r.path, r.rawQuery));
  EXPECT_EQ(r.path, "/a b/c");
  // The first of the two tokens wins, and its %2B stays a literal plus; only a bare + turns into a
  // space.
  EXPECT_EQ(r.query("token"), "x+y");
  EXPECT_EQ(r.query("plus"), "a b");
  // A key without a value and an absent key both give an empty string, so query() cannot tell them
  // apart.
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("missing"), "");
  std::string p, q;
  EXPECT_FALSE(splitTarget("/bad%zz", p, q));
  EXPECT_FALSE(splitTarget("/bad%2", p, q));

  r.headers.add("Cookie", "a=1; ostrel_local=first; ostrel_local=second");
  r.headers.add("cookie", "ostrel_local=third");
  EXPECT_EQ(r.cookie("ostrel_local").value(), "first");
  EXPECT_FALSE(r.cookie("none").has_value());
}

TEST(Message, HeadersAreCaseInsensitiveAndSetReplaces) {
  Headers h;
  h.add("X-Ostrel-Token", "a");
  h.add("x-ostrel-token", "b");
  EXPECT_EQ(h.get("X-OSTREL-TOKEN"), "a");
  // Both earlier values, added under differently cased names, collapse into this one.
  h.set("X-Ostrel-Token", "c");
  EXPECT_EQ(h.all().size(), 1u);
  EXPECT_EQ(h.get("x-ostrel-token"), "c");
  h.del("X-OSTREL-token");
  EXPECT_FALSE(h.has("X-Ostrel-Token"));
}

TEST(Message, HeaderFieldsThatCannotSplitAHeader) {
  for (const char* name : {"Content-Type", "X-Ostrel-Token", "a", "!#$%&'*+-.^_`|~09azAZ"})
    EXPECT_TRUE(validHeaderName(name)) << name;
  // The explicit length 2 keeps the NUL; without it the string would end at "A", a valid name.
  for (std::string name : {std::string(""), std::string("Set-Cookie: a=b; X"), std::string("A B"), std::string("A\r\nB"),
                           std::string("A\0", 2), std::string("\xc3\xa9"), std::string("A(B)")})
    EXPECT_FALSE(validHeaderName(name)) << name;
  for (std::string value : {std::string(""), std::string("image/jpeg"), std::string("a\tb \xc3\xa9;q=1")})
    EXPECT_TRUE(validHeaderValue(value)) << value;
  for (std::string value : {std::string("text/html\r\nSet-Cookie: x=y"), std::string("a\rb"), std::string("a\nb"),
                            std::string("a\0b", 3)})
    EXPECT_FALSE(validHeaderValue(value));
}

}  // namespace
}  // namespace ostrel::http
