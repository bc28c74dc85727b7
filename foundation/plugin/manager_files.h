// Internal to the plugin manager: bounded whole-file reads.
#pragma once

#include <cstddef>
#include <string>

#include "core/errors/error.h"

namespace ostrel::plugin {

// The content of path, but never more than limit + 1 bytes, so that a caller
// sees an oversized file by its length. Errors read "open <path>: <system
// text>" or "read <path>: <system text>".
Result<std::string> readBounded(const std::string& path, size_t limit);

}  // namespace ostrel::plugin
