// Linux: vfork and exec, so that the containment hooks (prctl, the cgroup)
// take effect in the child before its program runs, which posix_spawn cannot
// do. The child runs on the parent's memory until the exec, so everything it
// needs is made before vfork and it makes system calls only; every signal is
// blocked around vfork so that no handler of ours runs in the child, which
// resets the dispositions before it unblocks them. A failure comes back
// through a close-on-exec pipe, not the shared memory: where vfork is a plain
// fork (ThreadSanitizer makes it one) the parent would never see it.
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/process/launch.h"
#include "core/process/proctree_linux.h"

extern char** environ;

namespace ostrel::process {

namespace {

// Descriptors closed when the launch returns.
struct Owned {
  std::vector<int> fds;
  ~Owned() {
    for (int fd : fds) ::close(fd);
  }
};

// The paths to try, in order, as execvp would: the path itself when it holds
// a "/" (or no lookup is asked for), else each directory of PATH (an empty
// entry is the working directory).
std::vector<std::string> candidates(const LaunchOptions& o) {
  if (!o.searchPath || o.path.find('/') != std::string::npos) return {o.path};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? o.path : dir + "/" + o.path);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool lookupGoesOn(int e) {
  return e == ENOENT || e == ENOTDIR || e == EACCES || e == ESTALE || e == ENODEV || e == ETIMEDOUT;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child needs, all made before vfork.
struct Plan {
  const LaunchOptions* o;
  pid_t parent;
  int cwd;                             // -1: stays
  const std::vector<int>* sources;     // sources[t]: becomes descriptor t; -1: closed
  const std::vector<std::string>* paths;
  char* const* argv;
  char* const* envp;
};

// In the child: returns only with the error that stopped it, and the step.
int runChild(const Plan& p, LaunchStep& step) {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  step = LaunchStep::Program;
  if (p.o->holdDescendants && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return errno;
  if (p.o->endWithParent) {
    // The parent may already have gone before the request took effect.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (::getppid() != p.parent) return ESRCH;
  }
  if (p.o->ownGroup && ::setpgid(0, 0) != 0) return errno;
  if (p.o->cgroupProcs >= 0) (void)!::write(p.o->cgroupProcs, "0", 1);
  step = LaunchStep::Prepare;
  const auto& src = *p.sources;
  for (int t = 0; t < static_cast<int>(src.size()); t++) {
    if (src[t] < 0) {
      ::close(t);
    } else if (::dup2(src[t], t) < 0) {
      return errno;
    }
  }
  step = LaunchStep::Directory;
  if (p.cwd >= 0 && ::fchdir(p.cwd) != 0) return errno;
  step = LaunchStep::Program;
  // The image stays open (close-on-exec) until the exec has loaded it.
  ::close_range(static_cast<unsigned>(src.size()), ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.o->image) {
    ::fexecve(p.o->image->descriptor(), p.argv, p.envp);
    return errno;
  }
  int e = ENOENT;
  bool denied = false;
  for (const auto& path : *p.paths) {
    ::execve(path.c_str(), p.argv, p.envp);
    e = errno;
    if (e == EACCES) denied = true;
    if (!lookupGoesOn(e)) return e;
  }
  return denied && e != EACCES ? EACCES : e;
}

std::unexpected<LaunchFailure> failure(LaunchStep step, int err) {
  return std::unexpected(LaunchFailure{step, std::error_code(err, std::system_category())});
}

}  // namespace

// Here rather than beside Image::Seal, so that a launcher that only adopts
// images (the plugin keeper) links no more than the launch.
Image& Image::operator=(Image&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Image::~Image() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ProcessId, LaunchFailure> Launch(const LaunchOptions& o) {
  Owned owned;
  // Every source is lifted above the highest target first, so that placing
  // one can never overwrite another.
  int top = 0;
  for (const auto& m : o.fds) {
    if (m.child < 0) return failure(LaunchStep::Prepare, EBADF);
    top = std::max(top, m.child + 1);
  }
  std::vector<int> sources(static_cast<size_t>(top), -1);
  int null = -1;
  for (const auto& m : o.fds) {
    int from = m.parent;
    if (from == FdMapping::kNullDevice) {
      if (null < 0) {
        null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) return failure(LaunchStep::Prepare, errno);
        owned.fds.push_back(null);
      }
      from = null;
    }
    int lifted = ::fcntl(from, F_DUPFD_CLOEXEC, std::max(top, 3));
    if (lifted < 0) return failure(LaunchStep::Prepare, errno);
    owned.fds.push_back(lifted);
    sources[static_cast<size_t>(m.child)] = lifted;
  }
  // The directory is opened here, not in the child, so that a bad one is told
  // apart from a missing program (both would fail with ENOENT).
  int cwd = -1;
  if (!o.dir.empty()) {
    int d = ::open(o.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return failure(LaunchStep::Directory, errno);
    owned.fds.push_back(d);
    cwd = ::fcntl(d, F_DUPFD_CLOEXEC, std::max(top, 3));
    if (cwd < 0) return failure(LaunchStep::Prepare, errno);
    owned.fds.push_back(cwd);
  }
  std::vector<std::string> args = o.argv;
  if (args.empty()) args.push_back(o.image ? "program" : o.path);
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> envStrings = o.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(envStrings);
  std::vector<std::string> paths = o.image ? std::vector<std::string>{} : candidates(o);
  Plan plan{&o, ::getpid(), cwd, &sources, &paths, argv.data(), o.env ? envp.data() : environ};

  // The report pipe: end of file once the exec succeeded, else the step and
  // the error. Its writing end sits above every target descriptor.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failure(LaunchStep::Prepare, errno);
  owned.fds.push_back(report[0]);
  int reportOut = ::fcntl(report[1], F_DUPFD_CLOEXEC, std::max(top, 3));
  int dupErr = errno;
  ::close(report[1]);
  if (reportOut < 0) return failure(LaunchStep::Prepare, dupErr);

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) {
    LaunchStep step = LaunchStep::Prepare;
    int e = runChild(plan, step);
    int message[2] = {static_cast<int>(step), e ? e : EINVAL};
    (void)!::write(reportOut, message, sizeof message);
    ::_exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(reportOut);
  if (pid < 0) return failure(LaunchStep::Prepare, forkErr);
  int message[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], message, sizeof message);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof message)) {
    ::waitpid(pid, nullptr, 0);
    return failure(static_cast<LaunchStep>(message[0]), message[1]);
  }
  return pid;
}

}  // namespace ostrel::process
