// Internal to the plugin process layer: an executable image in memory that
// nobody can change once made, to be started by descriptor.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "core/errors/error.h"

namespace ostrel::plugin {

// A close-on-exec descriptor of a file that holds exactly bytes and is sealed
// against every change (writes, growing, shrinking, further seals); name
// shows in the started process's /proc/<pid>/exe. The caller closes it.
// Fails with the system's error.
Result<int> sealedImage(std::string_view bytes, const char* name = "plugin");

}  // namespace ostrel::plugin
