// The Windows file layer: access lists as the portable Access value,
// replacing files others hold open, case-insensitive names, and the
// layer's queries and failures as the system reports them.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "core/modules/configfile/configfile.h"
#include "core/platform/windows_text.h"

namespace ostrel::configfile {
namespace {

namespace fs = std::filesystem;
using platform::win::Wide;

// The tests drive the file layer's functions against the real file system, each in an empty
// directory of its own under the system's temporary one. The directory's name joins the process id
// and the test's name, so parallel runs do not meet. Access lists are read back through grantees,
// independently of the code that sets them, while content, names and kinds are checked with the
// layer's own Read, List and Stat. Failures are compared by portable error code and by the start
// or whole of their message.
class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("ostrel-configfile-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // A crashed run with the same process id may have left files here, and the tests count on an
    // empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code form does not throw, so a file that is still open cannot turn cleaning up
    // into a test failure.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string at(const std::string& name) const { return dir_ + "\\" + name; }
  std::string dir_;
};

// Who the access list lets in: "me", "everyone" and "other" (anyone but the
// user, SYSTEM and the Administrators), each with "w" for write rights and
// "r" for read-only ones, as a sorted set.
std::set<std::string> grantees(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::set<std::string> out;
  // On failure the result is a marker that equals none of the expected sets, so the comparison
  // fails and shows why.
  if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    out.insert("<unreadable>");
    return out;
  }
  auto me = platform::win::CurrentUserSid();
  // A missing list gives an empty set, which no test expects either.
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* h = static_cast<ACE_HEADER*>(ace);
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &a->SidStart;
    // The system may store generic rights as the specific file rights they stand for, so both
    // forms count as writing.
    bool writes = a->Mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC);
    std::string who;
    if (::EqualSid(sid, me.data())) who = "me";
    else if (::IsWellKnownSid(sid, WinWorldSid)) who = "everyone";
    else if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) continue;
    else who = "other";
    // A set, because one account can have several entries, such as one for the directory and one
    // to pass on; equal results merge.
    out.insert(who + (writes ? ":w" : ":r"));
  }
  ::LocalFree(sd);
  return out;
}

