#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "foundation/plugin/image.h"
#include "foundation/plugin/process.h"

extern char** environ;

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

// Moves fd above the standard descriptors, so that placing the child's ends
// on 0 and 1 can never overwrite one with the other (possible only when this
// process runs with a standard descriptor closed).
Result<> lift(int& fd) {
  if (fd > 2) return {};
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) return fail(Error::fromErrno(errno));
  ::close(fd);
  fd = n;
  return {};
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
    if (auto ok = lift(r); !ok) return ok;
    return lift(w);
  }
};

Result<> setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::fromErrno(errno));
  return {};
}

// Spawns program in dir with stdin/stdout on the given descriptors, stderr on
// /dev/null, every other descriptor closed, default signal handling and an
// empty signal mask, as the leader of a new process group.
Result<pid_t> spawn(const std::string& program, const std::string& dir, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa)) return fail(Error::fromErrno(e));
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return fail(Error::fromErrno(e));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int e = 0;
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawnattr_setpgroup(&attr, 0);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (!e) e = posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (!e) e = posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (!e) e = posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!e) e = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (e) return fail(Error::fromErrno(e));

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  // A freshly written executable can still be open for writing in a child
  // that another thread forked and that has not reached exec yet; that
  // window is short, so "text file busy" is tried again a few times.
  for (int attempt = 0;; attempt++) {
    e = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
    if (e != ETXTBSY || attempt == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (e) return fail(Error::fromErrno(e));
  return pid;
}

}  // namespace

Result<std::string_view> LineReader::piece() {
  for (;;) {
    if (r_ < w_) {
      const void* nl = std::memchr(buf_ + r_, '\n', w_ - r_);
      if (nl) {
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
        std::string_view p(buf_ + r_, end - r_);
        r_ = end;
        return p;
      }
      if ((r_ == 0 && w_ == sizeof buf_) || eof_) {
        std::string_view p(buf_ + r_, w_ - r_);
        r_ = w_ = 0;
        return p;
      }
    }
    if (eof_) return fail(Error::of(Errc::endOfInput, kErrEOF));
    if (r_ > 0) {
      std::memmove(buf_, buf_ + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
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
  }
}

Result<std::string> readLine(LineReader& reader, size_t limit) {
  std::string line;
  for (;;) {
    auto p = reader.piece();
    if (!p) {
      if (line.empty() || !p.error().is(Errc::endOfInput)) return fail(p.error());
      break;  // the end of input ends the line
    }
    bool end = !p->empty() && p->back() == '\n';
    line.append(p->data(), p->size() - (end ? 1 : 0));
    // One byte of slack while the line is open: it may be a carriage return
    // that belongs to the line end.
    if (line.size() > limit + 1) return fail(kErrResponseTooLarge);
    if (end) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limit) return fail(kErrResponseTooLarge);
  return line;
}

// The exit state shared with the wait task. mu is a leaf lock.
struct Process::ExitState {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool exited = false;    // the wait task has seen the end (the "done" result)
  bool reaped = false;    // the process has been reaped; its id is free again
  bool abandoned = false;  // stop() gave up waiting; the wait task reaps
};

Result<std::unique_ptr<Process>> Process::launch(const std::function<Result<pid_t>(int in, int out)>& spawnWith) {
  Pipe in, out;
  if (auto ok = in.make(); !ok) return fail(ok.error());
  if (auto ok = out.make(); !ok) return fail(ok.error());
  if (auto ok = setNonBlocking(in.w); !ok) return fail(ok.error());
  if (auto ok = setNonBlocking(out.r); !ok) return fail(ok.error());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(Error::fromErrno(errno));

  auto pid = spawnWith(in.r, out.w);
  if (!pid) {
    ::close(wake);
    return fail(pid.error());
  }
  auto exit = std::make_shared<ExitState>();
  exit->pid = *pid;
  std::unique_ptr<Process> p(new Process(*pid, in.w, out.r, wake, exit));
  in.w = out.r = -1;  // now owned by p; the child's ends close with the Pipes
  return p;
}

Result<std::unique_ptr<Process>> Process::start(const std::string& program, const std::string& dir) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(program, ec).string();
  if (ec) return fail(Error::system(ec));
  return launch([&](int in, int out) { return spawn(abs, dir, in, out); });
}

Result<std::unique_ptr<Process>> Process::startImage(std::string_view image, const std::string& dir) {
  auto exe = sealedImage(image);
  if (!exe) return fail(exe.error());
  auto p = launch([&](int in, int out) { return spawnImage(*exe, dir, in, out); });
  ::close(*exe);  // the running process holds its own reference
  return p;
}

Process::Process(pid_t pid, int in, int out, int wake, std::shared_ptr<ExitState> exit)
    : pid_(pid), in_(in), out_(out), wake_(wake), reader_(std::make_unique<LineReader>(out, wake)), exit_(std::move(exit)) {
  // The wait task sees the end without reaping (WNOWAIT): until stop() reaps,
  // the zombie keeps the id, so signalling the group stays safe.
  waiter_ = std::thread([st = exit_] {
    siginfo_t info;
    for (;;) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->exited = true;
    if (st->abandoned && !st->reaped) {
      ::waitpid(st->pid, nullptr, 0);
      st->reaped = true;
    }
    st->cv.notify_all();
  });
}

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

bool Process::exited() const {
  std::lock_guard<std::mutex> lock(exit_->mu);
  return exit_->exited;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (task_.joinable()) task_.join();
  closeFd(in_);
  bool reaped;
  {
    std::unique_lock<std::mutex> lock(exit_->mu);
    if (!exit_->reaped) ::kill(-pid_, SIGKILL);
    exit_->cv.wait_for(lock, grace, [&] { return exit_->exited; });
    if (exit_->exited) {
      if (!exit_->reaped) ::waitpid(pid_, nullptr, 0);
      exit_->reaped = true;
    } else {
      exit_->abandoned = true;
    }
    reaped = exit_->reaped;
  }
  if (reaped) {
    waiter_.join();
  } else {
    waiter_.detach();  // it holds its own reference to the exit state
  }
  reader_.reset();
  closeFd(out_);
  closeFd(wake_);
}

}  // namespace ostrel::plugin
