#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/windows_text.h"
#include "foundation/agent/protect.h"

namespace ostrel::agent {
namespace {

namespace fs = std::filesystem;
using platform::win::Narrow;
using platform::win::Wide;

std::string sidText(PSID sid) {
  LPWSTR s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = Narrow(s);
  LocalFree(s);
  return out;
}

struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::string sid;
  bool operator==(const Ace&) const = default;
  friend void PrintTo(const Ace& a, std::ostream* os) {
    *os << "{type " << int(a.type) << ", flags " << int(a.flags) << ", mask 0x" << std::hex << a.mask << std::dec
        << ", " << a.sid << "}";
  }
};

struct Dacl {
  bool isProtected = false;
  std::vector<Ace> aces;
};

Dacl readDacl(const fs::path& p) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(p.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &acl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << p;
  Dacl out;
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    ACE_HEADER* h = nullptr;
    if (!GetAce(acl, i, reinterpret_cast<void**>(&h))) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(h);  // the allowed and denied forms share the layout
    out.aces.push_back({h->AceType, h->AceFlags, allowed->Mask, sidText(&allowed->SidStart)});
  }
  LocalFree(sd);
  return out;
}

std::string currentUser() {
  auto sid = platform::win::CurrentUserSid();
  return sid.empty() ? "" : sidText(sid.data());
}

// Whether this system keeps the access lists of files: Wine without extended
// attribute support accepts a new list and reports a made-up one.
bool keepsAccessLists(const fs::path& probe) {
  fs::create_directories(probe);
  PSID system = nullptr;
  ConvertStringSidToSidW(L"S-1-5-18", &system);
  std::vector<uint8_t> buf(256);
  PACL acl = reinterpret_cast<PACL>(buf.data());
  InitializeAcl(acl, static_cast<DWORD>(buf.size()), ACL_REVISION);
  AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_GENERIC_READ, system);
  LocalFree(system);
  SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.wstring().c_str()), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                        nullptr);
  Dacl d = readDacl(probe);
  return d.isProtected && d.aces.size() == 1 && d.aces[0].sid == "S-1-5-18";
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("protect-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir / "state" / "plugins");
    std::ofstream(dir / "state" / "config.json") << "{}";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ProtectTest, OnlyTheUserAndSystemHoldTheDirectoryAndWhatIsBelowIt) {
  std::string user = currentUser();
  ASSERT_FALSE(user.empty());
  ASSERT_TRUE(ProtectDirectory(Narrow((dir / "state").wstring())));
  if (!keepsAccessLists(dir / "probe")) GTEST_SKIP() << "this system does not keep the access lists of files";
  // Twice: the second run finds its own list and leaves it as it is.
  auto again = ProtectDirectory(Narrow((dir / "state").wstring()));
  ASSERT_TRUE(again) << again.error().text();

  constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  Dacl top = readDacl(dir / "state");
  EXPECT_TRUE(top.isProtected) << "the parents' entries are still inherited";
  EXPECT_EQ(top.aces, (std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, kInherit, FILE_ALL_ACCESS, user},
                                        {ACCESS_ALLOWED_ACE_TYPE, kInherit, FILE_ALL_ACCESS, "S-1-5-18"}}));

  // What was there before gets the same two entries, inherited.
  for (const char* below : {"config.json", "plugins"}) {
    SCOPED_TRACE(below);
    Dacl d = readDacl(dir / "state" / below);
    EXPECT_FALSE(d.isProtected);
    ASSERT_EQ(d.aces.size(), 2u);
    for (const Ace& a : d.aces) {
      EXPECT_EQ(a.type, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_TRUE(a.flags & INHERITED_ACE) << a.sid;
      EXPECT_EQ(a.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << a.sid;
    }
    EXPECT_EQ(d.aces[0].sid, user);
    EXPECT_EQ(d.aces[1].sid, "S-1-5-18");
  }
}

TEST_F(ProtectTest, RefusesWhatItCannotProtect) {
  struct Case {
    fs::path path;
    std::string want;
  } cases[] = {
      {dir / "state" / "config.json",
       "protect agent state: " + Narrow((dir / "state" / "config.json").wstring()) + " is not a directory"},
      {dir / "missing", "protect agent state: open " + Narrow((dir / "missing").wstring()) + ": "},
  };
  for (const auto& c : cases) {
    auto r = ProtectDirectory(Narrow(c.path.wstring()));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want);
  }
  EXPECT_TRUE(ProtectDirectory(Narrow((dir / "missing").wstring())).error().is(std::errc::no_such_file_or_directory));

  // A directory owned by someone else (LocalService), where the system lets
  // this user hand the ownership away.
  if (!keepsAccessLists(dir / "probe")) GTEST_SKIP() << "this system does not keep the owners of files";
  fs::create_directories(dir / "foreign");
  PSID other = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-19", &other));
  DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>((dir / "foreign").wstring().c_str()), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION, other, nullptr, nullptr, nullptr);
  LocalFree(other);
  if (rc != ERROR_SUCCESS) GTEST_SKIP() << "this user may not give a directory to another owner";
  auto r = ProtectDirectory(Narrow((dir / "foreign").wstring()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("is owned by S-1-5-19, not by the current user " + currentUser()), std::string::npos)
      << r.error().text();
}

}  // namespace
}  // namespace ostrel::agent
