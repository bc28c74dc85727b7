#include <cstdlib>
#include <string_view>

#include "plugins/common/display.h"

namespace ostrel::plugins {

namespace {
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

DisplayServer currentDisplayServer() {
  if (!env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland") return DisplayServer::wayland;
  if (!env("DISPLAY").empty()) return DisplayServer::x11;
  return DisplayServer::none;
}

}  // namespace ostrel::plugins
