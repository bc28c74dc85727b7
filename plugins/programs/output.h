// Output of one program stream, bounded: the first and the last 256 KiB are
// kept, and what lies between is counted and replaced by a marker.
//
// text() renders what is kept as a string that the reply can carry: cut at
// UTF-8 character boundaries, and, for output whose JSON escaping would blow
// up (control characters, invalid UTF-8), trimmed further from the middle so
// that the escaped text stays within kMaxEscaped. Reply lines therefore stay
// far below the host's 3 MiB line limit with both streams at their worst.
//
// Thread safety: none; the task that owns it guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::plugins::programs {

class Output {
 public:
  static constexpr size_t kKeep = 256 * 1024;            // each of head and tail
  static constexpr size_t kMaxEscaped = 1024 * 1024;     // JSON text of one stream

  void append(std::string_view data);

  // Every byte the stream delivered.
  int64_t total() const { return total_; }

  struct Rendered {
    std::string text;  // kept bytes, with the marker where bytes were left out
    int64_t cut = 0;   // bytes left out
  };
  Rendered text() const;

 private:
  std::string head_;
  std::string tail_;   // ring of the last kKeep bytes after head_ filled up
  size_t tailPos_ = 0;  // next write position in tail_ once it is full
  int64_t total_ = 0;
};

}  // namespace ostrel::plugins::programs
