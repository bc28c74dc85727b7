#include "plugins/desktop/keys.h"

#include <X11/keysym.h>

#include <utility>

namespace ostrel::plugins::remotedesktop {

namespace {

std::optional<Keysym> modifier(std::string_view part) {
  if (part == "Ctrl") return XK_Control_L;
  if (part == "Shift") return XK_Shift_L;
  if (part == "Alt") return XK_Alt_L;
  if (part == "Win") return XK_Super_L;
  return std::nullopt;
}

std::optional<Keysym> named(std::string_view part) {
  static const std::pair<std::string_view, Keysym> table[] = {
      {"End", XK_End},         {"Tab", XK_Tab},           {"Home", XK_Home},         {"Enter", XK_Return},
      {"Space", XK_space},     {"Delete", XK_Delete},     {"Escape", XK_Escape},     {"PageUp", XK_Prior},
      {"ArrowUp", XK_Up},      {"PageDown", XK_Next},     {"ArrowDown", XK_Down},    {"ArrowLeft", XK_Left},
      {"Backspace", XK_BackSpace}, {"ArrowRight", XK_Right}, {"F1", XK_F1},         {"F2", XK_F2},
      {"F3", XK_F3},           {"F4", XK_F4},             {"F5", XK_F5},             {"F6", XK_F6},
      {"F7", XK_F7},           {"F8", XK_F8},             {"F9", XK_F9},             {"F10", XK_F10},
      {"F11", XK_F11},         {"F12", XK_F12},
  };
  for (const auto& [name, sym] : table) {
    if (name == part) return sym;
  }
  if (part.size() == 1) {
    char c = part[0];
    // Letters are the keys themselves, typed without Shift: "Ctrl+A" is
    // Ctrl and the A key.
    if (c >= 'A' && c <= 'Z') return static_cast<Keysym>(XK_a + (c - 'A'));
    if (c >= 'a' && c <= 'z') return static_cast<Keysym>(XK_a + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<Keysym>(XK_0 + (c - '0'));
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyCombo> parseKeyCombo(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.size() > 4) return std::nullopt;
  KeyCombo combo;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    auto m = modifier(parts[i]);
    if (!m) return std::nullopt;
    combo.modifiers.push_back(*m);
  }
  auto key = named(parts.back());
  if (!key) return std::nullopt;
  combo.key = *key;
  return combo;
}

std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      i++;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

Keysym keysymFor(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return 0;
  if (c < 0x100) return c;
  return 0x01000000 + c;
}

}  // namespace ostrel::plugins::remotedesktop
