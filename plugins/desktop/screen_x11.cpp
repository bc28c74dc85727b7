#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/errors/macros.h"
#include "plugins/common/display.h"
#include "plugins/common/x11.h"
#include "plugins/desktop/screen.h"

namespace ostrel::plugins::remotedesktop {

namespace {

// Pixels the encoder can take as they are: 32 bits, 0x00RRGGBB, in the
// machine's byte order.
bool directPixels(const XImage* img) {
  int native = (std::endian::native == std::endian::little) ? LSBFirst : MSBFirst;
  return img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
         img->blue_mask == 0xFF && img->byte_order == native;
}

}  // namespace

struct Screen::State {
  ~State();

  Result<> available();
  Result<> unlocked();
  Result<> inputAvailable();
  std::pair<int, int> size() const;
  Result<ImageView> capture();
  Result<> move(int x, int y);
  Result<> click(int x, int y, Button b, int count);
  Result<> scroll(int x, int y, int dx, int dy);
  Result<> type(const std::u32string& text);
  Result<> key(const KeyCombo& combo);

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
  std::list<unsigned> spareOrder_;           // least recently used first
  std::map<unsigned, Keysym> spareBinding_;  // spare keycode -> bound keysym
};

Screen::Screen() : s_(std::make_unique<State>()) {}
Screen::~Screen() = default;
Result<> Screen::available() { return s_->available(); }
Result<> Screen::unlocked() { return s_->unlocked(); }
Result<> Screen::inputAvailable() { return s_->inputAvailable(); }
std::pair<int, int> Screen::size() const { return s_->size(); }
Result<ImageView> Screen::capture() { return s_->capture(); }
Result<> Screen::move(int x, int y) { return s_->move(x, y); }
Result<> Screen::click(int x, int y, Button b, int count) { return s_->click(x, y, b, count); }
Result<> Screen::scroll(int x, int y, int dx, int dy) { return s_->scroll(x, y, dx, dy); }
Result<> Screen::type(const std::u32string& text) { return s_->type(text); }
Result<> Screen::key(const KeyCombo& combo) { return s_->key(combo); }

void enlargeOutputPipe(int bytes) { ::fcntl(1, F_SETPIPE_SZ, bytes); }

Screen::State::~State() { releaseShm(); }

void Screen::State::releaseShm() {
  if (!shmImage_) return;
  const x11::X11& x = conn_->x();
  x.XShmDetach(conn_->display(), &shm_);
  x.XSync(conn_->display(), False);
  shmImage_->data = nullptr;
  shmImage_->f.destroy_image(shmImage_);
  ::shmdt(shm_.shmaddr);
  shmImage_ = nullptr;
  shm_ = {};
}

Result<> Screen::State::available() {
  switch (currentDisplayServer()) {
    case DisplayServer::wayland:
      return fail("Wayland session: desktop capture and input need an X11 session");
    case DisplayServer::none:
    case DisplayServer::windows:  // not reported on Linux
      return fail("no display: DISPLAY is not set");
    case DisplayServer::x11:
      break;
  }
  if (conn_) return {};
  OSTREL_ASSIGN_OR_RETURN(auto c, x11::Connection::open());
  conn_ = std::move(c);
  return {};
}

Result<> Screen::State::unlocked() {
  Display* d = conn_->display();
  const x11::X11& x = conn_->x();
  Window root = x.XRootWindow(d, x.XDefaultScreen(d));
  int r = x.XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (r == GrabSuccess) {
    x.XUngrabKeyboard(d, CurrentTime);
    x.XFlush(d);
    return {};
  }
  if (r == AlreadyGrabbed || r == GrabFrozen) return fail("the screen is locked: another program holds the keyboard");
  return {};  // not viewable and the like: nothing that blocks capture
}

std::pair<int, int> Screen::State::size() const {
  const x11::X11& x = conn_->x();
  Display* d = conn_->display();
  int screen = x.XDefaultScreen(d);
  Window root = x.XRootWindow(d, screen), parent;
  int px, py;
  unsigned w, h, border, depth;
  if (x.XGetGeometry(d, root, &parent, &px, &py, &w, &h, &border, &depth)) return {static_cast<int>(w), static_cast<int>(h)};
  return {x.XDisplayWidth(d, screen), x.XDisplayHeight(d, screen)};
}

Result<> Screen::State::sync(const char* what) {
  conn_->x().XSync(conn_->display(), False);
  if (int n = x11::takeErrors()) return fail(strf("%s: %d X protocol error(s)", what, n));
  return {};
}

Result<ImageView> Screen::State::capture() {
  Display* d = conn_->display();
  const x11::X11& x = conn_->x();
  int screen = x.XDefaultScreen(d);
  Window root = x.XRootWindow(d, screen);
  x11::takeErrors();
  auto [w, h] = size();

  if (shmImage_ && (shmImage_->width != w || shmImage_->height != h)) releaseShm();
  if (!shmImage_ && !shmBroken_ && x.XShmQueryExtension && x.XShmQueryExtension(d)) {
    XImage* img = x.XShmCreateImage(d, x.XDefaultVisual(d, screen), static_cast<unsigned>(x.XDefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shm_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (img) {
      shm_.shmid = ::shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
      void* addr = shm_.shmid >= 0 ? ::shmat(shm_.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
      if (addr != reinterpret_cast<void*>(-1)) {
        shm_.shmaddr = img->data = static_cast<char*>(addr);
        shm_.readOnly = False;
        bool attached = x.XShmAttach(d, &shm_);
        x.XSync(d, False);
        // Marked for removal now: it goes once both sides have detached.
        ::shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (attached && x11::takeErrors() == 0) {
          shmImage_ = img;
        } else {
          ::shmdt(addr);
        }
      } else if (shm_.shmid >= 0) {
        ::shmctl(shm_.shmid, IPC_RMID, nullptr);
      }
      if (!shmImage_) {
        img->data = nullptr;
        img->f.destroy_image(img);
        shm_ = {};
        shmBroken_ = true;  // a remote server, say: use XGetImage from now on
      }
    }
  }
  if (shmImage_) {
    if (!x.XShmGetImage(d, root, shmImage_, 0, 0, AllPlanes) || x11::takeErrors()) {
      return fail("capture the screen: XShmGetImage failed");
    }
    if (!directPixels(shmImage_)) return fail("unsupported screen format (32-bit TrueColor required)");
    return ImageView{reinterpret_cast<const uint32_t*>(shmImage_->data), w, h, shmImage_->bytes_per_line / 4};
  }
  XImage* img = x.XGetImage(d, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img || x11::takeErrors()) {
    if (img) img->f.destroy_image(img);
    return fail("capture the screen: XGetImage failed");
  }
  if (!directPixels(img)) {
    img->f.destroy_image(img);
    return fail("unsupported screen format (32-bit TrueColor required)");
  }
  copy_.width = w;
  copy_.height = h;
  copy_.pixels.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; y++) {
    std::memcpy(copy_.pixels.data() + static_cast<size_t>(y) * w, img->data + static_cast<size_t>(y) * img->bytes_per_line,
                static_cast<size_t>(w) * 4);
  }
  img->f.destroy_image(img);
  return copy_.view();
}

Result<> Screen::State::inputAvailable() { return needTest(); }

Result<> Screen::State::needTest() {
  const x11::X11& x = conn_->x();
  int event, error, major, minor;
  if (!x.XTestQueryExtension || !x.XTestQueryExtension(conn_->display(), &event, &error, &major, &minor)) {
    return fail("the X server offers no XTest extension for input");
  }
  return {};
}

Result<> Screen::State::move(int px, int py) {
  OSTREL_TRY(needTest());
  conn_->x().XTestFakeMotionEvent(conn_->display(), -1, px, py, CurrentTime);
  return sync("move the pointer");
}

Result<> Screen::State::click(int px, int py, Button b, int count) {
  OSTREL_TRY(needTest());
  const x11::X11& x = conn_->x();
  Display* d = conn_->display();
  unsigned button = b == Button::left ? 1 : b == Button::middle ? 2 : 3;
  x.XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
  for (int i = 0; i < count; i++) {
    x.XTestFakeButtonEvent(d, button, True, CurrentTime);
    x.XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
  return sync("click");
}

Result<> Screen::State::scroll(int px, int py, int dx, int dy) {
  OSTREL_TRY(needTest());
  const x11::X11& x = conn_->x();
  Display* d = conn_->display();
  x.XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
  // Buttons 4/5 are the wheel up/down, 6/7 left/right.
  auto steps = [&](int n, unsigned less, unsigned more) {
    unsigned button = n < 0 ? less : more;
    for (int i = 0; i < std::abs(n); i++) {
      x.XTestFakeButtonEvent(d, button, True, CurrentTime);
      x.XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
  };
  steps(dy, 4, 5);
  steps(dx, 6, 7);
  return sync("scroll");
}

void Screen::State::loadKeymap() {
  const x11::X11& x = conn_->x();
  Display* d = conn_->display();
  x.XDisplayKeycodes(d, &minKeycode_, &maxKeycode_);
  int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* syms = x.XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode_), count, &perKeycode_);
  keymap_.assign(syms, syms + static_cast<size_t>(count) * perKeycode_);
  x.XFree(syms);
  if (spareOrder_.empty() && spareBinding_.empty()) {
    for (int k = minKeycode_; k <= maxKeycode_; k++) {
      const unsigned long* row = keymap_.data() + static_cast<size_t>(k - minKeycode_) * perKeycode_;
      if (std::all_of(row, row + perKeycode_, [](unsigned long s) { return s == NoSymbol; })) {
        spareOrder_.push_back(static_cast<unsigned>(k));
      }
    }
  }
}

std::optional<Screen::State::KeyPos> Screen::State::find(Keysym sym) {
  if (keymap_.empty()) loadKeymap();
  // Plain and shifted levels only: other levels need modifiers whose
  // assignment varies between keymaps.
  for (int level = 0; level < std::min(perKeycode_, 2); level++) {
    for (int k = minKeycode_; k <= maxKeycode_; k++) {
      if (keymap_[static_cast<size_t>(k - minKeycode_) * perKeycode_ + level] == sym) {
        return KeyPos{static_cast<unsigned>(k), level == 1};
      }
    }
  }
  return std::nullopt;
}

Result<Screen::State::KeyPos> Screen::State::bindSpare(Keysym sym) {
  if (spareOrder_.empty()) return fail("no spare keycode to type this character");
  unsigned kc = spareOrder_.front();
  spareOrder_.splice(spareOrder_.end(), spareOrder_, spareOrder_.begin());
  KeySym both[2] = {sym, sym};  // same with and without Shift
  conn_->x().XChangeKeyboardMapping(conn_->display(), static_cast<int>(kc), 2, both, 1);
  OSTREL_TRY(sync("bind a spare keycode"));
  // Clients take the new mapping when they handle its MappingNotify and may
  // look a key event that follows at once up in their old copy (the
  // character is then lost); a moment's pause lets them catch up. Only a
  // character the keymap lacks pays it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  spareBinding_[kc] = sym;
  keymap_.clear();  // fetched again on next use
  return KeyPos{kc, false};
}

void Screen::State::tap(const KeyPos& k) {
  const x11::X11& x = conn_->x();
  Display* d = conn_->display();
  std::optional<KeyPos> shift;
  if (k.shift) shift = find(XK_Shift_L);
  if (shift) x.XTestFakeKeyEvent(d, shift->keycode, True, CurrentTime);
  x.XTestFakeKeyEvent(d, k.keycode, True, CurrentTime);
  x.XTestFakeKeyEvent(d, k.keycode, False, CurrentTime);
  if (shift) x.XTestFakeKeyEvent(d, shift->keycode, False, CurrentTime);
}

Result<> Screen::State::type(const std::u32string& text) {
  OSTREL_TRY(needTest());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;  // one line break
    Keysym sym = keysymFor(text[i]);
    if (sym == 0) continue;
    std::optional<KeyPos> pos;
    for (const auto& [kc, bound] : spareBinding_) {
      if (bound == sym) {
        pos = KeyPos{kc, false};
        spareOrder_.remove(kc);
        spareOrder_.push_back(kc);
        break;
      }
    }
    if (!pos) pos = find(sym);
    if (!pos) {
      OSTREL_ASSIGN_OR_RETURN(auto bound, bindSpare(sym));
      pos = bound;
    }
    tap(*pos);
  }
  return sync("type text");
}

Result<> Screen::State::key(const KeyCombo& combo) {
  OSTREL_TRY(needTest());
  const x11::X11& x = conn_->x();
  Display* d = conn_->display();
  std::vector<unsigned> held;
  for (Keysym m : combo.modifiers) {
    auto pos = find(m);
    if (!pos) return fail("the keymap has no key for a modifier");
    x.XTestFakeKeyEvent(d, pos->keycode, True, CurrentTime);
    held.push_back(pos->keycode);
  }
  auto pos = find(combo.key);
  Result<> r;
  if (!pos) {
    auto bound = bindSpare(combo.key);
    if (bound) pos = *bound;
    else r = fail(bound.error());
  }
  if (pos) {
    x.XTestFakeKeyEvent(d, pos->keycode, True, CurrentTime);
    x.XTestFakeKeyEvent(d, pos->keycode, False, CurrentTime);
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) x.XTestFakeKeyEvent(d, *it, False, CurrentTime);
  auto synced = sync("press keys");
  return r ? synced : r;
}

}  // namespace ostrel::plugins::remotedesktop
