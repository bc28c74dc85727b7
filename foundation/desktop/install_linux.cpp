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
#include <fstream>
#include <string>
#include <string_view>

#include "core/modules/configfile/configfile.h"
#include "foundation/desktop/install.h"
#include "foundation/platform/profile.h"

namespace ostrel::desktop {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kExecutableMode = 0700;
// The launcher keeps its executable bit: desktops treat a launcher without
// it as untrusted and refuse to start it. Nobody else needs to read it.
constexpr mode_t kLauncherMode = 0700;
constexpr mode_t kAutostartMode = 0600;

// An XDG base directory variable; relative values are invalid and ignored.
std::string xdgVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

Result<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail("$HOME is not defined");
  return std::string(h);
}

Result<std::string> configHome() {
  if (std::string d = xdgVariable("XDG_CONFIG_HOME"); !d.empty()) return d;
  auto h = home();
  if (!h) return fail(h.error());
  return *h + "/.config";
}

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs text: a double-quoted
// shell word that is either "$HOME/..." or an absolute path, with
// backslash escapes. Empty when the line is absent or not in that form.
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

Result<std::string> desktopDir() {
  auto h = home();
  if (!h) return fail(h.error());
  auto config = configHome();
  if (!config) return fail(config.error());
  std::ifstream in(*config + "/user-dirs.dirs", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::string d = parseDesktopDir(text, *h); !d.empty()) return d;
  }
  return *h + "/Desktop";
}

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

// Creates dir and its missing parents with mode; existing ones stay as they are.
Result<> makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::system(strf("mkdir %s", dir.c_str()), std::make_error_code(std::errc::not_a_directory)));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash), mode); !r) return r;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(Error::system(strf("mkdir %s", dir.c_str()), std::error_code(errno, std::generic_category())));
  }
  return {};
}

Result<std::string> readAll(int fd, const char* name) {
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system(strf("read %s", name), std::error_code(errno, std::generic_category())));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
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
  auto data = readAll(fd, "the running executable");
  close(fd);
  if (!data) return fail(data.error());
  return configfile::Write(target, *data, kExecutableMode);
}

bool knownRole(std::string_view role) { return role == "base" || role == "center"; }

}  // namespace

Result<> Install(std::string_view role) {
  if (!knownRole(role)) return fail("unknown product");
  auto data = platform::dataHome();
  if (!data) return fail(data.error());
  std::string dir = *data + "/Ostrel/" + std::string(role);
  if (auto r = makeDirs(dir, kDirMode); !r) return r;
  std::string executable = dir + "/ostrel-" + std::string(role);
  if (auto r = copySelf(executable); !r) return r;

  auto desktop = desktopDir();
  if (!desktop) return fail(wrapf(desktop.error(), "create shortcut"));
  std::string launcher = *desktop + "/Ostrel " + std::string(role) + ".desktop";
  if (auto r = configfile::Write(launcher, desktopEntry(role, executable, dir, ""), kLauncherMode); !r) {
    return fail(wrapf(r.error(), "create shortcut"));
  }

  if (role == "base") {
    auto config = configHome();
    if (!config) return fail(wrapf(config.error(), "enable logon startup"));
    std::string autostartDir = *config + "/autostart";
    if (auto r = makeDirs(autostartDir, kDirMode); !r) return fail(wrapf(r.error(), "enable logon startup"));
    std::string entry = desktopEntry(role, executable, dir, "--background");
    if (auto r = configfile::Write(autostartDir + "/ostrel-base.desktop", entry, kAutostartMode); !r) {
      return fail(wrapf(r.error(), "enable logon startup"));
    }
  }
  return {};
}

Result<> Uninstall(std::string_view role) {
  if (!knownRole(role)) return fail("unknown product");
  if (role == "base") {
    // The entry may not exist; its removal is best effort.
    if (auto config = configHome()) unlink((*config + "/autostart/ostrel-base.desktop").c_str());
  }
  auto desktop = desktopDir();
  if (!desktop) return fail(desktop.error());
  std::string launcher = *desktop + "/Ostrel " + std::string(role) + ".desktop";
  if (unlink(launcher.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::system(strf("remove %s", launcher.c_str()), std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace ostrel::desktop
