// Containment of plugin processes: a plugin and everything it starts end
// together, whatever they do (start new sessions or process groups, fork
// twice, leave orphans behind), when the host stops the plugin, when the
// plugin ends on its own, and when the host itself ends, even by SIGKILL.
//
// Linux (containment_linux.cpp): a keeper process (keeper_linux.cpp) per
// plugin starts the plugin and is the child subreaper of everything below
// it; the host holds the only writing end of the keeper's lifeline pipe,
// whose end (host closes it, or dies) makes the keeper kill every process
// of the plugin and exit. Where this process may create cgroups below its
// own cgroup v2 group (a group delegated to the user, such as a systemd user
// scope, or any group for root), the plugin also runs in a group of its own
// and is killed through "cgroup.kill": atomic, and effective even if the
// keeper is gone, and on processes that changed their user (sudo). Without
// a cgroup everything holds as long as the keeper lives, for the processes
// this user may signal: a process that kills the keeper outright (same user)
// lets the plugin's other processes go (the plugin itself dies with its
// keeper), and one that changed its user is left to end by itself.
// Windows (containment_windows.cpp): the launcher starts the plugin in a Job
// object of its own with kill-on-close, whose handle plays the lifeline: the
// system ends every process of the Job when the Job is closed, also when the
// host itself ends in any way. Nothing below the plugin can leave the Job.
//
// Thread safety: a Containment belongs to one owner (its methods are called
// from one thread at a time); its wait task only touches the exit state,
// under an internal leaf mutex.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/errors/error.h"
#include "core/process/launch.h"

namespace ostrel::plugin {

struct ContainmentOptions {
  // Give each plugin a cgroup v2 group of its own when this process may make
  // one below its own group; otherwise, and when false, the process tree
  // alone holds the plugin's processes together.
  bool cgroup = true;
};

// What to start inside a containment.
struct Program {
  std::string path;                      // an absolute path to execute; empty: the image below
  const process::Image* image = nullptr;  // the executable, when path is empty
  std::string dir;                       // the working directory
  int in = -1;                           // becomes the program's standard input
  int out = -1;                          // becomes its standard output (standard error is /dev/null)
};

class Containment {
 public:
  // Starts the program, with no arguments, the application's environment,
  // in a process group of its own, inside a new containment. Fails with the
  // system's error of the step that failed (the exec included).
  static Result<std::unique_ptr<Containment>> start(const Program& program, const ContainmentOptions& options);

  // Ends everything (end with the default grace) if that has not happened.
  ~Containment();
  Containment(const Containment&) = delete;
  Containment& operator=(const Containment&) = delete;

  // The program's process id.
  process::ProcessId pid() const { return pid_; }
  // The cgroup directory holding the program, or "" when none does.
  const std::string& cgroup() const { return cgroup_; }

  // True once the program and everything it started have ended: noticed as
  // soon as it happens, by a wait task.
  bool ended() const;
  // Waits until ended or d has passed; returns ended().
  bool waitEnded(std::chrono::milliseconds d) const;

  // Ends the program and everything it started, and waits up to grace for
  // that; then kills them by force (the keeper, and the cgroup when there is
  // one) and waits a moment more. Whatever outlives that is reaped by the
  // wait task when it finally ends. Idempotent.
  void end(std::chrono::milliseconds grace = std::chrono::seconds(4));

 private:
  struct ExitState;
  Containment(process::ProcessId pid, process::ProcessId keeper, int lifeline, int cgroupKill, std::string cgroup);

  process::ProcessId pid_;     // the program
  process::ProcessId keeper_;  // the process this object waits for
  int lifeline_;               // writing end of the keeper's lifeline; -1 once closed
  int cgroupKill_;             // "cgroup.kill" of the program's cgroup, or -1
  std::string cgroup_;
  std::shared_ptr<ExitState> exit_;
  std::thread waiter_;  // the wait task
  bool endDone_ = false;
};

}  // namespace ostrel::plugin
