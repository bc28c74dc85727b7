// One suite for both engines: every case runs on SQLite and on a real
// PostgreSQL server started for this binary.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/store/store.h"
#include "core/errors/macros.h"
#include "testing/postgres/test_postgres.h"

namespace ostrel::cloud::store {
namespace {

constexpr int64_t kT0 = 1765000000000;
const std::string kPeerA = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
const std::string kPeerB = "12D3KooW9pNAk8aiBuGVQtWRdbkLmo5qVL3e2h5UxbN2Nz9ttwiw";
const std::string kSession1 = "11111111111111111111111111111111";
const std::string kSession2 = "22222222222222222222222222222222";

// The server is shared by the whole binary; each test gets its own database.
testing::TestPostgres* gPostgres = nullptr;

class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto pg = testing::TestPostgres::start();
    // No silent skip: without a server the PostgreSQL half fails.
    ASSERT_TRUE(pg) << "PostgreSQL test server: " << pg.error().text();
    server_ = std::move(*pg);
    gPostgres = server_.get();
  }
  void TearDown() override {
    gPostgres = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<testing::TestPostgres> server_;
};
[[maybe_unused]] const auto* gEnv = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

std::string newNonce() {
  static std::atomic<int> n{0};
  return strf("%032x", ++n);
}

AgentCall call(const std::string& peer, const std::string& session, int64_t consented, int64_t at = kT0) {
  AgentCall c;
  c.peer = peer;
  c.publicKey = "CAESIHm1Vi6P5lT5QHixEuipi6eQH4U65pW+1+DjkQutBJZk";
  c.at = at;
  c.nonce = newNonce();
  c.session = session;
  c.consented = consented;
  c.name = "lab-pc";
  c.os = "windows / base";
  c.version = "v0.1.0";
  return c;
}

std::string jobId(int i) { return strf("%032x", 0xab000000 + i); }

NewJob newJob(int i, const std::string& peer = kPeerA, int64_t expires = kT0 + 600000) {
  std::string id = jobId(i);
  return NewJob{id, peer, "cli", R"({"id":")" + id + R"(","op":"plugin.list"})", kT0, expires};
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() /
             strf("ostrel-store-%d-%s", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      url_ = (dir_ / "cloud.db").string();
    } else {
      ASSERT_NE(gPostgres, nullptr) << "PostgreSQL test server did not start";
      auto u = gPostgres->freshDatabase();
      ASSERT_TRUE(u) << u.error().text();
      url_ = *u;
    }
    auto s = open(url_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Store> another() {
    auto s = open(url_);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // A peer with an active consent session1 at kT0.
  void consent(const std::string& peer = kPeerA, const std::string& session = kSession1, int64_t consented = kT0) {
    auto p = store_->poll(call(peer, session, consented), kT0);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->admission, Admission::admitted);
  }

  std::string status(int i) {
    auto j = store_->job(jobId(i));
    EXPECT_TRUE(j && *j);
    return j && *j ? (*j)->status : "";
  }

  std::filesystem::path dir_;
  std::string url_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, PollCreatesAndUpdatesThePeer) {
  auto c = call(kPeerA, kSession1, kT0);
  c.computerControl = true;
  auto p = store_->poll(c, kT0 + 5);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->admission, Admission::admitted);
  EXPECT_FALSE(p->job);

  auto c2 = call(kPeerA, kSession1, kT0);
  c2.name = "renamed";
  c2.version = "v0.2.0";
  ASSERT_TRUE(store_->poll(c2, kT0 + 9));

  auto peers = store_->peers();
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 1u);
  const Peer& got = peers->front();
  EXPECT_EQ(got.id, kPeerA);
  EXPECT_EQ(got.publicKey, c.publicKey);
  EXPECT_EQ(got.name, "renamed");
  EXPECT_EQ(got.os, "windows / base");
  EXPECT_EQ(got.version, "v0.2.0");
  EXPECT_FALSE(got.computerControl);
  EXPECT_EQ(got.session, kSession1);
  EXPECT_EQ(got.consented, kT0);
  EXPECT_EQ(got.sessionState, "active");
  EXPECT_EQ(got.firstSeen, kT0 + 5);
  EXPECT_EQ(got.seen, kT0 + 9);
  auto one = store_->peer(kPeerA);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, got);
}

TEST_P(StoreTest, RefusalsChangeNothing) {
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1)));
  auto before = store_->peer(kPeerA);
  ASSERT_TRUE(before && *before);

  // A replayed nonce.
  auto c = call(kPeerA, kSession1, kT0);
  ASSERT_EQ(store_->poll(c, kT0 + 100)->admission, Admission::admitted);
  auto replay = store_->poll(c, kT0 + 200);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->admission, Admission::replayedNonce);
  EXPECT_FALSE(replay->job);
  // The same nonce from another peer is that peer's own.
  auto other = c;
  other.peer = kPeerB;
  EXPECT_EQ(store_->poll(other, kT0)->admission, Admission::admitted);

  before = store_->peer(kPeerA);
  // An older consent, and one with the same time but another session.
  for (auto [session, consented, want] : {std::tuple{kSession2, kT0 - 1, Admission::olderConsent},
                                          std::tuple{kSession2, kT0, Admission::sessionConflict}}) {
    auto r = store_->poll(call(kPeerA, session, consented), kT0 + 300);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->admission, want);
    auto d = store_->disable(call(kPeerA, session, consented), kT0 + 300);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, want);
  }
  auto after = store_->peer(kPeerA);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, **before);
  // The job was claimed by the admitted poll above, nothing else moved it.
  EXPECT_EQ(status(1), "running");
}

TEST_P(StoreTest, RefusedCallDoesNotSpendItsNonce) {
  consent(kPeerA, kSession1, kT0 + 10);
  auto c = call(kPeerA, kSession2, kT0);
  auto r = store_->report(c, ResultCall{jobId(9), R"({"ok":true})", true, std::nullopt}, kT0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->admission, Admission::olderConsent);
  // Rolled back: the nonce is still unused.
  c.session = kSession1;
  c.consented = kT0 + 10;
  EXPECT_EQ(store_->poll(c, kT0)->admission, Admission::admitted);
  // A result for an unknown job is admitted (and ignored): its nonce is spent.
  auto unknown = call(kPeerA, kSession1, kT0 + 10);
  auto u = store_->report(unknown, ResultCall{jobId(9), R"({"ok":true})", true, std::nullopt}, kT0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->admission, Admission::admitted);
  EXPECT_EQ(u->result, ResultOutcome::unknown);
  EXPECT_EQ(store_->poll(unknown, kT0)->admission, Admission::replayedNonce);
}

