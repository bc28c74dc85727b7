// The programs plugin on POSIX: the programs of the shared cases
// (programs_test.cpp) are the system's own and a shell; what only POSIX
// shows (signals, sessions, processes that leave their group) is tested
// here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/programs/programs_test_support.h"

namespace ostrel::plugins::testsupport {

std::vector<EndingProgram> endingPrograms() {
  return {
      {"true", exec("/bin/true"), 0, 0, "", ""},
      {"exit code and both streams", exec("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}), 7, 0, "out\n", "err\n"},
      {"signal death", exec("/bin/sh", {"-c", "echo before; kill -KILL $$"}), -1, SIGKILL, "before\n", ""},
      {"found in PATH", exec("sh", {"-c", "exit 0"}), 0, 0, "", ""},
      {"stdin is empty", exec("/bin/cat"), 0, 0, "", ""},
  };
}

std::vector<UnstartableProgram> unstartablePrograms(const ostrel::testing::TempDir& tmp) {
  std::string plain = tmp.file("not-executable");
  plugin::testsupport::writeFile(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  return {
      {"missing path", exec("/nonexistent/program"), "not_found"},
      {"missing name", exec("ostrel-no-such-program"), "not_found"},
      {"not executable", exec(plain), "permission_denied"},
      {"missing directory", exec("/bin/true", {}, "/nonexistent/dir"), "bad_directory"},
      {"directory is a file", exec("/bin/true", {}, plain), "bad_directory"},
  };
}

std::pair<Command, std::string> largeOutput() {
  // 1..200000, one number per line: about 1.3 MB.
  std::string all;
  for (int i = 1; i <= 200000; i++) all += std::to_string(i) + "\n";
  return {exec("/usr/bin/seq", {"1", "200000"}), all};
}

Command nulOutput() { return exec("/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}); }

namespace {

bool alive(pid_t pid) {
  auto info = plugin::testsupport::procInfo(pid);
  return info.state != 0 && info.state != 'Z';
}

// A sleep that still runs (and not another process that took its id).
bool sleeping(pid_t pid) { return alive(pid) && readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }

// A command line that starts a sleeper in a session of its own whose parent
// then exits (setsid and a double fork, as a daemon does) and prints the
// sleeper's id; with ignoreTerm the sleeper ignores SIGTERM.
std::string escaper(bool ignoreTerm = false) {
  return std::string("setsid sh -c '") + (ignoreTerm ? "trap \"\" TERM; " : "") + "sleep 300 & echo $!' </dev/null";
}

TEST_F(ProgramsTest, ArgumentsAndDirectoryPassedExactly) {
  // Each argument is printed in brackets by the program itself; nothing on
  // the way may split, quote, expand or re-encode them.
  std::vector<std::string> args = {"-c",
                                   R"(pwd; for a in "$@"; do printf '[%s]' "$a"; done)",
                                   "sh",
                                   "two words",
                                   "it's",
                                   "\"double\"",
                                   "$HOME",
                                   "*",
                                   "; echo injected",
                                   "中文 🙂",
                                   "",
                                   "back\\slash",
                                   "tab\there"};
  Reply r = plugins_.execute(exec("/bin/sh", args, tmp_.path()));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  std::string expect = tmp_.path() + "\n";
  for (size_t i = 3; i < args.size(); i++) expect += "[" + args[i] + "]";
  EXPECT_EQ(d["stdout"], expect);
  EXPECT_EQ(d["exit_code"], 0);
}

TEST_F(ProgramsTest, TimeLimitEndsTheWholeTask) {
  // The shell and its background children ignore SIGTERM, so only the
  // SIGKILL that follows 3 s later ends them; one of them left the group and
  // the session.
  Reply r = plugins_.execute(
      exec("/bin/sh", {"-c", "trap '' TERM; sleep 300 & echo $!; " + escaper(true) + "; wait; echo never"}, {}, 1));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "timeout");
  EXPECT_EQ(d["signal"], SIGKILL);
  EXPECT_GE(d["duration_ms"].get<int64_t>(), 1000);
  pid_t pgid = static_cast<pid_t>(d["pid"].get<int64_t>());
  auto pids = pidsIn(d["stdout"]);
  ASSERT_EQ(pids.size(), 2u) << d["stdout"];
  EXPECT_TRUE(eventually([&] { return liveMembers(pgid).empty() && !alive(pids[0]); }));
  EXPECT_TRUE(eventually([&] { return !sleeping(pids[1]); })) << "the sleeper that left the session";
}

// A task never outlives its program, not even through a process that left
// its group and session.
TEST_F(ProgramsTest, ProgramThatEndsTakesWhatItLeftBehind) {
  Reply r = plugins_.execute(exec("/bin/sh", {"-c", escaper()}));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "exited");
  auto pids = pidsIn(d["stdout"]);
  ASSERT_EQ(pids.size(), 1u) << d["stdout"];
  EXPECT_TRUE(eventually([&] { return !sleeping(pids[0]); }));
}

// A running task's escaped sleeper ends when the plugin is disabled: the
// host ends the plugin and everything below it.
TEST_F(ProgramsTest, DisablingThePluginEndsItsTasks) {
  std::string pidFile = tmp_.file("pids");
  auto call = std::async(std::launch::async, [&] {
    return plugins_.execute(exec("/bin/sh", {"-c", "(" + escaper() + "; echo $$) > " + pidFile + ".tmp; mv " + pidFile +
                                                       ".tmp " + pidFile + "; sleep 300"}));
  });
  ASSERT_TRUE(eventually([&] { return pidsIn(readFile(pidFile)).size() == 2; }));
  auto pids = pidsIn(readFile(pidFile));
  // The printed id may still be the shell that is about to become the sleeper.
  ASSERT_TRUE(eventually([&] { return sleeping(pids[0]); }));
  ASSERT_TRUE(plugins_.manager().Enable("programs", false));
  EXPECT_EQ(call.get().code, "canceled");
  EXPECT_TRUE(eventually([&] { return !sleeping(pids[0]) && !alive(pids[1]); }));
}

TEST_F(ProgramsTest, LongTaskPolledCancelledAndEndedWithThePlugin) {
  // Runs past the 10 s answer: the reply names a task. One sleeper left the
  // group and the session.
  Reply r = plugins_.execute(exec("/bin/sh", {"-c", "echo started; " + escaper() + "; sleep 300 & wait"}));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);
  ASSERT_EQ(d["state"], "running");
  std::string id = d["id"];
  EXPECT_TRUE(testcontrolwire::ValidID(id));
  pid_t pgid = static_cast<pid_t>(d["pid"].get<int64_t>());
  auto escaped = pidsIn(d["stdout"]);
  ASSERT_EQ(escaped.size(), 1u) << d["stdout"];

  r = plugins_.execute(task("computer.job", id));
  ASSERT_TRUE(r.ok) << r.error;
  d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "running");
  EXPECT_TRUE(d["stdout"].get<std::string>().starts_with("started\n"));
  EXPECT_GE(d["duration_ms"].get<int64_t>(), 10000);
  EXPECT_FALSE(liveMembers(pgid).empty());
  EXPECT_TRUE(eventually([&] { return sleeping(escaped[0]); })) << "the task keeps what it started while it runs";

  r = plugins_.execute(task("computer.cancel", id));
  ASSERT_TRUE(r.ok) << r.error;
  d = InstalledPlugins::data(r);
  EXPECT_EQ(d["state"], "killed");
  EXPECT_EQ(d["signal"], SIGTERM);
  EXPECT_TRUE(eventually([&] { return liveMembers(pgid).empty(); }));
  EXPECT_TRUE(eventually([&] { return !sleeping(escaped[0]); })) << "cancel ends what left the group";
  // Still known after the end.
  r = plugins_.execute(task("computer.job", id));
  EXPECT_EQ(InstalledPlugins::data(r)["state"], "killed");

  r = plugins_.execute(task("computer.job", testcontrolwire::NewID()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "unknown_task");

  // A second long task ends with the plugin, even when the plugin is killed
  // outright (as the host does on a time-out) and cannot clean up itself.
  r = plugins_.execute(exec("/bin/sh", {"-c", escaper() + "; sleep 300 & sleep 300 & wait"}));
  d = InstalledPlugins::data(r);
  ASSERT_EQ(d["state"], "running");
  pgid = static_cast<pid_t>(d["pid"].get<int64_t>());
  EXPECT_EQ(liveMembers(pgid).size(), 3u);
  escaped = pidsIn(d["stdout"]);
  ASSERT_EQ(escaped.size(), 1u) << d["stdout"];
  int64_t pluginPid = 0;
  for (const auto& rec : plugins_.manager().List()) {
    if (rec.Manifest.ID == "programs") pluginPid = rec.PID;
  }
  ASSERT_GT(pluginPid, 0);
  ::kill(static_cast<pid_t>(pluginPid), SIGKILL);
  EXPECT_TRUE(eventually([&] { return liveMembers(pgid).empty(); }));
  EXPECT_TRUE(eventually([&] { return !sleeping(escaped[0]); }));
}

}  // namespace
}  // namespace ostrel::plugins::testsupport
