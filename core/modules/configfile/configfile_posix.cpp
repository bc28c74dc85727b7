// POSIX form of the file layer: every system call of the module.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <utility>

#include "core/crypto/crypto.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/configfile/paths.h"

namespace ostrel::configfile {

namespace {

// Where the mode is passed to open, the umask can still take bits away; Write applies it with
// chmod, which ignores the umask. A value outside the enum falls through to 0600, the narrowest
// mode.
mode_t fileMode(Access a) {
  switch (a) {
    case Access::OwnerOnly: return 0600;
    case Access::OthersRead: return 0644;
    case Access::OwnerOnlyProgram: return 0700;
  }
  return 0600;
}

// OwnerOnlyProgram gets the same 0700 as OwnerOnly, since a directory needs the execute bit to be
// entered at all. mkdir subtracts the umask, so 0755 under umask 077 becomes 0700.
mode_t dirMode(Access a) { return a == Access::OthersRead ? 0755 : 0700; }

// Symlink can only result from a mode obtained without following links (lstat, or fstatat with
// AT_SYMLINK_NOFOLLOW). FIFOs, sockets and devices all become Other.
Kind kindOf(mode_t m) {
  if (S_ISREG(m)) return Kind::File;
  if (S_ISDIR(m)) return Kind::Directory;
  if (S_ISLNK(m)) return Kind::Symlink;
  return Kind::Other;
}

Info infoOf(const struct stat& st) {
  // The seconds are widened to 64 bits before the multiplication: 5 s and 7 ns give 5000000007.
  // The inode number tells files apart only within one file system.
  return Info{kindOf(st.st_mode), static_cast<int64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_ino)};
}

// Closes fd when it goes out of scope, unless released.
struct Fd {
  // -1 means that nothing is owned, so a failed open can be stored here and the destructor does
  // nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must close it from then on; TryLock passes it to
  // FileLock this way.
  int release() { return std::exchange(fd, -1); }
};

// Flushes a directory's entries (a rename or a new child) to stable storage.
// File systems that cannot sync a directory (EINVAL) keep what they keep.
Result<> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno));
  int rc = ::fsync(fd);
  // errno is saved first because the close below may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail(Error::fromErrno(err));
  return {};
}

// Writes all of data to fd; 0, or the errno of the failure.
int writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // write may accept only part of the data. If 4 of 10 bytes are taken, the next turn starts at
    // offset 4 and asks for 6.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and would otherwise loop forever, so it is reported as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Reads up to n bytes into buf, retrying interruptions; the count, or -1 with
// errno set.
ssize_t readSome(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    // A result of 0 is the end of the file and goes back to the caller like a count; only EINTR
    // repeats the call.
    if (got >= 0 || errno != EINTR) return got;
  }
}

struct DirFailure {
  std::string dir;  // the directory that could not be made or synced
  Error cause;
};

// MakeDirs without the wrapping, so that Write can name the requested
// directory and MakeDirs the one that failed.
std::expected<void, DirFailure> makeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory. Directories that
  // exist keep their mode.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(DirFailure{dir, Error::fromErrno(ENOTDIR)});
  }
  std::string parent = dirOf(dir);
  // Parents are made first, from the top down, and each missing level gets the same mode. The
  // recursion ends at a directory that exists, or where dirOf gives back its argument or ".".
  if (parent != dir && parent != ".") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else in the meantime: fine if it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // EEXIST at this point means that the name is taken by something other than a directory, which
    // ENOTDIR says more clearly.
    return std::unexpected(DirFailure{dir, Error::fromErrno(err == EEXIST ? ENOTDIR : err)});
  }
  // The new entry must survive a power loss as much as the files put in it.
  if (auto r = syncDir(parent); !r) return std::unexpected(DirFailure{parent, r.error()});
  return {};
}

// Calls f at the end of the scope, on early returns as well. f must hold a function: calling an
// empty one would throw out of the destructor and end the program.
struct Unlock {
  std::function<void()> f;
  ~Unlock() { f(); }
};

}  // namespace

