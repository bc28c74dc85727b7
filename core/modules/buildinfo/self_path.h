// The running program's own file, asked of the operating system (one
// platform file each: self_path_linux.cpp). Internal to the module.
#pragma once

#include <string>

namespace ostrel::buildinfo {

// The absolute path of the running executable; empty when it cannot be told.
std::string selfPath();

}  // namespace ostrel::buildinfo
