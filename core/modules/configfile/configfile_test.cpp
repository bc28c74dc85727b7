/*
 * Runs the file layer on real files in a temporary directory that is made afresh for each test.
 * WriteTest owns that directory and reads results back by means other than the functions under
 * test, and EntriesTest fills it with files, links and a FIFO. The program also defines its own
 * fsync, which notes the path of each descriptor in a shared, locked list and then calls the real
 * one. A test of durability empties that list, acts, and compares the order it finds. Error texts
 * are mostly checked by their start, since the system supplies the rest.
 */
#include "core/modules/configfile/configfile.h"

#include <dlfcn.h>
#include <strings.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

// Every fsync of this test program is recorded by the path of its descriptor,
// so that a test can see what was made durable and in which order.
namespace {
// Needed because some tests write from several threads, and each of those writes ends up in the
// fsync below.
std::mutex syncedMu;
std::vector<std::string> synced;  // guarded by syncedMu
}  // namespace

// A definition in the program itself is found before the C library's, so calls from the code under
// test land here. Append flushes with fdatasync and leaves no record of its data.
extern "C" int fsync(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating zero, so the string is built from the count. The path is the one
  // at the time of the call: a file synced before its rename shows its temporary name.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  {
    std::lock_guard<std::mutex> lock(syncedMu);
    synced.emplace_back(n > 0 ? std::string(target, size_t(n)) : std::string("?"));
  }
  // RTLD_NEXT finds the definition after this one; calling fsync by name would recurse. Being
  // static, it is looked up once.
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace ostrel::configfile {
namespace {

// Takes the records and empties the list in one locked step, so the next call returns only what
// came after.
std::vector<std::string> takeSynced() {
  std::lock_guard<std::mutex> lock(syncedMu);
  return std::exchange(synced, {});
}

namespace fs = std::filesystem;

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several run at once. Leftovers of an
    // earlier process with the same id are removed first.
    dir = fs::temp_directory_path() / ("configfile-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Reads without the module's own Read, so that a fault there cannot hide one in Write. A missing
  // file reads as empty.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Hidden names count too, so a temporary file left by Write would raise the number.
  int entries(const fs::path& d) { return static_cast<int>(std::distance(fs::directory_iterator(d), fs::directory_iterator())); }
  mode_t modeOf(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    // Keeps the permission bits alone; the file type is dropped.
    return st.st_mode & 0777;
  }
  fs::path dir;
};

TEST_F(WriteTest, CreatesParentsReplacesContentAndSetsMode) {
  fs::path target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(Write(target, "first", Access::OwnerOnly));
  // The second write uses another access, to show that a replaced file takes the new mode (0700)
  // and does not keep the old 0600.
  ASSERT_TRUE(Write(target, "second", Access::OwnerOnlyProgram));
  EXPECT_EQ(read(target), "second");
  EXPECT_EQ(modeOf(target), 0700u);
  EXPECT_EQ(entries(target.parent_path()), 1);  // no temporary left behind
  fs::path empty = dir / "empty";
  ASSERT_TRUE(Write(empty, "", Access::OwnerOnly));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(modeOf(empty), 0600u);
}

// Every step up to the rename succeeds here, so this checks that the temporary file is removed
// late in Write. The one entry left is the directory itself.
TEST_F(WriteTest, RenameOntoDirectoryFailsAndCleansUp) {
  fs::path target = dir / "sub";
  fs::create_directories(target / "inner");
  auto r = Write(target, "x", Access::OwnerOnly);
  ASSERT_FALSE(r);
  // rfind with position 0 finds the text only at the very start, which makes this a test for a
  // prefix.
  EXPECT_EQ(r.error().text().rfind("rename onto " + target.string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(entries(dir), 1);
}

TEST_F(WriteTest, UnwritableParentReportsCreateAndKeepsCause) {
  fs::path file = dir / "plain";
  ASSERT_TRUE(Write(file, "x", Access::OwnerOnly));
  auto r = Write(file / "child", "y", Access::OwnerOnly);  // parent is a regular file
  ASSERT_FALSE(r);
  // The message names the parent that Write tried to create, not the child it was asked to write.
  EXPECT_EQ(r.error().text().rfind("create " + file.string() + ": ", 0), 0u) << r.error().text();
  EXPECT_EQ(read(file), "x");
}

// With 1 MiB each, the two writes are likely to overlap. Either may win, but a mixture or a
// shortened file fails the test, and so does a temporary file left over after the ten writes.
TEST_F(WriteTest, ConcurrentWritersLeaveOneWholeContent) {
  fs::path target = dir / "race";
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int round = 0; round < 5; round++) {
    std::thread t1([&] { ASSERT_TRUE(Write(target, a, Access::OwnerOnly)); });
    std::thread t2([&] { ASSERT_TRUE(Write(target, b, Access::OwnerOnly)); });
    t1.join();
    t2.join();
    std::string got = read(target);
    EXPECT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(entries(dir), 1);
}

TEST_F(WriteTest, RenameAndNewDirectoriesReachStableStorage) {
  fs::path target = dir / "a" / "b" / "state.json";
  // Drops whatever was recorded so far, so that the indices below start at this write.
  takeSynced();
  ASSERT_TRUE(Write(target, "x", Access::OwnerOnly));
  auto got = takeSynced();
  // Each new directory is synced into its parent, the file before the rename,
  // and the directory after it, last.
  ASSERT_EQ(got.size(), 4u);
  // Making a syncs dir, and making b syncs dir/a. Then come the temporary file and, after the
  // rename, dir/a/b.
  EXPECT_EQ(got[0], dir.string());
  EXPECT_EQ(got[1], (dir / "a").string());
  // Only the start can be compared, because the name ends in random digits.
  EXPECT_EQ(got[2].rfind((dir / "a" / "b" / ".state.json.").string(), 0), 0u) << got[2];
  EXPECT_EQ(got[3], (dir / "a" / "b").string());
  ASSERT_TRUE(Write(target, "y", Access::OwnerOnly));
  got = takeSynced();
  // The directories exist now, which leaves the file and its directory.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (dir / "a" / "b").string());
}

TEST_F(WriteTest, MissingDirectoriesAre0755LessTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    // The umask belongs to the whole process, so it is put back before the assertion, which could
    // leave the test early.
    mode_t old = ::umask(mask);
    fs::path top = dir / ("m" + std::to_string(mask));
    auto r = Write(top / "inner" / "f", "x", Access::OwnerOnly);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().text();
    // Under 022 the mode stays 0755, and under 077 it becomes 0700. The file's own access,
    // OwnerOnly, plays no part in the mode of its parents.
    EXPECT_EQ(modeOf(top), 0755u & ~mask) << "umask " << mask;
    EXPECT_EQ(modeOf(top / "inner"), 0755u & ~mask) << "umask " << mask;
  }
}

TEST_F(WriteTest, ReadIsBoundedAndKeepsTheCause) {
  ASSERT_TRUE(Write(dir / "ten", "0123456789", Access::OwnerOnly));
  ASSERT_TRUE(Write(dir / "empty", "", Access::OwnerOnly));
  // The limits lie on both sides of the size: 10 bytes fit a limit of 10 and exceed one of 9. A
  // directory can be opened for reading and fails only at the first read, hence "read " and not
  // "open ".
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
  // The cause must survive the wrapping, so that callers can test the error code and need not
  // parse the text.
  EXPECT_TRUE(Read(dir / "ten", 9).error().is(std::errc::file_too_large));
  EXPECT_TRUE(Read(dir / "missing", 9).error().is(std::errc::no_such_file_or_directory));
  // Files whose size stat does not know (proc, pipes) are read to the end too.
  auto status = Read("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // The limit also has to hold where the size reported by stat says nothing about the content.
  EXPECT_FALSE(Read("/proc/self/status", 16));
}

TEST_F(WriteTest, MakeDirsAcceptsExistingAndRacingDirectoriesOnly) {
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  // A link to a directory is accepted and followed, so x and y appear below real.
  EXPECT_TRUE(MakeDirs((dir / "link").string(), Access::OwnerOnly));
  EXPECT_TRUE(MakeDirs((dir / "link" / "x" / "y").string(), Access::OwnerOnly));
  EXPECT_EQ(modeOf(dir / "real" / "x"), 0700u);
  ASSERT_TRUE(Write(dir / "file", "x", Access::OwnerOnly));
  auto r = MakeDirs((dir / "file" / "sub").string(), Access::OwnerOnly);
  ASSERT_FALSE(r);
  // The component that failed is named, not the deeper path that was asked for.
  EXPECT_EQ(r.error().text(), "mkdir " + (dir / "file").string() + ": not a directory");
  // Many makers of one deep path at once all succeed.
  fs::path deep = dir / "r1" / "r2" / "r3" / "r4";
  std::vector<std::thread> makers;
  std::atomic<int> failures{0};
  // Makers that lose a race get EEXIST from mkdir and must take the directory as it is. Failures
  // are counted atomically, since all eight threads may report one.
  for (int i = 0; i < 8; i++) makers.emplace_back([&] {
    if (!MakeDirs(deep.string(), Access::OwnerOnly)) failures++;
  });
  for (auto& t : makers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(WriteTest, PrivateDirIsMadeOrTakenAsItIsNeverChanged) {
  EXPECT_TRUE(MakePrivateDir((dir / "new" / "leaf").string()));
  EXPECT_EQ(modeOf(dir / "new" / "leaf"), 0700u);
  // What decides is the write bit of group or others: 0770 contains 0020 and 0707 contains 0002,
  // while 0755 and 0750 have neither.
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
    if (!r) {
      EXPECT_EQ(r.error().text(), d.string() + strf(" is writable by other users (mode %04o): remove their write "
                                                    "permission, for example chmod go-w %s",
                                                    c.mode, d.c_str()));
    }
    EXPECT_EQ(modeOf(d), c.mode) << c.name << ": never changed";
  }
  // Another user's folder (only root can make one here).
  fs::path theirs = dir / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0700);
  // Giving a directory away needs privileges, so without them this part is skipped and not failed.
  if (::chown(theirs.c_str(), 65534, 65534) == 0) {
    auto r = MakePrivateDir(theirs.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), theirs.string() + " is owned by another user");
  }
}


TEST_F(WriteTest, AccessGivesTheSameModesToEveryWayOfCreating) {
  // A fixed umask makes the expected modes independent of the environment; 022 takes nothing from
  // the modes in the table.
  mode_t old = ::umask(022);
  struct Case {
    Access access;
    mode_t file, dir;
  } cases[] = {{Access::OwnerOnly, 0600, 0700}, {Access::OthersRead, 0644, 0755}, {Access::OwnerOnlyProgram, 0700, 0700}};
  int i = 0;
  for (const auto& c : cases) {
    fs::path base = dir / std::to_string(i++);
    // This must come first: it creates base as well, with the mode under test, and the calls after
    // it need base to exist.
    ASSERT_TRUE(MakeDirs((base / "made").string(), c.access));
    ASSERT_TRUE(MakeDir((base / "one").string(), c.access));
    ASSERT_TRUE(Write(base / "written", "x", c.access));
    ASSERT_TRUE(Append(base / "appended", "x", c.access));
    ASSERT_TRUE(CreateNew(base / "new", "x", c.access));
    ASSERT_TRUE(CreateIfMissing(base / "touched", c.access));
    { ASSERT_TRUE(FileLock::TryLock(base / "locked", c.access)); }
    EXPECT_EQ(modeOf(base), c.dir) << i;
    EXPECT_EQ(modeOf(base / "made"), c.dir) << i;
    EXPECT_EQ(modeOf(base / "one"), c.dir) << i;
    for (const char* name : {"written", "appended", "new", "touched", "locked"}) EXPECT_EQ(modeOf(base / name), c.file) << i << " " << name;
  }
  ::umask(old);
}

// A directory with one of each kind of entry, for the listing and the queries.
class EntriesTest : public WriteTest {
 protected:
  // The file's 5 bytes are relied on by the size and read checks. link leads to a directory, and
  // dangling to a name that does not exist.
  void SetUp() override {
    WriteTest::SetUp();
    ASSERT_TRUE(Write(dir / "file", "12345", Access::OwnerOnly));
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "sub", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  }
};

TEST_F(EntriesTest, ListNamesEveryEntryWithItsOwnKind) {
  auto got = List(dir.string());
  ASSERT_TRUE(got) << got.error().text();
  std::map<std::string, Kind> kinds;
  // Collected in a map because List promises no order. The comparison also shows that "." and ".."
  // are left out.
  for (const auto& e : *got) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, Kind>{{"dangling", Kind::Symlink},
                                                {"fifo", Kind::Other},
                                                {"file", Kind::File},
                                                {"link", Kind::Symlink},
                                                {"sub", Kind::Directory}}));
  auto missing = List((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.error().text().rfind("open " + (dir / "none").string() + ": ", 0), 0u) << missing.error().text();
}

TEST_F(EntriesTest, QueriesFollowLinksOrNotAsNamed) {
  // Three views of each name: Stat follows links, StatLink does not, and Exists follows them, so a
  // dangling link does not exist for it. Where Exists should fail, the text given to fail is only
  // a marker and is not compared.
  struct Case {
    const char* name;
    std::optional<Kind> followed;  // Stat; nullopt when it fails
    std::optional<Kind> itself;    // StatLink
    Result<bool> exists;
  } cases[] = {
      {"file", Kind::File, Kind::File, true},
      {"sub", Kind::Directory, Kind::Directory, true},
      {"link", Kind::Directory, Kind::Symlink, true},
      {"dangling", std::nullopt, Kind::Symlink, false},
      {"fifo", Kind::Other, Kind::Other, true},
      {"none", std::nullopt, std::nullopt, false},
      {"file/below", std::nullopt, std::nullopt, fail("stat")},  // not a directory: an error, not absence
  };
  for (const auto& c : cases) {
    std::string p = (dir / c.name).string();
    auto followed = Stat(p);
    auto itself = StatLink(p);
    auto exists = Exists(p);
    EXPECT_EQ(followed ? std::optional(followed->kind) : std::nullopt, c.followed) << c.name;
    EXPECT_EQ(itself ? std::optional(itself->kind) : std::nullopt, c.itself) << c.name;
    if (!followed) {
      EXPECT_EQ(followed.error().text().rfind("stat " + p + ": ", 0), 0u) << followed.error().text();
    }
    if (!itself) {
      EXPECT_EQ(itself.error().text().rfind("lstat " + p + ": ", 0), 0u) << itself.error().text();
    }
    ASSERT_EQ(bool(exists), bool(c.exists)) << c.name;
    if (exists) EXPECT_EQ(*exists, *c.exists) << c.name;
    else EXPECT_EQ(exists.error().text().rfind("stat " + p + ": ", 0), 0u) << exists.error().text();
  }
  auto file = Stat((dir / "file").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before its nanoseconds are compared.
  auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(dir / "file")).time_since_epoch();
  EXPECT_EQ(file->modifiedNanos, std::chrono::duration_cast<std::chrono::nanoseconds>(modified).count());
  EXPECT_NE(file->identity, Stat((dir / "sub").string())->identity);
  // Stat resolves the link, so both names lead to the same inode.
  EXPECT_EQ(Stat((dir / "link").string())->identity, Stat((dir / "sub").string())->identity);
}

TEST_F(EntriesTest, RemoveMakeDirAndRenameReportWhatTheyDid) {
  std::string file = (dir / "file").string(), sub = (dir / "sub").string();
  // The second removal of the same name succeeds as well, but returns false because nothing was
  // there.
  auto removed = Remove((dir / "dangling").string());  // the link, not what it names
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = Remove((dir / "dangling").string());
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  auto notFile = Remove(sub);
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().text().rfind("remove " + sub + ": ", 0), 0u) << notFile.error().text();

  // link leads to a real directory and is still refused, because MakeDir examines the entry
  // itself. MakeDirs accepts such a link.
  struct Case {
    const char* name;
    Result<bool> want;  // made, already there, or the error text
  } cases[] = {
      {"fresh", true},
      {"sub", false},
      {"link", fail("mkdir " + (dir / "link").string() + ": not a directory")},  // a link is never written through
      {"file", fail("mkdir " + file + ": not a directory")},
      {"none/deeper", fail("mkdir " + (dir / "none" / "deeper").string() + ": No such file or directory")},
  };
  for (const auto& c : cases) {
    auto got = MakeDir((dir / c.name).string(), Access::OwnerOnly);
    ASSERT_EQ(bool(got), bool(c.want)) << c.name;
    // The error texts are compared without regard to case, so the capitals in the system's
    // messages do not matter.
    if (got) EXPECT_EQ(*got, *c.want) << c.name;
    else EXPECT_EQ(strcasecmp(got.error().text().c_str(), c.want.error().text().c_str()), 0) << got.error().text();
  }
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));

  ASSERT_TRUE(Write(dir / "other", "new", Access::OwnerOnly));
  ASSERT_TRUE(Rename((dir / "other").string(), file));
  EXPECT_EQ(read(file), "new");
  EXPECT_FALSE(fs::exists(dir / "other"));
  // The first rename took the source away, so the same call now fails and must name both paths.
  auto r = Rename((dir / "other").string(), file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("rename " + (dir / "other").string() + " onto " + file + ": ", 0), 0u) << r.error().text();
  EXPECT_TRUE(r.error().is(std::errc::no_such_file_or_directory));
}

