#include "core/modules/configfile/configfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/crypto/crypto.h"

namespace ostrel::configfile {

namespace {

// The per-path lock table. tableMu guards the map only and is never held
// while a path lock is taken, so it sits below every path lock in the order.
std::mutex tableMu;
std::map<std::string, std::unique_ptr<std::mutex>>& table() {
  static auto* t = new std::map<std::string, std::unique_ptr<std::mutex>>();
  return *t;
}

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

}  // namespace

std::function<void()> lockPath(const std::string& path) {
  std::mutex* m;
  {
    std::lock_guard<std::mutex> lock(tableMu);
    auto& slot = table()[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  m->lock();
  return [m] { m->unlock(); };
}

Result<> Write(const std::string& path, std::string_view data, mode_t mode) {
  auto unlock = lockPath(path);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } release{unlock};

  std::string dir = dirOf(path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error(strf("create %s", dir.c_str()), Error::system(ec)));
  // Missing directories get 0777 less the umask (0755 by default); callers
  // that need private directories create them 0700 beforehand.

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = dir + "/." + baseOf(path) + "." + crypto::hex(crypto::randomBytes(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(Error(strf("create a temporary file in %s", dir.c_str()), Error::fromErrno(errno)));

  bool renamed = false;
  struct Cleanup {
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};

  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error(strf("write %s", tmp.c_str()), Error::fromErrno(err)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error(strf("flush %s", tmp.c_str()), Error::fromErrno(err)));
  }
  if (::close(fd) != 0) return fail(Error(strf("close %s", tmp.c_str()), Error::fromErrno(errno)));
  if (::chmod(tmp.c_str(), mode) != 0) return fail(Error(strf("chmod %s", tmp.c_str()), Error::fromErrno(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error(strf("rename onto %s", path.c_str()), Error::fromErrno(errno)));
  renamed = true;
  return {};
}

}  // namespace ostrel::configfile
