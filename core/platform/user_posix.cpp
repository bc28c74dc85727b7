#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/errors/macros.h"
#include "core/platform/user.h"

namespace ostrel::platform {

namespace {

// An XDG base directory variable; relative values are invalid and ignored.
std::string xdgVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

}  // namespace

Result<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail("$HOME is not defined");
  return std::string(h);
}

Result<std::string> dataHome() {
  if (std::string d = xdgVariable("XDG_DATA_HOME"); !d.empty()) return d;
  OSTREL_ASSIGN_OR_RETURN(auto h, home());
  return h + "/.local/share";
}

Result<std::string> configHome() {
  if (std::string d = xdgVariable("XDG_CONFIG_HOME"); !d.empty()) return d;
  OSTREL_ASSIGN_OR_RETURN(auto h, home());
  return h + "/.config";
}

std::string userName() {
  uid_t uid = ::geteuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_name && *found->pw_name) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace ostrel::platform
