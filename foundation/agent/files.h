// Small file-system and host helpers of the agent (POSIX form in
// files_posix.cpp).
//
// Thread safety: stateless.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::agent {

// Creates dir and its missing parents with mode.
Result<> mkdirAll(const std::string& dir, mode_t mode);
// The whole file; "open <path>: <system error>" and the like on failure.
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);
// Size of a regular file.
Result<int64_t> fileSize(const std::string& path);
// Names in dir ending in suffix, sorted in byte order; empty when dir is missing.
Result<std::vector<std::string>> listNames(const std::string& dir, const std::string& suffix);
// This computer's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace ostrel::agent
