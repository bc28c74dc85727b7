// The journal scan, acceptance check and delivered-job record.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "core/modules/testcontrolwire/id.h"
#include "foundation/agent/agent_testing.h"
#include "foundation/agent/journal.h"

namespace ostrel::agent {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

struct JournalFixture {
  ostrel::testing::TempDir dir;
  FakeClock clock;
  Journal journal{dir.path(), clock};
  std::string session = tcw::NewID();

  JournalEntry entry(std::string id, std::string sess, int64_t created, bool withReply) {
    JournalEntry e;
    e.job.id = id;
    e.job.session = sess;
    e.job.peer = "peer";
    e.job.actor = "alice";
    e.job.command.id = id;
    e.job.command.op = "plugin.list";
    e.job.created = created;
    e.job.expires = created + 60000;
    if (withReply) {
      e.reply = tcw::Reply{};
      e.reply->id = id;
      e.reply->ok = true;
      e.reply->data = R"({ "x": [1, 2], "h": "<b>&" })";
    }
    return e;
  }
};

TEST(JournalScan, OrderStaleEntriesAndUncertain) {
  JournalFixture f;
  auto none = f.journal.pending(f.session);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  // The age window is measured from the newest accepted job's creation.
  int64_t now = f.clock.nowMillis();
  auto newest = f.entry(tcw::NewID(), f.session, now, false);
  ASSERT_TRUE(f.journal.accept(newest.job));
  newest.reply = tcw::Reply{.id = newest.job.id, .ok = true};
  ASSERT_TRUE(f.journal.delivered(newest));
  EXPECT_EQ(f.journal.mark(), now);

  std::string a = std::string(31, '0') + "a", b = std::string(31, '0') + "b", c = std::string(31, '0') + "c",
              d = std::string(31, '0') + "d";
  ASSERT_TRUE(f.journal.save(f.entry(a, tcw::NewID(), now, true)));          // another session
  ASSERT_TRUE(f.journal.save(f.entry(b, f.session, now - kMaxJournalAge - 1, true)));  // too old
  ASSERT_TRUE(f.journal.save(f.entry(c, f.session, now - kMaxJournalAge, false)));     // unfinished, just in age
  ASSERT_TRUE(f.journal.save(f.entry(d, f.session, now, true)));
  if (posixModes()) EXPECT_EQ(modeOf(f.journal.dir()), 0700);
  if (posixModes()) EXPECT_EQ(modeOf(f.journal.entryPath(d)), 0600);
  // A step of the local clock changes nothing of what is kept.
  f.clock.advance(std::chrono::hours(48));

  auto first = f.journal.pending(f.session);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->job.id, c);
  ASSERT_TRUE((*first)->reply);
  EXPECT_EQ((*first)->reply->code, kCodeUncertain);
  EXPECT_EQ((*first)->reply->error, kErrUncertain);
  EXPECT_EQ((*first)->reply->id, c);
  EXPECT_FALSE((*first)->reply->ok);
  EXPECT_FALSE(fs::exists(f.journal.entryPath(a)));
  EXPECT_FALSE(fs::exists(f.journal.entryPath(b)));
  // The uncertain reply is on disk, so it survives the next restart.
  auto stored = decodeEntry(readFile(f.journal.entryPath(c)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reply, (*first)->reply);
  // The discarded old entry's id was recorded before it went.
  EXPECT_EQ(f.journal.admit(f.entry(b, f.session, now, false).job).error().text(), kErrTwice);

  ASSERT_TRUE(f.journal.delivered(**first));
  auto second = f.journal.pending(f.session);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->job.id, d);
  // Stored compact and HTML-safe, as the signed body must carry it.
  EXPECT_EQ((*second)->reply->data, R"({"x":[1,2],"h":"\u003cb\u003e\u0026"})");
  EXPECT_NE(readFile(f.journal.entryPath(d)).find(R"({"x":[1,2],"h":"\u003cb\u003e\u0026"})"), std::string::npos);
}

