// Linux: the program is started by vfork and exec, so that it can be made the
// child subreaper of everything it starts before it runs (posix_spawn cannot
// do that): a process below it that loses its parent (a double fork, a
// daemon) stays below it instead of going to init, where the task's cancel
// and time limit reach it.
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plugins/programs/spawn.h"

extern char** environ;

namespace ostrel::plugins::programs {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::string describe(const char* what, const std::string& object, int err) {
  return std::string(what) + " " + object + ": " + std::strerror(err);
}

// The paths to try for program, in order, as execvp would: the program itself
// when it names a path, else each directory of PATH (the system default when
// PATH is unset; an empty entry is the working directory).
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// What the child needs, all made before vfork.
struct ChildPlan {
  int in, out, err, cwd;  // become 0, 1, 2 and the working directory
  pid_t parent;
  const std::vector<std::string>* paths;  // candidates()
  char* const* argv;
};

// Starts the program by vfork and exec. The child runs on the parent's memory
// until the exec, so it makes system calls only and reports a failure
// through childErr; every signal is blocked around vfork so that no handler
// of ours runs in the child, which resets the dispositions before it
// unblocks them. Returns the id, or -1 with the error in error.
pid_t spawnChild(const ChildPlan& plan, int& error) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int childErr = 0;
  pid_t pid = ::vfork();
  if (pid == 0) {
    int e = 0;
    for (int sig = 1; sig < NSIG; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);  // the plugin ignores SIGPIPE
    }
    // The program holds what it starts; it dies with the plugin should the
    // plugin be killed (what it started is then ended by the plugin's host).
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    if (!e && ::getppid() != plan.parent) e = ESRCH;
    if (!e && ::setpgid(0, 0) != 0) e = errno;
    if (!e && (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0)) e = errno;
    if (!e && ::fchdir(plan.cwd) != 0) e = errno;
    if (!e) {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // As execvp: the first path that runs; "permission denied" when one
      // existed but could not run and none ran.
      bool denied = false;
      for (const auto& p : *plan.paths) {
        ::execve(p.c_str(), plan.argv, environ);
        e = errno;
        if (e == EACCES) denied = true;
        if (e != ENOENT && e != ENOTDIR && e != EACCES && e != ESTALE && e != ENODEV && e != ETIMEDOUT) break;
      }
      if (denied && (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT)) e = EACCES;
    }
    childErr = e;
    ::_exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    error = forkErr;
    return -1;
  }
  if (childErr != 0) {
    error = childErr;
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

std::expected<Spawned, StartFailure> start(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& directory) {
  // The directory is opened here, not in the child, so that a bad one is told
  // apart from a missing program (both would surface as ENOENT).
  Fd dir{::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    return std::unexpected(StartFailure{kCodeBadDirectory, describe("working directory", directory, errno)});
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(StartFailure{kCodeStartFailed, describe("pipe", "", errno)});
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(StartFailure{kCodeStartFailed, describe("pipe", "", errno)});
  Fd errR{errPipe[0]}, errW{errPipe[1]};
  Fd null{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (null.fd < 0) return std::unexpected(StartFailure{kCodeStartFailed, describe("open", "/dev/null", errno)});

  // Everything the child needs is made here: between vfork and exec it may
  // only make system calls.
  std::vector<std::string> paths = candidates(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The descriptors move to 0, 1 and 2; lifted above them first so that no
  // placement overwrites another.
  int in = ::fcntl(null.fd, F_DUPFD_CLOEXEC, 3), out = ::fcntl(outW.fd, F_DUPFD_CLOEXEC, 3),
      err = ::fcntl(errW.fd, F_DUPFD_CLOEXEC, 3), cwd = ::fcntl(dir.fd, F_DUPFD_CLOEXEC, 3);
  Fd lifted[] = {{in}, {out}, {err}, {cwd}};
  for (const auto& l : lifted) {
    if (l.fd < 0) return std::unexpected(StartFailure{kCodeStartFailed, describe("dup", "", errno)});
  }
  ChildPlan plan{in, out, err, cwd, ::getpid(), &paths, argv.data()};
  int e = 0;
  pid_t pid = spawnChild(plan, e);
  if (e) {
    const char* code = kCodeStartFailed;
    if (e == ENOENT || e == ENOTDIR) code = kCodeNotFound;
    if (e == EACCES || e == EPERM) code = kCodePermission;
    return std::unexpected(StartFailure{code, describe("start", program, e)});
  }
  return Spawned{pid, outR.release(), errR.release()};
}

}  // namespace ostrel::plugins::programs
