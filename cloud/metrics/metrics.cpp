/*
 * Builds a Prometheus registry, moves its counters as events come in and writes it out as text.
 * The constructor registers the families and keeps plain pointers to their series, which the
 * registry owns. observe matches the event's name and raises the counter that goes with it; for
 * jobs it also keeps the first hand-out time in handedAt_ until the result arrives and the
 * difference goes into the latency histogram. render asks the sources and the process for current
 * figures, updates the gauges and the CPU counter, then serializes. mu_ covers the bookkeeping
 * kept between calls, while the sources are called without it.
 */
#include "cloud/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>

namespace ostrel::cloud::metrics {
namespace {

// Job hand-outs waiting for their result are remembered up to this many;
// beyond it those older than kForgetAfter go (their jobs have expired).
constexpr size_t kMaxWaiting = 100000;
constexpr auto kForgetAfter = std::chrono::hours(1);

// Seconds, from a quick local job to a long capture near the jobs' limit.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                 2.5,   5,    10,    30,   60,  120,  300};

}  // namespace

Metrics::Metrics(Sources sources) : sources_(std::move(sources)), registry_(std::make_shared<prometheus::Registry>()) {
  auto& r = *registry_;
  connected_ = &prometheus::BuildGauge()
                    .Name("ostrel_cloud_connected_agents")
                    .Help("Plugin bases holding a poll now")
                    .Register(r)
                    .Add({});
  held_ = &prometheus::BuildGauge().Name("ostrel_cloud_held_polls").Help("Agent polls held now").Register(r).Add({});
  // Just the family is kept: the states are not known yet, so render adds a series for each one it
  // meets.
  jobs_ = &prometheus::BuildGauge().Name("ostrel_cloud_jobs").Help("Jobs in the store by state").Register(r);
  latency_ = &prometheus::BuildHistogram()
                  .Name("ostrel_cloud_job_latency_seconds")
                  .Help("Time from a job's hand-out to an agent until its result")
                  .Register(r)
                  .Add({}, kLatencyBuckets);
  handedOut_ = &prometheus::BuildCounter()
                    .Name("ostrel_cloud_jobs_handed_out_total")
                    .Help("Jobs handed out to agents")
                    .Register(r)
                    .Add({});
  auto& results =
      prometheus::BuildCounter().Name("ostrel_cloud_job_results_total").Help("Job results stored").Register(r);
  // Both series are created up front, so a scrape shows each at 0 before any result has come in.
  resultsOk_ = &results.Add({{"ok", "true"}});
  resultsFailed_ = &results.Add({{"ok", "false"}});
  codesSent_ = &prometheus::BuildCounter()
                    .Name("ostrel_cloud_signin_codes_sent_total")
                    .Help("Sign-in code mails delivered or written to the outbox")
                    .Register(r)
                    .Add({});
  codesFailed_ = &prometheus::BuildCounter()
                      .Name("ostrel_cloud_signin_codes_failed_total")
                      .Help("Sign-in code mail attempts that failed, and mails given up")
                      .Register(r)
                      .Add({});
  signinFailures_ = &prometheus::BuildCounter()
                         .Name("ostrel_cloud_signin_failures_total")
                         .Help("Sign-ins refused for a wrong code")
                         .Register(r)
                         .Add({});
  storeErrors_ =
      &prometheus::BuildCounter().Name("ostrel_cloud_store_errors_total").Help("Storage errors").Register(r).Add({});
  resident_ = &prometheus::BuildGauge()
                   .Name("process_resident_memory_bytes")
                   .Help("Resident memory size in bytes")
                   .Register(r)
                   .Add({});
  virtual_ = &prometheus::BuildGauge()
                  .Name("process_virtual_memory_bytes")
                  .Help("Virtual memory size in bytes")
                  .Register(r)
                  .Add({});
  cpu_ = &prometheus::BuildCounter()
              .Name("process_cpu_seconds_total")
              .Help("User and system CPU time spent in seconds")
              .Register(r)
              .Add({});
  fds_ = &prometheus::BuildGauge().Name("process_open_fds").Help("Open file descriptors").Register(r).Add({});
  start_ = &prometheus::BuildGauge()
                .Name("process_start_time_seconds")
                .Help("Start time of the process since the Unix epoch in seconds")
                .Register(r)
                .Add({});
}

Metrics::~Metrics() = default;

// The first field of that name wins. A missing one reads as "", so a result without "ok" counts as
// failed.
std::string Metrics::field(const log::Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

// Runs before an insert, with mu_ held, and leaves fewer than kMaxWaiting entries, so the map
// never grows past that number. Below the limit nothing is dropped, however old it is.
void Metrics::forget(Clock::time_point now) {
  if (handedAt_.size() < kMaxWaiting) return;
  std::erase_if(handedAt_, [&](const auto& e) { return now - e.second > kForgetAfter; });
  // Still full: a flood of jobs without results; the oldest half goes.
  if (handedAt_.size() >= kMaxWaiting) {
    std::vector<Clock::time_point> times;
    times.reserve(handedAt_.size());
    for (const auto& [_, t] : handedAt_) times.push_back(t);
    auto mid = times.begin() + static_cast<long>(times.size() / 2);
    // Finds the median time without a full sort. With 100,000 entries mid is index 50,000, so at
    // least 50,001 go; entries sharing the cut's time go too, which ensures that room is made even
    // if all times are equal.
    std::nth_element(times.begin(), mid, times.end());
    Clock::time_point cut = *mid;
    std::erase_if(handedAt_, [&](const auto& e) { return e.second <= cut; });
  }
}

void Metrics::observe(std::string_view event, const log::Fields& fields) {
  if (event == "job handed out" || event == "job handed out again") {
    handedOut_->Increment();
    auto now = Clock::now();
    sync::Lock lock(mu_);
    forget(now);
    // try_emplace leaves an existing entry alone, so a job handed out again is still timed from
    // its first hand-out.
    handedAt_.try_emplace(field(fields, "job"), now);
  } else if (event == "job result") {
    (field(fields, "ok") == "true" ? resultsOk_ : resultsFailed_)->Increment();
    auto now = Clock::now();
    std::optional<double> seconds;
    {
      sync::Lock lock(mu_);
      auto it = handedAt_.find(field(fields, "job"));
      if (it != handedAt_.end()) {
        seconds = std::chrono::duration<double>(now - it->second).count();
        // Erasing the entry means a second result for the same job raises the result counter but
        // adds no latency. The same holds for a job that forget has dropped.
        handedAt_.erase(it);
      }
    }
    // Done after the lock is released, so the histogram's work does not hold up other users of
    // handedAt_.
    if (seconds) latency_->Observe(*seconds);
  } else if (event == "mail sent") {  // by SMTP or into the outbox
    codesSent_->Increment();
  } else if (event == "mail failed" || event == "mail dropped") {
    codesFailed_->Increment();
  } else if (event == "sign-in failed") {
    signinFailures_->Increment();
  } else if (event == "storage error") {
    storeErrors_->Increment();
  }
}

std::string Metrics::render() {
  // Calling an empty std::function would throw, hence the test before each source.
  if (sources_.heldPolls) held_->Set(static_cast<double>(sources_.heldPolls()));
  if (sources_.connectedAgents) connected_->Set(static_cast<double>(sources_.connectedAgents()));
  if (sources_.jobCounts) {
    // Called before mu_ is taken, so a slow job source does not block observe.
    auto counts = sources_.jobCounts();
    if (!counts) {
      // The registry is serialized at the end, so the scrape that hit the error already shows it.
      // The job gauges keep their last values.
      observe("storage error", {});
    } else {
      sync::Lock lock(mu_);
      // A state once shown stays, at 0 when no job is in it.
      for (const auto& [state, _] : *counts)
        if (std::find(states_.begin(), states_.end(), state) == states_.end()) states_.push_back(state);
      // Goes through the remembered states, not the fresh counts: if "queued" was 1 at the last
      // scrape and is absent now, n stays 0 and overwrites the old value.
      for (const auto& state : states_) {
        int64_t n = 0;
        for (const auto& [s, c] : *counts)
          if (s == state) n = c;
        // Add returns the existing series when the labels are the same, so repeated scrapes update
        // it rather than create another.
        jobs_->Add({{"state", state}}).Set(static_cast<double>(n));
      }
    }
  }
  if (auto p = readProcessFigures()) {
    resident_->Set(p->residentBytes);
    virtual_->Set(p->virtualBytes);
    fds_->Set(p->openFds);
    start_->Set(p->startTimeSeconds);
    sync::Lock lock(mu_);
    // A Prometheus counter can only be raised, so the growth since the last scrape is added: 12.0
    // shown and 12.5 read adds 0.5. Comparing and updating under one lock keeps two scrapes at
    // once from adding the same time twice, and a smaller, older reading is skipped.
    if (p->cpuSeconds > cpuShown_) {
      cpu_->Increment(p->cpuSeconds - cpuShown_);
      cpuShown_ = p->cpuSeconds;
    }
  }
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace ostrel::cloud::metrics
