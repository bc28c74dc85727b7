// The desktop plugin (installed from its signed package, run through the
// real plugin manager) on a virtual 1920 x 1080 X server, against a test
// window that shows known colours and records the input it receives. The
// system plugin's view of the same display is checked here too.
#include <gtest/gtest.h>

#include <cstdlib>

#include "plugins/desktop/desktop_test_fixture.h"

namespace ostrel::plugins::remotedesktop {
namespace {

using namespace plugins::testsupport;
using testing::decode;
using testing::Decoded;
using testing::DesktopTest;
using testing::Rgb;

constexpr int kScreenW = 1920, kScreenH = 1080;
constexpr double kScale = 1920.0 / 1600.0;  // screen pixels per frame pixel

class DesktopXTest : public DesktopTest {
 protected:
  DesktopXTest() : DesktopTest(kScale) {}
  static void SetUpTestSuite() {
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ASSERT_TRUE(window_.ok());
  }
};

TEST_F(DesktopXTest, CaptureShowsTheScreenScaledToTheFrame) {
  int64_t before = Clock::real().nowMillis();
  Reply r = plugins_.execute(op("computer.capture"));
  Decoded img;
  ASSERT_NO_FATAL_FAILURE(checkCapture(r, before, kScreenW, kScreenH, 1600, 900, &img));
  // Outside the window: not one of its colours (the root is black here).
  Rgb outside = img.at(static_cast<int>(1500 / kScale), static_cast<int>(900 / kScale));
  EXPECT_LT(outside.r + outside.g + outside.b, 3 * 40);
}

// A cheaper frame when asked: smaller bounds and a draft quality. Input
// quoting it maps through its own scale.
TEST_F(DesktopXTest, CaptureAsksForSmallerAndDraftFrames) {
  Reply standard = plugins_.execute(op("computer.capture"));
  ASSERT_TRUE(standard.ok && standard.frame) << standard.code << ": " << standard.error;

  Command small = op("computer.capture");
  small.viewport_width = 800;
  small.viewport_height = 600;
  small.action = "draft";
  Reply r = plugins_.execute(small);
  ASSERT_TRUE(r.ok && r.frame) << r.code << ": " << r.error;
  EXPECT_EQ(r.frame->width, 800);
  EXPECT_EQ(r.frame->height, 450);
  EXPECT_LT(r.frame->data.size(), standard.frame->data.size() / 2);
  Decoded img = decode(r.frame->data);
  ASSERT_EQ(img.width, 800);
  ASSERT_EQ(img.height, 450);
  Rgb red = img.at(400 * 800 / kScreenW, 300 * 450 / kScreenH);
  EXPECT_NEAR(red.r, 255, 32);
  EXPECT_NEAR(red.g + red.b, 0, 48);

  // Draft quality alone keeps the size and costs fewer bytes.
  Command draft = op("computer.capture");
  draft.action = "draft";
  Reply d = plugins_.execute(draft);
  ASSERT_TRUE(d.ok && d.frame) << d.code << ": " << d.error;
  EXPECT_EQ(d.frame->width, 1600);
  EXPECT_LT(d.frame->data.size(), standard.frame->data.size());

  window_.presses.clear();
  Command click = op("computer.click");
  click.frame = r.frame->id;
  click.x = (437 + 0.5) * 800 / kScreenW;
  click.y = (389 + 0.5) * 450 / kScreenH;
  Reply clicked = plugins_.execute(click);
  ASSERT_TRUE(clicked.ok) << clicked.code << ": " << clicked.error;
  EXPECT_EQ(InstalledPlugins::data(clicked)["x"], 437);
  EXPECT_EQ(InstalledPlugins::data(clicked)["y"], 389);
  ASSERT_TRUE(window_.waitFor([&] { return !window_.presses.empty(); }));
  EXPECT_EQ(window_.presses[0].x, 437);
  EXPECT_EQ(window_.presses[0].y, 389);

  Command bad = op("computer.capture");
  bad.action = "fast";
  Reply refused = plugins_.execute(bad);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, "bad_request");
  EXPECT_FALSE(refused.frame);
}

TEST_F(DesktopXTest, PointerCommandsLandOnTheMappedPixel) {
  std::string frame = capture().id;
  struct Case {
    const char* name;
    const char* action;
    int sx, sy;
    std::vector<unsigned> buttons;
  };
  const Case cases[] = {
      {"left", "", 437, 389, {1}},
      {"left named", "left", 201, 151, {1}},
      {"right", "right", 998, 748, {3}},
      {"double", "double", 600, 450, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_.presses.clear();
    Command cmd = at("computer.click", frame, c.sx, c.sy);
    cmd.action = c.action;
    Reply r = plugins_.execute(cmd);
    ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
    EXPECT_EQ(InstalledPlugins::data(r)["x"], c.sx);
    ASSERT_TRUE(window_.waitFor([&] { return window_.presses.size() >= c.buttons.size(); }));
    for (size_t i = 0; i < c.buttons.size(); i++) {
      EXPECT_EQ(window_.presses[i].x, c.sx);
      EXPECT_EQ(window_.presses[i].y, c.sy);
      EXPECT_EQ(window_.presses[i].button, c.buttons[i]);
    }
  }

  // Wheel: 360 units down are three steps, a small amount left is one.
  window_.presses.clear();
  Command scroll = at("computer.scroll", frame, 500, 400);
  scroll.scroll_y = 360;
  scroll.scroll_x = -10;
  Reply r = plugins_.execute(scroll);
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  ASSERT_TRUE(window_.waitFor([&] { return window_.presses.size() >= 4; }));
  std::vector<unsigned> buttons;
  for (const auto& p : window_.presses) buttons.push_back(p.button);
  EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 5, 6}));

  // A move alone, then a click elsewhere: only the click is a press.
  window_.presses.clear();
  r = plugins_.execute(at("computer.move", frame, 300, 200));
  ASSERT_TRUE(r.ok) << r.error;
  r = plugins_.execute(at("computer.click", frame, 301, 202));
  ASSERT_TRUE(window_.waitFor([&] { return !window_.presses.empty(); }));
  EXPECT_EQ(window_.presses.size(), 1u);
}

