#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/errors/macros.h"
#include "foundation/plugin/process.h"

namespace ostrel::plugin {

namespace {

// Waits until fd is ready for events or wake is signalled. Returns 0 when fd
// is ready, or an errno value (EINTR is retried).
int waitReady(int fd, short events, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (p[1].revents) return ECANCELED;
    if (p[0].revents) return 0;  // readable, writable, hung up or in error: the next call tells
  }
}

Result<> writeAll(int fd, int wake, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int err = waitReady(fd, POLLOUT, wake);
      if (err == ECANCELED) return fail(kErrInterrupted);
      if (err) return fail(Error::fromErrno(err));
      continue;
    }
    return fail(Error::fromErrno(n < 0 ? errno : EIO));
  }
  return {};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
  Result<> make() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno));
    r = p[0];
    w = p[1];
    return {};
  }
};

Result<> setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::fromErrno(errno));
  return {};
}

}  // namespace

Result<> LineReader::fill() {
  ssize_t n = ::read(fd_, buf_ + w_, sizeof buf_ - w_);
  if (n > 0) {
    w_ += static_cast<size_t>(n);
  } else if (n == 0) {
    eof_ = true;
  } else if (errno == EAGAIN) {
    int err = waitReady(fd_, POLLIN, wake_);
    if (err == ECANCELED) return fail(kErrInterrupted);
    if (err) return fail(Error::fromErrno(err));
  } else if (errno != EINTR) {
    return fail(Error::fromErrno(errno));
  }
  return {};
}

Result<std::unique_ptr<Process>> Process::launch(Program program, const ContainmentOptions& containment) {
  Pipe in, out;
  OSTREL_TRY(in.make());
  OSTREL_TRY(out.make());
  OSTREL_TRY(setNonBlocking(in.w));
  OSTREL_TRY(setNonBlocking(out.r));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(Error::fromErrno(errno));

  program.in = in.r;
  program.out = out.w;
  auto contained = Containment::start(program, containment);
  if (!contained) {
    ::close(wake);
    return fail(contained.error());
  }
  std::unique_ptr<Process> p(new Process(std::move(*contained), in.w, out.r, wake));
  in.w = out.r = -1;  // now owned by p; the child's ends close with the Pipes
  return p;
}

Result<std::unique_ptr<Process>> Process::start(const std::string& program, const std::string& dir,
                                                const ContainmentOptions& containment) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(program, ec).string();
  if (ec) return fail(Error::system(ec));
  Program p;
  p.path = abs;
  p.dir = dir;
  return launch(std::move(p), containment);
}

Result<std::unique_ptr<Process>> Process::startImage(std::string_view image, const std::string& dir,
                                                     const ContainmentOptions& containment) {
  OSTREL_ASSIGN_OR_RETURN(auto exe, process::Image::Seal(image));
  Program p;
  p.image = &exe;
  p.dir = dir;
  return launch(std::move(p), containment);  // the running process holds its own reference
}

Process::Process(std::unique_ptr<Containment> contained, int in, int out, int wake)
    : contained_(std::move(contained)), in_(in), out_(out), wake_(wake),
      reader_(std::make_unique<LineReader>(out, wake)) {}

Process::~Process() { stop(); }

void Process::request(std::string line, size_t limit, std::function<void(Result<std::string>)> done) {
  if (task_.joinable()) task_.join();
  task_ = std::thread([this, line = std::move(line), limit, done = std::move(done)] {
    // A process that has gone makes the write fail with EPIPE; the signal that
    // comes with it stays blocked on this thread and dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (auto ok = writeAll(in_, wake_, line); !ok) {
      done(fail(ok.error()));
      return;
    }
    done(readLine(*reader_, limit));
  });
}

void Process::stop(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (task_.joinable()) task_.join();
  closeFd(in_);
  contained_->end(grace);
  reader_.reset();
  closeFd(out_);
  closeFd(wake_);
}

}  // namespace ostrel::plugin