TEST_P(StoreTest, CommandBytesAreKeptExactly) {
  consent();
  NewJob j = newJob(1);
  j.command = "{ \"id\" : \"" + j.id + "\",\"op\":\"plugin.call\",\"plugin\":{\"id\":\"x\",\"op\":\"y\",\"data\":"
              "{\"n\":1.50e2,\"s\":\"\\u00e9\xc3\xa9\\\"\"}} }";
  auto added = store_->addJob(j);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->status, "queued");
  EXPECT_EQ(added->session, kSession1);
  auto p = store_->poll(call(kPeerA, kSession1, kT0), kT0);
  ASSERT_TRUE(p && p->job);
  EXPECT_EQ(p->job->command, j.command);
  EXPECT_EQ(p->job->status, "running");
  EXPECT_EQ(p->job->actor, "cli");
  EXPECT_EQ(p->job->created, kT0);
  EXPECT_EQ(p->job->expires, j.expires);
}

TEST_P(StoreTest, AddJobRefusals) {
  EXPECT_FALSE(store_->addJob(newJob(1)));  // unknown peer
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1)));
  auto dup = store_->addJob(newJob(1));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("already exists"), std::string::npos);
  // Ids are kept in one spelling: an id in upper case is not taken, and so
  // cannot make a second job of the same id.
  NewJob upper = newJob(1);
  for (char& c : upper.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto cased = store_->addJob(upper);
  ASSERT_FALSE(cased);
  EXPECT_NE(cased.error().text().find("not in lower case"), std::string::npos);
  ASSERT_TRUE(store_->revoke(kPeerA, kT0, {}));
  auto revoked = store_->addJob(newJob(2));
  ASSERT_FALSE(revoked);
  EXPECT_NE(revoked.error().text().find("is revoked"), std::string::npos);
  // An admitted peer whose consent ended takes no job either.
  consent(kPeerB, kSession2);
  ASSERT_EQ(*store_->disable(call(kPeerB, kSession2, kT0), kT0), Admission::admitted);
  auto ended = store_->addJob(newJob(3, kPeerB));
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().text().find("no active consent"), std::string::npos);
}

TEST_P(StoreTest, HandsOutOldestFirstAndSkipsExpired) {
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1, kPeerA, kT0 + 1000)));  // expires first
  ASSERT_TRUE(store_->addJob(newJob(2)));
  ASSERT_TRUE(store_->addJob(newJob(3)));
  auto a = store_->claim(kPeerA, kSession1, kT0 + 1000);  // job 1 is past its expiry now
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->id, jobId(2));
  EXPECT_EQ(status(1), "expired");
  auto wrongSession = store_->claim(kPeerA, kSession2, kT0);
  ASSERT_TRUE(wrongSession);
  EXPECT_FALSE(*wrongSession);
  auto b = store_->claim(kPeerA, kSession1, kT0);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->id, jobId(3));
  auto none = store_->claim(kPeerA, kSession1, kT0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(StoreTest, NewerConsentReplacesAndCancelsTheOldSession) {
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1)));
  ASSERT_TRUE(store_->addJob(newJob(2)));
  ASSERT_TRUE(store_->claim(kPeerA, kSession1, kT0));  // job 1 running
  auto p = store_->poll(call(kPeerA, kSession2, kT0 + 1), kT0 + 50);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->admission, Admission::admitted);
  EXPECT_FALSE(p->job);
  EXPECT_EQ(status(1), "cancelled");
  EXPECT_EQ(status(2), "cancelled");
  auto peer = store_->peer(kPeerA);
  EXPECT_EQ((*peer)->session, kSession2);
  EXPECT_EQ((*peer)->consented, kT0 + 1);
  // A result for the old session is refused as older consent.
  auto old = store_->report(call(kPeerA, kSession1, kT0), ResultCall{jobId(1), "{}", true, std::nullopt}, kT0);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->admission, Admission::olderConsent);
  EXPECT_EQ(status(1), "cancelled");
}

TEST_P(StoreTest, ResultsAreStoredOnceAndOnlyForTheirRunningJob) {
  consent();
  consent(kPeerB, kSession2);
  ASSERT_TRUE(store_->addJob(newJob(1)));
  ASSERT_TRUE(store_->addJob(newJob(3, kPeerB)));     // another peer's
  ASSERT_TRUE(store_->claim(kPeerA, kSession1, kT0));  // job 1
  ASSERT_TRUE(store_->claim(kPeerB, kSession2, kT0));  // job 3
  ASSERT_TRUE(store_->addJob(newJob(2)));             // stays queued

  std::string reply = R"({"id":")" + jobId(1) + R"(","ok":true,"frame":{"id":"f","width":2,"height":1,"at":5,"mime":"image/jpeg"}})";
  FrameImage image{"image/jpeg", std::string("\xff\xd8\x00\x01\xff\xd9", 6)};
  ResultCall good{jobId(1), reply, true, image};

  struct Case {
    const char* name;
    ResultCall result;
    ResultOutcome want;
  } cases[] = {
      {"another peer's job", ResultCall{jobId(3), "{}", true, std::nullopt}, ResultOutcome::unknown},
      {"unknown job", ResultCall{jobId(7), "{}", true, std::nullopt}, ResultOutcome::unknown},
      {"the running job", good, ResultOutcome::stored},
      {"the same reply again", good, ResultOutcome::duplicate},
      {"another reply", ResultCall{jobId(1), R"({"ok":false})", false, std::nullopt}, ResultOutcome::ignored},
      // The store lost the hand-out (a restore), the agent ran it all the same.
      {"a job still queued", ResultCall{jobId(2), R"({"ok":false})", false, std::nullopt}, ResultOutcome::stored},
  };
  for (const Case& c : cases) {
    auto r = store_->report(call(kPeerA, kSession1, kT0), c.result, kT0 + 10);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->admission, Admission::admitted) << c.name;
    EXPECT_EQ(static_cast<int>(r->result), static_cast<int>(c.want)) << c.name;
  }
  auto j = store_->job(jobId(1));
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->status, "ok");
  EXPECT_EQ((*j)->reply, reply);
  EXPECT_EQ((*j)->finished, kT0 + 10);
  auto img = store_->frameImage(jobId(1));
  ASSERT_TRUE(img && *img);
  EXPECT_EQ((*img)->mime, "image/jpeg");
  EXPECT_EQ((*img)->bytes, image.bytes);
  EXPECT_EQ(status(2), "failed");  // a failed reply
  EXPECT_EQ(status(3), "running");
  auto none = store_->frameImage(jobId(2));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Ids are looked up in any case.
  std::string upper = jobId(1);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ((*store_->job(upper))->id, jobId(1));
  EXPECT_TRUE(*store_->frameImage(upper));
  ASSERT_TRUE(store_->addJob(newJob(4)));
  ASSERT_TRUE(store_->claim(kPeerA, kSession1, kT0));
  upper = jobId(4);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto u = store_->report(call(kPeerA, kSession1, kT0), ResultCall{upper, "{}", true, std::nullopt}, kT0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->result, ResultOutcome::stored);
  EXPECT_EQ(status(4), "ok");
}

