// The programs a plugin has started, each a task: started with its time
// limit, watched by a thread of its own until it ends, polled, cancelled and
// forgotten.
//
// A task is one process group. Its supervisor thread collects the output of
// both streams (bounded, see Output), waits for the program, enforces the
// time limit and carries out a cancel: SIGTERM to the whole group, SIGKILL 3 s
// later. When the program itself has ended, whatever it left behind in its
// group is killed as well, so a task never outlives its program.
//
// Finished tasks are kept for kRetention after they end, at most kMaxFinished
// of them (the oldest go first); at most kMaxRunning run at once.
//
// Thread safety: all methods may be called from any thread. Lock order: mu_
// (the table) before a Task's mu (its state); supervisor threads take only
// their own task's mu.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context/clock.h"
#include "core/modules/testcontrolwire/wire.h"
#include "plugins/programs/guardian.h"
#include "plugins/programs/output.h"
#include "plugins/programs/spawn.h"

namespace ostrel::plugins::programs {

inline constexpr int64_t kDefaultTimeoutSeconds = 120;
inline constexpr int64_t kMaxTimeoutSeconds = 1800;
inline constexpr size_t kMaxRunning = 16;
inline constexpr size_t kMaxFinished = 64;
inline constexpr std::chrono::minutes kRetention{10};
inline constexpr std::chrono::seconds kKillGrace{3};

inline constexpr const char* kCodeTooMany = "too_many_tasks";
inline constexpr const char* kCodeUnknownTask = "unknown_task";

enum class State { running, exited, killed, timeout };
const char* stateName(State s);

// What a task looks like at one moment.
struct Snapshot {
  std::string id;
  pid_t pid = 0;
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
  // guardian may be null (then nothing outlives a killed plugin's tasks
  // guard); clock dates the retention of finished tasks.
  Tasks(Clock& clock, Guardian* guardian) : clock_(clock), guardian_(guardian) {}
  // Kills every running task and waits for its supervisor.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts c.program; returns the task id.
  std::expected<std::string, StartFailure> start(const testcontrolwire::ComputerCommand& c);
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
  void prune();

  Clock& clock_;
  Guardian* guardian_;
  std::mutex mu_;  // guards tasks_ (the map, not the tasks' states)
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

}  // namespace ostrel::plugins::programs
