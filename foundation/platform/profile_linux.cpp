#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/platform/profile.h"

namespace ostrel::platform {

Result<std::string> dataHome() {
  // XDG requires an absolute path; a relative value is ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("$HOME is not defined");
  return std::string(home) + "/.local/share";
}

Result<std::string> defaultStateDir(std::string_view role) {
  auto home = dataHome();
  if (!home) return fail(home.error());
  return *home + "/Ostrel/" + std::string(role) + "/state";
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error("readlink /proc/self/exe", Error::fromErrno(errno)));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ostrel::platform
