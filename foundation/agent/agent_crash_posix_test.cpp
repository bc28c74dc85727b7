// Crash points of the agent's consent changes: the writer is killed after
// each of its writes (a forked child), so these cases are POSIX only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/agent/agent.h"
#include "foundation/agent/agent_testing.h"
#include "testing/crash_testing.h"

namespace ostrel::agent {
namespace {

using namespace testsupport;

Result<std::shared_ptr<Agent>> open(const std::string& dir) {
  Options o;
  o.hostName = "host-a";
  o.transport = [](const Context&, const http::OutgoingRequest&) -> Result<http::Response> { return fail("offline"); };
  return Agent::New(dir, "https://q.example", o);
}

// SetPlugin killed after each of its writes: the plugin is never found
// switched under the session that was current before the switch, and the
// state always loads.
TEST(AgentSetPlugin, EveryCrashPointKeepsTheSwitchUnderANewSession) {
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enabling" : "disabling");
    ostrel::testing::TempDir dir, pkgs;
    {
      auto a = open(dir.path());
      ASSERT_TRUE(a);
      ASSERT_TRUE(installTestPlugin((*a)->Plugins(), pkgs.path(), "tester", {"echo"}));
      ASSERT_TRUE((*a)->Configure(true, "lab"));
      if (!enable) {
        ASSERT_TRUE((*a)->SetPlugin("tester", true));
      }
    }
    std::string configBefore = readFile(dir.path() + "/config.json");
    std::string recordBefore = readFile(dir.path() + "/plugins/tester/installed.json");
    int crashes = 0;
    for (int n = 1;; n++) {
      SCOPED_TRACE(n);
      bool crashed = ostrel::testing::crashedAfterWrite(n, [&](ostrel::testing::WriteHook hook) {
        Options o;
        o.hostName = "host-a";
        o.afterWrite = std::move(hook);
        auto a = Agent::New(dir.path(), "https://q.example", o);
        if (!a || !(*a)->SetPlugin("tester", enable)) ::_exit(1);
      });
      auto a = open(dir.path());
      ASSERT_TRUE(a) << a.error().text();
      auto [session, consented] = std::pair{AgentTesting::config(**a).session, AgentTesting::config(**a).consented};
      auto plugins = (*a)->Plugins().List();
      ASSERT_EQ(plugins.size(), 1u);
      EXPECT_FALSE(plugins[0].Quarantined);
      Config before = *decodeConfig(configBefore, {});
      if (plugins[0].Enabled == enable) {
        EXPECT_NE(session, before.session) << "switched under the old session";
        EXPECT_GT(consented, before.consented);
      }
      // Back to the state before for the next crash point.
      writeFile(dir.path() + "/config.json", configBefore);
      writeFile(dir.path() + "/plugins/tester/installed.json", recordBefore);
      if (!crashed) break;
      crashes++;
    }
    EXPECT_EQ(crashes, 2) << "the new session, then the plugin's record";
  }
}

}  // namespace
}  // namespace ostrel::agent