TEST_P(StoreTest, DisableAndRevokeEndTheSession) {
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1)));
  ASSERT_TRUE(store_->addJob(newJob(2)));
  ASSERT_TRUE(store_->claim(kPeerA, kSession1, kT0));
  auto d = store_->disable(call(kPeerA, kSession1, kT0), kT0 + 5);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Admission::admitted);
  EXPECT_EQ(status(1), "cancelled");
  EXPECT_EQ(status(2), "cancelled");
  EXPECT_EQ((*store_->peer(kPeerA))->sessionState, "ended");
  // A repeated disable is fine; polling the ended session is not.
  EXPECT_EQ(*store_->disable(call(kPeerA, kSession1, kT0), kT0 + 6), Admission::admitted);
  EXPECT_EQ(store_->poll(call(kPeerA, kSession1, kT0), kT0 + 7)->admission, Admission::revoked);

  // A new consent is active again; revocation ends it for every action.
  consent(kPeerA, kSession2, kT0 + 100);
  ASSERT_TRUE(store_->addJob(newJob(3)));
  ASSERT_TRUE(store_->revoke(kPeerA, kT0 + 200, {}));
  EXPECT_EQ(status(3), "cancelled");
  EXPECT_EQ(store_->poll(call(kPeerA, kSession2, kT0 + 100), kT0 + 300)->admission, Admission::revoked);
  EXPECT_EQ(store_->report(call(kPeerA, kSession2, kT0 + 100), ResultCall{jobId(3), "{}", true, std::nullopt}, kT0)
                ->admission,
            Admission::revoked);
  EXPECT_EQ(*store_->disable(call(kPeerA, kSession2, kT0 + 100), kT0), Admission::revoked);
  EXPECT_EQ((*store_->peer(kPeerA))->sessionState, "revoked");
  // Quoting a later consent time does not revive the revoked session.
  EXPECT_EQ(store_->poll(call(kPeerA, kSession2, kT0 + 150), kT0 + 300)->admission, Admission::revoked);
  EXPECT_FALSE(store_->revoke(kPeerB, kT0, {}));  // unknown peer

  // A revoked peer stays out with a new consent too, changing nothing,
  // until an operator admits it again.
  auto before = *store_->peer(kPeerA);
  EXPECT_EQ(before->enrolment, "revoked");
  auto again = store_->poll(call(kPeerA, kSession1, kT0 + 400), kT0 + 400);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->admission, Admission::revoked);
  EXPECT_EQ(**store_->peer(kPeerA), *before);
  auto approved = store_->approve(kPeerA, {kT0 + 450, "cli:ops", "approve", kPeerA, "", ""});
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_TRUE(*approved);
  // The revoked session stays revoked; the agent comes back with a new one.
  EXPECT_EQ(store_->poll(call(kPeerA, kSession2, kT0 + 100), kT0 + 460)->admission, Admission::revoked);
  again = store_->poll(call(kPeerA, kSession1, kT0 + 400), kT0 + 470);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->admission, Admission::admitted);
  auto peer = *store_->peer(kPeerA);
  EXPECT_EQ(peer->sessionState, "active");
  EXPECT_EQ(peer->enrolment, "admitted");
  auto audit = store_->audit(10);
  ASSERT_TRUE(audit && audit->size() == 1u);
  EXPECT_EQ((*audit)[0].actor, "cli:ops");
  EXPECT_EQ((*audit)[0].action, "approve");
  EXPECT_EQ((*audit)[0].peer, kPeerA);
  // Approving an admitted peer writes nothing; an unknown one fails.
  EXPECT_FALSE(*store_->approve(kPeerA, {kT0 + 480, "cli:ops", "approve", kPeerA, "", ""}));
  EXPECT_EQ(store_->audit(10)->size(), 1u);
  EXPECT_FALSE(store_->approve(kPeerB, {kT0 + 480, "cli:ops", "approve", kPeerB, "", ""}));
}

TEST_P(StoreTest, UnderApproveNewPeersWaitPendingUntilAdmitted) {
  auto c = call(kPeerA, kSession1, kT0);
  c.enrolment = Enrolment::approve;
  auto p = store_->poll(c, kT0);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->admission, Admission::admitted);
  EXPECT_TRUE(p->enrolled);
  EXPECT_EQ(p->enrolment, "pending");
  EXPECT_EQ((*store_->peer(kPeerA))->enrolment, "pending");
  auto refused = store_->addJob(newJob(1));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("awaits approval"), std::string::npos);
  // It polls on, pending: seen, never given a job.
  auto again = call(kPeerA, kSession1, kT0);
  again.enrolment = Enrolment::approve;
  p = store_->poll(again, kT0 + 25000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->admission, Admission::admitted);
  EXPECT_FALSE(p->enrolled);
  EXPECT_EQ(p->enrolment, "pending");
  EXPECT_EQ((*store_->peer(kPeerA))->seen, kT0 + 25000);

  ASSERT_TRUE(*store_->approve(kPeerA, {kT0 + 26000, "op@example.org", "approve", kPeerA, "", ""}));
  ASSERT_TRUE(store_->addJob(newJob(1)));
  auto later = call(kPeerA, kSession1, kT0);
  later.enrolment = Enrolment::approve;
  p = store_->poll(later, kT0 + 27000);
  ASSERT_TRUE(p && p->job);
  EXPECT_EQ(p->job->id, jobId(1));
  EXPECT_EQ(p->enrolment, "admitted");

  // Under open a pending peer is admitted by its next request.
  auto b = call(kPeerB, kSession2, kT0);
  b.enrolment = Enrolment::approve;
  ASSERT_EQ(store_->poll(b, kT0)->enrolment, "pending");
  auto open = call(kPeerB, kSession2, kT0);
  EXPECT_EQ(store_->poll(open, kT0 + 1)->enrolment, "admitted");
  EXPECT_EQ((*store_->peer(kPeerB))->enrolment, "admitted");
}

