// Windows: the table of our children that are not yet reaped. A Windows
// process id is freed as soon as the process has ended and no handle to it
// remains, so the launcher keeps each child's handle (and its Job's) here
// until Wait reaps it: that is what keeps "a child's id names it until it is
// reaped" true, as the kernel's child table does on POSIX. Internal to the
// module.
//
// Thread safety: every function may run on any thread; the table's mutex is a
// leaf (nothing is called while it is held but handle duplication).
#pragma once

#include <windows.h>

#include <optional>

#include "core/platform/windows_text.h"
#include "core/process/launch.h"

namespace ostrel::process::children {

// The exit code of a process we stopped: STATUS_CONTROL_C_EXIT, how Windows
// reports an interrupted program.
constexpr DWORD kStoppedExitCode = 0xC000013A;

struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null when the child has no Job of its own
  int stoppedBy = 0;     // 15 or 9 once we stopped it
};

// Handles of a child, duplicated for one caller (closed with the object).
struct View {
  platform::win::Handle process;
  platform::win::Handle job;
};

// Takes over the handles of a new child.
void Add(ProcessId id, Child child);
// Copies of the child's handles, if it is ours and not yet reaped.
std::optional<View> Find(ProcessId id);
// Records that we stopped the child with the given signal number (the first
// one counts).
void MarkStopped(ProcessId id, int signal);
// Removes the child from the table; the caller closes its handles.
std::optional<Child> Take(ProcessId id);

}  // namespace ostrel::process::children
