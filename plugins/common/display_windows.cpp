#include <windows.h>

#include "plugins/common/display.h"

namespace ostrel::plugins {

DisplayServer currentDisplayServer() {
  // Only the interactive window station (WinSta0) is visible; services and
  // other non-interactive sessions have a desktop nobody sees and no input.
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (!station || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return DisplayServer::none;
  }
  return (flags.dwFlags & WSF_VISIBLE) ? DisplayServer::windows : DisplayServer::none;
}

}  // namespace ostrel::plugins
