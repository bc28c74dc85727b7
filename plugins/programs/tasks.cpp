#include "plugins/programs/tasks.h"

#include <algorithm>
#include <vector>

#include "core/json/json.h"
#include "core/modules/testcontrolwire/id.h"
#include "plugins/programs/reaper.h"
#include "core/sync/mutex.h"

namespace ostrel::plugins::programs {

namespace {

using Steady = std::chrono::steady_clock;

// After the program has ended, output still in flight is read for at most
// this long; whatever it left behind is killed at once, but a process it
// handed the pipes to outside the task's reach could hold them open.
constexpr std::chrono::milliseconds kDrain{200};

}  // namespace

const char* stateName(State s) {
  switch (s) {
    case State::running: return "running";
    case State::exited: return "exited";
    case State::killed: return "killed";
    case State::timeout: return "timeout";
  }
  return "";
}

std::string snapshotData(const Snapshot& s, bool withId) {
  json::Value v = json::Value::object();
  v["state"] = stateName(s.state);
  if (withId) v["id"] = s.id;
  v["pid"] = s.pid;
  if (s.state != State::running && s.signal == 0) v["exit_code"] = s.exitCode;
  if (s.signal != 0) v["signal"] = s.signal;
  v["duration_ms"] = s.durationMs;
  v["stdout"] = s.out.text;
  v["stderr"] = s.err.text;
  if (s.out.cut) v["stdout_cut"] = s.out.cut;
  if (s.err.cut) v["stderr_cut"] = s.err.cut;
  return json::dump(v);
}

struct Tasks::Task {
  explicit Task(TaskIo i) : io(std::move(i)) {}
  std::string id;
  process::ProcessId pid = 0;
  TaskIo io;  // the program's streams and end, and the wake-up for a cancel or shutdown
  Steady::time_point started, deadline;
  std::thread thread;

  sync::Mutex mu;  // guards the fields below; taken after Tasks::mu_
  std::condition_variable cv;
  State state GUARDED_BY(mu) = State::running;
  bool cancel GUARDED_BY(mu) = false;
  int exitCode GUARDED_BY(mu) = -1;
  int signal GUARDED_BY(mu) = 0;
  Steady::time_point ended GUARDED_BY(mu);
  int64_t endedAt GUARDED_BY(mu) = 0;  // Clock milliseconds
  Output outText, errText;

  Snapshot snapshot() REQUIRES(mu) {
    Snapshot s;
    s.id = id;
    s.pid = pid;
    s.state = state;
    s.exitCode = exitCode;
    s.signal = signal;
    auto end = state == State::running ? Steady::now() : ended;
    s.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - started).count();
    s.out = outText.text();
    s.err = errText.text();
    return s;
  }
};

Tasks::~Tasks() {
  sync::Lock lock(mu_);
  for (auto& [id, t] : tasks_) {
    {
      sync::Lock tl(t->mu);
      if (t->state == State::running) {
        t->cancel = true;
        stopTask(t->pid, process::StopAction::Kill);
      }
    }
    t->io.wake();
  }
  for (auto& [id, t] : tasks_) {
    if (t->thread.joinable()) t->thread.join();
  }
}

Result<std::string> Tasks::start(const testcontrolwire::ComputerCommand& c) {
  if (c.program.empty()) return fail(Error::of(StartFailure::badRequest, "program required"));
  if (c.timeout_seconds < 0 || c.timeout_seconds > kMaxTimeoutSeconds) {
    return fail(Error::of(StartFailure::badRequest, "timeout_seconds must be 0-1800"));
  }
  std::string dir = c.directory.empty() ? defaultDirectory() : c.directory;
  sync::Lock lock(mu_);
  prune();
  size_t running = 0;
  for (auto& [id, t] : tasks_) {
    sync::Lock tl(t->mu);
    if (t->state == State::running) running++;
  }
  if (running >= kMaxRunning) {
    return fail(Error::of(StartFailure::tooMany, "at most 16 programs run at once"));
  }
  auto io = TaskIo::make();
  if (!io) return fail(Error::tagged(StartFailure::startFailed, io.error()));
  Result<Spawned> spawned;
  {
    sync::Lock lp(programsMu_);
    spawned = programs::start(c.program, c.args, dir);
    if (spawned) programs_.insert(spawned->pid);
  }
  if (!spawned) return std::unexpected(spawned.error());
  auto t = std::make_shared<Task>(std::move(*io));
  t->id = testcontrolwire::NewID();
  t->pid = spawned->pid;
  t->io.attach(spawned->pid, spawned->out, spawned->err);
  t->started = Steady::now();
  t->deadline = t->started + std::chrono::seconds(c.timeout_seconds ? c.timeout_seconds : kDefaultTimeoutSeconds);
  Task& ref = *t;
  t->thread = std::thread([this, &ref] { supervise(ref); });
  tasks_.emplace(t->id, t);
  return t->id;
}

