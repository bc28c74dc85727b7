// The plugin keeper: a small program that the plugin host starts for every
// plugin process (containment_linux.cpp) and that starts the plugin itself.
// It holds the plugin and everything the plugin starts together, whatever
// they do: it is their child subreaper, so a process that leaves its parent
// (a double fork, a new session) is handed to the keeper instead of to init,
// and it kills all of them when the plugin ends, when the host asks, or when
// the host dies in any way (even by SIGKILL): the host holds the only
// writing end of the keeper's lifeline pipe, which the kernel closes with
// the host. Where the host gave it a cgroup, the plugin runs in it and the
// keeper kills the whole group at once, then the tree as well.
//
//   keeper <directory> <program path, or "" for the image on descriptor 5>
//          <cgroup directory, or "">
//
// Descriptors: 0 and 1 the plugin's standard input and output, 2
// /dev/null, 3 the lifeline (reading end), 4 the report pipe, 5 the
// plugin's executable image (when no path is given), 6 the cgroup's
// "cgroup.procs" and 7 its "cgroup.kill" (when a cgroup is given).
//
// The report is two 32-bit integers: the plugin's process id and the error
// number of its start (0: it runs). The keeper exits once no process of the
// plugin is left, after removing the cgroup; its own exit status is not
// meaningful. It runs in a process group of its own and turns SIGTERM,
// SIGINT, SIGHUP and SIGQUIT into the same orderly end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/process/launch.h"
#include "core/process/proctree_linux.h"

namespace {

namespace process = ostrel::process;
namespace proctree = ostrel::process::proctree;

constexpr int kLifeline = 3, kReport = 4, kImage = 5, kCgroupProcs = 6, kCgroupKill = 7;

void writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Starts the plugin: in a group of its own and in the cgroup (when the
// kernel takes it), dying with the keeper (should the keeper itself be
// killed outright, the plugin does not run on unwatched), with nothing of
// the keeper's beyond the standard descriptors. Its id, or the error of its
// start.
std::pair<pid_t, int> startPlugin(const char* dir, const char* program, bool cgroup,
                                  const process::Image& image) {
  process::LaunchOptions o;
  if (*program) {
    o.path = program;
    o.argv = {program};
  } else {
    o.image = &image;
    o.argv = {"plugin"};
  }
  o.dir = dir;
  o.fds = {{0, 0}, {1, 1}, {2, 2}};
  o.ownGroup = true;
  o.endWithParent = true;
  o.cgroupProcs = cgroup ? kCgroupProcs : -1;
  auto started = process::Launch(o);
  if (!started) return {0, started.error().code.value()};
  return {static_cast<pid_t>(*started), 0};
}

// Reaps every child that has ended; sets *plugin to 0 when the plugin was
// among them. False when no child is left at all.
bool reap(pid_t* plugin) {
  for (;;) {
    pid_t w = ::waitpid(-1, nullptr, WNOHANG);
    if (w > 0) {
      if (w == *plugin) *plugin = 0;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return !(w < 0 && errno == ECHILD);
  }
}

// Kills every process of the plugin and reaps them: the cgroup at once, then
// the tree below the keeper (which, the keeper being their subreaper, holds
// every one of them that the cgroup did not) until the keeper has no child.
void killAll(int signals, bool cgroup, pid_t* plugin) {
  if (cgroup) writeAll(kCgroupKill, "1", 1);
  pid_t self = ::getpid();
  int wait = 10;  // ms
  while (reap(plugin)) {
    proctree::signalDescendants(self, SIGKILL);
    // Woken by the next child's end; the time limit covers a signal that
    // came between the reap and the wait, and grows so that a process this
    // user may not kill (one that changed its user) costs little until it
    // ends by itself.
    pollfd p{signals, POLLIN, 0};
    ::poll(&p, 1, wait);
    wait = wait < 5000 ? wait * 2 : wait;
    signalfd_siginfo info[8];
    while (::read(signals, info, sizeof info) > 0) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Started other than by the host: without its lifeline (or with another
  // descriptor in its place later) it could never be told to end.
  if (argc != 4 || ::fcntl(kLifeline, F_GETFD) < 0 || ::fcntl(kReport, F_GETFD) < 0) return 2;
  const char* dir = argv[1];
  const char* program = argv[2];
  const char* cgroupDir = argv[3];
  bool cgroup = *cgroupDir != 0;

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a host that has gone must not kill the keeper
  int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  int32_t report[2] = {0, 0};
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report[1] = errno;
    writeAll(kReport, report, sizeof report);
    return 127;
  }

  process::Image image = process::Image::Adopt(*program ? -1 : kImage);
  auto [plugin, err] = startPlugin(dir, program, cgroup, image);
  report[0] = plugin;
  report[1] = err;
  writeAll(kReport, report, sizeof report);
  ::close(kReport);
  // The plugin's streams are its own: the host must see them end when the
  // plugin ends.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, 0);
  ::dup2(null, 1);
  if (null > 2) ::close(null);
  image = process::Image::Adopt(-1);
  ::close(kCgroupProcs);

  if (err == 0) {
    for (;;) {
      pollfd p[2] = {{kLifeline, POLLIN, 0}, {signals, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[0].revents) break;  // the host asks, or has gone
      bool stop = false;
      signalfd_siginfo info[8];
      ssize_t n;
      while ((n = ::read(signals, info, sizeof info)) > 0) {
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; i++) {
          if (info[i].ssi_signo != SIGCHLD) stop = true;
        }
      }
      reap(&plugin);
      if (stop || plugin == 0) break;  // a plugin that ends takes its processes with it
    }
  }
  killAll(signals, cgroup, &plugin);
  if (cgroup) ::rmdir(cgroupDir);
  return 0;
}