TEST_P(StoreTest, RunningJobIsOfferedAgainUntilItsResultOrExpiry) {
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1)));
  ASSERT_TRUE(store_->addJob(newJob(2)));
  auto first = store_->poll(call(kPeerA, kSession1, kT0), kT0);
  ASSERT_TRUE(first && first->job);
  EXPECT_EQ(first->job->id, jobId(1));
  EXPECT_FALSE(first->again);
  // That answer was lost: the next poll of the session gets job 1 again,
  // before the queued job 2; a held poll's claim never takes it twice.
  auto second = store_->poll(call(kPeerA, kSession1, kT0), kT0 + 10);
  ASSERT_TRUE(second && second->job);
  EXPECT_EQ(second->job->id, jobId(1));
  EXPECT_EQ(second->job->status, "running");
  EXPECT_TRUE(second->again);
  auto claimed = store_->claim(kPeerA, kSession1, kT0 + 10);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((**claimed).id, jobId(2));
  // Its result ends the offers; job 2, handed out by the claim, comes next.
  ASSERT_EQ(store_->report(call(kPeerA, kSession1, kT0), ResultCall{jobId(1), "{}", true, std::nullopt}, kT0 + 20)
                ->result,
            ResultOutcome::stored);
  auto third = store_->poll(call(kPeerA, kSession1, kT0), kT0 + 30);
  ASSERT_TRUE(third && third->job);
  EXPECT_EQ(third->job->id, jobId(2));
  EXPECT_TRUE(third->again);
  EXPECT_EQ(status(1), "ok");

  // Past its expiry a running job is no longer offered, and once the grace
  // for its result has passed too it ends "expired".
  NewJob shortJob = newJob(4, kPeerA, kT0 + 1000);
  ASSERT_TRUE(store_->report(call(kPeerA, kSession1, kT0), ResultCall{jobId(2), "{}", true, std::nullopt}, kT0)
                  ->result == ResultOutcome::stored);
  ASSERT_TRUE(store_->addJob(shortJob));
  ASSERT_EQ(store_->poll(call(kPeerA, kSession1, kT0), kT0 + 500)->job->id, jobId(4));
  EXPECT_FALSE(store_->poll(call(kPeerA, kSession1, kT0), kT0 + 1000)->job);
  EXPECT_EQ(status(4), "running");
  store_->poll(call(kPeerA, kSession1, kT0), kT0 + 1000 + kResultGraceMillis);
  EXPECT_EQ(status(4), "expired");
  auto j = *store_->job(jobId(4));
  EXPECT_EQ(j->finished, kT0 + 1000 + kResultGraceMillis);
  EXPECT_EQ(j->reply, "");
}

TEST_P(StoreTest, SweepExpiresJobsAndForgetsOldNoncesAndPendingPeers) {
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1, kPeerA, kT0 + 1000)));  // will run past its time
  ASSERT_TRUE(store_->addJob(newJob(2, kPeerA, kT0 + 2000)));  // never handed out
  ASSERT_TRUE(store_->addJob(newJob(3, kPeerA, kT0 + 600000)));
  ASSERT_TRUE(store_->claim(kPeerA, kSession1, kT0));  // job 1
  // A nonce of peer A; peer A then stays silent.
  auto used = call(kPeerA, kSession1, kT0);
  ASSERT_EQ(store_->poll(used, kT0)->admission, Admission::admitted);
  // A pending peer that stops calling.
  auto pending = call(kPeerB, kSession2, kT0);
  pending.enrolment = Enrolment::approve;
  ASSERT_EQ(store_->poll(pending, kT0)->enrolment, "pending");

  auto none = store_->sweep(kT0 + 1500);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->expired, 0u);
  EXPECT_EQ(status(1), "running");  // within the grace for its result
  auto s = store_->sweep(kT0 + 1000 + kResultGraceMillis);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->expired, 2u);
  EXPECT_EQ(status(1), "expired");
  EXPECT_EQ(status(2), "expired");
  EXPECT_EQ(status(3), "queued");
  EXPECT_EQ((*store_->job(jobId(2)))->finished, kT0 + 1000 + kResultGraceMillis);
  EXPECT_EQ(s->nonces, 0u);

  // Nonces go once their window is over, whoever sent them: the same nonce
  // is then new again (the queue's time window refuses such an old envelope
  // long before).
  s = store_->sweep(kT0 + kNonceRetentionMillis + 1);
  ASSERT_TRUE(s);
  EXPECT_GE(s->nonces, 2u);
  EXPECT_EQ(s->pending, 0u);
  EXPECT_EQ(store_->poll(used, kT0 + kNonceRetentionMillis + 2)->admission, Admission::admitted);

  s = store_->sweep(kT0 + kPendingRetentionMillis + 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pending, 1u);
  EXPECT_FALSE(*store_->peer(kPeerB));
  EXPECT_TRUE(*store_->peer(kPeerA));  // admitted peers are kept
}

TEST_P(StoreTest, PeersArePagedInIdOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) {
    std::string id = strf("12D3KooWPeer%040d", i);
    ids.push_back(id);
    auto c = call(id, kSession1, kT0);
    if (i == 2) c.enrolment = Enrolment::approve;
    ASSERT_EQ(store_->poll(c, kT0)->admission, Admission::admitted);
  }
  std::vector<std::string> seen;
  PeerQuery q;
  q.limit = 2;
  for (int pages = 0;; pages++) {
    ASSERT_LT(pages, 5);
    auto page = store_->peerPage(q);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_LE(page->peers.size(), 2u);
    for (const auto& p : page->peers) seen.push_back(p.id);
    if (page->next.empty()) break;
    EXPECT_EQ(page->next, page->peers.back().id);
    q.after = page->next;
  }
  EXPECT_EQ(seen, ids);
  // Without the pending one.
  q = PeerQuery{};
  q.pending = false;
  auto admitted = store_->peerPage(q);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->peers.size(), 4u);
  EXPECT_TRUE(admitted->next.empty());
  for (const auto& p : admitted->peers) EXPECT_NE(p.id, ids[2]);
}

