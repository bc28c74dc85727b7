#include "plugins/desktop/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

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

// Sixteen bytes (four pixels), and the same widened to 16 bits a channel:
// enough room for a channel times a weight of up to 256, so one multiply
// serves every channel (GCC vector extensions; SSE2 or NEON code).
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint16_t Wide16 __attribute__((vector_size(32)));

// out[i] = blend(a[i], b[i], w) for n pixels, four at a time.
void blendRows(const uint32_t* a, const uint32_t* b, uint32_t w, uint32_t* out, int n) {
  const Wide16 wb = (Wide16){} + static_cast<uint16_t>(w), wa = (Wide16){} + static_cast<uint16_t>(256 - w);
  const Bytes16 keep = {0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    Bytes16 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    Wide16 m = (__builtin_convertvector(x, Wide16) * wa + __builtin_convertvector(y, Wide16) * wb) >> 8;
    Bytes16 r = __builtin_convertvector(m, Bytes16) & keep;
    std::memcpy(out + i, &r, sizeof r);
  }
  for (; i < n; i++) out[i] = blend(a[i], b[i], w);
}

// o[x] = blend(row[x0[x]], row[x1[x]], xw[x]), four output pixels at a time.
void gatherRow(const uint32_t* row, const int* x0, const int* x1, const uint32_t* xw, uint32_t* o, int n) {
  const Bytes16 keep = {0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0};
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    uint32_t pa[4] = {row[x0[x]], row[x0[x + 1]], row[x0[x + 2]], row[x0[x + 3]]};
    uint32_t pb[4] = {row[x1[x]], row[x1[x + 1]], row[x1[x + 2]], row[x1[x + 3]]};
    Bytes16 a, b;
    std::memcpy(&a, pa, sizeof a);
    std::memcpy(&b, pb, sizeof b);
    Wide16 wb;
    for (int k = 0; k < 4; k++)
      for (int c = 0; c < 4; c++) wb[4 * k + c] = static_cast<uint16_t>(xw[x + k]);
    Wide16 wa = 256 - wb;
    Wide16 m = (__builtin_convertvector(a, Wide16) * wa + __builtin_convertvector(b, Wide16) * wb) >> 8;
    Bytes16 r = __builtin_convertvector(m, Bytes16) & keep;
    std::memcpy(o + x, &r, sizeof r);
  }
  for (; x < n; x++) o[x] = blend(row[x0[x]], row[x1[x]], xw[x]);
}

// Output rows [from, to) of the bilinear scaling. Vertical first: blending
// two whole source rows with one weight is a plain loop over contiguous
// pixels; the horizontal step, a gather, then runs only over output pixels.
void bilinearRows(const ImageView& src, int width, const Taps& xt, const Taps& yt, int from, int to, Image& out) {
  std::vector<uint32_t> mixed(static_cast<size_t>(src.width));
  const int* x0 = xt.first.data();
  const int* x1 = xt.second.data();
  const uint32_t* xw = xt.weight.data();
  for (int y = from; y < to; y++) {
    const uint32_t* a = src.pixels + static_cast<size_t>(yt.first[y]) * src.stride;
    const uint32_t* row = a;
    if (uint32_t w = yt.weight[y]) {
      blendRows(a, src.pixels + static_cast<size_t>(yt.second[y]) * src.stride, w, mixed.data(), src.width);
      row = mixed.data();
    }
    gatherRow(row, x0, x1, xw, out.pixels.data() + static_cast<size_t>(y) * width, width);
  }
}

// Frames of a full screen are split in two halves of rows, the lower one on a
// second thread: scaling is a third of a capture's time on one core.
constexpr size_t kSplitAtPixels = 512 * 512;

void bilinear(const ImageView& src, int width, int height, Image& out) {
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height);
  Taps xt = taps(src.width, width), yt = taps(src.height, height);
  if (static_cast<size_t>(width) * height < kSplitAtPixels || height < 2) {
    bilinearRows(src, width, xt, yt, 0, height, out);
    return;
  }
  int half = height / 2;
  std::thread lower;
  try {
    lower = std::thread([&] { bilinearRows(src, width, xt, yt, half, height, out); });
  } catch (const std::system_error&) {
    // No thread to be had: the same rows on this one.
    bilinearRows(src, width, xt, yt, 0, height, out);
    return;
  }
  bilinearRows(src, width, xt, yt, 0, half, out);
  lower.join();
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