TEST_F(DesktopXTest, TextAndKeysArriveInTheFocusedWindow) {
  window_.focus();
  std::string frame = capture().id;
  const std::string text = "Hello, World! ~ 中文输入 你好🙂😀\n";
  Command c = at("computer.text", frame);
  c.text = text;
  Reply r = plugins_.execute(c);
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  std::u32string want = U"Hello, World! ~ 中文输入 你好🙂😀\n";
  EXPECT_TRUE(window_.waitFor([&] { return window_.typed.size() >= want.size(); }));
  EXPECT_EQ(window_.typed, want);

  // Typing the same characters again reuses their bindings.
  window_.typed.clear();
  c.text = "你好";
  ASSERT_TRUE(plugins_.execute(c).ok);
  EXPECT_TRUE(window_.waitFor([&] { return window_.typed.size() >= 2; }));
  EXPECT_EQ(window_.typed, U"你好");

  struct Case {
    const char* key;
    unsigned long keysym;
    unsigned modifiers;
  };
  const unsigned shift = 1 << 0, ctrl = 1 << 2, alt = 1 << 3, super = 1 << 6;  // Shift, Control, Mod1, Mod4
  const Case cases[] = {
      {"Enter", 0xff0d, 0},       {"Ctrl+A", 'a', ctrl},           {"Ctrl+Shift+Escape", 0xff1b, ctrl | shift},
      {"Alt+F4", 0xffc1, alt},    {"Win+F12", 0xffc9, super},      {"ArrowDown", 0xff54, 0},
      {"Space", ' ', 0},          {"Ctrl+Alt+Delete", 0xffff, ctrl | alt}, {"Shift+Tab", 0xff09, shift},
      {"9", '9', 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    window_.keys.clear();
    Command key = at("computer.key", frame);
    key.key = k.key;
    r = plugins_.execute(key);
    ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
    ASSERT_TRUE(window_.waitFor([&] { return !window_.keys.empty(); }));
    EXPECT_EQ(window_.keys[0].keysym, k.keysym);
    EXPECT_EQ(window_.keys[0].modifiers, k.modifiers);
  }
}

TEST_F(DesktopXTest, RefusesUnknownFramesAndALockedScreen) {
  Command click = at("computer.click", testcontrolwire::NewID(), 400, 300);
  Reply r = plugins_.execute(click);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "frame_expired");

  ASSERT_TRUE(window_.grabKeyboard(true));
  r = plugins_.execute(op("computer.capture"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "desktop_unavailable");
  EXPECT_NE(r.capture_error.find("locked"), std::string::npos) << r.capture_error;
  window_.grabKeyboard(false);
  EXPECT_TRUE(plugins_.execute(op("computer.capture")).ok);
}

TEST_F(DesktopXTest, SystemPluginSeesTheDisplay) {
  Reply r = plugins_.execute(op("computer.info"));
  ASSERT_TRUE(r.ok) << r.error;
  auto d = InstalledPlugins::data(r);
  EXPECT_EQ(d["display"]["server"], "x11");
  ASSERT_EQ(d["display"]["screens"].size(), 1u);
  EXPECT_EQ(d["display"]["screens"][0]["width"], kScreenW);
  EXPECT_EQ(d["display"]["screens"][0]["height"], kScreenH);
}

}  // namespace
}  // namespace ostrel::plugins::remotedesktop
