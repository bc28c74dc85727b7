#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>

#include "plugins/desktop/test_window.h"

namespace ostrel::plugins::remotedesktop::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

bool isModifier(KeySym s) {
  return s == XK_Shift_L || s == XK_Shift_R || s == XK_Control_L || s == XK_Control_R || s == XK_Alt_L ||
         s == XK_Alt_R || s == XK_Super_L || s == XK_Super_R || s == XK_Meta_L || s == XK_Meta_R ||
         s == XK_ISO_Level3_Shift;
}

char32_t codePoint(KeySym s) {
  if (s == XK_Return) return U'\n';
  if (s == XK_Tab) return U'\t';
  if ((s >= 0x20 && s <= 0x7E) || (s >= 0xA0 && s <= 0xFF)) return static_cast<char32_t>(s);
  if ((s & 0xFF000000) == 0x01000000) return static_cast<char32_t>(s & 0x00FFFFFF);
  return 0;
}
}  // namespace

TestWindow::TestWindow(int x, int y, int w, int h, std::array<uint32_t, 4> colours)
    : w_(w), h_(h), colours_(colours) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0;
  a.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
  window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                          CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, window_);
  XSync(d, False);
  // Mapped and exposed: drawn from here on.
  bool exposed = false;
  waitFor([&] {
    XWindowAttributes wa;
    XGetWindowAttributes(d, window_, &wa);
    exposed = wa.map_state == IsViewable;
    return exposed;
  });
  draw();
}

TestWindow::~TestWindow() {
  if (display_) XCloseDisplay(dpy(display_));
}

void TestWindow::draw() {
  Display* d = dpy(display_);
  GC gc = XCreateGC(d, window_, 0, nullptr);
  int hw = w_ / 2, hh = h_ / 2;
  int xs[4] = {0, hw, 0, hw}, ys[4] = {0, 0, hh, hh};
  for (int i = 0; i < 4; i++) {
    XSetForeground(d, gc, colours_[i]);
    XFillRectangle(d, window_, gc, xs[i], ys[i], static_cast<unsigned>(hw), static_cast<unsigned>(hh));
  }
  XFreeGC(d, gc);
  XSync(d, False);
}

void TestWindow::paint(const std::vector<uint32_t>& pixels) {
  Display* d = dpy(display_);
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(const_cast<uint32_t*>(pixels.data())), static_cast<unsigned>(w_),
                             static_cast<unsigned>(h_), 32, 0);
  GC gc = XCreateGC(d, window_, 0, nullptr);
  XPutImage(d, window_, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
  XFreeGC(d, gc);
  img->data = nullptr;
  XDestroyImage(img);
  XSync(d, False);
}

std::u32string TestWindow::text() { return typed; }

void TestWindow::focus() {
  XSetInputFocus(dpy(display_), window_, RevertToParent, CurrentTime);
  XSync(dpy(display_), False);
}

bool TestWindow::grabKeyboard(bool grab) {
  Display* d = dpy(display_);
  bool ok = true;
  if (grab) {
    ok = XGrabKeyboard(d, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  } else {
    XUngrabKeyboard(d, CurrentTime);
  }
  XSync(d, False);
  return ok;
}

void TestWindow::handle(void* event) {
  XEvent& e = *static_cast<XEvent*>(event);
  switch (e.type) {
    case ButtonPress:
      presses.push_back({e.xbutton.x_root, e.xbutton.y_root, e.xbutton.button});
      break;
    case KeyPress: {
      KeySym plain = XLookupKeysym(&e.xkey, 0);
      if (isModifier(plain)) break;
      keys.push_back({plain, e.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)});
      char buf[32];
      KeySym sym = NoSymbol;
      XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      if (char32_t c = codePoint(sym)) typed.push_back(c);
      break;
    }
    case MappingNotify:
      XRefreshKeyboardMapping(&e.xmapping);
      break;
    case Expose:
      if (e.xexpose.count == 0 && window_) draw();
      break;
    default:
      break;
  }
}

bool TestWindow::waitFor(const std::function<bool()>& cond) {
  Display* d = dpy(display_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      handle(&e);
    }
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

}  // namespace ostrel::plugins::remotedesktop::testing
