#include "cloud/queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/queue/request.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/id.h"
#include "testing/memory_logger.h"
#include "testing/postgres/test_postgres.h"

namespace ostrel::cloud::queue {
namespace {
namespace tcw = testcontrolwire;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1765000000000;

// A plugin base as the queue sees it: a key, a consent, signed requests.
struct Agent {
  explicit Agent(uint8_t seed) {
    std::array<uint8_t, 32> s{};
    s.fill(seed);
    key = crypto::ed25519FromSeed(s);
    peer = tcw::PeerID(tcw::PublicKeyRecord(std::span<const uint8_t, 32>(key.data() + 32, 32)));
  }
  crypto::PrivateKey key;
  std::string peer;
  std::string session = tcw::NewID();
  int64_t consented = kT0 - 1000;

  tcw::Agent body(const std::string& action) const {
    tcw::Agent a;
    a.action = action;
    a.consent = "portal-v1";
    a.session = session;
    a.consented = consented;
    a.name = "lab-pc";
    a.os = "windows / base";
    a.version = "v0.1.0";
    return a;
  }
  tcw::Envelope envelope(const tcw::Agent& b, int64_t at) const {
    auto text = tcw::Encode(b);
    auto e = tcw::BuildEnvelope(key, peer, at, tcw::NewID(), *text);
    return *e;
  }
  static http::Request request(const tcw::Envelope& e) { return request(*tcw::Encode(e)); }
  static http::Request request(std::string body) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = std::string(tcw::kAgentPath);
    r.headers.set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           strf("ostrel-queue-%d-%s", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = store::openSqlite((dir_ / "cloud.db").string());
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    startQueue(50ms);
  }
  void TearDown() override {
    queue_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void startQueue(std::chrono::milliseconds hold) { startQueue(Options{hold, 4}); }
  void startQueue(Options o) {
    queue_.reset();
    auto q = Queue::start(*store_, clock_, logger_, o);
    ASSERT_TRUE(q) << q.error().text();
    queue_ = std::move(*q);
  }
  // Starts a poll that the queue may hold; the future gives its answer.
  std::future<http::Response> pollLater(const Agent& a) {
    auto p = std::make_shared<std::promise<http::Response>>();
    auto f = p->get_future();
    queue_->handle(Agent::request(a.envelope(a.body("poll"), clock_.nowMillis())),
                   [p](http::Response r) { p->set_value(std::move(r)); });
    return f;
  }
  http::Response result(const Agent& a, const std::string& job, tcw::Reply reply) {
    auto b = a.body("result");
    b.job = job;
    b.reply = std::move(reply);
    return send(Agent::request(a.envelope(b, clock_.nowMillis())));
  }
  bool logged(const std::string& text) {
    for (const auto& l : logger_.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Sends one request and waits for its answer.
  http::Response send(http::Request r) {
    auto p = std::make_shared<std::promise<http::Response>>();
    auto f = p->get_future();
    queue_->handle(std::move(r), [p](http::Response resp) { p->set_value(std::move(resp)); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
  http::Response poll(const Agent& a) { return send(Agent::request(a.envelope(a.body("poll"), clock_.nowMillis()))); }

  std::string addJob(const Agent& a, int64_t expires = kT0 + 600000) {
    std::string id = tcw::NewID();
    auto j = store_->addJob({id, a.peer, "cli", R"({"id":")" + id + R"(", "op":"plugin.list"})", clock_.nowMillis(), expires});
    EXPECT_TRUE(j) << j.error().text();
    return id;
  }
  std::string status(const std::string& id) { return (*store_->job(id))->status; }

  template <class F>
  bool waitUntil(F pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::filesystem::path dir_;
  FakeClock clock_{kT0};
  ostrel::testing::MemoryLogger logger_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Queue> queue_;
};

json::Value parse(const http::Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

TEST_F(QueueTest, PollHandsOutAQueuedJobWithItsCommandBytes) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);  // the peer appears
  std::string id = addJob(a);
  auto r = poll(a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  // The command goes out exactly as it was queued (note its space).
  EXPECT_NE(r.body.find(R"("command":{"id":")" + id + R"(", "op":"plugin.list"})"), std::string::npos) << r.body;
  auto job = tcw::DecodeJob(*json::rawMember(r.body, "job"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->peer, a.peer);
  EXPECT_EQ(job->session, a.session);
  EXPECT_EQ(job->actor, "cli");
  EXPECT_EQ(job->status, "running");
  EXPECT_EQ(job->expires, kT0 + 600000);
  EXPECT_EQ(status(id), "running");
  // Nothing left once its result is in: the poll is held, then answered
  // with null.
  ASSERT_EQ(result(a, id, tcw::Reply{id, true}).status, 200);
  auto empty = poll(a);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"job":null})");
  EXPECT_EQ(queue_->held(), 0u);
}

// The first poll of each consent session is answered at once, so that the
// base knows itself connected; later polls of the session are held.
TEST_F(QueueTest, FirstPollOfAConsentSessionIsAnsweredAtOnce) {
  startQueue(60s);
  Agent a(1);
  for (int consent = 0; consent < 2; consent++) {
    // Answered at once, though polls are held for a minute.
    auto first = poll(a);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"job":null})");
    EXPECT_EQ(queue_->held(), 0u);
    auto held = pollLater(a);
    ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
    std::string id = addJob(a);
    ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(tcw::DecodeJob(*json::rawMember(held.get().body, "job"))->id, id);
    ASSERT_EQ(result(a, id, tcw::Reply{id, true}).status, 200);
    // The user switches cloud control off and on: a new consent session.
    a.session = tcw::NewID();
    a.consented += 1;
  }
  // A base restarted under the session it had asks with its poll to be
  // answered at once, and is; the header comes back so that it knows.
  ASSERT_EQ(poll(a).status, 200);  // the session's first poll
  auto again = Agent::request(a.envelope(a.body("poll"), clock_.nowMillis()));
  again.headers.set(std::string(tcw::kAnswerNowHeader), "1");
  auto now = send(std::move(again));
  ASSERT_EQ(now.status, 200);
  EXPECT_EQ(now.body, R"({"job":null})");
  EXPECT_EQ(now.headers.get(std::string(tcw::kAnswerNowHeader)), "1");
  EXPECT_EQ(queue_->held(), 0u);
  // Without the header the same session's poll is held.
  auto held = pollLater(a);
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
}

// A result sent with the next-job header is answered with the peer's next
// job, as a poll would hand it out, and the header; without the header the
// answer stays {} and the job waits for a poll.
TEST_F(QueueTest, ResultWithTheNextJobHeaderHandsOutTheNextJob) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  std::string first = addJob(a), second = addJob(a), third = addJob(a);
  auto taken = poll(a);
  ASSERT_EQ(tcw::DecodeJob(*json::rawMember(taken.body, "job"))->id, first);
  auto resultWith = [&](const std::string& job, bool next) {
    auto b = a.body("result");
    b.job = job;
    b.reply = tcw::Reply{job, true};
    auto r = Agent::request(a.envelope(b, clock_.nowMillis()));
    if (next) r.headers.set(std::string(tcw::kNextJobHeader), "1");
    return send(std::move(r));
  };
  auto r = resultWith(first, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get(std::string(tcw::kNextJobHeader)), "1");
  auto job = tcw::DecodeJob(*json::rawMember(r.body, "job"));
  ASSERT_TRUE(job) << r.body;
  EXPECT_EQ(job->id, second);
  EXPECT_EQ(status(first), "ok");
  EXPECT_EQ(status(second), "running");
  EXPECT_TRUE(logged(R"("with":"result")"));

  // Without the header: the plain answer, the third job left queued.
  r = resultWith(second, false);
  EXPECT_EQ(r.body, "{}");
  EXPECT_FALSE(r.headers.has(std::string(tcw::kNextJobHeader)));
  EXPECT_EQ(status(third), "queued");
  // A repeated result with the header gets the third; after it, none.
  r = resultWith(second, true);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(r.body, "job"))->id, third);
  r = resultWith(third, true);
  EXPECT_EQ(r.body, R"({"job":null})");
  EXPECT_EQ(r.headers.get(std::string(tcw::kNextJobHeader)), "1");

  // A job handed out with a result whose answer was lost is offered again,
  // like a poll's.
  std::string fourth = addJob(a), fifth = addJob(a);
  r = resultWith(third, true);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(r.body, "job"))->id, fourth);
  r = resultWith(third, true);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(r.body, "job"))->id, fourth);
  EXPECT_EQ(status(fifth), "queued");
}

