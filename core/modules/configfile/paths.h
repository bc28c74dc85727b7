// Helpers shared by the file layer's platform files (defined in
// configfile.cpp). Internal to the module.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/errors/error.h"

namespace ostrel::configfile {

// The directory part of path: "." without a separator, "/" for a top entry.
std::string dirOf(const std::string& path);
// The last component of path.
std::string baseOf(const std::string& path);

// All of an input of at most limit bytes (Read): readSome(buf, n) reads up
// to n bytes, giving the count, 0 at the end of input, or its error. want is
// the first buffer's size, at most limit + 1 (a regular file's size + 1);
// the buffer grows from there up to limit + 1. path only names the input in
// the error of one larger than limit.
Result<std::string> readBounded(const std::string& path, size_t want, size_t limit,
                                const std::function<Result<size_t>(char*, size_t)>& readSome);

}  // namespace ostrel::configfile
