// The programs plugin on Windows: a probe program (probe_windows.cpp)
// prints, exits, sleeps and starts grandchildren as told, for the shared
// cases (programs_test.cpp) and for what only Windows shows (the Job).
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/windows_text.h"
#include "plugins/programs/programs_test_support.h"

namespace ostrel::plugins::testsupport {
namespace {

using platform::win::Handle;

const std::string kProbe = OSTREL_PROGRAMS_PROBE;

Command probe(std::vector<std::string> args, int64_t timeout = 0) { return exec(kProbe, std::move(args), {}, timeout); }

}  // namespace

std::vector<EndingProgram> endingPrograms() {
  return {
      {"exit code and both streams", probe({"out", "out\n", "err", "err\n", "exit", "7"}), 7, 0, "out\n", "err\n"},
      {"nothing", probe({}), 0, 0, "", ""},
      {"stdin is empty", probe({"stdin"}), 0, 0, "0", ""},
      {"found in PATH", exec("cmd", {"/c", "exit 3"}), 3, 0, "", ""},
      {"found in PATH with its extension", exec("cmd.exe", {"/c", "exit 0"}), 0, 0, "", ""},
  };
}

std::vector<UnstartableProgram> unstartablePrograms(const ostrel::testing::TempDir& tmp) {
  std::string plain = tmp.file("not-a-program.exe");
  plugin::testsupport::writeFile(plain, "plain text, no executable\r\n");
  return {
      {"missing path", exec("C:\\nonexistent\\program.exe"), "not_found"},
      {"missing name", exec("ostrel-no-such-program"), "not_found"},
      {"a directory", exec(tmp.path()), "permission_denied"},
      {"no executable", exec(plain), "start_failed"},
      {"missing directory", exec(kProbe, {}, "C:\\nonexistent\\dir"), "bad_directory"},
      {"directory is a file", exec(kProbe, {}, plain), "bad_directory"},
  };
}

std::pair<Command, std::string> largeOutput() {
  const size_t size = 1'300'000;
  std::string all;
  for (size_t k = 0; k < size; k++) all += (k % 11 == 10) ? '\n' : static_cast<char>('0' + k % 11);
  return {probe({"big", std::to_string(size)}), all};
}

Command nulOutput() { return probe({"nul", "3000000"}); }

namespace {

// A handle to a process that still runs, opened as soon as its id is known
// (the handle keeps the id from naming another process later); invalid
// when it is gone already.
Handle openRunning(DWORD pid) {
  Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (h.valid() && ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) h.reset();
  return h;
}

bool ends(const Handle& h) { return ::WaitForSingleObject(h.get(), 30'000) == WAIT_OBJECT_0; }

TEST_F(ProgramsTest, ArgumentsAndDirectoryPassedExactly) {
  // Each argument comes back in brackets from the program itself: the
  // command line built for it must quote so that its runtime splits it
  // back exactly.
  std::vector<std::string> args = {"pwd",         "args",       "two words",       "it's",          "\"double\"",
                                   "%PATH%",      "*",          "& echo injected", "中文 🙂",       "",
                                   "back\\slash", "trailing\\", "tab\there",       "\\\"quoted\\\""};
  Reply r = plugins_.execute(exec(kProbe, args, tmp_.path()));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  std::string out = d["stdout"];
  std::string expect;
  for (size_t i = 2; i < args.size(); i++) expect += "[" + args[i] + "]";
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  // The directory as the program sees it: the same folder, whatever the
  // spelling of its separators and drive.
  std::string dir = out.substr(0, nl);
  for (char& ch : dir) ch = ch == '\\' ? '/' : ch;
  std::string want = tmp_.path();
  for (char& ch : want) ch = ch == '\\' ? '/' : ch;
  EXPECT_TRUE(dir.ends_with(want.substr(want.find_first_of('/')))) << dir << " vs " << want;
  EXPECT_EQ(out.substr(nl + 1), expect);
  EXPECT_EQ(d["exit_code"], 0);
}

TEST_F(ProgramsTest, TimeLimitEndsTheWholeTask) {
  // The program starts a grandchild and then sleeps; the time limit ends
  // the Job, the grandchild with it.
  Reply r = plugins_.execute(probe({"child", "sleep", "300"}, 1));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "timeout");
  EXPECT_EQ(d["signal"], 15);
  EXPECT_GE(d["duration_ms"].get<int64_t>(), 1000);
  auto pids = pidsIn(d["stdout"]);
  ASSERT_EQ(pids.size(), 1u) << d["stdout"];
  Handle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, pids[0]));
  // Gone already (it cannot be opened), or ending.
  if (grandchild.valid()) EXPECT_TRUE(ends(grandchild));
}

// A task never outlives its program: what the program started and left
// running ends when the program does (its Job closes as it is reaped).
TEST_F(ProgramsTest, ProgramThatEndsTakesWhatItLeftBehind) {
  Reply r = plugins_.execute(probe({"child", "sleep", "1"}));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "exited");
  EXPECT_EQ(d["exit_code"], 0);
  auto pids = pidsIn(d["stdout"]);
  ASSERT_EQ(pids.size(), 1u) << d["stdout"];
  Handle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, pids[0]));
  if (grandchild.valid()) EXPECT_TRUE(ends(grandchild));
}