TEST(JournalScan, CorruptFilesRefuseExecution) {
  std::string id = tcw::NewID();
  struct Case {
    std::string what, name, content;
  } cases[] = {
      {"4 MiB + 1", id + ".json", "{\"job\":{\"id\":\"" + id + "\"}}" + std::string(kMaxJournalFile, ' ')},
      {"31-character id", std::string(31, 'a') + ".json", R"({"job":{"id":")" + std::string(31, 'a') + R"("}})"},
      {"not JSON", id + ".json", "{\"job\":"},
      {"not an entry", id + ".json", "[1]"},
      {"job not an object", id + ".json", R"({"job":"x"})"},
      // Delivering it would remove only "<id>.json", and the copy under the
      // other name would be handed out again at every scan.
      {"named by another job", tcw::NewID() + ".json",
       *encodeEntry(JournalFixture().entry(id, "s", ostrel::FakeClock().nowMillis(), true))},
  };
  for (const auto& c : cases) {
    JournalFixture f;
    fs::create_directories(f.journal.dir());
    writeFile(f.journal.dir() + "/" + c.name, c.content);
    auto r = f.journal.pending(f.session);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), kErrInvalidJournal) << c.what;
  }
  // Exactly 4 MiB is still read.
  JournalFixture f;
  ASSERT_TRUE(f.journal.save(f.entry(id, f.session, f.clock.nowMillis(), true)));
  std::string text = readFile(f.journal.entryPath(id));
  text.append(static_cast<size_t>(kMaxJournalFile) - text.size(), ' ');
  writeFile(f.journal.entryPath(id), text);
  auto ok = f.journal.pending(f.session);
  ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().text());
}

TEST(JournalScan, ExtremeCreationTimesAreJudgedWithoutOverflow) {
  struct Case {
    int64_t mark, created;
    bool kept;
  } cases[] = {
      {0, INT64_MIN, false},       {0, INT64_MIN + 1, false}, {0, INT64_MAX, true},
      {INT64_MIN, INT64_MIN, true},  // nothing accepted yet: no window
      {INT64_MIN + 1, INT64_MIN, true},
  };
  for (const auto& c : cases) {
    JournalFixture f;
    ASSERT_TRUE(f.journal.pending(f.session));
    // A delivered job sets the mark to its creation time.
    ASSERT_TRUE(f.journal.delivered(f.entry(tcw::NewID(), f.session, c.mark, false)));
    auto e = f.entry(tcw::NewID(), f.session, 0, true);
    e.job.created = e.job.expires = c.created;
    ASSERT_TRUE(f.journal.save(e));
    auto r = f.journal.pending(f.session);
    ASSERT_TRUE(r) << r.error().text();
    bool found = fs::exists(f.journal.entryPath(e.job.id));
    EXPECT_EQ(found, c.kept) << c.mark << " " << c.created;
  }
}

