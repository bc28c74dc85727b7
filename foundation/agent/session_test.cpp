// The loop: back-off, job admission, journaling and delivery, revocation and
// the disable notice, against a scripted queue.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/raw.h"
#include "foundation/agent/agent_testing.h"
#include "foundation/platform/profile.h"

namespace ostrel::agent {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Runs one session on a thread of its own until stop() or its own end.
struct SessionRun {
  Context ctx = Context::withCancel(Context::background());
  std::thread thread;
  SessionRun(Agent& a, Config consent) : thread([&a, consent, c = ctx] { AgentTesting::session(a, c, consent); }) {}
  ~SessionRun() { stop(); }
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(Session, BackOffDoublesToSixteenSecondsAndResetsAfterSuccess) {
  struct Case {
    std::vector<int> statuses;
    std::vector<milliseconds> waits;
  } cases[] = {
      {{500, 500, 500, 500, 200, 500}, {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000), milliseconds(1000)}},
      {{502, 502, 502, 502, 502, 502, 502},
       {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000), milliseconds(16000), milliseconds(16000), milliseconds(16000)}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (int s : c.statuses) f.queue.push(s, s == 200 ? R"({"job":null})" : "oops");
    SessionRun run(*f.agent, AgentTesting::config(*f.agent));
    ASSERT_TRUE(f.queue.waitFor(c.statuses.size() + 1));
    EXPECT_EQ(f.clock.sleeps(), c.waits);
    auto s = f.agent->Snapshot();
    EXPECT_EQ(s.state, kStateReconnecting);
    EXPECT_EQ(s.error, strf("control centre HTTP %d", c.statuses.back()));
    for (const auto& r : f.queue.received()) {
      EXPECT_TRUE(r.verified);
      EXPECT_EQ(r.body.action, "poll");
    }
  }
}

TEST(Session, IdlePollsWithoutPauseAndStaysConnected) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.queue.push(200, i == 1 ? "{}" : R"({"job":null,"extra":1})");
  SessionRun run(*f.agent, AgentTesting::config(*f.agent));
  ASSERT_TRUE(f.queue.waitFor(4));
  EXPECT_TRUE(f.clock.sleeps().empty());
  EXPECT_EQ(f.agent->Snapshot().state, kStateConnected);
  auto body = f.queue.received().back().body;
  Config c = AgentTesting::config(*f.agent);
  EXPECT_EQ(body.consent, "portal-v1");
  EXPECT_EQ(body.session, c.session);
  EXPECT_EQ(body.consented, c.consented);
  EXPECT_EQ(body.name, "bench");
  EXPECT_EQ(body.os, platform::kAgentOS);
  EXPECT_FALSE(body.computer_control);
  EXPECT_FALSE(body.auto_test);
}

TEST(Session, UndecodableAnswersAreFailedExchanges) {
  for (std::string body : {"not json", "[]", R"({"job":"x"})", R"({"job":{"id":1)"}) {
    Fixture f;
    f.queue.push(200, body);
    SessionRun run(*f.agent, AgentTesting::config(*f.agent));
    ASSERT_TRUE(f.queue.waitFor(2));
    EXPECT_EQ(f.agent->Snapshot().state, kStateReconnecting) << body;
    EXPECT_EQ(f.clock.sleeps().size(), 1u);
  }
}

TEST(Execute, RefusedJobsAreNeitherJournaledNorRun) {
  Fixture f;
  Config consent = AgentTesting::config(*f.agent);
  struct Case {
    std::string what;
    std::function<void(tcw::Job&)> change;
    std::string error;
  } cases[] = {
      {"other peer", [](tcw::Job& j) { j.peer = "12D3KooWother"; }, kErrMismatch},
      {"other session", [](tcw::Job& j) { j.session = tcw::NewID(); }, kErrMismatch},
      {"command id differs", [](tcw::Job& j) { j.command.id = tcw::NewID(); }, kErrMismatch},
      {"expires now", [&](tcw::Job& j) { j.expires = f.clock.nowMillis(); }, kErrMismatch},
      {"empty actor", [](tcw::Job& j) { j.actor.clear(); }, kErrMismatch},
      {"invalid command", [](tcw::Job& j) { j.command.op = "plugin.call"; }, "bounded plugin id, operation and JSON data required"},
  };
  for (const auto& c : cases) {
    tcw::Job j = f.job();
    c.change(j);
    auto r = AgentTesting::execute(*f.agent, Context::background(), consent, j);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(AgentTesting::journal(*f.agent).entryPath(j.id))) << c.what;
  }
  EXPECT_TRUE(f.agent->Snapshot().events.empty());
}

