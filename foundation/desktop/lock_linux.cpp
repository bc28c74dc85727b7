// Linux form of the instance lock: an exclusive, non-blocking flock on
// "<state>/<role>.lock", held by the open descriptor for the life of the
// process. The kernel releases it on any exit, like a named mutex, and two
// spellings of one directory meet on the same inode, so paths need no folding.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/errors/macros.h"
#include "foundation/desktop/lock.h"

namespace ostrel::desktop {

Result<std::unique_ptr<Lock>> Acquire(const std::string& stateDir, std::string_view role, std::chrono::milliseconds showLimit) {
  std::string lockFile = stateDir + "/" + std::string(role) + ".lock";
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error(strf("open %s", lockFile.c_str()), Error::fromErrno(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      signalRunning(endpointFile(stateDir, role), showLimit);
      return fail(Error::of(Errc::alreadyRunning, kAlreadyRunning));
    }
    return fail(Error(strf("lock %s", lockFile.c_str()), Error::fromErrno(err)));
  }
  return std::unique_ptr<Lock>(new Lock(fd, endpointFile(stateDir, role)));
}

void Lock::Close() {
  if (handle_ < 0) return;
  ::unlink(path_.c_str());
  ::close(handle_);
  handle_ = -1;
}

}  // namespace ostrel::desktop
