// Screen images in memory and their scaling to the frame size.
//
// Pixels are 32-bit words in the X server's usual TrueColor layout
// 0x00RRGGBB (bytes B, G, R, X in memory on little-endian machines), which
// the JPEG encoder reads as BGRX.
//
// Thread safety: pure functions over caller-owned buffers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ostrel::plugins::remotedesktop {

// The largest frame: the bounds of the pointer rule's coordinates.
inline constexpr int kMaxFrameWidth = 1600;
inline constexpr int kMaxFrameHeight = 1100;

struct ImageView {
  const uint32_t* pixels = nullptr;
  int width = 0, height = 0;
  int stride = 0;  // in pixels
};

struct Image {
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;  // stride == width
  ImageView view() const { return {pixels.data(), width, height, width}; }
};

// The size that fits within maxWidth x maxHeight (each bounded by
// kMaxFrameWidth x kMaxFrameHeight) with the screen's aspect ratio kept; the
// screen's own size when it already fits. Never less than 1 x 1.
std::pair<int, int> frameSize(int width, int height, int maxWidth = kMaxFrameWidth, int maxHeight = kMaxFrameHeight);

// src scaled to width x height (not larger than src): halved with a 2x2 box
// while at least twice too large, then bilinear, so that every source pixel
// contributes. out is reused between calls.
void scale(const ImageView& src, int width, int height, Image& out);

}  // namespace ostrel::plugins::remotedesktop
