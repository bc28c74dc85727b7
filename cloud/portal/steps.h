// Runs sequences of commands on plugin bases for the portal's own work (test
// runs, the assistant's checks): each sequence queues its commands as jobs
// one after another on one base, waits for each to end and reports every
// step.
//
// One worker thread serves every sequence, so no server thread waits for a
// job. The worker reads the jobs it waits for from the store when woken
// (wake(): the store announced that jobs ended, on any instance of a shared
// database) and when a sequence is submitted, and every pollInterval in case
// an announcement was lost (a dropped database connection).
//
// A step's state: "ok"; the reply's code where it names a known condition
// ("permission_denied", "desktop_unavailable", "device_unavailable", and
// "plugin_disabled" as "permission_denied"); "device_unavailable" when the
// base is unknown, offline or without an active consent, or the job was
// cancelled or expired unclaimed; "unavailable" for any other failed reply or
// no reply in time.
//
// Thread safety: submit() and close() may be called from any thread.
// Callbacks run on the worker thread, never under the runner's lock; they may
// call submit() (it only queues) but must not block for long: every other
// sequence waits meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/log/log.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::portal {

struct StepOptions {
  int64_t jobLifetime = 2 * 60 * 1000;  // a step's job `expires`
  int64_t onlineWithin = 60 * 1000;     // a base seen longer ago is offline
  // After expires, how long a claimed job may still bring its reply.
  int64_t replyGrace = 30 * 1000;
  std::chrono::milliseconds pollInterval{5000};
};

struct StepResult {
  std::string op;
  std::string job;        // the job id; empty when no job was queued
  std::string jobStatus;  // the job's final status; empty without a job
  std::string state;      // see above
  std::string reply;      // the stored reply JSON (no image bytes); may be empty
  int64_t started = 0;
  int64_t finished = 0;
};

struct Sequence {
  std::string actor;   // the operator the jobs are queued for
  std::string action;  // the audit action: "run" or "assistant"
  std::string peer;
  std::vector<std::string> ops;
  // Called when a step's job was queued (job set, state empty) and when it
  // ended; index is the step's place in ops.
  std::function<void(size_t index, const StepResult& step, bool ended)> onStep;
  // Called once after the last step.
  std::function<void()> onDone;
};

class StepRunner {
 public:
  // store, clock and logger must outlive the runner.
  StepRunner(store::Store& store, Clock& clock, log::Logger& logger, StepOptions options = {});
  ~StepRunner();
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;

  void submit(Sequence s);
  // Jobs ended somewhere: the worker reads the jobs it waits for now.
  void wake();
  // Stops the worker; sequences still under way get no further callbacks.
  void close();

 private:
  struct Active {
    Sequence seq;
    size_t next = 0;
    StepResult current;
    int64_t deadline = 0;
    bool waiting = false;
  };
  void loop();
  // Advances one sequence; true while it has work left.
  bool advance(Active& a);
  void startStep(Active& a);
  void endStep(Active& a, StepResult r);

  store::Store& store_;
  Clock& clock_;
  log::Logger& logger_;
  const StepOptions options_;

  // mu_ guards incoming_, woken_ and closed_. It is a leaf lock: never held
  // while calling the store or a callback.
  sync::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Sequence> incoming_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Active>> active_;  // worker thread only
  std::thread worker_;
};

// The state of a step from its job's final status and reply.
std::string stepState(const std::string& jobStatus, const std::string& reply);

}  // namespace ostrel::cloud::portal
