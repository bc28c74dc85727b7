/*
 * Compares all nine permission bits with 0600, so 0400 fails too, as does a failed stat.
 */
#include <sys/stat.h>

#include "core/modules/devcert/owner_only_testing.h"

namespace ostrel::devcert {

bool onlyOwnerMayRead(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

}  // namespace ostrel::devcert
