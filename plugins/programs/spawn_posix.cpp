#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::expected<Spawned, StartFailure> start(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& directory) {
  // The directory is opened here, not in the child, so that a bad one is told
  // apart from a missing program (both would surface as ENOENT from spawn).
  Fd dir{::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    return std::unexpected(StartFailure{kCodeBadDirectory, describe("working directory", directory, errno)});
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::unexpected(StartFailure{kCodeStartFailed, describe("pipe", "", errno)});
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(StartFailure{kCodeStartFailed, describe("pipe", "", errno)});
  Fd errR{errPipe[0]}, errW{errPipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int e = 0;
  // The plugin ignores SIGPIPE; its programs get default handling back.
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!e) e = posix_spawnattr_setpgroup(&attr, 0);
  if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (!e) e = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!e) e = posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  if (!e) e = posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  if (!e) e = posix_spawn_file_actions_addfchdir_np(&fa, dir.fd);
  if (!e) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (!e) e = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (e) {
    const char* code = kCodeStartFailed;
    if (e == ENOENT || e == ENOTDIR) code = kCodeNotFound;
    if (e == EACCES || e == EPERM) code = kCodePermission;
    return std::unexpected(StartFailure{code, describe("start", program, e)});
  }
  return Spawned{pid, outR.release(), errR.release()};
}

}  // namespace ostrel::plugins::programs
