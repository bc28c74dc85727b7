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
  proctree::signalDescendants(program, sig);
  ::kill(-program, sig);  // the program is a zombie at worst: its id still names the group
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
