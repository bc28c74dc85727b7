// Path text helpers shared by the file layer's platform files. Internal to
// the module.
#pragma once

#include <string>

namespace ostrel::configfile {

// The directory part of path: "." without a separator, "/" for a top entry.
std::string dirOf(const std::string& path);
// The last component of path.
std::string baseOf(const std::string& path);

}  // namespace ostrel::configfile
