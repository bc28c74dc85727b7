#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/platform/windows_text.h"
#include "foundation/desktop/install.h"
#include "foundation/desktop/install_test_fixture.h"
#include "foundation/platform/profile.h"

namespace ostrel::desktop::testsupport {
namespace {

namespace fs = std::filesystem;
using platform::win::Narrow;
using platform::win::Wide;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

std::optional<std::wstring> runValue() {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"OstrelBase", RRF_RT_REG_SZ, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buf);
}

struct Shortcut {
  std::wstring target, dir, args;
};

// Reads a shortcut back through the shell-link object.
std::optional<Shortcut> readShortcut(const fs::path& link) {
  std::optional<Shortcut> out;
  IShellLinkW* shell = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shell)))) {
    return out;
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(link.wstring().c_str(), STGM_READ))) {
      wchar_t target[MAX_PATH] = {}, dir[MAX_PATH] = {}, args[MAX_PATH] = {};
      shell->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
      shell->GetWorkingDirectory(dir, MAX_PATH);
      shell->GetArguments(args, MAX_PATH);
      out = Shortcut{target, dir, args};
    }
    file->Release();
  }
  shell->Release();
  return out;
}

}  // namespace

// The user's own profile (a test prefix under Wine): no installation may be
// there before the test, and none is left after it.
struct InstallTest::Sandbox {
  fs::path desktop;  // where the shortcuts go
};

void InstallTest::SetUp() {
  sandbox_ = std::make_shared<Sandbox>();
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  auto desktop = platform::desktopDir();
  ASSERT_TRUE(desktop) << desktop.error().text();
  sandbox_->desktop = fs::path(Wide(*desktop));
  for (std::string role : {"base", "center"}) {
    auto d = platform::installDir(role);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_FALSE(fs::exists(Wide(*d))) << *d << " exists: this test installs into the user's profile";
  }
}

void InstallTest::TearDown() {
  for (std::string role : {"base", "center"}) {
    (void)Uninstall(role);
    if (auto d = platform::installDir(role)) fs::remove_all(fs::path(Wide(*d)));
  }
  CoUninitialize();
}

bool InstallTest::nothingInstalled() const { return runValue() == std::nullopt; }

namespace {

TEST_F(InstallTest, InstallTwiceThenUninstallTwiceLeavesTheCopy) {
  const std::string program = readFile(self());
  ASSERT_FALSE(program.empty());
  for (std::string role : {"center", "base"}) {
    SCOPED_TRACE(role);
    fs::path dir = fs::path(Wide(*platform::installDir(role)));
    fs::path exe = dir / Wide("ostrel-" + role + ".exe");
    fs::path link = sandbox_->desktop / Wide("Ostrel " + role + ".lnk");
    for (int round = 0; round < 2; ++round) {
      auto r = Install(role);
      ASSERT_TRUE(r) << round << ": " << r.error().text();
      EXPECT_TRUE(readFile(exe) == program) << "the copy differs from the running program";
      auto s = readShortcut(link);
      ASSERT_TRUE(s) << "no readable shortcut at " << link;
      EXPECT_EQ(CompareStringOrdinal(s->target.c_str(), -1, exe.wstring().c_str(), -1, TRUE), CSTR_EQUAL)
          << Narrow(s->target);
      EXPECT_EQ(CompareStringOrdinal(s->dir.c_str(), -1, dir.wstring().c_str(), -1, TRUE), CSTR_EQUAL)
          << Narrow(s->dir);
      EXPECT_EQ(s->args, L"");
      if (role == "base") {
        EXPECT_EQ(runValue(), L"\"" + exe.wstring() + L"\" --background");
      } else {
        EXPECT_EQ(runValue(), std::nullopt) << "the control centre never starts at logon";
      }
    }
    for (int round = 0; round < 2; ++round) {
      auto r = Uninstall(role);
      ASSERT_TRUE(r) << round << ": " << r.error().text();
      EXPECT_FALSE(fs::exists(link));
      EXPECT_EQ(runValue(), std::nullopt);
      EXPECT_TRUE(fs::exists(exe)) << "uninstall keeps the copy";
    }
  }
}

TEST_F(InstallTest, ACopyInUseIsReported) {
  ASSERT_TRUE(Install("center"));
  fs::path exe = fs::path(Wide(*platform::installDir("center"))) / L"ostrel-center.exe";
  HANDLE h = CreateFileW(exe.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Held open without delete sharing, as a running copy is: it cannot be
  // replaced, and the failure is the caller's to see.
  auto again = Install("center");
  CloseHandle(h);
  ASSERT_FALSE(again) << "the copy was replaced while in use";
  EXPECT_NE(again.error().text().find("ostrel-center.exe"), std::string::npos) << again.error().text();
}

}  // namespace
}  // namespace ostrel::desktop::testsupport
