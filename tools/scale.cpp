// Filtered reduction and turning for thumbnails and sheets: an integer box
// average down to two to four times the target, then pixman's separable
// Lanczos-3 convolution (box reconstruction) to the exact size, sampled at
// pixel centres; and the eight EXIF orientations.
#include <pixman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tool.h"

namespace tivtool {

namespace {

// A top-down x8r8g8b8 buffer, freed with free().
struct Pixels {
  uint32_t *p = nullptr;
  int w = 0, h = 0;
  ~Pixels() { free(p); }
};

// The colour of (x, y from the top) of a locked DIB of any depth PixelRgb
// reads, with a fast way for 24 bits.
inline uint32_t Rgb(const uint8_t *dib, const uint8_t *row24, int x, int y) {
  if (row24) return (row24[3 * x + 2] << 16) | (row24[3 * x + 1] << 8) | row24[3 * x];
  return PixelRgb(dib, x, y);
}

// Averages f x f blocks of the DIB into (w / f) x (h / f) pixels (a partial
// last block is left out; the caller's transform accounts for it).
bool BoxReduce(const uint8_t *dib, int f, Pixels &out) {
  const auto *bi = reinterpret_cast<const TivBitmapInfoHeader *>(dib);
  const int w = bi->biWidth, h = bi->biHeight;
  out.w = std::max(1, w / f);
  out.h = std::max(1, h / f);
  const int fx = std::min(f, w), fy = std::min(f, h);
  out.p = static_cast<uint32_t *>(malloc(static_cast<size_t>(out.w) * out.h * 4));
  std::vector<uint32_t> acc;
  try {
    acc.assign(static_cast<size_t>(out.w) * 3, 0);
  } catch (...) {
    return false;
  }
  if (!out.p) return false;
  const bool is24 = bi->biBitCount == 24;
  const uint32_t stride = RowBytes(w, bi->biBitCount);
  const uint8_t *bits = dib + bi->biSize + 4 * bi->biClrUsed;
  const uint32_t n = static_cast<uint32_t>(fx * fy);
  for (int oy = 0; oy < out.h; ++oy) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int y = oy * fy; y < oy * fy + fy; ++y) {
      const uint8_t *row = is24 ? bits + static_cast<size_t>(h - 1 - y) * stride : nullptr;
      for (int ox = 0; ox < out.w; ++ox) {
        uint32_t *a = &acc[3 * static_cast<size_t>(ox)];
        for (int x = ox * fx; x < ox * fx + fx; ++x) {
          uint32_t c = Rgb(dib, row, x, y);
          a[0] += c >> 16;
          a[1] += (c >> 8) & 0xFF;
          a[2] += c & 0xFF;
        }
      }
    }
    uint32_t *dst = out.p + static_cast<size_t>(oy) * out.w;
    for (int ox = 0; ox < out.w; ++ox) {
      const uint32_t *a = &acc[3 * static_cast<size_t>(ox)];
      dst[ox] = 0xFF000000u | (((a[0] + n / 2) / n) << 16) | (((a[1] + n / 2) / n) << 8) | ((a[2] + n / 2) / n);
    }
  }
  return true;
}

}  // namespace

MOXHANDLE Downscale24(MOXHANDLE src, int tw, int th) {
  Locked s(src);
  if (!s.p || tw < 1 || th < 1) return 0;
  const TivBitmapInfoHeader *sb = s.hdr();
  const int w = sb->biWidth, h = sb->biHeight;
  if (w < 1 || h < 1) return 0;
  // The box stage leaves at least twice the target, so the convolution
  // stays a few taps wide; pixman's coordinates stay below 2^15.
  int f = std::max(1, std::min(w / (2 * tw), h / (2 * th)));
  while (w / f > 32767 || h / f > 32767) ++f;
  Pixels small;
  if (!BoxReduce(s.p, f, small)) return 0;
  Pixels done;
  done.w = tw;
  done.h = th;
  done.p = static_cast<uint32_t *>(malloc(static_cast<size_t>(tw) * th * 4));
  if (!done.p) return 0;
  pixman_image_t *from = pixman_image_create_bits(PIXMAN_x8r8g8b8, small.w, small.h, small.p, small.w * 4);
  pixman_image_t *to = pixman_image_create_bits(PIXMAN_x8r8g8b8, tw, th, done.p, tw * 4);
  bool ok = from && to;
  if (ok) {
    // Destination pixel centres map onto the source's: the scale is the
    // exact ratio of the sizes (the box stage's partial block included).
    const double sx = static_cast<double>(w) / f / tw, sy = static_cast<double>(h) / f / th;
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    int n = 0;
    pixman_fixed_t *params = pixman_filter_create_separable_convolution(
        &n, pixman_double_to_fixed(std::max(1.0, sx)), pixman_double_to_fixed(std::max(1.0, sy)), PIXMAN_KERNEL_BOX,
        PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
    ok = params && pixman_image_set_transform(from, &t) &&
         pixman_image_set_filter(from, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
    free(params);
    if (ok) {
      pixman_image_set_repeat(from, PIXMAN_REPEAT_PAD);
      pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, tw, th);
    }
  }
  if (from) pixman_image_unref(from);
  if (to) pixman_image_unref(to);
  if (!ok) return 0;
  MOXHANDLE out = NewDib24(tw, th, 0);
  if (!out) return 0;
  Locked o(out);
  if (!o.p) {
    MoxMemFree(out);
    return 0;
  }
  o.hdr()->biXPelsPerMeter = sb->biXPelsPerMeter;
  o.hdr()->biYPelsPerMeter = sb->biYPelsPerMeter;
  const uint32_t row = RowBytes(tw, 24);
  for (int y = 0; y < th; ++y) {
    uint8_t *d = o.p + 40 + static_cast<size_t>(th - 1 - y) * row;
    const uint32_t *p = done.p + static_cast<size_t>(y) * tw;
    for (int x = 0; x < tw; ++x) {
      d[3 * x] = p[x] & 0xFF;
      d[3 * x + 1] = (p[x] >> 8) & 0xFF;
      d[3 * x + 2] = (p[x] >> 16) & 0xFF;
    }
  }
  return out;
}

MOXHANDLE Orient24(MOXHANDLE src, int orientation) {
  Locked s(src);
  if (!s.p || orientation < 2 || orientation > 8) return 0;
  const int w = s.hdr()->biWidth, h = s.hdr()->biHeight;
  const bool swap = orientation >= 5;
  const int ow = swap ? h : w, oh = swap ? w : h;
  MOXHANDLE out = NewDib24(ow, oh, 0);
  if (!out) return 0;
  Locked o(out);
  if (!o.p) {
    MoxMemFree(out);
    return 0;
  }
  o.hdr()->biXPelsPerMeter = swap ? s.hdr()->biYPelsPerMeter : s.hdr()->biXPelsPerMeter;
  o.hdr()->biYPelsPerMeter = swap ? s.hdr()->biXPelsPerMeter : s.hdr()->biYPelsPerMeter;
  const uint32_t row = RowBytes(ow, 24);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      const uint32_t c = PixelRgb(s.p, sx, sy);
      uint8_t *d = o.p + 40 + static_cast<size_t>(oh - 1 - y) * row + 3 * static_cast<size_t>(x);
      d[0] = c & 0xFF;
      d[1] = (c >> 8) & 0xFF;
      d[2] = (c >> 16) & 0xFF;
    }
  return out;
}

}  // namespace tivtool
