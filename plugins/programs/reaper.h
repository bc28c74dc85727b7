// Holding the tasks' processes together: nothing a task's program starts
// may outlive the task, however it leaves the program's process group or
// session (setsid, double forks, daemons).
//
// Two rules make every such process findable. Each program is the child
// subreaper of what it starts (spawn.h), so while it runs its descendants
// stay below it, whatever they do: they are the task's, and a cancel or
// time-out stops all of them (stopTask). And the plugin is the child
// subreaper of its tasks, so once a program has ended whatever it left
// behind comes to the plugin: every child of the plugin that is not a
// running task's program is such a leftover, and killStrays ends it with
// everything below it.
//
// Linux (reaper_linux.cpp). Thread safety: the functions may run on any
// thread; killStrays must not race with a start of a task (the caller keeps
// the set of programs under a lock held across both).
#pragma once

#include <set>
#include <vector>

#include "core/errors/error.h"
#include "core/process/launch.h"

namespace ostrel::plugins::programs {

// Makes this process the child subreaper of its descendants.
Result<> becomeReaper();

// Stops the program's process group and every process below the program
// (not the program itself, unless it is in its group).
void stopTask(process::ProcessId program, process::StopAction action);

// Kills every child of this process that is not in programs, and everything
// below it. Returns the ids of those children, for the caller to reap.
std::vector<process::ProcessId> killStrays(const std::set<process::ProcessId>& programs);

}  // namespace ostrel::plugins::programs
