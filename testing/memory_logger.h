// A Logger that keeps its JSON lines in memory, for tests to read back.
//
// Thread safety: write and lines may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "core/sync/mutex.h"

namespace ostrel::testing {

class MemoryLogger final : public log::Logger {
 public:
  void write(std::string_view event, const log::Fields& fields) override {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string line = log::format(event, fields, now);
    sync::Lock lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    sync::Lock lock(mu_);
    return lines_;
  }

 private:
  sync::Mutex mu_;  // guards lines_
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace ostrel::testing
