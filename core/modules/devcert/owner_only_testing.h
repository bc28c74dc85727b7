// Whether only this user may read a file: its POSIX mode is 0600, or on
// Windows its access list names no one else (owner_only_testing_posix.cpp,
// owner_only_testing_windows.cpp). For the tests only.
#pragma once

#include <string>

namespace ostrel::devcert {

bool onlyOwnerMayRead(const std::string& path);

}  // namespace ostrel::devcert
