/*
 * Checks the settings parser on good text and on one faulty line at a time, and the search for
 * -config on argument lists. All inputs are literals, so no file is read; "c.conf" serves just as
 * the prefix of error texts.
 */
#include "cloud/cmd/ostrel-cloud/settings.h"

#include <gtest/gtest.h>

namespace ostrel::cloud::app {
namespace {

// "config" is listed as known so that its refusal below must come from the parser's own rule, not
// from the unknown-name check.
const std::vector<std::string> kKnown = {"listen", "data", "tls-cert", "operators", "config"};

// The input also covers a carriage return before the line feed, which trimming removes, and a last
// line with no line feed. Blanks inside the quotes must survive, as trimming happens before the
// quotes come off.
TEST(Settings, ParsesNamesValuesCommentsAndQuotes) {
  auto s = parseSettings("c.conf",
                         "# comment\n\n  listen = 0.0.0.0:8443  \r\n"
                         "data=/var/lib/x\n"
                         "tls-cert = \" /with blanks/ \"\n"
                         "operators = a@x, b@y",
                         kKnown);
  ASSERT_TRUE(s) << s.error().text();
  Settings want = {
      {"listen", "0.0.0.0:8443"}, {"data", "/var/lib/x"}, {"tls-cert", " /with blanks/ "}, {"operators", "a@x, b@y"}};
  EXPECT_EQ(*s, want);
  EXPECT_EQ(settingsAsFlags(*s).front(), "-listen=0.0.0.0:8443");
}

TEST(Settings, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"listen = a\nnonsense\n", "c.conf:2: want NAME = VALUE"},
      {"\nbogus = 1\n", "c.conf:2: unknown setting bogus"},
      {"-listen = a\n", "c.conf:1: write the setting without dashes: -listen"},
      {"config = other.conf\n", "c.conf:1: a settings file cannot name another one"},
      {"data = a\ndata = b\n", "c.conf:2: data is set twice"},
  };
  for (const auto& c : cases) {
    auto s = parseSettings("c.conf", c.text, kKnown);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.error);
  }
}

TEST(Settings, ConfigFlagIsFoundAmongTheProgramsFlagsOnly) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(configFlag(Args{"-config", "/etc/a.conf", "check"}), "/etc/a.conf");
  EXPECT_EQ(configFlag(Args{"--config=/etc/b.conf"}), "/etc/b.conf");
  EXPECT_EQ(configFlag(Args{"-data", "-config", "backup", "x"}), std::nullopt);  // "-config" is -data's value
  EXPECT_EQ(configFlag(Args{"backup", "-config", "x"}), std::nullopt);           // after the command
  EXPECT_EQ(configFlag(Args{"-listen=1:2", "--", "-config", "x"}), std::nullopt);
  EXPECT_EQ(configFlag(Args{}), std::nullopt);
}

}  // namespace
}  // namespace ostrel::cloud::app