TEST_F(WindowsFilesTest, AccessGivesTheSameListToEveryWayOfCreating) {
  struct Want {
    Access access;
    std::set<std::string> file, dir;
  };
  // OwnerOnlyProgram expects the same list as OwnerOnly: on Windows only OthersRead adds an entry.
  const Want cases[] = {
      {Access::OwnerOnly, {"me:w"}, {"me:w"}},
      {Access::OwnerOnlyProgram, {"me:w"}, {"me:w"}},
      {Access::OthersRead, {"me:w", "everyone:r"}, {"me:w", "everyone:r"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A directory of its own for each case, so no file is left from the case before with another
    // access list.
    std::string base = at("case" + std::to_string(i++));
    SCOPED_TRACE(base);
    ASSERT_TRUE(MakeDirs(base, c.access));
    ASSERT_TRUE(MakeDir(base + "\\made", c.access));
    ASSERT_TRUE(Write(base + "\\written", "x", c.access));
    ASSERT_TRUE(Append(base + "\\appended", "x", c.access));
    ASSERT_TRUE(CreateNew(base + "\\new", "x", c.access));
    ASSERT_TRUE(CreateIfMissing(base + "\\touched", c.access));
    // Kept in a variable so that the lock is still held while the access list of its file is read
    // below.
    auto lock = FileLock::TryLock(base + "\\locked", c.access);
    ASSERT_TRUE(lock);
    EXPECT_EQ(grantees(base), c.dir);
    EXPECT_EQ(grantees(base + "\\made"), c.dir);
    for (const char* name : {"written", "appended", "new", "touched", "locked"})
      EXPECT_EQ(grantees(base + "\\" + name), c.file) << name;
  }
}

// A reader that holds the file open: where the volume renames with POSIX
// semantics (NTFS on Windows 10), Write replaces the file anyway and the
// reader keeps the old content; elsewhere (Wine) Write fails after its
// retries with the old file intact and no temporary file left, and succeeds
// once the reader has let go.
TEST_F(WindowsFilesTest, WriteReplacesAFileOthersHoldOpenOrLeavesItIntact) {
  // Neither directory exists yet, so the first Write also has to create both parents.
  std::string p = at("sub\\deeper\\state.json");
  ASSERT_TRUE(Write(p, "old", Access::OwnerOnly));
  DWORD flags = 0;
  // The first three characters are the volume's root, such as "C:\", which GetVolumeInformationW
  // wants with its trailing backslash.
  std::wstring root = Wide(dir_.substr(0, 3));
  ASSERT_TRUE(::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  constexpr DWORD kPosixRename = 0x400;  // FILE_SUPPORTS_POSIX_UNLINK_RENAME, not in mingw's headers
  bool posixRename = flags & kPosixRename;
  // Stays open across the next Write and plays the reader that holds the old file.
  auto open = OpenFile::OpenEntry(at("sub\\deeper"), "state.json");
  ASSERT_TRUE(open) << open.error().text();
  auto r = Write(p, "new content", Access::OwnerOnly);
  // Returns every name in the directory, so a leftover temporary file would show up beside
  // state.json.
  auto names = [&] {
    std::set<std::string> out;
    auto list = List(at("sub\\deeper"));
    if (list) {
      for (const auto& e : *list) out.insert(e.name);
    }
    return out;
  };
  if (posixRename) {
    ASSERT_TRUE(r) << r.error().text();
    // Reading by name finds the new file, while the handle opened earlier still belongs to the old
    // one.
    EXPECT_EQ(*Read(p, 100), "new content");
    EXPECT_EQ(*open->ReadUpTo(100), "old");
  } else {
    ASSERT_FALSE(r);
    // The text comes from the fallback in Write, once replaceByName has used up its attempts of
    // about a second.
    EXPECT_EQ(r.error().text(), "rename onto " + p + ": access denied");
    EXPECT_EQ(*Read(p, 100), "old");
    EXPECT_EQ(names(), std::set<std::string>{"state.json"});
    {
      // Moving takes the handle out of open, and the end of the block closes it, so the next Write
      // meets no reader.
      OpenFile closed = std::move(*open);
    }
    ASSERT_TRUE(Write(p, "new content", Access::OwnerOnly));
    EXPECT_EQ(*Read(p, 100), "new content");
  }
  EXPECT_EQ(names(), std::set<std::string>{"state.json"}) << "no temporary file left";
}

// Names differing in case name one file: a second spelling reads, replaces
// and locks the same file, and the listing keeps the first spelling.
TEST_F(WindowsFilesTest, NamesDifferingInCaseAreOneFile) {
  ASSERT_TRUE(Write(at("Journal.JSON"), "one", Access::OwnerOnly));
  EXPECT_EQ(*Read(at("journal.json"), 100), "one");
  // Had the spelling named a second file, this would have created it, and the next Read would
  // still give "one".
  ASSERT_TRUE(Append(at("JOURNAL.json"), "+two", Access::OwnerOnly));
  EXPECT_EQ(*Read(at("Journal.JSON"), 100), "one+two");
  EXPECT_TRUE(*Exists(at("jOuRnAl.JsOn")));
  auto a = Stat(at("journal.json"));
  auto b = Stat(at("JOURNAL.JSON"));
  ASSERT_TRUE(a && b);
  // The identity comes from the file index, which does not depend on the spelling used to open the
  // file.
  EXPECT_EQ(a->identity, b->identity);
  auto created = CreateNew(at("journal.json"), "x", Access::OwnerOnly);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is(std::errc::file_exists)) << created.error().text();
  // Must stay alive: the second attempt is refused only while this handle holds the lock, even
  // within one process.
  auto lock = FileLock::TryLock(at("Lock"), Access::OwnerOnly);
  ASSERT_TRUE(lock);
  auto again = FileLock::TryLock(at("lock"), Access::OwnerOnly);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(std::errc::operation_would_block)) << again.error().text();
  auto list = List(dir_);
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (const auto& e : *list) names.insert(e.name);
  // Two names prove that the other spellings created nothing, and that each file kept the spelling
  // it was first made with.
  EXPECT_EQ(names, (std::set<std::string>{"Journal.JSON", "Lock"}));
  EXPECT_TRUE(*Remove(at("JOURNAL.JSON")));
  EXPECT_FALSE(*Exists(at("Journal.JSON")));
}

TEST_F(WindowsFilesTest, ReadsAreBoundedAndFailuresKeepTheSystemsCause) {
  ASSERT_TRUE(Write(at("f"), "0123456789", Access::OwnerOnly));
  // The limit is inclusive: 10 bytes pass with a limit of 10, and the next lines show them failing
  // with 9.
  EXPECT_EQ(*Read(at("f"), 10), "0123456789");
  auto big = Read(at("f"), 9);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(std::errc::file_too_large));
  EXPECT_EQ(big.error().text(), at("f") + " is larger than 9 bytes");
  std::string chunks;
  // The same file with a limit of 4 is no error here; the read just stops after "0123".
  EXPECT_EQ(*ReadChunks(at("f"), 4, [&](std::string_view s) { chunks += s; }), 4);
  EXPECT_EQ(chunks, "0123");

  auto missing = Read(at("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  // rfind with position 0 finds the text only at the very start, so this is a prefix test. The
  // system's own wording after it is left open.
  EXPECT_EQ(missing.error().text().rfind("open " + at("missing") + ": ", 0), 0u) << missing.error().text();
  auto stat = Stat(at("missing"));
  ASSERT_FALSE(stat);
  EXPECT_TRUE(stat.error().is(std::errc::no_such_file_or_directory));
  // For Exists and Remove a missing file is an ordinary answer, false, and not an error.
  EXPECT_FALSE(*Exists(at("missing")));
  EXPECT_FALSE(*Remove(at("missing")));
  auto list = List(at("missing"));
  ASSERT_FALSE(list);
  // FindFirstFileEx may say either file or path not found; both must reach the caller as the same
  // portable code.
  EXPECT_TRUE(list.error().is(std::errc::no_such_file_or_directory));

  // A file where a directory is needed.
  auto under = Write(at("f\\child"), "x", Access::OwnerOnly);
  // makeDirs meets the file "f" on its way, so the message names the parent and not the child that
  // was asked for.
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().text().rfind("create " + at("f") + ": ", 0), 0u) << under.error().text();
  auto made = MakeDir(at("f"), Access::OwnerOnly);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(std::errc::not_a_directory)) << made.error().text();
  EXPECT_TRUE(*MakeDir(at("d"), Access::OwnerOnly)) << "made here";
  EXPECT_FALSE(*MakeDir(at("d"), Access::OwnerOnly)) << "already there";
}

