// Atomic whole-file writes.
//
// Write replaces the file at a path with new content so that a reader sees
// either the old or the new file, never a mix, and a failed write leaves the
// old content in place. Every state file of the program goes through it.
//
// Thread safety: writes of the same path text are serialised by a per-path
// lock (process-wide table, entries never removed); different paths proceed
// in parallel. Two spellings of one file are not coordinated beyond the
// atomic rename, nor are other processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::configfile {

// Writes data as the whole content of path with permission mode. Failures:
// "create %s: %w", "create a temporary file in %s: %w", "write %s: %w",
// "flush %s: %w", "close %s: %w", "chmod %s: %w", "rename onto %s: %w".
Result<> Write(const std::string& path, std::string_view data, mode_t mode);

// Takes the per-path write lock of path and returns its release.
std::function<void()> lockPath(const std::string& path);

}  // namespace ostrel::configfile