TEST_F(QueueTest, HeldPollIsAnsweredTheMomentAJobIsQueued) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);  // the peer appears
  startQueue(60s);
  auto p = std::make_shared<std::promise<http::Response>>();
  auto f = p->get_future();
  queue_->handle(Agent::request(a.envelope(a.body("poll"), clock_.nowMillis())),
                 [p](http::Response r) { p->set_value(std::move(r)); });
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
  auto queuedAt = std::chrono::steady_clock::now();
  std::string id = addJob(a);
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - queuedAt);
  auto r = f.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(r.body, "job"))->id, id);
  EXPECT_EQ(queue_->held(), 0u);
  RecordProperty("wake_latency_us", static_cast<int>(latency.count()));
}

TEST_F(QueueTest, HeldPollWhoseClientWentAwayIsDroppedAndTakesNoJob) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);  // the peer appears
  startQueue(60s);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto req = Agent::request(a.envelope(a.body("poll"), clock_.nowMillis()));
  Context ctx = Context::withCancel(Context::background());
  req.ctx = ctx;
  queue_->handle(std::move(req), [answered](http::Response) { *answered = true; });
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
  ctx.cancel();  // the connection closed
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 0; }));
  std::string id = addJob(a);
  queue_->jobQueued(a.peer);
  // The job waits for the agent's next poll instead of going to nobody.
  auto r = poll(a);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(r.body, "job"))->id, id);
  EXPECT_FALSE(*answered);
  bool logged = false;
  for (const auto& l : logger_.lines()) logged = logged || l.find("poll dropped") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(QueueTest, ExpiredJobsAreNeverHandedOut) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  std::string id = addJob(a, clock_.nowMillis() + 1000);
  clock_.advance(1000ms);  // expires == now: already too late
  auto r = poll(a);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"job":null})");
  EXPECT_EQ(status(id), "expired");
}