TEST(Execute, FarFutureExpiryReachesTheManagerUncancelled) {
  Fixture f;
  tcw::Job j = f.job("plugin.call");
  j.command.plugin = tcw::PluginCommand{"absent", "x", ""};
  j.expires = INT64_MAX;
  auto r = AgentTesting::execute(*f.agent, Context::background(), AgentTesting::config(*f.agent), j);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->reply);
  EXPECT_EQ(r->reply->code, plugin::kCodeDisabled);
  EXPECT_EQ(r->reply->id, j.id);
}

TEST(Session, JobIsJournaledAnsweredDeliveredAndNeverRunTwice) {
  Fixture f;
  tcw::Job j = f.job("plugin.list");
  f.queue.pushJob(j);
  f.queue.push(200);   // takes the result
  f.queue.pushJob(j);  // replayed by the queue after taking the reply
  SessionRun run(*f.agent, AgentTesting::config(*f.agent));
  ASSERT_TRUE(eventually([&] { return f.agent->Snapshot().state == kStateExecutionError; }));
  run.stop();

  auto got = f.queue.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].body.action, "result");
  EXPECT_EQ(got[1].body.job, j.id);
  ASSERT_TRUE(got[1].body.reply);
  EXPECT_TRUE(got[1].body.reply->ok);
  EXPECT_EQ(got[1].body.reply->id, j.id);
  EXPECT_EQ(got[1].body.reply->data, "[]");  // no plugin installed, none involved
  EXPECT_EQ(got[2].body.action, "poll");
  auto s = f.agent->Snapshot();
  EXPECT_EQ(s.error, kErrTwice);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].op, "plugin.list");
  EXPECT_FALSE(fs::exists(AgentTesting::journal(*f.agent).entryPath(j.id)));
}

