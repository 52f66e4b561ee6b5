// Nearest-neighbour reduction of a DIB into a box, for thumbnails.
#include "pixel/scale.h"

#include <cstring>

#include "core/internal.h"

namespace tiv {

// Shrinks a DIB to a thumbnail by copying, for each target pixel, one source pixel found by
// integer scaling. The size comes first: whichever box side is tighter fixes one dimension and the
// other is rounded to the nearest pixel, so 400 x 300 into 100 x 100 gives a = 30000, b = 40000
// and 100 x (200 + 30000) / 400 = 75. ScaleToBox then checks the source block, makes the empty
// image and fills it row by row through SampleBoxRow. Callers that produce rows one at a time can
// use the same pieces without a complete source.
void FitToBox(int width, int height, int boxWidth, int boxHeight, int *outWidth, int *outHeight) {
  int64_t w = width, h = height, W = boxWidth, H = boxHeight;
  int64_t rw = w, rh = h;
  if (W < w || H < h) {
    int64_t a = h * W;
    int64_t b = w * H;
    if (b < a) {
      rh = H;
      rw = h > 0 ? (h / 2 + b) / h : 1;
    } else {
      rw = W;
      rh = w > 0 ? (w / 2 + a) / w : 1;
    }
  }
  // Never below one pixel, never above the source (the source limits a box
  // that has a negative side).
  if (rw < 1) rw = 1;
  if (rh < 1) rh = 1;
  // A source side of 0 skips its limit, so the result stays at 1 instead of falling back to 0.
  if (w >= 1 && rw > w) rw = w;
  if (h >= 1 && rh > h) rh = h;
  *outWidth = static_cast<int>(rw);
  *outHeight = static_cast<int>(rh);
}

namespace {

// Colour of a palette index as B, G, R; entries past the table are black.
inline void PaletteColour(const TivRgbQuad *table, uint32_t entries, uint32_t index, uint8_t *out) {
  if (index < entries) {
    out[0] = table[index].rgbBlue;
    out[1] = table[index].rgbGreen;
    out[2] = table[index].rgbRed;
  } else {
    out[0] = out[1] = out[2] = 0;
  }
}

}  // namespace

void SampleBoxRow(const uint8_t *s, int bits, const TivRgbQuad *table, uint32_t usable, int width, uint8_t *d,
                  int boxRowWidth) {
  for (int x = 0; x < boxRowWidth; ++x, d += 3) {
    // Since x < boxRowWidth, sx stays below width. For width 10 and 4 target pixels the columns
    // are 0, 2, 5 and 7. The product needs 64 bits.
    const uint32_t sx = static_cast<uint32_t>((static_cast<int64_t>(x) * width) / boxRowWidth);
    switch (bits) {
      case 24:
        std::memcpy(d, s + 3ull * sx, 3);
        break;
      case 8:
        PaletteColour(table, usable, s[sx], d);
        break;
      case 4: {
        uint8_t byte = s[sx / 2];
        // The left pixel of a pair sits in the high nibble: sx = 5 reads the low nibble of byte 2.
        PaletteColour(table, usable, (sx & 1) ? (byte & 0x0F) : (byte >> 4), d);
        break;
      }
      default:
        // The leftmost pixel is the top bit: sx = 10 reads byte 1 shifted right by 5.
        PaletteColour(table, usable, (s[sx / 8] >> (7 - (sx & 7))) & 1, d);
        break;
    }
  }
}

MOXHANDLE NewBoxImage(int width, int height, int32_t xPelsPerMeter, int32_t yPelsPerMeter) {
  uint64_t row = 0, image = 0, total = 0;
  if (!DibImageSize(width, height, 24, row, image) || !AddSize(40 + 50, image, total)) {
    SetOutOfMemory();
    return 0;
  }
  OwnedHandle out(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, total));
  if (!out) return 0;
  HandleLock dst(out.get());
  if (!dst) {
    SetOutOfMemory();
    return 0;
  }
  SetDibHeader(dst.header(), width, height, 24, image, 0, xPelsPerMeter, yPelsPerMeter);
  dst.reset();
  return out.release();
}

MOXHANDLE ScaleToBox(MOXHANDLE dib, int boxWidth, int boxHeight) {
  if (!dib) return 0;
  HandleLock src(dib);
  // The block must hold 40 bytes before the header is copied out of it.
  if (!src || MoxMemSize(dib) < 40) return 0;
  const TivBitmapInfoHeader hdr = *src.header();
  const int bits = hdr.biBitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return 0;
  if (hdr.biWidth < 1 || hdr.biHeight < 1) return 0;
  const int w = hdr.biWidth, h = hdr.biHeight;

  // The source must hold its table and rows.
  uint32_t entries = bits == 24 ? 0 : hdr.biClrUsed;
  uint64_t srcRow = 0, srcImage = 0, srcTotal = 0;
  if (!DibImageSize(w, h, bits, srcRow, srcImage) || !AddSize(40 + 4ull * entries, srcImage, srcTotal) ||
      srcTotal > MoxMemSize(dib))
    return 0;
  // Lookups stop at what the depth can index, but the pixel offset still uses the full count: 300
  // entries at 8 bits give usable = 256 and rows starting at 40 + 1200.
  const uint32_t usable = bits == 24 ? 0 : (entries < (1u << bits) ? entries : (1u << bits));

  int rw = 0, rh = 0;
  FitToBox(w, h, boxWidth, boxHeight, &rw, &rh);
  OwnedHandle out(NewBoxImage(rw, rh, hdr.biXPelsPerMeter, hdr.biYPelsPerMeter));
  if (!out) return 0;
  HandleLock dst(out.get());
  if (!dst) {
    SetOutOfMemory();
    return 0;
  }
  const uint64_t dstRow = DibRowSizeUnchecked(rw, 24);
  const TivRgbQuad *table = DibColors(src.get());
  const uint8_t *srcPixels = src.bytes() + 40 + 4ull * entries;
  uint8_t *dstPixels = dst.bytes() + 40;
  // Source and result are both stored bottom-up, so rows map in the same order without a flip.
  for (int y = 0; y < rh; ++y)
    SampleBoxRow(srcPixels + srcRow * static_cast<uint64_t>(BoxSourceRow(y, h, rh)), bits, table, usable, w,
                 dstPixels + dstRow * static_cast<uint64_t>(y), rw);
  dst.reset();
  return out.release();
}

}  // namespace tiv
