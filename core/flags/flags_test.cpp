/*
 * Checks FlagSet through what its caller sees: the variables bound to flags, the returned error
 * and the text printed. parse() builds a plain set and the run lambda one with nested commands.
 * Both make a fresh FlagSet per call and copy the results into a struct, so cases in a table
 * cannot affect one another. The printed text is collected by an Output, which is read last
 * because reading closes the stream.
 */
#include "core/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::flags {
namespace {

// The texts start as "?", a value no case expects, so a default that was never stored shows up as
// a mismatch.
struct Parsed {
  std::string state = "?", portal = "?";
  bool headless = false, version = false;
  std::vector<std::string> rest;
  std::string error, output;
};

// Collects what a FlagSet prints (in a temporary file: every system has
// one, not every one has memory streams).
class Output {
 public:
  Output() : file_(std::tmpfile()) {}
  ~Output() {
    if (file_) std::fclose(file_);
  }
  FILE* file() const { return file_; }
  // Everything printed; the stream is closed.
  std::string text() {
    std::string out;
    // A stream just written must be flushed or repositioned before it is read; the rewind also
    // goes back to the first byte printed.
    std::fflush(file_);
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    // Keeps the destructor from closing the stream a second time. It also means text() can be
    // called only once per Output.
    file_ = nullptr;
    return out;
  }

 private:
  FILE* file_;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  Output out;
  FlagSet fs("ostrel-center", out.file());
  fs.text("state", &p.state, "", "isolated state directory");
  fs.toggle("headless", &p.headless, "serve the local management UI without a window");
  fs.toggle("version", &p.version, "print version");
  fs.text("portal", &p.portal, "https://portal.example", "HTTPS operator API");
  auto r = fs.parse(args);
  if (!r) p.error = r.error().text();
  p.rest = fs.rest();
  // fs still holds the stream pointer that this closes, so nothing may print through fs
  // afterwards.
  p.output = out.text();
  return p;
}

TEST(Flags, Forms) {
  // A text flag takes the next argument whatever it looks like: "-state -headless" stores
  // "-headless" and leaves the switch off. "--" is consumed, while a lone "-" ends parsing and
  // stays in rest. "-portal=" replaces the default with an empty string.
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
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(p.output.rfind(c.error + "\nUsage of ostrel-center:\n", 0), 0u) << p.output;
  }
  for (std::string help : {"-h", "--help", "-help"}) {
    Parsed p = parse({help});
    EXPECT_EQ(p.error, "flag: help requested");
    // Full equality shows that help prints no problem line before the usage. The flags come out
    // sorted although state was declared first, and its empty default is not mentioned.
    EXPECT_EQ(p.output,
              "Usage of ostrel-center:\n"
              "  -headless\n    \tserve the local management UI without a window\n"
              "  -portal string\n    \tHTTPS operator API (default \"https://portal.example\")\n"
              "  -state string\n    \tisolated state directory\n"
              "  -version\n    \tprint version\n");
  }
}

// The commands of a program like the cloud's: "dev-cert", "job add",
// "operator add", each with flags of its own after the program's.
TEST(Flags, Subcommands) {
  struct Run {
    std::string data = "?", name = "?", computer = "?", email = "?";
    bool verbose = false;
    std::vector<std::string> chosen, rest;
    std::string error, output;
  };
  auto run = [](std::vector<std::string> args) {
    Run r;
    Output out;
    {
      // The inner block destroys fs before out.text() closes the stream that fs prints to.
      FlagSet fs("ostrel-cloud", out.file());
      fs.text("data", &r.data, "/var/lib/ostrel", "data directory");
      fs.toggle("verbose", &r.verbose, "log every request");
      fs.command("dev-cert", "make a local CA and server certificate").text("name", &r.name, "localhost", "host name");
      fs.command("job", "manage jobs").command("add", "queue a job").text("name", &r.computer, "", "computer name");
      fs.command("operator", "manage operators").command("add", "add an operator").text("email", &r.email, "", "address");
      auto ok = fs.parse(args);
      if (!ok) r.error = ok.error().text();
      r.chosen = fs.chosen();
      r.rest = fs.rest();
    }
    r.output = out.text();
    return r;
  };

  // The outer set takes --data, job and add are matched in turn, and add's own set reads "-name
  // pc-1" into computer and leaves "extra". name holds its default although dev-cert was not
  // chosen.
  Run r = run({"--data=/d", "job", "add", "-name", "pc-1", "extra"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.data, "/d");
  EXPECT_EQ(r.computer, "pc-1");
  EXPECT_EQ(r.name, "localhost");
  EXPECT_EQ(r.chosen, (std::vector<std::string>{"job", "add"}));
  EXPECT_EQ(r.rest, (std::vector<std::string>{"extra"}));

  r = run({"-verbose", "dev-cert"});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.verbose);
  EXPECT_EQ(r.name, "localhost");
  EXPECT_EQ(r.chosen, (std::vector<std::string>{"dev-cert"}));

  r = run({"operator", "add", "--email", "a@example"});
  EXPECT_EQ(r.email, "a@example");
  EXPECT_EQ(r.chosen, (std::vector<std::string>{"operator", "add"}));

  struct Case {
    std::vector<std::string> args;
    // usageOf names the set that failed: "job remove" fails inside job's set, so the usage is that
    // of "ostrel-cloud job". In the last case -name belongs to dev-cert, and the outer set refuses
    // it before the command is reached.
    std::string error, usageOf;
  } cases[] = {
      {{}, "command required", "ostrel-cloud"},
      {{"-data", "/d"}, "command required", "ostrel-cloud"},
      {{"serve"}, "unknown command serve", "ostrel-cloud"},
      {{"job"}, "command required", "ostrel-cloud job"},
      {{"job", "remove"}, "unknown command remove", "ostrel-cloud job"},
      {{"job", "add", "-email", "x"}, "flag provided but not defined: -email", "ostrel-cloud job add"},
      {{"dev-cert", "-name"}, "flag needs an argument: -name", "ostrel-cloud dev-cert"},
      {{"-name", "x", "dev-cert"}, "flag provided but not defined: -name", "ostrel-cloud"},
  };
  for (const auto& c : cases) {
    Run got = run(c.args);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.output.rfind(c.error + "\nUsage of " + c.usageOf + ":\n", 0), 0u) << got.output;
  }
  EXPECT_NE(run({}).output.find("Commands:\n  dev-cert\n    \tmake a local CA and server certificate\n  job\n"),
            std::string::npos);
  EXPECT_EQ(run({"job", "add", "-h"}).output.rfind("Usage of ostrel-cloud job add:\n", 0), 0u);
}

}  // namespace
}  // namespace ostrel::flags