// Until the agent knows itself connected (its start, a lost connection) a
// poll asks to be answered at once; once connected its polls may be held.
TEST(Session, PollsAskToBeAnsweredAtOnceUntilConnected) {
  struct Case {
    std::string what;
    std::vector<int> statuses;  // the queue's answers, in order
    std::vector<bool> asks;     // whether each poll carries the header
  };
  std::vector<Case> cases = {
      {"start", {200, 200}, {true, false}},
      {"lost connection", {503, 200, 200}, {true, true, false}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (int status : c.statuses) f.queue.push(status, status == 200 ? R"({"job":null})" : R"({"error":"busy"})");
    SessionRun run(*f.agent, AgentTesting::config(*f.agent));
    ASSERT_TRUE(f.queue.waitFor(c.statuses.size() + 1)) << c.what;
    run.stop();
    auto got = f.queue.received();
    ASSERT_GE(got.size(), c.asks.size()) << c.what;
    for (size_t i = 0; i < c.asks.size(); i++) {
      EXPECT_EQ(got[i].body.action, "poll") << c.what << " " << i;
      EXPECT_EQ(got[i].headers.get(tcw::kAnswerNowHeader) == "1", c.asks[i]) << c.what << " " << i;
    }
  }
}

// A queue that marks its answer to a result with the next-job header hands
// out the job in it: the agent takes it exactly as a polled one (the same
// checks, journaled before it runs, never twice). Without the mark a job in
// that answer is not the agent's to run.
TEST(Session, JobInTheAnswerToAResultIsTakenAsIfPolled) {
  http::Headers handedOut;
  handedOut.set(tcw::kNextJobHeader, "1");
  struct Case {
    std::string what;
    bool marked;
    std::function<tcw::Job(Fixture&, const tcw::Job& first)> next;
    std::string error;  // empty: the next job runs and its result is delivered
  };
  std::vector<Case> cases = {
      {"marked", true, [](Fixture& f, const tcw::Job&) { return f.job("plugin.list"); }, ""},
      {"not marked", false, [](Fixture& f, const tcw::Job&) { return f.job("plugin.list"); }, "ignored"},
      {"the job just delivered", true, [](Fixture&, const tcw::Job& first) { return first; }, kErrTwice},
      {"another session's", true,
       [](Fixture& f, const tcw::Job&) {
         auto j = f.job("plugin.list");
         j.session = tcw::NewID();
         return j;
       },
       kErrMismatch},
  };
  for (const auto& c : cases) {
    Fixture f;
    tcw::Job first = f.job("plugin.list");
    tcw::Job next = c.next(f, first);
    f.queue.pushJob(first);
    f.queue.pushJob(next, c.marked ? handedOut : http::Headers{});
    if (c.error.empty()) f.queue.push(200, R"({"job":null})", handedOut);  // takes next's result
    SessionRun run(*f.agent, AgentTesting::config(*f.agent));
    if (c.error.empty() || c.error == "ignored") {
      ASSERT_TRUE(f.queue.waitFor(c.error.empty() ? 4 : 3)) << c.what;
    } else {
      ASSERT_TRUE(eventually([&] { return f.agent->Snapshot().state == kStateExecutionError; })) << c.what;
    }
    auto s = f.agent->Snapshot();
    run.stop();

    auto got = f.queue.received();
    ASSERT_GE(got.size(), 2u) << c.what;
    EXPECT_EQ(got[0].body.action, "poll") << c.what;
    EXPECT_FALSE(got[0].headers.has(tcw::kNextJobHeader)) << c.what;
    EXPECT_EQ(got[1].body.action, "result") << c.what;
    EXPECT_EQ(got[1].body.job, first.id) << c.what;
    EXPECT_EQ(got[1].headers.get(tcw::kNextJobHeader), "1") << c.what;
    if (c.error.empty()) {
      ASSERT_EQ(got.size(), 4u) << c.what;
      EXPECT_EQ(got[2].body.action, "result") << c.what;
      EXPECT_EQ(got[2].body.job, next.id) << c.what;
      EXPECT_EQ(got[3].body.action, "poll") << c.what;
      ASSERT_EQ(s.events.size(), 2u) << c.what;
      // Delivered, and recorded as accepted: offered again it is refused.
      EXPECT_FALSE(fs::exists(AgentTesting::journal(*f.agent).entryPath(next.id))) << c.what;
      EXPECT_EQ(AgentTesting::journal(*f.agent).admit(next).error().text(), kErrTwice) << c.what;
    } else if (c.error == "ignored") {
      EXPECT_EQ(got[2].body.action, "poll") << c.what;
      EXPECT_EQ(s.events.size(), 1u) << c.what;
      EXPECT_EQ(s.state, kStateConnected) << c.what;
      EXPECT_TRUE(AgentTesting::journal(*f.agent).admit(next)) << c.what << ": never accepted";
    } else {
      EXPECT_EQ(s.error, c.error) << c.what;
      ASSERT_EQ(s.events.size(), 1u) << c.what << ": run once, the next job not at all";
      EXPECT_EQ(s.events[0].id, first.id) << c.what;
      if (next.id != first.id) EXPECT_FALSE(fs::exists(AgentTesting::journal(*f.agent).entryPath(next.id))) << c.what;
    }
  }
}

TEST(Session, UnfinishedJobIsReportedUncertainFirst) {
  Fixture f;
  tcw::Job j = f.job("plugin.list");
  ASSERT_TRUE(AgentTesting::saveJournal(*f.agent, {j, std::nullopt}));
  f.queue.push(500);
  f.queue.push(200);
  SessionRun run(*f.agent, AgentTesting::config(*f.agent));
  ASSERT_TRUE(f.queue.waitFor(3));
  auto got = f.queue.received();
  for (int i : {0, 1}) {  // offered again until the queue takes it
    EXPECT_EQ(got[i].body.action, "result");
    ASSERT_TRUE(got[i].body.reply);
    EXPECT_EQ(got[i].body.reply->code, kCodeUncertain);
    EXPECT_FALSE(got[i].body.reply->ok);
  }
  EXPECT_EQ(got[2].body.action, "poll");
  EXPECT_TRUE(f.agent->Snapshot().events.empty());  // not run
}

TEST(Session, ARefusedResultCannotStallTheLoop) {
  Fixture f;
  tcw::Job j = f.job("plugin.list");
  JournalEntry e{j, tcw::Reply{.id = j.id, .ok = true, .data = "[]"}};
  ASSERT_TRUE(AgentTesting::saveJournal(*f.agent, e));
  // Refused three times as sent, three times as "uncertain"; a 500 between
  // them is a plain failure and counts for nothing.
  for (int s : {400, 413, 500, 400, 400, 400, 422}) f.queue.push(s, "refused");
  f.queue.push(200);
  SessionRun run(*f.agent, AgentTesting::config(*f.agent));
  ASSERT_TRUE(f.queue.waitFor(8));
  auto got = f.queue.received();
  for (int i = 0; i < 7; i++) ASSERT_EQ(got[i].body.action, "result") << i;
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(got[i].body.reply->data, "[]") << i;
  for (int i : {4, 5, 6}) {
    EXPECT_EQ(got[i].body.reply->code, kCodeUncertain) << i;
    EXPECT_EQ(got[i].body.reply->error, kErrResultRefused) << i;
    EXPECT_FALSE(got[i].body.reply->ok) << i;
    EXPECT_EQ(got[i].body.job, j.id);
  }
  EXPECT_EQ(got[7].body.action, "poll");
  auto s = f.agent->Snapshot();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].id, j.id);
  EXPECT_EQ(s.events[0].code, kCodeUndelivered);
  EXPECT_FALSE(fs::exists(AgentTesting::journal(*f.agent).entryPath(j.id)));
  // Dropped, not forgotten: the job is still never run again.
  EXPECT_EQ(AgentTesting::journal(*f.agent).admit(j).error().text(), kErrTwice);
}