TEST_F(WriteTest, CreateNewNeverReplacesAndCreateIfMissingNeverTruncates) {
  fs::path p = dir / "mail.eml";
  ASSERT_TRUE(CreateNew(p, "first", Access::OwnerOnly));
  // The refused call must also leave the content alone; the read further down still finds "first".
  auto again = CreateNew(p, "second", Access::OwnerOnly);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(std::errc::file_exists));
  EXPECT_EQ(again.error().text().rfind("create " + p.string() + ": ", 0), 0u) << again.error().text();
  ASSERT_TRUE(CreateIfMissing(p, Access::OwnerOnly));
  EXPECT_EQ(read(p), "first");
  ASSERT_TRUE(CreateIfMissing(dir / "db", Access::OwnerOnly));
  EXPECT_EQ(fs::file_size(dir / "db"), 0u);
  auto noDir = CreateIfMissing(dir / "none" / "db", Access::OwnerOnly);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text().rfind("open " + (dir / "none" / "db").string() + ": ", 0), 0u);
}

TEST_F(WriteTest, ReadChunksStopsAtTheLimit) {
  std::string big(200000, 'x');  // several chunks
  // The pattern repeats every 26 bytes, which does not divide the 65536-byte chunk, so a lost,
  // repeated or swapped chunk would show in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  ASSERT_TRUE(Write(dir / "big", big, Access::OwnerOnly));
  // Limits above the size show that the end of the file stops the loop. 70000 ends inside the
  // second chunk, and 0 must deliver nothing.
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{INT64_MAX, big.size()}, {int64_t(big.size()), big.size()}, {int64_t(big.size()) + 1, big.size()},
               {100, 100}, {70000, 70000}, {0, 0}};
  for (const auto& c : cases) {
    std::string got;
    auto n = ReadChunks((dir / "big").string(), c.limit, [&](std::string_view chunk) { got += chunk; });
    ASSERT_TRUE(n) << c.limit;
    EXPECT_EQ(*n, int64_t(c.want)) << c.limit;
    EXPECT_EQ(got, big.substr(0, c.want)) << c.limit;
  }
  auto missing = ReadChunks((dir / "none").string(), 10, [](std::string_view) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("open " + (dir / "none").string() + ": ", 0), 0u);
  auto ofDir = ReadChunks(dir.string(), 10, [](std::string_view) {});
  ASSERT_FALSE(ofDir);
  EXPECT_EQ(ofDir.error().text().rfind("read " + dir.string() + ": ", 0), 0u);
}