TEST_P(StoreTest, ConcurrentClaimersTakeEachJobOnce) {
  consent();
  constexpr int kJobs = 120, kClaimers = 6;
  for (int i = 0; i < kJobs; i++) ASSERT_TRUE(store_->addJob(newJob(i)));
  // Each claimer has its own store, as separate instances would.
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kClaimers; i++) stores.push_back(another());
  std::mutex mu;
  std::map<std::string, int> taken;  // guarded by mu
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClaimers; t++) {
    threads.emplace_back([&, t] {
      for (;;) {
        // A poll may be given a job again that another poll of the session
        // took without a result yet (that poll's answer may have been lost);
        // it answers it, as an agent would, and counts only first hand-outs.
        bool again = false;
        auto j = t % 2 ? stores[t]->claim(kPeerA, kSession1, kT0) : [&]() -> Result<std::optional<Job>> {
          OSTREL_ASSIGN_OR_RETURN(auto p, stores[t]->poll(call(kPeerA, kSession1, kT0), kT0));
          again = p.again;
          return p.job;
        }();
        if (!j) {
          errors++;
          return;
        }
        if (!*j) return;
        if (t % 2 == 0) {
          auto r = stores[t]->report(call(kPeerA, kSession1, kT0), ResultCall{(*j)->id, "{}", true, std::nullopt}, kT0);
          if (!r) errors++;
        }
        if (again) continue;
        std::lock_guard lock(mu);
        taken[(*j)->id]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(taken.size(), static_cast<size_t>(kJobs));
  for (auto& [id, n] : taken) EXPECT_EQ(n, 1) << id;
}

TEST_P(StoreTest, JobQueuedHookHearsThisAndOtherWriters) {
  consent();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;  // guarded by mu
  ASSERT_TRUE(store_->setJobQueuedHook([&](const std::string& peer) {
    std::lock_guard lock(mu);
    heard.push_back(peer);
    cv.notify_all();
  }));
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return heard.size() >= n; });
  };
  ASSERT_TRUE(store_->addJob(newJob(1)));
  ASSERT_TRUE(waitFor(1));
  auto other = another();  // another process or instance
  ASSERT_TRUE(other->addJob(newJob(2)));
  ASSERT_TRUE(waitFor(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(heard[0], kPeerA);
  EXPECT_EQ(heard[1], kPeerA);
}

// The job-ended hook hears each way a job ends: a stored result, a disable,
// a revocation, the sweep. On PostgreSQL it hears another instance's too.
TEST_P(StoreTest, JobEndedHookHearsEveryWayAJobEnds) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;  // guarded by mu
  ASSERT_TRUE(store_->setJobEndedHook([&](const std::string& peer) {
    std::lock_guard lock(mu);
    heard.push_back(peer);
    cv.notify_all();
  }));
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return heard.size() >= n; });
  };
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1)));
  auto p = store_->poll(call(kPeerA, kSession1, kT0), kT0);
  ASSERT_TRUE(p && p->job);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(heard.empty()) << "a poll that ends nothing announces nothing";
  }
  ASSERT_TRUE(store_->report(call(kPeerA, kSession1, kT0), ResultCall{jobId(1), R"({"ok":true})", true}, kT0));
  ASSERT_TRUE(waitFor(1));

  ASSERT_TRUE(store_->addJob(newJob(2)));
  ASSERT_EQ(*store_->disable(call(kPeerA, kSession1, kT0), kT0), Admission::admitted);
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(status(2), "cancelled");

  consent(kPeerB, kSession2);
  ASSERT_TRUE(store_->addJob(newJob(3, kPeerB, kT0 + 10)));
  ASSERT_TRUE(store_->sweep(kT0 + 10));
  ASSERT_TRUE(waitFor(3));
  EXPECT_EQ(status(3), "expired");

  ASSERT_TRUE(store_->addJob(newJob(4, kPeerB)));
  bool shared = GetParam() != "sqlite";
  auto other = another();
  ASSERT_TRUE((shared ? *other : *store_).revoke(kPeerB, kT0, {}));
  ASSERT_TRUE(waitFor(4));
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{kPeerA, kPeerA, kPeerB, kPeerB}));
}

// A poll learns whether it began its consent session; a result asked to
// hand out the next job does so as a poll would, in its own transaction.
TEST_P(StoreTest, FreshSessionsAndTheNextJobWithAResult) {
  auto first = store_->poll(call(kPeerA, kSession1, kT0), kT0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->fresh);
  EXPECT_FALSE(store_->poll(call(kPeerA, kSession1, kT0), kT0)->fresh);
  ASSERT_TRUE(store_->addJob(newJob(1)));
  ASSERT_TRUE(store_->addJob(newJob(2)));
  auto p = store_->poll(call(kPeerA, kSession1, kT0), kT0);
  ASSERT_TRUE(p && p->job);
  EXPECT_EQ(p->job->id, jobId(1));

  ResultCall plain{jobId(1), R"({"ok":true})", true};
  auto r = store_->report(call(kPeerA, kSession1, kT0), plain, kT0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->job) << "no job without next";
  EXPECT_EQ(status(2), "queued");
  ResultCall next = plain;
  next.next = true;
  r = store_->report(call(kPeerA, kSession1, kT0), next, kT0);  // a duplicate result still hands out
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, ResultOutcome::duplicate);
  ASSERT_TRUE(r->job);
  EXPECT_EQ(r->job->id, jobId(2));
  EXPECT_FALSE(r->again);
  EXPECT_EQ(status(2), "running");
  r = store_->report(call(kPeerA, kSession1, kT0), next, kT0);
  ASSERT_TRUE(r && r->job);
  EXPECT_EQ(r->job->id, jobId(2));
  EXPECT_TRUE(r->again);

  // A newer consent is a fresh session; a refused call hands out nothing.
  auto newer = store_->poll(call(kPeerA, kSession2, kT0 + 1), kT0);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->fresh);
  ASSERT_TRUE(store_->addJob(newJob(3)));
  ResultCall old{jobId(2), "{}", true};
  old.next = true;
  r = store_->report(call(kPeerA, kSession1, kT0), old, kT0);
  ASSERT_TRUE(r);
  EXPECT_NE(r->admission, Admission::admitted);
  EXPECT_FALSE(r->job);
  EXPECT_EQ(status(3), "queued");
}

TEST_P(StoreTest, ReopeningKeepsDataAndSchema) {
  consent();
  ASSERT_TRUE(store_->addJob(newJob(1)));
  store_.reset();
  auto s = open(url_);
  ASSERT_TRUE(s) << s.error().text();
  auto j = (*s)->job(jobId(1));
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->status, "queued");
}

