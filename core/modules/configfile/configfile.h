// Atomic, durable whole-file writes; bounded whole-file reads; directory
// creation, private directories included.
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
// atomic rename, nor are other processes. Read, MakeDirs and MakePrivateDir hold no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::configfile {

// Writes data as the whole content of path with permission mode. Missing
// directories are made as MakeDirs does with 0755. Failures: "create %s: %w",
// "create a temporary file in %s: %w", "write %s: %w", "flush %s: %w",
// "close %s: %w", "chmod %s: %w", "rename onto %s: %w", and after the rename
// "sync %s: %w" (the directory; the new content is in place but may not
// survive a power loss).
Result<> Write(const std::string& path, std::string_view data, mode_t mode);

// Appends data to the file at path, creating it with permission mode when
// missing, and returns once the data is on stable storage (a new file's
// directory entry too). Meant for records that only grow between rewrites by
// Write; a crash during an append can leave a partial last line, which the
// reader must recognise. Failures: "open %s: %w", "write %s: %w",
// "flush %s: %w", "sync %s: %w".
Result<> Append(const std::string& path, std::string_view data, mode_t mode);

// Takes the per-path write lock of path and returns its release.
std::function<void()> lockPath(const std::string& path);

// The whole content of the file at path. A file longer than limit bytes fails
// with "%s is larger than %zu bytes" (is(std::errc::file_too_large)) after
// reading at most limit + 1 bytes. Other failures: "open %s: %w",
// "read %s: %w".
Result<std::string> Read(const std::string& path, size_t limit);

// Creates dir and its missing parents with mode (less the umask); an existing
// directory, also one reached through a symbolic link, is accepted as it is,
// including one that another process creates at the same moment. Each new
// directory is synced into its parent. Failure: "mkdir %s: %w" naming the
// directory that could not be made (a non-directory in the way: "not a
// directory").
Result<> MakeDirs(const std::string& dir, mode_t mode);

// A private directory, without touching one that exists: a missing dir is
// made as MakeDirs(dir, 0700) makes it; an existing one (or the one just
// made) is accepted as it is when this user owns it and neither its group
// nor others may write to it. Its mode is never changed. Failures: those of
// MakeDirs, "%s is owned by another user", "%s is writable by other users
// (mode %04o): remove their write permission, for example chmod go-w %s".
Result<> MakePrivateDir(const std::string& dir);

}  // namespace ostrel::configfile