// Fixture jobs whose id, created and expires a replaying queue has changed.
tcw::Job replayed(const tcw::Job& job, std::string id, int64_t created, int64_t expires) {
  tcw::Job j = job;
  j.id = j.command.id = std::move(id);
  j.created = created;
  j.expires = expires;
  return j;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(JournalAdmit, AnAcceptedJobIsRefusedWhateverTheQueueChanges) {
  JournalFixture f;
  ASSERT_TRUE(f.journal.pending(f.session));
  int64_t now = f.clock.nowMillis();
  std::string id = "0123456789abcdef0123456789abcdef";
  auto job = f.entry(id, f.session, now, false).job;
  ASSERT_TRUE(f.journal.admit(job));
  auto accepted = f.journal.accept(job);
  ASSERT_TRUE(accepted) << accepted.error().text();
  if (posixModes()) EXPECT_EQ(modeOf(f.journal.recordPath()), 0600);

  auto refusedEverywhere = [&](Journal& j, const char* when) {
    struct Case {
      const char* what;
      tcw::Job job;
    } cases[] = {
        {"same job", job},
        {"upper case", replayed(job, upper(id), now, now + 60000)},
        {"mixed case", replayed(job, "0123456789ABCDEF0123456789abcdef", now, now + 60000)},
        {"later expiry", replayed(job, id, now, now + 86400000)},
        {"created now", replayed(job, id, f.clock.nowMillis(), f.clock.nowMillis() + 60000)},
        {"created 0", replayed(job, id, 0, now + 60000)},
        {"created far ahead", replayed(job, upper(id), INT64_MAX - 1, INT64_MAX)},
    };
    for (const auto& c : cases) {
      auto r = j.admit(c.job);
      ASSERT_FALSE(r) << when << ": " << c.what;
      EXPECT_EQ(r.error().text(), kErrTwice) << when << ": " << c.what;
    }
  };
  refusedEverywhere(f.journal, "entry on disk");
  auto e = *accepted;
  e.reply = tcw::Reply{.id = id, .ok = true};
  ASSERT_TRUE(f.journal.delivered(e));
  EXPECT_FALSE(fs::exists(f.journal.entryPath(id)));
  refusedEverywhere(f.journal, "delivered");
  f.clock.advance(std::chrono::hours(24 * 30));
  refusedEverywhere(f.journal, "a month later");
  Journal restarted(f.dir.path(), f.clock);
  ASSERT_TRUE(restarted.pending(f.session));
  refusedEverywhere(restarted, "after a restart");
  f.clock.advance(-std::chrono::hours(24 * 60));
  refusedEverywhere(restarted, "clock set back two months");

  // A new consent session keeps the old ids too.
  std::string next = tcw::NewID();
  ASSERT_TRUE(restarted.pending(next));
  auto underNext = replayed(job, upper(id), now, now + 60000);
  underNext.session = next;
  EXPECT_EQ(restarted.admit(underNext).error().text(), kErrTwice);
}

TEST(JournalAdmit, AFullRecordForgetsEndedSessionsOnlyThenRefuses) {
  JournalFixture f;
  Journal j(f.dir.path(), f.clock, 3);
  int64_t now = f.clock.nowMillis();
  auto acceptIn = [&](const std::string& session) {
    auto job = f.entry(tcw::NewID(), session, now, false).job;
    EXPECT_TRUE(j.pending(session));
    auto r = j.admit(job);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(j.accept(job));
    EXPECT_TRUE(j.delivered(f.entry(job.id, session, now, false)));
    return job;
  };
  std::string old = tcw::NewID(), cur = tcw::NewID();
  auto a = acceptIn(old);
  auto b = acceptIn(cur);
  auto c = acceptIn(cur);
  auto asCur = [&](tcw::Job job) {
    job.session = cur;
    return job;
  };
  EXPECT_EQ(j.admit(asCur(a)).error().text(), kErrTwice);  // full, but nothing forgotten yet
  auto d = acceptIn(cur);  // over the bound: the ended session's ids go
  // a is forgotten: refused now only because the current session is full.
  EXPECT_EQ(j.admit(asCur(a)).error().text(), kErrRecordFull);
  for (const auto& job : {b, c, d}) EXPECT_EQ(j.admit(job).error().text(), kErrTwice);
  auto full = j.admit(f.entry(tcw::NewID(), cur, now, false).job);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), kErrRecordFull);
  Journal restarted(f.dir.path(), f.clock, 3);
  ASSERT_TRUE(restarted.pending(cur));
  for (const auto& job : {b, c, d}) EXPECT_EQ(restarted.admit(job).error().text(), kErrTwice);
}

