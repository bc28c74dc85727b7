// Helpers shared by the agent's tests: an agent on a temporary directory with
// a fake clock and a scripted queue, and the test plugin installed in it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/macros.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/agent/agent.h"
#include "foundation/platform/profile.h"
#include "testing/files_testing.h"
#include "testing/release_fixture.h"

namespace ostrel::agent {

// The loop's steps, which Agent keeps private, for its tests.
class AgentTesting {
 public:
  static Config config(Agent& a) { return a.config(); }
  static void setState(Agent& a, std::string_view state, const Error* err = nullptr) { a.setState(state, err); }
  static void record(Agent& a, const testcontrolwire::Command& command, const testcontrolwire::Reply& reply) {
    a.record(command, reply);
  }
  static void session(Agent& a, const Context& ctx, const Config& consent) { a.session(ctx, consent); }
  static Result<JournalEntry> execute(Agent& a, const Context& ctx, const Config& consent,
                                      const testcontrolwire::Job& job) {
    return a.execute(ctx, consent, job);
  }
  static Result<> saveJournal(Agent& a, const JournalEntry& entry) { return a.saveJournal(entry); }
  static Journal& journal(Agent& a) { return *a.journal_; }
};

}  // namespace ostrel::agent

namespace ostrel::agent::testsupport {

// Whether files carry POSIX permission bits for the tests to check; on
// Windows access lists stand for them (the protect test reads those).
inline bool posixModes() { return platform::kName != "windows"; }

namespace tcw = testcontrolwire;

using ostrel::testing::eventually;
using ostrel::testing::modeOf;
using ostrel::testing::readFile;
using ostrel::testing::writeFile;

// A fake clock whose sleeps pass at once (unless the context is done) and are
// recorded, so the loop's waits can be read back without waiting.
class RecordingClock : public FakeClock {
 public:
  bool sleep(const Context& ctx, std::chrono::milliseconds d) override {
    if (ctx.done()) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    }
    advance(d);
    return !ctx.done();
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// What the scripted queue received: the verified body record.
struct Received {
  tcw::Agent body;
  bool verified = false;
  http::Headers headers;
};

// The agent queue as a script of answers. Every request is verified with
// VerifyEnvelope and recorded; when the script is empty a request waits for
// more script or for its context (a held poll).
class ScriptedQueue {
 public:
  void push(int status, std::string body = R"({"job":null})", http::Headers headers = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back({status, std::move(body), std::move(headers)});
    cv_.notify_all();
  }
  void pushJob(const tcw::Job& job, http::Headers headers = {}) {
    push(200, "{\"job\":" + *tcw::Encode(job) + "}", std::move(headers));
  }

  Transport transport() {
    return [this](const Context& ctx, const http::OutgoingRequest& r) -> Result<http::Response> {
      Received rec;
      rec.headers = r.headers;
      if (auto v = tcw::VerifyEnvelope(r.body)) {
        rec.verified = r.url.ends_with("/api/account/test-control/agent") && r.method == "POST" &&
                       r.headers.get("Content-Type") == "application/json";
        if (auto b = tcw::DecodeAgent(v->body)) rec.body = *b;
      }
      // Registered before mu_ is taken: on a context that is already done
      // the callback runs at once, on this thread.
      uint64_t id = ctx.onDone([this] {
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      received_.push_back(rec);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !script_.empty() || ctx.done(); });
      lock.unlock();
      ctx.removeOnDone(id);
      lock.lock();
      if (ctx.done()) return fail(Error("Post", *ctx.err()));
      auto [status, body, headers] = script_.front();
      script_.pop_front();
      http::Response resp;
      resp.status = status;
      resp.body = body;
      resp.headers = headers;
      return resp;
    };
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
  }
  // Waits until n requests have arrived and the script is used up.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= n && script_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  struct Scripted {
    int status;
    std::string body;
    http::Headers headers;
  };
  std::deque<Scripted> script_;
  std::vector<Received> received_;
};

// An agent on a fresh directory with a recording clock and a scripted queue.
struct Fixture {
  ostrel::testing::TempDir dir;
  RecordingClock clock;
  ScriptedQueue queue;
  std::shared_ptr<Agent> agent;

  explicit Fixture(bool enabled = true) {
    Options o;
    o.clock = &clock;
    o.transport = queue.transport();
    o.hostName = "test-host";
    auto a = Agent::New(dir.path(), "https://127.0.0.1:1", o);
    if (!a) throw std::runtime_error(a.error().text());
    agent = *a;
    if (enabled) (void)agent->Configure(true, "bench");
  }

  tcw::Job job(std::string op = "plugin.list") {
    tcw::Job j;
    j.id = tcw::NewID();
    j.peer = agent->peer();
    j.session = AgentTesting::config(*agent).session;
    j.actor = "alice";
    j.command.id = j.id;
    j.command.op = std::move(op);
    j.status = "queued";
    j.created = clock.nowMillis();
    j.expires = clock.nowMillis() + 60000;
    return j;
  }
};

// Installs the test plugin as plugin id with the given operations (disabled).
inline Result<> installTestPlugin(plugin::Manager& m, const std::string& dir, const std::string& id,
                                  std::vector<std::string> ops) {
  auto manifest = ostrel::testing::sampleManifest(id);
  manifest.Operations = std::move(ops);
  OSTREL_ASSIGN_OR_RETURN(auto pkg, ostrel::testing::makeSignedPackage(dir, manifest, OSTREL_TEST_PLUGIN));
  return m.Install(pkg.package, pkg.archive);
}

}  // namespace ostrel::agent::testsupport