TEST_P(StoreTest, OperatorsSessionsAndTheirEnd) {
  ASSERT_TRUE(store_->addOperator("b@example.org", kT0, {}));
  ASSERT_TRUE(store_->addOperator("a@example.org", kT0, {}));
  ASSERT_TRUE(store_->addOperator("a@example.org", kT0, {}));  // listed once
  EXPECT_EQ(*store_->operators(), (std::vector<std::string>{"a@example.org", "b@example.org"}));

  ASSERT_TRUE(store_->addSession("h1", "a@example.org", kT0, kT0 + 1000));
  EXPECT_EQ(*store_->sessionEmail("h1", kT0 + 999), "a@example.org");
  EXPECT_EQ(*store_->sessionEmail("h1", kT0 + 1000), std::nullopt);  // expired
  EXPECT_EQ(*store_->sessionEmail("h2", kT0), std::nullopt);
  ASSERT_TRUE(store_->endSession("h1"));
  EXPECT_EQ(*store_->sessionEmail("h1", kT0), std::nullopt);

  // Removing an operator ends the sessions it had.
  ASSERT_TRUE(store_->addSession("h3", "b@example.org", kT0, kT0 + 1000));
  EXPECT_TRUE(*store_->removeOperator("b@example.org", {}));
  EXPECT_FALSE(*store_->removeOperator("b@example.org", {}));
  EXPECT_EQ(*store_->sessionEmail("h3", kT0), std::nullopt);
  EXPECT_EQ(*store_->operators(), (std::vector<std::string>{"a@example.org"}));
}

// Sign-in with small limits so that each rule shows in a few calls.
class LoginFixture {
 public:
  explicit LoginFixture(Store& s) : s_(s) {
    limits.perAddress = 6;
    limits.perPair = 2;
    limits.perEmail = 4;
    limits.spacing = 30000;
    limits.failures = 4;
  }
  LoginStartOutcome start(const std::string& email, const std::string& address, const std::string& hash, int64_t now) {
    LoginStart st{email, address, hash, now, now + 600000};
    st.mail = OutgoingMail{0, email, "code", "code " + hash, now + 600000, 0};
    st.limits = limits;
    auto r = s_.startLogin(st);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : LoginStartOutcome::limited;
  }
  LoginVerifyOutcome verify(const std::string& email, const std::string& address, const std::string& hash, int64_t now) {
    auto r = s_.verifyLogin({email, address, hash, now, 3, limits});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : LoginVerifyOutcome::noCode;
  }
  LoginLimits limits;

 private:
  Store& s_;
};

TEST_P(StoreTest, EveryCodeStaysOpenForItsAddressWithItsOwnTries) {
  ASSERT_TRUE(store_->addOperator("a@example.org", kT0, {}));
  LoginFixture f(*store_);
  f.limits.failures = 100;  // the pause has a test of its own
  using V = LoginVerifyOutcome;
  EXPECT_EQ(f.start("nobody@example.org", "10.0.0.1", "x", kT0), LoginStartOutcome::notOperator);
  EXPECT_EQ(f.start("a@example.org", "10.0.0.1", "c1", kT0), LoginStartOutcome::issued);
  EXPECT_EQ(f.start("a@example.org", "10.0.0.2", "c2", kT0 + 1), LoginStartOutcome::issued);
  // A later code replaces none; a code counts only from its own address.
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.2", "c1", kT0 + 2), V::wrong);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.1", "c1", kT0 + 3), V::ok);
  // A match ends every code of the email.
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.2", "c2", kT0 + 4), V::noCode);

  // Each code has its own tries: three wrong ones spend it.
  EXPECT_EQ(f.start("a@example.org", "10.0.0.3", "c3", kT0 + 5), LoginStartOutcome::issued);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.3", "x", kT0 + 6), V::wrong);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.3", "x", kT0 + 6), V::wrong);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.3", "x", kT0 + 6), V::exhausted);
  // Two open codes of one address: either one matches.
  int64_t day2 = kT0 + 25LL * 3600000;
  EXPECT_EQ(f.start("a@example.org", "10.0.0.4", "c4", day2), LoginStartOutcome::issued);
  EXPECT_EQ(f.start("a@example.org", "10.0.0.4", "c5", day2 + 1), LoginStartOutcome::issued);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.4", "x", day2 + 2), V::wrong);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.4", "c4", day2 + 3), V::ok);
  // An expired code.
  EXPECT_EQ(f.start("a@example.org", "10.0.0.5", "c6", day2 + 4), LoginStartOutcome::issued);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.5", "c6", day2 + 4 + 600000), V::noCode);
}

TEST_P(StoreTest, SignInLimitsCountPerAddressAndOnlySlowAnEmail) {
  ASSERT_TRUE(store_->addOperator("a@example.org", kT0, {}));
  LoginFixture f(*store_);
  using S = LoginStartOutcome;
  // An attacker's address spends its own budget for the email...
  EXPECT_EQ(f.start("a@example.org", "10.6.6.6", "x1", kT0), S::issued);
  EXPECT_EQ(f.start("a@example.org", "10.6.6.6", "x2", kT0), S::issued);
  EXPECT_EQ(f.start("a@example.org", "10.6.6.6", "x3", kT0), S::limited);
  // ...and not the operator's.
  EXPECT_EQ(f.start("a@example.org", "10.0.0.1", "c1", kT0 + 1), S::issued);
  // Four codes for the email within the hour: from then on one per 30 s,
  // whoever asks; never none.
  EXPECT_EQ(f.start("a@example.org", "10.7.7.7", "y1", kT0 + 2), S::issued);
  EXPECT_EQ(f.start("a@example.org", "10.0.0.1", "c2", kT0 + 3), S::slowed);
  EXPECT_EQ(f.start("a@example.org", "10.8.8.8", "z1", kT0 + 30001), S::slowed);
  EXPECT_EQ(f.start("a@example.org", "10.0.0.1", "c2", kT0 + 30002), S::issued);
  EXPECT_EQ(f.start("a@example.org", "10.8.8.8", "z1", kT0 + 30003), S::slowed);
  // A window later the email is free again.
  EXPECT_EQ(f.start("a@example.org", "10.8.8.8", "z2", kT0 + 3600000 + 30003), S::issued);

  // Per address: unknown emails count too.
  for (int i = 0; i < 6; i++) f.start(strf("x%d@example.org", i), "10.9.9.9", "h", kT0 + 10);
  EXPECT_EQ(f.start("b@example.org", "10.9.9.9", "h", kT0 + 11), S::limited);
}

