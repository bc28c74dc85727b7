// JPEG encoding of frames with libjpeg-turbo (TurboJPEG API): 4:2:0 chroma,
// from 0x00RRGGBB pixels, quality 80 unless a capture asks for a draft.
//
// Thread safety: one Encoder per thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors/error.h"
#include "plugins/desktop/image.h"

namespace ostrel::plugins::remotedesktop {

inline constexpr int kJpegQuality = 80;
// A draft: about half the bytes of a standard frame, text still legible.
inline constexpr int kDraftJpegQuality = 50;

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The JPEG bytes of img at quality (1-100).
  Result<std::vector<uint8_t>> encode(const ImageView& img, int quality = kJpegQuality);

 private:
  void* handle_;
  std::vector<uint8_t> scratch_;
};

}  // namespace ostrel::plugins::remotedesktop
