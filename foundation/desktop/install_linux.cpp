// Per-user installation on Linux desktops (XDG):
//   <data home>/Ostrel/<role>/ostrel-<role>          the copy of the program
//   <desktop folder>/Ostrel <role>.desktop          the desktop launcher
//   <config home>/autostart/ostrel-base.desktop     log-in start, role "base"
// Every file is written whole through the atomic writer, so a failed or
// interrupted install leaves the previous files intact, and replacing a copy
// that is running does not disturb it (the rename swaps the directory entry;
// the running process keeps its own file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/desktop/install.h"
#include "foundation/platform/profile.h"

namespace ostrel::desktop {

namespace {

constexpr configfile::Access kDirMode = configfile::Access::OwnerOnly;
constexpr configfile::Access kExecutableMode = configfile::Access::OwnerOnlyProgram;
// The launcher keeps its executable bit: desktops treat a launcher without
// it as untrusted and refuse to start it. Nobody else needs to read it.
constexpr configfile::Access kLauncherMode = configfile::Access::OwnerOnlyProgram;
constexpr configfile::Access kAutostartMode = configfile::Access::OwnerOnly;
// The program copied by Install is never near this size.
constexpr size_t kMaxProgramSize = size_t(1) << 30;

// Escapes a value of type string of a desktop entry.
std::string escapeString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: double-quoted with ", `, $ and \ escaped by
// a backslash, % doubled (a lone % would start a field code). The result is
// then a string value, whose own escaping doubles the backslashes again.
std::string execArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeString(quoted);
}

std::string displayName(std::string_view role) {
  return role == "center" ? "Ostrel 控制中心" : "Ostrel 插件底座";
}

std::string desktopEntry(std::string_view role, const std::string& executable, const std::string& directory,
                         std::string_view extraArguments) {
  std::string exec = execArgument(executable);
  if (!extraArguments.empty()) {
    exec += ' ';
    exec += extraArguments;
  }
  return strf(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.5\n"
      "Name=Ostrel %s\n"
      "Name[zh_CN]=%s\n"
      "Exec=%s\n"
      "Path=%s\n"
      "Terminal=false\n"
      "StartupWMClass=ostrel-%s\n",
      std::string(role).c_str(), displayName(role).c_str(), exec.c_str(), escapeString(directory).c_str(),
      std::string(role).c_str());
}

// Copies the running program to target unless target already is that file.
Result<> copySelf(const std::string& target) {
  // /proc/self/exe opens the running program's own file, also after it was
  // replaced or removed on disk.
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::system("open the running executable", std::error_code(errno, std::generic_category())));
  }
  struct stat self {}, installed {};
  if (fstat(fd, &self) != 0) {
    int err = errno;
    close(fd);
    return fail(Error::system("stat the running executable", std::error_code(err, std::generic_category())));
  }
  // The same file under any spelling (symbolic links, "..") counts as
  // already installed: copying a file onto itself would empty it.
  if (stat(target.c_str(), &installed) == 0 && installed.st_dev == self.st_dev && installed.st_ino == self.st_ino) {
    close(fd);
    return {};
  }
  close(fd);
  OSTREL_ASSIGN_OR_RETURN(auto data, configfile::Read("/proc/self/exe", kMaxProgramSize));
  return configfile::Write(target, data, kExecutableMode);
}

bool knownRole(std::string_view role) { return role == "base" || role == "center"; }

}  // namespace

Result<> Install(std::string_view role) {
  if (!knownRole(role)) return fail("unknown product");
  OSTREL_ASSIGN_OR_RETURN(auto dir, platform::installDir(role));
  OSTREL_TRY(configfile::MakeDirs(dir, kDirMode));
  std::string executable = dir + "/ostrel-" + std::string(role);
  OSTREL_TRY(copySelf(executable));

  OSTREL_ASSIGN_OR_RETURN(auto desktop, platform::desktopDir(), "create shortcut");
  std::string launcher = desktop + "/Ostrel " + std::string(role) + ".desktop";
  OSTREL_TRY(configfile::Write(launcher, desktopEntry(role, executable, dir, ""), kLauncherMode), "create shortcut");

  if (role == "base") {
    OSTREL_ASSIGN_OR_RETURN(auto config, platform::configHome(), "enable logon startup");
    std::string autostartDir = config + "/autostart";
    OSTREL_TRY(configfile::MakeDirs(autostartDir, kDirMode), "enable logon startup");
    std::string entry = desktopEntry(role, executable, dir, "--background");
    OSTREL_TRY(configfile::Write(autostartDir + "/ostrel-base.desktop", entry, kAutostartMode), "enable logon startup");
  }
  return {};
}

Result<> Uninstall(std::string_view role) {
  if (!knownRole(role)) return fail("unknown product");
  if (role == "base") {
    // The entry may not exist; its removal is best effort.
    if (auto config = platform::configHome()) unlink((*config + "/autostart/ostrel-base.desktop").c_str());
  }
  OSTREL_ASSIGN_OR_RETURN(auto desktop, platform::desktopDir());
  std::string launcher = desktop + "/Ostrel " + std::string(role) + ".desktop";
  if (unlink(launcher.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::system(strf("remove %s", launcher.c_str()), std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace ostrel::desktop
