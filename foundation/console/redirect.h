// What the console's HTTP clients (the portal proxy's and the catalog
// download's) treat as a redirect, which they never follow and refuse: a
// 301, 302, 303, 307 or 308 reply that names where to go. Any other 3xx (a
// 304, a 300 choice list) and a redirect status without a Location are
// ordinary replies.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace ostrel::console {

inline bool isRedirect(long status, std::string_view location) {
  bool code = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return code && !location.empty();
}

}  // namespace ostrel::console
