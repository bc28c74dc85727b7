#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/platform/profile.h"

namespace ostrel::platform {

constexpr std::string_view kName = "linux";
constexpr std::string_view kAgentOS = "linux / base";
constexpr std::string_view kInstallHelp = "install for the current Linux user";
constexpr std::string_view kNativeSmokeHelp = "isolated native WebKitGTK startup check; requires --state";
constexpr std::string_view kPackageOS = "linux";
#if defined(__aarch64__)
constexpr std::string_view kPackageArch = "arm64";
#else
constexpr std::string_view kPackageArch = "amd64";
#endif
constexpr std::string_view kPluginExecutableRequired = "Linux plugin executable required";

namespace {

// user-dirs.dirs is a few lines; anything this large is not one.
constexpr size_t kMaxUserDirsSize = 64 * 1024;

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs text: a double-quoted
// shell word that is either "$HOME/..." or an absolute path, with backslash
// escapes; the last assignment counts. Empty when absent or not in that form.
std::string parseDesktopDir(std::string_view text, const std::string& homeDir) {
  std::string found;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    if (line.empty() || line.front() != '"') continue;
    std::string value;
    bool closed = false;
    for (size_t i = 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      value = homeDir + value.substr(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    found = value;  // the last assignment wins, as in the shell
  }
  return found;
}

}  // namespace

Result<std::string> desktopDir() {
  OSTREL_ASSIGN_OR_RETURN(auto h, home());
  OSTREL_ASSIGN_OR_RETURN(auto config, configHome());
  // A missing or unreadable file leaves the default.
  if (auto text = configfile::Read(config + "/user-dirs.dirs", kMaxUserDirsSize)) {
    if (std::string d = parseDesktopDir(*text, h); !d.empty()) return d;
  }
  return h + "/Desktop";
}

Result<std::string> installDir(std::string_view role) {
  OSTREL_ASSIGN_OR_RETURN(auto home, dataHome());
  return home + "/Ostrel/" + std::string(role);
}

Result<std::string> defaultStateDir(std::string_view role) {
  OSTREL_ASSIGN_OR_RETURN(auto dir, installDir(role));
  return dir + "/state";
}

}  // namespace ostrel::platform
