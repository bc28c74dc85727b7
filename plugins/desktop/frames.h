// The frames this plugin has captured: for each frame id, how frame pixels
// map to screen pixels, remembered for kFrameLife. Pointer and key commands
// quote a frame; an unknown or older one is refused.
//
// Thread safety: none; the plugin's one handler thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/context/clock.h"

namespace ostrel::plugins::remotedesktop {

inline constexpr std::chrono::seconds kFrameLife{10};
inline constexpr size_t kMaxFrames = 64;

struct FrameMap {
  double scaleX = 1, scaleY = 1;  // screen pixels per frame pixel
  int screenWidth = 0, screenHeight = 0;
  int64_t at = 0;  // capture time, Unix ms

  // A frame position as the screen pixel it shows, inside the screen.
  std::pair<int, int> toScreen(double x, double y) const;
};

class Frames {
 public:
  explicit Frames(Clock& clock) : clock_(clock) {}
  void remember(const std::string& id, const FrameMap& m);
  // The frame's map while it is younger than kFrameLife.
  std::optional<FrameMap> find(const std::string& id);

 private:
  void prune(int64_t now);
  Clock& clock_;
  std::map<std::string, FrameMap> frames_;
};

}  // namespace ostrel::plugins::remotedesktop