// Replaces the whole content of path by filling a temporary file beside it and renaming that over
// path, so a reader sees the old content or the new, not a mixture. The order is fixed: flush the
// data, set the mode, rename, flush the directory.
Result<> Write(const std::string& path, std::string_view data, Access access) {
  // Declared first and so destroyed last: the temporary file is already removed when this runs.
  Unlock release{lockPath(path)};

  std::string dir = dirOf(path);
  // Callers that need private directories create them beforehand.
  if (auto r = makeDirs(dir, dirMode(Access::OthersRead)); !r)
    return fail(Error(strf("create %s", dir.c_str()), r.error().cause));

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems. Six random bytes add twelve hex digits to the name.
    tmp = dir + "/." + baseOf(path) + "." + crypto::hex(crypto::randomBytes(6));
    // O_EXCL refuses a name that exists, even as a link, so no other file is overwritten. The mode
    // stays 0600 until the content is complete.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another try. Other errors, such as a full disk, leave the
    // loop with errno intact for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(Error(strf("create a temporary file in %s", dir.c_str()), Error::fromErrno(errno)));

  // From here every return before the rename removes the temporary file, because Cleanup reads
  // this flag through a reference when the scope ends.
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
  // The data must be on disk before the rename. In the other order a crash could leave path naming
  // an empty or partial file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error(strf("flush %s", tmp.c_str()), Error::fromErrno(err)));
  }
  // Some file systems, network ones among them, report a failed write only at close, so this
  // result counts too.
  if (::close(fd) != 0) return fail(Error(strf("close %s", tmp.c_str()), Error::fromErrno(errno)));
  // Done before the rename, so that path does not appear with the temporary 0600 first.
  if (::chmod(tmp.c_str(), fileMode(access)) != 0)
    return fail(Error(strf("chmod %s", tmp.c_str()), Error::fromErrno(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(Error(strf("rename onto %s", path.c_str()), Error::fromErrno(errno)));
  // The temporary name is gone now and there is nothing to remove. If the sync below fails, the
  // caller gets an error although path already holds the new content.
  renamed = true;
  // Without this the rename may be lost on power failure and the old file
  // come back, although the caller was told the write succeeded.
  if (auto r = syncDir(dir); !r) return fail(Error(strf("sync %s", dir.c_str()), r.error()));
  return {};
}

// Adds to the file in place and does not create directories. access matters only when the file is
// created here. A write that fails midway may leave part of data in the file.
Result<> Append(const std::string& path, std::string_view data, Access access) {
  Unlock release{lockPath(path)};

  bool created = false;
  // Tried without O_CREAT first, to learn whether this call creates the file; only then does the
  // directory need a sync.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fileMode(access));
    created = fd >= 0;
  }
  if (fd < 0) return fail(wrapf(Error::fromErrno(errno), "open %s", path.c_str()));
  if (int err = writeAll(fd, data); err != 0) {
    ::close(fd);
    return fail(Error(strf("write %s", path.c_str()), Error::fromErrno(err)));
  }
  // fdatasync flushes the content and the new size but may skip metadata such as timestamps.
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

// O_EXCL makes an existing path fail with EEXIST. The unlinks below are reached only after this
// call has created the file, so they cannot remove one that was there before.
Result<> CreateNew(const std::string& path, std::string_view data, Access access) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode(access));
  if (fd < 0) return fail(Error(strf("create %s", path.c_str()), Error::fromErrno(errno)));
  if (int err = writeAll(fd, data); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(Error(strf("write %s", path.c_str()), Error::fromErrno(err)));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(Error(strf("close %s", path.c_str()), Error::fromErrno(err)));
  }
  return {};
}

// Without O_TRUNC an existing file keeps its content, and it keeps its mode too. O_RDWR means that
// a file the process may not both read and write is an error.
Result<> CreateIfMissing(const std::string& path, Access access) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fileMode(access));
  if (fd < 0) return fail(Error(strf("open %s", path.c_str()), Error::fromErrno(errno)));
  ::close(fd);
  return {};
}

Result<std::string> Read(const std::string& path, size_t limit) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(wrapf(Error::fromErrno(errno), "open %s", path.c_str()));
  struct stat st;
  // One byte above the limit is enough to show that a file is too large. For a 10-byte file, limit
  // 100 gives want 11 and limit 9 gives want 10.
  size_t want = limit + 1;
  // Regular files are read in one allocation of their size; anything else
  // (a pipe, a file growing meanwhile) grows the buffer up to the limit.
  if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode)) want = std::min(want, static_cast<size_t>(st.st_size) + 1);
  return readBounded(path, want, limit, [&](char* buf, size_t n) -> Result<size_t> {
    ssize_t got = readSome(fd.fd, buf, n);
    if (got < 0) return fail(wrapf(Error::fromErrno(errno), "read %s", path.c_str()));
    return static_cast<size_t>(got);
  });
}

// Stopping at limit is no error, so a result equal to limit does not tell whether more follows.
// With a limit of 0 the file is opened but each is not called.
Result<int64_t> ReadChunks(const std::string& path, int64_t limit, const std::function<void(std::string_view)>& each) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(wrapf(Error::fromErrno(errno), "open %s", path.c_str()));
  char buf[64 * 1024];
  int64_t total = 0;
  while (total < limit) {
    // The last request shrinks to what is left: a limit of 70000 asks for 65536 bytes and, once
    // those came, for 4464.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - total));
    ssize_t n = readSome(fd.fd, buf, want);
    if (n < 0) return fail(wrapf(Error::fromErrno(errno), "read %s", path.c_str()));
    if (n == 0) break;
    // The view points into buf, which the next turn overwrites, so each must copy what it wants to
    // keep.
    each(std::string_view(buf, static_cast<size_t>(n)));
    total += n;
  }
  return total;
}

Result<> MakeDirs(const std::string& dir, Access access) {
  if (auto r = makeDirs(dir, dirMode(access)); !r) return fail(Error(strf("mkdir %s", r.error().dir.c_str()), r.error().cause));
  return {};
}