TEST_P(StoreTest, WrongCodesPauseTheEmailAndDropItsCodes) {
  ASSERT_TRUE(store_->addOperator("a@example.org", kT0, {}));
  LoginFixture f(*store_);
  using V = LoginVerifyOutcome;
  EXPECT_EQ(f.start("a@example.org", "10.0.0.1", "good", kT0), LoginStartOutcome::issued);
  // Wrong codes from anywhere count for the email, with or without an open
  // code, listed or not.
  EXPECT_EQ(f.verify("a@example.org", "10.6.6.6", "x", kT0 + 1), V::noCode);
  EXPECT_EQ(f.verify("a@example.org", "10.6.6.7", "x", kT0 + 2), V::noCode);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.1", "x", kT0 + 3), V::wrong);
  EXPECT_EQ(f.verify("a@example.org", "10.6.6.6", "x", kT0 + 4), V::tripped);
  // Paused: the right code is refused unchecked, no new code is issued.
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.1", "good", kT0 + 5), V::paused);
  EXPECT_EQ(f.start("a@example.org", "10.0.0.1", "new", kT0 + 6), LoginStartOutcome::paused);
  // After the pause the old code is gone: a new one is needed.
  int64_t after = kT0 + 4 + 15 * 60000;
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.1", "good", after), V::tripped) << "dropped, and a fifth wrong code";
  after += 15 * 60000;
  EXPECT_EQ(f.start("a@example.org", "10.0.0.1", "new", after), LoginStartOutcome::issued);
  EXPECT_EQ(f.verify("a@example.org", "10.0.0.1", "new", after + 1), V::ok);
  // Another email is not touched; the same rules hold for an unlisted one.
  EXPECT_EQ(f.start("b@example.org", "10.0.0.1", "b", kT0 + 5), LoginStartOutcome::notOperator);
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.verify("b@example.org", "10.6.6.6", "x", kT0 + 5), V::noCode);
  EXPECT_EQ(f.verify("b@example.org", "10.6.6.6", "x", kT0 + 5), V::tripped);
  // A day later the count starts again.
  int64_t day2 = kT0 + 24LL * 3600000 + 6;
  EXPECT_EQ(f.start("b@example.org", "10.0.0.1", "b", day2), LoginStartOutcome::notOperator);
}

TEST_P(StoreTest, ConcurrentStartsForOneEmailAllSucceed) {
  ASSERT_TRUE(store_->addOperator("a@example.org", kT0, {}));
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kThreads; i++) stores.push_back(another());
  std::atomic<int> errors{0}, issued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        LoginStart st{"a@example.org", strf("10.0.%d.%d", t, i), strf("h%d-%d", t, i), kT0, kT0 + 600000};
        st.mail = OutgoingMail{0, "a@example.org", "code", "text", kT0 + 600000, 0};
        st.limits.perEmail = 1000;
        auto r = stores[t]->startLogin(st);
        if (!r) {
          ADD_FAILURE() << r.error().text();
          errors++;
        } else if (*r == LoginStartOutcome::issued) {
          issued++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(issued.load(), kThreads * kEach);
  // Every code is open for its own address.
  EXPECT_EQ(*store_->verifyLogin({"a@example.org", "10.0.3.4", "h3-4", kT0 + 1, 5, {}}), LoginVerifyOutcome::ok);
}

TEST_P(StoreTest, MailQueueHandsEachMailOutOnceRetriesAndDropsWhenItsTimeIsOver) {
  ASSERT_TRUE(store_->addOperator("a@example.org", kT0, {}));
  LoginFixture f(*store_);
  ASSERT_EQ(f.start("a@example.org", "10.0.0.1", "one", kT0), LoginStartOutcome::issued);
  ASSERT_EQ(f.start("a@example.org", "10.0.0.2", "two", kT0 + 1), LoginStartOutcome::issued);
  ASSERT_EQ(f.start("nobody@example.org", "10.0.0.3", "none", kT0 + 2), LoginStartOutcome::notOperator);

  auto first = store_->takeMail(kT0 + 10, 60000);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->mail);
  EXPECT_EQ(first->mail->to, "a@example.org");
  EXPECT_EQ(first->mail->text, "code one");
  EXPECT_EQ(first->mail->attempts, 0);
  // While one sender holds it (its lease), another takes the next one.
  auto second = another()->takeMail(kT0 + 10, 60000);
  ASSERT_TRUE(second && second->mail);
  EXPECT_EQ(second->mail->text, "code two");
  EXPECT_FALSE(store_->takeMail(kT0 + 11, 60000)->mail) << "nothing for an unlisted email";

  ASSERT_TRUE(store_->mailSent(first->mail->seq));
  ASSERT_TRUE(store_->retryMail(second->mail->seq, kT0 + 2000));
  EXPECT_FALSE(store_->takeMail(kT0 + 1999, 60000)->mail);
  auto again = store_->takeMail(kT0 + 2000, 60000);
  ASSERT_TRUE(again && again->mail);
  EXPECT_EQ(again->mail->text, "code two");
  EXPECT_EQ(again->mail->attempts, 1);
  // A sender that died with it: after the lease it is due again, until
  // the code's time is over; then it is dropped.
  auto late = store_->takeMail(kT0 + 62001, 60000);
  ASSERT_TRUE(late && late->mail);
  EXPECT_EQ(late->mail->attempts, 2);
  auto over = store_->takeMail(kT0 + 600001, 60000);
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->mail);
  ASSERT_EQ(over->dropped.size(), 1u);
  EXPECT_EQ(over->dropped[0].to, "a@example.org");
  EXPECT_EQ(over->dropped[0].attempts, 3);
}

// Makes every audit insert fail (a full disk, a broken table), through a
// trigger put in by a connection of the test's own.
void breakAudit(const std::string& url, bool sqlite, bool broken) {
  if (sqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.c_str(), &db), SQLITE_OK);
    const char* sql = broken ? "CREATE TRIGGER audit_down BEFORE INSERT ON audit BEGIN "
                               "SELECT RAISE(ABORT, 'audit unavailable'); END"
                             : "DROP TRIGGER audit_down";
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
    return;
  }
  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  const char* sql = broken ? "CREATE FUNCTION audit_down() RETURNS trigger LANGUAGE plpgsql AS "
                             "$$ BEGIN RAISE EXCEPTION 'audit unavailable'; END $$; "
                             "CREATE TRIGGER audit_down BEFORE INSERT ON audit FOR EACH ROW EXECUTE FUNCTION audit_down()"
                           : "DROP TRIGGER audit_down ON audit; DROP FUNCTION audit_down()";
  PGresult* r = PQexec(c, sql);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
}

