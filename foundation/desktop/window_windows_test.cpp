#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/windows_text.h"
#include "foundation/desktop/window.h"

namespace ostrel::desktop {

class WindowTesting {
 public:
  static void useBrowser(Window& w, const std::string& program) { w.browser_ = program; }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win::Narrow;

// An upper bound, not a delay: the waits that use it return as soon as their condition holds, so
// only a failing run takes this long.
constexpr auto kDeadline = 30s;

std::string browserPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return Narrow((fs::path(std::wstring(self, n)).parent_path() / L"ostrel_test_browser.exe").wstring());
}

struct Launch {
  DWORD pid = 0;
  std::string args;
};

class WindowTest : public ::testing::Test {
 protected:
  // The process id and test name in the folder name keep parallel runs from reading each other's
  // launches.txt; a leftover folder of the same name is cleared first, since old lines would count
  // as launches.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("window-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WindowTesting::useBrowser(window, browserPath());
    window.BrowserProfile = Narrow((dir_ / L"profile").wstring());
    window.StartLink = [this] { return "http://127.0.0.1:9/?code=" + std::to_string(++links); };
  }
  // A test that called run.get() has left the future invalid, and waiting on an invalid future is
  // undefined, hence the check.
  void TearDown() override {
    window.Quit();
    if (run.valid()) run.wait_for(kDeadline);
    fs::remove_all(dir_);
  }

  void start(bool hideOnClose) {
    run = std::async(std::launch::async, [this, hideOnClose] { return window.Run("Ostrel", nullptr, hideOnClose); });
  }
  // Waits without taking the result, so run.get() can still follow.
  bool runEnds() { return run.wait_for(kDeadline) == std::future_status::ready; }

  // A file that does not exist yet gives an empty list. A line such as "4120 --app=X
  // --user-data-dir=Y" is split at its first space into pid 4120 and the remaining text as args.
  std::vector<Launch> launches() {
    std::ifstream in(dir_ / L"profile" / L"launches.txt");
    std::vector<Launch> out;
    for (std::string line; std::getline(in, line);) {
      size_t sp = line.find(' ');
      out.push_back({static_cast<DWORD>(std::stoul(line.substr(0, sp))), line.substr(sp + 1)});
    }
    return out;
  }
  // The browser writes its line once it runs; waited for against a deadline.
  std::vector<Launch> waitLaunches(size_t n) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    std::vector<Launch> l;
    while ((l = launches()).size() < n && std::chrono::steady_clock::now() < until) Sleep(20);
    return l;
  }
  static bool ends(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;  // already gone
    bool ended =
        WaitForSingleObject(h, static_cast<DWORD>(std::chrono::milliseconds(kDeadline).count())) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
  }
  // Stands for the user's close by ending the process, and returns once it is gone so that later
  // checks do not race with its exit. A failed ASSERT leaves this helper only, not the calling
  // test.
  static void closeByUser(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(h, nullptr);
    TerminateProcess(h, 0);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }

  fs::path dir_;
  Window window;
  // Atomic because StartLink can run on the thread inside Run while the test reads the count.
  std::atomic<int> links{0};
  // Declared last so that it is destroyed first: a future from std::async blocks in its destructor
  // until Run has returned, and Run still uses the members above.
  std::future<Result<>> run;
};

TEST_F(WindowTest, HideOnCloseKeepsRunningAndShowOpensAgain) {
  start(true);
  auto l = waitLaunches(1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].args.find("--app=http://127.0.0.1:9/?code=1"), std::string::npos) << l[0].args;
  EXPECT_NE(l[0].args.find("--user-data-dir=" + window.BrowserProfile), std::string::npos) << l[0].args;

  window.Show();  // the window is open: raised, not opened twice
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(links.load(), 1) << "a start code was spent on a window that was open";

  closeByUser(l[0].pid);
  EXPECT_NE(run.wait_for(200ms), std::future_status::ready) << "closing the window ended the base";
  window.Show();
  l = waitLaunches(2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[1].args.find("?code=2"), std::string::npos) << "each opening has a fresh code";

  window.Quit();
  ASSERT_TRUE(runEnds());
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(ends(l[1].pid)) << "the browser outlived the window";
}

TEST_F(WindowTest, WithoutHideOnCloseTheUsersCloseEndsTheShell) {
  start(false);
  auto l = waitLaunches(1);
  ASSERT_EQ(l.size(), 1u);
  closeByUser(l[0].pid);
  ASSERT_TRUE(runEnds());
  EXPECT_TRUE(run.get());
}

TEST_F(WindowTest, StartedHiddenOpensOnlyOnShow) {
  window.StartHidden = true;
  start(true);
  // Show before or after the shell starts: either way one window opens.
  window.Show();
  auto l = waitLaunches(1);
  ASSERT_EQ(l.size(), 1u);
  window.Quit();
  ASSERT_TRUE(runEnds());
  EXPECT_TRUE(ends(l[0].pid));
}

TEST_F(WindowTest, QuitBeforeRunAndWhatTheBrowserCannotDo) {
  window.Quit();
  start(true);
  ASSERT_TRUE(runEnds());
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(launches().empty());

  // These two windows run on the test's own thread, so Run has to refuse by returning an error;
  // blocking would hang the test.
  Window scripted;
  scripted.StartLink = [] { return std::string("http://127.0.0.1:9/"); };
  scripted.Ready = [](Shell&) {};
  auto r = scripted.Run("Ostrel", nullptr, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("cannot run a script in the page"), std::string::npos);
  Window unlinked;
  EXPECT_FALSE(unlinked.Run("Ostrel", nullptr, false));
}

}  // namespace
}  // namespace ostrel::desktop
