#include "tests/window/xclient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace ostrel::windowtest {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

bool property(Display* d, Window w, Atom name, Atom type, std::vector<unsigned char>& out, int& format) {
  Atom actual = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &actual, &format, &items, &after, &data) != Success ||
      !data) {
    return false;
  }
  size_t bytes = format == 32 ? items * sizeof(long) : items * static_cast<size_t>(format / 8);
  out.assign(data, data + bytes);
  XFree(data);
  return actual == type;
}

// Errors from windows that vanish between listing and asking are expected.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XClient::XClient() {
  display_ = XOpenDisplay(nullptr);
  if (display_) XSetErrorHandler(ignoreErrors);
}

XClient::~XClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

unsigned long XClient::find(pid_t pid, const std::string& title) {
  Display* d = dpy(display_);
  Atom netPid = XInternAtom(d, "_NET_WM_PID", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<Window> queue{DefaultRootWindow(d)};
  // Breadth-first over two levels: top-level windows and, under a
  // reparenting window manager, their frames' children.
  for (int depth = 0; depth < 3 && !queue.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : queue) {
      Window root = 0, up = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, parent, &root, &up, &children, &n)) continue;
      for (unsigned int i = 0; i < n; ++i) {
        Window w = children[i];
        next.push_back(w);
        std::vector<unsigned char> value;
        int format = 0;
        if (!property(d, w, netPid, XA_CARDINAL, value, format) || format != 32 || value.size() < sizeof(long)) continue;
        if (static_cast<pid_t>(*reinterpret_cast<long*>(value.data())) != pid) continue;
        if (!property(d, w, netName, utf8, value, format)) continue;
        if (std::string(value.begin(), value.end()) == title) {
          XFree(children);
          return w;
        }
      }
      if (children) XFree(children);
    }
    queue = std::move(next);
  }
  return 0;
}

bool XClient::viewable(unsigned long window) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy(display_), window, &attrs)) return false;
  return attrs.map_state == IsViewable;
}

void XClient::requestClose(unsigned long window) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace ostrel::windowtest
