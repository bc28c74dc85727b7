// Windows: a task's program runs in a Job object that holds everything it
// starts (no breakaway is allowed), so the Job is the whole task: stopping
// it ends them all, and when the program is reaped the launcher closes the
// Job's last handle, which kills whatever is still in it. Nothing can leave
// a task for this process to sweep up.
#include "plugins/programs/reaper.h"

namespace ostrel::plugins::programs {

Result<> becomeReaper() { return {}; }

void stopTask(process::ProcessId program, process::StopAction action) {
  // Terminate and Kill both end the Job at once: a program without a
  // console of ours has no request to end that it would receive.
  process::StopGroup(program, action);
}

std::vector<process::ProcessId> killStrays(const std::set<process::ProcessId>&) { return {}; }

}  // namespace ostrel::plugins::programs