// Makes one level only: true if made, false if already there. A missing parent is an error.
Result<bool> MakeDir(const std::string& dir, Access access) {
  if (::mkdir(dir.c_str(), dirMode(access)) == 0) return true;
  int err = errno;
  struct stat st;
  // Only a real directory is accepted; a link placed here is refused.
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return fail(wrapf(Error::fromErrno(err == EEXIST ? ENOTDIR : err), "mkdir %s", dir.c_str()));
}

// Missing levels are made with 0700. A directory that exists is only checked, and its owner and
// mode stay as they are.
Result<> MakePrivateDir(const std::string& dir) {
  if (auto r = MakeDirs(dir, Access::OwnerOnly); !r) return r;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(Error(strf("stat %s", dir.c_str()), Error::fromErrno(errno)));
  if (st.st_uid != ::geteuid()) return fail(strf("%s is owned by another user", dir.c_str()));
  // Read permission for others is accepted: 0755 passes, while 0770 has the group write bit 0020
  // and is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(strf("%s is writable by other users (mode %04o): remove their write permission, for example chmod go-w %s",
                     dir.c_str(), static_cast<unsigned>(st.st_mode & 07777), dir.c_str()));
  return {};
}

// Entries come in the order the directory yields them, unsorted, and each kind describes the entry
// itself, not a link's target.
Result<std::vector<Entry>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(wrapf(Error::fromErrno(errno), "open %s", dir.c_str()));
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each turn because the fstatat below may have set it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return fail(wrapf(Error::fromErrno(err), "readdir %s", dir.c_str()));
      return out;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind;
    switch (e->d_type) {
      case DT_REG: kind = Kind::File; break;
      case DT_DIR: kind = Kind::Directory; break;
      case DT_LNK: kind = Kind::Symlink; break;
      case DT_UNKNOWN: {
        // File systems that do not keep the type in the entry.
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone meanwhile
          kind = Kind::Other;
        } else {
          kind = kindOf(st.st_mode);
        }
        break;
      }
      default: kind = Kind::Other;
    }
    out.push_back(Entry{std::move(name), kind});
  }
}

Result<Info> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error(strf("stat %s", path.c_str()), Error::fromErrno(errno)));
  return infoOf(st);
}

Result<Info> StatLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error(strf("lstat %s", path.c_str()), Error::fromErrno(errno)));
  return infoOf(st);
}

// A missing path is a success with false. A link is removed itself, and a directory is refused by
// unlink.
Result<bool> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(Error(strf("remove %s", path.c_str()), Error::fromErrno(errno)));
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(Error(strf("rename %s onto %s", from.c_str(), to.c_str()), Error::fromErrno(errno)));
}

Result<OpenFile> OpenFile::OpenEntry(const std::string& dir, std::string_view name) {
  std::string path = dir + "/" + std::string(name);
  // One component only: anything else would walk out of dir.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(Error(strf("open %s", path.c_str()), Error::fromErrno(EINVAL)));
  Fd dirFd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dirFd.fd < 0) return fail(Error(strf("open %s", path.c_str()), Error::fromErrno(errno)));
  // O_NOFOLLOW makes a link fail instead of opening its target. O_NONBLOCK keeps a FIFO without a
  // writer from blocking here, so callers must check the kind with Stat.
  int fd = ::openat(dirFd.fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error(strf("open %s", path.c_str()), Error::fromErrno(errno)));
  return OpenFile(fd, std::move(path));
}

// The source is left with -1, so that only one object closes the descriptor.
OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Asks the open descriptor, so the answer concerns the opened file even if its name now leads to
// another one.
Result<Info> OpenFile::Stat() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(Error(strf("stat %s", path_.c_str()), Error::fromErrno(errno)));
  return infoOf(st);
}

Result<std::string> OpenFile::ReadUpTo(size_t n) {
  std::string data;
  data.resize_and_overwrite(n, [](char*, size_t size) { return size; });
  size_t got = 0;
  // Reading goes on from where the last call stopped, and a short read is not taken for the end.
  // Of a 5-byte file, a call for 3 and one for 10 return 3 and 2 bytes.
  while (got < n) {
    ssize_t r = readSome(static_cast<int>(handle_), data.data() + got, n - got);
    if (r < 0) return fail(Error(strf("read %s", path_.c_str()), Error::fromErrno(errno)));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data.resize(got);
  return data;
}

// The lock belongs to this opening of the file, so a second TryLock on the same path conflicts
// even within one process. LOCK_NB fails at once instead of waiting. The file itself stays after
// the lock is gone.
Result<FileLock> FileLock::TryLock(const std::string& path, Access access) {
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fileMode(access))};
  if (fd.fd < 0) return fail(Error(strf("open %s", path.c_str()), Error::fromErrno(errno)));
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return fail(Error(strf("lock %s", path.c_str()), Error::fromErrno(errno)));
  return FileLock(fd.release());
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Closing drops the lock held so far before the other one is taken over.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace ostrel::configfile
