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

}  // namespace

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

  process::LaunchOptions o;
  o.path = program;
  o.searchPath = true;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = directory;
  o.fds = {{0, process::FdMapping::kNullDevice}, {1, outW.fd}, {2, errW.fd}};
  o.ownGroup = true;
  // The program holds what it starts; it dies with the plugin should the
  // plugin be killed (what it started is then ended by the plugin's host).
  o.holdDescendants = true;
  o.endWithParent = true;
  auto pid = process::Launch(o);
  if (!pid) {
    int e = pid.error().code.value();
    switch (pid.error().step) {
      case process::LaunchStep::Directory:
        return fail(Error::of(StartFailure::badDirectory, describe("working directory", directory, e)));
      case process::LaunchStep::Prepare:
        return fail(Error::of(StartFailure::startFailed, describe("start", program, e)));
      case process::LaunchStep::Program: break;
    }
    StartFailure why = StartFailure::startFailed;
    if (e == ENOENT || e == ENOTDIR) why = StartFailure::notFound;
    if (e == EACCES || e == EPERM) why = StartFailure::permission;
    return fail(Error::of(why, describe("start", program, e)));
  }
  return Spawned{*pid, outR.release(), errR.release()};
}

}  // namespace ostrel::plugins::programs
