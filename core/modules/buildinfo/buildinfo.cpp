/*
 * Builds the version string from the first source that yields something: the trimmed stamp, then
 * the executable's modification time, then a fixed fallback. Version() feeds the linked stamp and
 * the program's own path into resolveBuildVersion and keeps the result for later calls.
 */
#include "core/modules/buildinfo/buildinfo.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/modules/buildinfo/self_path.h"
#include "core/strings/strings.h"

namespace ostrel::buildinfo {

std::string resolveBuildVersion(std::string_view stamp, const std::string& executable) {
  std::string s(strings::Trim(stamp, strings::Space::ascii));
  if (s.empty() && !executable.empty()) {
    namespace chr = std::chrono;
    // With an error code the query does not throw; a file that cannot be read leaves s empty for
    // the fallback.
    std::error_code ec;
    auto modified = std::filesystem::last_write_time(executable, ec);
    if (!ec) {
      // The modification time in UTC, to the second: yyyymmddhhmmss.
      auto secs = chr::floor<chr::seconds>(chr::file_clock::to_sys(modified));
      auto days = chr::floor<chr::days>(secs);
      chr::year_month_day date{days};
      chr::hh_mm_ss time{secs - days};
      int year = int(date.year());
      char buf[32];
      // Four-digit years keep the result at exactly 14 digits.
      if (year >= 1000 && year <= 9999) {
        std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02d", year, unsigned(date.month()), unsigned(date.day()),
                      int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
        s = buf;
      }
    }
  }
  return s.empty() ? "v0.1.0" : "v0.1." + s;
}

const std::string& Version() {
  static const std::string version = resolveBuildVersion(kBuildStamp, selfPath());
  return version;
}

}  // namespace ostrel::buildinfo
