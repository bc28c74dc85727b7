// Linux form: the directory must be a real directory (not a symbolic link)
// owned by the current user; its mode becomes 0700 so that no other user can
// enter it, which covers everything below it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/agent/protect.h"

namespace ostrel::agent {

Result<> ProtectDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error("protect agent state", Error(strf("lstat %s", path.c_str()), Error::fromErrno(errno))));
  if (!S_ISDIR(st.st_mode)) return fail(strf("protect agent state: %s is not a directory", path.c_str()));
  if (st.st_uid != ::geteuid())
    return fail(strf("protect agent state: %s is owned by user %u, not by the current user %u", path.c_str(), st.st_uid, ::geteuid()));
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return fail(Error("protect agent state", Error(strf("chmod %s", path.c_str()), Error::fromErrno(errno))));
  return {};
}

}  // namespace ostrel::agent