TEST(Session, RevocationSwitchesOffOnlyTheCurrentConsent) {
  for (bool newerConsent : {false, true}) {
    Fixture f;
    Config revoked = AgentTesting::config(*f.agent);
    if (newerConsent) {
      ASSERT_TRUE(f.agent->Configure(false, "bench"));
      ASSERT_TRUE(f.agent->Configure(true, "bench"));
    }
    Config before = AgentTesting::config(*f.agent);
    f.queue.push(403, "");
    SessionRun run(*f.agent, revoked);
    run.thread.join();
    auto s = f.agent->Snapshot();
    EXPECT_EQ(s.state, kStateOff);
    EXPECT_EQ(s.error, kErrRevoked);
    if (newerConsent) {
      EXPECT_EQ(s.config, before);
    } else {
      EXPECT_FALSE(s.config.enabled);
      EXPECT_NE(s.config.session, revoked.session);
    }
  }
}

TEST(Session, PluginCallReachesThePluginRewritten) {
  Fixture f(false);
  ASSERT_TRUE(installTestPlugin(f.agent->Plugins(), f.dir.path() + "/..", "tester-" + tcw::NewID().substr(0, 8), {"echo"}));
  std::string id = f.agent->Plugins().List().at(0).Manifest.ID;
  ASSERT_TRUE(f.agent->SetPlugin(id, true));
  ASSERT_TRUE(f.agent->Configure(true, "bench"));
  tcw::Job j = f.job("plugin.call");
  j.command.plugin = tcw::PluginCommand{id, "echo", R"({"k": 1})"};
  f.queue.pushJob(j);
  f.queue.push(200);
  Config consent = AgentTesting::config(*f.agent);
  SessionRun run(*f.agent, consent);
  ASSERT_TRUE(f.queue.waitFor(3));
  auto result = f.queue.received()[1].body;
  ASSERT_TRUE(result.reply);
  ASSERT_TRUE(result.reply->ok) << result.reply->error;
  EXPECT_TRUE(result.computer_control);
  auto data = json::parse(result.reply->data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["actor"], "portal:" + consent.session + ":alice");
  EXPECT_EQ((*data)["session"], consent.session);
  auto cmd = (*data)["command"];
  EXPECT_EQ(cmd["op"], "echo");
  EXPECT_EQ(cmd["text"], R"({"k": 1})");
  EXPECT_EQ(cmd["plugin"]["op"], "echo");
  EXPECT_EQ(cmd["id"], j.id);
  auto s = f.agent->Snapshot();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].op, "plugin.call");
  EXPECT_TRUE(s.events[0].ok);
  run.stop();
  f.agent->Plugins().Close();
}

TEST(Run, DisableNoticeForTheEndedSessionThenPollsUnderTheNewOne) {
  Fixture f;
  Config first = AgentTesting::config(*f.agent);
  Context ctx = Context::withCancel(Context::background());
  std::thread loop([&] { f.agent->Run(ctx); });
  ASSERT_TRUE(f.queue.waitFor(1));  // a held poll of the first session
  ASSERT_TRUE(f.agent->Configure(false, "bench"));
  f.queue.push(200);  // answers the disable notice
  ASSERT_TRUE(eventually([&] { return f.agent->Snapshot().state == kStateOff && f.queue.count() >= 2; }));
  ASSERT_TRUE(f.agent->Configure(true, "bench"));
  Config second = AgentTesting::config(*f.agent);
  ASSERT_TRUE(eventually([&] { return f.queue.count() >= 3; }));
  ctx.cancel();
  loop.join();
  auto got = f.queue.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body.action, "poll");
  EXPECT_EQ(got[1].body.action, "disable");
  EXPECT_EQ(got[1].body.session, first.session);
  EXPECT_EQ(got[1].body.consented, first.consented);
  EXPECT_EQ(got[2].body.action, "poll");
  EXPECT_EQ(got[2].body.session, second.session);
}

}  // namespace
}  // namespace ostrel::agent
