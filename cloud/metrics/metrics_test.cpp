/*
 * Feeds events to a Metrics object and reads the results back from the rendered text, so
 * registration, counting and serialization are tested together. The sources are lambdas with fixed
 * or captured values, while the process figures come from the real process and are therefore only
 * tested for being above 0. sample picks one series out of the text by its exact name and labels.
 */
#include "cloud/metrics/metrics.h"

#include <gtest/gtest.h>

#include <regex>

namespace ostrel::cloud::metrics {
namespace {

// The value of one sample line ("name{labels} value") of the exposition.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  // The blank after the series name makes the match exact: a name that merely begins another, such
  // as one followed by "_count", does not pick up that longer series.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  // ADD_FAILURE marks the test as failed but lets it go on, so a value must be returned; the -1
  // differs from what the callers expect.
  ADD_FAILURE() << "no sample " << series << " in\n" << text;
  return -1;
}

TEST(Metrics, EventsMoveTheirCounters) {
  size_t held = 3;
  std::vector<std::pair<std::string, int64_t>> counts = {{"done", 2}, {"queued", 1}};
  // jobCounts captures counts by reference, so assigning to counts later changes what the next
  // render sees.
  Metrics m({.heldPolls = [&] { return held; },
             .connectedAgents = [] { return size_t{2}; },
             .jobCounts = [&]() -> Result<std::vector<std::pair<std::string, int64_t>>> { return counts; }});
  m.observe("job handed out", {{"peer", "p"}, {"job", "j1"}});
  m.observe("job handed out again", {{"peer", "p"}, {"job", "j1"}});  // the first hand-out counts for latency
  m.observe("job result", {{"peer", "p"}, {"job", "j1"}, {"ok", "true"}});
  m.observe("job result", {{"peer", "p"}, {"job", "unknown"}, {"ok", "false"}});  // no latency without hand-out
  m.observe("mail written to outbox", {{"to", "a@b"}});  // the outbox mailer's own line; "mail sent" follows
  m.observe("mail sent", {{"to", "a@b"}});
  m.observe("mail failed", {{"to", "a@b"}});
  m.observe("storage error", {{"error", "x"}});
  m.observe("sign-in failed", {{"email", "a@b"}});
  // An event no counter follows; it must pass through without effect.
  m.observe("listening", {});
  std::string t = m.render();
  EXPECT_EQ(sample(t, "ostrel_cloud_held_polls"), 3);
  EXPECT_EQ(sample(t, "ostrel_cloud_connected_agents"), 2);
  EXPECT_EQ(sample(t, "ostrel_cloud_jobs{state=\"done\"}"), 2);
  EXPECT_EQ(sample(t, "ostrel_cloud_jobs{state=\"queued\"}"), 1);
  EXPECT_EQ(sample(t, "ostrel_cloud_jobs_handed_out_total"), 2);
  EXPECT_EQ(sample(t, "ostrel_cloud_job_results_total{ok=\"true\"}"), 1);
  EXPECT_EQ(sample(t, "ostrel_cloud_job_results_total{ok=\"false\"}"), 1);
  // Two results were observed but one latency: "j1" had a hand-out time, "unknown" had none.
  EXPECT_EQ(sample(t, "ostrel_cloud_job_latency_seconds_count"), 1);
  EXPECT_EQ(sample(t, "ostrel_cloud_signin_codes_sent_total"), 1);
  EXPECT_EQ(sample(t, "ostrel_cloud_signin_codes_failed_total"), 1);
  EXPECT_EQ(sample(t, "ostrel_cloud_signin_failures_total"), 1);
  EXPECT_EQ(sample(t, "ostrel_cloud_store_errors_total"), 1);
  EXPECT_GT(sample(t, "process_resident_memory_bytes"), 0);
  EXPECT_GT(sample(t, "process_open_fds"), 0);
  EXPECT_NE(t.find("# TYPE ostrel_cloud_job_latency_seconds histogram"), std::string::npos);

  // A state that empties shows 0 rather than vanishing; a failing source
  // counts a storage error and keeps the gauges.
  counts = {{"done", 3}};
  // The second render uses the same object, as the memory of "queued" lives in it; a new Metrics
  // would show no such series.
  t = m.render();
  EXPECT_EQ(sample(t, "ostrel_cloud_jobs{state=\"queued\"}"), 0);
  EXPECT_EQ(sample(t, "ostrel_cloud_jobs{state=\"done\"}"), 3);
}

// Nothing is observed by hand, so the single storage error must come from render itself and be
// visible in that same text. heldPolls is left empty, which shows that its gauge is still
// exported, at 0.
TEST(Metrics, FailingJobSourceCountsAStorageError) {
  Metrics m({.jobCounts = []() -> Result<std::vector<std::pair<std::string, int64_t>>> { return fail("down"); }});
  std::string t = m.render();
  EXPECT_EQ(sample(t, "ostrel_cloud_store_errors_total"), 1);
  EXPECT_EQ(sample(t, "ostrel_cloud_held_polls"), 0);
}

}  // namespace
}  // namespace ostrel::cloud::metrics