TEST_F(EntriesTest, OpenEntryTakesOneComponentAndNoLink) {
  auto f = OpenFile::OpenEntry(dir.string(), "file");
  ASSERT_TRUE(f) << f.error().text();
  auto info = f->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, Kind::File);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->identity, Stat((dir / "file").string())->identity);
  // The calls share one file position: 3 bytes, then the remaining 2, then none.
  EXPECT_EQ(*f->ReadUpTo(3), "123");
  EXPECT_EQ(*f->ReadUpTo(10), "45");  // short only at the end
  EXPECT_EQ(*f->ReadUpTo(10), "");
  // A FIFO without a writer opens at once and is no file.
  auto fifo = OpenFile::OpenEntry(dir.string(), "fifo");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->Stat()->kind, Kind::Other);
  // The first two are links and are refused when opened, and none does not exist. The others are
  // not a single plain component and are rejected before anything is opened.
  for (const char* name : {"link", "dangling", "none", "sub/../file", "..", ".", ""}) {
    auto r = OpenFile::OpenEntry(dir.string(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text().rfind("open " + dir.string() + "/" + name + ": ", 0), 0u) << r.error().text();
  }
  // The descriptor must still work in the object it was moved to.
  OpenFile moved = std::move(*f);
  EXPECT_TRUE(moved.Stat());
}

TEST_F(WriteTest, FileLockIsExclusiveUntilReleased) {
  std::string p = (dir / "db.lock").string();
  auto first = FileLock::TryLock(p, Access::OwnerOnly);
  ASSERT_TRUE(first) << first.error().text();
  FileLock held = std::move(*first);  // the moved-to lock holds it
  // This conflicts although it comes from the same process, because each TryLock opens the file
  // anew.
  auto second = FileLock::TryLock(p, Access::OwnerOnly);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(std::errc::operation_would_block));
  EXPECT_EQ(second.error().text().rfind("lock " + p + ": ", 0), 0u) << second.error().text();
  { FileLock released = std::move(held); }
  // The lock file still exists from before; only the lock was given up when the last owner went
  // out of scope.
  EXPECT_TRUE(FileLock::TryLock(p, Access::OwnerOnly));
  auto noDir = FileLock::TryLock((dir / "none" / "x.lock").string(), Access::OwnerOnly);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text().rfind("open ", 0), 0u);
}
}  // namespace
}  // namespace ostrel::configfile
