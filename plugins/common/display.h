// Which display server this session uses, from the session's environment.
//
// Thread safety: pure (reads the environment or the process's window station).
#pragma once

#include <string>

namespace ostrel::plugins {

enum class DisplayServer { none, x11, wayland, windows };

// "x11", "wayland", "windows" or "none".
const char* displayServerName(DisplayServer s);

// Linux (display_linux.cpp): Wayland when WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE says "wayland" (its X11 compatibility server sees only X
// clients, so it does not count as X11); else X11 when DISPLAY is set; else
// none. Windows (display_windows.cpp): windows when the process runs in the
// interactive window station (the user's desktop), else none (a service).
DisplayServer currentDisplayServer();

}  // namespace ostrel::plugins
