// Linux: an anonymous memory file (memfd) with all seals applied. Nothing on
// disk can be swapped in between the check of the bytes and their start, and
// starting costs no disk write.
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

#include "foundation/plugin/image.h"

namespace ostrel::plugin {

Result<int> sealedImage(std::string_view bytes) {
  int fd = ::memfd_create("plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(Error::fromErrno(errno));
  auto failWith = [fd](int err) {
    ::close(fd);
    return fail(Error::fromErrno(err));
  };
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return failWith(errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + off, bytes.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWith(n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return failWith(errno);
  return fd;
}

// posix_spawn takes only paths; the image is started by descriptor. The
// child runs on the parent's memory until it has exec'd (vfork), so it makes
// system calls only and reports a failure through childErr. Every signal is
// blocked around vfork so that no handler of ours runs in the child; the
// child resets dispositions before it unblocks them.
Result<pid_t> spawnImage(int exe, const std::string& dir, int in, int out) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  char name[] = "plugin";
  char* argv[] = {name, nullptr};
  volatile int childErr = 0;
  pid_t pid = ::vfork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    int err = 0;
    if (::setpgid(0, 0) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) err = errno;
    if (!err) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 2) < 0) err = errno;
      if (null > 2) ::close(null);
    }
    if (!err && ::chdir(dir.c_str()) != 0) err = errno;
    if (!err) {
      // Nothing of ours beyond the standard descriptors reaches the plugin;
      // exe itself stays open until the exec has loaded it.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::fexecve(exe, argv, environ);
      err = errno;
    }
    childErr = err;
    ::_exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(Error::fromErrno(forkErr));
  if (childErr != 0) {
    ::waitpid(pid, nullptr, 0);
    return fail(Error::fromErrno(childErr));
  }
  return pid;
}

}  // namespace ostrel::plugin
