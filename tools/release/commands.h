// The release tool's command line: ostrel-release <command> [flags] [args].
//
// Thread safety: run is meant for one call per process.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

namespace ostrel::releasetool {

// Runs one command; returns the exit status (0 success, 1 failure). Results
// go to out, errors and usage to err. The flags follow the program's own
// rules (core/flags), each command with its own set.
int run(const std::vector<std::string>& args, std::ostream& out, FILE* err);

}  // namespace ostrel::releasetool
