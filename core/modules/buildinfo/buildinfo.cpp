#include "core/modules/buildinfo/buildinfo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace ostrel::buildinfo {

namespace {
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string resolveBuildVersion(std::string_view stamp, const std::string& executable) {
  std::string s(trim(stamp));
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
