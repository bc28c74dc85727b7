#include "plugins/desktop/image.h"

#include <algorithm>
#include <cmath>

namespace ostrel::plugins::remotedesktop {

namespace {

// Blends two pixels, w/256 of b: red and blue in one word, green in
// another, so that three channels cost two multiplications each.
inline uint32_t blend(uint32_t a, uint32_t b, uint32_t w) {
  uint32_t rb = (((a & 0xFF00FF) * (256 - w) + (b & 0xFF00FF) * w) >> 8) & 0xFF00FF;
  uint32_t g = (((a & 0x00FF00) * (256 - w) + (b & 0x00FF00) * w) >> 8) & 0x00FF00;
  return rb | g;
}

// Average of four pixels, per channel.
inline uint32_t average4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t rb = ((a & 0xFF00FF) + (b & 0xFF00FF) + (c & 0xFF00FF) + (d & 0xFF00FF) + 0x020002) >> 2;
  uint32_t g = ((a & 0x00FF00) + (b & 0x00FF00) + (c & 0x00FF00) + (d & 0x00FF00) + 0x000200) >> 2;
  return (rb & 0xFF00FF) | (g & 0x00FF00);
}

void halve(const ImageView& src, Image& out) {
  out.width = std::max(src.width / 2, 1);
  out.height = std::max(src.height / 2, 1);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; y++) {
    const uint32_t* r0 = src.pixels + static_cast<size_t>(std::min(2 * y, src.height - 1)) * src.stride;
    const uint32_t* r1 = src.pixels + static_cast<size_t>(std::min(2 * y + 1, src.height - 1)) * src.stride;
    uint32_t* o = out.pixels.data() + static_cast<size_t>(y) * out.width;
    for (int x = 0; x < out.width; x++) {
      int x0 = std::min(2 * x, src.width - 1), x1 = std::min(2 * x + 1, src.width - 1);
      o[x] = average4(r0[x0], r0[x1], r1[x0], r1[x1]);
    }
  }
}

// For each output position: the two source positions around its centre and
// the weight (0-256) of the second.
struct Taps {
  std::vector<int> first, second;
  std::vector<uint32_t> weight;
};

Taps taps(int from, int to) {
  Taps t;
  t.first.resize(to);
  t.second.resize(to);
  t.weight.resize(to);
  double ratio = static_cast<double>(from) / to;
  for (int i = 0; i < to; i++) {
    double s = std::max((i + 0.5) * ratio - 0.5, 0.0);
    int s0 = std::min(static_cast<int>(s), from - 1);
    t.first[i] = s0;
    t.second[i] = std::min(s0 + 1, from - 1);
    t.weight[i] = s0 + 1 < from ? static_cast<uint32_t>(std::lround((s - s0) * 256)) : 0;
  }
  return t;
}

// Vertical first: blending two whole source rows with one weight is a plain
// loop over contiguous pixels that the compiler vectorises; the horizontal
// step, a gather, then runs only over output pixels.
void bilinear(const ImageView& src, int width, int height, Image& out) {
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height);
  Taps xt = taps(src.width, width), yt = taps(src.height, height);
  std::vector<uint32_t> mixed(static_cast<size_t>(src.width));
  const int* x0 = xt.first.data();
  const int* x1 = xt.second.data();
  const uint32_t* xw = xt.weight.data();
  for (int y = 0; y < height; y++) {
    const uint32_t* a = src.pixels + static_cast<size_t>(yt.first[y]) * src.stride;
    const uint32_t* row = a;
    if (uint32_t w = yt.weight[y]) {
      const uint32_t* b = src.pixels + static_cast<size_t>(yt.second[y]) * src.stride;
      uint32_t* m = mixed.data();
      for (int x = 0; x < src.width; x++) m[x] = blend(a[x], b[x], w);
      row = m;
    }
    uint32_t* o = out.pixels.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; x++) o[x] = blend(row[x0[x]], row[x1[x]], xw[x]);
  }
}

}  // namespace

std::pair<int, int> frameSize(int width, int height, int maxWidth, int maxHeight) {
  if (width <= 0 || height <= 0) return {0, 0};
  maxWidth = std::clamp(maxWidth, 1, kMaxFrameWidth);
  maxHeight = std::clamp(maxHeight, 1, kMaxFrameHeight);
  if (width <= maxWidth && height <= maxHeight) return {width, height};
  double s = std::min(static_cast<double>(maxWidth) / width, static_cast<double>(maxHeight) / height);
  int w = std::clamp(static_cast<int>(std::lround(width * s)), 1, maxWidth);
  int h = std::clamp(static_cast<int>(std::lround(height * s)), 1, maxHeight);
  return {w, h};
}

void scale(const ImageView& src, int width, int height, Image& out) {
  ImageView cur = src;
  Image halves[2];
  int k = 0;
  while (cur.width >= 2 * width && cur.height >= 2 * height) {
    halve(cur, halves[k]);
    cur = halves[k].view();
    k ^= 1;
  }
  bilinear(cur, width, height, out);
}

}  // namespace ostrel::plugins::remotedesktop
