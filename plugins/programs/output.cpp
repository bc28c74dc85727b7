#include "plugins/programs/output.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace ostrel::plugins::programs {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t sequence(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if (!continuation(static_cast<unsigned char>(s[i + k]))) return 0;
  }
  unsigned char d = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) {
    return 0;  // overlong, surrogate or beyond U+10FFFF
  }
  return n;
}

// For each byte, how many bytes dump() writes for it: control characters
// and <, >, & become \u00XX, quotes and backslashes gain an escape, U+2028 and
// U+2029 become \u2028 and \u2029, other valid UTF-8 stays as it is, and each
// byte of invalid UTF-8 becomes U+FFFD (three bytes).
std::vector<uint8_t> escapedCosts(std::string_view s) {
  std::vector<uint8_t> cost(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      cost[i++] = c < 0x20 || c == '<' || c == '>' || c == '&' ? 6 : c == '"' || c == '\\' ? 2 : 1;
      continue;
    }
    size_t n = sequence(s, i);
    if (n == 0) {
      cost[i++] = 3;
      continue;
    }
    bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
    for (size_t k = 0; k < n; k++) cost[i + k] = separator ? 2 : 1;
    i += n;
  }
  return cost;
}

// The longest prefix of s whose escaped size stays within budget, ending at
// a character boundary.
std::string_view prefixWithin(std::string_view s, size_t budget) {
  auto cost = escapedCosts(s);
  size_t total = 0, n = 0;
  while (n < s.size() && total + cost[n] <= budget) total += cost[n++];
  if (n < s.size()) {
    while (n > 0 && continuation(static_cast<unsigned char>(s[n]))) n--;
  }
  return s.substr(0, n);
}

// The longest suffix within budget, starting at a character boundary.
std::string_view suffixWithin(std::string_view s, size_t budget) {
  auto cost = escapedCosts(s);
  size_t total = 0, start = s.size();
  while (start > 0 && total + cost[start - 1] <= budget) total += cost[--start];
  while (start < s.size() && continuation(static_cast<unsigned char>(s[start]))) start++;
  return s.substr(start);
}

// s without a character cut short at its end.
std::string_view wholeCharacters(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if (continuation(c)) continue;
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

}  // namespace

void Output::append(std::string_view data) {
  total_ += static_cast<int64_t>(data.size());
  if (head_.size() < kKeep) {
    size_t n = std::min(kKeep - head_.size(), data.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.size() >= kKeep) {
    tail_.assign(data.substr(data.size() - kKeep));
    tailPos_ = 0;
    return;
  }
  while (!data.empty()) {
    if (tail_.size() < kKeep) {
      size_t n = std::min(kKeep - tail_.size(), data.size());
      tail_.append(data.substr(0, n));
      data.remove_prefix(n);
      continue;
    }
    size_t n = std::min(kKeep - tailPos_, data.size());
    tail_.replace(tailPos_, n, data.substr(0, n));
    tailPos_ = (tailPos_ + n) % kKeep;
    data.remove_prefix(n);
  }
}

Output::Rendered Output::text() const {
  // The tail in stream order.
  std::string tail = tail_.size() < kKeep ? tail_ : tail_.substr(tailPos_) + tail_.substr(0, tailPos_);
  bool whole = static_cast<int64_t>(head_.size() + tail.size()) == total_;
  std::string all;
  std::string_view front, back;
  if (whole) {
    all = head_ + tail;
    if (prefixWithin(all, kMaxEscaped).size() == all.size()) return {std::move(all), 0};
    // Short but costly to escape: trim from the middle as well.
    front = prefixWithin(all, kMaxEscaped / 2);
    back = suffixWithin(std::string_view(all).substr(front.size()), kMaxEscaped / 2);
  } else {
    front = wholeCharacters(prefixWithin(head_, kMaxEscaped / 2));
    back = suffixWithin(tail, kMaxEscaped / 2);
  }
  Rendered r;
  r.cut = total_ - static_cast<int64_t>(front.size() + back.size());
  char marker[96];
  std::snprintf(marker, sizeof marker, "\n[... %lld bytes cut ...]\n", static_cast<long long>(r.cut));
  r.text.reserve(front.size() + back.size() + 64);
  r.text.append(front).append(marker).append(back);
  return r;
}

}  // namespace ostrel::plugins::programs
