#include "core/strings/strings.h"

#include <algorithm>
#include <array>

namespace ostrel::strings {

namespace {

bool asciiIn(char c, Space set) {
  switch (set) {
    case Space::httpOws:
      return c == ' ' || c == '\t';
    case Space::json:
      return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    case Space::ascii:
    case Space::unicode:
      return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  return false;
}

// The White_Space code points above U+007F, as UTF-8. Each begins with a byte
// that only ever starts a character, so a match at either end of valid UTF-8
// is that whole character.
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\xC2\x85",                                                  // U+0085 next line
    "\xC2\xA0",                                                  // U+00A0 no-break space
    "\xE1\x9A\x80",                                              // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000-U+200A
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9",                             // U+2028, U+2029
    "\xE2\x80\xAF",                                              // U+202F narrow no-break space
    "\xE2\x81\x9F",                                              // U+205F medium mathematical space
    "\xE3\x80\x80",                                              // U+3000 ideographic space
};

// The length of the white space s begins (front) or ends (!front) with; 0
// when it does not.
size_t spaceAt(std::string_view s, Space set, bool front) {
  if (s.empty()) return 0;
  if (asciiIn(front ? s.front() : s.back(), set)) return 1;
  if (set != Space::unicode) return 0;
  for (std::string_view w : kWideSpace) {
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view Trim(std::string_view s, Space set) {
  while (size_t n = spaceAt(s, set, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, set, false)) s.remove_suffix(n);
  return s;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  LowerAsciiInPlace(out);
  return out;
}

void LowerAsciiInPlace(std::string& s) { std::ranges::transform(s, s.begin(), lower); }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace ostrel::strings
