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
  void startQueue(std::chrono::milliseconds hold) {
    queue_.reset();
    auto q = Queue::start(*store_, clock_, logger_, Options{hold, 4});
    ASSERT_TRUE(q) << q.error().text();
    queue_ = std::move(*q);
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
  log::MemoryLogger logger_;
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
  // Nothing left: the poll is held, then answered with null.
  auto empty = poll(a);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"job":null})");
  EXPECT_EQ(queue_->held(), 0u);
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

TEST_F(QueueTest, ConcurrentPollsHandEachJobOutOnce) {
  constexpr int kJobs = 40, kPollers = 8;
  Agent a(1);
  ASSERT_EQ(poll(a).status, 200);
  std::set<std::string> queued;
  for (int i = 0; i < kJobs; i++) queued.insert(addJob(a));
  std::mutex mu;
  std::map<std::string, int> got;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kPollers; t++) {
    threads.emplace_back([&] {
      for (;;) {
        auto r = poll(a);
        if (r.status != 200 || r.body == R"({"job":null})") return;
        auto job = tcw::DecodeJob(*json::rawMember(r.body, "job"));
        std::lock_guard lock(mu);
        got[job->id]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), queued.size());
  for (auto& [id, n] : got) {
    EXPECT_TRUE(queued.count(id));
    EXPECT_EQ(n, 1) << id;
  }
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
    auto body = a.body("result");
    body.job = bJob;
    body.reply = tcw::Reply{bJob, true};
    cases.push_back({"result for another peer's job", Agent::request(a.envelope(body, now)), 400});
  }
  {
    auto body = a.body("result");
    body.job = aJob;
    body.reply = tcw::Reply{aJob, true};
    cases.push_back({"result for a job never handed out", Agent::request(a.envelope(body, now)), 400});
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
                             {"name129", 400}, {"action", 400}}) {
    auto body = a.body("poll");
    std::string f = field;
    if (f == "consent") body.consent = "portal-v2";
    if (f == "session") body.session = "not-an-id";
    if (f == "consented") body.consented = 0;
    if (f == "name") body.name = "";
    if (f == "name129") body.name = std::string(129, 'n');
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

  // The agent's next consent is a new session; a held poll of it ends when
  // that session is disabled.
  a.session = tcw::NewID();
  a.consented += 1;
  startQueue(60s);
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
  log::MemoryLogger logger;
  auto q = Queue::start(**a, clock, logger, Options{std::chrono::seconds(60), 2});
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
