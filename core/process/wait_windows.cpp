// Windows: the child table, waiting for children and stopping them and their
// Jobs. There is no request to end that reaches a process without a console
// of ours, so Terminate ends the process as Kill does; Wait reports which one
// we asked for, as the signal number the POSIX form would show.
#include <windows.h>

#include <map>

#include "core/process/children_windows.h"
#include "core/process/job_windows.h"
#include "core/process/launch.h"
#include "core/sync/mutex.h"

namespace ostrel::process {

namespace children {
namespace {

struct Table {
  sync::Mutex mu;
  std::map<ProcessId, Child> entries GUARDED_BY(mu);
};

// Process-wide like the system's own table of a process's children.
Table& table() {
  static auto* t = new Table();
  return *t;
}

HANDLE duplicate(HANDLE h) {
  HANDLE out = nullptr;
  if (!h || !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return out;
}

}  // namespace

void Add(ProcessId id, Child child) {
  Table& t = table();
  sync::Lock lock(t.mu);
  t.entries[id] = child;
}

std::optional<View> Find(ProcessId id) {
  Table& t = table();
  sync::Lock lock(t.mu);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return std::nullopt;
  View v;
  v.process.reset(duplicate(it->second.process));
  v.job.reset(duplicate(it->second.job));
  return v;
}

void MarkStopped(ProcessId id, int signal) {
  Table& t = table();
  sync::Lock lock(t.mu);
  auto it = t.entries.find(id);
  if (it != t.entries.end() && it->second.stoppedBy == 0) it->second.stoppedBy = signal;
}

std::optional<Child> Take(ProcessId id) {
  Table& t = table();
  sync::Lock lock(t.mu);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return std::nullopt;
  Child c = it->second;
  t.entries.erase(it);
  return c;
}

}  // namespace children

namespace {

int signalNumber(StopAction a) { return a == StopAction::Kill ? 9 : 15; }

}  // namespace

Result<ExitStatus> Wait(ProcessId child) {
  auto view = children::Find(child);
  if (!view || !view->process.valid()) return fail(Error::fromErrno(ECHILD));
  if (::WaitForSingleObject(view->process.get(), INFINITE) != WAIT_OBJECT_0) return fail(platform::win::LastError());
  auto c = children::Take(child);
  if (!c) return fail(Error::fromErrno(ECHILD));  // reaped by another caller meanwhile
  DWORD code = 0;
  ::GetExitCodeProcess(c->process, &code);
  ::CloseHandle(c->process);
  // The Job goes with its leader: whatever the child left running ends now
  // (kill on close).
  if (c->job) ::CloseHandle(c->job);
  ExitStatus s;
  if (c->stoppedBy != 0 && code == children::kStoppedExitCode) {
    s.signal = c->stoppedBy;
  } else {
    s.code = static_cast<int>(code);
  }
  return s;
}

bool AwaitEnd(ProcessId child) {
  auto view = children::Find(child);
  return view && view->process.valid() && ::WaitForSingleObject(view->process.get(), INFINITE) == WAIT_OBJECT_0;
}

bool HasEnded(ProcessId child) {
  auto view = children::Find(child);
  return view && view->process.valid() && ::WaitForSingleObject(view->process.get(), 0) == WAIT_OBJECT_0;
}

// Windows has no descriptor that becomes readable when a process ends.
int EndWatch(ProcessId) { return -1; }

bool Stop(ProcessId id, StopAction action) {
  auto view = children::Find(id);
  if (!view || !view->process.valid()) return false;
  children::MarkStopped(id, signalNumber(action));
  return ::TerminateProcess(view->process.get(), children::kStoppedExitCode) != 0;
}

bool StopGroup(ProcessId group, StopAction action) {
  auto view = children::Find(group);
  if (!view || !view->job.valid()) return false;
  children::MarkStopped(group, signalNumber(action));
  return ::TerminateJobObject(view->job.get(), children::kStoppedExitCode) != 0;
}

int GroupProcesses(ProcessId leader) {
  auto view = children::Find(leader);
  if (!view || !view->job.valid()) return -1;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(view->job.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
    return -1;
  return static_cast<int>(info.ActiveProcesses);
}

}  // namespace ostrel::process
