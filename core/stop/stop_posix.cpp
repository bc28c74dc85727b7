#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "core/stop/stop.h"

namespace ostrel::stop {

namespace {
// The self-pipe the handler writes the signal's number to. Signal handlers
// can only reach it through process-wide state; there is one watch per
// process. A 0 byte only wakes the watcher (the context ended otherwise).
int pipeFds[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(pipeFds[1], &b, 1);
  errno = saved;
}

void setAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}
}  // namespace

Watch::Watch(Context ctx) : ctx_(std::move(ctx)) {
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // A thread that blocked the signals (for a sigwait elsewhere) would keep
  // them from the handler: this one takes them whatever it inherited.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  setAction(onSignal);
  // The context's end (from any source) wakes the watcher, which then exits.
  onDone_ = ctx_.onDone([] {
    unsigned char b = 0;
    (void)!::write(pipeFds[1], &b, 1);
  });
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      unsigned char b;
      while (::read(pipeFds[0], &b, 1) == 1) {
        if (b == 0) continue;
        if (b == SIGHUP) {
          if (hangupSet_) onHangup_();
          continue;
        }
        int none = 0;
        signal_.compare_exchange_strong(none, b);
        ctx_.cancel();
      }
      if (ctx_.done()) return;
    }
  });
}

void Watch::onHangup(std::function<void()> fn) {
  onHangup_ = std::move(fn);
  hangupSet_ = true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
}

Watch::~Watch() {
  setAction(SIG_DFL);
  if (hangupSet_) ::signal(SIGHUP, SIG_DFL);
  if (thread_.joinable()) {
    ctx_.cancel();
    thread_.join();
  }
  ctx_.removeOnDone(onDone_);
  if (pipeFds[0] >= 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
  }
}

std::string Watch::wait() const {
  ctx_.wait();
  // The watcher records the signal before it cancels; a wait woken by that
  // cancel sees it.
  return signal();
}

std::string Watch::signal() const {
  int sig = signal_.load();
  if (sig == 0) return "";
  char buf[64];
  const char* text = ::strsignal(sig);
  snprintf(buf, sizeof buf, "%s", text ? text : "signal");
  return buf;
}

}  // namespace ostrel::stop
