// The guardian: a small helper process that ends the plugin's tasks when the
// plugin itself ends, however it ends.
//
// Tasks run in process groups of their own (so that cancelling one does not
// touch the plugin), which also means that the host's kill of the plugin's
// group does not reach them. The guardian, forked at start-up into a group of
// its own, holds the reading end of a pipe on which the plugin announces the
// groups it starts and releases; when the pipe reports end of input (the
// plugin exited or was killed), it kills every group still announced and
// exits.
//
// Thread safety: watch() and release() may be called from any thread (each is
// one write below PIPE_BUF, which the pipe keeps whole).
#pragma once

#include <sys/types.h>

#include "core/errors/error.h"

namespace ostrel::plugins::programs {

class Guardian {
 public:
  // Forks the guardian. Must run while the process has a single thread.
  static Result<Guardian> start();
  Guardian(Guardian&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Guardian(const Guardian&) = delete;
  ~Guardian();

  void watch(pid_t pgid);
  void release(pid_t pgid);

 private:
  explicit Guardian(int fd) : fd_(fd) {}
  void send(char op, pid_t pgid);
  int fd_;
};

}  // namespace ostrel::plugins::programs
