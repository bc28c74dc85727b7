// JPEG encoding of frames with libjpeg-turbo (TurboJPEG API): quality 80,
// 4:2:0 chroma, from 0x00RRGGBB pixels.
//
// Thread safety: one Encoder per thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors/error.h"
#include "plugins/desktop/image.h"

namespace ostrel::plugins::remotedesktop {

inline constexpr int kJpegQuality = 80;

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The JPEG bytes of img.
  Result<std::vector<uint8_t>> encode(const ImageView& img);

 private:
  void* handle_;
  std::vector<uint8_t> scratch_;
};

}  // namespace ostrel::plugins::remotedesktop