// Agents poll at the same time on the shared pool, each as a real one does:
// a job, its result, the next poll. Each job reaches its agent once.
TEST_F(QueueTest, ConcurrentAgentsGetEachOfTheirJobsOnce) {
  constexpr int kJobs = 5, kAgents = 8;
  std::vector<Agent> agents;
  std::set<std::string> queued;
  for (int i = 0; i < kAgents; i++) {
    agents.emplace_back(static_cast<uint8_t>(i + 1));
    ASSERT_EQ(poll(agents.back()).status, 200);
    for (int j = 0; j < kJobs; j++) queued.insert(addJob(agents.back()));
  }
  std::mutex mu;
  std::map<std::string, int> got;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kAgents; t++) {
    threads.emplace_back([&, t] {
      const Agent& a = agents[t];
      for (;;) {
        auto r = poll(a);
        if (r.status != 200 || r.body == R"({"job":null})") return;
        auto job = tcw::DecodeJob(*json::rawMember(r.body, "job"));
        EXPECT_EQ(job->peer, a.peer);
        {
          std::lock_guard lock(mu);
          got[job->id]++;
        }
        EXPECT_EQ(result(a, job->id, tcw::Reply{job->id, true}).status, 200);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), queued.size());
  for (auto& [id, n] : got) {
    EXPECT_TRUE(queued.count(id));
    EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(status(id), "ok");
  }
}

// A job whose poll answer never reached the agent (the client closed right
// after asking; a half-open connection) is offered again to the session's
// next poll, and ends once with its result.
TEST_F(QueueTest, JobOfALostPollAnswerIsOfferedAgainAndCompletesOnce) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  std::string id = addJob(a);
  std::string later = addJob(a);
  // The poll takes the job; its answer goes nowhere.
  auto lost = std::make_shared<std::promise<void>>();
  auto lostDone = lost->get_future();
  queue_->handle(Agent::request(a.envelope(a.body("poll"), clock_.nowMillis())),
                 [lost](http::Response) { lost->set_value(); });
  ASSERT_EQ(lostDone.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(status(id), "running");

  auto again = poll(a);
  ASSERT_EQ(again.status, 200) << again.body;
  auto job = tcw::DecodeJob(*json::rawMember(again.body, "job"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->command.id, id);
  EXPECT_TRUE(logged("job handed out again"));
  ASSERT_EQ(result(a, id, tcw::Reply{id, true}).status, 200);
  EXPECT_EQ(status(id), "ok");
  // Done: the next poll gets the next job, never this one again.
  auto next = poll(a);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(next.body, "job"))->id, later);
}

