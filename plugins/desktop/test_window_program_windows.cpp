// ostrel_test_window: the desktop tests' Win32 window as a program of its
// own, for tests that drive the desktop plugin from outside (through a plugin
// base under Wine): it shows the window and keeps a record of what it
// receives in a JSON file, rewritten whole (write, then rename) on every
// change:
//   {"window":[x,y,w,h],"presses":[[x,y,button],...],"text":"..."}
// The edit box takes the keyboard focus again after every press, so that
// text typed after a click lands in it. Runs until it is ended.
//
// usage: ostrel_test_window X Y W H STATUS_FILE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugins/desktop/test_window.h"

namespace {

using ostrel::plugins::remotedesktop::testing::TestWindow;

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string jsonString(const std::u32string& text) {
  std::string out = "\"";
  for (char32_t c : text) {
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      appendUtf8(out, c);
    }
  }
  return out + "\"";
}

bool writeStatus(const std::wstring& path, const std::string& body) {
  std::wstring tmp = path + L".tmp";
  FILE* f = _wfopen(tmp.c_str(), L"wb");
  if (!f) return false;
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) {
    std::fputs("usage: ostrel_test_window X Y W H STATUS_FILE\n", stderr);
    return 2;
  }
  int x = _wtoi(argv[1]), y = _wtoi(argv[2]), w = _wtoi(argv[3]), h = _wtoi(argv[4]);
  std::wstring status = argv[5];
  TestWindow window(x, y, w, h, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00});
  if (!window.ok()) {
    std::fputs("ostrel_test_window: no window\n", stderr);
    return 1;
  }
  window.focus();
  std::string written;
  size_t pressesSeen = 0;
  for (;;) {
    window.waitFor([&] {
      if (window.presses.size() != pressesSeen) {
        pressesSeen = window.presses.size();
        window.focus();
      }
      std::string body = "{\"window\":[" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                         std::to_string(h) + "],\"presses\":[";
      for (size_t i = 0; i < window.presses.size(); i++) {
        const auto& p = window.presses[i];
        body +=
            (i ? ",[" : "[") + std::to_string(p.x) + "," + std::to_string(p.y) + "," + std::to_string(p.button) + "]";
      }
      body += "],\"text\":" + jsonString(window.text()) + "}\n";
      if (body != written && writeStatus(status, body)) written = body;
      return false;
    });
  }
}
