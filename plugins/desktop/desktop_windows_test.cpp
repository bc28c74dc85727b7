// The desktop plugin (installed from its signed package, run through the
// real plugin manager) under Wine on a virtual 1280 x 800 X server, against a
// Win32 test window that shows known colours, records the input it receives
// and has an edit box for typed text. The system plugin's view of the same
// desktop is checked here too.
//
// Under Wine the capture takes the GDI path (Wine offers no desktop
// duplication), and SendInput reaches Wine's own windows only.
#include <gtest/gtest.h>
#include <windows.h>

#include "plugins/desktop/desktop_test_fixture.h"

namespace ostrel::plugins::remotedesktop {
namespace {

using namespace plugins::testsupport;
using testing::decode;
using testing::Decoded;
using testing::DesktopTest;
using testing::Rgb;

constexpr int kScreenW = 1280, kScreenH = 800;

// The frame is the screen's size here: frame pixel = screen pixel. The edit
// box lies in the test window's bottom right quadrant, at (620, 670) to
// (980, 730).
class DesktopWineTest : public DesktopTest {
 protected:
  DesktopWineTest() : DesktopTest(1.0) {}
  void SetUp() override {
    ASSERT_TRUE(window_.ok());
    ASSERT_EQ(::GetSystemMetrics(SM_CXVIRTUALSCREEN), kScreenW) << "run under xvfb_wine.sh";
    ASSERT_EQ(::GetSystemMetrics(SM_CYVIRTUALSCREEN), kScreenH);
  }
};

TEST_F(DesktopWineTest, CaptureShowsTheScreen) {
  int64_t before = Clock::real().nowMillis();
  Reply r = plugins_.execute(op("computer.capture"));
  Decoded img;
  // The largest frame fits the screen as it is.
  ASSERT_NO_FATAL_FAILURE(checkCapture(r, before, kScreenW, kScreenH, kScreenW, kScreenH, &img));

  // A change on the screen shows in the next capture: a grey window.
  window_.paint(std::vector<uint32_t>(800 * 600, 0x808080));
  Decoded again = decode(capture().data);
  ASSERT_EQ(again.width, kScreenW);
  Rgb grey = again.at(400, 300);
  EXPECT_NEAR(grey.r, 128, 24);
  EXPECT_NEAR(grey.g, 128, 24);
  EXPECT_NEAR(grey.b, 128, 24);
}

TEST_F(DesktopWineTest, PointerCommandsLandOnTheMappedPixel) {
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
      {"right", "right", 998, 648, {3}},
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
    EXPECT_EQ(InstalledPlugins::data(r)["y"], c.sy);
    ASSERT_TRUE(window_.waitFor([&] { return window_.presses.size() >= c.buttons.size(); }));
    ASSERT_EQ(window_.presses.size(), c.buttons.size());
    for (size_t i = 0; i < c.buttons.size(); i++) {
      EXPECT_NEAR(window_.presses[i].x, c.sx, 2);
      EXPECT_NEAR(window_.presses[i].y, c.sy, 2);
      EXPECT_EQ(window_.presses[i].button, c.buttons[i]);
    }
  }

  // Wheel: 360 units down are three notches, a small amount left is one.
  window_.focus();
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
  ASSERT_TRUE(window_.waitFor([&] {
    POINT p;
    return ::GetCursorPos(&p) && std::abs(p.x - 300) <= 2 && std::abs(p.y - 200) <= 2;
  }));
  r = plugins_.execute(at("computer.click", frame, 301, 202));
  ASSERT_TRUE(window_.waitFor([&] { return !window_.presses.empty(); }));
  EXPECT_EQ(window_.presses.size(), 1u);
}

TEST_F(DesktopWineTest, TextAndKeysArriveInTheFocusedEditBox) {
  window_.focus();
  std::string frame = capture().id;
  Command c = at("computer.text", frame);
  c.text = "hello ostrel 你好";
  Reply r = plugins_.execute(c);
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  std::u32string want = U"hello ostrel 你好";
  EXPECT_TRUE(window_.waitFor([&] { return window_.text().size() >= want.size(); }));
  EXPECT_EQ(window_.text(), want);

  // Characters beyond the basic plane (surrogate pairs) and line breaks,
  // "\r\n" typed as one.
  c.text = "\r\n🙂 ~\n";
  ASSERT_TRUE(plugins_.execute(c).ok);
  want += U"\n🙂 ~\n";
  EXPECT_TRUE(window_.waitFor([&] { return window_.text().size() >= want.size(); }));
  EXPECT_EQ(window_.text(), want);

  struct Case {
    const char* key;
    unsigned long vk;
    unsigned modifiers;
  };
  const unsigned shift = 1 << 0, ctrl = 1 << 2, alt = 1 << 3, super = 1 << 6;  // the X state bits the window records
  const Case cases[] = {
      {"Enter", VK_RETURN, 0},
      {"Ctrl+A", 'A', ctrl},
      {"Ctrl+Shift+Escape", VK_ESCAPE, ctrl | shift},
      {"Alt+F4", VK_F4, alt},
      {"ArrowDown", VK_DOWN, 0},
      {"Space", VK_SPACE, 0},
      {"Ctrl+Alt+Delete", VK_DELETE, ctrl | alt},
      {"Shift+Tab", VK_TAB, shift},
      {"9", '9', 0},
      {"F12", VK_F12, 0},
      {"Home", VK_HOME, 0},
      {"Backspace", VK_BACK, 0},
      {"Win+F12", VK_F12, super},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    window_.keys.clear();
    Command key = at("computer.key", frame);
    key.key = k.key;
    r = plugins_.execute(key);
    ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
    ASSERT_TRUE(window_.waitFor([&] { return !window_.keys.empty(); }));
    EXPECT_EQ(window_.keys[0].keysym, k.vk);
    EXPECT_EQ(window_.keys[0].modifiers, k.modifiers);
  }
  // Every modifier was let go again.
  EXPECT_TRUE(window_.waitFor([] {
    return !(::GetKeyState(VK_SHIFT) & 0x8000) && !(::GetKeyState(VK_CONTROL) & 0x8000) &&
           !(::GetKeyState(VK_MENU) & 0x8000);
  }));
}

TEST_F(DesktopWineTest, RefusesUnknownFrames) {
  Reply r = plugins_.execute(at("computer.click", testcontrolwire::NewID(), 400, 300));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "frame_expired");
}

TEST_F(DesktopWineTest, SystemPluginSeesTheDesktop) {
  Reply r = plugins_.execute(op("computer.info"));
  ASSERT_TRUE(r.ok) << r.error;
  auto d = InstalledPlugins::data(r);
  EXPECT_EQ(d["display"]["server"], "windows");
  ASSERT_EQ(d["display"]["screens"].size(), 1u);
  EXPECT_EQ(d["display"]["screens"][0]["width"], kScreenW);
  EXPECT_EQ(d["display"]["screens"][0]["height"], kScreenH);
}

}  // namespace
}  // namespace ostrel::plugins::remotedesktop
