// Windows: the known folders of the shell (SHGetKnownFolderPath) and the
// account name of the process token. The data folder is the local
// application-data folder as the environment names it (%LocalAppData%), the
// value the programs' default state directory is defined by.
#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <lmcons.h>
#include <shlobj.h>

#include <cstdlib>

#include "core/platform/user.h"
#include "core/platform/windows_text.h"

namespace ostrel::platform {

namespace {

Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return fail(Error(strf("the %s folder is not known", what), win::SystemError(static_cast<DWORD>(hr))));
  }
  std::string out = win::Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

Result<std::string> home() { return knownFolder(FOLDERID_Profile, "profile"); }

Result<std::string> dataHome() {
  const wchar_t* v = ::_wgetenv(L"LOCALAPPDATA");
  if (!v || !*v) return fail("%LocalAppData% is not defined");
  return win::Narrow(v);
}

Result<std::string> configHome() { return knownFolder(FOLDERID_RoamingAppData, "roaming application-data"); }

std::string userName() {
  wchar_t buf[UNLEN + 1];
  DWORD n = UNLEN + 1;
  if (::GetUserNameW(buf, &n) && n > 1) return win::Narrow(std::wstring_view(buf, n - 1));
  return "unknown";
}

}  // namespace ostrel::platform
