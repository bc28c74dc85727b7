/*
 * Builds replies through the three functions, with the default format and with one that adds a
 * charset and a line break, then compares headers and bodies with exact text.
 */
#include "core/http/json_reply.h"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

TEST(JSONReply, EveryFormHasTheServersTypeAndIsNeverCached) {
  json::Value v = json::Value::object();
  v["a"] = "<b>";
  constexpr JSONFormat kLine{"application/json; charset=utf-8", true};
  struct Case {
    const char* what;
    Response r;
    const char* type;
    const char* body;
  } cases[] = {
      {"body", JSONBodyReply(201, R"({"x":1})"), "application/json", R"({"x":1})"},
      {"value", JSONReply(200, v), "application/json", R"({"a":"\u003cb\u003e"})"},
      {"error", JSONError(404, "not here"), "application/json", R"({"error":"not here"})"},
      {"value, line break", JSONReply(200, v, kLine), "application/json; charset=utf-8", "{\"a\":\"\\u003cb\\u003e\"}\n"},
      {"error, line break", JSONError(400, "bad", kLine), "application/json; charset=utf-8", "{\"error\":\"bad\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.headers.get("Content-Type"), c.type) << c.what;
    EXPECT_EQ(c.r.headers.get("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(c.r.body, c.body) << c.what;
  }
  // These indexes follow the table's order: 0 is the body case, 2 the error case.
  EXPECT_EQ(cases[0].r.status, 201);
  EXPECT_EQ(cases[2].r.status, 404);
}

}  // namespace
}  // namespace ostrel::http
