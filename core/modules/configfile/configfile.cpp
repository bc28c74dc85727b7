#include "core/modules/configfile/configfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <expected>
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

// Flushes a directory's entries (a rename or a new child) to stable storage.
// File systems that cannot sync a directory (EINVAL) keep what they keep.
Result<> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail(Error::fromErrno(err));
  return {};
}

// Writes all of data to fd; 0, or the errno of the failure.
int writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

struct DirFailure {
  std::string dir;  // the directory that could not be made or synced
  Error cause;
};

// MakeDirs without the wrapping, so that Write can name the requested
// directory and MakeDirs the one that failed.
std::expected<void, DirFailure> makeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(DirFailure{dir, Error::fromErrno(ENOTDIR)});
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != ".") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else in the meantime: fine if it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(DirFailure{dir, Error::fromErrno(err == EEXIST ? ENOTDIR : err)});
  }
  // The new entry must survive a power loss as much as the files put in it.
  if (auto r = syncDir(parent); !r) return std::unexpected(DirFailure{parent, r.error()});
  return {};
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
  // Callers that need private directories create them 0700 beforehand.
  if (auto r = makeDirs(dir, 0755); !r) return fail(Error(strf("create %s", dir.c_str()), r.error().cause));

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

  if (int err = writeAll(fd, data); err != 0) {
    ::close(fd);
    return fail(Error(strf("write %s", tmp.c_str()), Error::fromErrno(err)));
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
  // Without this the rename may be lost on power failure and the old file
  // come back, although the caller was told the write succeeded.
  if (auto r = syncDir(dir); !r) return fail(Error(strf("sync %s", dir.c_str()), r.error()));
  return {};
}

Result<> Append(const std::string& path, std::string_view data, mode_t mode) {
  auto unlock = lockPath(path);
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } release{unlock};

  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    created = fd >= 0;
  }
  if (fd < 0) return fail(wrapf(Error::fromErrno(errno), "open %s", path.c_str()));
  if (int err = writeAll(fd, data); err != 0) {
    ::close(fd);
    return fail(Error(strf("write %s", path.c_str()), Error::fromErrno(err)));
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error(strf("flush %s", path.c_str()), Error::fromErrno(err)));
  }
  ::close(fd);
  if (created) {
    if (auto r = syncDir(dirOf(path)); !r) return fail(Error(strf("sync %s", dirOf(path).c_str()), r.error()));
  }
  return {};
}

Result<std::string> Read(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrapf(Error::fromErrno(errno), "open %s", path.c_str()));
  struct stat st;
  size_t want = limit + 1;
  // Regular files are read in one allocation of their size; anything else
  // (a pipe, a file growing meanwhile) grows the buffer up to the limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) want = std::min(want, static_cast<size_t>(st.st_size) + 1);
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
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(wrapf(Error::fromErrno(err), "read %s", path.c_str()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > limit) return fail(Error::of(std::errc::file_too_large, strf("%s is larger than %zu bytes", path.c_str(), limit)));
  data.resize(got);
  return data;
}

Result<> MakeDirs(const std::string& dir, mode_t mode) {
  if (auto r = makeDirs(dir, mode); !r) return fail(Error(strf("mkdir %s", r.error().dir.c_str()), r.error().cause));
  return {};
}

Result<> MakePrivateDir(const std::string& dir) {
  if (auto r = MakeDirs(dir, 0700); !r) return r;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(Error(strf("stat %s", dir.c_str()), Error::fromErrno(errno)));
  if (st.st_uid != ::geteuid()) return fail(strf("%s is owned by another user", dir.c_str()));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(strf("%s is writable by other users (mode %04o): remove their write permission, for example chmod go-w %s",
                     dir.c_str(), static_cast<unsigned>(st.st_mode & 07777), dir.c_str()));
  return {};
}

}  // namespace ostrel::configfile
