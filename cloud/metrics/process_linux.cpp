// The process's figures from /proc/self.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/metrics/metrics.h"
#include "core/strings/strings.h"

namespace ostrel::cloud::metrics {

Result<ProcessFigures> readProcessFigures() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return fail("read /proc/self/stat");
  // The command name (field 2) is in parentheses and may hold spaces: the
  // fields are counted from the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return fail("parse /proc/self/stat");
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return fail("parse /proc/self/stat");
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcessFigures p;
  p.cpuSeconds = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
  p.virtualBytes = std::strtod(f[20].c_str(), nullptr);
  p.residentBytes = std::strtod(f[21].c_str(), nullptr) * page;
  // The start is in ticks after boot; boot time is btime in /proc/stat.
  std::ifstream stat("/proc/stat");
  for (std::string l; std::getline(stat, l);) {
    if (l.starts_with("btime ")) {
      p.startTimeSeconds = std::strtod(l.c_str() + 6, nullptr) + std::strtod(f[19].c_str(), nullptr) / ticks;
      break;
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    p.openFds = n - 1;  // less the directory's own descriptor
  }
  return p;
}

}  // namespace ostrel::cloud::metrics