TEST(JournalAdmit, AgeIsMeasuredFromTheNewestAcceptedJobNotTheLocalClock) {
  JournalFixture f;
  ASSERT_TRUE(f.journal.pending(f.session));
  int64_t now = f.clock.nowMillis();
  // Nothing accepted yet: even a job created at 0 is in the window, and runs
  // once.
  auto zero = f.entry(tcw::NewID(), f.session, 0, false).job;
  ASSERT_TRUE(f.journal.admit(zero));
  ASSERT_TRUE(f.journal.accept(zero));
  ASSERT_TRUE(f.journal.delivered(f.entry(zero.id, f.session, 0, false)));

  auto newest = f.entry(tcw::NewID(), f.session, now, false).job;
  ASSERT_TRUE(f.journal.accept(newest));
  ASSERT_TRUE(f.journal.delivered(f.entry(newest.id, f.session, now, false)));
  struct Case {
    int64_t created;
    const char* want;  // nullptr: admitted
  } cases[] = {
      {now - kMaxJournalAge, nullptr},
      {now - kMaxJournalAge - 1, kErrTooOld},
      {0, kErrTooOld},
      {INT64_MIN, kErrTooOld},
  };
  for (int step : {0, 1, -1}) {  // the local clock stepped a day either way
    f.clock.advance(std::chrono::hours(24 * step));
    for (const auto& c : cases) {
      auto r = f.journal.admit(f.entry(tcw::NewID(), f.session, c.created, false).job);
      if (!c.want) {
        EXPECT_TRUE(r) << c.created << " step " << step << ": " << r.error().text();
      } else {
        ASSERT_FALSE(r) << c.created << " step " << step;
        EXPECT_EQ(r.error().text(), c.want);
      }
    }
  }
  // The mark follows the queue's creation times but never runs more than a
  // day ahead of the local clock, and never goes back.
  auto ahead = f.entry(tcw::NewID(), f.session, now + 10 * kMarkLead, false).job;
  ASSERT_TRUE(f.journal.accept(ahead));
  EXPECT_EQ(f.journal.mark(), f.clock.nowMillis() + kMarkLead);
  auto behind = f.entry(tcw::NewID(), f.session, now + kMarkLead - kMaxJournalAge, false).job;
  ASSERT_TRUE(f.journal.admit(behind));
  ASSERT_TRUE(f.journal.accept(behind));
  EXPECT_EQ(f.journal.mark(), f.clock.nowMillis() + kMarkLead);
  Journal restarted(f.dir.path(), f.clock);
  ASSERT_TRUE(restarted.pending(f.session));
  EXPECT_EQ(restarted.mark(), f.clock.nowMillis() + kMarkLead);
}

