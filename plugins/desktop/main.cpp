// The desktop plugin: computer.capture and the pointer and key commands
// (computer.move, .click, .scroll, .text, .key) on the desktop (screen.h).
//
// A capture is scaled to fit within 1600 x 1100 (or the smaller bounds the
// command asks for, capture.h), encoded as JPEG and answered as a frame; its
// scale is remembered for 10 s. Input commands quote a frame
// and give positions in its pixels, which are mapped to the screen's.
#include <algorithm>
#include <cmath>

#include "core/context/clock.h"
#include "core/errors/macros.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/plugin/author/author.h"
#include "plugins/desktop/capture.h"
#include "plugins/desktop/frames.h"
#include "plugins/desktop/image.h"
#include "plugins/desktop/jpeg.h"
#include "plugins/desktop/keys.h"
#include "plugins/desktop/screen.h"

namespace {

namespace author = ostrel::plugin::author;
namespace remotedesktop = ostrel::plugins::remotedesktop;
namespace json = ostrel::json;
using ostrel::testcontrolwire::Reply;

constexpr const char* kCodeUnavailable = "desktop_unavailable";
constexpr const char* kCodeExpired = "frame_expired";
constexpr const char* kCodeFailed = "desktop_error";
// One wheel step per notch of a Windows mouse wheel (WHEEL_DELTA); a smaller
// non-zero amount still scrolls one step.
constexpr double kWheelStep = 120;
constexpr int kMaxWheelSteps = 100;
constexpr int kReplyPipeSize = 1 << 20;

int wheelSteps(double amount) {
  if (amount == 0 || !std::isfinite(amount)) return 0;
  int n = static_cast<int>(std::lround(amount / kWheelStep));
  if (n == 0) n = amount > 0 ? 1 : -1;
  return std::clamp(n, -kMaxWheelSteps, kMaxWheelSteps);
}

class Plugin {
 public:
  Plugin() : frames_(ostrel::Clock::real()) {}

  Reply capture(const author::Request& r) {
    auto asked = remotedesktop::captureRequest(r.command);
    if (!asked) return author::failure(r, author::kCodeBadRequest, asked.error().text());
    if (auto why = ready(); !why) {
      Reply out = author::failure(r, kCodeUnavailable, why.error().text());
      out.capture_error = why.error().text();
      return out;
    }
    auto shot = screen_.capture();
    if (!shot) {
      Reply out = author::failure(r, kCodeFailed, shot.error().text());
      out.capture_error = shot.error().text();
      return out;
    }
    auto [fw, fh] = remotedesktop::frameSize(shot->width, shot->height, asked->maxWidth, asked->maxHeight);
    remotedesktop::ImageView frame = *shot;
    if (fw != shot->width || fh != shot->height) {
      remotedesktop::scale(*shot, fw, fh, scaled_);
      frame = scaled_.view();
    }
    auto jpeg = encoder_.encode(frame, asked->quality);
    if (!jpeg) return author::failure(r, kCodeFailed, jpeg.error().text());

    ostrel::testcontrolwire::Frame f;
    f.id = ostrel::testcontrolwire::NewID();
    f.width = fw;
    f.height = fh;
    f.at = ostrel::Clock::real().nowMillis();
    f.mime = "image/jpeg";
    f.data = std::move(*jpeg);
    frames_.remember(f.id, {static_cast<double>(shot->width) / fw, static_cast<double>(shot->height) / fh,
                            shot->width, shot->height, f.at});
    Reply out = author::ok(r, screenData(shot->width, shot->height));
    out.frame = std::move(f);
    return out;
  }

  // Runs an input command at the quoted frame's mapped position.
  template <class F>
  Reply input(const author::Request& r, F act) {
    auto frame = frames_.find(r.command.frame);
    if (!frame) return author::failure(r, kCodeExpired, "the frame is unknown or older than 10 seconds; capture again");
    if (auto why = ready(); !why) return author::failure(r, kCodeUnavailable, why.error().text());
    if (auto why = screen_.inputAvailable(); !why) return author::failure(r, kCodeUnavailable, why.error().text());
    auto [x, y] = frame->toScreen(r.command.x, r.command.y);
    if (auto done = act(x, y); !done) return author::failure(r, kCodeFailed, done.error().text());
    json::Value v = json::Value::object();
    v["x"] = x;
    v["y"] = y;
    return author::ok(r, json::dump(v));
  }

  remotedesktop::Screen& screen() { return screen_; }

 private:
  ostrel::Result<> ready() {
    OSTREL_TRY(screen_.available());
    return screen_.unlocked();
  }

  static std::string screenData(int w, int h) {
    json::Value v = json::Value::object();
    v["screen"] = {{"width", w}, {"height", h}};
    return json::dump(v);
  }

  remotedesktop::Screen screen_;
  remotedesktop::Frames frames_;
  remotedesktop::Encoder encoder_;
  remotedesktop::Image scaled_;
};

}  // namespace

int main() {
  // A frame's reply line is a few hundred kilobytes.
  remotedesktop::enlargeOutputPipe(kReplyPipeSize);
  Plugin d;
  author::Plugin p;
  p.on("computer.capture", [&](const author::Request& r) { return d.capture(r); });
  p.on("computer.move", [&](const author::Request& r) {
    return d.input(r, [&](int x, int y) { return d.screen().move(x, y); });
  });
  p.on("computer.click", [&](const author::Request& r) {
    const std::string& a = r.command.action;
    if (!a.empty() && a != "left" && a != "right" && a != "double") {
      return author::failure(r, author::kCodeBadRequest, "unknown mouse button");
    }
    remotedesktop::Button b = a == "right" ? remotedesktop::Button::right : remotedesktop::Button::left;
    int count = a == "double" ? 2 : 1;
    return d.input(r, [&](int x, int y) { return d.screen().click(x, y, b, count); });
  });
  p.on("computer.scroll", [&](const author::Request& r) {
    int dx = wheelSteps(r.command.scroll_x), dy = wheelSteps(r.command.scroll_y);
    return d.input(r, [&](int x, int y) { return d.screen().scroll(x, y, dx, dy); });
  });
  p.on("computer.text", [&](const author::Request& r) {
    // Text goes to the focused window; the pointer stays where it is.
    auto text = remotedesktop::decodeUtf8(r.command.text);
    return d.input(r, [&](int, int) { return d.screen().type(text); });
  });
  p.on("computer.key", [&](const author::Request& r) {
    auto combo = remotedesktop::parseKeyCombo(r.command.key);
    if (!combo) return author::failure(r, author::kCodeBadRequest, "unsupported desktop key");
    return d.input(r, [&](int, int) { return d.screen().key(*combo); });
  });
  return p.run();
}
