// First-party plugin benchmark, through the real plugin manager with the
// plugins installed from the built, signed catalog.
//
// Capture (needs an X display, e.g. xvfb-run -s "-screen 0 1920x1080x24"):
// computer.capture of the whole screen, showing a busy desktop-like picture,
// scaled to 1600 x 900 and answered as a JPEG frame, p50 over 100 captures
// through Execute. Floors, in the same run: TurboJPEG compressing the whole
// 1920 x 1080 grab alone (what making a JPEG of this screen costs), and
// TurboJPEG compressing the already-scaled pixels alone (the grab and scaling
// are reported beside it). Target: p50 < 25 ms and <= 1.5x TurboJPEG alone.
// The lower-cost capture a caller can ask for (viewport bounds 800 x 450,
// action "draft") is timed beside it.
//
// Before the frame decoder scanned the image (2-core pin, load 4-5): p50
// 14.7 ms, 5.1x the scaled floor; reply decode 4.8 ms, reply encode 1.4 ms,
// scaling 3.1 ms. After (load 5-8): p50 5.7-6.5 ms, 1.32-1.45x TurboJPEG on
// the grab (4.3-4.5 ms), 2.0-2.2x on the scaled pixels; decode and encode
// 0.15 ms each, scaling 1.1 ms; the 800 x 450 draft 2.7-2.9 ms.
//
// Exec: computer.exec of /bin/true through Execute with the programs plugin
// running: p50 round trip.
//
// Usage: plugins_bench [captures, default 100] [execs, default 300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/plugin/manager.h"
#include "plugins/desktop/image.h"
#include "plugins/desktop/jpeg.h"
#include "plugins/desktop/screen.h"
#include "plugins/desktop/test_window.h"
#include "testing/release_fixture.h"

namespace {

using Steady = std::chrono::steady_clock;
namespace plugin = ostrel::plugin;
namespace tcw = ostrel::testcontrolwire;
namespace remotedesktop = ostrel::plugins::remotedesktop;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plugins_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void install(plugin::Manager& m, const std::string& id) {
  std::string dir = OSTREL_PLUGIN_CATALOG;
  auto catalog = ostrel::json::parse(readFile(dir + "/catalog.json"));
  if (!catalog) die("no catalog in " + dir);
  for (const auto& entry : (*catalog)["packages"]) {
    auto pkg = plugin::packageFromJson(entry);
    if (!pkg || pkg->ID != id) continue;
    if (auto r = m.Install(*pkg, readFile(dir + "/" + pkg->Build.Name)); !r) die("install: " + r.error().text());
    if (auto r = m.Enable(id, true); !r) die("enable: " + r.error().text());
    return;
  }
  die("no package " + id);
}

tcw::Command command(const char* op) {
  tcw::Command c;
  c.id = tcw::NewID();
  c.op = op;
  return c;
}

// A busy picture: gradients, many windows' worth of flat rectangles and
// patches of fine detail standing in for text.
std::vector<uint32_t> desktopPicture(int w, int h) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      px[static_cast<size_t>(y) * w + x] = (static_cast<uint32_t>(x * 255 / w) << 16) | (static_cast<uint32_t>(y * 255 / h) << 8) | 0x60;
  std::mt19937 rng(7);
  for (int i = 0; i < 60; i++) {
    int rw = 100 + static_cast<int>(rng() % 700), rh = 80 + static_cast<int>(rng() % 500);
    int rx = static_cast<int>(rng() % (w - rw)), ry = static_cast<int>(rng() % (h - rh));
    uint32_t c = rng() & 0xFFFFFF;
    for (int y = ry; y < ry + rh; y++)
      for (int x = rx; x < rx + rw; x++) px[static_cast<size_t>(y) * w + x] = c;
    // "Text": rows of dark glyph-sized specks inside the window.
    for (int ty = ry + 10; ty + 10 < ry + rh; ty += 16)
      for (int tx = rx + 8; tx + 6 < rx + rw; tx += 7)
        for (int k = 0; k < 12; k++)
          if (rng() % 3 == 0) px[static_cast<size_t>(ty + k % 10) * w + tx + k % 6] = 0x101010;
  }
  return px;
}

void benchExec(int runs) {
  ostrel::testing::TempDir tmp;
  auto m = plugin::NewManager(tmp.file("plugins"));
  if (!m) die(m.error().text());
  install(**m, "programs");
  auto bg = ostrel::Context::background();
  auto exec = [] {
    tcw::Command c = command("computer.exec");
    c.computer = tcw::ComputerCommand{"/bin/true", {}, "/", 0};
    return c;
  };
  if (!(*m)->Execute(bg, "a", "s", exec()).ok) die("first exec failed");
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto c = exec();
    auto start = Steady::now();
    auto r = (*m)->Execute(bg, "a", "s", c);
    t.push_back(ms(Steady::now() - start));
    if (!r.ok) die("exec: " + r.error);
  }
  std::printf("computer.exec /bin/true through Execute (warm plugin): p50 %.2f ms, p90 %.2f ms over %d\n",
              percentile(t, 0.5), percentile(t, 0.9), runs);
}

