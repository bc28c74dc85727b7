// The X11 desktop: whole-screen capture (XShm, else XGetImage) and input
// through XTest (pointer motion, buttons, wheel steps, keys and typed
// Unicode text).
//
// The display connection is opened on first use and kept. available() and
// locked() tell why the desktop cannot be used; the other calls assume it can
// and report X failures as errors.
//
// Typing a character that the keymap lacks binds its keysym to a spare
// keycode (one with no symbols) and presses that. Bindings are left in place
// and reused: undoing one right after the key press races with the client
// that reads the press, which looks the keycode up only when it handles it.
// When every spare is taken, the least recently used one is bound again.
//
// Thread safety: none; the plugin's handler thread owns it.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "plugins/common/x11.h"
#include "plugins/desktop/image.h"
#include "plugins/desktop/keys.h"

namespace ostrel::plugins::remotedesktop {

enum class Button { left, right, middle };

class Screen {
 public:
  Screen() = default;
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Succeeds when an X11 desktop is reachable; else why not (no display,
  // Wayland, libraries or display missing).
  Result<> available();
  // Why the desktop cannot be driven although it is there: the screen is
  // locked (another client holds the keyboard, as screen lockers do).
  Result<> unlocked();
  // Why input cannot be sent although the desktop is there (no XTest).
  Result<> inputAvailable();

  // The screen's current size (asked of the server: it changes when the
  // resolution does, while the connection's own record does not).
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
  struct KeyPos {
    unsigned keycode = 0;
    bool shift = false;
  };
  Result<> needTest();
  Result<> sync(const char* what);
  void loadKeymap();
  std::optional<KeyPos> find(Keysym sym);
  Result<KeyPos> bindSpare(Keysym sym);
  void tap(const KeyPos& k);
  void releaseShm();

  std::optional<x11::Connection> conn_;

  // XShm capture image, made for the current screen size.
  XImage* shmImage_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shmBroken_ = false;
  Image copy_;  // the XGetImage fallback's pixels

  // The keyboard mapping, fetched when needed and dropped after a change.
  std::vector<unsigned long> keymap_;
  int minKeycode_ = 0, maxKeycode_ = 0, perKeycode_ = 0;
  std::list<unsigned> spareOrder_;          // least recently used first
  std::map<unsigned, Keysym> spareBinding_;  // spare keycode -> bound keysym
};

}  // namespace ostrel::plugins::remotedesktop
