// Identity, saved consent, consent changes and the status of the agent.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/modules/testcontrolwire/id.h"
#include "foundation/agent/agent.h"
#include "foundation/agent/agent_testing.h"

namespace ostrel::agent {
namespace {

using namespace testsupport;

Result<std::shared_ptr<Agent>> open(const std::string& dir, std::string_view base = "https://q.example", Clock* clock = nullptr) {
  Options o;
  o.clock = clock;
  o.hostName = "host-a";
  o.transport = [](const Context&, const http::OutgoingRequest&) -> Result<http::Response> { return fail("offline"); };
  return Agent::New(dir, base, o);
}

TEST(AgentNew, BaseURL) {
  struct Case {
    std::string base;
    std::string want;  // the stored base, or the error
    bool ok;
  } cases[] = {
      {"http://q.example", kErrHTTPSRequired, false},
      {"HTTPS://q.example", kErrHTTPSRequired, false},
      {"q.example", kErrHTTPSRequired, false},
      {"https://q.example///", "https://q.example", true},
      {"https://q.example/base", "https://q.example/base", true},
  };
  for (const auto& c : cases) {
    ostrel::testing::TempDir dir;
    auto a = open(dir.path() + "/state", c.base);
    ASSERT_EQ(a.has_value(), c.ok) << c.base;
    EXPECT_EQ(c.ok ? (*a)->base() : a.error().text(), c.want) << c.base;
  }
}

TEST(AgentNew, IdentityKeyIsMadeOnceAndChecked) {
  ostrel::testing::TempDir dir;
  std::string state = dir.path() + "/a/b";
  auto first = open(state);
  ASSERT_TRUE(first) << first.error().text();
  std::string key = readFile(state + "/identity.key");
  EXPECT_EQ(key.size(), 64u);
  if (posixModes()) EXPECT_EQ(modeOf(state + "/identity.key"), 0600);
  if (posixModes()) EXPECT_EQ(modeOf(state), 0700);
  std::string peer = (*first)->peer();
  EXPECT_EQ(peer.size(), 52u);
  first->reset();
  auto again = open(state);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->peer(), peer);
  EXPECT_EQ(readFile(state + "/identity.key"), key);

  for (size_t size : {63, 65}) {
    writeFile(state + "/identity.key", std::string(size, 'k'));
    auto bad = open(state);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), kErrInvalidIdentity);
  }
}

TEST(AgentNew, SavedConsent) {
  std::string session = testcontrolwire::NewID();
  struct Case {
    std::string file;  // empty: no file
    bool ok;
    Config want;
  } cases[] = {
      {"", true, {false, "host-a", "", 0}},
      {R"({"enabled":false,"session":"anything","consented":-4})", true, {false, "host-a", "anything", -4}},
      {R"({"enabled":true,"name":"lab 3","session":")" + session + R"(","consented":7})", true, {true, "lab 3", session, 7}},
      {R"({"enabled":true,"session":"","consented":7})", false, {}},
      {R"({"enabled":true,"session":")" + session + R"(","consented":0})", false, {}},
      {R"({"enabled":"yes"})", false, {}},
      {"not json", false, {}},
      {"[]", false, {}},
  };
  for (const auto& c : cases) {
    ostrel::testing::TempDir dir;
    if (!c.file.empty()) writeFile(dir.path() + "/config.json", c.file);
    auto a = open(dir.path());
    ASSERT_EQ(a.has_value(), c.ok) << c.file;
    if (c.ok) {
      EXPECT_EQ(AgentTesting::config(**a), c.want) << c.file;
      EXPECT_EQ((*a)->Snapshot().state, kStateOff);
    } else {
      EXPECT_EQ(a.error().text(), kErrInvalidConsent) << c.file;
    }
  }
}

