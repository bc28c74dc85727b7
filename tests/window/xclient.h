// A minimal X11 client for the window tests: find a program's top-level
// window, tell whether it is shown, and ask it to close the way a window
// manager does (WM_DELETE_WINDOW). Kept apart from the tests because Xlib's
// macros (None, Bool, Status) collide with other headers.
//
// Thread safety: one XClient per thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace ostrel::windowtest {

class XClient {
 public:
  // Connects to $DISPLAY; ok() tells whether that worked.
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The top-level window of process pid titled title (UTF-8), or 0.
  unsigned long find(pid_t pid, const std::string& title);
  // Whether the window is mapped and viewable.
  bool viewable(unsigned long window);
  // Sends WM_DELETE_WINDOW, the close request of a window manager.
  void requestClose(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace ostrel::windowtest
