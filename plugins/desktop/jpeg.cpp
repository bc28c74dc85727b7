#include "plugins/desktop/jpeg.h"

#include <turbojpeg.h>

namespace ostrel::plugins::remotedesktop {

Encoder::Encoder() : handle_(tjInitCompress()) {}

Encoder::~Encoder() {
  if (handle_) tjDestroy(handle_);
}

Result<std::vector<uint8_t>> Encoder::encode(const ImageView& img, int quality) {
  if (!handle_) return fail("JPEG encoder unavailable");
  unsigned long size = tjBufSize(img.width, img.height, TJSAMP_420);
  // Large enough for any image of this size, so the encoder never
  // reallocates it; kept between frames (it is several megabytes).
  if (scratch_.size() < size) scratch_.resize(size);
  unsigned char* buf = scratch_.data();
  unsigned long len = size;
  if (tjCompress2(handle_, reinterpret_cast<const unsigned char*>(img.pixels), img.width, img.stride * 4, img.height,
                  TJPF_BGRX, &buf, &len, TJSAMP_420, quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    return fail(std::string("encode JPEG: ") + tjGetErrorStr2(handle_));
  }
  return std::vector<uint8_t>(buf, buf + len);
}

}  // namespace ostrel::plugins::remotedesktop