TEST_F(WindowsFilesTest, QueriesAndRenames) {
  ASSERT_TRUE(Write(at("a"), "12345", Access::OthersRead));
  ASSERT_TRUE(MakeDirs(at("d\\e"), Access::OthersRead));
  auto info = Stat(at("a"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, Kind::File);
  EXPECT_EQ(info->size, 5);
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Wide enough for a slow machine or a coarse file clock, yet a mistake between the 1601 and 1970
  // epochs would be off by centuries.
  EXPECT_LT(std::abs(now - info->modifiedNanos), int64_t{600} * 1000000000) << "modified within ten minutes";
  EXPECT_EQ(Stat(at("d"))->kind, Kind::Directory);
  EXPECT_EQ(StatLink(at("d"))->kind, Kind::Directory);
  auto list = List(dir_);
  ASSERT_TRUE(list);
  std::set<std::pair<std::string, Kind>> entries;
  for (const auto& e : *list) entries.insert({e.name, e.kind});
  // "e" is absent because List does not descend into "d". The set makes the order of the entries
  // irrelevant.
  EXPECT_EQ(entries, (std::set<std::pair<std::string, Kind>>{{"a", Kind::File}, {"d", Kind::Directory}}));

  ASSERT_TRUE(Write(at("b"), "other", Access::OthersRead));
  ASSERT_TRUE(Rename(at("b"), at("a")));
  EXPECT_EQ(*Read(at("a"), 100), "other");
  // "b" was moved away by the first rename, so the second has no source, and the message must name
  // both paths.
  auto gone = Rename(at("b"), at("a"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("rename " + at("b") + " onto " + at("a") + ": ", 0), 0u);
  // Forward slashes are separators too.
  std::string slashed = dir_ + "/d/e/f.txt";
  // The path mixes both separators, so the parent must be found at the last "/" and not at the
  // last backslash.
  ASSERT_TRUE(Write(slashed, "s", Access::OwnerOnly));
  EXPECT_EQ(*Read(at("d\\e\\f.txt"), 10), "s");
}

TEST_F(WindowsFilesTest, OpenEntryTakesOneComponent) {
  ASSERT_TRUE(MakeDirs(at("sub"), Access::OwnerOnly));
  ASSERT_TRUE(Write(at("sub\\x"), "x", Access::OwnerOnly));
  // A second "x" with other content, so that reading "x" below proves the entry came from "sub".
  ASSERT_TRUE(Write(at("x"), "outer", Access::OwnerOnly));
  // "sub/x" and "sub\x" name a file that exists, so they can fail only because of their form.
  // "x:stream" would open another stream of the existing "x".
  for (const char* bad : {"", ".", "..", "sub/x", "sub\\x", "x:stream", "..\\x"}) {
    auto r = OpenFile::OpenEntry(dir_, bad);
    EXPECT_FALSE(r) << bad;
  }
  auto ok = OpenFile::OpenEntry(at("sub"), "x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->ReadUpTo(10), "x");
  EXPECT_EQ(ok->Stat()->kind, Kind::File);
}

// A directory is private when only this user (and the system's own
// accounts) may write it; anyone else's write permission is refused and left
// as it is.
TEST_F(WindowsFilesTest, PrivateDirIsMadeOwnerOnlyOrRefusedWhenOthersMayWrite) {
  // Both levels are missing, so the parent is created on the way too.
  std::string fresh = at("new\\leaf");
  ASSERT_TRUE(MakePrivateDir(fresh));
  EXPECT_EQ(grantees(fresh), (std::set<std::string>{"me:w"}));
  ASSERT_TRUE(MakePrivateDir(fresh)) << "taken as it is";

  std::string shared = at("shared");
  // Made by this user, so the owner check passes and only the entry added for Everyone can cause
  // the refusal.
  ASSERT_TRUE(MakeDirs(shared, Access::OwnerOnly));
  // Everyone may write.
  PSID world = nullptr;
  SID_IDENTIFIER_AUTHORITY auth = SECURITY_WORLD_SID_AUTHORITY;
  ASSERT_TRUE(::AllocateAndInitializeSid(&auth, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world));
  auto me = platform::win::CurrentUserSid();
  EXPLICIT_ACCESS_W ea[2] = {};
  for (int i = 0; i < 2; i++) {
    // Full access for both. The inheritance field stays zero, so the entries apply to the
    // directory alone.
    ea[i].grfAccessPermissions = GENERIC_ALL;
    ea[i].grfAccessMode = SET_ACCESS;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  }
  ea[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(me.data());
  ea[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(world);
  PACL acl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(2, ea, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring w = Wide(shared);
  // The protected flag keeps the parent's inheritable entries out, so the list holds exactly the
  // two set here.
  ASSERT_EQ(
      ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr),
      static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(acl);
  ::FreeSid(world);
  auto before = grantees(shared);
  // Guards the test itself: without this entry in place, the refusal below would prove nothing.
  ASSERT_TRUE(before.count("everyone:w")) << "the access list could not be set";
  auto r = MakePrivateDir(shared);
  ASSERT_FALSE(r);
  // S-1-1-0 is the text form of the Everyone SID. Only the start is compared, as the rest is an
  // example command containing the path.
  EXPECT_EQ(r.error().text().rfind(shared + " is writable by other users (S-1-1-0): remove their write permission", 0),
            0u)
      << r.error().text();
  EXPECT_EQ(grantees(shared), before) << "never changed";
}

}  // namespace
}  // namespace ostrel::configfile
