// One-time start codes: how a browser outside the program gets the local
// cookie without the long-lived token ever standing in a URL (and so in the
// browser's history). The program issues a code for each link it opens
// ("/?code=..."); the guard trades a code once for the cookie and redirects
// to "/". A code is good for one use, for a short time, and only the few
// newest are kept.
//
// Thread safety: Issue and Redeem may run on any thread; mu_ is a leaf lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "core/sync/mutex.h"

namespace ostrel::console {

class StartCodes {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::milliseconds lifetime{std::chrono::seconds(60)};
    size_t capacity = 8;                     // issuing more drops the oldest
    std::function<Clock::time_point()> now;  // the clock; empty: Clock::now
  };

  StartCodes() : StartCodes(Options{}) {}
  explicit StartCodes(Options options) : options_(std::move(options)) {}

  // A fresh code: 32 lower-case hexadecimal characters from the system's
  // random source.
  std::string Issue();
  // True once for a code issued here that has not expired; the code is
  // spent whether or not it was still good.
  bool Redeem(std::string_view code);

 private:
  struct Entry {
    std::string code;
    Clock::time_point expires;
  };
  Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }

  const Options options_;
  sync::Mutex mu_;  // guards codes_; a leaf lock
  std::deque<Entry> codes_ GUARDED_BY(mu_);
};

}  // namespace ostrel::console
