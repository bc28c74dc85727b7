// Which display server this session uses, from the session's environment.
//
// Thread safety: pure (reads the environment).
#pragma once

#include <string>

namespace ostrel::plugins {

enum class DisplayServer { none, x11, wayland };

// "x11", "wayland" or "none".
const char* displayServerName(DisplayServer s);

// Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says "wayland"
// (its X11 compatibility server sees only X clients, so it does not count as
// X11); else X11 when DISPLAY is set; else none.
DisplayServer currentDisplayServer();

}  // namespace ostrel::plugins