void benchCapture(int runs) {
  if (!std::getenv("DISPLAY")) {
    std::printf("capture: skipped (no DISPLAY; run under xvfb-run -s \"-screen 0 1920x1080x24\")\n");
    return;
  }
  remotedesktop::Screen screen;
  if (auto r = screen.available(); !r) die(r.error().text());
  auto [w, h] = screen.size();
  remotedesktop::testing::TestWindow window(0, 0, w, h, {0, 0, 0, 0});
  if (!window.ok()) die("test window");
  window.paint(desktopPicture(w, h));

  ostrel::testing::TempDir tmp;
  auto m = plugin::NewManager(tmp.file("plugins"));
  if (!m) die(m.error().text());
  install(**m, "desktop");
  auto bg = ostrel::Context::background();
  if (!(*m)->Execute(bg, "a", "s", command("computer.capture")).ok) die("first capture failed");
  std::vector<double> full, cheap;
  size_t bytes = 0, cheapBytes = 0;
  int64_t fw = 0, fh = 0;
  for (int i = 0; i < runs; i++) {
    auto c = command("computer.capture");
    auto start = Steady::now();
    auto r = (*m)->Execute(bg, "a", "s", c);
    full.push_back(ms(Steady::now() - start));
    if (!r.ok || !r.frame) die("capture: " + r.error);
    bytes = r.frame->data.size();
    fw = r.frame->width;
    fh = r.frame->height;
  }

  for (int i = 0; i < runs; i++) {
    auto c = command("computer.capture");
    c.viewport_width = 800;
    c.viewport_height = 450;
    c.action = "draft";
    auto start = Steady::now();
    auto r = (*m)->Execute(bg, "a", "s", c);
    cheap.push_back(ms(Steady::now() - start));
    if (!r.ok || !r.frame) die("draft capture: " + r.error);
    cheapBytes = r.frame->data.size();
  }

  // The same work in parts, in this process.
  std::vector<double> grab, scaling, encode, encodeFull;
  remotedesktop::Image scaled;
  remotedesktop::Encoder enc;
  auto [sw, sh] = remotedesktop::frameSize(w, h);
  for (int i = 0; i < runs; i++) {
    auto t0 = Steady::now();
    auto shot = screen.capture();
    auto t1 = Steady::now();
    if (!shot) die(shot.error().text());
    remotedesktop::scale(*shot, sw, sh, scaled);
    auto t2 = Steady::now();
    auto jpeg = enc.encode(scaled.view());
    auto t3 = Steady::now();
    if (!jpeg) die(jpeg.error().text());
    auto whole = enc.encode(*shot);
    auto t4 = Steady::now();
    if (!whole) die(whole.error().text());
    encodeFull.push_back(ms(t4 - t3));
    grab.push_back(ms(t1 - t0));
    scaling.push_back(ms(t2 - t1));
    encode.push_back(ms(t3 - t2));
  }
  // The reply's way through the wire codecs (the plugin encodes it, the
  // manager decodes it): base64 and JSON of the frame.
  std::vector<double> encodeReply, decodeReply;
  {
    auto jpeg = enc.encode(scaled.view());
    tcw::Reply r;
    r.id = tcw::NewID();
    r.ok = true;
    r.frame = tcw::Frame{tcw::NewID(), sw, sh, 1, "image/jpeg", std::move(*jpeg)};
    for (int i = 0; i < runs; i++) {
      auto t0 = Steady::now();
      auto line = tcw::Encode(r);
      auto t1 = Steady::now();
      auto back = tcw::DecodeReply(*line);
      auto t2 = Steady::now();
      if (!back) die("decode reply: " + back.error().text());
      encodeReply.push_back(ms(t1 - t0));
      decodeReply.push_back(ms(t2 - t1));
    }
  }
  double p50 = percentile(full, 0.5), floor = percentile(encode, 0.5), floorFull = percentile(encodeFull, 0.5);
  std::printf("computer.capture %dx%d -> %lldx%lld JPEG (%zu bytes) through Execute: p50 %.2f ms, p90 %.2f ms over %d\n",
              w, h, static_cast<long long>(fw), static_cast<long long>(fh), bytes, p50, percentile(full, 0.9), runs);
  std::printf("  TurboJPEG alone on the %dx%d grab: p50 %.2f ms; ratio %.2fx (target < 25 ms, <= 1.5x)\n", w, h,
              floorFull, p50 / floorFull);
  std::printf("  TurboJPEG alone on the scaled pixels: p50 %.2f ms; ratio %.2fx\n", floor, p50 / floor);
  std::printf("  lower-cost capture (bounds 800x450, draft quality, %zu bytes): p50 %.2f ms, p90 %.2f ms\n", cheapBytes,
              percentile(cheap, 0.5), percentile(cheap, 0.9));
  std::printf("  parts in-process: XShm grab p50 %.2f ms, scaling p50 %.2f ms, reply encode p50 %.2f ms, "
              "reply decode p50 %.2f ms\n",
              percentile(grab, 0.5), percentile(scaling, 0.5), percentile(encodeReply, 0.5),
              percentile(decodeReply, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  int captures = argc > 1 ? std::atoi(argv[1]) : 100;
  int execs = argc > 2 ? std::atoi(argv[2]) : 300;
  if (captures <= 0 || execs <= 0) die("usage: plugins_bench [captures] [execs]");
  benchCapture(captures);
  benchExec(execs);
  return 0;
}
