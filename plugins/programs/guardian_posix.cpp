#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "plugins/programs/guardian.h"

namespace ostrel::plugins::programs {

namespace {

// Runs in the forked guardian; never returns.
[[noreturn]] void guard(int in) {
  // Keep only the announcement pipe (as descriptor 3): the host must see the
  // plugin's output end when the plugin ends, so none of its streams may stay
  // open here.
  if (in != 3) {
    ::dup2(in, 3);
  } else {
    ::fcntl(3, F_SETFD, 0);
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; fd++) ::dup2(null, fd);
  ::syscall(SYS_close_range, 4U, ~0U, 0U);
  std::set<pid_t> groups;
  std::string buf;
  char chunk[512];
  for (;;) {
    ssize_t n = ::read(3, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      pid_t pgid = static_cast<pid_t>(std::atol(buf.c_str() + 1));
      if (pgid > 0 && buf[0] == '+') groups.insert(pgid);
      if (pgid > 0 && buf[0] == '-') groups.erase(pgid);
      buf.erase(0, nl + 1);
    }
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  ::_exit(0);
}

}  // namespace

Result<Guardian> Guardian::start() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::system("guardian pipe", std::error_code(errno, std::generic_category())));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(Error::system("start guardian", std::error_code(e, std::generic_category())));
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // out of the plugin's group, which the host kills
    ::close(p[1]);
    guard(p[0]);
  }
  ::close(p[0]);
  return Guardian(p[1]);
}

Guardian::~Guardian() {
  if (fd_ >= 0) ::close(fd_);
}

void Guardian::send(char op, pid_t pgid) {
  if (fd_ < 0) return;
  std::string line = op + std::to_string(pgid) + "\n";
  while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void Guardian::watch(pid_t pgid) { send('+', pgid); }
void Guardian::release(pid_t pgid) { send('-', pgid); }

}  // namespace ostrel::plugins::programs
