#include "core/process/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace ostrel::process {
namespace {

namespace fs = std::filesystem;

// A pipe whose ends this object closes.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Everything written to fd until every writer has closed it (at most 30 s).
std::string readAll(int fd) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<timed out>";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every case runs a shell script with standard input on a pipe that stays
// open until the output has ended; what the child writes to `report` (a
// descriptor number of the child's) is compared with the expected text,
// in which "$PID" stands for the launched id and "$DIR" for the test directory.
struct Case {
  const char* name;
  const char* script;
  std::function<void(LaunchOptions&, const fs::path& dir)> setUp;
  int report;
  std::string want;
};

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-launch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LaunchTest, Options) {
  auto shell = Image::Seal(fileBytes("/bin/sh"), "test-shell");
  ASSERT_TRUE(shell) << shell.error().text();
  const std::string ourGroup = std::to_string(::getpgid(0));
  const Case cases[] = {
      {"standard output mapped", "echo out", nullptr, 1, "out\n"},
      {"any descriptor mapped, unmapped ones closed",
       "for fd in 0 1 2 3 4 6; do [ -e /proc/$$/fd/$fd ] && printf $fd >&5; done; echo >&5", nullptr, 5, "0\n"},
      {"the null device", "readlink /proc/$$/fd/2",
       [](LaunchOptions& o, const fs::path&) { o.fds.push_back({2, FdMapping::kNullDevice}); }, 1, "/dev/null\n"},
      {"working directory", "pwd", [](LaunchOptions& o, const fs::path& d) { o.dir = d.string(); }, 1, "$DIR\n"},
      {"inherited environment", "echo ${OSTREL_LAUNCH_TEST-unset}", nullptr, 1, "inherited\n"},
      {"own environment", "echo ${OSTREL_LAUNCH_TEST-unset} $ONLY",
       [](LaunchOptions& o, const fs::path&) { o.env = std::vector<std::string>{"ONLY=this"}; }, 1, "unset this\n"},
      {"our group", "cut -d' ' -f5 /proc/$$/stat", nullptr, 1, ourGroup + "\n"},
      {"own group", "cut -d' ' -f5 /proc/$$/stat", [](LaunchOptions& o, const fs::path&) { o.ownGroup = true; },
       1, "$PID\n"},
      {"found in PATH", "echo $0",
       [](LaunchOptions& o, const fs::path&) {
         o.path = "sh";
         o.searchPath = true;
         o.argv[0] = "named";
       },
       1, "named\n"},
      {"image", "readlink /proc/$$/exe",
       [&](LaunchOptions& o, const fs::path&) {
         o.path = "/nonexistent";
         o.image = &*shell;
       },
       1, "/memfd:test-shell (deleted)\n"},
      // An orphan below a child that holds its descendants comes to the
      // child: it waits (boundedly) for its parent to become the child.
      {"holds descendants",
       "(sh -c 'n=0; while [ \"$(cut -d\" \" -f4 /proc/$$/stat)\" != \"$1\" ] && [ $n -lt 1000 ]; do n=$((n+1)); done; "
       "cut -d\" \" -f4 /proc/$$/stat' orphan $$ &); exec 1>&-; read x; exit 0",
       [](LaunchOptions& o, const fs::path&) { o.holdDescendants = true; }, 1, "$PID\n"},
  };
  ::setenv("OSTREL_LAUNCH_TEST", "inherited", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    LaunchOptions o;
    o.path = "/bin/sh";
    o.argv = {"sh", "-c", c.script};
    o.fds = {{0, in.r}, {c.report, out.w}};
    if (c.setUp) c.setUp(o, dir_);
    auto id = Launch(o);
    ASSERT_TRUE(id) << id.error().code.message();
    out.closeWrite();
    std::string got = readAll(out.r);
    in.closeWrite();
    auto status = Wait(*id);
    ASSERT_TRUE(status) << status.error().text();
    std::string want = c.want;
    for (auto [from, to] : {std::pair<std::string, std::string>{"$PID", std::to_string(*id)}, {"$DIR", dir_.string()}}) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(status->code, 0);
  }
  ::unsetenv("OSTREL_LAUNCH_TEST");
}

TEST_F(LaunchTest, FailuresNameTheirStep) {
  std::string plain = (dir_ / "plain").string();
  std::ofstream(plain) << "not a program";
  struct Failure {
    const char* name;
    std::string path;
    bool searchPath;
    std::string dir;
    LaunchStep step;
    int code;
  };
  const Failure cases[] = {
      {"missing program", "/nonexistent/program", false, "", LaunchStep::Program, ENOENT},
      {"missing in PATH", "ostrel-no-such-program", true, "", LaunchStep::Program, ENOENT},
      {"not executable", plain, false, "", LaunchStep::Program, EACCES},
      {"missing directory", "/bin/true", false, "/nonexistent/dir", LaunchStep::Directory, ENOENT},
      {"directory is a file", "/bin/true", false, plain, LaunchStep::Directory, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o;
    o.path = c.path;
    o.searchPath = c.searchPath;
    o.dir = c.dir;
    auto id = Launch(o);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().step, c.step);
    EXPECT_EQ(id.error().code.value(), c.code) << id.error().code.message();
  }
}

TEST_F(LaunchTest, WaitTellsHowItEnded) {
  LaunchOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "exit 3"};
  auto exited = Launch(o);
  ASSERT_TRUE(exited);
  auto s = Wait(*exited);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, 3);
  EXPECT_EQ(s->signal, 0);

  // A group stopped by Kill: ended, seen ended before it is reaped.
  Pipe in;
  o.argv = {"sh", "-c", "read x"};
  o.fds = {{0, in.r}};
  o.ownGroup = true;
  auto killed = Launch(o);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(HasEnded(*killed));
  int watch = EndWatch(*killed);
  EXPECT_TRUE(StopGroup(*killed, StopAction::Kill));
  EXPECT_TRUE(AwaitEnd(*killed));
  EXPECT_TRUE(HasEnded(*killed));
  if (watch >= 0) {
    pollfd p{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    ::close(watch);
  }
  s = Wait(*killed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, 9);
  EXPECT_FALSE(Wait(*killed)) << "reaped once";
}

}  // namespace
}  // namespace ostrel::process
