#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/http/server.h"
#include "core/platform/windows_text.h"
#include "core/process/launch.h"
#include "foundation/desktop/lock.h"
#include "foundation/desktop/lock_windows.h"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using platform::win::Narrow;

// The holder program built beside this test.
std::string holderPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return Narrow((fs::path(std::wstring(self, n)).parent_path() / L"ostrel_lock_holder.exe").wstring());
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A second instance in a process of its own, holding the lock until its
// input is closed (or it is killed).
class Holder {
 public:
  Holder(const std::string& state, const std::string& role, const std::string& url) {
    int in[2], out[2];
    EXPECT_EQ(_pipe(in, 4096, _O_BINARY | _O_NOINHERIT), 0);
    EXPECT_EQ(_pipe(out, 4096, _O_BINARY | _O_NOINHERIT), 0);
    process::LaunchOptions o;
    o.path = holderPath();
    o.argv = {"ostrel_lock_holder", state, role, url};
    o.fds = {{0, in[0]}, {1, out[1]}, {2, process::FdMapping::kNullDevice}};
    auto pid = process::Launch(o);
    _close(in[0]);
    _close(out[1]);
    in_ = in[1];
    out_ = out[0];
    EXPECT_TRUE(pid) << pid.error().code.message();
    if (pid) pid_ = *pid;
  }
  ~Holder() {
    release();
    if (out_ >= 0) _close(out_);
  }
  // The holder's first line: "held", or the error that stopped it.
  std::string firstLine() {
    std::string line;
    char c;
    while (_read(out_, &c, 1) == 1 && c != '\n') line += c;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the holder writes text mode
    return line;
  }
  // Ends the holder normally (it closes its lock) and reaps it.
  void release() {
    if (in_ >= 0) _close(in_);
    in_ = -1;
    if (pid_) (void)process::Wait(pid_);
    pid_ = 0;
  }
  // Ends it abnormally: the endpoint file stays behind.
  void kill() {
    if (pid_) process::Stop(pid_, process::StopAction::Kill);
    release();
  }

 private:
  process::ProcessId pid_ = 0;
  int in_ = -1;
  int out_ = -1;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("lock-" + std::to_string(GetCurrentProcessId()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    state = Narrow(dir.wstring());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string state;
};

TEST(MutexName, EverySpellingOfOneDirectoryNamesOneMutex) {
  std::string name = instanceMutexName("C:\\Data\\State\\", "center");
  auto digest = crypto::sha256(std::string("c:\\data\\statecenter"));
  EXPECT_EQ(name, "Local\\Ostrel-" + crypto::hex(std::span<const uint8_t>(digest.data(), 16)));
  for (std::string spelling :
       {"c:/data/state", "C:\\DATA\\\\State", "c:\\data\\.\\x\\..\\state\\.", "C:/Data/State/"}) {
    EXPECT_EQ(instanceMutexName(spelling, "center"), name) << spelling;
  }
  EXPECT_NE(instanceMutexName("C:\\Data\\State", "base"), name);
  EXPECT_NE(instanceMutexName("C:\\Data\\State2", "center"), name);
  // Letters beyond A-Z fold too.
  EXPECT_EQ(instanceMutexName("C:\\\xc3\x84PFEL", "base"), instanceMutexName("c:\\\xc3\xa4pfel", "base"));
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Data\\State\\", "C:\\Data\\State"},
      {"c:/data//state/", "c:\\data\\state"},
      {"C:\\", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"C:", "C:"},
      {"\\\\server\\share\\x\\..", "\\\\server\\share\\"},
      {"\\\\server\\share\\.\\y\\", "\\\\server\\share\\y"},
      {".", "."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST_F(LockTest, AnotherProcessHoldsTheLockUntilItEnds) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto server = http::Listener::listen("127.0.0.1", 0, [&](const http::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r.method + " " + r.path + " " + r.headers.get("X-Ostrel-Token"));
    cv.notify_all();
    return http::Response{};
  });
  ASSERT_TRUE(server);
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port());

  Holder holder(state, "base", url);
  ASSERT_EQ(holder.firstLine(), "held");
  EXPECT_EQ(readFile(dir / "base-endpoint.json"), "{\"url\":\"" + url + "\",\"token\":\"tok\"}");

  // Another spelling of the directory, in another letter case.
  std::string other = state;
  for (char& c : other) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto second = Acquire(other + "/", "base");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "already running");
  EXPECT_TRUE(second.error().is(Errc::alreadyRunning));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"POST /api/local/show tok"});
  }
  // The other role is free beside it.
  auto center = Acquire(state, "center");
  ASSERT_TRUE(center) << center.error().text();
  (*center)->Close();

  holder.release();
  EXPECT_FALSE(fs::exists(dir / "base-endpoint.json")) << "a normal stop removes the endpoint file";
  auto after = Acquire(state, "base");
  ASSERT_TRUE(after) << after.error().text();
}

TEST_F(LockTest, AKilledHolderFreesTheLockAndItsStaleFileIsReplaced) {
  Holder holder(state, "center", "http://127.0.0.1:9");
  ASSERT_EQ(holder.firstLine(), "held");
  // A holder that answers nothing: the second start still ends.
  EXPECT_EQ(Acquire(state, "center").error().text(), "already running");
  holder.kill();
  EXPECT_TRUE(fs::exists(dir / "center-endpoint.json"));
  auto lock = Acquire(state, "center");
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE((*lock)->Publish("http://127.0.0.1:1234", std::string(64, 'a')));
  EXPECT_EQ(readFile(dir / "center-endpoint.json"),
            "{\"url\":\"http://127.0.0.1:1234\",\"token\":\"" + std::string(64, 'a') + "\"}");
  // While this process holds it, a second process cannot take it.
  Holder late(state, "center", "http://127.0.0.1:9");
  EXPECT_EQ(late.firstLine(), "error: already running");
  (*lock)->Close();
  EXPECT_FALSE(fs::exists(dir / "center-endpoint.json"));
}

}  // namespace
}  // namespace ostrel::desktop
