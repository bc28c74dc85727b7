#include "core/modules/buildinfo/buildinfo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "core/strings/strings.h"

namespace ostrel::buildinfo {

namespace {
std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string resolveBuildVersion(std::string_view stamp, const std::string& executable) {
  std::string s(strings::Trim(stamp, strings::Space::ascii));
  if (s.empty() && !executable.empty()) {
    struct stat st;
    struct tm tm;
    if (::stat(executable.c_str(), &st) == 0 && ::gmtime_r(&st.st_mtime, &tm)) {
      char buf[32];
      if (::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm) == 14) s = buf;
    }
  }
  return s.empty() ? "v0.1.0" : "v0.1." + s;
}

const std::string& Version() {
  static const std::string version = resolveBuildVersion(kBuildStamp, selfPath());
  return version;
}

}  // namespace ostrel::buildinfo
