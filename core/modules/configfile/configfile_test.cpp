#include "core/modules/configfile/configfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::configfile {
namespace {

namespace fs = std::filesystem;

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("configfile-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int entries(const fs::path& d) { return static_cast<int>(std::distance(fs::directory_iterator(d), fs::directory_iterator())); }
  mode_t modeOf(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir;
};

TEST_F(WriteTest, CreatesParentsReplacesContentAndSetsMode) {
  fs::path target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(Write(target, "first", 0600));
  ASSERT_TRUE(Write(target, "second", 0700));
  EXPECT_EQ(read(target), "second");
  EXPECT_EQ(modeOf(target), 0700u);
  EXPECT_EQ(entries(target.parent_path()), 1);  // no temporary left behind
  fs::path empty = dir / "empty";
  ASSERT_TRUE(Write(empty, "", 0600));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(modeOf(empty), 0600u);
}

TEST_F(WriteTest, RenameOntoDirectoryFailsAndCleansUp) {
  fs::path target = dir / "sub";
  fs::create_directories(target / "inner");
  auto r = Write(target, "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("rename onto " + target.string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(entries(dir), 1);
}

TEST_F(WriteTest, UnwritableParentReportsCreateAndKeepsCause) {
  fs::path file = dir / "plain";
  ASSERT_TRUE(Write(file, "x", 0600));
  auto r = Write(file / "child", "y", 0600);  // parent is a regular file
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("create " + file.string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(read(file), "x");
}

TEST_F(WriteTest, ConcurrentWritersLeaveOneWholeContent) {
  fs::path target = dir / "race";
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int round = 0; round < 5; round++) {
    std::thread t1([&] { ASSERT_TRUE(Write(target, a, 0600)); });
    std::thread t2([&] { ASSERT_TRUE(Write(target, b, 0600)); });
    t1.join();
    t2.join();
    std::string got = read(target);
    EXPECT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(entries(dir), 1);
}

}  // namespace
}  // namespace ostrel::configfile
