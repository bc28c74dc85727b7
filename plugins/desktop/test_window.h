// A small window for the desktop plugin's tests: known colours, and a record
// of the pointer and key input it receives. Kept apart from the tests
// because the platform's headers (Xlib's None, Bool, Status; windows.h's
// min, max) collide with others.
//
// X11 (test_window_x11.cpp): an X client on $DISPLAY. Windows
// (test_window_windows.cpp): a Win32 window with an edit box, which holds
// the keyboard focus and receives the typed text and the keys.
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
  // A borderless window at (x, y) of w x h on the screen, in four quadrants of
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
  // Takes the keyboard as a screen locker does, or gives it back (false on
  // Windows, where a program cannot).
  bool grabKeyboard(bool grab);

  struct Press {
    int x, y;  // root (screen) coordinates
    unsigned button;  // X numbering: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 left/right
  };
  struct Key {
    unsigned long keysym;  // of the key itself, without Shift applied (Windows: its virtual key)
    unsigned modifiers;    // Shift, Control, Mod1 (Alt), Mod4 (Super) bits
  };
  std::vector<Press> presses;
  std::vector<Key> keys;  // presses of non-modifier keys
  std::u32string typed;   // characters of those presses, Shift applied; Return as "\n"

  // The text the window holds: on Windows what its edit box shows, on X11
  // what was typed.
  std::u32string text();

  // Reads events until cond holds or 20 s pass; returns cond().
  bool waitFor(const std::function<bool()>& cond);

 private:
  void handle(void* event);
  void* display_ = nullptr;  // X11: the Display; Windows: the window (HWND)
  unsigned long window_ = 0;
  // Windows: the edit box, what paint() drew, the paints so far, a high
  // surrogate waiting for its pair; the window procedures.
  void* edit_ = nullptr;
  std::vector<uint32_t> painted_;
  int paints_ = 0;
  uint16_t highSurrogate_ = 0;
  void drawOn(void* dc);
  friend struct TestWindowProcs;
  int w_, h_;
  std::array<uint32_t, 4> colours_;
  void draw();
};

}  // namespace ostrel::plugins::remotedesktop::testing