TEST_F(QueueTest, ResultForAJobTheQueueDoesNotKnowIsTakenAndIgnored) {
  Agent a(1), b(2);
  ASSERT_EQ(poll(a).status, 200);
  ASSERT_EQ(poll(b).status, 200);
  std::string bJob = addJob(b);
  ASSERT_EQ(poll(b).status, 200);  // b's job is running
  std::string unknown = tcw::NewID();
  for (const std::string& id : {unknown, bJob}) {
    auto r = result(a, id, tcw::Reply{id, true});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_FALSE(*store_->job(unknown));
  EXPECT_EQ(status(bJob), "running");
  EXPECT_TRUE(logged("result ignored"));
  EXPECT_TRUE(logged("no such job for this agent"));
}

// The portal sends a frame back with its media type as Content-Type: a
// frame of any other type is dropped, and the job fails saying why (the
// agent is answered 200, or it would offer the result for ever).
TEST_F(QueueTest, FrameOfAMediaTypeNotServedIsDroppedAndItsJobFails) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  struct Case {
    std::string mime;
    bool kept;
  } cases[] = {
      {"image/png", true},
      {"text/html\r\nSet-Cookie: ostrel_portal=evil", false},
      {"text/html", false},
      {"", false},
      {"IMAGE/JPEG", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    std::string id = addJob(a);
    ASSERT_EQ(poll(a).status, 200);
    tcw::Reply reply{id, true};
    reply.data = R"({"n":1})";
    reply.frame = tcw::Frame{tcw::NewID(), 2, 1, 5, c.mime, {0x89, 0x50, 0x4e, 0x47}};
    auto r = result(a, id, reply);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = *store_->job(id);
    auto stored = tcw::DecodeReply(j->reply);
    ASSERT_TRUE(stored);
    auto img = *store_->frameImage(id);
    if (c.kept) {
      EXPECT_EQ(j->status, "ok");
      ASSERT_TRUE(img);
      EXPECT_EQ(img->mime, c.mime);
      continue;
    }
    EXPECT_EQ(j->status, "failed");
    EXPECT_FALSE(stored->ok);
    EXPECT_EQ(stored->code, kFrameRefusedCode);
    EXPECT_EQ(stored->error, kFrameRefusedText);
    EXPECT_FALSE(stored->frame);
    EXPECT_EQ(stored->data, reply.data);
    EXPECT_FALSE(img);
    EXPECT_EQ(j->reply.find("Set-Cookie"), std::string::npos);
  }
  EXPECT_TRUE(logged("frame refused"));
}

// A job for a base that never polls again still ends when its time is up.
TEST_F(QueueTest, JobOfASilentPeerExpiresOnTheSweep) {
  Options o{50ms, 4};
  o.sweep = 5ms;
  startQueue(o);
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  std::string running = addJob(a, clock_.nowMillis() + 1000);
  std::string queued = addJob(a, clock_.nowMillis() + 1000);
  ASSERT_EQ((**store_->claim(a.peer, a.session, clock_.nowMillis())).id, running);
  clock_.advance(1000ms);
  ASSERT_TRUE(waitUntil([&] { return status(queued) == "expired"; }));
  // The one handed out waits for its result a little longer.
  EXPECT_EQ(status(running), "running");
  clock_.advance(std::chrono::milliseconds(store::kResultGraceMillis));
  ASSERT_TRUE(waitUntil([&] { return status(running) == "expired"; }));
  EXPECT_TRUE(logged("jobs expired"));
}

TEST_F(QueueTest, HeldPollsAreBoundedPerPeerAndInAll) {
  Options o{60s, 4};
  o.answerFresh = false;  // every first poll below is held
  o.maxHeld = 2;
  o.maxHeldPerPeer = 1;
  startQueue(o);
  Agent a(1), b(2), c(3);
  auto aFirst = pollLater(a);
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
  // a's new consent: its poll replaces the old session's, answered at once.
  Agent aNew = a;
  aNew.session = tcw::NewID();
  aNew.consented += 1;
  auto aSecond = pollLater(aNew);
  ASSERT_EQ(aFirst.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(aFirst.get().body, R"({"job":null})");
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
  auto bHeld = pollLater(b);
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 2; }));
  // Full: c's poll, which found no job, is turned away at once.
  auto full = poll(c);
  EXPECT_EQ(full.status, 503);
  EXPECT_NE(full.body.find("try again later"), std::string::npos) << full.body;
  EXPECT_EQ(queue_->held(), 2u);
  EXPECT_TRUE(logged("poll not held"));
  // A job still reaches a poll that finds it, full or not.
  std::string job = addJob(c);
  auto taken = poll(c);
  ASSERT_EQ(taken.status, 200);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(taken.body, "job"))->id, job);
  // Room again once a held poll is answered.
  std::string forB = addJob(b);
  ASSERT_EQ(bHeld.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(bHeld.get().body, "job"))->id, forB);
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
  ASSERT_EQ(result(c, job, tcw::Reply{job, true}).status, 200);
  auto cHeld = pollLater(c);
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 2; }));
  queue_->close();
  EXPECT_EQ(cHeld.get().status, 200);
  EXPECT_EQ(aSecond.get().status, 200);
}

