#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "foundation/plugin/author/author.h"

namespace ostrel::plugin::author {

int Plugin::run() {
  // The host may be gone while we answer: fail the write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The protocol gets a private descriptor; descriptor 1 becomes standard
  // error, so that nothing else can reach the host's reader.
  int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(2, 1) < 0) return 1;
  return serve(0, out);
}

}  // namespace ostrel::plugin::author
