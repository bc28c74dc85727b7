#include "plugins/common/display.h"

namespace ostrel::plugins {

const char* displayServerName(DisplayServer s) {
  switch (s) {
    case DisplayServer::x11:
      return "x11";
    case DisplayServer::wayland:
      return "wayland";
    case DisplayServer::windows:
      return "windows";
    case DisplayServer::none:
      break;
  }
  return "none";
}

}  // namespace ostrel::plugins
