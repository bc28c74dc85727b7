#include "core/modules/configfile/configfile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

// Every fsync of this test program is recorded by the path of its descriptor,
// so that a test can see what was made durable and in which order.
namespace {
std::mutex syncedMu;
std::vector<std::string> synced;  // guarded by syncedMu
}  // namespace

extern "C" int fsync(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  {
    std::lock_guard<std::mutex> lock(syncedMu);
    synced.emplace_back(n > 0 ? std::string(target, size_t(n)) : std::string("?"));
  }
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace ostrel::configfile {
namespace {

std::vector<std::string> takeSynced() {
  std::lock_guard<std::mutex> lock(syncedMu);
  return std::exchange(synced, {});
}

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

TEST_F(WriteTest, RenameAndNewDirectoriesReachStableStorage) {
  fs::path target = dir / "a" / "b" / "state.json";
  takeSynced();
  ASSERT_TRUE(Write(target, "x", 0600));
  auto got = takeSynced();
  // Each new directory is synced into its parent, the file before the rename,
  // and the directory after it, last.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], dir.string());
  EXPECT_EQ(got[1], (dir / "a").string());
  EXPECT_EQ(got[2].rfind((dir / "a" / "b" / ".state.json.").string(), 0), 0u) << got[2];
  EXPECT_EQ(got[3], (dir / "a" / "b").string());
  ASSERT_TRUE(Write(target, "y", 0600));
  got = takeSynced();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (dir / "a" / "b").string());
}

TEST_F(WriteTest, MissingDirectoriesAre0755LessTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    mode_t old = ::umask(mask);
    fs::path top = dir / ("m" + std::to_string(mask));
    auto r = Write(top / "inner" / "f", "x", 0600);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(modeOf(top), 0755u & ~mask) << "umask " << mask;
    EXPECT_EQ(modeOf(top / "inner"), 0755u & ~mask) << "umask " << mask;
  }
}

TEST_F(WriteTest, ReadIsBoundedAndKeepsTheCause) {
  ASSERT_TRUE(Write(dir / "ten", "0123456789", 0600));
  ASSERT_TRUE(Write(dir / "empty", "", 0600));
  struct Case {
    fs::path path;
    size_t limit;
    const char* want;  // content, or the start of the error text
    bool ok;
  } cases[] = {
      {dir / "ten", 10, "0123456789", true},
      {dir / "ten", 100, "0123456789", true},
      {dir / "empty", 0, "", true},
      {dir / "ten", 9, " is larger than 9 bytes", false},
      {dir / "missing", 10, "open ", false},
      {dir, 10, "read ", false},
  };
  for (const auto& c : cases) {
    auto r = Read(c.path, c.limit);
    ASSERT_EQ(bool(r), c.ok) << c.path << " " << c.limit;
    if (c.ok) EXPECT_EQ(*r, c.want);
    else EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(Read(dir / "ten", 9).error().is(std::errc::file_too_large));
  EXPECT_TRUE(Read(dir / "missing", 9).error().is(std::errc::no_such_file_or_directory));
  // Files whose size stat does not know (proc, pipes) are read to the end too.
  auto status = Read("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  EXPECT_FALSE(Read("/proc/self/status", 16));
}

TEST_F(WriteTest, MakeDirsAcceptsExistingAndRacingDirectoriesOnly) {
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(MakeDirs((dir / "link").string(), 0700));
  EXPECT_TRUE(MakeDirs((dir / "link" / "x" / "y").string(), 0700));
  EXPECT_EQ(modeOf(dir / "real" / "x"), 0700u);
  ASSERT_TRUE(Write(dir / "file", "x", 0600));
  auto r = MakeDirs((dir / "file" / "sub").string(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir " + (dir / "file").string() + ": not a directory");
  // Many makers of one deep path at once all succeed.
  fs::path deep = dir / "r1" / "r2" / "r3" / "r4";
  std::vector<std::thread> makers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) makers.emplace_back([&] {
    if (!MakeDirs(deep.string(), 0700)) failures++;
  });
  for (auto& t : makers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(WriteTest, PrivateDirIsMadeOrTakenAsItIsNeverChanged) {
  EXPECT_TRUE(MakePrivateDir((dir / "new" / "leaf").string()));
  EXPECT_EQ(modeOf(dir / "new" / "leaf"), 0700u);
  struct Case {
    const char* name;
    mode_t mode;
    bool accepted;
  } cases[] = {{"own", 0700, true},     {"readable", 0755, true}, {"group-read", 0750, true},
               {"group-write", 0770, false}, {"world-write", 0707, false}, {"open", 0777, false}};
  for (const auto& c : cases) {
    fs::path d = dir / c.name;
    fs::create_directory(d);
    ::chmod(d.c_str(), c.mode);
    auto r = MakePrivateDir(d.string());
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name;
    if (!r)
      EXPECT_EQ(r.error().text(), d.string() + strf(" is writable by other users (mode %04o): remove their write "
                                                    "permission, for example chmod go-w %s",
                                                    c.mode, d.c_str()));
    EXPECT_EQ(modeOf(d), c.mode) << c.name << ": never changed";
  }
  // Another user's folder (only root can make one here).
  fs::path theirs = dir / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  if (::chown(theirs.c_str(), 65534, 65534) == 0) {
    auto r = MakePrivateDir(theirs.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), theirs.string() + " is owned by another user");
  }
}

}  // namespace
}  // namespace ostrel::configfile
