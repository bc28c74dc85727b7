// Structured one-line logs of the cloud service: each line one JSON object
// with the time, the event and its fields, e.g.
//   {"time":"2026-12-14T07:20:01.123Z","event":"agent refused","peer":"12D3…","status":401,"reason":"…"}
// Callers pass only what may be logged: never keys, tokens, signatures or
// codes.
//
// Thread safety: write may be called from any thread; lines never interleave.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::cloud::log {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(std::string_view event, const Fields& fields) = 0;
};

// The line for one event (without the line feed).
std::string format(std::string_view event, const Fields& fields, int64_t unixMillis);

// Writes to a stream (standard error by default).
class StreamLogger final : public Logger {
 public:
  explicit StreamLogger(FILE* out = stderr) : out_(out) {}
  void write(std::string_view event, const Fields& fields) override;

 private:
  std::mutex mu_;  // guards writes to out_
  FILE* out_;
};

// Keeps the lines in memory, for tests.
class MemoryLogger final : public Logger {
 public:
  void write(std::string_view event, const Fields& fields) override;
  std::vector<std::string> lines();

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace ostrel::cloud::log
