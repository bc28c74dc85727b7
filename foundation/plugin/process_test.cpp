#include "foundation/plugin/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/process/proctree_linux.h"

namespace ostrel::plugin {
namespace {

namespace fs = std::filesystem;
namespace proctree = process::proctree;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits for cond, checking often, for at most 30 s.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The process's state letter from /proc, or 0 when it no longer exists.
char procState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return 0;
  size_t close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? 0 : s[close + 2];
}

bool gone(pid_t pid) {
  char st = procState(pid);
  return st == 0 || st == 'Z' || st == 'X';
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-process-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  static Result<std::string> exchange(Process& p, std::string line, size_t limit = 1 << 20) {
    std::promise<Result<std::string>> done;
    auto f = done.get_future();
    p.request(std::move(line), limit, [&](Result<std::string> r) { done.set_value(std::move(r)); });
    return f.get();
  }

  fs::path dir_;
};

TEST_F(ProcessTest, ServesLinesOneAfterAnother) {
  auto p = Process::start("/bin/cat", dir_.string());
  ASSERT_TRUE(p) << p.error().text();
  for (std::string line : std::vector<std::string>{"one", "two <&> \xe2\x80\xa8", std::string(10000, 'x')}) {
    auto r = exchange(**p, line + "\n");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, line);
  }
  pid_t pid = (*p)->pid();
  (*p)->stop();
  EXPECT_EQ(procState(pid), 0) << "stopped process must be reaped";
}

// What the child is given: no arguments, its directory, our environment, a
// group of its own, stderr on /dev/null, and none of our other descriptors,
// not even one opened without close-on-exec.
TEST_F(ProcessTest, ChildEnvironment) {
  int leaked = 57;
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(null, leaked), leaked);  // deliberately inheritable
  ::close(null);
  ::setenv("OSTREL_PROCESS_TEST", "seen", 1);
  std::string prog = script("child.sh",
                            "read x\n"
                            "pgid=$(cut -d' ' -f5 /proc/$$/stat)\n"
                            "fd=no; [ -e /proc/$$/fd/" +
                                std::to_string(leaked) +
                                " ] && fd=yes\n"
                                "echo \"$# $(pwd) $OSTREL_PROCESS_TEST $pgid $fd $(readlink /proc/$$/fd/2)\"\n");
  auto p = Process::start(prog, dir_.string());
  ASSERT_TRUE(p) << p.error().text();
  auto r = exchange(**p, "go\n");
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().text();
  std::ostringstream want;
  want << "0 " << fs::canonical(dir_).string() << " seen " << (*p)->pid() << " no /dev/null";
  EXPECT_EQ(*r, want.str());
}

