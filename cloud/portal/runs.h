// Test runs: a plan of operations run on each chosen base, step after step,
// with a JSON report of every step. Runs live in the store, so their list
// and reports survive a restart; a run whose runner is gone (the process
// restarted) is failed with a reason instead of staying "running".
//
// Plans: "platform" (computer.info, plugin.list, computer.capture) and
// "diagnostic" (status, peers, channels, ui.state). A run is "complete"
// when every step ended "ok", else "failed".
//
// A run's live record is shared by its sequences (one per base) and touched
// only on the step runner's worker thread after submission, so it needs no
// lock of its own.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <string>

#include "cloud/portal/steps.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/http/message.h"
#include "core/log/log.h"

namespace ostrel::cloud::portal {

inline constexpr size_t kMaxRunPeers = 16;
inline constexpr size_t kRunListLimit = 100;
inline constexpr const char* kRunInterrupted = "interrupted: the service stopped while the run was in progress";

class Runs {
 public:
  Runs(store::Store& store, Clock& clock, log::Logger& logger, StepRunner& steps, const StepOptions& options)
      : store_(store), clock_(clock), logger_(logger), steps_(steps), options_(options) {}

  http::Response list();
  http::Response create(const http::Request& r, const std::string& actor);
  http::Response show(const std::string& id);

  // How long a runner's lease lasts: longer than any one step can take.
  int64_t leaseMillis() const { return options_.jobLifetime + options_.replyGrace + 60 * 1000; }

 private:
  store::Store& store_;
  Clock& clock_;
  log::Logger& logger_;
  StepRunner& steps_;
  const StepOptions& options_;
};

// The operations of a plan; empty for an unknown plan.
const std::vector<std::string>& planOps(const std::string& plan);

}  // namespace ostrel::cloud::portal