TEST_P(StoreTest, AChangeAndItsAuditRowAreKeptTogetherOrNotAtAll) {
  consent();
  ASSERT_TRUE(store_->addOperator("ops@example.org", kT0, {}));
  auto audit = [](const std::string& action, const std::string& peer, const std::string& op, const std::string& job,
                  const std::string& subject = "") {
    AuditEntry e{kT0, "cli:ops", action, peer, op, job};
    e.subject = subject;
    return e;
  };
  NewJob nj = newJob(1);
  nj.audit = audit("job", kPeerA, "plugin.list", jobId(1));
  TestRun run{"run-a", "ops@example.org", "platform", "[]", "running", "", "[]", kT0, 0, kT0 + 100};

  // The audit cannot be written: no change is kept.
  const bool sqlite = GetParam() == "sqlite";
  breakAudit(url_, sqlite, true);
  EXPECT_FALSE(store_->addJob(nj));
  EXPECT_FALSE(*store_->job(jobId(1)));
  EXPECT_FALSE(store_->revoke(kPeerA, kT0, audit("revoke", kPeerA, "", "")));
  EXPECT_EQ((*store_->peer(kPeerA))->sessionState, "active");
  EXPECT_FALSE(store_->addOperator("new@example.org", kT0, audit("operator.add", "", "", "", "new@example.org")));
  EXPECT_FALSE(store_->removeOperator("ops@example.org", audit("operator.remove", "", "", "", "ops@example.org")));
  EXPECT_EQ(*store_->operators(), std::vector<std::string>{"ops@example.org"});
  EXPECT_FALSE(store_->addRun(run, audit("run", "", "platform", "run-a")));
  EXPECT_FALSE(*store_->run("run-a"));
  EXPECT_TRUE(store_->addJob(newJob(9))) << "a change without an audit row is not affected";

  // It can: each change comes with its row, in order.
  breakAudit(url_, sqlite, false);
  ASSERT_TRUE(store_->addJob(nj));
  ASSERT_TRUE(store_->addRun(run, audit("run", "", "platform", "run-a")));
  ASSERT_TRUE(store_->addOperator("new@example.org", kT0, audit("operator.add", "", "", "", "new@example.org")));
  ASSERT_TRUE(store_->addOperator("new@example.org", kT0, audit("operator.add", "", "", "", "new@example.org")));
  ASSERT_TRUE(store_->removeOperator("new@example.org", audit("operator.remove", "", "", "", "new@example.org")));
  ASSERT_FALSE(*store_->removeOperator("new@example.org", audit("operator.remove", "", "", "", "new@example.org")));
  ASSERT_TRUE(store_->revoke(kPeerA, kT0 + 5, audit("revoke", kPeerA, "", "")));
  auto rows = store_->auditSince(0, 0, 100);
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> actions;
  for (const auto& e : *rows) actions.push_back(e.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"job", "run", "operator.add", "operator.remove", "revoke"}))
      << "a change that changed nothing writes no row";
  EXPECT_EQ((*rows)[0].job, jobId(1));
  EXPECT_EQ((*rows)[2].subject, "new@example.org");
  EXPECT_EQ((*rows)[0].actor, "cli:ops");
}

TEST_P(StoreTest, AuditNewestFirstAndPagedOldestFirst) {
  ASSERT_TRUE(store_->addAudit({kT0, "a@example.org", "job", kPeerA, "computer.exec", jobId(1)}));
  ASSERT_TRUE(store_->addAudit({kT0 + 1, "a@example.org", "revoke", kPeerA, "", ""}));
  ASSERT_TRUE(store_->addAudit({kT0 + 2, "cli:root", "operator.add", "", "", "", "b@example.org"}));
  auto a = store_->audit(10);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ((*a)[0].subject, "b@example.org");
  EXPECT_EQ((*a)[1].action, "revoke");
  EXPECT_EQ((*a)[2].op, "computer.exec");
  EXPECT_EQ((*a)[2].job, jobId(1));
  EXPECT_EQ(store_->audit(1)->size(), 1u);

  auto page = store_->auditSince(0, 0, 2);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0], (*a)[2]) << "the same row, read either way";
  auto next = *store_->auditSince(0, page->back().seq, 2);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].action, "operator.add");
  EXPECT_EQ(store_->auditSince(kT0 + 1, 0, 10)->size(), 2u) << "since: at or after";
}

TEST_P(StoreTest, RunsAreKeptAndStaleOnesFailWithTheirReason) {
  TestRun a{"run-a", "a@example.org", "platform", "[\"p\"]", "running", "", "[]", kT0, 0, kT0 + 100};
  TestRun b{"run-b", "b@example.org", "diagnostic", "[\"q\"]", "running", "", "[]", kT0 + 1, 0, kT0 + 500};
  ASSERT_TRUE(store_->addRun(a, {}));
  ASSERT_TRUE(store_->addRun(b, {}));
  EXPECT_FALSE(store_->addRun(a, {})) << "ids are unique";

  // The runner writes its progress while the run is running.
  a.steps = "[{\"op\":\"computer.info\",\"status\":\"ok\"}]";
  a.lease = kT0 + 200;
  auto up = store_->updateRun(a);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_TRUE(*up);

  // A lease that passed: the run lost its runner and fails with the reason;
  // a live lease is left alone.
  auto n = store_->failStaleRuns(kT0 + 300, kT0 + 301, "interrupted");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  auto got = store_->run("run-a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, "failed");
  EXPECT_EQ((*got)->reason, "interrupted");
  EXPECT_EQ((*got)->finished, kT0 + 301);
  EXPECT_EQ((*got)->steps, a.steps);
  EXPECT_EQ((*store_->run("run-b"))->status, "running");

  // The late runner cannot overwrite the failed run.
  a.status = "complete";
  up = store_->updateRun(a);
  ASSERT_TRUE(up);
  EXPECT_FALSE(*up);
  EXPECT_EQ((*store_->run("run-a"))->status, "failed");

  b.status = "complete";
  b.finished = kT0 + 400;
  ASSERT_TRUE(store_->updateRun(b));
  auto list = another()->runs(10);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], b) << "newest first, kept for other instances";
  EXPECT_EQ((*list)[1].id, "run-a");
  EXPECT_EQ(store_->runs(1)->size(), 1u);
  EXPECT_FALSE(*store_->run("nope"));
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(SqliteStore, OneOwnerPerFile) {
  auto dir = std::filesystem::temp_directory_path() / strf("ostrel-store-owner-%d", getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "cloud.db").string();
  auto first = openSqlite(path, {.exclusive = true});
  ASSERT_TRUE(first) << first.error().text();
  auto second = openSqlite(path, {.exclusive = true});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("in use by another ostrel-cloud process"), std::string::npos);
  // Admin commands open without the owner lock.
  EXPECT_TRUE(openSqlite(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  first->reset();
  EXPECT_TRUE(openSqlite(path, {.exclusive = true}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::cloud::store
