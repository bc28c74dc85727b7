// Keys and characters as X keysyms: the desktop key names of computer.key
// ("Ctrl", "Shift", "Alt", "Win" as modifiers; "Enter", "ArrowUp", "F1"…;
// one ASCII letter or digit) and the characters of computer.text.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::plugins::remotedesktop {

using Keysym = unsigned long;

struct KeyCombo {
  std::vector<Keysym> modifiers;  // in the order given
  Keysym key = 0;
};

// The combination, or nullopt when it is not a valid desktop key: at most
// four parts joined by "+", every part but the last a modifier.
std::optional<KeyCombo> parseKeyCombo(std::string_view text);

// The code points of UTF-8 text; an invalid byte becomes U+FFFD.
std::u32string decodeUtf8(std::string_view text);

// The keysym that types code point c: Return and Tab for line feed and tab,
// 0 for other control characters, the Latin-1 keysym where one exists, else
// the Unicode keysym (0x01000000 + c).
Keysym keysymFor(char32_t c);

}  // namespace ostrel::plugins::remotedesktop
