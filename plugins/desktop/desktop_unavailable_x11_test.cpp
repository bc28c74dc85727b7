// The desktop plugin (installed from its signed package) on machines
// without a usable X11 desktop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "plugins/common/installed_testing.h"

namespace ostrel::plugins::remotedesktop {
namespace {

using namespace plugins::testsupport;

TEST(DesktopPluginTest, UnavailableWithoutAnX11Display) {
  struct Case {
    const char* name;
    const char* display;
    const char* wayland;
    const char* reason;
  };
  const Case cases[] = {
      {"no display", nullptr, nullptr, "no display"},
      {"Wayland", ":0", "wayland-0", "Wayland"},
      {"display not there", ":4242", nullptr, "cannot open display :4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plugin process takes the environment when it starts.
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    InstalledPlugins plugins{"desktop"};
    Reply r = plugins.execute(op("computer.capture"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "desktop_unavailable");
    EXPECT_NE(r.capture_error.find(c.reason), std::string::npos) << r.capture_error;
    EXPECT_FALSE(r.frame);

    // Input quotes a frame, which no capture made.
    Command click = op("computer.click");
    click.frame = testcontrolwire::NewID();
    r = plugins.execute(click);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "frame_expired");
  }
}

}  // namespace
}  // namespace ostrel::plugins::remotedesktop
