// The service's metrics in the Prometheus text format, for GET /metrics on a
// listener of their own.
//
// Counters follow the service's log: every event the service logs passes
// through an ObservingLogger, which counts those the metrics follow (jobs
// handed out and their results, sign-in mails sent and failed, storage
// errors). The log is the one record of what happened, so the two cannot
// disagree. Gauges (held polls, agents holding one, jobs by state, process
// memory and CPU) are read when scraped.
//
//   ostrel_cloud_connected_agents            agents holding a poll now
//   ostrel_cloud_held_polls                  polls held now
//   ostrel_cloud_jobs{state}                 jobs in the store by state
//   ostrel_cloud_job_latency_seconds         hand-out to result, histogram
//   ostrel_cloud_jobs_handed_out_total       hand-outs (again ones included)
//   ostrel_cloud_job_results_total{ok}       results stored
//   ostrel_cloud_signin_codes_sent_total     sign-in mails delivered (by SMTP or into the outbox)
//   ostrel_cloud_signin_codes_failed_total   sign-in mail attempts that failed or were dropped
//   ostrel_cloud_signin_failures_total       wrong codes entered
//   ostrel_cloud_store_errors_total          storage errors
//   process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_cpu_seconds_total, process_open_fds, process_start_time_seconds
//
// Thread safety: observe and render may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/log/log.h"
#include "core/sync/mutex.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace ostrel::cloud::metrics {

// What the gauges read at a scrape. Each may be empty (the gauge stays 0).
struct Sources {
  std::function<size_t()> heldPolls;
  std::function<size_t()> connectedAgents;
  std::function<Result<std::vector<std::pair<std::string, int64_t>>>()> jobCounts;
};

// The process's own figures (Linux: /proc/self).
struct ProcessFigures {
  double residentBytes = 0, virtualBytes = 0, cpuSeconds = 0, openFds = 0, startTimeSeconds = 0;
};
Result<ProcessFigures> readProcessFigures();

class Metrics {
 public:
  explicit Metrics(Sources sources);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Counts one logged event.
  void observe(std::string_view event, const log::Fields& fields);
  // The text exposition of every metric now. A source that fails leaves its
  // gauges as they were and counts a storage error.
  std::string render();

 private:
  using Clock = std::chrono::steady_clock;
  static std::string field(const log::Fields& fields, std::string_view name);
  void forget(Clock::time_point now) REQUIRES(mu_);

  Sources sources_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge* connected_;
  prometheus::Gauge* held_;
  prometheus::Family<prometheus::Gauge>* jobs_;
  prometheus::Histogram* latency_;
  prometheus::Counter* handedOut_;
  prometheus::Counter* resultsOk_;
  prometheus::Counter* resultsFailed_;
  prometheus::Counter* codesSent_;
  prometheus::Counter* codesFailed_;
  prometheus::Counter* signinFailures_;
  prometheus::Counter* storeErrors_;
  prometheus::Gauge* resident_;
  prometheus::Gauge* virtual_;
  prometheus::Counter* cpu_;
  prometheus::Gauge* fds_;
  prometheus::Gauge* start_;
  // mu_ guards handedAt_ (when each job still without a result was first
  // handed out), states_ (the job states shown so far) and cpuShown_. A
  // leaf lock.
  sync::Mutex mu_;
  std::unordered_map<std::string, Clock::time_point> handedAt_ GUARDED_BY(mu_);
  std::vector<std::string> states_ GUARDED_BY(mu_);
  double cpuShown_ GUARDED_BY(mu_) = 0;
};

// Passes every event to next and to the metrics.
class ObservingLogger final : public log::Logger {
 public:
  ObservingLogger(log::Logger& next, Metrics& metrics) : next_(next), metrics_(metrics) {}
  void write(std::string_view event, const log::Fields& fields) override {
    metrics_.observe(event, fields);
    next_.write(event, fields);
  }

 private:
  log::Logger& next_;
  Metrics& metrics_;
};

}  // namespace ostrel::cloud::metrics
