// The launcher's tests on Linux: the cases run a shell script; what only
// Linux tells (a stopped group's end watch) is tested here too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/process/launch.h"
#include "core/process/launch_test_support.h"

namespace ostrel::process::testsupport {

Pipe::Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    r = p[0];
    w = p[1];
  }
}

void closeDescriptor(int fd) { ::close(fd); }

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

void setEnv(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

fs::path makeTestDirectory(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("ostrel-launch-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir);
}

std::pair<std::string, std::string> sealedProgram() { return {"/bin/sh", "test-shell"}; }

OptionCases optionCases(const Image& image) {
  const std::string ourGroup = std::to_string(::getpgid(0));
  auto script = [](std::string s) { return std::vector<std::string>{"-c", std::move(s)}; };
  return {
      "/bin/sh",
      "sh",
      {{"OSTREL_LAUNCH_TEST", "inherited"}},
      {
          {"standard output mapped", script("echo out"), nullptr, 1, "out\n"},
          {"any descriptor mapped, unmapped ones closed",
           script("for fd in 0 1 2 3 4 6; do [ -e /proc/$$/fd/$fd ] && printf $fd >&5; done; echo >&5"), nullptr, 5,
           "0\n"},
          {"the null device", script("readlink /proc/$$/fd/2"),
           [](LaunchOptions& o, const fs::path&) { o.fds.push_back({2, FdMapping::kNullDevice}); }, 1, "/dev/null\n"},
          {"working directory", script("pwd"), [](LaunchOptions& o, const fs::path& d) { o.dir = d.string(); }, 1,
           "$DIR\n"},
          {"inherited environment", script("echo ${OSTREL_LAUNCH_TEST-unset}"), nullptr, 1, "inherited\n"},
          {"own environment", script("echo ${OSTREL_LAUNCH_TEST-unset} $ONLY"),
           [](LaunchOptions& o, const fs::path&) { o.env = std::vector<std::string>{"ONLY=this"}; }, 1, "unset this\n"},
          {"our group", script("cut -d' ' -f5 /proc/$$/stat"), nullptr, 1, ourGroup + "\n"},
          {"own group", script("cut -d' ' -f5 /proc/$$/stat"),
           [](LaunchOptions& o, const fs::path&) { o.ownGroup = true; }, 1, "$PID\n"},
          {"found in PATH", script("echo $0"),
           [](LaunchOptions& o, const fs::path&) {
             o.path = "sh";
             o.searchPath = true;
             o.argv[0] = "named";
           },
           1, "named\n"},
          {"image", script("readlink /proc/$$/exe"),
           [&image](LaunchOptions& o, const fs::path&) {
             o.path = "/nonexistent";
             o.image = &image;
           },
           1, "/memfd:test-shell (deleted)\n"},
          // An orphan below a child that holds its descendants comes to the
          // child: it waits (boundedly) for its parent to become the child.
          {"holds descendants",
           script("(sh -c 'n=0; while [ \"$(cut -d\" \" -f4 /proc/$$/stat)\" != \"$1\" ] && [ $n -lt 1000 ]; do "
                  "n=$((n+1)); done; cut -d\" \" -f4 /proc/$$/stat' orphan $$ &); exec 1>&-; read x; exit 0"),
           [](LaunchOptions& o, const fs::path&) { o.holdDescendants = true; }, 1, "$PID\n"},
      },
  };
}

const char* const kPlainFile = "plain";

std::vector<FailureCase> failureCases(const std::string& plain) {
  return {
      {"missing program", "/nonexistent/program", false, "", LaunchStep::Program, ENOENT},
      {"missing in PATH", "ostrel-no-such-program", true, "", LaunchStep::Program, ENOENT},
      {"not executable", plain, false, "", LaunchStep::Program, EACCES},
      {"missing directory", "/bin/true", false, "/nonexistent/dir", LaunchStep::Directory, ENOENT},
      {"directory is a file", "/bin/true", false, plain, LaunchStep::Directory, ENOTDIR},
  };
}

namespace {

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
}  // namespace ostrel::process::testsupport
