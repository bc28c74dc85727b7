// Frames, scaling and keys on their own.
#include <gtest/gtest.h>
#include <X11/keysym.h>

#include "core/context/clock.h"
#include "plugins/desktop/capture.h"
#include "plugins/desktop/frames.h"
#include "plugins/desktop/image.h"
#include "plugins/desktop/jpeg.h"
#include "plugins/desktop/keys.h"

namespace ostrel::plugins::remotedesktop {
namespace {

TEST(FramesTest, ExpireAfterTenSecondsAndMapToTheScreen) {
  FakeClock clock;
  Frames frames(clock);
  frames.remember("a", {1.2, 1.2, 1920, 1080, clock.nowMillis()});
  clock.advance(std::chrono::milliseconds(9999));
  auto f = frames.find("a");
  ASSERT_TRUE(f);
  EXPECT_FALSE(frames.find("b"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(frames.find("a"));

  struct Case {
    double x, y;
    int sx, sy;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {(437 + 0.5) / 1.2, (389 + 0.5) / 1.2, 437, 389},  // a pixel's centre
      {1000, 600, 1200, 720},                            // whole products stay whole
      {1600, 900, 1919, 1079},                           // the far edges stay on screen
      {1599.99, 899.99, 1919, 1079},
  };
  FrameMap m{1.2, 1.2, 1920, 1080, 0};
  for (const auto& c : cases) {
    auto [sx, sy] = m.toScreen(c.x, c.y);
    EXPECT_EQ(sx, c.sx) << c.x;
    EXPECT_EQ(sy, c.sy) << c.y;
  }
}

TEST(ImageTest, FrameSizeKeepsTheAspectWithinBounds) {
  struct Case {
    int w, h, fw, fh;
  };
  const Case cases[] = {
      {1920, 1080, 1600, 900}, {1600, 1100, 1600, 1100}, {1280, 720, 1280, 720},
      {3840, 2160, 1600, 900}, {3000, 3000, 1100, 1100}, {5120, 1440, 1600, 450},
      {1024, 4096, 275, 1100},
  };
  for (const auto& c : cases) {
    auto [fw, fh] = frameSize(c.w, c.h);
    EXPECT_EQ(fw, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(fh, c.fh) << c.w << "x" << c.h;
  }
  // Smaller bounds asked by a capture; never above the largest frame.
  struct Bounded {
    int w, h, maxW, maxH, fw, fh;
  };
  const Bounded bounded[] = {
      {1920, 1080, 800, 1100, 800, 450}, {1920, 1080, 1600, 450, 800, 450},   {1920, 1080, 640, 480, 640, 360},
      {1280, 720, 1280, 720, 1280, 720}, {1920, 1080, 4000, 4000, 1600, 900}, {1920, 1080, 1, 1, 1, 1},
      {1920, 1080, 0, 0, 1, 1},
  };
  for (const auto& c : bounded) {
    auto [fw, fh] = frameSize(c.w, c.h, c.maxW, c.maxH);
    EXPECT_EQ(fw, c.fw) << c.maxW << "x" << c.maxH;
    EXPECT_EQ(fh, c.fh) << c.maxW << "x" << c.maxH;
  }
}

TEST(CaptureTest, RequestBoundsAndQuality) {
  struct Case {
    int64_t vw, vh;
    const char* action;
    bool ok;
    int maxW, maxH, quality;
  };
  const Case cases[] = {
      {0, 0, "", true, kMaxFrameWidth, kMaxFrameHeight, kJpegQuality},  // what every older caller sends
      {800, 0, "", true, 800, kMaxFrameHeight, kJpegQuality},
      {0, 300, "draft", true, kMaxFrameWidth, 300, kDraftJpegQuality},
      {640, 480, "draft", true, 640, 480, kDraftJpegQuality},
      {int64_t(1) << 40, 5000, "", true, kMaxFrameWidth, kMaxFrameHeight, kJpegQuality},
      {-1, 0, "", false, 0, 0, 0},
      {0, -5, "draft", false, 0, 0, 0},
      {0, 0, "Draft", false, 0, 0, 0},
      {0, 0, "fast", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    testcontrolwire::Command cmd;
    cmd.op = "computer.capture";
    cmd.viewport_width = c.vw;
    cmd.viewport_height = c.vh;
    cmd.action = c.action;
    auto r = captureRequest(cmd);
    ASSERT_EQ(r.has_value(), c.ok) << c.vw << "x" << c.vh << " " << c.action;
    if (!r) continue;
    EXPECT_EQ(r->maxWidth, c.maxW);
    EXPECT_EQ(r->maxHeight, c.maxH);
    EXPECT_EQ(r->quality, c.quality);
  }
}

TEST(ImageTest, ScalingKeepsBlocksOfColour) {
  // Blocks of 120 x 120 pixels in eight colours; the inside of every block
  // keeps its colour at both a small (1.2) and a large (2.4) reduction.
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00, 0x00FFFF, 0x808080};
  for (int factor : {1, 2}) {
    int w = 1920 * factor, h = 1080 * factor, block = 120 * factor;
    Image src;
    src.width = w;
    src.height = h;
    src.pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) src.pixels[static_cast<size_t>(y) * w + x] = colours[(x / block + 3 * (y / block)) % 8];
    Image out;
    scale(src.view(), 1600, 900, out);
    ASSERT_EQ(out.width, 1600);
    ASSERT_EQ(out.height, 900);
    for (int by = 0; by < 9; by++) {
      for (int bx = 0; bx < 16; bx++) {
        int cx = (bx * 100) + 50, cy = (by * 100) + 50;  // block centre in the frame
        EXPECT_EQ(out.pixels[static_cast<size_t>(cy) * 1600 + cx], colours[(bx + 3 * by) % 8])
            << "factor " << factor << " block " << bx << "," << by;
      }
    }
  }
}

TEST(KeysTest, CombinationsAndCharacters) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<Keysym> modifiers;
    Keysym key;
  };
  const Case cases[] = {
      {"Enter", true, {}, XK_Return},
      {"Ctrl+A", true, {XK_Control_L}, XK_a},
      {"Ctrl+Shift+Alt+Delete", true, {XK_Control_L, XK_Shift_L, XK_Alt_L}, XK_Delete},
      {"Win+F12", true, {XK_Super_L}, XK_F12},
      {"Space", true, {}, XK_space},
      {"7", true, {}, XK_7},
      {"Ctrl+Ctrl+x", true, {XK_Control_L, XK_Control_L}, XK_x},
      {"Ctrl+Shift+Alt+Win+A", false, {}, 0},
      {"Ctrl", false, {}, 0},
      {"F13", false, {}, 0},
      {"Ctrl+", false, {}, 0},
      {"", false, {}, 0},
      {"A+Ctrl", false, {}, 0},
      {"é", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto combo = parseKeyCombo(c.text);
    ASSERT_EQ(combo.has_value(), c.valid) << c.text;
    if (!combo) continue;
    EXPECT_EQ(combo->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(combo->key, c.key) << c.text;
  }

  EXPECT_EQ(decodeUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x99\x82"), U"a\u00E9\u4E2D\U0001F642");
  EXPECT_EQ(decodeUtf8("\xFF" "a\xE4\xB8"), U"\uFFFDa\uFFFD\uFFFD");
  EXPECT_EQ(keysymFor(U'a'), 'a');
  EXPECT_EQ(keysymFor(U'\u00E9'), 0xE9u);
  EXPECT_EQ(keysymFor(U'\u4E2D'), 0x01004E2Du);
  EXPECT_EQ(keysymFor(U'\n'), static_cast<Keysym>(XK_Return));
  EXPECT_EQ(keysymFor(U'\x01'), 0u);
}

}  // namespace
}  // namespace ostrel::plugins::remotedesktop
