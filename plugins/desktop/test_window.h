// A small X client for the desktop plugin's tests: a window of known colours
// that records the pointer and key input it receives. Kept apart from the
// tests because Xlib's macros (None, Bool, Status) collide with other headers.
//
// Thread safety: one TestWindow per thread; events are read only while a
// wait runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::plugins::remotedesktop::testing {

class TestWindow {
 public:
  // A borderless window at (x, y) of w x h on $DISPLAY, in four quadrants of
  // the given 0xRRGGBB colours (top left, top right, bottom left, bottom
  // right), mapped and drawn when the constructor returns.
  TestWindow(int x, int y, int w, int h, std::array<uint32_t, 4> colours);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Gives the window the keyboard focus.
  void focus();
  // Draws w x h pixels (0xRRGGBB) over the whole window.
  void paint(const std::vector<uint32_t>& pixels);
  // Takes the keyboard as a screen locker does, or gives it back.
  bool grabKeyboard(bool grab);

  struct Press {
    int x, y;  // root (screen) coordinates
    unsigned button;
  };
  struct Key {
    unsigned long keysym;  // of the key itself, without Shift applied
    unsigned modifiers;    // Shift, Control, Mod1 (Alt), Mod4 (Super) bits
  };
  std::vector<Press> presses;
  std::vector<Key> keys;  // presses of non-modifier keys
  std::u32string typed;   // characters of those presses, Shift applied; Return as "\n"

  // Reads events until cond holds or 20 s pass; returns cond().
  bool waitFor(const std::function<bool()>& cond);

 private:
  void handle(void* event);
  void* display_ = nullptr;
  unsigned long window_ = 0;
  int w_, h_;
  std::array<uint32_t, 4> colours_;
  void draw();
};

}  // namespace ostrel::plugins::remotedesktop::testing
