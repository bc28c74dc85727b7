// Per-user installation on Windows:
//   %LocalAppData%\Ostrel\<role>\ostrel-<role>.exe        the copy of the program
//   <Desktop>\Ostrel <role>.lnk                            the shortcut to it
//   HKCU\Software\Microsoft\Windows\CurrentVersion\Run     value "OstrelBase", role "base"
// The shortcut is made by the shell-link object and the logon start value by
// the registry API directly, so no command line is ever built from a path
// (a user name with a quote in it needs no escaping). The copy goes through
// the atomic writer: a failed copy leaves the previous one, and a copy that
// is running refuses to be replaced, which is reported.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <string_view>
#include <thread>

#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/platform/windows_text.h"
#include "foundation/desktop/install.h"
#include "foundation/platform/profile.h"

namespace ostrel::desktop {

namespace {

using platform::win::Narrow;
using platform::win::Wide;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"OstrelBase";
// The program copied by Install is never near this size.
constexpr size_t kMaxProgramSize = size_t(1) << 30;

bool knownRole(std::string_view role) { return role == "base" || role == "center"; }

Result<std::wstring> runningExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(Error("find the running executable", platform::win::LastError()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Whether two paths name one file: equal without regard to letter case, or
// the same file of the same volume under other spellings.
bool sameFile(const std::wstring& a, const std::wstring& b) {
  if (CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  auto id = [](const std::wstring& p, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return id(a, ia) && id(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

Result<> copySelf(const std::wstring& self, const std::string& target) {
  if (sameFile(self, Wide(target))) return {};
  OSTREL_ASSIGN_OR_RETURN(auto data, configfile::Read(Narrow(self), kMaxProgramSize));
  return configfile::Write(target, data, configfile::Access::OwnerOnlyProgram);
}

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
};

// Writes the shortcut through the shell-link object, on a thread of its own
// that enters a single-threaded apartment: the caller may be any thread, in
// any apartment or none.
Result<> writeShortcut(const std::wstring& link, const std::wstring& target, const std::wstring& dir) {
  HRESULT hr = S_OK;
  const char* step = "";
  std::thread worker([&] {
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(init)) {
      hr = init;
      step = "start COM";
      return;
    }
    {
      ComPtr<IShellLinkW> shell;
      ComPtr<IPersistFile> file;
      if (FAILED(hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                       reinterpret_cast<void**>(&shell.p)))) {
        step = "make a shell link";
      } else if (FAILED(hr = shell.p->SetPath(target.c_str())) ||
                 FAILED(hr = shell.p->SetWorkingDirectory(dir.c_str())) || FAILED(hr = shell.p->SetArguments(L""))) {
        step = "fill in the shell link";
      } else if (FAILED(hr = shell.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)))) {
        step = "save the shell link";
      } else if (FAILED(hr = file.p->Save(link.c_str(), TRUE))) {
        step = "save the shell link";
      }
    }
    CoUninitialize();
  });
  worker.join();
  if (FAILED(hr)) return fail(Error(step, platform::win::SystemError(static_cast<DWORD>(hr))));
  return {};
}

Result<> setRunValue(const std::wstring& data) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS)
    return fail(Error("open HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", platform::win::SystemError(rc)));
  rc = RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return fail(Error("set OstrelBase", platform::win::SystemError(rc)));
  return {};
}

std::string shortcutPath(const std::string& desktop, std::string_view role) {
  return desktop + "\\Ostrel " + std::string(role) + ".lnk";
}

}  // namespace

Result<> Install(std::string_view role) {
  if (!knownRole(role)) return fail("unknown product");
  OSTREL_ASSIGN_OR_RETURN(auto dir, platform::installDir(role));
  OSTREL_TRY(configfile::MakeDirs(dir, configfile::Access::OwnerOnly));
  OSTREL_ASSIGN_OR_RETURN(auto self, runningExecutable());
  std::string executable = dir + "\\ostrel-" + std::string(role) + ".exe";
  OSTREL_TRY(copySelf(self, executable));

  OSTREL_ASSIGN_OR_RETURN(auto desktop, platform::desktopDir(), "create shortcut");
  OSTREL_TRY(writeShortcut(Wide(shortcutPath(desktop, role)), Wide(executable), Wide(dir)), "create shortcut");

  if (role == "base") {
    OSTREL_TRY(setRunValue(L"\"" + Wide(executable) + L"\" --background"), "enable logon startup");
  }
  return {};
}

Result<> Uninstall(std::string_view role) {
  if (!knownRole(role)) return fail("unknown product");
  if (role == "base") {
    // The value may not exist; its removal is best effort.
    (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
  }
  OSTREL_ASSIGN_OR_RETURN(auto desktop, platform::desktopDir());
  std::string link = shortcutPath(desktop, role);
  if (!DeleteFileW(Wide(link).c_str())) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return fail(Error(strf("remove %s", link.c_str()), platform::win::SystemError(err)));
    }
  }
  return {};
}

}  // namespace ostrel::desktop
