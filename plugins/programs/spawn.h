// Starting a program for a task: no shell, its own process group, standard
// input from /dev/null, standard output and error on pipes, nothing else of
// the plugin inherited. The program is the child subreaper of everything it
// starts (so that nothing it starts can leave its tree while it runs, see
// reaper.h) and dies with the plugin.
//
// POSIX: spawn_posix.cpp. Windows (spawn_windows.cpp): the program and all
// it starts run in a Job object of their own (kill on close), the launcher's
// group; the output pipes are read with overlapped I/O (taskio.h).
//
// Thread safety: start() may be called from any thread.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "core/errors/error.h"
#include "core/process/launch.h"

namespace ostrel::plugins::programs {

// Reply codes of a program that cannot start.
inline constexpr const char* kCodeNotFound = "not_found";
inline constexpr const char* kCodePermission = "permission_denied";
inline constexpr const char* kCodeBadDirectory = "bad_directory";
inline constexpr const char* kCodeStartFailed = "start_failed";
inline constexpr const char* kCodeTooMany = "too_many_tasks";

// Why a program did not start. The error of start() and of Tasks::start
// carries one (Error::find<StartFailure>()); replyCode names it on the wire.
enum class StartFailure {
  badRequest = 1,  // the command itself is wrong ("bad_request")
  tooMany,         // kCodeTooMany
  notFound,        // kCodeNotFound
  permission,      // kCodePermission
  badDirectory,    // kCodeBadDirectory
  startFailed,     // kCodeStartFailed
};
const std::error_category& startFailureCategory();
std::error_code make_error_code(StartFailure f);
// The reply code of e's StartFailure; kCodeStartFailed when it has none.
const char* replyCode(const Error& e);

struct Spawned {
  process::ProcessId pid = 0;  // also the id of its process group
  int out = -1;                // reading ends, close-on-exec (not inherited)
  int err = -1;
};

// The working directory of a program started without one: the user's home
// ($HOME, else "/"; on Windows the profile folder, else the system drive).
std::string defaultDirectory();

// Starts program (looked up in PATH when it holds no "/"; on Windows no "/",
// "\\" or ":", with ".exe" added to a name without extension) with args in
// directory. The caller owns the returned descriptors and must reap pid.
Result<Spawned> start(const std::string& program, const std::vector<std::string>& args, const std::string& directory);

}  // namespace ostrel::plugins::programs

template <>
struct std::is_error_code_enum<ostrel::plugins::programs::StartFailure> : std::true_type {};
