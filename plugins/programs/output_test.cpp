// Output bounds and Tasks' limits that take long or many processes to reach
// through the plugin.
#include <gtest/gtest.h>

#include "core/json/json.h"
#include "plugins/programs/output.h"
#include "plugins/programs/tasks.h"
#include "plugins/programs/test_programs.h"

namespace ostrel::plugins::programs {
namespace {

size_t escapedSize(const std::string& s) { return json::dump(json::Value(s)).size(); }

TEST(OutputTest, BoundsAndCharacterBoundaries) {
  const size_t keep = Output::kKeep;
  struct Case {
    const char* name;
    std::string data;
    int64_t cut;  // -1: only "more than zero"
  };
  std::string cjk;
  while (cjk.size() < 3 * keep) cjk += "中";
  const Case cases[] = {
      {"small", "hello\n", 0},
      {"exactly both windows", std::string(2 * keep, 'x'), 0},
      {"one byte over", std::string(2 * keep + 1, 'x'), 1},
      {"multi-byte characters", cjk, -1},
      {"control bytes", std::string(keep, '\x01'), -1},
      {"invalid UTF-8", std::string(2 * keep, '\xff'), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output o;
    // In uneven pieces, as pipes deliver.
    for (size_t off = 0; off < c.data.size(); off += 70001) o.append(std::string_view(c.data).substr(off, 70001));
    EXPECT_EQ(o.total(), static_cast<int64_t>(c.data.size()));
    auto r = o.text();
    if (c.cut >= 0) {
      EXPECT_EQ(r.cut, c.cut);
    } else {
      EXPECT_GT(r.cut, 0);
    }
    if (r.cut == 0) {
      EXPECT_EQ(r.text, c.data);
    }
    EXPECT_LE(escapedSize(r.text), Output::kMaxEscaped + 100);
  }
  // Cuts fall between characters: the kept text is valid UTF-8.
  Output o;
  o.append(cjk);
  auto r = o.text();
  auto marker = r.text.find("\n[...");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(marker, keep - keep % 3);  // the character across the 256 KiB line is cut
  // Nothing replaced: only the quotes and the marker's two line breaks add.
  EXPECT_EQ(escapedSize(r.text), r.text.size() + 4);
}

TEST(TasksTest, AtMostSixteenRunAndFinishedOnesAreForgotten) {
  FakeClock clock;
  Tasks tasks(clock);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxRunning; i++) {
    auto id = tasks.start(testsupport::sleeper());
    ASSERT_TRUE(id) << id.error().text();
    ids.push_back(*id);
  }
  auto over = tasks.start(testsupport::quick());
  ASSERT_FALSE(over);
  EXPECT_STREQ(replyCode(over.error()), kCodeTooMany);

  auto ended = tasks.cancel(ids[0]);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, State::killed);
  auto again = tasks.start(testsupport::quick());
  ASSERT_TRUE(again) << again.error().text();
  auto done = tasks.wait(*again, std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, State::exited);

  clock.advance(kRetention - std::chrono::seconds(1));
  EXPECT_TRUE(tasks.snapshot(ids[0]));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(tasks.snapshot(ids[0]));
  EXPECT_FALSE(tasks.snapshot(*again));
  EXPECT_TRUE(tasks.snapshot(ids[1]));  // still running
}

}  // namespace
}  // namespace ostrel::plugins::programs
