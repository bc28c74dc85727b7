// What start() does alike on every platform (spawn.cpp), and the two things
// each platform tells it (spawn_<platform>.cpp).
#pragma once

#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/process/launch.h"
#include "plugins/programs/spawn.h"

namespace ostrel::plugins::programs {

// The launch of a task's program: looked up in PATH, no shell, standard input
// from the null device, output and error on the writing ends out and err; a
// group of its own that holds all it starts, ending with this process.
process::LaunchOptions launchOptions(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& directory, int out, int err);
// The error of a launch that failed, carrying its StartFailure.
Error launchFailure(const process::LaunchFailure& failure, const std::string& program, const std::string& directory);

// Platform: "what object: the system's text for err" (err a system error code).
std::string describe(const char* what, const std::string& object, int err);
// Platform: why the program itself did not start, from the system's error
// (notFound, permission, else startFailed).
StartFailure programFailure(int err);

}  // namespace ostrel::plugins::programs