void Tasks::supervise(Task& t) {
  bool reaped = false, terminating = false, killed = false;
  State reason = State::exited;
  process::ExitStatus status{.code = 0, .signal = 0};  // as reported should the loop end before the reap
  Steady::time_point killAt{}, drainUntil{};
  Output* sinks[2] = {&t.outText, &t.errText};
  auto sink = [&](int stream, std::string_view data) {
    sync::Lock lock(t.mu);
    sinks[stream]->append(data);
  };

  auto terminate = [&](State why) {
    terminating = true;
    reason = why;
    stopTask(t.pid, process::StopAction::Terminate);
    killAt = Steady::now() + kKillGrace;
  };

  while (!reaped || t.io.open(0) || t.io.open(1)) {
    auto now = Steady::now();
    if (reaped && now >= drainUntil) break;
    if (!reaped) {
      if (!terminating && now >= t.deadline) terminate(State::timeout);
      if (terminating && !killed && now >= killAt) {
        stopTask(t.pid, process::StopAction::Kill);
        killed = true;
      }
    }
    Steady::time_point next = Steady::time_point::max();
    if (!reaped && !terminating) next = t.deadline;
    if (!reaped && terminating && !killed) next = killAt;
    if (reaped) next = drainUntil;
    int timeout = -1;
    if (next != Steady::time_point::max()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    TaskIo::Events ev = t.io.wait(timeout, !reaped, sink);
    if (ev.failed) break;
    if (ev.woken) {
      bool cancel;
      {
        sync::Lock lock(t.mu);
        cancel = t.cancel;
      }
      if (cancel && !terminating && !reaped) terminate(State::killed);
    }
    if (ev.ended) {
      // The program is a zombie until reaped, so its id still names its
      // group: kill what is left in the group first, then reap it. What it
      // left elsewhere has come to this process and is swept.
      if (process::HasEnded(t.pid)) {
        process::StopGroup(t.pid, process::StopAction::Kill);
        {
          sync::Lock lp(programsMu_);
          if (auto s = process::Wait(t.pid)) {
            status = *s;
            programs_.erase(t.pid);
            reaped = true;
          }
        }
        if (reaped) {
          sweep();
          drainUntil = Steady::now() + kDrain;
        }
      }
    }
  }
  t.io.close();

  sync::Lock lock(t.mu);
  t.state = terminating ? reason : State::exited;
  t.exitCode = status.code;
  t.signal = status.signal;
  t.ended = Steady::now();
  t.endedAt = clock_.nowMillis();
  t.cv.notify_all();
}

void Tasks::sweep() {
  sync::Lock one(sweepMu_);
  for (;;) {
    std::vector<process::ProcessId> strays;
    {
      sync::Lock lp(programsMu_);
      strays = killStrays(programs_);
    }
    if (strays.empty()) return;
    // Killed, so these return at once; what they had below them comes to
    // this process and is found by the next round.
    for (process::ProcessId p : strays) (void)process::Wait(p);
  }
}

std::optional<Snapshot> Tasks::wait(const std::string& id, std::chrono::milliseconds wait) {
  std::shared_ptr<Task> t;
  {
    sync::Lock lock(mu_);
    prune();
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    t = it->second;
  }
  sync::UniqueLock lock(t->mu);
  t->cv.wait_for(lock.native(), wait, [&]() REQUIRES(t->mu) { return t->state != State::running; });
  return t->snapshot();
}

std::optional<Snapshot> Tasks::cancel(const std::string& id) {
  std::shared_ptr<Task> t;
  {
    sync::Lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    t = it->second;
  }
  {
    sync::Lock lock(t->mu);
    if (t->state == State::running) t->cancel = true;
  }
  t->io.wake();
  // The group has kKillGrace to end before SIGKILL; answer with the end.
  return wait(id, kKillGrace + std::chrono::seconds(2));
}

void Tasks::forget(const std::string& id) {
  std::shared_ptr<Task> t;
  {
    sync::Lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    {
      sync::Lock tl(it->second->mu);
      if (it->second->state == State::running) return;
    }
    t = std::move(it->second);
    tasks_.erase(it);
  }
  if (t->thread.joinable()) t->thread.join();
}

void Tasks::prune() {
  int64_t now = clock_.nowMillis();
  int64_t keep = std::chrono::duration_cast<std::chrono::milliseconds>(kRetention).count();
  std::vector<std::pair<int64_t, std::string>> finished;
  std::vector<std::shared_ptr<Task>> gone;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    Task& t = *it->second;
    sync::UniqueLock tl(t.mu);
    if (t.state != State::running && now - t.endedAt >= keep) {
      tl.unlock();
      gone.push_back(std::move(it->second));
      it = tasks_.erase(it);
      continue;
    }
    if (t.state != State::running) finished.emplace_back(t.endedAt, it->first);
    ++it;
  }
  if (finished.size() > kMaxFinished) {
    std::sort(finished.begin(), finished.end());
    for (size_t i = 0; i + kMaxFinished < finished.size(); i++) {
      auto it = tasks_.find(finished[i].second);
      gone.push_back(std::move(it->second));
      tasks_.erase(it);
    }
  }
  for (auto& t : gone) {
    // Finished: the supervisor has returned or is about to.
    if (t->thread.joinable()) t->thread.join();
  }
}

}  // namespace ostrel::plugins::programs
