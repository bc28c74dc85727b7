#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/windows_text.h"
#include "core/process/launch.h"
#include "foundation/plugin/process.h"

namespace ostrel::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win::Narrow;

constexpr auto kDeadline = 30s;

fs::path besideUs(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path() / name;
}
fs::path childPath() { return besideUs(L"ostrel_plugin_test_child.exe"); }

// The outcome of one request, waited for with a deadline.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> value;
  void set(Result<std::string> r) {
    std::lock_guard<std::mutex> lock(mu);
    value = std::move(r);
    cv.notify_all();
  }
  std::optional<Result<std::string>> wait(std::chrono::milliseconds d = kDeadline) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, d, [&] { return value.has_value(); });
    return value;
  }
};

Result<std::string> exchange(Process& p, const std::string& line) {
  auto o = std::make_shared<Outcome>();
  p.request(line + "\n", 1 << 20, [o](Result<std::string> r) { o->set(std::move(r)); });
  auto r = o->wait();
  if (!r) return fail("no answer within the deadline");
  return *r;
}

// A process handle opened while the process is known to live, so that its
// end is observed whatever happens to its id.
struct Watched {
  HANDLE h = nullptr;
  explicit Watched(unsigned long pid) : h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
  ~Watched() {
    if (h) CloseHandle(h);
  }
  bool endsWithin(std::chrono::milliseconds d) const {
    return h && WaitForSingleObject(h, static_cast<DWORD>(d.count())) == WAIT_OBJECT_0;
  }
  bool running() const { return h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }
};

bool waitExited(const Process& p) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!p.exited()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(10);  // exited() has no waitable form; polled against the deadline
  }
  return true;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("process-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir = Narrow(dir_.wstring());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string dir;
};

TEST_F(ProcessTest, ServesLinesInItsDirectory) {
  auto p = Process::start(Narrow(childPath().wstring()), dir);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(exchange(**p, "hello").value_or("?"), "hello");
  EXPECT_EQ(exchange(**p, "pid").value_or("?"), std::to_string((*p)->pid()));
  auto cwd = exchange(**p, "cwd");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(CompareStringOrdinal(platform::win::Wide(*cwd).c_str(), -1, dir_.wstring().c_str(), -1, TRUE), CSTR_EQUAL)
      << *cwd;
  EXPECT_FALSE((*p)->exited());
  (*p)->stop();
  EXPECT_TRUE((*p)->exited());
}

TEST_F(ProcessTest, StopEndsThePluginAndItsGrandchildAndReleasesARequest) {
  auto p = Process::start(Narrow(childPath().wstring()), dir);
  ASSERT_TRUE(p) << p.error().text();
  Watched plugin(static_cast<unsigned long>((*p)->pid()));
  auto grand = exchange(**p, "spawn");
  ASSERT_TRUE(grand) << grand.error().text();
  Watched grandchild(std::stoul(*grand));
  ASSERT_TRUE(grandchild.running());

  // A request the plugin never answers is blocked on the pipe until stop.
  auto pending = std::make_shared<Outcome>();
  (*p)->request("hang\n", 1 << 20, [pending](Result<std::string> r) { pending->set(std::move(r)); });
  (*p)->stop(4s);
  auto r = pending->wait();
  ASSERT_TRUE(r) << "the request task was not released";
  EXPECT_FALSE(*r);
  EXPECT_TRUE(plugin.endsWithin(kDeadline));
  EXPECT_TRUE(grandchild.endsWithin(kDeadline)) << "the grandchild outlived its plugin's Job";
}

TEST_F(ProcessTest, APluginThatEndsTakesWhatItLeftBehind) {
  {
    auto p = Process::start(Narrow(childPath().wstring()), dir);
    ASSERT_TRUE(p) << p.error().text();
    auto grand = exchange(**p, "spawn-exit");
    ASSERT_TRUE(grand) << grand.error().text();
    Watched grandchild(std::stoul(*grand));
    EXPECT_TRUE(grandchild.endsWithin(kDeadline)) << "the grandchild outlived the plugin";
    EXPECT_TRUE(waitExited(**p));
    EXPECT_FALSE(exchange(**p, "hello")) << "a request to an ended plugin fails";
  }
  {
    auto p = Process::start(Narrow(childPath().wstring()), dir);
    ASSERT_TRUE(p) << p.error().text();
    Watched grandchild(std::stoul(exchange(**p, "spawn").value_or("0")));
    ASSERT_TRUE(grandchild.running());
    p->reset();  // destroying the process stops it
    EXPECT_TRUE(grandchild.endsWithin(kDeadline));
  }
}

// The host is killed outright: the system closes its handle of the plugin's
// Job, and the plugin and its grandchild end with it.
TEST_F(ProcessTest, AKilledHostTakesItsPluginsAlong) {
  int out[2];
  ASSERT_EQ(_pipe(out, 4096, _O_BINARY | _O_NOINHERIT), 0);
  process::LaunchOptions o;
  o.path = Narrow(besideUs(L"ostrel_plugin_test_host.exe").wstring());
  o.argv = {"ostrel_plugin_test_host", Narrow(childPath().wstring()), dir};
  o.fds = {{0, process::FdMapping::kNullDevice}, {1, out[1]}, {2, process::FdMapping::kNullDevice}};
  auto host = process::Launch(o);
  _close(out[1]);
  ASSERT_TRUE(host) << host.error().code.message();
  std::string line;
  char c;
  while (_read(out[0], &c, 1) == 1 && c != '\n') line += c;
  _close(out[0]);
  unsigned long pluginId = 0, grandId = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu", &pluginId, &grandId), 2) << line;
  Watched plugin(pluginId), grandchild(grandId);
  ASSERT_TRUE(plugin.running());
  ASSERT_TRUE(grandchild.running());

  ASSERT_TRUE(process::Stop(*host, process::StopAction::Kill));
  (void)process::Wait(*host);
  EXPECT_TRUE(plugin.endsWithin(kDeadline)) << "the plugin outlived its host";
  EXPECT_TRUE(grandchild.endsWithin(kDeadline)) << "the grandchild outlived the host";
}

TEST_F(ProcessTest, AnImageRunsFromAFileNobodyCanChange) {
  std::ifstream in(childPath(), std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());
  auto p = Process::startImage(image, dir);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(exchange(**p, "hello").value_or("?"), "hello");
  auto cwd = exchange(**p, "cwd");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(CompareStringOrdinal(platform::win::Wide(*cwd).c_str(), -1, dir_.wstring().c_str(), -1, TRUE), CSTR_EQUAL);

  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>((*p)->pid()));
  ASSERT_NE(h, nullptr);
  wchar_t exe[MAX_PATH];
  DWORD n = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, exe, &n));
  CloseHandle(h);
  fs::path running(std::wstring(exe, n));
  EXPECT_NE(running, childPath());
  HANDLE w = CreateFileW(running.wstring().c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "the running copy can be opened for writing";
  if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
  (*p)->stop();
  EXPECT_FALSE(fs::exists(running)) << "the private copy stays behind";
}

TEST_F(ProcessTest, StartFailuresAreSystemErrors) {
  auto missing = Process::start(dir + "\\absent.exe", dir);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
  auto badDir = Process::start(Narrow(childPath().wstring()), dir + "\\nodir");
  ASSERT_FALSE(badDir);
  EXPECT_FALSE(badDir.error().text().empty());
}

}  // namespace
}  // namespace ostrel::plugin