// A flood of new identities under the approve policy holds at most half of
// the polls: admitted bases keep the rest.
TEST_F(QueueTest, PendingPeersHoldAtMostHalfOfThePolls) {
  Agent admitted(9);
  ASSERT_EQ(poll(admitted).status, 200);  // enrolled while the policy was open
  Options o{60s, 4};
  o.answerFresh = false;
  o.maxHeld = 4;
  o.enrolment = store::Enrolment::approve;
  startQueue(o);
  std::vector<std::future<http::Response>> held;
  for (uint8_t i = 1; i <= 2; i++) {
    held.push_back(pollLater(Agent(i)));
    ASSERT_TRUE(waitUntil([&] { return queue_->held() == i; }));
  }
  auto refused = poll(Agent(3));
  EXPECT_EQ(refused.status, 503) << refused.body;
  held.push_back(pollLater(admitted));
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 3; }));
  queue_->close();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
}

// Under the approve policy a new base is kept waiting: its polls are held
// and answered without a job until an operator admits it.
TEST_F(QueueTest, PendingPeerIsHeldWithoutJobsUntilApproved) {
  Options o{50ms, 4};
  o.enrolment = store::Enrolment::approve;
  startQueue(o);
  Agent a(1);
  auto r = poll(a);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"job":null})");
  EXPECT_EQ((*store_->peer(a.peer))->enrolment, "pending");
  EXPECT_TRUE(logged("peer awaits approval"));
  EXPECT_FALSE(store_->addJob({tcw::NewID(), a.peer, "cli", "{}", kT0, kT0 + 1000}));
  ASSERT_TRUE(*store_->approve(a.peer, {kT0, "cli:ops", "approve", a.peer, "", ""}));
  std::string id = addJob(a);
  auto got = poll(a);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(got.body, "job"))->id, id);
}

