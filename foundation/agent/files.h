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
// Whether a file exists at path; errors other than its absence are returned.
Result<bool> fileExists(const std::string& path);
// Removes the file at path; an absent file is not an error.
Result<> removeFile(const std::string& path);
// Renames from onto to, replacing to.
Result<> renameFile(const std::string& from, const std::string& to);
// This computer's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace ostrel::agent
