/*
 * Checks the two line formats as exact strings, then runs both loggers over one temporary file and
 * reads it back. The formatters take the time as an argument or not at all, so their results are
 * fixed; the loggers' own output is not.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace ostrel::log {
namespace {

TEST(Log, JsonLineHasTimeEventAndFieldsInOrder) {
  EXPECT_EQ(format("agent refused", {{"peer", "p<1>"}, {"status", "401"}}, 1765696801123),
            R"({"time":"2025-12-14T07:20:01.123Z","event":"agent refused","peer":"p\u003c1\u003e","status":"401"})");
}

TEST(Log, TextLineNamesTheErrorAfterAColon) {
  EXPECT_EQ(formatText("center", "the operator sign-in is not remembered", {{"error", "locked"}}),
            "[center] the operator sign-in is not remembered: locked");
  EXPECT_EQ(formatText("base", "plugin stopped", {{"id", "demo"}, {"error", "exit 1"}}),
            "[base] plugin stopped id=demo: exit 1");
  EXPECT_EQ(formatText("center", "could not save", {}), "[center] could not save");
}

TEST(Log, StreamLoggersWriteWholeLines) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    // Both loggers borrow f without closing it, so it can still be rewound and read after they are
    // gone.
    TextLogger text(f, "base");
    StreamLogger json(f);
    text.write("one", {});
    json.write("two", {{"k", "v"}});
  }
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string out(buf, n);
  // The time comes from the clock, so only the text on either side of it is compared.
  ASSERT_TRUE(out.starts_with("[base] one\n{\"time\":\"")) << out;
  EXPECT_TRUE(out.ends_with("\",\"event\":\"two\",\"k\":\"v\"}\n")) << out;
}

}  // namespace
}  // namespace ostrel::log