TEST(AgentConfigure, Names) {
  ostrel::testing::TempDir dir;
  auto a = open(dir.path());
  ASSERT_TRUE(a);
  struct Case {
    std::string name;
    bool ok;
    std::string stored;
  } cases[] = {
      {"   \t ", false, ""},
      {"", false, ""},
      {std::string(129, 'n'), false, ""},
      {"  " + std::string(128, 'm') + "\n", true, std::string(128, 'm')},
      {" lab computer ", true, "lab computer"},
      // Unicode white space goes from both ends; inside it stays.
      {"\xE3\x80\x80实验室\xE3\x80\x80", true, "实验室"},
      {"\xC2\xA0lab\xC2\xA0\xC2\x85", true, "lab"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80 lab \xE2\x80\x80\xE2\x80\x8A\t", true, "lab"},
      {"\xE3\x80\x80lab\xE3\x80\x80three\xC2\xA0", true, "lab\xE3\x80\x80three"},
      {"\xE3\x80\x80 \xC2\xA0\xE2\x80\x83", false, ""},
      // Not white space: zero-width space U+200B, word joiner U+2060.
      {"\xE2\x80\x8Blab\xE2\x81\xA0", true, "\xE2\x80\x8Blab\xE2\x81\xA0"},
      {"\xE3\x80\x80" + std::string(128, 'm') + "\xE3\x80\x80", true, std::string(128, 'm')},
      {"\xE3\x80\x80" + std::string(127, 'm') + "\xC2\xA0x", false, ""},
  };
  for (const auto& c : cases) {
    Config before = AgentTesting::config(**a);
    auto r = (*a)->Configure(false, c.name);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), kErrName);
      EXPECT_EQ(AgentTesting::config(**a), before);
    } else {
      EXPECT_EQ(AgentTesting::config(**a).name, c.stored);
      EXPECT_NE(readFile(dir.path() + "/config.json").find(c.stored), std::string::npos);
    }
  }
  // Bytes that are not UTF-8 are no white space: a lone 0xA0 (the no-break
  // space of Latin-1) stays.
  ASSERT_TRUE((*a)->Configure(false, "\xA0lab\x80"));
  EXPECT_EQ(AgentTesting::config(**a).name, "\xA0lab\x80");
}

TEST(AgentConfigure, SessionsAndStrictlyIncreasingConsentTimes) {
  ostrel::testing::TempDir dir;
  FakeClock clock;
  auto a = open(dir.path(), "https://q.example", &clock);
  ASSERT_TRUE(a);
  std::vector<Config> seen;
  for (bool on : {true, false, true}) {
    ASSERT_TRUE((*a)->Configure(on, "lab"));
    seen.push_back(AgentTesting::config(**a));
    EXPECT_EQ((*a)->Snapshot().state, on ? kStateConnecting : kStateOff);
    clock.advance(std::chrono::milliseconds(-3600000));  // the clock is set back
  }
  EXPECT_TRUE(testcontrolwire::ValidID(seen[0].session));
  EXPECT_NE(seen[0].session, seen[1].session);
  EXPECT_NE(seen[1].session, seen[2].session);
  EXPECT_NE(seen[0].session, seen[2].session);
  EXPECT_LT(seen[0].consented, seen[1].consented);
  EXPECT_LT(seen[1].consented, seen[2].consented);

  // Same enabled value: the name changes, session and time stay.
  ASSERT_TRUE((*a)->Configure(true, "lab 2"));
  Config renamed = AgentTesting::config(**a);
  EXPECT_EQ(renamed.session, seen[2].session);
  EXPECT_EQ(renamed.consented, seen[2].consented);
  EXPECT_EQ(renamed.name, "lab 2");

  // The saved file is what a restart reads.
  a->reset();
  auto again = open(dir.path(), "https://q.example", &clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(AgentTesting::config(**again), renamed);
  if (posixModes()) EXPECT_EQ(modeOf(dir.path() + "/config.json"), 0600);
}

TEST(AgentSetPlugin, RenewsConsentEvenWhileOffAndKeepsItOnRefusal) {
  ostrel::testing::TempDir dir, pkgs;
  auto a = open(dir.path());
  ASSERT_TRUE(a);
  ASSERT_TRUE(installTestPlugin((*a)->Plugins(), pkgs.path(), "tester", {"echo"}));
  Config before = AgentTesting::config(**a);
  ASSERT_FALSE(before.enabled);
  ASSERT_TRUE((*a)->SetPlugin("tester", true)) ;
  Config after = AgentTesting::config(**a);
  EXPECT_FALSE(after.enabled);
  EXPECT_TRUE(testcontrolwire::ValidID(after.session));
  EXPECT_GT(after.consented, before.consented);
  EXPECT_TRUE((*a)->Plugins().List().at(0).Enabled);

  auto refused = (*a)->SetPlugin("missing", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), plugin::kErrNotInstalled);
  EXPECT_EQ(AgentTesting::config(**a), after);
}

