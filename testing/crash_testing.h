// Crash points for tests: a piece of work run in a child process that kills
// itself with SIGKILL right after its n-th file write, so that a test can
// look at what a real crash at that point leaves on disk.
//
//   for (int n = 1; crashedAfterWrite(n, [&](WriteHook hook) { ... }); n++) {
//     ... reopen the state and check it ...
//   }
//
// Fork the child only while the test program runs no other thread.
//
// Thread safety: stateless.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace ostrel::testing {

// What the code under test calls after each write (its afterWrite option).
using WriteHook = std::function<void(const std::string& path)>;

// Runs work in a child process with a hook that kills the child right after
// the n-th write (n from 1). True when the child died there; false when the
// work ended with fewer writes (a failure is added unless it ended cleanly).
inline bool crashedAfterWrite(int n, const std::function<void(WriteHook)>& work) {
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (pid == 0) {
    int writes = 0;
    work([&](const std::string&) {
      if (++writes == n) ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the work failed in the child, status " << status;
  return false;
}

}  // namespace ostrel::testing
