// Windows: the console control events (SetConsoleCtrlHandler). Ctrl+C and
// Ctrl+Break are the interrupt; closing the console, logging off and shutting
// down end the program as a termination would. The system calls the handler
// on a thread of its own; it reaches the watch through process-wide state
// (one watch per process), records the event and wakes the watcher.
#include <windows.h>

#include "core/stop/stop.h"

namespace ostrel::stop {

namespace {

// 2 (interrupt) or 15 (terminated), the numbers the POSIX form reports.
constexpr int kInterrupt = 2;
constexpr int kTerminated = 15;

std::atomic<int> pending{0};
HANDLE wake = nullptr;  // auto-reset event; set by the handler and by the context's end

BOOL WINAPI onControl(DWORD type) {
  int sig = 0;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      sig = kInterrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = kTerminated;
      break;
    default:
      return FALSE;
  }
  int none = 0;
  pending.compare_exchange_strong(none, sig);
  if (wake) ::SetEvent(wake);
  return TRUE;
}

}  // namespace

Watch::Watch(Context ctx) : ctx_(std::move(ctx)) {
  wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake) return;
  pending = 0;
  // A process started without Ctrl+C handling (CREATE_NEW_PROCESS_GROUP)
  // inherits that: the watch takes the event whatever it inherited.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(onControl, TRUE);
  onDone_ = ctx_.onDone([] { ::SetEvent(wake); });
  thread_ = std::thread([this] {
    for (;;) {
      ::WaitForSingleObject(wake, INFINITE);
      if (int sig = pending.load(); sig != 0) {
        int none = 0;
        signal_.compare_exchange_strong(none, sig);
        ctx_.cancel();
      }
      if (ctx_.done()) return;
    }
  });
}

Watch::~Watch() {
  ::SetConsoleCtrlHandler(onControl, FALSE);
  if (thread_.joinable()) {
    ctx_.cancel();
    thread_.join();
  }
  ctx_.removeOnDone(onDone_);
  if (wake) {
    ::CloseHandle(wake);
    wake = nullptr;
  }
}

std::string Watch::wait() const {
  ctx_.wait();
  return signal();
}

std::string Watch::signal() const {
  switch (signal_.load()) {
    case 0:
      return "";
    case kInterrupt:
      return "Interrupt";
    default:
      return "Terminated";
  }
}

// Windows has no hang-up signal; the function is kept and never called.
void Watch::onHangup(std::function<void()> fn) {
  onHangup_ = std::move(fn);
  hangupSet_ = true;
}

}  // namespace ostrel::stop
