#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "plugins/programs/taskio.h"

namespace ostrel::plugins::programs {

struct TaskIo::State {
  int wake = -1;  // eventfd: a cancel or shutdown is pending
  int fds[2] = {-1, -1};
  int pidfd = -1;
  bool attached = false;

  ~State() {
    closeStreams();
    if (wake >= 0) ::close(wake);
  }
  void closeStreams() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
    attached = false;
  }
};

TaskIo::TaskIo(std::unique_ptr<State> s) : s_(std::move(s)) {}
TaskIo::TaskIo(TaskIo&&) noexcept = default;
TaskIo& TaskIo::operator=(TaskIo&&) noexcept = default;
TaskIo::~TaskIo() = default;

Result<TaskIo> TaskIo::make() {
  auto s = std::make_unique<State>();
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return fail(wrapf(Error::fromErrno(errno), "eventfd"));
  return TaskIo(std::move(s));
}

void TaskIo::attach(process::ProcessId program, int out, int err) {
  s_->fds[0] = out;
  s_->fds[1] = err;
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  ::fcntl(err, F_SETFL, O_NONBLOCK);
  s_->pidfd = process::EndWatch(program);
  s_->attached = true;
}

void TaskIo::wake() {
  uint64_t one = 1;
  (void)!::write(s_->wake, &one, sizeof one);
}

bool TaskIo::open(int stream) const { return s_->fds[stream] >= 0; }

void TaskIo::close() { s_->closeStreams(); }

TaskIo::Events TaskIo::wait(int timeoutMs, bool watchEnd, const std::function<void(int, std::string_view)>& sink) {
  State& s = *s_;
  Events ev;
  // Without a pidfd (old kernels) the program's end is looked for often.
  if (watchEnd && s.pidfd < 0 && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
  pollfd p[4];
  int n = 0;
  int idx[2] = {-1, -1};
  for (int i = 0; i < 2; i++) {
    if (s.fds[i] >= 0) {
      idx[i] = n;
      p[n++] = {s.fds[i], POLLIN, 0};
    }
  }
  int pidIdx = -1, wakeIdx = n;
  p[n++] = {s.wake, POLLIN, 0};
  if (s.pidfd >= 0 && watchEnd) {
    pidIdx = n;
    p[n++] = {s.pidfd, POLLIN, 0};
  }
  int r = ::poll(p, static_cast<nfds_t>(n), timeoutMs);
  if (r < 0 && errno != EINTR) {
    ev.failed = true;
    return ev;
  }
  for (int i = 0; i < 2; i++) {
    if (idx[i] < 0 || !(p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t got = ::read(s.fds[i], buf, sizeof buf);
    if (got > 0) {
      sink(i, std::string_view(buf, static_cast<size_t>(got)));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(s.fds[i]);
      s.fds[i] = -1;
    }
  }
  if (p[wakeIdx].revents & POLLIN) {
    uint64_t v;
    (void)!::read(s.wake, &v, sizeof v);
    ev.woken = true;
  }
  ev.ended = pidIdx >= 0 ? (p[pidIdx].revents & POLLIN) != 0 : s.pidfd < 0 && watchEnd;
  return ev;
}

}  // namespace ostrel::plugins::programs
