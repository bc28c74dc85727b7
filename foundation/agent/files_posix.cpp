#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/agent/files.h"

namespace ostrel::agent {

Result<std::vector<std::string>> listNames(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return fail(Error(strf("open %s", dir.c_str()), Error::fromErrno(errno)));
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > suffix.size() && n.ends_with(suffix)) names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<bool> fileExists(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(Error(strf("stat %s", path.c_str()), Error::fromErrno(errno)));
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(Error(strf("remove %s", path.c_str()), Error::fromErrno(errno)));
}

Result<> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(Error(strf("rename %s onto %s", from.c_str(), to.c_str()), Error::fromErrno(errno)));
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace ostrel::agent
