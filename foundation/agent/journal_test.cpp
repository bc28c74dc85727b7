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
      e.reply->data = R"({"x":[1, 2]})";
    }
    return e;
  }
};

TEST(JournalScan, OrderStaleEntriesAndUncertain) {
  JournalFixture f;
  auto none = f.journal.pending(f.session);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  int64_t now = f.clock.nowMillis();
  std::string a = std::string(31, '0') + "a", b = std::string(31, '0') + "b", c = std::string(31, '0') + "c",
              d = std::string(31, '0') + "d";
  ASSERT_TRUE(f.journal.save(f.entry(a, tcw::NewID(), now, true)));          // another session
  ASSERT_TRUE(f.journal.save(f.entry(b, f.session, now - kMaxJournalAge - 1, true)));  // too old
  ASSERT_TRUE(f.journal.save(f.entry(c, f.session, now - kMaxJournalAge, false)));     // unfinished, just in age
  ASSERT_TRUE(f.journal.save(f.entry(d, f.session, now, true)));
  EXPECT_EQ(modeOf(f.journal.dir()), 0700);
  EXPECT_EQ(modeOf(f.journal.entryPath(d)), 0600);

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

  ASSERT_TRUE(f.journal.delivered(**first));
  auto second = f.journal.pending(f.session);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->job.id, d);
  EXPECT_EQ((*second)->reply->data, R"({"x":[1, 2]})");  // raw bytes kept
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
    int64_t created;
    bool kept;
  } cases[] = {{INT64_MIN, false}, {INT64_MIN + 1, false}, {INT64_MAX, true}};
  for (const auto& c : cases) {
    JournalFixture f;
    auto e = f.entry(tcw::NewID(), f.session, 0, true);
    e.job.created = e.job.expires = c.created;
    ASSERT_TRUE(f.journal.save(e));
    auto r = f.journal.pending(f.session);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->has_value(), c.kept) << c.created;
    EXPECT_EQ(fs::exists(f.journal.entryPath(e.job.id)), c.kept) << c.created;
  }
}

TEST(JournalAdmit, EntriesAndDeliveredJobsAreNeverRunAgain) {
  JournalFixture f;
  auto e = f.entry(tcw::NewID(), f.session, f.clock.nowMillis(), false);
  ASSERT_TRUE(f.journal.admit(e.job.id));
  ASSERT_TRUE(f.journal.save(e));
  auto again = f.journal.admit(e.job.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kErrTwice);

  e.reply = tcw::Reply{.id = e.job.id, .ok = true};
  ASSERT_TRUE(f.journal.delivered(e));
  EXPECT_FALSE(fs::exists(f.journal.entryPath(e.job.id)));
  EXPECT_EQ(modeOf(f.journal.deliveredPath()), 0600);
  EXPECT_EQ(f.journal.admit(e.job.id).error().text(), kErrTwice);

  // The record survives a restart and lapses with the job's expiry.
  Journal restarted(f.dir.path(), f.clock);
  EXPECT_EQ(restarted.admit(e.job.id).error().text(), kErrTwice);
  f.clock.advance(std::chrono::milliseconds(60000));
  EXPECT_TRUE(restarted.admit(e.job.id));
  auto other = f.entry(tcw::NewID(), f.session, f.clock.nowMillis(), true);
  ASSERT_TRUE(restarted.delivered(other));
  EXPECT_EQ(readFile(f.journal.deliveredPath()).find(e.job.id), std::string::npos);  // pruned

  writeFile(f.journal.deliveredPath(), "{broken");
  Journal corrupt(f.dir.path(), f.clock);
  EXPECT_EQ(corrupt.pending(f.session).error().text(), kErrInvalidJournal);
}

}  // namespace
}  // namespace ostrel::agent
