// Small helpers shared by tests: whole-file reads and writes, permission
// bits, and waiting on a condition with a deadline.
//
// Thread safety: stateless.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace ostrel::testing {

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The permission bits of path itself (a link is not followed), or -1 when it
// cannot be examined. POSIX modes; on Windows only what the read-only
// attribute shows (0666 or 0444).
inline int modeOf(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) return -1;
  return static_cast<int>(st.permissions() & std::filesystem::perms::mask);
}

// Waits for cond, checking often, for at most 30 s.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace ostrel::testing
