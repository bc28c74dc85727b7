#include "core/process/proctree_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace ostrel::process::proctree {

namespace {

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

bool read(pid_t pid, Proc& out) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue
  // starttime ..."; comm may hold anything, ')' included, so the fields are
  // counted from the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ' || !p[2]) return false;
  p += 2;
  out.pid = pid;
  out.state = *p;
  int field = 3;  // state
  char* end = nullptr;
  while (field < 22) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    p++;
    field++;
    if (field == 4) out.ppid = static_cast<pid_t>(std::strtol(p, &end, 10));
  }
  out.start = std::strtoull(p, &end, 10);
  return end != p;
}

std::vector<Proc> snapshot() {
  std::vector<Proc> all;
  DIR* d = ::opendir("/proc");
  if (!d) return all;
  while (dirent* e = ::readdir(d)) {
    if (!isNumber(e->d_name)) continue;
    Proc p;
    if (read(static_cast<pid_t>(std::atol(e->d_name)), p)) all.push_back(p);
  }
  ::closedir(d);
  return all;
}

std::vector<Proc> descendants(const std::vector<Proc>& all, pid_t root) {
  std::unordered_set<pid_t> tree{root};
  std::vector<Proc> out;
  // Parents may be listed after their children: repeat until nothing joins.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (p.pid == root || tree.count(p.pid) || !tree.count(p.ppid)) continue;
      tree.insert(p.pid);
      out.push_back(p);
      grew = true;
    }
  }
  return out;
}

bool signal(const Proc& p, int sig) {
  if (p.ppid == ::getpid()) return ::kill(p.pid, sig) == 0;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0) return false;
  // The descriptor names whichever process held the id when it was opened;
  // if that still has p's start time it is p (an id is reused only after
  // its process has ended and been reaped).
  Proc now;
  bool sent = read(p.pid, now) && now.start == p.start &&
              ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

int signalDescendants(pid_t root, int sig) {
  int n = 0;
  for (const auto& p : descendants(snapshot(), root)) {
    if (p.state != 'Z' && signal(p, sig)) n++;
  }
  return n;
}

}  // namespace ostrel::process::proctree
