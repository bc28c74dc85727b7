// Starting a program for a task: no shell, its own process group, standard
// input from /dev/null, standard output and error on pipes, nothing else of
// the plugin inherited. The program is the child subreaper of everything it
// starts (so that nothing it starts can leave its tree while it runs, see
// reaper.h) and dies with the plugin.
//
// Thread safety: start() may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/process/launch.h"

namespace ostrel::plugins::programs {

// Reply codes of a program that cannot start.
inline constexpr const char* kCodeNotFound = "not_found";
inline constexpr const char* kCodePermission = "permission_denied";
inline constexpr const char* kCodeBadDirectory = "bad_directory";
inline constexpr const char* kCodeStartFailed = "start_failed";

struct Spawned {
  process::ProcessId pid = 0;  // also the id of its process group
  int out = -1;                // reading ends, close-on-exec
  int err = -1;
};

struct StartFailure {
  std::string code;
  std::string message;
};

// Starts program (looked up in PATH when it holds no "/") with args in
// directory. The caller owns the returned descriptors and must reap pid.
std::expected<Spawned, StartFailure> start(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& directory);

}  // namespace ostrel::plugins::programs
