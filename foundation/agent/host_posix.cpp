#include <climits>
#include <unistd.h>

#include "foundation/agent/host.h"

namespace ostrel::agent {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace ostrel::agent
