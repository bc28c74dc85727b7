// The Windows profile: the per-user folders come from the known-folder
// service, so a redirected Desktop or a moved local application-data folder
// is honoured.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "core/errors/macros.h"
#include "core/platform/windows_text.h"
#include "foundation/platform/profile.h"

namespace ostrel::platform {

// A namespace-scope constexpr has internal linkage by default. The extern declarations in
// profile.h, included above, make these names visible to other files.
constexpr std::string_view kName = "windows";
constexpr std::string_view kAgentOS = "windows / base";
constexpr std::string_view kInstallHelp = "install for the current Windows user";
constexpr std::string_view kNativeSmokeHelp = "isolated native window startup check; requires --state";
constexpr std::string_view kPackageOS = "windows";
constexpr std::string_view kPackageArch = "amd64";
constexpr std::string_view kPluginExecutableRequired = "Windows plugin executable required";

namespace {

// The path is allocated by the system and has to be released with CoTaskMemFree on success and
// failure alike; the result is a std::string of its own, so it outlives that. The text in what
// serves only the error message.
Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return fail(Error(strf("look up the %s folder", what), platform::win::SystemError(static_cast<DWORD>(hr))));
  }
  std::string out = win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

Result<std::string> desktopDir() { return knownFolder(FOLDERID_Desktop, "Desktop"); }

// Only builds the path and creates nothing. A failed folder lookup is returned to the caller.
Result<std::string> installDir(std::string_view role) {
  OSTREL_ASSIGN_OR_RETURN(auto local, knownFolder(FOLDERID_LocalAppData, "local application data"));
  return local + "\\Ostrel\\" + std::string(role);
}

// Derived from installDir, so a change of the install location moves the default state directory
// with it.
Result<std::string> defaultStateDir(std::string_view role) {
  OSTREL_ASSIGN_OR_RETURN(auto dir, installDir(role));
  return dir + "\\state";
}

}  // namespace ostrel::platform
