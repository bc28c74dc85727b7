// What one computer.capture command asks for. Without options a frame is the
// largest that fits the screen within kMaxFrameWidth x kMaxFrameHeight, at
// the standard JPEG quality. A caller that wants a cheaper frame (a preview,
// a slow link) asks within the command record itself:
//   viewport_width, viewport_height  the largest frame wanted, in pixels
//                                    (0: no bound beyond the largest frame;
//                                    larger values change nothing)
//   action "draft"                   a lower JPEG quality (kDraftJpegQuality)
// Callers that send neither get exactly the frames they always got.
//
// Thread safety: pure functions.
#pragma once

#include "core/errors/error.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::plugins::remotedesktop {

inline constexpr const char* kCaptureDraft = "draft";

struct CaptureRequest {
  int maxWidth = 0, maxHeight = 0;  // bounds of the frame
  int quality = 0;                  // JPEG quality
};

// The request of c, or the reason it is refused (a negative bound, an
// unknown action).
Result<CaptureRequest> captureRequest(const testcontrolwire::Command& c);

}  // namespace ostrel::plugins::remotedesktop
