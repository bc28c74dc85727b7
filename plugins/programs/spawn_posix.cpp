// POSIX: the output streams on pipes; the program is started by the process
// launcher, which makes it the child subreaper of everything it starts before
// it runs: a process below it that loses its parent (a double fork, a
// daemon) stays below it instead of going to init, where the task's cancel
// and time limit reach it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plugins/programs/spawn.h"
#include "plugins/programs/spawn_launch.h"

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

}  // namespace

std::string describe(const char* what, const std::string& object, int err) {
  return std::string(what) + " " + object + ": " + std::strerror(err);
}

StartFailure programFailure(int err) {
  if (err == EACCES || err == EPERM) return StartFailure::permission;
  if (err == ENOENT || err == ENOTDIR) return StartFailure::notFound;
  return StartFailure::startFailed;
}

std::string defaultDirectory() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

Result<Spawned> start(const std::string& program, const std::vector<std::string>& args, const std::string& directory) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(Error::of(StartFailure::startFailed, describe("pipe", "", errno)));
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(Error::of(StartFailure::startFailed, describe("pipe", "", errno)));
  Fd errR{errPipe[0]}, errW{errPipe[1]};

  auto pid = process::Launch(launchOptions(program, args, directory, outW.fd, errW.fd));
  if (!pid) return fail(launchFailure(pid.error(), program, directory));
  return Spawned{*pid, outR.release(), errR.release()};
}

}  // namespace ostrel::plugins::programs
