// The platform-free part of the file layer; the system calls are in the
// platform file (configfile_posix.cpp).
#include "core/modules/configfile/configfile.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/modules/configfile/paths.h"
#include "core/sync/mutex.h"

namespace ostrel::configfile {

namespace {

// The per-path lock table. tableMu guards the map only and is never held
// while a path lock is taken, so it sits below every path lock in the order.
sync::Mutex tableMu;
std::map<std::string, std::unique_ptr<sync::Mutex>>& table() {
  static auto* t = new std::map<std::string, std::unique_ptr<sync::Mutex>>();
  return *t;
}

}  // namespace

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lock outlives this call (the caller releases it through the returned
// function), which the analysis cannot follow.
std::function<void()> lockPath(const std::string& path) NO_THREAD_SAFETY_ANALYSIS {
  sync::Mutex* m;
  {
    sync::Lock lock(tableMu);
    auto& slot = table()[path];
    if (!slot) slot = std::make_unique<sync::Mutex>();
    m = slot.get();
  }
  m->lock();
  return [m]() NO_THREAD_SAFETY_ANALYSIS { m->unlock(); };
}

Result<bool> Exists(const std::string& path) {
  auto info = Stat(path);
  if (info) return true;
  if (info.error().is(std::errc::no_such_file_or_directory)) return false;
  return fail(info.error());
}

}  // namespace ostrel::configfile
