#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/application/signals.h"

namespace ostrel::application {

namespace {
// The self-pipe the handler writes to. Signal handlers can only reach it
// through a global; there is one watch per process.
int pipeFds[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(pipeFds[1], &b, 1);
  errno = saved;
}
}  // namespace

SignalWatch::SignalWatch(Context ctx) : ctx_(std::move(ctx)) {
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The context's end (from any source) wakes the watcher, which then exits.
  onDone_ = ctx_.onDone([] {
    unsigned char b = 0;
    (void)!::write(pipeFds[1], &b, 1);
  });
  thread_ = std::thread([ctx = ctx_] {
    for (;;) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      unsigned char b;
      while (::read(pipeFds[0], &b, 1) == 1) {
        if (b != 0) ctx.cancel();
      }
      if (ctx.done()) return;
    }
  });
}

SignalWatch::~SignalWatch() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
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

}  // namespace ostrel::application
