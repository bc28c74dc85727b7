// The agent queue with many idle agents, in process (no HTTP, no TLS): N
// agents each hold one poll; then jobs are queued one at a time for random
// agents and the time until the held poll answers is measured.
//
//   cloud_queue_bench [sqlite|postgres] [agents=10000] [samples=200]
//
// Prints the resident memory the held polls add, the admission rate of the
// first polls (signature check + store transaction each), and p50/p99 of
// job-queued → held-poll-answered. The postgres run starts its own server
// (testing/postgres).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cloud/queue/queue.h"
#include "cloud/store/store.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/id.h"
#include "testing/memory_logger.h"
#include "testing/postgres/test_postgres.h"

using namespace ostrel;
namespace tcw = ostrel::testcontrolwire;
using SteadyClock = std::chrono::steady_clock;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct BenchAgent {
  crypto::PrivateKey key;
  std::string peer;
  std::string session = tcw::NewID();
};

// A poll, or with job the result of that job.
http::Request agentRequest(const BenchAgent& a, int64_t now, const std::string& job = "") {
  tcw::Agent b;
  b.action = job.empty() ? "poll" : "result";
  if (!job.empty()) {
    b.job = job;
    b.reply = tcw::Reply{job, true};
  }
  b.consent = "portal-v1";
  b.session = a.session;
  b.consented = 1765000000000;
  b.name = "bench";
  b.os = "windows / base";
  b.version = "bench";
  auto text = tcw::Encode(b);
  auto e = tcw::BuildEnvelope(a.key, a.peer, now, tcw::NewID(), *text);
  http::Request r;
  r.method = "POST";
  r.path = r.target = std::string(tcw::kAgentPath);
  r.headers.set("Content-Type", "application/json");
  r.body = *tcw::Encode(*e);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine = argc > 1 ? argv[1] : "sqlite";
  size_t n = argc > 2 ? std::stoul(argv[2]) : 10000;
  size_t samples = argc > 3 ? std::stoul(argv[3]) : 200;

  std::unique_ptr<testing::TestPostgres> pg;
  std::string url;
  std::filesystem::path dir;
  if (engine == "postgres") {
    auto p = testing::TestPostgres::start();
    if (!p) {
      fprintf(stderr, "start PostgreSQL: %s\n", p.error().text().c_str());
      return 1;
    }
    pg = std::move(*p);
    url = *pg->freshDatabase();
  } else {
    dir = std::filesystem::temp_directory_path() / ("ostrel-queue-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    url = (dir / "cloud.db").string();
  }
  auto st = cloud::store::open(url);
  if (!st) {
    fprintf(stderr, "open store: %s\n", st.error().text().c_str());
    return 1;
  }
  ostrel::testing::MemoryLogger logger;
  auto q = cloud::queue::Queue::start(**st, Clock::real(), logger, {std::chrono::seconds(600), 2});
  if (!q) return 1;

  std::vector<BenchAgent> agents(n);
  for (size_t i = 0; i < n; i++) {
    agents[i].key = crypto::ed25519Generate();
    agents[i].peer = tcw::PeerID(tcw::PublicKeyRecord(std::span<const uint8_t, 32>(agents[i].key.data() + 32, 32)));
  }
  std::vector<http::Request> requests;
  requests.reserve(n);
  for (auto& a : agents) requests.push_back(agentRequest(a, Clock::real().nowMillis()));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<char> answered(n, 0);  // guarded by mu
  std::vector<SteadyClock::time_point> at(n);
  auto respond = [&](size_t i) {
    return [&, i](http::Response) {
      std::lock_guard lock(mu);
      answered[i] = 1;
      at[i] = SteadyClock::now();
      cv.notify_all();
    };
  };

  // A consent session's first poll is answered at once: every agent has had
  // it before the polls that are held.
  {
    std::atomic<size_t> first{0};
    for (auto& a : agents)
      (*q)->handle(agentRequest(a, Clock::real().nowMillis()), [&first](http::Response) { first++; });
    while (first < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  long rss0 = rssKiB();
  auto t0 = SteadyClock::now();
  for (size_t i = 0; i < n; i++) (*q)->handle(std::move(requests[i]), respond(i));
  while ((*q)->held() < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double admitSecs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  long rss1 = rssKiB();

  std::mt19937 rng(7);
  std::vector<double> lat;
  for (size_t s = 0; s < samples; s++) {
    size_t i = rng() % n;
    std::string id = tcw::NewID();
    int64_t now = Clock::real().nowMillis();
    auto start = SteadyClock::now();
    auto j = (*st)->addJob({id, agents[i].peer, "bench", R"({"id":")" + id + R"(","op":"plugin.list"})", now, now + 600000});
    if (!j) {
      fprintf(stderr, "add job: %s\n", j.error().text().c_str());
      return 1;
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return answered[i] != 0; });
      lat.push_back(std::chrono::duration<double, std::milli>(at[i] - start).count());
      answered[i] = 0;
    }
    // The agent answers the job (until then the queue would offer it again)
    // and its poll is held again.
    auto taken = std::make_shared<std::promise<void>>();
    (*q)->handle(agentRequest(agents[i], Clock::real().nowMillis(), id), [taken](http::Response) { taken->set_value(); });
    taken->get_future().wait();
    (*q)->handle(agentRequest(agents[i], Clock::real().nowMillis()), respond(i));
    while ((*q)->held() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  printf("engine=%s agents=%zu held=%zu\n", engine.c_str(), n, (*q)->held());
  printf("first polls admitted: %.0f/s (%.2f s for %zu)\n", n / admitSecs, admitSecs, n);
  printf("RSS: %ld MiB before, %ld MiB with all polls held (+%.1f KiB per held poll)\n", rss0 / 1024, rss1 / 1024,
         double(rss1 - rss0) / n);
  printf("job queued -> held poll answered: p50 %.2f ms, p99 %.2f ms (%zu samples)\n", pct(0.5), pct(0.99), lat.size());
  q->reset();
  st->reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
