#include "foundation/application/flags.h"

#include <gtest/gtest.h>

namespace ostrel::application {
namespace {

struct Parsed {
  std::string state = "?", portal = "?";
  bool headless = false, version = false;
  std::vector<std::string> rest;
  std::string error, output;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  FlagSet fs("ostrel-center", out);
  fs.text("state", &p.state, "", "isolated state directory");
  fs.toggle("headless", &p.headless, "serve the local management UI without a window");
  fs.toggle("version", &p.version, "print version");
  fs.text("portal", &p.portal, "https://portal.example", "HTTPS operator API");
  auto r = fs.parse(args);
  if (!r) p.error = r.error().text();
  p.rest = fs.rest();
  std::fclose(out);
  p.output.assign(buf, len);
  free(buf);
  return p;
}

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string state, portal;
    bool headless, version;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "https://portal.example", false, false, {}},
      {{"-state", "/s"}, "/s", "https://portal.example", false, false, {}},
      {{"--state=/s", "--headless"}, "/s", "https://portal.example", true, false, {}},
      {{"-state", "-headless"}, "-headless", "https://portal.example", false, false, {}},
      {{"-headless=false", "-version=1"}, "", "https://portal.example", false, true, {}},
      {{"--headless", "serve", "-version"}, "", "https://portal.example", true, false, {"serve", "-version"}},
      {{"--", "-version"}, "", "https://portal.example", false, false, {"-version"}},
      {{"-", "-version"}, "", "https://portal.example", false, false, {"-", "-version"}},
      {{"-portal="}, "", "", false, false, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.portal, c.portal);
    EXPECT_EQ(p.headless, c.headless);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, ErrorsPrintProblemAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-state"}, "flag needs an argument: -state"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---state"}, "bad flag syntax: ---state"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.output.rfind(c.error + "\nUsage of ostrel-center:\n", 0), 0u) << p.output;
  }
  for (std::string help : {"-h", "--help", "-help"}) {
    Parsed p = parse({help});
    EXPECT_EQ(p.error, "flag: help requested");
    EXPECT_EQ(p.output,
              "Usage of ostrel-center:\n"
              "  -headless\n    \tserve the local management UI without a window\n"
              "  -portal string\n    \tHTTPS operator API (default \"https://portal.example\")\n"
              "  -state string\n    \tisolated state directory\n"
              "  -version\n    \tprint version\n");
  }
}

}  // namespace
}  // namespace ostrel::application
