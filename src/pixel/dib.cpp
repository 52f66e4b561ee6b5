// DIB utilities and the bit-depth expansions.
#include "pixel/dib.h"

#include <cstring>

#include "core/internal.h"

namespace tiv {

namespace {

constexpr uint32_t kHeaderSize = 40;

// Locked view of a source DIB for the expansions.
struct Source {
  HandleLock lock;
  const TivBitmapInfoHeader *bi = nullptr;
  const uint8_t *pixels = nullptr;
  uint32_t rowSize = 0;
  explicit Source(MOXHANDLE h) : lock(h) {
    if (!lock) return;
    bi = lock.header();
    if (bi->biWidth < 1 || bi->biHeight < 1) {
      bi = nullptr;
      return;
    }
    // A header that promises more than its block holds is refused rather
    // than read past the block.
    uint64_t row, image, total;
    if (!DibImageSize(bi->biWidth, bi->biHeight, bi->biBitCount ? bi->biBitCount : 1, row, image) ||
        !AddSize(40 + 4 * static_cast<uint64_t>(bi->biClrUsed), image, total) || total > MoxMemSize(h)) {
      bi = nullptr;
      return;
    }
    pixels = DibPixels(lock.get());
    rowSize = static_cast<uint32_t>(row);
  }
  bool ok(int bits) const { return bi && bi->biBitCount == bits; }
};

// Target of an expansion: made by CreateBlankDib with the source's size and
// horizontal resolution.
struct Target {
  OwnedHandle handle;
  HandleLock lock;
  uint8_t *pixels = nullptr;
  uint32_t rowSize = 0;
  bool make(const TivBitmapInfoHeader *bi, int bits) {
    handle.reset(CreateBlankDib(bi->biWidth, bi->biHeight, bits, bi->biXPelsPerMeter, 0));
    if (!handle) return false;
    lock.lock(handle.get());
    if (!lock) {
      SetOutOfMemory();
      return false;
    }
    pixels = DibPixels(lock.get());
    rowSize = DibRowSizeUnchecked(bi->biWidth, bits);
    return true;
  }
  MOXHANDLE finish() {
    lock.reset();
    return handle.release();
  }
};

// 4-byte BGR0 entries packed into a lookup for 24-bit output.
struct Bgr {
  uint8_t b, g, r;
};

// Colours and grey levels of the entries an indexed image carries; indices
// beyond them give black (a short table is followed by pixel bytes, not
// colours).
struct IndexMap {
  Bgr colour[256] = {};
  uint8_t level[256] = {};
  IndexMap(const TivRgbQuad *table, uint32_t entries, int maxEntries) {
    const int count = entries < static_cast<uint32_t>(maxEntries) ? static_cast<int>(entries) : maxEntries;
    for (int i = 0; i < count; ++i) {
      colour[i] = {table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
      level[i] = static_cast<uint8_t>(GreyLevel(table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue));
    }
  }
};

template <int Bits>
void ExpandIndexedRow(const uint8_t *s, uint8_t *d, int width, bool grey, const IndexMap &map) {
  for (int x = 0; x < width; ++x) {
    unsigned idx;
    if (Bits == 1)
      idx = (s[x >> 3] >> (7 - (x & 7))) & 1;
    else if (Bits == 4)
      idx = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
    else
      idx = s[x];
    if (grey) {
      d[x] = map.level[idx];
    } else {
      d[3 * x] = map.colour[idx].b;
      d[3 * x + 1] = map.colour[idx].g;
      d[3 * x + 2] = map.colour[idx].r;
    }
  }
}

template <int Bits>
MOXHANDLE ExpandIndexed(MOXHANDLE dib, int maxEntries, bool grey) {
  Source src(dib);
  if (!src.ok(Bits)) return 0;
  const IndexMap map(DibColors(src.lock.get()), src.bi->biClrUsed, maxEntries);
  Target dst;
  if (!dst.make(src.bi, grey ? 8 : 24)) return 0;
  const int width = src.bi->biWidth, height = src.bi->biHeight;
  for (int y = 0; y < height; ++y)
    ExpandIndexedRow<Bits>(src.pixels + static_cast<size_t>(y) * src.rowSize,
                           dst.pixels + static_cast<size_t>(y) * dst.rowSize, width, grey, map);
  return dst.finish();
}

// Source rows held aside at most by an expansion in place; beyond, the
// expansion copies.
constexpr uint64_t kMaxHeldRows = 64u << 10;

// ExpandIndexed inside the image's own block: the block grows (a large one
// by moving its pages, not by a copy), the rows are expanded from the last
// to the first, so no source row is overwritten before it is read (the
// first rows, which the expanded rows of a shorter table may reach, are held
// aside), and the header and table are written last. The same header,
// table, rows and block size as ExpandIndexed; images whose result is
// smaller than their block are left to it. 1 done; 0 no memory (last
// error -4; the image unchanged, its block perhaps larger); -1 not done
// here (refused or better copied).
template <int Bits>
int ExpandIndexedInPlace(MOXHANDLE *dib, int maxEntries, bool grey) {
  int width, height;
  int32_t resolution;
  uint64_t srcStart, srcRow, blockSize;
  IndexMap map(nullptr, 0, 0);
  {
    Source src(*dib);
    if (!src.ok(Bits)) return -1;
    map = IndexMap(DibColors(src.lock.get()), src.bi->biClrUsed, maxEntries);
    width = src.bi->biWidth;
    height = src.bi->biHeight;
    resolution = src.bi->biXPelsPerMeter;
    srcStart = 40 + 4 * static_cast<uint64_t>(src.bi->biClrUsed);
    srcRow = src.rowSize;
    blockSize = MoxMemSize(*dib);
  }
  const int bits = grey ? 8 : 24;
  const uint32_t entries = grey ? 256 : 0;
  uint64_t dstRow, image, total;
  if (!DibImageSize(width, height, bits, dstRow, image) || !AddSize(kHeaderSize + 4 * entries, image, total)) {
    SetOutOfMemory();  // as the copy's blank image would
    return 0;
  }
  const uint64_t dstStart = kHeaderSize + 4 * entries;
  uint64_t held = 0;  // rows 0 .. held - 1 are read from the copy aside
  if (srcStart > dstStart) {
    if (dstRow <= srcRow) return -1;
    held = (srcStart - dstStart + (dstRow - srcRow) - 1) / (dstRow - srcRow);
    if (held > static_cast<uint64_t>(height)) held = static_cast<uint64_t>(height);
  }
  // A result smaller than the block (a table larger than the rows grow) is
  // copied: in place it would need the block shrunk afterwards.
  if (held * srcRow > kMaxHeldRows || total < blockSize) return -1;
  OwnedHandle work;
  HandleLock workLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE, held * srcRow + srcRow, work, workLock)) return 0;
  uint8_t *aside = workLock.bytes(), *row = aside + held * srcRow;
  if (total > blockSize) {
    const MOXHANDLE grown = MoxMemReAlloc(*dib, static_cast<uint32_t>(total), MOX_MEM_MOVEABLE);
    if (!grown) {
      SetOutOfMemory();
      return 0;
    }
    *dib = grown;
  }
  {
    HandleLock lk(*dib);
    if (!lk) {
      SetOutOfMemory();
      return 0;
    }
    uint8_t *base = lk.bytes();
    std::memcpy(aside, base + srcStart, static_cast<size_t>(held * srcRow));
    const size_t used = static_cast<size_t>(width) * (bits / 8);
    for (int64_t y = height - 1; y >= 0; --y) {
      const uint64_t yy = static_cast<uint64_t>(y);
      std::memcpy(row, yy < held ? aside + yy * srcRow : base + srcStart + yy * srcRow, static_cast<size_t>(srcRow));
      uint8_t *d = base + dstStart + yy * dstRow;
      ExpandIndexedRow<Bits>(row, d, width, grey, map);
      std::memset(d + used, 0, static_cast<size_t>(dstRow) - used);
    }
    SetDibHeader(lk.header(), width, height, bits, image, entries, resolution, resolution, entries);
    if (grey) {
      TivRgbQuad *table = DibColors(lk.get());
      for (int i = 0; i < 256; ++i)
        table[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    }
  }
  return 1;
}

int GreyEntries(MOXHANDLE dib, int n) {
  HandleLock lk(dib);
  if (!lk) return 0;
  const TivRgbQuad *t = DibColors(lk.get());
  for (int i = 0; i < n; ++i)
    if (t[i].rgbRed != t[i].rgbGreen || t[i].rgbGreen != t[i].rgbBlue) return 0;
  return 1;
}

}  // namespace

MOXHANDLE CreateBlankDib(int width, int height, int bits, int resolution, uint32_t fill) {
  if (width < 1 || height < 1 || (bits != 1 && bits != 8 && bits != 24)) return 0;
  uint64_t rowSize, imageSize;
  if (!DibImageSize(width, height, bits, rowSize, imageSize)) {
    SetOutOfMemory();
    return 0;
  }
  const uint32_t entries = bits == 1 ? 2 : bits == 8 ? 256 : 0;
  uint64_t total;
  if (!AddSize(kHeaderSize + 4 * entries, imageSize, total)) {
    SetOutOfMemory();
    return 0;
  }
  MOXHANDLE h = AllocOrFail(MOX_MEM_MOVEABLE, total);
  if (!h) return 0;
  HandleLock lk(h);
  if (!lk) {
    MoxMemFree(h);
    SetOutOfMemory();
    return 0;
  }
  SetDibHeader(lk.header(), width, height, bits, imageSize, entries, resolution, resolution, entries);
  TivRgbQuad *table = DibColors(lk.get());
  if (bits == 8) {
    for (int i = 0; i < 256; ++i) table[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
  } else if (bits == 1) {
    table[0] = {0, 0, 0, 0};
    table[1] = {255, 255, 255, 0};
  }
  uint8_t *px = lk.bytes() + kHeaderSize + 4 * entries;
  const uint8_t red = fill & 0xFF, green = (fill >> 8) & 0xFF, blue = (fill >> 16) & 0xFF;
  if (bits == 1) {
    std::memset(px, fill ? 0xFF : 0x00, imageSize);
  } else if (red == green && green == blue) {
    std::memset(px, red, imageSize);
  } else if (bits == 24) {
    for (int y = 0; y < height; ++y) {
      uint8_t *row = px + static_cast<size_t>(y) * rowSize;
      for (int x = 0; x < width; ++x) {
        row[3 * x] = blue;
        row[3 * x + 1] = green;
        row[3 * x + 2] = red;
      }
      std::memset(row + 3 * static_cast<size_t>(width), 0, rowSize - 3 * static_cast<size_t>(width));
    }
  } else {
    const uint8_t level = static_cast<uint8_t>(GreyLevel(red, green, blue));
    for (int y = 0; y < height; ++y) {
      uint8_t *row = px + static_cast<size_t>(y) * rowSize;
      std::memset(row, level, width);
      std::memset(row + width, 0, rowSize - width);
    }
  }
  return h;
}

int IsGreyRamp(const TivRgbQuad *table) {
  if (!table) return 0;
  for (int i = 0; i < 256; ++i)
    if (table[i].rgbBlue != i || table[i].rgbGreen != i || table[i].rgbRed != i) return 0;
  return 1;
}

int ClassifyDib(MOXHANDLE dib) {
  if (!dib) return kDibNone;
  HandleLock lk(dib);
  const uint64_t blockSize = lk ? MoxMemSize(dib) : 0;
  if (blockSize < 40) return kDibNone;
  const auto *bi = lk.header();
  switch (bi->biBitCount) {
    case 0:
      return kDibZero;
    case 1:
      return kDib1;
    case 4:
      return kDib4;
    case 8:
      // The grey ramp is looked for only in a table the block holds.
      return (bi->biClrUsed >= 256 && blockSize >= 40 + 4 * 256 && IsGreyRamp(DibColors(lk.get()))) ? kDibGrey8
                                                                                                      : kDibColor8;
    case 16:
      return kDib16;
    case 24:
      return kDib24;
    case 32:
      return kDib32;
    default:
      return kDibNone;
  }
}

int HasGreyMonoPalette(MOXHANDLE dib) { return GreyEntries(dib, 2); }
int HasGreyPalette16(MOXHANDLE dib) { return GreyEntries(dib, 16); }

MOXHANDLE Expand1To24(MOXHANDLE dib) { return ExpandIndexed<1>(dib, 2, false); }
MOXHANDLE Expand1ToGrey8(MOXHANDLE dib) { return ExpandIndexed<1>(dib, 2, true); }
MOXHANDLE Expand4To24(MOXHANDLE dib) { return ExpandIndexed<4>(dib, 16, false); }
MOXHANDLE Expand4ToGrey8(MOXHANDLE dib) { return ExpandIndexed<4>(dib, 16, true); }
MOXHANDLE Expand8To24(MOXHANDLE dib) { return ExpandIndexed<8>(dib, 256, false); }

int ExpandInPlace(MOXHANDLE *dib, int bits, bool grey) {
  if (!dib || !*dib) return -1;
  switch (bits) {
    case 1:
      return ExpandIndexedInPlace<1>(dib, 2, grey);
    case 4:
      return ExpandIndexedInPlace<4>(dib, 16, grey);
    case 8:
      return grey ? -1 : ExpandIndexedInPlace<8>(dib, 256, false);
    default:
      return -1;
  }
}

void MaskShiftAndScale(uint32_t mask, int *shift, int *scale) {
  int s = 0, k = 0;
  if (mask) {
    while (!((mask >> s) & 1)) ++s;
    uint32_t m = mask >> s;
    while (k < 8 && !((m << k) & 0x80)) ++k;
  }
  if (shift) *shift = s;
  if (scale) *scale = k;
}

Mask16 Mask555() {
  Mask16 m;
  MakeMask16(0x7C00, 0x03E0, 0x001F, m);
  return m;
}

bool MakeMask16(uint32_t red, uint32_t green, uint32_t blue, Mask16 &out) {
  if (!red || !green || !blue) return false;
  const uint32_t masks[3] = {red, green, blue};
  for (int i = 0; i < 3; ++i) {
    out.mask[i] = masks[i];
    MaskShiftAndScale(masks[i], &out.shift[i], &out.scale[i]);
  }
  return true;
}

void Expand16Row(const uint8_t *src, uint8_t *dst, int width, const Mask16 &m) {
  // One lookup per component over all 65536 values would be larger than the
  // rows of typical images; the per-pixel shifts are cheap.
  for (int x = 0; x < width; ++x) {
    const uint32_t v = static_cast<uint32_t>(src[2 * x]) | (static_cast<uint32_t>(src[2 * x + 1]) << 8);
    uint8_t c[3];
    for (int i = 0; i < 3; ++i) {
      const int scale = m.scale[i];
      uint32_t comp = (((v >> m.shift[i]) & 255u) << scale) & 255u;
      comp |= comp >> (8 - scale);
      c[i] = static_cast<uint8_t>(comp);
    }
    dst[3 * x] = c[2];
    dst[3 * x + 1] = c[1];
    dst[3 * x + 2] = c[0];
  }
}

MOXHANDLE Expand16To24(MOXHANDLE dib) {
  HandleLock lk(dib);
  if (!lk) return 0;
  const auto *bi = lk.header();
  if (bi->biBitCount != 16 || bi->biWidth < 1 || bi->biHeight < 1) return 0;
  uint64_t row16, image16;
  const uint64_t start = bi->biCompression == 3 ? 52 : 40;
  if (!DibImageSize(bi->biWidth, bi->biHeight, 16, row16, image16) || start + image16 > MoxMemSize(dib)) return 0;
  Mask16 m;
  const uint8_t *pixels;
  if (bi->biCompression == 3) {
    const uint8_t *p = lk.bytes() + 40;
    if (!MakeMask16(Le32(p), Le32(p + 4), Le32(p + 8), m)) return 0;
    pixels = lk.bytes() + 52;
  } else {
    m = Mask555();
    pixels = lk.bytes() + 40;
  }
  Target dst;
  if (!dst.make(bi, 24)) return 0;
  const uint32_t srcRow = DibRowSizeUnchecked(bi->biWidth, 16);
  for (int y = 0; y < bi->biHeight; ++y)
    Expand16Row(pixels + static_cast<size_t>(y) * srcRow, dst.pixels + static_cast<size_t>(y) * dst.rowSize, bi->biWidth, m);
  return dst.finish();
}

int GetDibSize(MOXHANDLE dib, int *width, int *height) {
  if (!dib) return 0;
  HandleLock lk(dib);
  if (!lk) return 0;
  if (width) *width = lk.header()->biWidth;
  if (height) *height = lk.header()->biHeight;
  return lk.header()->biHeight;
}

void *CopyDibHeader(MOXHANDLE dib, void *buffer40) {
  // Without a buffer the header goes to one kept per thread, so a caller
  // never reads a header another thread has just written.
  thread_local uint8_t shared[40];
  if (!dib) return nullptr;
  HandleLock lk(dib);
  if (!lk) return nullptr;
  void *out = buffer40 ? buffer40 : shared;
  std::memcpy(out, lk.get(), 40);
  return out;
}

}  // namespace tiv
