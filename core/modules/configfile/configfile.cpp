// The platform-free part of the file layer; the system calls are in the
// platform file (configfile_<platform>.cpp).
#include "core/modules/configfile/configfile.h"

#include <algorithm>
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

Result<std::string> readBounded(const std::string& path, size_t want, size_t limit,
                                const std::function<Result<size_t>(char*, size_t)>& readSome) {
  // Buffers grow without zero-filling: only bytes read are ever kept.
  auto grow = [](std::string& s, size_t n) { s.resize_and_overwrite(n, [n](char*, size_t) { return n; }); };
  std::string data;
  grow(data, want);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > limit) break;
      grow(data, std::min(limit + 1, data.size() * 2));
    }
    auto n = readSome(data.data() + got, data.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > limit)
    return fail(Error::of(std::errc::file_too_large, strf("%s is larger than %zu bytes", path.c_str(), limit)));
  data.resize(got);
  return data;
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
