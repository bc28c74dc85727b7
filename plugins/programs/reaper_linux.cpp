#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/proctree_linux.h"
#include "plugins/programs/reaper.h"

namespace ostrel::plugins::programs {

namespace proctree = process::proctree;

Result<> becomeReaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail(Error::fromErrno(errno));
  return {};
}

void stopTask(process::ProcessId program, process::StopAction action) {
  // The tree is read first: once the program ends, what it started is handed
  // to this process and is no longer found below it. The program's group is
  // stopped before the rest, so that a program waiting for its children
  // cannot see them end and exit on its own before its own signal lands.
  auto below = proctree::descendants(proctree::snapshot(), static_cast<pid_t>(program));
  process::StopGroup(program, action);  // the program is a zombie at worst: its id still names the group
  int sig = proctree::signalNumber(action);
  for (const auto& d : below) {
    if (d.state != 'Z') proctree::signal(d, sig);
  }
}

std::vector<process::ProcessId> killStrays(const std::set<process::ProcessId>& programs) {
  pid_t self = ::getpid();
  auto all = proctree::snapshot();
  std::vector<process::ProcessId> strays;
  for (const auto& p : all) {
    if (p.ppid != self || programs.count(p.pid)) continue;
    for (const auto& d : proctree::descendants(all, p.pid)) {
      if (d.state != 'Z') proctree::signal(d, SIGKILL);
    }
    process::Stop(p.pid, process::StopAction::Kill);  // a child of ours: its id is ours until we reap it
    strays.push_back(p.pid);
  }
  return strays;
}

}  // namespace ostrel::plugins::programs