TEST_F(QueueTest, ResultIsStoredWithTheFrameImageApart) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  std::string id = addJob(a);
  ASSERT_EQ(poll(a).status, 200);
  auto b = a.body("result");
  b.job = id;
  tcw::Reply reply;
  reply.id = id;
  reply.ok = true;
  reply.data = R"({"plugins": [ 1.0 ]})";
  reply.frame = tcw::Frame{tcw::NewID(), 2, 1, 5, "image/jpeg", {0xff, 0xd8, 0x00, 0xff, 0xd9}};
  b.reply = reply;
  auto r = send(Agent::request(a.envelope(b, clock_.nowMillis())));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
  // The same reply again (the agent did not see the answer): still 200.
  ASSERT_EQ(send(Agent::request(a.envelope(b, clock_.nowMillis()))).status, 200);
  auto j = *store_->job(id);
  EXPECT_EQ(j->status, "ok");
  auto stored = tcw::DecodeReply(j->reply);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, reply.data);
  ASSERT_TRUE(stored->frame);
  EXPECT_TRUE(stored->frame->data.empty());
  EXPECT_EQ(stored->frame->mime, "image/jpeg");
  auto img = *store_->frameImage(id);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->bytes, std::string("\xff\xd8\x00\xff\xd9", 5));
}

