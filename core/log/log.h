// One-line logs of the programs. An event is a short text plus named fields;
// a Logger turns it into one line:
//  - JSON lines (the cloud service): one object with the time, the event and
//    its fields, e.g.
//      {"time":"2026-12-14T07:20:01.123Z","event":"agent refused","peer":"12D3…","status":401}
//  - text lines (the desktop programs): "[<tag>] <event>", then ": <value>"
//    for a field named "error" and " <name>=<value>" for any other, e.g.
//      [center] the operator sign-in is not remembered: the keyring is locked
// Callers pass only what may be logged: never keys, tokens, signatures or
// codes.
//
// Thread safety: write may be called from any thread; lines never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "core/sync/mutex.h"

namespace ostrel::log {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(std::string_view event, const Fields& fields) = 0;
};

// The JSON line for one event (without the line feed).
std::string format(std::string_view event, const Fields& fields, int64_t unixMillis);
// The text line for one event (without the line feed).
std::string formatText(std::string_view tag, std::string_view event, const Fields& fields);

// Writes JSON lines to a stream (standard error by default).
class StreamLogger final : public Logger {
 public:
  explicit StreamLogger(FILE* out = stderr) : out_(out) {}
  void write(std::string_view event, const Fields& fields) override;

 private:
  sync::Mutex mu_;  // guards writes to out_
  FILE* const out_ PT_GUARDED_BY(mu_);
};

// Writes text lines headed "[tag]" to a stream.
class TextLogger final : public Logger {
 public:
  TextLogger(FILE* out, std::string tag) : out_(out), tag_(std::move(tag)) {}
  void write(std::string_view event, const Fields& fields) override;

 private:
  sync::Mutex mu_;  // guards writes to out_
  FILE* const out_ PT_GUARDED_BY(mu_);
  const std::string tag_;
};

}  // namespace ostrel::log