TEST(JournalRecord, CrashWindowsAndDamage) {
  // An entry written without its record line (a kill between the two): the
  // entry refuses the job, and the id is recorded before the entry goes.
  {
    JournalFixture f;
    ASSERT_TRUE(f.journal.pending(f.session));
    auto e = f.entry(tcw::NewID(), f.session, f.clock.nowMillis(), false);
    ASSERT_TRUE(f.journal.save(e));
    EXPECT_EQ(f.journal.admit(e.job).error().text(), kErrTwice);
    Journal restarted(f.dir.path(), f.clock);
    auto p = restarted.pending(f.session);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->reply->code, kCodeUncertain);
    ASSERT_TRUE(restarted.delivered(**p));
    Journal again(f.dir.path(), f.clock);
    ASSERT_TRUE(again.pending(f.session));
    EXPECT_EQ(again.admit(e.job).error().text(), kErrTwice);
  }
  // A record line cut short by a crash is dropped (its job had not run) and
  // the file is repaired before the next line is appended.
  {
    JournalFixture f;
    ASSERT_TRUE(f.journal.pending(f.session));
    auto e = f.entry(tcw::NewID(), f.session, f.clock.nowMillis(), false);
    ASSERT_TRUE(f.journal.accept(e.job));
    std::string torn = tcw::NewID();
    writeFile(f.journal.recordPath(), readFile(f.journal.recordPath()) + R"({"id":")" + torn);
    Journal restarted(f.dir.path(), f.clock);
    ASSERT_TRUE(restarted.pending(f.session));
    EXPECT_EQ(restarted.admit(e.job).error().text(), kErrTwice);
    auto next = f.entry(tcw::NewID(), f.session, f.clock.nowMillis(), false);
    ASSERT_TRUE(restarted.accept(next.job));
    std::string text = readFile(f.journal.recordPath());
    EXPECT_EQ(text.find(torn), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    Journal third(f.dir.path(), f.clock);
    ASSERT_TRUE(third.pending(f.session));
    EXPECT_EQ(third.admit(next.job).error().text(), kErrTwice);
  }
  // A kill inside a write leaves its temporary: gone when the journal next
  // opens, the entries and the state directory's other files untouched.
  {
    JournalFixture f;
    ASSERT_TRUE(f.journal.pending(f.session));
    auto e = f.entry(tcw::NewID(), f.session, f.clock.nowMillis(), true);
    ASSERT_TRUE(f.journal.accept(e.job));
    ASSERT_TRUE(f.journal.save(e));
    std::string entryTmp = f.journal.dir() + "/." + e.job.id + ".json.0123456789ab";
    std::string recordTmp = f.dir.path() + "/.accepted.log.0123456789ab";
    std::string other = f.dir.path() + "/.config.json.0123456789ab";
    for (const auto& p : {entryTmp, recordTmp, other}) writeFile(p, "{");
    Journal restarted(f.dir.path(), f.clock);
    auto p = restarted.pending(f.session);
    ASSERT_TRUE(p && *p) << (p ? "" : p.error().text());
    EXPECT_EQ((*p)->job.id, e.job.id);
    EXPECT_TRUE((*p)->reply && (*p)->reply->ok);
    EXPECT_FALSE(fs::exists(entryTmp));
    EXPECT_FALSE(fs::exists(recordTmp));
    EXPECT_TRUE(fs::exists(other));
  }
  // Earlier versions' delivered-job record is taken over, upper case too.
  {
    JournalFixture f;
    std::string id = "ABCDEF0123456789ABCDEF0123456789";
    writeFile(f.dir.path() + "/delivered.json", R"({"jobs":[{"id":")" + id + R"(","expires":1}]})");
    ASSERT_TRUE(f.journal.pending(f.session));
    EXPECT_FALSE(fs::exists(f.dir.path() + "/delivered.json"));
    auto job = f.entry(canonicalID(id), f.session, f.clock.nowMillis(), false).job;
    EXPECT_EQ(f.journal.admit(job).error().text(), kErrTwice);
  }
  // An entry that earlier versions named by the id as received (upper case)
  // moves to its canonical name and is delivered once.
  {
    JournalFixture f;
    std::string id = "ABCDEF0123456789ABCDEF0123456789";
    auto e = f.entry(id, f.session, f.clock.nowMillis(), true);
    fs::create_directories(f.journal.dir());
    writeFile(f.journal.dir() + "/" + id + ".json", *encodeEntry(e));
    auto p = f.journal.pending(f.session);
    ASSERT_TRUE(p && *p) << (p ? "" : p.error().text());
    EXPECT_EQ((*p)->job.id, id);  // as it came
    EXPECT_TRUE(fs::exists(f.journal.dir() + "/" + canonicalID(id) + ".json"));
    ASSERT_TRUE(f.journal.delivered(**p));
    EXPECT_TRUE(fs::is_empty(f.journal.dir()));
  }
  // Whatever session the loop names, the record reads back what it wrote
  // (found by fuzzing: a session that is not an identifier).
  {
    JournalFixture f;
    std::string odd = "5f0c3e9a1b2d2CYD4E5F60718293A4B5C6D7E8F9";
    auto e = f.entry("0A1B2C3D4E5F60718293A4B5C6D7E8F9", odd, f.clock.nowMillis(), true);
    ASSERT_TRUE(f.journal.save(e));
    auto p = f.journal.pending(odd);
    ASSERT_TRUE(p && *p);
    ASSERT_TRUE(f.journal.delivered(**p));
    Journal restarted(f.dir.path(), f.clock);
    ASSERT_TRUE(restarted.pending(odd)) << "the record must read back";
    EXPECT_EQ(restarted.admit(e.job).error().text(), kErrTwice);
  }
  // A damaged record stops execution like a damaged entry.
  for (const char* text : {"not json\n", "{\"id\":\"x\",\"session\":\"y\",\"mark\":1}\n",
                           "{\"id\":\"abcdef0123456789abcdef0123456789\",\"session\":1,\"mark\":1}\n",
                           "{\"id\":\"ABCDEF0123456789ABCDEF0123456789\",\"session\":\"abcdef0123456789abcdef0123456789\","
                           "\"mark\":1}\n",
                           "{\"session\":\"x\"}\n"}) {
    JournalFixture f;
    writeFile(f.journal.recordPath(), text);
    auto r = f.journal.pending(f.session);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), kErrInvalidJournal) << text;
  }
}

}  // namespace
}  // namespace ostrel::agent
