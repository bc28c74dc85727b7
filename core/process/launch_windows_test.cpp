// The Windows launcher against a real child (ostrel_launch_probe, built
// beside this test): what reaches the child, how launches fail, how children
// end, and that a child's Job takes its grandchildren with it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "core/platform/windows_text.h"
#include "core/process/job_windows.h"
#include "core/process/launch.h"
#include "core/process/launch_test_support.h"

namespace ostrel::process::testsupport {
namespace {

// The probe is looked for beside the running test's own executable, so the result does not depend
// on the working directory. n is the length without the terminator, which is what the string
// constructor needs.
std::string probePath() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(std::wstring(self, n)).parent_path() / OSTREL_LAUNCH_PROBE).string();
}

}  // namespace

// Both ends start out not inheritable, so a child gets one only as the inheritable duplicate that
// Launch makes for a mapped descriptor. Binary mode keeps line ends as written.
Pipe::Pipe() {
  int p[2];
  if (::_pipe(p, 65536, _O_BINARY | _O_NOINHERIT) == 0) {
    r = p[0];
    w = p[1];
  }
}

void closeDescriptor(int fd) { ::_close(fd); }

// Reads until end of file, which comes only when every copy of the write end is closed, so the
// caller must close its own first. The blocking reads run on another thread so that the wait can
// be timed.
std::string readAll(int fd) {
  auto all = std::async(std::launch::async, [fd] {
    std::string out;
    char buf[4096];
    for (;;) {
      int n = ::_read(fd, buf, sizeof buf);
      // A read error ends the loop as end of file does, and what came before it is returned.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  });
  if (all.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    all.wait();  // detaching is impossible; the test fails below anyway
    return "<timed out>";
  }
  return all.get();
}

// Launch looks up PATH through the C runtime while a child inherits the system's environment;
// _putenv_s changes both.
void setEnv(const char* name, const char* value) { ::_putenv_s(name, value ? value : ""); }

// The process id keeps concurrent runs apart; whatever an earlier run left under the same name is
// removed first.
fs::path makeTestDirectory(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("ostrel-launch-" + std::to_string(::GetCurrentProcessId()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::pair<std::string, std::string> sealedProgram() { return {probePath(), "test-probe"}; }

// The image case keeps a reference to image and hands out its address, so image must outlive the
// returned cases. The probe's directory goes in front of the old PATH so that the lookup case
// finds this probe first.
OptionCases optionCases(const Image& image) {
  const std::string probe = probePath();
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  return {
      probe,
      "probe",
      {{"OSTREL_LAUNCH_TEST", "inherited"}, {"PATH", fs::path(probe).parent_path().string() + ";" + oldPath}},
      {
          {"arguments keep spaces, quotes and backslashes",
           {"args", "a b", "q\"uote", "back\\slash\\", "", "tr\\\\\"icky", "end\\"},
           nullptr,
           1,
           "[a b]\n[q\"uote]\n[back\\slash\\]\n[]\n[tr\\\\\"icky]\n[end\\]\n"},
          {"any descriptor mapped, unmapped ones closed", {"fds", "5"}, nullptr, 5, "05\n"},
          {"the null device",
           {"null"},
           [](LaunchOptions& o, const fs::path&) { o.fds.push_back({2, FdMapping::kNullDevice}); },
           1,
           "char\n"},
          {"working directory", {"cwd"}, [](LaunchOptions& o, const fs::path& d) { o.dir = d.string(); }, 1, "$DIR\n"},
          {"inherited environment", {"env", "OSTREL_LAUNCH_TEST"}, nullptr, 1, "inherited\n"},
          {"own environment",
           {"env", "OSTREL_LAUNCH_TEST"},
           [](LaunchOptions& o, const fs::path&) { o.env = std::vector<std::string>{"ONLY=this"}; },
           1,
           "unset\n"},
          {"own environment's values",
           {"env", "ONLY"},
           [](LaunchOptions& o, const fs::path&) {
             // Setting env replaces the whole environment, so SYSTEMROOT reaches the child only
             // because it is listed here.
             o.env = std::vector<std::string>{"ONLY=this", "SYSTEMROOT=C:\\windows"};
           },
           1,
           "this\n"},
          {"found in PATH",
           {"args", "found"},
           [probe](LaunchOptions& o, const fs::path&) {
             // The stem has neither a separator nor an extension, so the launcher must take its
             // PATH branch and have SearchPathW add ".exe".
             o.path = fs::path(probe).stem().string();
             o.searchPath = true;
           },
           1,
           "[found]\n"},
          {"image",
           {"self"},
           [&image](LaunchOptions& o, const fs::path&) {
             // This path does not exist, so the launch succeeds only if the program is taken from
             // the image's descriptor and the path is never resolved.
             o.path = "C:\\nonexistent.exe";
             o.image = &image;
           },
           1,
           "",
           // A private file in the temporary folder, named after the image.
           [](const std::string& got) {
             EXPECT_NE(got.find("test-probe-"), std::string::npos) << got;
             // The suffix with its newline is five characters, so its last occurrence must start
             // five before the end.
             EXPECT_EQ(got.rfind(".exe\n"), got.size() - 5) << got;
           }},
      },
  };
}

const char* const kPlainFile = "plain.exe";

// The first two fail while the program is resolved: a missing parent folder gives the path error,
// a failed PATH search the file error. The plain file exists, so it passes that check and is
// refused only by CreateProcessW. The directory cases name a real program, leaving the directory
// as the only cause.
std::vector<FailureCase> failureCases(const std::string& plain) {
  auto code = [](DWORD e) { return static_cast<int>(e); };
  return {
      {"missing program", "C:\\nonexistent\\program.exe", false, "", LaunchStep::Program, code(ERROR_PATH_NOT_FOUND)},
      {"missing in PATH", "ostrel-no-such-program", true, "", LaunchStep::Program, code(ERROR_FILE_NOT_FOUND)},
      {"not executable", plain, false, "", LaunchStep::Program, code(ERROR_BAD_EXE_FORMAT)},
      {"missing directory", probePath(), false, "C:\\nonexistent\\dir", LaunchStep::Directory,
       code(ERROR_PATH_NOT_FOUND)},
      {"directory is a file", probePath(), false, plain, LaunchStep::Directory, code(ERROR_DIRECTORY)},
  };
}

namespace {

// The first line the child writes (its grandchild's id).
std::string readLine(int fd) {
  // Reads one byte at a time so that nothing after the newline is consumed. End of file before any
  // byte gives an empty string, which the caller checks for.
  std::string out;
  char c;
  while (::_read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// The sealed file cannot be written or replaced while the Image lives, and
// is gone once it is destroyed.
TEST_F(LaunchTest, ImageFileIsSealedAndRemoved) {
  std::string bytes = fileBytes(probePath());
  auto image = Image::Seal(bytes, "sealed");
  ASSERT_TRUE(image) << image.error().text();
  intptr_t h = ::_get_osfhandle(image->descriptor());
  ASSERT_NE(h, -1);
  wchar_t path[MAX_PATH];
  DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(h), path, MAX_PATH, FILE_NAME_NORMALIZED);
  ASSERT_GT(n, 0u);
  // This open shares everything, so a refusal must come from the handle the Image holds and not
  // from the sharing asked for here.
  HANDLE writer = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing";
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  EXPECT_FALSE(::MoveFileExW(path, (dir_ / "moved.exe").wstring().c_str(), MOVEFILE_REPLACE_EXISTING)) << "renamed";
  {
    // Moving into a local ends the Image's life at the closing brace, before the path is checked
    // again.
    Image gone = std::move(*image);
  }
  EXPECT_EQ(::GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
}

// A handle of ours that is inheritable but not in the map stays ours: the
// child does not hold the pipe open.
TEST_F(LaunchTest, OnlyMappedHandlesReachTheChild) {
  Pipe in, leak;
  // Pipe ends are not inheritable by default, so without this flag the test would pass whatever
  // the launcher did.
  ASSERT_TRUE(::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(leak.w)), HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT));
  LaunchOptions o;
  o.path = probePath();
  o.argv = {"probe", "wait"};
  // The map must not be empty: with no mapped handle Launch turns inheritance off altogether, and
  // the handle list would go untested.
  o.fds = {{0, in.r}};
  auto id = Launch(o);
  ASSERT_TRUE(id) << id.error().code.message();
  // Once our copy is closed, the read below sees end of file only if the child has none.
  leak.closeWrite();
  EXPECT_EQ(readAll(leak.r), "") << "the child holds our handle";
  // Wait has no time limit, so the child's input is ended first.
  in.closeWrite();
  auto s = Wait(*id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, 0);
}

TEST_F(LaunchTest, WaitTellsHowItEnded) {
  LaunchOptions o;
  o.path = probePath();
  o.argv = {"probe", "exit", "3"};
  auto exited = Launch(o);
  ASSERT_TRUE(exited);
  auto s = Wait(*exited);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, 3);
  EXPECT_EQ(s->signal, 0);

  Pipe in;
  o.argv = {"probe", "wait"};
  o.fds = {{0, in.r}};
  auto killed = Launch(o);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(HasEnded(*killed));
  EXPECT_EQ(EndWatch(*killed), -1);
  // Stop records 9 in the child table before it terminates the process; Wait reports a signal only
  // when that record and the special exit code are both there.
  EXPECT_TRUE(Stop(*killed, StopAction::Kill));
  // AwaitEnd leaves the table entry in place, so HasEnded and Wait still work after it.
  EXPECT_TRUE(AwaitEnd(*killed));
  EXPECT_TRUE(HasEnded(*killed));
  s = Wait(*killed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, 9);
  // The first Wait took the entry out of the table, so this one and the Stop after it find nothing
  // and fail without touching a process.
  EXPECT_FALSE(Wait(*killed)) << "reaped once";
  EXPECT_FALSE(Stop(*killed, StopAction::Kill)) << "a reaped id is never signalled";
}

// A child in a group of its own runs in a Job: what it starts ends with it,
// whether the group is stopped or the child ends on its own and is reaped.
TEST_F(LaunchTest, TheJobEndsTheChildAndItsGrandchildTogether) {
  for (bool stopGroup : {true, false}) {
    SCOPED_TRACE(stopGroup ? "group stopped" : "child exits and is reaped");
    Pipe in, out;
    LaunchOptions o;
    o.path = probePath();
    o.argv = {"probe", "grandchild", stopGroup ? "wait" : "exit"};
    o.fds = {{0, in.r}, {1, out.w}};
    o.ownGroup = true;
    auto child = Launch(o);
    ASSERT_TRUE(child) << child.error().code.message();
    // With our copy closed, readLine gets end of file instead of blocking if the child dies before
    // it writes.
    out.closeWrite();
    std::string line = readLine(out.r);
    ASSERT_FALSE(line.empty());
    DWORD grandchild = static_cast<DWORD>(std::stoul(line));
    // Opened before anything is stopped: the handle keeps naming this grandchild after it ends,
    // when its id alone could be reused.
    HANDLE g = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    ASSERT_NE(g, nullptr) << "grandchild already gone";
    if (stopGroup) {
      // The child and its grandchild, and where the system counts it (Wine)
      // the child's console host.
      EXPECT_GE(GroupProcesses(*child), 2);
      EXPECT_TRUE(StopGroup(*child, StopAction::Kill));
      auto s = Wait(*child);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->signal, 9);
    } else {
      // Reaping closes the last handles to the Job, whose kill-on-close limit then ends the
      // grandchild.
      auto s = Wait(*child);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->code, 0);
    }
    EXPECT_EQ(::WaitForSingleObject(g, 30000), WAIT_OBJECT_0) << "the grandchild outlived the Job";
    ::CloseHandle(g);
    // The answer is -1 and not 0, because Wait removed the leader's entry along with its Job.
    EXPECT_EQ(GroupProcesses(*child), -1) << "reaped";
  }
}

}  // namespace
}  // namespace ostrel::process::testsupport