// An image starts from a sealed memory copy with the same surroundings as a
// program file: here the shell's own bytes, which then read commands.
TEST_F(ProcessTest, ImageStartsFromSealedMemory) {
  std::ifstream in("/bin/sh", std::ios::binary);
  std::string sh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(sh.empty());
  int leaked = 58;
  int null = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(null, leaked), leaked);  // deliberately inheritable
  ::close(null);
  ::setenv("OSTREL_PROCESS_TEST", "seen", 1);
  auto p = Process::startImage(sh, dir_.string());
  ::close(leaked);
  ASSERT_TRUE(p) << p.error().text();
  auto r = exchange(**p, "echo \"$# $(pwd) $OSTREL_PROCESS_TEST $(cut -d' ' -f5 /proc/$$/stat) "
                         "$([ -e /proc/$$/fd/58 ] && echo yes || echo no) $(readlink /proc/$$/fd/2) $(readlink /proc/$$/exe)\"\n");
  ASSERT_TRUE(r) << r.error().text();
  std::ostringstream want;
  want << "0 " << fs::canonical(dir_).string() << " seen " << (*p)->pid() << " no /dev/null /memfd:plugin (deleted)";
  EXPECT_EQ(*r, want.str());

  auto missing = Process::startImage(sh, (dir_ / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such file or directory");
  auto notExecutable = Process::startImage("just text", dir_.string());
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(notExecutable.error().text(), "exec format error");
}

TEST_F(ProcessTest, RelativeProgramRunsFromItsDirectory) {
  script("plugin.exe", "read x; echo ran\n");
  fs::path old = fs::current_path();
  fs::current_path(dir_.parent_path());
  auto p = Process::start((dir_.filename() / "plugin.exe").string(), dir_.string());
  fs::current_path(old);
  ASSERT_TRUE(p) << p.error().text();
  auto r = exchange(**p, "go\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "ran");
}

TEST_F(ProcessTest, StartFailuresAreSystemErrors) {
  auto missing = Process::start((dir_ / "absent").string(), dir_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such file or directory");

  fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  auto denied = Process::start(plain.string(), dir_.string());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "permission denied");

  auto badDir = Process::start("/bin/cat", (dir_ / "nodir").string());
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().text(), "no such file or directory");
}

TEST_F(ProcessTest, StopEndsTheWholeGroupAndInterruptsARequest) {
  // The child starts a grandchild, reports it, then never answers again.
  std::string prog = script("spawner.sh",
                            "sleep 1000 &\n"
                            "echo $!\n"
                            "read x\n"
                            "exec sleep 1000\n");
  auto p = Process::start(prog, dir_.string());
  ASSERT_TRUE(p) << p.error().text();
  auto first = exchange(**p, "\n");
  ASSERT_TRUE(first) << first.error().text();
  pid_t grandchild = std::stoi(*first);
  pid_t pid = (*p)->pid();
  ASSERT_FALSE(gone(grandchild));

  std::promise<Result<std::string>> done;
  auto f = done.get_future();
  (*p)->request("waits forever\n", 100, [&](Result<std::string> r) { done.set_value(std::move(r)); });
  auto t0 = std::chrono::steady_clock::now();
  (*p)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "stop must wait for the request task";
  EXPECT_FALSE(f.get());
  EXPECT_EQ(procState(pid), 0) << "the plugin itself must be reaped";
  EXPECT_TRUE(eventually([&] { return gone(grandchild); })) << "the grandchild must be killed with the group";
  (*p)->stop();  // idempotent
}

TEST_F(ProcessTest, ExitBetweenRequestsFailsTheNextOne) {
  std::string prog = script("once.sh", "read x; echo \"$x\"; exit 3\n");
  auto p = Process::start(prog, dir_.string());
  ASSERT_TRUE(p) << p.error().text();
  auto r = exchange(**p, "hi\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hi");
  ASSERT_TRUE(eventually([&] { return (*p)->exited(); }));
  EXPECT_FALSE(exchange(**p, "again\n"));
  pid_t pid = (*p)->pid();
  (*p)->stop();
  EXPECT_EQ(procState(pid), 0);
}

TEST_F(ProcessTest, DestructorStops) {
  pid_t pid;
  {
    auto p = Process::start("/bin/cat", dir_.string());
    ASSERT_TRUE(p);
    pid = (*p)->pid();
  }
  EXPECT_EQ(procState(pid), 0);
}

// Containment, with the process tree alone and, where this machine lets the
// test make cgroups, with a cgroup as well: a plugin's sleeper that left the
// plugin's group and session and lost its parent (setsid, double fork) ends
// with the plugin however the plugin ends.
class ContainmentTest : public ProcessTest, public ::testing::WithParamInterface<bool> {
 protected:
  ContainmentOptions options() const { return ContainmentOptions{GetParam()}; }

  // A plugin that starts an escaping sleeper, reports its id and waits; with
  // exitAfter, it exits instead.
  Result<std::unique_ptr<Process>> startEscaper(bool exitAfter = false) {
    std::string prog = script("escaper.sh", "read x\n"
                                            "setsid sh -c 'sleep 1000 & echo $!' </dev/null\n" +
                                                std::string(exitAfter ? "exit 0\n" : "read x\n"));
    auto p = Process::start(prog, dir_.string(), options());
    if (p && GetParam() && (*p)->cgroup().empty()) {
      (*p)->stop();
      return fail("no cgroup");
    }
    return p;
  }

  // The process as it is now, to tell it from a later one with its id.
  static proctree::Proc seen(pid_t pid) {
    proctree::Proc p;
    EXPECT_TRUE(proctree::read(pid, p)) << pid;
    return p;
  }
  static bool gone(const proctree::Proc& p) {
    proctree::Proc now;
    return !proctree::read(p.pid, now) || now.start != p.start || now.state == 'Z';
  }
  // Nothing of ours is left running: no keeper, no plugin.
  static bool noDescendants() {
    for (const auto& d : proctree::descendants(proctree::snapshot(), ::getpid())) {
      if (d.state != 'Z') return false;
    }
    return true;
  }
  void skipWithoutCgroup(const Result<std::unique_ptr<Process>>& p) {
    if (!p && p.error().text() == "no cgroup") GTEST_SKIP() << "this machine gives no cgroup v2 group to this process";
  }
};

INSTANTIATE_TEST_SUITE_P(TreeAndCgroup, ContainmentTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cgroup" : "tree"; });

TEST_P(ContainmentTest, StopEndsEscapedDescendants) {
  auto p = startEscaper();
  skipWithoutCgroup(p);
  ASSERT_TRUE(p) << p.error().text();
  auto line = exchange(**p, "go\n");
  ASSERT_TRUE(line) << line.error().text();
  auto sleeper = seen(std::stoi(*line));
  auto plugin = seen((*p)->pid());
  ASSERT_NE(sleeper.pid, 0);
  ASSERT_NE(procState(sleeper.pid), 'Z');
  std::string group = (*p)->cgroup();
  if (GetParam()) {
    EXPECT_NE(readFile("/proc/" + std::to_string(sleeper.pid) + "/cgroup").find(fs::path(group).filename().string()),
              std::string::npos)
        << "the sleeper is in the plugin's cgroup";
  }
  (*p)->stop();
  EXPECT_TRUE((*p)->exited());
  EXPECT_TRUE(gone(plugin));
  EXPECT_TRUE(eventually([&] { return gone(sleeper); })) << "the escaped sleeper outlived the plugin";
  EXPECT_TRUE(eventually(noDescendants)) << "the keeper outlived the plugin";
  if (GetParam()) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(group); })) << "the cgroup is removed";
  }
}

