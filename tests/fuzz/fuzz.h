// Shared by the fuzz targets: the libFuzzer entry points and a property check
// that stops the run with a message, so that a broken property is reported
// like a crash and its input kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace ostrel::fuzz {

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\n== property violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ostrel::fuzz

// Checked in every build type (NDEBUG does not remove it).
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::ostrel::fuzz::violated(#cond, __FILE__, __LINE__); \
  } while (0)
