#include "plugins/desktop/capture.h"

#include <algorithm>

#include "plugins/desktop/image.h"
#include "plugins/desktop/jpeg.h"

namespace ostrel::plugins::remotedesktop {

Result<CaptureRequest> captureRequest(const testcontrolwire::Command& c) {
  if (c.viewport_width < 0 || c.viewport_height < 0) return fail("capture bounds must not be negative");
  auto bound = [](int64_t v, int largest) {
    return v == 0 ? largest : static_cast<int>(std::min<int64_t>(v, largest));
  };
  CaptureRequest r;
  r.maxWidth = bound(c.viewport_width, kMaxFrameWidth);
  r.maxHeight = bound(c.viewport_height, kMaxFrameHeight);
  if (c.action.empty()) {
    r.quality = kJpegQuality;
  } else if (c.action == kCaptureDraft) {
    r.quality = kDraftJpegQuality;
  } else {
    return fail("unknown capture action; use \"draft\" or none");
  }
  return r;
}

}  // namespace ostrel::plugins::remotedesktop
