// Windows only: what the Job object of a child started in a group of its own
// (LaunchOptions::ownGroup, holdDescendants or endWithParent) can tell.
//
// Thread safety: may be called from any thread.
#pragma once

#include "core/process/launch.h"

namespace ostrel::process {

// How many processes of leader's Job are still running (the leader included
// until it has ended): 0 once all have ended, -1 when leader is no child of
// ours with a Job (or it has been reaped).
int GroupProcesses(ProcessId leader);

}  // namespace ostrel::process