// Every refusal answers with its status and {"error"}, and leaves peers,
// jobs and the nonce cache as they were.
TEST_F(QueueTest, RefusalsChangeNothing) {
  Agent a(1), b(2);
  ASSERT_EQ(poll(b).status, 200);
  std::string bJob = addJob(b);
  ASSERT_EQ(poll(b).status, 200);  // b's job is running
  ASSERT_EQ(poll(a).status, 200);
  std::string aQueued = addJob(a);

  // a's consent moves forward (which cancels aQueued); the old one is
  // replayed below, as is the envelope that moved it.
  Agent aOld = a;
  a.session = tcw::NewID();
  a.consented += 10;
  auto replayed = a.envelope(a.body("poll"), clock_.nowMillis());
  ASSERT_EQ(send(Agent::request(replayed)).status, 200);
  EXPECT_EQ(status(aQueued), "cancelled");
  std::string aJob = addJob(a);

  auto peersBefore = *store_->peers();
  std::map<std::string, std::string> jobsBefore;
  for (const auto& id : {bJob, aQueued, aJob}) jobsBefore[id] = status(id);

  auto signedBody = [&](const tcw::Envelope& e) { return *tcw::Encode(e); };
  int64_t now = clock_.nowMillis();

  struct Case {
    std::string name;
    http::Request request;
    int status;
    std::string error = "";  // part of the error text, when it matters
  };
  std::vector<Case> cases;
  {
    auto e = a.envelope(a.body("poll"), now);
    e.signature[10] = e.signature[10] == 'A' ? 'B' : 'A';
    cases.push_back({"bad signature", Agent::request(e), 401});
  }
  {
    std::string text = signedBody(a.envelope(a.body("poll"), now));
    text.replace(text.find("lab-pc"), 6, "lab-pX");
    cases.push_back({"body altered after signing", Agent::request(text), 401});
  }
  {
    auto e = b.envelope(b.body("poll"), now);  // signed by b, claims a
    e.peer = a.peer;
    cases.push_back({"public does not match peer", Agent::request(e), 401});
  }
  cases.push_back({"stale at", Agent::request(a.envelope(a.body("poll"), now - kClockSkewMillis - 1)), 401});
  cases.push_back({"future at", Agent::request(a.envelope(a.body("poll"), now + kClockSkewMillis + 1)), 401});
  cases.push_back({"replayed nonce", Agent::request(replayed), 401, "nonce already used"});
  cases.push_back({"older consent", Agent::request(aOld.envelope(aOld.body("poll"), now)), 401, "older"});
  cases.push_back({"older consent disable", Agent::request(aOld.envelope(aOld.body("disable"), now)), 401, "older"});
  {
    auto body = a.body("poll");
    body.consented = now + kClockSkewMillis + 1;
    cases.push_back({"consent time ahead of the clock", Agent::request(a.envelope(body, now)), 400, "ahead"});
    body.consented = INT64_MAX;
    cases.push_back({"consent time at the end of time", Agent::request(a.envelope(body, now)), 400, "ahead"});
  }
  {
    auto body = a.body("result");
    body.job = aJob;
    cases.push_back({"result without reply", Agent::request(a.envelope(body, now)), 400});
  }
  {
    auto body = a.body("poll");
    body.name = std::string(4 << 20, 'x') + std::string(1 << 20, 'y');
    cases.push_back({"5 MiB body", Agent::request(a.envelope(body, now)), 413});
  }
  for (auto [field, want] : {std::pair{"consent", 400}, {"session", 400}, {"consented", 400}, {"name", 400},
                             {"name129", 400}, {"os257", 400}, {"version257", 400}, {"action", 400}}) {
    auto body = a.body("poll");
    std::string f = field;
    if (f == "consent") body.consent = "portal-v2";
    if (f == "session") body.session = "not-an-id";
    if (f == "consented") body.consented = 0;
    if (f == "name") body.name = "";
    if (f == "name129") body.name = std::string(129, 'n');
    if (f == "os257") body.os = std::string(257, 'o');
    if (f == "version257") body.version = std::string(257, 'v');
    if (f == "action") body.action = "steal";
    cases.push_back({"body rule " + f, Agent::request(a.envelope(body, now)), want});
  }
  {
    auto r = Agent::request(a.envelope(a.body("poll"), now));
    r.headers.set("Content-Type", "text/plain");
    cases.push_back({"content type", r, 400});
  }
  {
    auto r = Agent::request(a.envelope(a.body("poll"), now));
    r.method = "GET";
    cases.push_back({"method", r, 405});
  }
  cases.push_back({"not JSON", Agent::request("{\"peer\":"), 401});

  for (auto& c : cases) {
    auto r = send(c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto v = parse(r);
    EXPECT_TRUE(v.is_object() && v.contains("error") && v["error"].is_string()) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << c.name << ": " << r.body;
    }
    EXPECT_EQ(*store_->peers(), peersBefore) << c.name;
    for (auto& [id, st] : jobsBefore) EXPECT_EQ(status(id), st) << c.name << " " << id;
  }
  // The refused envelopes spent no nonce: a fresh request of a is admitted
  // and gets its job; the log names the peer of refused verified requests.
  auto r = poll(a);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(r.body, "job"))->id, aJob);
  bool logged = false;
  for (auto& line : logger_.lines())
    if (line.find("agent request refused") != std::string::npos && line.find(a.peer) != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(QueueTest, RevocationAnswers403AndDisableEndsTheSession) {
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  std::string job = addJob(a);
  ASSERT_TRUE(store_->revoke(a.peer, clock_.nowMillis(), {}));
  for (const char* action : {"poll", "disable"}) {
    auto r = send(Agent::request(a.envelope(a.body(action), clock_.nowMillis())));
    EXPECT_EQ(r.status, 403) << action;
  }
  EXPECT_EQ(status(job), "cancelled");

  // The agent's next consent is a new session, refused until an operator
  // admits the base again; a held poll of it then ends when that session is
  // disabled.
  a.session = tcw::NewID();
  a.consented += 1;
  EXPECT_EQ(poll(a).status, 403);
  ASSERT_TRUE(*store_->approve(a.peer, {clock_.nowMillis(), "cli:ops", "approve", a.peer, "", ""}));
  Options o{60s, 4};
  o.answerFresh = false;
  startQueue(o);
  auto p = std::make_shared<std::promise<http::Response>>();
  auto f = p->get_future();
  queue_->handle(Agent::request(a.envelope(a.body("poll"), clock_.nowMillis())),
                 [p](http::Response r) { p->set_value(std::move(r)); });
  ASSERT_TRUE(waitUntil([&] { return queue_->held() == 1; }));
  auto d = send(Agent::request(a.envelope(a.body("disable"), clock_.nowMillis())));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{}");
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ((*store_->peer(a.peer))->sessionState, "ended");
}

TEST(AdmitHeader, DeclaredOversizedAgentBodyIsRefusedAsJsonBeforeItIsRead) {
  struct Case {
    std::string name, path, length;
    int status;  // 0: admitted
  } cases[] = {
      {"at the limit", std::string(tcw::kAgentPath), std::to_string(kBodyLimit), 0},
      {"one byte over", std::string(tcw::kAgentPath), std::to_string(kBodyLimit + 1), 413},
      {"too long to count", std::string(tcw::kAgentPath), std::string(40, '9'), 413},
      {"length undeclared", std::string(tcw::kAgentPath), "", 0},
      {"another path", "/api/admin/test-control/jobs", std::to_string(kBodyLimit + 1), 0},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.path = r.target = c.path;
    if (!c.length.empty()) r.headers.set("Content-Length", c.length);
    auto refused = admitHeader(r);
    if (c.status == 0) {
      EXPECT_FALSE(refused) << c.name;
      continue;
    }
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->status, c.status) << c.name;
    EXPECT_EQ(refused->headers.get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(refused->body, R"({"error":"request body too large"})") << c.name;
  }
}

// Two instances on one PostgreSQL database: a job queued through B wakes the
// poll held by A (LISTEN/NOTIFY), not A's time limit.
TEST(QueueOnPostgres, JobQueuedOnAnotherInstanceWakesAHeldPoll) {
  auto pg = testing::TestPostgres::start();
  ASSERT_TRUE(pg) << "PostgreSQL test server: " << pg.error().text();
  auto url = (*pg)->freshDatabase();
  ASSERT_TRUE(url) << url.error().text();
  auto a = store::openPostgres(*url);
  auto b = store::openPostgres(*url);
  ASSERT_TRUE(a && b);
  FakeClock clock{kT0};
  ostrel::testing::MemoryLogger logger;
  Options o{std::chrono::seconds(60), 2};
  o.answerFresh = false;
  auto q = Queue::start(**a, clock, logger, o);
  ASSERT_TRUE(q) << q.error().text();

  Agent agent(3);
  auto ask = [&] {
    auto p = std::make_shared<std::promise<http::Response>>();
    auto f = p->get_future();
    (*q)->handle(Agent::request(agent.envelope(agent.body("poll"), clock.nowMillis())),
                 [p](http::Response r) { p->set_value(std::move(r)); });
    return f;
  };
  auto first = ask();  // registers the peer, then is held
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((*q)->held() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ((*q)->held(), 1u);

  std::string id = tcw::NewID();
  auto queuedAt = std::chrono::steady_clock::now();
  auto j = (*b)->addJob({id, agent.peer, "cli", R"({"id":")" + id + R"(","op":"plugin.list"})", kT0, kT0 + 600000});
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - queuedAt);
  auto r = first.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(tcw::DecodeJob(*json::rawMember(r.body, "job"))->id, id);
  RecordProperty("wake_latency_us", static_cast<int>(latency.count()));
  printf("job queued on B reached the poll held on A after %lld us\n", static_cast<long long>(latency.count()));
  q->reset();
}

}  // namespace
}  // namespace ostrel::cloud::queue
