// Internal to the plugin process layer: an executable image in memory that
// nobody can change once made, to be started by descriptor.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::plugin {

// A close-on-exec descriptor of a file that holds exactly bytes and is sealed
// against every change (writes, growing, shrinking, further seals). The
// caller closes it. Fails with the system's error.
Result<int> sealedImage(std::string_view bytes);

// Starts the executable open at exe with no arguments in dir, standard input
// and output on in and out, standard error on /dev/null, no other descriptor
// of ours, default signal handling and an empty signal mask, as the leader of
// a new process group. Fails with the system's error of the step that failed
// (the exec included).
Result<pid_t> spawnImage(int exe, const std::string& dir, int in, int out);

}  // namespace ostrel::plugin
