// The programs a plugin has started, each a task: started with its time
// limit, watched by a thread of its own until it ends, polled, cancelled and
// forgotten.
//
// A task is a program and everything it starts (reaper.h), whatever process
// group or session that joins. Its supervisor thread collects the output of
// both streams (bounded, see Output), waits for the program, enforces the
// time limit and carries out a cancel: SIGTERM to all of the task, SIGKILL
// 3 s later (on Windows, where nothing asks a program without a console to
// end, its Job is terminated at once and the task reports signal 15). When the program itself has ended, whatever it
// left behind is killed as well, so a task never outlives its program. When the plugin ends, its tasks end with it: the
// destructor kills them, and a plugin killed outright takes its programs along (each dies with it), their leftovers
// being ended by the plugin's host.
//
// Finished tasks are kept for kRetention after they end, at most kMaxFinished
// of them (the oldest go first); at most kMaxRunning run at once.
//
// Thread safety: all methods may be called from any thread. Lock order: mu_
// (the table) before a Task's mu (its state) and before programsMu_;
// sweepMu_ before programsMu_; supervisor threads take their own task's mu,
// and sweepMu_ and programsMu_, never two of them but in that order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/context/clock.h"
#include "core/modules/testcontrolwire/wire.h"
#include "core/sync/mutex.h"
#include "plugins/programs/output.h"
#include "plugins/programs/spawn.h"
#include "plugins/programs/taskio.h"

namespace ostrel::plugins::programs {

inline constexpr int64_t kDefaultTimeoutSeconds = 120;
inline constexpr int64_t kMaxTimeoutSeconds = 1800;
inline constexpr size_t kMaxRunning = 16;
inline constexpr size_t kMaxFinished = 64;
inline constexpr std::chrono::minutes kRetention{10};
inline constexpr std::chrono::seconds kKillGrace{3};

inline constexpr const char* kCodeUnknownTask = "unknown_task";

enum class State { running, exited, killed, timeout };
const char* stateName(State s);

// What a task looks like at one moment.
struct Snapshot {
  std::string id;
  process::ProcessId pid = 0;
  State state = State::running;
  int exitCode = -1;  // when it exited normally
  int signal = 0;     // when a signal ended it
  int64_t durationMs = 0;
  Output::Rendered out, err;
};

// The reply data of a snapshot, a JSON object; withId adds the task id.
std::string snapshotData(const Snapshot& s, bool withId);

class Tasks {
 public:
  // clock dates the retention of finished tasks. The process should be the
  // child subreaper of its descendants (becomeReaper), or a program's
  // leftovers escape to the next one above; and it must start no children
  // of its own besides the tasks' programs, which are the only ones that a
  // sweep leaves alive.
  explicit Tasks(Clock& clock) : clock_(clock) {}
  // Kills every running task and waits for its supervisor.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts c.program; returns the task id, or an error with a StartFailure.
  Result<std::string> start(const testcontrolwire::ComputerCommand& c);
  // Waits until the task ends or `wait` has passed; nullopt for an unknown id.
  std::optional<Snapshot> wait(const std::string& id, std::chrono::milliseconds wait);
  std::optional<Snapshot> snapshot(const std::string& id) { return wait(id, std::chrono::milliseconds(0)); }
  // Ends the task's group (SIGTERM, then SIGKILL after kKillGrace); a finished
  // task is left as it is. Returns its snapshot, nullopt for an unknown id.
  std::optional<Snapshot> cancel(const std::string& id);
  // Drops a task that has ended.
  void forget(const std::string& id);

 private:
  struct Task;
  void supervise(Task& t);
  // Drops finished tasks past their retention or beyond kMaxFinished.
  // Requires mu_.
  void prune() REQUIRES(mu_);
  // Kills and reaps every child of this process that is no running task's
  // program, with everything below it: what ended programs left behind.
  void sweep();

  Clock& clock_;
  sync::Mutex mu_;  // guards tasks_ (the map, not the tasks' states)
  std::map<std::string, std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
  // The programs started and not yet reaped: children of this process that
  // are no leftovers. A program joins before any sweep can see it and leaves
  // as it is reaped, both under the lock, so that a sweep never takes a
  // program for a leftover, not even one that reuses a freed id.
  sync::Mutex programsMu_;
  std::set<process::ProcessId> programs_ GUARDED_BY(programsMu_);
  sync::Mutex sweepMu_;  // one sweep at a time
};

}  // namespace ostrel::plugins::programs
