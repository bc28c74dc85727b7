// The Windows window shell of today: the page in an app-mode browser window
// (Edge "--app", else Chrome), served by the loopback console and entered
// through a one-time start link, or, with neither browser installed, the
// page in the user's default browser.
//
// An app-mode browser of our own runs with a profile of its own
// (--user-data-dir), so the process started here is the browser itself,
// lives exactly as long as its window and can be ended by us: it runs in a
// Job object with kill-on-close, and the program's end takes it along. Its
// end is the user's close request: with hide-on-close that just leaves the
// window "hidden" (Show opens it again), otherwise the shell ends. The
// default browser is another program's window that we can neither watch nor
// close; there only Quit (the page's quit request) ends the shell.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <vector>

#include "core/errors/macros.h"
#include "core/platform/windows_text.h"
#include "core/sync/mutex.h"
#include "foundation/desktop/window.h"

namespace ostrel::desktop {

namespace {

using platform::win::Narrow;
using platform::win::Wide;

// How long a browser asked to close its windows may take before it is ended.
constexpr DWORD kCloseGraceMs = 3000;

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring envPath(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// The registered path of a program ("App Paths"), unquoted; "" when none.
std::wstring appPath(HKEY root, const std::wstring& exe) {
  std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe;
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"";
  std::wstring p(buf);
  if (p.size() >= 2 && p.front() == L'"' && p.back() == L'"') p = p.substr(1, p.size() - 2);
  return p;
}

// Edge, else Chrome: where the system registered them, else their usual
// folders. "" when neither is installed.
std::wstring findBrowser() {
  struct Known {
    const wchar_t* exe;
    const wchar_t* folder;
  } known[] = {{L"msedge.exe", L"\\Microsoft\\Edge\\Application\\"},
               {L"chrome.exe", L"\\Google\\Chrome\\Application\\"}};
  for (const auto& k : known) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      if (std::wstring p = appPath(root, k.exe); !p.empty() && isFile(p)) return p;
    }
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
      std::wstring dir = envPath(base);
      if (dir.empty()) continue;
      if (std::wstring p = dir + k.folder + k.exe; isFile(p)) return p;
    }
  }
  return L"";
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quoteArg(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

class Shell {
 public:
  Shell(std::wstring browser, std::wstring profile, std::function<std::string()> link)
      : browser_(std::move(browser)), profile_(std::move(profile)), link_(std::move(link)) {}
  ~Shell() {
    if (process_) CloseHandle(process_);
    if (job_) CloseHandle(job_);  // kill-on-close: nothing of the browser outlives the shell
    if (wake_) CloseHandle(wake_);
  }

  Result<> init() {
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) return fail(Error("create the window's event", platform::win::LastError()));
    if (browser_.empty()) return {};
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (!job_) return fail(Error("create the browser's job", platform::win::LastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return fail(Error("limit the browser's job", platform::win::LastError()));
    }
    return {};
  }

  // Brings the page forward: the running browser window restored and
  // raised, else a new one.
  Result<> open() {
    sync::Lock lock(mu_);
    if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      raiseWindows();
      return {};
    }
    std::string link = link_();
    if (browser_.empty()) {
      auto rc = reinterpret_cast<INT_PTR>(
          ShellExecuteW(nullptr, L"open", Wide(link).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      if (rc <= 32)
        return fail(Error("open the page in the default browser", platform::win::SystemError(static_cast<DWORD>(rc))));
      return {};
    }
    std::wstring cmd = quoteArg(browser_) + L" --app=" + quoteArg(Wide(link)) + L" --user-data-dir=" +
                       quoteArg(profile_) + L" --no-first-run --no-default-browser-check --window-size=1180,800";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(browser_.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi)) {
      return fail(Error(strf("start %s", Narrow(browser_).c_str()), platform::win::LastError()));
    }
    // In the Job before it runs, so nothing it starts escapes it.
    if (!AssignProcessToJobObject(job_, pi.hProcess)) {
      Error e("put the browser into its job", platform::win::LastError());
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return fail(std::move(e));
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    if (process_) CloseHandle(process_);
    process_ = pi.hProcess;
    SetEvent(wake_);  // run() watches the new process
    return {};
  }

  void quit() {
    sync::Lock lock(mu_);
    quit_ = true;
    SetEvent(wake_);
  }

  // Waits for the end: Quit, or the user closing the browser window when
  // closing is not hiding.
  void run(bool hideOnClose) {
    for (;;) {
      HANDLE proc;
      {
        sync::Lock lock(mu_);
        if (quit_) return;
        proc = process_;
      }
      HANDLE waits[2] = {wake_, proc};
      DWORD r = WaitForMultipleObjects(proc ? 2 : 1, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) continue;
      sync::Lock lock(mu_);
      if (process_ != proc) continue;  // replaced meanwhile
      CloseHandle(process_);
      process_ = nullptr;
      if (!hideOnClose) return;  // the close request ends the shell
    }
  }

  // Asks the browser's windows to close, then ends whatever is left of it.
  void closeBrowser() {
    sync::Lock lock(mu_);
    if (!job_) return;
    if (process_) {
      postToWindows(WM_CLOSE);
      WaitForSingleObject(process_, kCloseGraceMs);
    }
    TerminateJobObject(job_, 0);
  }

  // Calls in flight from Show and Quit: the shell is not destroyed before
  // they have returned.
  void enter() { ++users_; }
  void leave() {
    if (--users_ == 0) {
      sync::Lock lock(mu_);
      idle_.notify_all();
    }
  }
  void waitIdle() {
    sync::UniqueLock lock(mu_);
    idle_.wait(lock.native(), [&] { return users_.load() == 0; });
  }

 private:
  std::vector<DWORD> jobProcesses() const REQUIRES(mu_) {
    std::vector<uint8_t> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 256 * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
    std::vector<DWORD> pids;
    if (!QueryInformationJobObject(job_, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buf.size()), nullptr)) {
      return pids;
    }
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
      pids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
    return pids;
  }

  struct Found {
    std::vector<DWORD> pids;
    std::vector<HWND> windows;
  };

  std::vector<HWND> topWindows() const REQUIRES(mu_) {
    Found f{jobProcesses(), {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Found*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          for (DWORD id : f->pids) {
            if (id == pid && IsWindowVisible(w) && !GetWindow(w, GW_OWNER)) f->windows.push_back(w);
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f.windows;
  }

  void raiseWindows() REQUIRES(mu_) {
    for (HWND w : topWindows()) {
      ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(w);
    }
  }

  void postToWindows(UINT msg) REQUIRES(mu_) {
    for (HWND w : topWindows()) PostMessageW(w, msg, 0, 0);
  }

  const std::wstring browser_;  // empty: the default browser
  const std::wstring profile_;
  const std::function<std::string()> link_;
  HANDLE wake_ = nullptr;  // auto-reset: quit, or a new process to watch
  HANDLE job_ = nullptr;   // every process of our browser
  std::atomic<int> users_{0};
  // Guards quit_ and process_, and serialises the calls into the browser.
  // Lock order: Window::mu_ is never taken while this is held; link_ (the
  // console's start codes, a leaf lock) is called under it.
  sync::Mutex mu_;
  std::condition_variable idle_;
  bool quit_ GUARDED_BY(mu_) = false;
  HANDLE process_ GUARDED_BY(mu_) = nullptr;  // the browser while its window is open
};

Result<> Window::Run(const std::string&, http::Handler, bool hideOnClose) {
  if (Ready) return fail("the browser window cannot run a script in the page (no embedded web view on Windows)");
  if (!StartLink) return fail("the browser window needs the console's start link");
  std::wstring browser = browser_.empty() ? findBrowser() : Wide(browser_);
  std::wstring profile = Wide(BrowserProfile);
  if (profile.empty()) {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    profile = std::wstring(tmp, n) + L"Ostrel browser";
  }
  Shell shell(browser, profile, StartLink);
  OSTREL_TRY(shell.init());
  bool show;
  {
    sync::Lock lock(mu_);
    if (quitting_) return {};
    shell_ = &shell;
    show = !StartHidden || showPending_;
    showPending_ = false;
  }
  auto finish = [&] {
    {
      sync::Lock lock(mu_);
      shell_ = nullptr;
    }
    shell.waitIdle();
    shell.closeBrowser();
  };
  if (show) {
    if (auto r = shell.open(); !r) {
      finish();
      return r;
    }
  }
  shell.run(hideOnClose);
  finish();
  return {};
}

void Window::Show() {
  Shell* shell;
  {
    sync::Lock lock(mu_);
    shell = shell_;
    if (!shell) {
      showPending_ = true;
      return;
    }
    shell->enter();
  }
  (void)shell->open();  // Show never fails; a browser that cannot start shows nothing
  shell->leave();
}

void Window::Quit() {
  Shell* shell;
  std::function<void(Shell&)> onQuit;
  {
    sync::Lock lock(mu_);
    quitting_ = true;
    shell = shell_;
    onQuit = onQuit_;
    if (!shell) return;
    shell->enter();
  }
  if (onQuit) {
    onQuit(*shell);
  } else {
    shell->quit();
  }
  shell->leave();
}

void Window::Eval(Shell&, const std::string&) {}

}  // namespace ostrel::desktop