// A plugin that exits by itself is reaped at once, and what it started ends
// with it.
TEST_P(ContainmentTest, PluginThatExitsIsReapedAtOnceWithWhatItStarted) {
  auto p = startEscaper(true);
  skipWithoutCgroup(p);
  ASSERT_TRUE(p) << p.error().text();
  auto line = exchange(**p, "go\n");
  ASSERT_TRUE(line) << line.error().text();
  // The plugin exits right after naming its sleeper, and with a cgroup the
  // sleeper may be gone before it can be looked at: that is the outcome
  // checked below, not a failure to look.
  proctree::Proc sleeper;
  bool seenAlive = proctree::read(std::stoi(*line), sleeper);
  pid_t plugin = (*p)->pid();
  EXPECT_TRUE(eventually([&] { return (*p)->exited(); })) << "the end of the plugin is noticed";
  EXPECT_EQ(procState(plugin), 0) << "and it is reaped, not left a zombie";
  if (seenAlive) EXPECT_TRUE(gone(sleeper));
  EXPECT_TRUE(eventually(noDescendants));
  (*p)->stop();
}

// The host itself killed outright: nothing of the plugin survives it.
TEST_P(ContainmentTest, HostKilledOutrightTakesEverythingAlong) {
  {
    auto probe = startEscaper();
    skipWithoutCgroup(probe);
    ASSERT_TRUE(probe) << probe.error().text();
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The host: starts the plugin, reports the ids and the cgroup, and waits to
  // be killed.
  pid_t host = ::fork();
  if (host == 0) {
    ::close(report[0]);
    auto p = startEscaper();
    auto line = p ? exchange(**p, "go\n") : Result<std::string>(fail("start"));
    std::string msg = line ? std::to_string((*p)->pid()) + " " + *line + " " + (*p)->cgroup() + "\n" : "failed\n";
    (void)!::write(report[1], msg.data(), msg.size());
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; msg.find('\n') == std::string::npos && (n = ::read(report[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(report[0]);
  std::istringstream in(msg);
  pid_t pluginPid = 0, sleeperPid = 0;
  std::string group;
  in >> pluginPid >> sleeperPid >> group;
  ASSERT_GT(sleeperPid, 0) << msg;
  auto plugin = seen(pluginPid), sleeper = seen(sleeperPid);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_EQ(::waitpid(host, nullptr, 0), host);
  EXPECT_TRUE(eventually([&] { return gone(plugin); })) << "the plugin outlived its host";
  EXPECT_TRUE(eventually([&] { return gone(sleeper); })) << "the escaped sleeper outlived the host";
  if (GetParam()) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(group); })) << "the cgroup is removed";
  }
}

// readLine over a pipe that the test fills.
struct ReadCase {
  const char* name;
  std::string input;
  size_t limit;
  std::vector<std::string> want;  // lines in order; "!<text>" is an error
};

TEST(ReadLine, Cases) {
  const size_t big = 3 * kReaderBufferSize + 17;
  std::vector<ReadCase> cases = {
      {"lines kept for later", "a\nbc\n\nd", 10, {"a", "bc", "", "d", "!EOF"}},
      {"carriage return dropped", "x\r\ny\r\r\n", 10, {"x", "y\r", "!EOF"}},
      {"empty input", "", 10, {"!EOF"}},
      {"exactly the limit", std::string(big, 'a') + "\nb\n", big, {std::string(big, 'a'), "b"}},
      {"limit with CRLF", std::string(big, 'a') + "\r\n", big, {std::string(big, 'a')}},
      {"one over", std::string(big + 1, 'a') + "\n", big, {"!plugin response too large"}},
      {"one over, no line end", std::string(big + 1, 'a'), big, {"!plugin response too large"}},
      {"limit then end of input", std::string(big, 'a'), big, {std::string(big, 'a'), "!EOF"}},
      {"buffer-sized lines", std::string(kReaderBufferSize - 1, 'q') + "\n" + std::string(kReaderBufferSize, 'r') + "\n",
       kReaderBufferSize,
       {std::string(kReaderBufferSize - 1, 'q'), std::string(kReaderBufferSize, 'r')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    std::thread writer([&, w = fds[1]] {
      size_t off = 0;
      while (off < c.input.size()) {
        ssize_t n = ::write(w, c.input.data() + off, c.input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(w);
    });
    LineReader reader(fds[0], wake);
    for (const auto& want : c.want) {
      auto got = readLine(reader, c.limit);
      if (want.starts_with("!")) {
        ASSERT_FALSE(got) << "got a line of " << got->size();
        EXPECT_EQ(got.error().text(), want.substr(1));
        break;
      }
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, want);
    }
    // Drain so that the writer finishes after an early error.
    ::fcntl(fds[0], F_SETFL, 0);
    char sink[4096];
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    ::close(fds[0]);
    ::close(wake);
  }
}

}  // namespace
}  // namespace ostrel::plugin
