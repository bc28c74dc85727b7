/*
 * Finds the running program's path through the /proc/self/exe link.
 */
#include <unistd.h>

#include <climits>

#include "core/modules/buildinfo/self_path.h"

namespace ostrel::buildinfo {

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ostrel::buildinfo
