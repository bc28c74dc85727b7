// Small file-system and host helpers of the agent (POSIX form in
// files_posix.cpp).
//
// Thread safety: stateless.
#pragma once


#include <string>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::agent {

// Names in dir ending in suffix, sorted in byte order; empty when dir is missing.
Result<std::vector<std::string>> listNames(const std::string& dir, const std::string& suffix);
// This computer's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace ostrel::agent
