// The programs plugin through the real plugin manager, installed from the
// signed catalog package: what every platform answers alike, for programs
// its test file gives.
#include <gtest/gtest.h>

#include <string>

#include "plugins/programs/programs_test_support.h"

namespace ostrel::plugins::testsupport {
namespace {

TEST_F(ProgramsTest, ProgramsThatEnd) {
  for (const auto& c : endingPrograms()) {
    SCOPED_TRACE(c.name);
    Reply r = plugins_.execute(c.command);
    ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
    auto d = InstalledPlugins::data(r);
    EXPECT_EQ(d["state"], "exited");
    EXPECT_FALSE(d.contains("id"));  // answered in full: no task to poll
    if (c.exitCode >= 0) {
      EXPECT_EQ(d["exit_code"], c.exitCode);
      EXPECT_FALSE(d.contains("signal"));
    } else {
      EXPECT_EQ(d["signal"], c.signal);
      EXPECT_FALSE(d.contains("exit_code"));
    }
    EXPECT_EQ(d["stdout"], c.out);
    EXPECT_EQ(d["stderr"], c.err);
    EXPECT_GE(d["duration_ms"].get<int64_t>(), 0);
    EXPECT_GT(d["pid"].get<int64_t>(), 0);
  }
}

TEST_F(ProgramsTest, ProgramsThatCannotStart) {
  for (const auto& c : unstartablePrograms(tmp_)) {
    SCOPED_TRACE(c.name);
    Reply r = plugins_.execute(c.command);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code) << r.error;
    EXPECT_FALSE(r.error.empty());
  }
}

TEST_F(ProgramsTest, LargeOutputKeepsHeadAndTail) {
  auto [large, all] = largeOutput();
  Reply r = plugins_.execute(large);
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  std::string out = d["stdout"];
  const size_t keep = 256 * 1024;
  int64_t cut = static_cast<int64_t>(all.size() - 2 * keep);
  EXPECT_EQ(d["stdout_cut"], cut);
  EXPECT_EQ(out.substr(0, keep), all.substr(0, keep));
  EXPECT_EQ(out.substr(out.size() - keep), all.substr(all.size() - keep));
  EXPECT_NE(out.find("[... " + std::to_string(cut) + " bytes cut ...]"), std::string::npos);

  // Output that swells when escaped (NUL bytes become \u0000) still fits one
  // reply line well below the host's limit.
  r = plugins_.execute(nulOutput());
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  EXPECT_LT(r.data.size(), 2'300'000u);
  d = InstalledPlugins::data(r);
  EXPECT_GT(d["stdout_cut"].get<int64_t>(), 3'000'000 - 2 * static_cast<int64_t>(keep));
  EXPECT_GT(d["stderr_cut"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace ostrel::plugins::testsupport
