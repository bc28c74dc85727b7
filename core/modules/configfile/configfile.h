// The program's file layer: atomic, durable whole-file writes; bounded reads;
// directories, private ones included; listing, queries, removal and renames;
// owner-only permissions as a portable Access value. Shared code calls these
// instead of the operating system; the system calls live in one platform file
// (configfile_posix.cpp, configfile_windows.cpp).
//
// Write replaces the file at a path with new content so that a reader sees
// either the old or the new file, never a mix, and a failed write leaves the
// old content in place. Once Write returns, the content and the rename that
// published it are on stable storage (the directory is synced too), so a
// power loss cannot bring the old file back. Every state file of the program
// goes through it.
//
// Thread safety: writes of the same path text are serialised by a per-path
// lock (process-wide table, entries never removed); different paths proceed
// in parallel. Two spellings of one file are not coordinated beyond the
// atomic rename, nor are other processes. Every other call holds no state; an
// OpenFile or FileLock is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::configfile {

// Who may use a file or directory the layer creates. POSIX modes in brackets:
// Write sets the file's mode exactly, every other call creates less the
// umask. On Windows the equivalent protected access list: this user alone,
// or this user and Everyone reading.
enum class Access {
  OwnerOnly,         // this user reads and writes (files 0600, directories 0700)
  OthersRead,        // this user writes, everyone reads (0644, 0755)
  OwnerOnlyProgram,  // a program only this user may run (0700; directories as OwnerOnly)
};

// What a path names. A query that does not follow links reports Symlink for
// a link; one that follows reports what the link leads to.
enum class Kind { File, Directory, Symlink, Other };

// What the callers need to know of a file.
struct Info {
  Kind kind = Kind::Other;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // last modification, nanoseconds since 1970 (UTC)
  uint64_t identity = 0;      // tells two files on one volume apart (inode)
};

// One entry of a directory ("." and ".." are never listed).
struct Entry {
  std::string name;
  Kind kind = Kind::Other;  // of the entry itself: a link is a Symlink
};

// Writes data as the whole content of path with the given access. Missing
// directories are made as MakeDirs does with Access::OthersRead. Failures:
// "create %s: %w", "create a temporary file in %s: %w", "write %s: %w",
// "flush %s: %w", "close %s: %w", "chmod %s: %w", "rename onto %s: %w", and
// after the rename "sync %s: %w" (the directory; the new content is in place
// but may not survive a power loss).
Result<> Write(const std::string& path, std::string_view data, Access access);

// Appends data to the file at path, creating it with access when missing,
// and returns once the data is on stable storage (a new file's directory
// entry too). Meant for records that only grow between rewrites by Write; a
// crash during an append can leave a partial last line, which the reader must
// recognise. Failures: "open %s: %w", "write %s: %w", "flush %s: %w",
// "sync %s: %w".
Result<> Append(const std::string& path, std::string_view data, Access access);

// Creates a new file at path holding data, failing when anything is already
// there (is(std::errc::file_exists)). Not synced: for files whose loss in a
// power failure costs nothing (an outbox). Failures: "create %s: %w",
// "write %s: %w", "close %s: %w"; a file that failed after its creation is
// removed again.
Result<> CreateNew(const std::string& path, std::string_view data, Access access);

// Creates an empty file at path with access when nothing is there; an
// existing file is left as it is. Failure: "open %s: %w".
Result<> CreateIfMissing(const std::string& path, Access access);

// Takes the per-path write lock of path and returns its release.
std::function<void()> lockPath(const std::string& path);

// The whole content of the file at path. A file longer than limit bytes fails
// with "%s is larger than %zu bytes" (is(std::errc::file_too_large)) after
// reading at most limit + 1 bytes. Other failures: "open %s: %w",
// "read %s: %w".
Result<std::string> Read(const std::string& path, size_t limit);

// Hands the content of the file at path to each, chunk by chunk, reading no
// more than limit bytes, and returns how many bytes it handed over (limit
// when the file is at least that long). For files too large to hold in
// memory. Failures: "open %s: %w", "read %s: %w".
Result<int64_t> ReadChunks(const std::string& path, int64_t limit, const std::function<void(std::string_view)>& each);

// Creates dir and its missing parents with access; an existing directory,
// also one reached through a symbolic link, is accepted as it is, including
// one that another process creates at the same moment. Each new directory is
// synced into its parent. Failure: "mkdir %s: %w" naming the directory that
// could not be made (a non-directory in the way: "not a directory").
Result<> MakeDirs(const std::string& dir, Access access);

// Creates the one directory dir (its parent must exist) with access: true
// when it was made here, false when a real directory is already there. A
// symbolic link or anything else in the way fails with "mkdir %s: not a
// directory"; other failures "mkdir %s: %w". The new entry is not synced.
Result<bool> MakeDir(const std::string& dir, Access access);

// A private directory, without touching one that exists: a missing dir is
// made as MakeDirs(dir, Access::OwnerOnly) makes it; an existing one (or the
// one just made) is accepted as it is when this user owns it and neither its
// group nor others may write to it. Its mode is never changed. Failures:
// those of MakeDirs, "stat %s: %w", "%s is owned by another user", "%s is
// writable by other users (mode %04o): remove their write permission, for
// example chmod go-w %s".
Result<> MakePrivateDir(const std::string& dir);

// The entries of dir in no particular order. A missing dir fails with
// is(std::errc::no_such_file_or_directory); an entry removed while the list
// is read may be missing. Failures: "open %s: %w", "readdir %s: %w".
Result<std::vector<Entry>> List(const std::string& dir);

// What path names, following symbolic links. Failure: "stat %s: %w"
// (is(std::errc::no_such_file_or_directory) when nothing is there).
Result<Info> Stat(const std::string& path);

// What path names itself: a symbolic link is not followed. Failure:
// "lstat %s: %w".
Result<Info> StatLink(const std::string& path);

// Whether something exists at path, following symbolic links (a dangling
// link is not something). Failures other than absence: "stat %s: %w".
Result<bool> Exists(const std::string& path);

// Removes the file (or symbolic link) at path: true when one was removed,
// false when nothing was there. Failure: "remove %s: %w".
Result<bool> Remove(const std::string& path);

// Renames from onto to, replacing a file at to. Not synced. Failure:
// "rename %s onto %s: %w".
Result<> Rename(const std::string& from, const std::string& to);

// A file opened for reading; closed when destroyed. Move-only.
class OpenFile {
 public:
  // The entry name of dir, where name is one path component: a symbolic
  // link is not followed (it fails), and opening does not wait for a writer
  // to appear (a FIFO). Failure: "open %s: %w" naming dir/name.
  static Result<OpenFile> OpenEntry(const std::string& dir, std::string_view name);

  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  ~OpenFile();

  // What the open file is (the file itself, whatever its name names now).
  // Failure: "stat %s: %w".
  Result<Info> Stat() const;
  // Up to n bytes from the current position; fewer only at the end of the
  // file. Failure: "read %s: %w".
  Result<std::string> ReadUpTo(size_t n);

 private:
  OpenFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;  // the platform's descriptor or handle; -1 when none
  std::string path_;
};

// An exclusive lock on the file at path, made with access when missing, held
// until the FileLock is destroyed (the system releases it when the process
// ends in any way). Move-only.
class FileLock {
 public:
  // Failures: "open %s: %w"; "lock %s: %w", where a lock held elsewhere is
  // is(std::errc::operation_would_block).
  static Result<FileLock> TryLock(const std::string& path, Access access);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

}  // namespace ostrel::configfile
