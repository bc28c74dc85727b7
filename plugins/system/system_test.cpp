// The system plugin through the real plugin manager, installed from the
// signed catalog package: the members are there and agree with this machine.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "plugins/common/installed_testing.h"

namespace ostrel::plugins {
namespace {

using namespace testsupport;

TEST(SystemTest, DescribesThisMachine) {
  // The session's display comes from the environment; without one the
  // plugin reports none.
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  InstalledPlugins plugins{"system"};
  Reply r = plugins.execute(op("computer.info"));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(d["hostname"], host);
  struct utsname u;
  ::uname(&u);
  EXPECT_EQ(d["arch"], u.machine);
  EXPECT_NE(d["kernel"].get<std::string>().find(u.release), std::string::npos);
  EXPECT_FALSE(d["os"]["name"].get<std::string>().empty());
  EXPECT_EQ(d["cpu"]["count"], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_FALSE(d["cpu"]["model"].get<std::string>().empty());

  int64_t total = d["memory"]["total_bytes"], avail = d["memory"]["available_bytes"];
  EXPECT_GT(total, 64ll << 20);
  EXPECT_GT(avail, 0);
  EXPECT_LE(avail, total);

  ASSERT_TRUE(d["disks"].is_array());
  ASSERT_FALSE(d["disks"].empty());
  bool root = false;
  for (const auto& disk : d["disks"]) {
    EXPECT_GT(disk["size_bytes"].get<int64_t>(), 0);
    EXPECT_LE(disk["free_bytes"].get<int64_t>(), disk["size_bytes"].get<int64_t>());
    EXPECT_FALSE(disk["filesystem"].get<std::string>().empty());
    root = root || disk["mount"] == "/";
  }
  EXPECT_TRUE(root) << d["disks"].dump();

  EXPECT_GT(d["uptime_seconds"].get<int64_t>(), 0);
  EXPECT_FALSE(d["user"].get<std::string>().empty());
  EXPECT_EQ(d["display"]["server"], "none");
  EXPECT_FALSE(d["display"].contains("screens"));
}

}  // namespace
}  // namespace ostrel::plugins
