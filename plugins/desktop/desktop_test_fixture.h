// What the desktop plugin's tests on a real screen share, whatever the
// screen: decoding a frame, the test window, the installed plugins and
// commands that quote a screen pixel in a frame's coordinates. The tests
// themselves (desktop_xvfb_test.cpp, desktop_windows_test.cpp) give the
// screen's geometry.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/common/installed_testing.h"
#include "plugins/desktop/test_window.h"

namespace ostrel::plugins::remotedesktop::testing {

struct Rgb {
  int r, g, b;
};

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

// The RGB pixels of a JPEG frame; empty when it does not decode.
inline Decoded decode(const crypto::Bytes& jpeg) {
  Decoded out;
  tjhandle h = tjInitDecompress();
  int sub, space;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &out.width, &out.height, &sub, &space) == 0) {
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0) {
      out = {};
    }
  }
  tjDestroy(h);
  return out;
}

class DesktopTest : public ::testing::Test {
 protected:
  // scale: screen pixels per frame pixel of a standard capture.
  explicit DesktopTest(double scale) : scale_(scale) {}

  // A fresh frame, asserted.
  testcontrolwire::Frame capture() {
    plugins::testsupport::Reply r = plugins_.execute(plugins::testsupport::op("computer.capture"));
    EXPECT_TRUE(r.ok) << r.code << ": " << r.error;
    EXPECT_TRUE(r.frame);
    return r.frame ? *r.frame : testcontrolwire::Frame{};
  }

  // The command name on frame at the centre of screen pixel (sx, sy), in
  // frame pixels.
  plugins::testsupport::Command at(const char* name, const std::string& frame, int sx = 0, int sy = 0) {
    plugins::testsupport::Command c = plugins::testsupport::op(name);
    c.frame = frame;
    c.x = (sx + 0.5) / scale_;
    c.y = (sy + 0.5) / scale_;
    return c;
  }

  const double scale_;
  // Red, green, blue and yellow quadrants at (200, 150), 800 x 600.
  TestWindow window_{200, 150, 800, 600, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00}};
  plugins::testsupport::InstalledPlugins plugins_{"desktop", "system"};
};

}  // namespace ostrel::plugins::remotedesktop::testing
