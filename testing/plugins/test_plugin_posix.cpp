/*
 * Supplies process ids, sleeping children, file appends and the protocol descriptor to the test
 * plugin through POSIX calls.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/plugins/test_plugin_os.h"

extern char** environ;

namespace ostrel::testplugin {

int64_t ProcessId() { return ::getpid(); }

int64_t SpawnSleeper(bool escape) {
  char sleep[] = "sleep";
  char forever[] = "1000";
  char* argv[] = {sleep, forever, nullptr};
  if (!escape) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
  }
  // Leaves the plugin's group and session and loses its parent (setsid and
  // a double fork, as a daemon does).
  int p[2];
  // The pipe brings back the grandchild's id, which fork gives only to the middle process.
  if (::pipe(p) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::close(p[0]);
      ::close(p[1]);
      ::execvp("sleep", argv);
      ::_exit(127);
    }
    (void)!::write(p[1], &sleeper, sizeof sleeper);
    ::_exit(0);
  }
  ::close(p[1]);
  // With this write end closed, read returns 0 instead of blocking if the middle process ends
  // without writing. A failed second fork sends -1, and both cases return 0.
  pid_t sleeper = -1;
  bool got = child > 0 && ::read(p[0], &sleeper, sizeof sleeper) == sizeof sleeper;
  ::close(p[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return got && sleeper > 0 ? sleeper : 0;
}

void SleepForever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

bool AppendLine(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int ProtocolOutput() {
  ::signal(SIGPIPE, SIG_IGN);
  // Copies before dup2 replaces descriptor 1. Starting at 3 avoids the standard descriptors, and
  // close-on-exec keeps the protocol stream out of spawned sleepers.
  int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(2, 1) < 0) return -1;
  return out;
}

}  // namespace ostrel::testplugin
