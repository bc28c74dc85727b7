// Linux: waiting for children (waitid, waitpid), watching any process's end
// (pidfd) and stopping processes and groups (kill).
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/launch.h"
#include "core/process/proctree_linux.h"

namespace ostrel::process {

int proctree::signalNumber(StopAction a) { return a == StopAction::Kill ? SIGKILL : SIGTERM; }

// Reaps the child, after which its id may be reused. Only one field is set: exit 3 gives code 3, a
// SIGKILL gives signal 9.
Result<ExitStatus> Wait(ProcessId child) {
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(static_cast<pid_t>(child), &status, 0);
    if (w == child) break;
    if (w < 0 && errno == EINTR) continue;
    return fail(Error::fromErrno(w < 0 ? errno : ECHILD));
  }
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// WNOWAIT leaves the ended child unreaped, so its id stays reserved and Wait can still collect the
// status.
bool AwaitEnd(ProcessId child) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool HasEnded(ProcessId child) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0, so
  // it has to be compared.
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// The caller owns the returned descriptor and must close it; -1 means failure.
int EndWatch(ProcessId id) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0)); }

bool Stop(ProcessId id, StopAction action) { return ::kill(static_cast<pid_t>(id), proctree::signalNumber(action)) == 0; }

// A negative id makes kill address the whole process group.
bool StopGroup(ProcessId group, StopAction action) {
  return ::kill(-static_cast<pid_t>(group), proctree::signalNumber(action)) == 0;
}

}  // namespace ostrel::process
