// The desktop: whole-screen capture and input (pointer motion, buttons,
// wheel steps, keys and typed Unicode text).
//
// X11 (screen_x11.cpp): capture through XShm, else XGetImage; input through
// XTest. The display connection is opened on first use and kept. Typing a
// character that the keymap lacks binds its keysym to a spare keycode (one
// with no symbols) and presses that. Bindings are left in place and reused:
// undoing one right after the key press races with the client that reads
// the press, which looks the keycode up only when it handles it. When every
// spare is taken, the least recently used one is bound again.
//
// Windows (screen_windows.cpp): the virtual screen (all monitors), captured
// by DXGI desktop duplication where the system offers it and by a GDI copy
// of the screen otherwise; input through SendInput, characters as Unicode
// key events.
//
// available() and locked() tell why the desktop cannot be used; the other
// calls assume it can and report failures as errors.
//
// Thread safety: none; the plugin's handler thread owns it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/errors/error.h"
#include "plugins/desktop/image.h"
#include "plugins/desktop/keys.h"

namespace ostrel::plugins::remotedesktop {

enum class Button { left, right, middle };

class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Succeeds when the desktop is reachable; else why not (X11: no display,
  // Wayland, libraries or display missing; Windows: no interactive desktop).
  Result<> available();
  // Why the desktop cannot be driven although it is there: the screen is
  // locked (X11: another client holds the keyboard, as screen lockers do;
  // Windows: the input desktop is not the user's, as on the lock screen).
  Result<> unlocked();
  // Why input cannot be sent although the desktop is there (X11: no XTest).
  Result<> inputAvailable();

  // The screen's current size (asked of the system each time: it changes
  // with the resolution).
  std::pair<int, int> size() const;

  // The whole screen; the view stays valid until the next capture.
  Result<ImageView> capture();

  Result<> move(int x, int y);
  Result<> click(int x, int y, Button b, int count);
  // Wheel steps: positive dy scrolls down, positive dx right.
  Result<> scroll(int x, int y, int dx, int dy);
  Result<> type(const std::u32string& text);
  Result<> key(const KeyCombo& combo);

 private:
  struct State;  // the platform's
  std::unique_ptr<State> s_;
};

// Gives standard output room for a whole frame's reply line where the
// system allows it (Linux: the pipe's size), so that the plugin writes it at
// once instead of in turns with the host's reader. Best effort.
void enlargeOutputPipe(int bytes);

}  // namespace ostrel::plugins::remotedesktop
