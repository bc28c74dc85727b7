/*
 * Drives resolveBuildVersion through its three sources with chosen inputs, then checks the running
 * program's real path and version. A scratch file with a set modification time stands for the
 * executable, so the expected digits are known.
 */
#include "core/modules/buildinfo/buildinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/modules/buildinfo/self_path.h"

namespace ostrel::buildinfo {
namespace {

TEST(Version, StampOrExecutableTimeOrZero) {
  EXPECT_EQ(resolveBuildVersion("20261129125546", ""), "v0.1.20261129125546");
  EXPECT_EQ(resolveBuildVersion("  20261129125546\n", ""), "v0.1.20261129125546");
  EXPECT_EQ(resolveBuildVersion("", ""), "v0.1.0");
  // A blank stamp counts as none, and the missing file then leads to the fallback.
  EXPECT_EQ(resolveBuildVersion(" ", "/nonexistent/program"), "v0.1.0");

  std::string exe = ::testing::TempDir() + "/fake-exe";
  // The unnamed stream closes at the end of this statement, so no later write can disturb the time
  // set below.
  std::ofstream(exe) << "x";
  struct utimbuf t = {1764420946, 1764420946};  // 2025-11-29 12:55:46 UTC
  ASSERT_EQ(::utime(exe.c_str(), &t), 0);
  EXPECT_EQ(resolveBuildVersion("", exe), "v0.1.20251129125546");
  std::remove(exe.c_str());
}

// The system's answer for the running program: this test's own file.
TEST(Version, SelfPathNamesThisProgram) {
  std::filesystem::path self = selfPath();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_TRUE(std::filesystem::is_regular_file(self)) << self;
  EXPECT_EQ(self.stem(), "buildinfo_test") << self;
}

TEST(Version, IsStableAcrossCalls) {
  // Equal addresses show that both calls return the same stored string.
  EXPECT_EQ(&Version(), &Version());
  EXPECT_EQ(Version().rfind("v0.1.", 0), 0u);
}

}  // namespace
}  // namespace ostrel::buildinfo
