#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/plugin/proctree.h"
#include "plugins/programs/reaper.h"

namespace ostrel::plugins::programs {

namespace proctree = plugin::proctree;

Result<> becomeReaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail(Error::fromErrno(errno));
  return {};
}

void signalTask(pid_t program, int sig) {
  // The tree is read first: once the program ends, what it started is handed
  // to this process and is no longer found below it. The program's group is
  // signalled before the rest, so that a program waiting for its children
  // cannot see them end and exit on its own before its own signal lands.
  auto below = proctree::descendants(proctree::snapshot(), program);
  ::kill(-program, sig);  // the program is a zombie at worst: its id still names the group
  for (const auto& d : below) {
    if (d.state != 'Z') proctree::signal(d, sig);
  }
}

std::vector<pid_t> killStrays(const std::set<pid_t>& programs) {
  pid_t self = ::getpid();
  auto all = proctree::snapshot();
  std::vector<pid_t> strays;
  for (const auto& p : all) {
    if (p.ppid != self || programs.count(p.pid)) continue;
    for (const auto& d : proctree::descendants(all, p.pid)) {
      if (d.state != 'Z') proctree::signal(d, SIGKILL);
    }
    ::kill(p.pid, SIGKILL);  // a child of ours: its id is ours until we reap it
    strays.push_back(p.pid);
  }
  return strays;
}

}  // namespace ostrel::plugins::programs