TEST_F(ProgramsTest, LongTaskPolledAndCancelledWithItsGrandchild) {
  // Runs past the 10 s answer: the reply names a task.
  Reply r = plugins_.execute(probe({"out", "started\n", "child", "sleep", "300"}));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  ASSERT_EQ(d["state"], "running");
  std::string id = d["id"];
  EXPECT_TRUE(testcontrolwire::ValidID(id));
  auto program = openRunning(static_cast<DWORD>(d["pid"].get<int64_t>()));
  auto pids = pidsIn(d["stdout"]);
  ASSERT_EQ(pids.size(), 1u) << d["stdout"];
  auto grandchild = openRunning(pids[0]);
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(grandchild.valid()) << "the task keeps what it started while it runs";

  r = plugins_.execute(task("computer.job", id));
  ASSERT_TRUE(r.ok) << r.error;
  d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "running");
  EXPECT_TRUE(d["stdout"].get<std::string>().starts_with("started\n"));
  EXPECT_GE(d["duration_ms"].get<int64_t>(), 10000);

  r = plugins_.execute(task("computer.cancel", id));
  ASSERT_TRUE(r.ok) << r.error;
  d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "killed");
  EXPECT_EQ(d["signal"], 15);
  EXPECT_TRUE(ends(program));
  EXPECT_TRUE(ends(grandchild)) << "cancel ends the whole Job";
  // Still known after the end.
  r = plugins_.execute(task("computer.job", id));
  EXPECT_EQ(InstalledPlugins::data(r)["state"], "killed");

  r = plugins_.execute(task("computer.job", testcontrolwire::NewID()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "unknown_task");
}

TEST_F(ProgramsTest, DisablingThePluginEndsItsTasks) {
  Reply r = plugins_.execute(probe({"child", "sleep", "300"}));
  auto d = InstalledPlugins::data(r);
  ASSERT_EQ(d["state"], "running") << r.data;
  auto program = openRunning(static_cast<DWORD>(d["pid"].get<int64_t>()));
  auto pids = pidsIn(d["stdout"]);
  ASSERT_EQ(pids.size(), 1u) << d["stdout"];
  auto grandchild = openRunning(pids[0]);
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(grandchild.valid());
  ASSERT_TRUE(plugins_.manager().Enable("programs", false));
  EXPECT_TRUE(ends(program));
  EXPECT_TRUE(ends(grandchild));
}

}  // namespace
}  // namespace ostrel::plugins::testsupport
