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

  // Checks the standard capture r, taken no earlier than before (ms), of a
  // screenW x screenH screen in a frameW x frameH frame: the frame, the
  // screen's size, and the test window's colours where the window is; img
  // receives the decoded frame.
  void checkCapture(const plugins::testsupport::Reply& r, int64_t before, int screenW, int screenH, int frameW,
                    int frameH, Decoded* img) {
    ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
    ASSERT_TRUE(r.frame);
    const auto& f = *r.frame;
    EXPECT_TRUE(testcontrolwire::ValidID(f.id));
    EXPECT_EQ(f.width, frameW);
    EXPECT_EQ(f.height, frameH);
    EXPECT_EQ(f.mime, "image/jpeg");
    EXPECT_GE(f.at, before);
    EXPECT_LE(f.at, Clock::real().nowMillis());
    auto d = plugins::testsupport::InstalledPlugins::data(r);
    EXPECT_EQ(d["screen"]["width"], screenW);
    EXPECT_EQ(d["screen"]["height"], screenH);

    *img = decode(f.data);
    ASSERT_EQ(img->width, frameW);
    ASSERT_EQ(img->height, frameH);
    struct Probe {
      int sx, sy;  // screen pixel
      Rgb want;
    };
    const Probe probes[] = {
        {400, 300, {255, 0, 0}},   {800, 300, {0, 255, 0}}, {400, 600, {0, 0, 255}},
        {800, 600, {255, 255, 0}}, {210, 160, {255, 0, 0}}, {990, 740, {255, 255, 0}},
    };
    for (const auto& p : probes) {
      Rgb got = img->at(static_cast<int>(p.sx / scale_), static_cast<int>(p.sy / scale_));
      EXPECT_NEAR(got.r, p.want.r, 24) << p.sx << "," << p.sy;
      EXPECT_NEAR(got.g, p.want.g, 24) << p.sx << "," << p.sy;
      EXPECT_NEAR(got.b, p.want.b, 24) << p.sx << "," << p.sy;
    }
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