// A write that fails leaves the plugin disabled, whatever was asked; the
// session changes only when its own write succeeded.
TEST(AgentSetPlugin, FailedWritesLeaveThePluginDisabled) {
  struct Case {
    const char* name;
    const char* blocked;  // made a non-empty directory, so that the rename onto it fails
    bool wasEnabled, enable;
    bool sessionRenewed;
  } cases[] = {
      {"consent unwritable, enabling", "config.json", false, true, false},
      {"consent unwritable, re-enabling", "config.json", true, true, false},
      {"record unwritable, enabling", "plugins/tester/installed.json", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::testing::TempDir dir, pkgs;
    auto a = open(dir.path());
    ASSERT_TRUE(a);
    ASSERT_TRUE(installTestPlugin((*a)->Plugins(), pkgs.path(), "tester", {"echo"}));
    if (c.wasEnabled) {
      ASSERT_TRUE((*a)->SetPlugin("tester", true));
    }
    Config before = AgentTesting::config(**a);
    std::string blocked = dir.path() + "/" + c.blocked;
    std::filesystem::remove(blocked);
    std::filesystem::create_directories(blocked + "/blocker");
    auto r = (*a)->SetPlugin("tester", c.enable);
    ASSERT_FALSE(r);
    // The named file, however the platform spells the folders before it.
    std::string name = std::filesystem::path(c.blocked).filename().string();
    EXPECT_TRUE(r.error().text().starts_with("rename onto ")) << r.error().text();
    EXPECT_NE(r.error().text().find(name + ": "), std::string::npos) << r.error().text();
    EXPECT_FALSE((*a)->Plugins().List().at(0).Enabled);
    EXPECT_EQ(AgentTesting::config(**a).session != before.session, c.sessionRenewed);
  }
}

TEST(AgentSnapshot, JsonOrderEmptyEventsAndTheEventRing) {
  ostrel::testing::TempDir dir;
  auto a = open(dir.path());
  ASSERT_TRUE(a);
  std::string text = json::dump(toJson((*a)->Snapshot()));
  std::string prefix = R"({"peer":")" + (*a)->peer() + R"(","version":")";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"config":{"enabled":false,"name":"host-a","session":"","consented":0},"state":"off","events":[],"plugins":[]})"),
            std::string::npos)
      << text;

  testcontrolwire::Command cmd;
  cmd.op = "plugin.call";
  testcontrolwire::Reply reply;
  reply.ok = true;
  for (int i = 0; i < 101; ++i) {
    cmd.id = strf("%032d", i);
    AgentTesting::record(**a, cmd, reply);
  }
  auto s = (*a)->Snapshot();
  ASSERT_EQ(s.events.size(), 100u);
  EXPECT_EQ(s.events.front().id, strf("%032d", 1));
  EXPECT_EQ(s.events.back().id, strf("%032d", 100));
  EXPECT_EQ(json::dump(toJson(s.events.back())).find(R"("code")"), std::string::npos);

  AgentTesting::setState(**a, kStateReconnecting, nullptr);
  Error e("control centre HTTP 500");
  AgentTesting::setState(**a, kStateReconnecting, &e);
  EXPECT_EQ((*a)->Snapshot().error, "control centre HTTP 500");
  AgentTesting::setState(**a, kStateConnected);
  EXPECT_EQ((*a)->Snapshot().error, "");
}

}  // namespace
}  // namespace ostrel::agent
