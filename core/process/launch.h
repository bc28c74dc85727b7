// Starting child processes, and waiting for and stopping them: the one
// launcher behind the plugin host's keeper and plugins and the programs
// plugin's tasks.
//
// A launch runs a program from a path (optionally looked up in PATH) or from
// an executable image held in memory, with the given arguments, working
// directory, environment and descriptors, optionally in a process group of
// its own and with the containment hooks below. Nothing of ours reaches the
// child but the descriptors its map names: every other one is closed when
// the program runs, even one opened without close-on-exec. Signal
// dispositions and the signal mask are reset to the defaults. A launch
// returns only once the program runs or with the step that stopped it.
//
// Linux (launch_linux.cpp, image_linux.cpp): vfork and exec, so that the
// containment hooks take effect in the child before its program runs.
// Windows (launch_windows.cpp, wait_windows.cpp, image_windows.cpp):
// CreateProcessW without a console window; descriptors are the C runtime's;
// a child in a group of its own (or holding its descendants, or ending with
// its parent) runs in a Job object that is killed when closed (job_windows.h).
//
// Thread safety: stateless; every function may run on any thread. A child
// must be reaped (Wait) by exactly one caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::process {

// The system's id of a process; 0 names none. A child's id names it until it
// is reaped, also after it has ended.
using ProcessId = std::int64_t;

// How to stop a process: ask it to end (it may clean up first), or end it.
enum class StopAction { Terminate, Kill };

// An executable image in memory that nobody can change once made (sealed),
// to be started by descriptor: what runs is exactly the bytes checked, and
// nothing is written to disk. Move-only; closes its descriptor.
class Image {
 public:
  // A sealed copy of bytes; name shows as the started process's executable.
  // Fails with the system's error.
  static Result<Image> Seal(std::string_view bytes, const char* name = "plugin");
  // Takes over a descriptor that already holds such an image (one inherited
  // from a parent).
  static Image Adopt(int descriptor) { return Image(descriptor); }

  Image(Image&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Image& operator=(Image&& o) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  // The descriptor, close-on-exec; -1 for a moved-from image.
  int descriptor() const { return fd_; }

 private:
  explicit Image(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Child descriptor `child` becomes a copy of our descriptor `parent`
// (kNullDevice: the null device, opened for reading and writing).
struct FdMapping {
  static constexpr int kNullDevice = -1;
  int child;
  int parent;
};

struct LaunchOptions {
  // What the program sees as its arguments; argv[0] is its name. Empty: the
  // path (or "program" for an image) alone.
  std::vector<std::string> argv;
  // The executable: a path, or the image when one is given (path ignored).
  std::string path;
  const Image* image = nullptr;
  // A path without "/" is looked up in PATH as execvp does (the system
  // default when PATH is unset; "permission denied" when a candidate
  // existed but none ran).
  bool searchPath = false;
  // The working directory; empty: ours.
  std::string dir;
  // "NAME=value" entries; nullopt: our environment.
  std::optional<std::vector<std::string>> env;
  // The child's descriptors; every one not named here is closed (standard
  // input, output and error included).
  std::vector<FdMapping> fds;
  // A process group of its own, led by the child: signals to our group do
  // not reach it, and StopGroup reaches everything that stays in its group.
  bool ownGroup = false;

  // Containment hooks, applied in the child before its program runs.
  // The child is the subreaper of its descendants: a process below it that
  // loses its parent stays below it (Linux).
  bool holdDescendants = false;
  // The child is killed when its parent (the thread that launched it) ends,
  // and does not start at all when the parent already ended (Linux).
  bool endWithParent = false;
  // A cgroup v2 "cgroup.procs" descriptor that the child joins first; when
  // the kernel refuses, the child runs where it is (Linux).
  int cgroupProcs = -1;
};

// Which step of a launch failed: preparing it (descriptors, the fork), the
// working directory, or the program itself (including its lookup in PATH
// and the containment hooks).
enum class LaunchStep { Prepare, Directory, Program };

struct LaunchFailure {
  LaunchStep step = LaunchStep::Prepare;
  std::error_code code;  // the system's error
};

// Starts the program; its id, which the caller must reap with Wait.
std::expected<ProcessId, LaunchFailure> Launch(const LaunchOptions& options);

// How a process ended: its exit code when it exited, else the number of the
// signal that ended it (as reported to the user).
struct ExitStatus {
  int code = -1;
  int signal = 0;
};

// Waits for the child to end and reaps it: its id is free afterwards.
Result<ExitStatus> Wait(ProcessId child);
// Waits for the child to end without reaping it; false when it is no child
// of ours (or already reaped).
bool AwaitEnd(ProcessId child);
// True when the child has ended and has not yet been reaped.
bool HasEnded(ProcessId child);
// A descriptor that becomes readable once the process has ended (for poll),
// or -1 where the system has none (Windows); the caller closes it.
int EndWatch(ProcessId id);

// Stops the process, or every process of the group that id leads. True when
// the request was delivered. On Windows Terminate ends the process as Kill
// does (a process without a console of ours gets no request to end), Wait
// then reports signal 15 or 9, and a group is the child's Job. Signal only ids that cannot have been freed:
// children not yet reaped, or groups that such a child leads.
bool Stop(ProcessId id, StopAction action);
bool StopGroup(ProcessId group, StopAction action);

}  // namespace ostrel::process
