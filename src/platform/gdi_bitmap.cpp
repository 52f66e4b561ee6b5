// Bitmaps of the GDI layer: compatible bitmaps and DIB sections, reading
// them back as DIBs, pattern brushes from DIBs, and the raster operations
// (pattern, bit-block, stretch, DIB and alpha transfers).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/gdi.h"
#include "platform/gdi_internal.h"

namespace win::gdi {
namespace {

// Shared by all threads, hence atomic. BitmapAllowed reads it for new bitmaps and for decoded
// DIBs, while LimitBitmapBytes replaces it; a lower limit doesn't touch bitmaps that already
// exist.
std::atomic<uint64_t> g_bitmapByteLimit{uint64_t(1) << 30};

// A picture to transfer: 0x00RRGGBB words (alpha in the top byte when
// `alpha`), top-down.
struct Pixels {
  const uint32_t *px = nullptr;
  int stride = 0;  // in words
  int width = 0, height = 0;
  bool alpha = false;
  // Decoders and SourceOf fill this buffer and point px into it, so a copied Pixels would still
  // point at the first object's memory. Pass it by pointer, as the functions here do.
  std::vector<uint32_t> own;
};

// The gate in front of both surface allocation and DIB decoding. Zero, negative and over-long
// sides are refused, which also keeps later int arithmetic on widths and rows small.
bool BitmapAllowed(int w, int h) {
  if (w <= 0 || h <= 0 || w > 32767 || h > 32767) return false;
  // The product is formed in 64 bits and the limit itself is allowed: with the default of 1 GiB,
  // 16384 x 16384 x 4 bytes is exactly 2^30 and passes, one more column is refused.
  return uint64_t(w) * uint64_t(h) * 4 <= g_bitmapByteLimit.load();
}

// The 256 colours of an 8-bit surface without a table of its own: the 20
// reserved colours, a 6 x 6 x 6 cube and a grey ramp.
void DefaultTable(int bits, RGBQUAD *out) {
  // Writes 2 entries for 1 bit, 16 for 4 bits and 256 for anything else, so the caller's array
  // must be sized for the depth it asks for. RGBQUAD is stored blue first, which is why the red,
  // green, blue rows below are read backwards.
  if (bits == 1) {
    out[0] = {0, 0, 0, 0};
    out[1] = {255, 255, 255, 0};
    return;
  }
  static const uint8_t vga[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                     {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                     {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                     {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  if (bits == 4) {
    for (int i = 0; i < 16; ++i) out[i] = {vga[i][2], vga[i][1], vga[i][0], 0};
    return;
  }
  // The 256 entries lie in four blocks: 0-7 the dark colours, 8-223 the cube, 224-247 the greys,
  // 248-255 the bright colours. Changing one block's length moves the ones after it.
  int n = 0;
  for (int i = 0; i < 8; ++i) out[n++] = {vga[i][2], vga[i][1], vga[i][0], 0};
  // A cube colour sits at 8 + 36r + 6g + b with steps of 51, so r = 5, g = b = 0 gives pure red at
  // index 188. The same red is also at 249; Nearest returns the lower index.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b)
        out[n++] = {static_cast<uint8_t>(b * 51), static_cast<uint8_t>(g * 51), static_cast<uint8_t>(r * 51), 0};
  // The cube ends at 224, leaving 24 greys from 8 up to 238 in steps of 10. The loop stops on n,
  // not i, so the last eight places stay free.
  for (int i = 0; n < 248; ++i) {
    const uint8_t v = static_cast<uint8_t>(8 + i * 10);
    out[n++] = {v, v, v, 0};
  }
  for (int i = 8; i < 16; ++i) out[n++] = {vga[i][2], vga[i][1], vga[i][0], 0};
}

// Nearest table entry, remembered for each 15-bit colour.
struct Nearest {
  // Borrowed, not copied: the table must outlive this object and must not be resized while it is
  // in use.
  const RGBQUAD *table;
  int count;
  // One slot for each 5-5-5 key, -1 while empty. int16_t is enough because the tables used here
  // have at most 256 entries.
  std::vector<int16_t> cache;
  Nearest(const RGBQUAD *t, int n) : table(t), count(n), cache(32768, -1) {}
  // Returns an index into the table, or 0 when the table is empty. An inexact colour is searched
  // for again on each call, since the cache answers exact matches alone.
  int operator()(uint32_t xrgb) {
    const int r = (xrgb >> 16) & 0xFF, g = (xrgb >> 8) & 0xFF, b = xrgb & 0xFF;
    // Exact entries first (the common case of drawn table colours).
    const int key = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    int16_t &c = cache[key];
    // Up to 512 colours share one key, so a remembered entry is used only if it equals the full
    // 24-bit colour. Without this test, a neighbour that was looked up earlier would decide the
    // result and the output would depend on pixel order.
    if (c >= 0 && table[c].rgbRed == r && table[c].rgbGreen == g && table[c].rgbBlue == b) return c;
    int best = 0;
    long bestD = 1L << 62;
    for (int i = 0; i < count; ++i) {
      const long dr = table[i].rgbRed - r, dg = table[i].rgbGreen - g, db = table[i].rgbBlue - b;
      // Squared distance weighted 3, 4, 2 for red, green, blue. An error of 10 in green costs 400,
      // the same error in blue 200, so the blue-shifted entry wins.
      const long d = dr * dr * 3 + dg * dg * 4 + db * db * 2;
      // The strict comparison keeps the lowest index among equally near or duplicate entries.
      if (d < bestD) {
        bestD = d;
        best = i;
        if (d == 0) break;
      }
    }
    c = static_cast<int16_t>(best);
    return best;
  }
};

// Writes one top-down surface row into a DIB row of `bits` bits.
void PackRow(const uint32_t *src, int width, int bits, uint8_t *dst, Nearest *nearest) {
  // dst needs room for the row's pixel bytes; padding up to the row's stride is left as it was.
  // `nearest` is dereferenced for 8, 4 and 1 bits, so it must not be null there.
  switch (bits) {
    case 32:
      for (int x = 0; x < width; ++x) {
        const uint32_t v = src[x] & 0xFFFFFF;
        std::memcpy(dst + 4 * x, &v, 4);
      }
      break;
    case 24:
      for (int x = 0; x < width; ++x) {
        dst[3 * x] = src[x] & 0xFF;
        dst[3 * x + 1] = (src[x] >> 8) & 0xFF;
        dst[3 * x + 2] = (src[x] >> 16) & 0xFF;
      }
      break;
    case 16:
      for (int x = 0; x < width; ++x) {
        const uint32_t v = src[x];
        // Keeps the top five bits of each channel in 5-5-5 order: 0xFF8040 becomes 31, 16, 8 and
        // is packed as 0x7E08. The word is then stored low byte first.
        const uint16_t w = static_cast<uint16_t>((((v >> 19) & 0x1F) << 10) | (((v >> 11) & 0x1F) << 5) | ((v >> 3) & 0x1F));
        dst[2 * x] = w & 0xFF;
        dst[2 * x + 1] = w >> 8;
      }
      break;
    case 8:
      for (int x = 0; x < width; ++x) dst[x] = static_cast<uint8_t>((*nearest)(src[x]));
      break;
    case 4:
      // The pixels are OR-ed in, so the bytes must be cleared first or the old picture would show
      // through. The left pixel of a pair goes into the high four bits.
      std::memset(dst, 0, (width + 1) / 2);
      for (int x = 0; x < width; ++x) dst[x / 2] |= static_cast<uint8_t>((*nearest)(src[x]) << (x % 2 ? 0 : 4));
      break;
    case 1:
      // As with 4 bits, the row is cleared before bits are set. The leftmost pixel is bit 7, and
      // any index other than 0 counts as a set bit.
      std::memset(dst, 0, (width + 7) / 8);
      for (int x = 0; x < width; ++x)
        if ((*nearest)(src[x])) dst[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      break;
  }
}

// Brings a DIB section's own bits up to date.
void SyncBits(Bitmap &b) {
  // Does nothing for ordinary bitmaps, so callers may pass one. The copy goes one way, from the
  // surface to bits, and overwrites what bits held.
  if (!b.dibSection || !b.bits || !b.surface) return;
  // Cairo may still hold pending drawing; it has to be flushed before the surface memory is read
  // directly.
  cairo_surface_flush(b.surface);
  const int bits = b.header.biBitCount;
  // DIB rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, which round up to 4 words,
  // or 16 bytes. CreateDIBSection allocates with the same formula, and the two must stay equal.
  const size_t stride = ((size_t(b.width) * bits + 31) / 32) * 4;
  const bool bottomUp = b.header.biHeight > 0;
  Nearest nearest(b.colours.data(), static_cast<int>(b.colours.size()));
  const uint32_t *px = b.Pixels();
  for (int y = 0; y < b.height; ++y) {
    // The surface is top-down, so for a bottom-up section surface row 0 lands in the last row of
    // bits.
    uint8_t *row = static_cast<uint8_t *>(b.bits) + stride * (bottomUp ? b.height - 1 - y : y);
    PackRow(px + size_t(y) * b.Stride(), b.width, bits, row, &nearest);
  }
}

// ---- reading DIBs ------------------------------------------------------------------

struct DibLayout {
  // Positive for the headers ParseInfo accepts from 40 bytes up. A 12-byte header can still give 0
  // here, which BitmapAllowed refuses before DecodeDib allocates.
  int width = 0, height = 0;  // height > 0
  bool bottomUp = true;
  int bits = 0;
  uint32_t compression = 0;
  // In the order red, green, blue, alpha. A mask of 0 makes Channel answer 0 for that channel.
  uint32_t masks[4] = {0, 0, 0, 0};
  std::vector<uint32_t> table;  // 0x00RRGGBB
  // Bytes from one row to the next in uncompressed data, padding included; run-length data does
  // not use it.
  size_t stride = 0;
};

// The number of zero bits below the mask's lowest set bit: 0x03E0 gives 5. The early return for 0
// is needed, as the loop would not end without a set bit.
int MaskShift(uint32_t m) {
  if (!m) return 0;
  int s = 0;
  while (!(m & 1)) {
    m >>= 1;
    ++s;
  }
  return s;
}
// Each pass clears the lowest set bit, so the loop runs once for each bit set: 0x03E0 gives 5.
int MaskBits(uint32_t m) {
  int n = 0;
  for (; m; m &= m - 1) ++n;
  return n;
}
// Extracts one channel from a pixel word and scales it to 8 bits, so that the largest field value
// becomes 255 and zero stays 0.
uint32_t Channel(uint32_t v, uint32_t mask) {
  if (!mask) return 0;
  const uint32_t c = (v & mask) >> MaskShift(mask);
  const int n = MaskBits(mask);
  // Wider fields lose their low bits: a 10-bit 1023 becomes 1023 >> 2 = 255.
  if (n >= 8) return c >> (n - 8);
  // Widen by repeating the top bits.
  uint32_t out = c << (8 - n);
  // For a 5-bit 16, out starts as 0x80 and gains 0x80 >> 5 = 4, giving 0x84; a 5-bit 31 gives 0xF8
  // | 7 = 255. Short fields need several rounds, so a 3-bit 5 goes 0xA0, 0xB4, 0xB6.
  for (int k = n; k < 8; k += n) out |= out >> n;
  return out & 0xFF;
}

// Parses a BITMAPINFO of `infoSize` bytes; palette-index tables
// (DIB_PAL_COLORS) look up `palette`.
bool ParseInfo(const uint8_t *info, size_t infoSize, uint32_t usage, const std::vector<PALETTEENTRY> *palette,
               DibLayout *out) {
  // Twelve bytes is the smallest header accepted, so the size field and the whole 12-byte form can
  // be read after this test. `out` may be partly filled when false is returned.
  if (infoSize < 12) return false;
  uint32_t size;
  std::memcpy(&size, info, 4);
  size_t tableAt;
  uint32_t clrUsed = 0;
  // The short header holds 16-bit unsigned sizes and no compression or sign, so such a DIB is
  // bottom-up and BI_RGB by the defaults of DibLayout. Its colour table has 3-byte entries.
  if (size == 12) {
    uint16_t w, h, planes, bits;
    std::memcpy(&w, info + 4, 2);
    std::memcpy(&h, info + 6, 2);
    std::memcpy(&planes, info + 8, 2);
    std::memcpy(&bits, info + 10, 2);
    out->width = w;
    out->height = h;
    out->bits = bits;
    tableAt = 12;
  } else {
    if (size < 40 || size > infoSize) return false;
    BITMAPINFOHEADER h;
    std::memcpy(&h, info, 40);
    // INT32_MIN is refused because its negation two lines below does not fit into int32_t.
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return false;
    out->width = h.biWidth;
    out->bottomUp = h.biHeight > 0;
    out->height = h.biHeight > 0 ? h.biHeight : -h.biHeight;
    out->bits = h.biBitCount;
    out->compression = h.biCompression;
    clrUsed = h.biClrUsed;
    tableAt = size;
    if (h.biCompression == BI_BITFIELDS || h.biCompression == 6) {
      // Longer headers carry the masks inside themselves, with the fourth one present from 56
      // bytes on. A 40-byte header is followed by three masks, and the colour table offset moves
      // past them.
      if (size >= 52) {
        std::memcpy(out->masks, info + 40, size >= 56 ? 16 : 12);
      } else {
        if (infoSize < 40 + 12) return false;
        std::memcpy(out->masks, info + 40, 12);
        tableAt = 52;
      }
    }
  }
  const int b = out->bits;
  if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return false;
  if (out->compression == BI_RLE8 && b != 8) return false;
  if (out->compression == BI_RLE4 && b != 4) return false;
  if (out->compression != BI_RGB && out->compression != BI_BITFIELDS && out->compression != BI_RLE8 &&
      out->compression != BI_RLE4 && out->compression != 6)
    return false;
  // Masks make sense for 16-bit and 32-bit pixels alone; the other depths are read through the
  // table or as plain bytes.
  if ((out->compression == BI_BITFIELDS || out->compression == 6) && b != 16 && b != 32) return false;
  // Uncompressed pixels get fixed masks here, 5-5-5 or 8-8-8, so that DecodeDib can use the same
  // Channel path with and without masks from the header.
  if (out->compression == BI_RGB) {
    if (b == 16) {
      out->masks[0] = 0x7C00;
      out->masks[1] = 0x03E0;
      out->masks[2] = 0x001F;
    } else if (b == 32) {
      out->masks[0] = 0xFF0000;
      out->masks[1] = 0xFF00;
      out->masks[2] = 0xFF;
    }
  }
  if (b <= 8) {
    // A colour count of 0 means a full table, and a larger count is cut to what the depth can
    // index. For 4 bits, 0 and 300 both give 16.
    uint32_t n = clrUsed ? clrUsed : (1u << b);
    if (n > (1u << b)) n = 1u << b;
    const size_t entry = usage == DIB_PAL_COLORS ? 2 : (size == 12 ? 3 : 4);
    // Short tables: what is there is used; the rest stays black.
    const size_t avail = infoSize > tableAt ? (infoSize - tableAt) / entry : 0;
    // The table has its full size whatever the header says, so an index from the pixel data cannot
    // run past it. DecodeDib depends on this, as it does not check indexes.
    out->table.assign(size_t(1) << b, 0);
    for (size_t i = 0; i < n && i < avail; ++i) {
      const uint8_t *e = info + tableAt + i * entry;
      if (usage == DIB_PAL_COLORS) {
        const uint16_t idx = static_cast<uint16_t>(e[0] | (e[1] << 8));
        // Palette indexes beyond the palette, or a missing palette, leave the entry black.
        if (palette && idx < palette->size()) {
          const PALETTEENTRY &p = (*palette)[idx];
          out->table[i] = (uint32_t(p.peRed) << 16) | (uint32_t(p.peGreen) << 8) | p.peBlue;
        }
      } else {
        out->table[i] = (uint32_t(e[2]) << 16) | (uint32_t(e[1]) << 8) | e[0];
      }
    }
  }
  out->stride = ((size_t(out->width) * b + 31) / 32) * 4;
  return true;
}

// Run-length rows into an index picture (top-down after the flip).
bool DecodeRle(const DibLayout &l, const uint8_t *bits, size_t size, std::vector<uint8_t> &index) {
  // Places the runs do not reach, through a jump, an early line end or truncated data, keep index
  // 0. The result is true even for data that breaks off, so a damaged picture is shown as far as
  // it goes.
  index.assign(size_t(l.width) * l.height, 0);
  size_t p = 0;
  int x = 0, y = 0;  // y counts from the bottom
  const bool four = l.bits == 4;
  // x and y come from the data and can leave the picture, so the bounds are checked here for each
  // pixel. x still advances when the pixel is dropped, which cuts a long run at the right edge
  // instead of wrapping it.
  auto put = [&](int v) {
    if (x < l.width && y < l.height) index[size_t(l.height - 1 - y) * l.width + x] = static_cast<uint8_t>(v);
    ++x;
  };
  while (p + 1 < size) {
    const uint8_t n = bits[p], c = bits[p + 1];
    p += 2;
    if (n > 0) {
      // In 4-bit data the byte holds two colours used in turn, high half first: count 3 with 0x12
      // gives 1, 2, 1.
      for (int i = 0; i < n; ++i) put(four ? ((i % 2) ? (c & 0xF) : (c >> 4)) : c);
    } else if (c == 0) {
      x = 0;
      ++y;
    } else if (c == 1) {
      return true;
    } else if (c == 2) {
      // A jump needs two more bytes, the steps right and up; the pixels passed over stay at index
      // 0.
      if (p + 1 >= size) return true;
      x += bits[p];
      y += bits[p + 1];
      p += 2;
    } else {
      // Literal pixels are padded to an even number of bytes. Five 4-bit pixels take 3 bytes and p
      // moves by 4; without the padding the next pair would be read one byte off.
      const size_t bytes = four ? (c + 1) / 2 : c;
      if (p + bytes > size) return true;
      for (int i = 0; i < c; ++i) put(four ? ((i % 2) ? (bits[p + i / 2] & 0xF) : (bits[p + i / 2] >> 4)) : bits[p + i]);
      p += (bytes + 1) & ~size_t(1);
    }
    // Past the top row nothing more can be stored, so the remaining data is ignored.
    if (y >= l.height) return true;
  }
  return true;
}

bool DecodeDib(const uint8_t *info, size_t infoSize, const uint8_t *bits, size_t bitsSize, uint32_t usage,
               const std::vector<PALETTEENTRY> *palette, Pixels *out) {
  DibLayout l;
  if (!info || !bits || !ParseInfo(info, infoSize, usage, palette, &l)) return false;
  // Must come before the assign below: the sizes are from the caller's header, and a tiny DIB
  // could otherwise ask for a huge buffer.
  if (!BitmapAllowed(l.width, l.height)) return false;
  out->own.assign(size_t(l.width) * l.height, 0);
  out->px = out->own.data();
  out->stride = out->width = l.width;
  out->height = l.height;
  out->alpha = false;
  if (l.compression == BI_RLE8 || l.compression == BI_RLE4) {
    std::vector<uint8_t> index;
    DecodeRle(l, bits, bitsSize, index);
    for (size_t i = 0; i < index.size(); ++i) out->own[i] = l.table[index[i]];
    return true;
  }
  // Rows that are not all there: as many whole rows as the data holds.
  const size_t rows = std::min<size_t>(l.height, l.stride ? bitsSize / l.stride : 0);
  // A truncated DIB is accepted from one whole row on. With 10 rows declared and data for 4, the
  // other 6 stay black; in a bottom-up DIB those are the top ones.
  if (rows == 0) return false;
  bool anyAlpha = false;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t *row = bits + r * l.stride;
    const size_t y = l.bottomUp ? l.height - 1 - r : r;
    uint32_t *dst = out->own.data() + y * l.width;
    for (int x = 0; x < l.width; ++x) {
      uint32_t v = 0;
      switch (l.bits) {
        case 1: v = l.table[(row[x / 8] >> (7 - x % 8)) & 1]; break;
        case 4: v = l.table[(row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF]; break;
        case 8: v = l.table[row[x]]; break;
        case 16: {
          const uint32_t w = row[2 * x] | (row[2 * x + 1] << 8);
          v = (Channel(w, l.masks[0]) << 16) | (Channel(w, l.masks[1]) << 8) | Channel(w, l.masks[2]);
          break;
        }
        case 24: v = (uint32_t(row[3 * x + 2]) << 16) | (uint32_t(row[3 * x + 1]) << 8) | row[3 * x]; break;
        case 32: {
          uint32_t w;
          std::memcpy(&w, row + 4 * x, 4);
          v = (Channel(w, l.masks[0]) << 16) | (Channel(w, l.masks[1]) << 8) | Channel(w, l.masks[2]);
          // BI_RGB has no alpha mask, so the top byte is taken as it stands; with masks, a fourth
          // mask of 0 gives alpha 0. Transfer looks at this value only while blending with
          // AC_SRC_ALPHA.
          const uint32_t a = (l.compression == BI_RGB) ? (w >> 24) : Channel(w, l.masks[3]);
          v |= a << 24;
          if (a) anyAlpha = true;
          break;
        }
      }
      dst[x] = v;
    }
  }
  // Tells that the top byte was filled from the source, not that it holds anything but 0.
  out->alpha = l.bits == 32;
  (void)anyAlpha;
  return true;
}

// ---- the transfer ----------------------------------------------------------------------

// One bit-wise ternary raster operation on 24-bit colours.
inline uint32_t Rop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d) {
  // Direct answers for common codes, equal to what the loop below would compute. This runs once
  // for each pixel, so skipping the eight rounds matters.
  switch (code) {
    case 0xCC: return s;
    case 0xF0: return p;
    case 0x00: return 0;
    case 0xFF: return 0xFFFFFF;
    case 0xAA: return d;
    case 0x55: return ~d & 0xFFFFFF;
    case 0x33: return ~s & 0xFFFFFF;
    case 0x88: return s & d;
    case 0xEE: return s | d;
    case 0x66: return s ^ d;
    case 0x5A: return p ^ d;
    case 0xC0: return p & s;
    default: break;
  }
  // Bit i of the code is the result where pattern, source and destination bits spell i as P*4 +
  // S*2 + D. For 0xCA, bits 1, 3, 6 and 7 are set: where P is 0 the result is D, and where P is 1
  // it is S.
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (!(code & (1 << i))) continue;
    const uint32_t tp = (i & 4) ? p : ~p, ts = (i & 2) ? s : ~s, td = (i & 1) ? d : ~d;
    r |= tp & ts & td;
  }
  // The complements set the top byte as well, so it is cut off here.
  return r & 0xFFFFFF;
}

// Gives the brush colour at a device pixel, either one colour or a repeating tile. It owns its
// tile and destroys it, so a copy would destroy the surface twice.
struct BrushSampler {
  bool solid = true;
  uint32_t colour = 0;
  cairo_surface_t *tile = nullptr;
  int ox = 0, oy = 0;
  ~BrushSampler() {
    if (tile) cairo_surface_destroy(tile);
  }
  uint32_t At(int x, int y) const {
    if (solid) return colour;
    const int w = cairo_image_surface_get_width(tile), h = cairo_image_surface_get_height(tile);
    const uint32_t *px = reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(tile));
    const int stride = cairo_image_surface_get_stride(tile) / 4;
    // The remainder is negative left of or above the origin, so one tile size is added: with w = 8
    // and origin 0, x = -1 gives -1 and then 7, the last column.
    int tx = (x - ox) % w, ty = (y - oy) % h;
    if (tx < 0) tx += w;
    if (ty < 0) ty += h;
    return px[ty * stride + tx] & 0xFFFFFF;
  }
};

// Fills a fresh sampler from the brush selected in the context. The context's state is changed for
// a moment, so it must not be in use elsewhere.
void SetupSampler(DC &dc, BrushSampler *s) {
  auto b = GetAs<Brush>(dc.state.brush, Kind::Brush);
  s->ox = dc.state.brushOrg.x;
  s->oy = dc.state.brushOrg.y;
  if (!b || b->style == BS_NULL) {
    s->colour = 0;
    return;
  }
  if (b->style == BS_SOLID || (!b->pattern && b->style != BS_HATCHED)) {
    // COLORREF has red in the low byte and surface words have it in the third, so the channels are
    // put in reverse order.
    s->colour = (GetRValue(b->colour) << 16) | (GetGValue(b->colour) << 8) | GetBValue(b->colour);
    return;
  }
  // Hatches and patterns: render one tile through the drawing path.
  cairo_surface_t *tile = cairo_image_surface_create(CAIRO_FORMAT_RGB24, b->pattern ? cairo_image_surface_get_width(b->pattern) : 8,
                                                     b->pattern ? cairo_image_surface_get_height(b->pattern) : 8);
  cairo_t *cr = cairo_create(tile);
  const int saveMode = dc.state.bkMode;
  dc.state.bkMode = OPAQUE;
  const POINT saveOrg = dc.state.brushOrg;
  // The tile is drawn with the origin at zero because At subtracts ox and oy itself; otherwise the
  // origin would count twice.
  dc.state.brushOrg = {0, 0};
  SetBrushSource(dc, cr, dc.state.brush);
  dc.state.bkMode = saveMode;
  dc.state.brushOrg = saveOrg;
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(tile);
  // Flushed before it is stored, since At reads the tile's memory directly.
  s->tile = tile;
  s->solid = false;
}

// The transfer: the logical destination box (x, y, w, h) of `dc` is filled
// from the source box (sx, sy, sw, sh) of `src` (null: no source) through
// the raster operation, or blended when `blend` is set.
bool Transfer(DC &dc, double x, double y, double w, double h, const Pixels *src, double sx, double sy, double sw,
              double sh, uint32_t rop, const BLENDFUNCTION *blend) {
  // An empty box counts as success. The test also protects the divisions by w and h in the pixel
  // loop.
  if (w == 0 || h == 0) return true;
  Canvas c;
  if (!c.Begin(dc)) return true;
  cairo_destroy(c.cr);  // pixels are written directly
  // Cleared so that nothing can use the destroyed drawing context through the canvas afterwards.
  c.cr = nullptr;
  Bitmap &bm = *c.bitmap;
  // Earlier cairo drawing has to reach the memory before it is read as the destination;
  // cairo_surface_mark_dirty at the end tells cairo of the direct writes.
  cairo_surface_flush(bm.surface);
  const cairo_matrix_t m = DeviceMatrix(dc);
  cairo_matrix_t inv = m;
  // The pixel loop goes from device pixels back to the logical box, so a mapping that can't be
  // inverted makes the transfer fail.
  if (cairo_matrix_invert(&inv) != CAIRO_STATUS_SUCCESS) return false;
  // Device bounding box of the destination.
  double xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
  // All four corners are mapped, because under a rotation or a negative size the first corner need
  // not be the top left. The box only narrows the pixels visited; the test on u and v decides.
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (int i = 0; i < 4; ++i) {
    double px = xs[i], py = ys[i];
    cairo_matrix_transform_point(&m, &px, &py);
    px = std::round(px);
    py = std::round(py);
    x0 = std::min(x0, px);
    y0 = std::min(y0, py);
    x1 = std::max(x1, px);
    y1 = std::max(y1, py);
  }
  const uint8_t code = static_cast<uint8_t>((rop >> 16) & 0xFF);
  // The halves of the code are the results for P = 1 and P = 0, so the pattern matters only if
  // they differ: SRCCOPY has 0xC and 0xC, PATCOPY 0xF and 0x0.
  const bool usesP = ((code >> 4) & 0x0F) != (code & 0x0F);
  // The same test for S compares bits 2, 3, 6, 7 with bits 0, 1, 4, 5. 0xCC gives 0x33 against 0
  // and needs a source; 0xF0 gives 0x30 on both sides and does not. StretchBlt makes the same test
  // and must agree.
  const bool usesS = ((code >> 2) & 0x33) != (code & 0x33);
  if (!blend && usesS && !src) return false;
  BrushSampler brush;
  if (usesP && !blend) SetupSampler(dc, &brush);
  uint32_t *dst = bm.Pixels();
  const int dstride = bm.Stride();
  cairo_region_t *clip = ClipRegion(dc, bm.width, bm.height);
  if (!clip) return false;
  // The box is trimmed to just outside the bitmap's left and top edges and to its right and bottom
  // edges. What still lies outside the clip drops out in the intersection below.
  cairo_rectangle_int_t box{static_cast<int>(std::max(x0, -1.0)), static_cast<int>(std::max(y0, -1.0)), 0, 0};
  box.width = static_cast<int>(std::min(x1, double(bm.width))) - box.x;
  box.height = static_cast<int>(std::min(y1, double(bm.height))) - box.y;
  if (box.width <= 0 || box.height <= 0) {
    cairo_region_destroy(clip);
    return true;
  }
  cairo_region_intersect_rectangle(clip, &box);
  const int n = cairo_region_num_rectangles(clip);
  for (int k = 0; k < n; ++k) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(clip, k, &r);
    for (int py = r.y; py < r.y + r.height; ++py) {
      uint32_t *row = dst + size_t(py) * dstride;
      for (int px = r.x; px < r.x + r.width; ++px) {
        // Pixels are sampled at their centres. Stretching 2 source pixels to 4 gives u = 0.125,
        // 0.375, 0.625, 0.875 and source columns 0, 0, 1, 1; sampling at corners would sit on the
        // edges.
        double lx = px + 0.5, ly = py + 0.5;
        cairo_matrix_transform_point(&inv, &lx, &ly);
        // A negative w mirrors without extra code: for x = 10 and w = -4, pixel 9 has u = (9.5 -
        // 10) / -4 = 0.125, so the source's left column ends up on the right.
        const double u = (lx - x) / w, v = (ly - y) / h;
        if (!(u >= 0 && u < 1 && v >= 0 && v < 1)) continue;
        uint32_t s = 0;
        if (src) {
          const int ix = static_cast<int>(std::floor(sx + u * sw)), iy = static_cast<int>(std::floor(sy + v * sh));
          // Pixels that map outside the source leave the destination as it is.
          // SetDibToDeviceChecked relies on this to draw one band and keep the rest.
          if (ix < 0 || iy < 0 || ix >= src->width || iy >= src->height) continue;
          s = src->px[size_t(iy) * src->stride + ix];
        }
        const uint32_t d = row[px] & 0xFFFFFF;
        if (blend) {
          const uint32_t ca = blend->SourceConstantAlpha;
          const bool perPixel = (blend->AlphaFormat & AC_SRC_ALPHA) && src && src->alpha;
          const uint32_t sa = perPixel ? (s >> 24) : 255;
          // Both alphas scale each other: a per-pixel 128 with a constant 128 gives 64. Without
          // per-pixel alpha this is the constant alpha itself.
          const uint32_t a = sa * ca / 255;  // effective source alpha
          uint32_t outp = 0;
          for (int ch = 0; ch < 24; ch += 8) {
            uint32_t sc = (s >> ch) & 0xFF;
            if (!perPixel) sc = sc * 255 / 255;
            const uint32_t dc8 = (d >> ch) & 0xFF;
            // Premultiplied source: S * ca + D * (1 - Sa * ca).
            uint32_t v8 = (sc * ca + dc8 * (255 - a) + 127) / 255;
            // Source channels are expected to be multiplied by their alpha already; one larger
            // than its alpha can push the sum over 255 and would spill into the next channel. For
            // a constant alpha of 128, source 200 over 100 gives (25600 + 12700 + 127) / 255 =
            // 150.
            if (v8 > 255) v8 = 255;
            outp |= v8 << ch;
          }
          row[px] = outp;
        } else {
          const uint32_t p = usesP ? brush.At(px, py) : 0;
          row[px] = Rop3(code, p, s & 0xFFFFFF, d);
        }
      }
    }
  }
  cairo_region_destroy(clip);
  cairo_surface_mark_dirty(bm.surface);
  return true;
}

// The source rectangle of a source context's bitmap (logical to pixels).
bool SourceOf(HDC source, int xs, int ys, int ws, int hs, Pixels *out, double *box) {
  // Fails for a context without a bitmap. The box is returned as origin and size in source pixels,
  // where a size may be negative; Transfer then reads the source mirrored.
  auto sdc = GetDc(source);
  if (!sdc) return false;
  auto sb = GetAs<Bitmap>(sdc->bitmap, Kind::Bitmap);
  if (!sb || !sb->surface) return false;
  cairo_surface_flush(sb->surface);
  const cairo_matrix_t m = DeviceMatrix(*sdc);
  double ax = xs, ay = ys, bx = double(xs) + ws, by = double(ys) + hs;
  cairo_matrix_transform_point(&m, &ax, &ay);
  cairo_matrix_transform_point(&m, &bx, &by);
  box[0] = std::round(ax);
  box[1] = std::round(ay);
  // The size is the difference of rounded corners, not a rounded size, so neighbouring source
  // boxes meet without a gap or overlap.
  box[2] = std::round(bx) - box[0];
  box[3] = std::round(by) - box[1];
  // A copy, so that a transfer within one bitmap reads what was there.
  const size_t count = size_t(sb->Stride()) * sb->height;
  // The whole bitmap is copied, including any padding at the row ends, which is why the stride is
  // kept next to the width.
  out->own.assign(sb->Pixels(), sb->Pixels() + count);
  out->px = out->own.data();
  out->stride = sb->Stride();
  out->width = sb->width;
  out->height = sb->height;
  out->alpha = sb->dibSection && sb->header.biBitCount == 32;
  return true;
}

std::shared_ptr<Bitmap> NewBitmap(int w, int h, int bitsPixel) {
  if (!BitmapAllowed(w, h)) return nullptr;
  auto b = std::make_shared<Bitmap>();
  b->width = w;
  b->height = h;
  // Records the depth the bitmap reports. The surface has 32-bit words whatever the depth, so
  // drawing and transfers need no case for it.
  b->bitsPixel = bitsPixel;
  b->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(b->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  return b;
}

}  // namespace

// Splits a packed DIB into header, table and pixels and decodes it into a new surface that the
// caller owns. Null means it was malformed or too short.
cairo_surface_t *PatternTile(const uint8_t *packed, size_t size, uint32_t usage) {
  if (!packed || size < 12) return nullptr;
  DibLayout l;
  if (!ParseInfo(packed, size, usage, nullptr, &l)) return nullptr;
  uint32_t headerSize;
  std::memcpy(&headerSize, packed, 4);
  size_t tableBytes = 0;
  // The pixel offset depends on the table's length, which follows the same rule as in ParseInfo: a
  // colour count of 0 or above the maximum means a full table.
  if (l.bits <= 8) {
    uint32_t n = 1u << l.bits;
    if (headerSize >= 40) {
      uint32_t used;
      std::memcpy(&used, packed + 32, 4);
      if (used && used < n) n = used;
    }
    tableBytes = size_t(n) * (usage == DIB_PAL_COLORS ? 2 : (headerSize == 12 ? 3 : 4));
  }
  size_t bitsAt = headerSize + tableBytes;
  if (headerSize == 40 && l.compression == BI_BITFIELDS) bitsAt += 12;
  // At least one byte of pixels must remain, which also keeps the size - bitsAt below from
  // wrapping around.
  if (bitsAt >= size) return nullptr;
  Pixels px;
  // The info part ends at bitsAt, so reading the table can't run into the pixels.
  if (!DecodeDib(packed, bitsAt, packed + bitsAt, size - bitsAt, usage, nullptr, &px)) return nullptr;
  cairo_surface_t *tile = cairo_image_surface_create(CAIRO_FORMAT_RGB24, px.width, px.height);
  if (cairo_surface_status(tile) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(tile);
    return nullptr;
  }
  uint32_t *t = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(tile));
  const int stride = cairo_image_surface_get_stride(tile) / 4;
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) t[y * stride + x] = px.px[size_t(y) * px.stride + x] & 0xFFFFFF;
  cairo_surface_mark_dirty(tile);
  return tile;
}

}  // namespace win::gdi

namespace win {

using namespace gdi;

HBITMAP CreateCompatibleBitmap(HDC h, int width, int height) {
  auto dc = GetDc(h);
  if (!dc || width < 0 || height < 0) return 0;
  int bits = kScreenBitsPerPixel;
  // A memory context passes on the depth of the bitmap selected into it. A fresh one holds a 1-bit
  // bitmap, so asking it for a compatible bitmap gives 1 bit; use the screen's context to get
  // colour.
  if (dc->memory) {
    auto b = GetAs<Bitmap>(dc->bitmap, Kind::Bitmap);
    bits = b ? b->bitsPixel : 1;
    if (b && b->dibSection) bits = b->header.biBitCount;
  }
  // An empty size is not an error but gives a 1 x 1 monochrome bitmap; negative sizes were refused
  // above.
  if (width == 0 || height == 0) {
    width = height = 1;
    bits = 1;
  }
  try {
    auto b = NewBitmap(width, height, bits);
    return b ? Insert(b) : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HBITMAP CreateBitmap(int width, int height, unsigned planes, unsigned bitsPerPixel, const void *bits) {
  if (planes != 1 || (bitsPerPixel != 1 && bitsPerPixel != 32)) return 0;
  try {
    auto b = NewBitmap(width, height, static_cast<int>(bitsPerPixel));
    if (!b) return 0;
    if (bits) {
      uint32_t *px = b->Pixels();
      const uint8_t *in = static_cast<const uint8_t *>(bits);
      // Rows here are padded to 2 bytes, not to 4 as in a DIB: 17 pixels at 1 bit take 4 bytes, 16
      // take 2. Using the DIB formula would skew the picture.
      const size_t stride = ((size_t(width) * bitsPerPixel + 15) / 16) * 2;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          uint32_t v;
          if (bitsPerPixel == 1)
            v = (in[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0xFFFFFF : 0;
          else
            std::memcpy(&v, in + y * stride + 4 * x, 4);
          // The top byte of 32-bit input is dropped to keep the surface's 0x00RRGGBB form.
          px[size_t(y) * b->Stride() + x] = v & 0xFFFFFF;
        }
      cairo_surface_mark_dirty(b->surface);
    }
    return Insert(b);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HBITMAP CreateDIBSection(HDC h, const BITMAPINFO *info, uint32_t usage, void **bits, uint32_t section,
                         uint32_t offset) {
  // Cleared first, so the caller finds null after any failure below. File-backed sections are
  // refused.
  if (bits) *bits = nullptr;
  if (!info || section != 0) return 0;
  const BITMAPINFOHEADER &hdr = info->bmiHeader;
  if (hdr.biSize < 40 || hdr.biPlanes != 1 || hdr.biWidth <= 0 || hdr.biHeight == 0 || hdr.biHeight == INT32_MIN)
    return 0;
  const int b = hdr.biBitCount;
  if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return 0;
  if (hdr.biCompression != BI_RGB && !(hdr.biCompression == BI_BITFIELDS && (b == 16 || b == 32))) return 0;
  const int height = hdr.biHeight > 0 ? hdr.biHeight : -hdr.biHeight;
  try {
    auto bm = NewBitmap(hdr.biWidth, height, b);
    if (!bm) return 0;
    bm->dibSection = true;
    bm->header = hdr;
    // The stored copy holds just the first 40 bytes, so its size field is set to match even when
    // the caller's header was longer.
    bm->header.biSize = 40;
    if (b <= 8) {
      const uint32_t n = hdr.biClrUsed && hdr.biClrUsed < (1u << b) ? hdr.biClrUsed : (1u << b);
      bm->colours.assign(info->bmiColors, info->bmiColors + n);
      if (usage == DIB_PAL_COLORS) {
        // Indexes into the default palette.
        RGBQUAD def[256];
        DefaultTable(8, def);
        for (uint32_t i = 0; i < n; ++i) {
          uint16_t idx;
          std::memcpy(&idx, reinterpret_cast<const uint8_t *>(info->bmiColors) + 2 * i, 2);
          // The mask keeps the index within the 256 default entries.
          bm->colours[i] = def[idx & 0xFF];
        }
      }
    }
    const size_t stride = ((size_t(hdr.biWidth) * b + 31) / 32) * 4;
    // Zeroed memory matches the new surface, which cairo also starts at zero. The bitmap keeps the
    // pointer, and the caller gets the same address to read after GdiFlush or GetDIBits.
    bm->bits = std::calloc(stride * height, 1);
    if (!bm->bits) return 0;
    const HBITMAP handle = Insert(bm);
    if (handle && bits) *bits = bm->bits;
    return handle;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int GetDIBits(HDC h, HBITMAP bitmap, unsigned start, unsigned lines, void *bits, BITMAPINFO *info, uint32_t usage) {
  auto dc = GetDc(h);
  auto bm = GetAs<Bitmap>(bitmap, Kind::Bitmap);
  if (!dc || !bm || !info || !bm->surface) return 0;
  BITMAPINFOHEADER &hdr = info->bmiHeader;
  if (hdr.biSize < 40) return 0;
  // A first call with null bits and a bit count of 0 asks for the format: the header is filled in
  // and no colour table is written. With a bit count set, null bits returns the height after the
  // table.
  if (!bits && hdr.biBitCount == 0) {
    hdr.biWidth = bm->width;
    hdr.biHeight = bm->height;
    hdr.biPlanes = 1;
    hdr.biBitCount = static_cast<uint16_t>(bm->dibSection ? bm->header.biBitCount : bm->bitsPixel);
    hdr.biCompression = BI_RGB;
    hdr.biSizeImage = static_cast<uint32_t>(((size_t(bm->width) * hdr.biBitCount + 31) / 32) * 4 * bm->height);
    return bm->height;
  }
  const int b = hdr.biBitCount;
  if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return 0;
  if (hdr.biCompression != BI_RGB) return 0;
  try {
    // The colour table: the DIB section's own at its depth, else the default.
    std::vector<RGBQUAD> table;
    if (b <= 8) {
      const int n = 1 << b;
      table.assign(n, RGBQUAD{0, 0, 0, 0});
      if (bm->dibSection && bm->header.biBitCount == b && !bm->colours.empty()) {
        std::copy(bm->colours.begin(), bm->colours.end(), table.begin());
      } else {
        RGBQUAD def[256];
        DefaultTable(b, def);
        std::copy(def, def + n, table.begin());
      }
      // Writes 2^b entries into the caller's info, so it needs room for 256 of them at 8 bits, not
      // for the single one BITMAPINFO declares.
      if (usage == DIB_RGB_COLORS) std::memcpy(info->bmiColors, table.data(), sizeof(RGBQUAD) * n);
    }
    const int height = bm->height;
    if (!bits) return height;
    if (hdr.biWidth != bm->width) {
      // Only whole-width reads are supported.
      return 0;
    }
    const bool bottomUp = hdr.biHeight > 0;
    const size_t stride = ((size_t(bm->width) * b + 31) / 32) * 4;
    if (start >= static_cast<unsigned>(height)) return 0;
    // Lines beyond the bitmap are cut: with height 10, start 8 and 5 lines, two rows are copied.
    // For a bottom-up DIB those are surface rows 1 and 0.
    const unsigned count = std::min<unsigned>(lines, height - start);
    cairo_surface_flush(bm->surface);
    Nearest nearest(table.data(), static_cast<int>(table.size()));
    const uint32_t *px = bm->Pixels();
    for (unsigned i = 0; i < count; ++i) {
      const unsigned scan = start + i;  // 0 = bottom row for a bottom-up DIB
      const int y = bottomUp ? height - 1 - static_cast<int>(scan) : static_cast<int>(scan);
      // Output rows are numbered from 0 at bits, whatever start is, so the buffer needs room for
      // the requested rows alone.
      PackRow(px + size_t(y) * bm->Stride(), bm->width, b, static_cast<uint8_t *>(bits) + stride * i, &nearest);
    }
    if (bm->dibSection) SyncBits(*bm);
    return static_cast<int>(count);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HPALETTE SelectPalette(HDC h, HPALETTE palette, int background) {
  // The kind is checked first, since SelectObject would take a pen or a bitmap as well. The
  // background argument has no effect.
  return GetAs<Palette>(palette, Kind::Palette) ? SelectObject(h, palette) : 0;
}

// No entries are ever remapped, as surfaces hold direct colours, so a valid context answers 0.
unsigned RealizePalette(HDC h) { return GetDc(h) ? 0 : 0xFFFFFFFFu; }

HBRUSH CreateDIBPatternBrushSizedImpl(const void *packed, uint32_t size, uint32_t usage) {
  try {
    // The new brush takes over the tile as its pattern.
    cairo_surface_t *tile = PatternTile(static_cast<const uint8_t *>(packed), size, usage);
    if (!tile) return 0;
    auto b = std::make_shared<Brush>();
    b->style = BS_DIBPATTERNPT;
    b->pattern = tile;
    return Insert(b);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HBRUSH CreateDIBPatternBrushSized(const void *packed, uint32_t size, uint32_t usage) {
  return CreateDIBPatternBrushSizedImpl(packed, size, usage);
}

HBRUSH CreateDIBPatternBrushPt(const void *packed, uint32_t usage) {
  if (!packed) return 0;
  // The caller's DIB is trusted to be whole: its size comes from its header.
  BITMAPINFOHEADER h;
  std::memcpy(&h, packed, sizeof h);
  if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biBitCount > 32) return 0;
  const size_t stride = ((size_t(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  // The height is widened before it is negated, so even INT32_MIN gives a correct row count here;
  // ParseInfo refuses it later.
  const size_t rows = h.biHeight > 0 ? size_t(h.biHeight) : size_t(-int64_t(h.biHeight));
  size_t table = h.biBitCount <= 8 ? (h.biClrUsed ? h.biClrUsed : (1u << h.biBitCount)) * 4 : 0;
  if (h.biCompression == BI_BITFIELDS) table = 12;
  const size_t total = h.biSize + table + stride * rows;
  if (total > 0xFFFFFFFFu) return 0;
  return CreateDIBPatternBrushSizedImpl(packed, static_cast<uint32_t>(total), usage);
}

int PatBlt(HDC h, int x, int y, int width, int height, uint32_t rop) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  try {
    // Without a source, an operation that needs one, such as SRCCOPY, makes Transfer fail and 0 is
    // returned.
    return Transfer(*dc, x, y, width, height, nullptr, 0, 0, 0, 0, rop, nullptr) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, int wSrc, int hSrc,
               uint32_t rop) {
  auto dc = GetDc(dest);
  if (!dc) return 0;
  try {
    const uint8_t code = static_cast<uint8_t>((rop >> 16) & 0xFF);
    const bool usesS = ((code >> 2) & 0x33) != (code & 0x33);
    // Operations such as BLACKNESS or PATCOPY don't look at `source`, so it may be 0 or invalid
    // for them.
    if (!usesS) return Transfer(*dc, x, y, width, height, nullptr, 0, 0, 0, 0, rop, nullptr) ? 1 : 0;
    Pixels src;
    double box[4];
    if (!SourceOf(source, xSrc, ySrc, wSrc, hSrc, &src, box)) return 0;
    return Transfer(*dc, x, y, width, height, &src, box[0], box[1], box[2], box[3], rop, nullptr) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, uint32_t rop) {
  // Equal sizes are logical ones. The two contexts' mappings still apply, so the pixels are
  // stretched if their scales differ.
  return StretchBlt(dest, x, y, width, height, source, xSrc, ySrc, width, height, rop);
}

int AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, int wSrc, int hSrc,
               BLENDFUNCTION blend) {
  auto dc = GetDc(dest);
  // Negative sizes are refused here, while StretchBlt mirrors with them.
  if (!dc || blend.BlendOp != AC_SRC_OVER || width < 0 || height < 0 || wSrc < 0 || hSrc < 0) return 0;
  try {
    Pixels src;
    double box[4];
    if (!SourceOf(source, xSrc, ySrc, wSrc, hSrc, &src, box)) return 0;
    return Transfer(*dc, x, y, width, height, &src, box[0], box[1], box[2], box[3], 0, &blend) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int StretchDIBits(HDC h, int x, int y, int width, int height, int xSrc, int ySrc, int wSrc, int hSrc,
                  const void *bits, const BITMAPINFO *info, uint32_t usage, uint32_t rop) {
  if (!info) return 0;
  const BITMAPINFOHEADER &hdr = info->bmiHeader;
  if (hdr.biSize < 40 || hdr.biWidth <= 0 || hdr.biBitCount > 32) return 0;
  const size_t stride = ((size_t(hdr.biWidth) * hdr.biBitCount + 31) / 32) * 4;
  const size_t rows = hdr.biHeight > 0 ? size_t(hdr.biHeight) : size_t(-int64_t(hdr.biHeight));
  size_t table = hdr.biBitCount <= 8 ? (hdr.biClrUsed ? hdr.biClrUsed : (1u << hdr.biBitCount)) *
                                           (usage == DIB_PAL_COLORS ? 2 : 4)
                                     : 0;
  if (hdr.biCompression == BI_BITFIELDS) table = 12;
  // The length of run-length data can't be worked out from the sizes, so biSizeImage has to be set
  // by the caller; other formats are measured from width, depth and height.
  const size_t bitsSize = (hdr.biCompression == BI_RLE8 || hdr.biCompression == BI_RLE4) ? hdr.biSizeImage : stride * rows;
  return tiv_platform::StretchDibChecked(h, x, y, width, height, xSrc, ySrc, wSrc, hSrc, info, hdr.biSize + table,
                                         bits, bitsSize, usage, rop, nullptr);
}

int SetDIBitsToDevice(HDC h, int x, int y, uint32_t width, uint32_t height, int xSrc, int ySrc, unsigned startScan,
                      unsigned lines, const void *bits, const BITMAPINFO *info, uint32_t usage) {
  if (!info) return 0;
  const BITMAPINFOHEADER &hdr = info->bmiHeader;
  if (hdr.biSize < 40 || hdr.biWidth <= 0 || hdr.biBitCount > 32) return 0;
  const size_t stride = ((size_t(hdr.biWidth) * hdr.biBitCount + 31) / 32) * 4;
  size_t table = hdr.biBitCount <= 8 ? (hdr.biClrUsed ? hdr.biClrUsed : (1u << hdr.biBitCount)) *
                                           (usage == DIB_PAL_COLORS ? 2 : 4)
                                     : 0;
  if (hdr.biCompression == BI_BITFIELDS) table = 12;
  return tiv_platform::SetDibToDeviceChecked(h, x, y, width, height, xSrc, ySrc, startScan, lines, info,
                                             hdr.biSize + table, bits, stride * lines, usage);
}

int GdiFlush() {
  // Every DIB section's bits, from the table's current objects.
  std::vector<std::shared_ptr<Bitmap>> sections;
  try {
    for (HGDIOBJ h : AllHandles())
      if (auto b = GetAs<Bitmap>(h, Kind::Bitmap))
        if (b->dibSection) sections.push_back(b);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // The list holds shared pointers, so a section deleted by another thread in the meantime stays
  // in memory until it has been written.
  for (auto &b : sections) SyncBits(*b);
  return 1;
}

}  // namespace win

namespace tiv_platform {

using namespace win;
using namespace win::gdi;

int StretchDibChecked(HDC h, int x, int y, int width, int height, int xSrc, int ySrc, int wSrc, int hSrc,
                      const void *info, uint32_t infoSize, const void *bits, uint32_t bitsSize, uint32_t usage,
                      uint32_t rop, const BLENDFUNCTION *blend) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  try {
    std::vector<PALETTEENTRY> palette;
    if (auto p = GetAs<Palette>(dc->state.palette, Kind::Palette)) palette = p->entries;
    Pixels src;
    if (!DecodeDib(static_cast<const uint8_t *>(info), infoSize, static_cast<const uint8_t *>(bits), bitsSize, usage,
                   &palette, &src))
      return 0;
    // Source rows count from the bottom of the DIB.
    const double sy = double(src.height) - ySrc - hSrc;
    // For a DIB of 10 rows, ySrc 2 and hSrc 3 give sy = 5: rows 5 to 7 from the top are rows 2 to
    // 4 from the bottom. The answer is the DIB's full height, not the number of rows drawn.
    return Transfer(*dc, x, y, width, height, &src, xSrc, sy, wSrc, hSrc, rop, blend) ? src.height : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int SetDibToDeviceChecked(HDC h, int x, int y, uint32_t width, uint32_t height, int xSrc, int ySrc, unsigned startScan,
                          unsigned lines, const void *info, uint32_t infoSize, const void *bits, uint32_t bitsSize,
                          uint32_t usage) {
  auto dc = GetDc(h);
  if (!dc || width > 0x7FFFFFFF || height > 0x7FFFFFFF || !info || infoSize < 40) return 0;
  try {
    // The scan lines given form a band of the whole DIB: rows startScan ..
    // startScan + lines - 1 counted from the bottom.
    BITMAPINFOHEADER hdr;
    std::memcpy(&hdr, info, sizeof hdr);
    // Bands are counted from the bottom, so top-down DIBs are refused.
    if (hdr.biHeight <= 0 || lines == 0) return 0;
    std::vector<uint8_t> band(static_cast<const uint8_t *>(info), static_cast<const uint8_t *>(info) + infoSize);
    BITMAPINFOHEADER bandHdr = hdr;
    // The copied header gets the band's height, so that DecodeDib treats the given lines as a
    // complete DIB. The caller's info stays unchanged.
    bandHdr.biHeight = static_cast<int32_t>(std::min<unsigned>(lines, 0x7FFFFFFF));
    std::memcpy(band.data(), &bandHdr, sizeof bandHdr);
    std::vector<PALETTEENTRY> palette;
    if (auto p = GetAs<Palette>(dc->state.palette, Kind::Palette)) palette = p->entries;
    Pixels src;
    if (!DecodeDib(band.data(), band.size(), static_cast<const uint8_t *>(bits), bitsSize, usage, &palette, &src))
      return 0;
    // Source y counts from the DIB's bottom; the band starts at startScan.
    const double top = double(hdr.biHeight) - ySrc - double(height);  // in whole-DIB rows from the top
    // With 100 rows drawn whole, startScan 20 and 10 lines, top is 0 and bandTop 70, so the source
    // starts at -70. Destination rows 70 to 79 then hit the band and Transfer skips the others,
    // which lets a picture be sent in pieces.
    const double bandTop = double(hdr.biHeight) - double(startScan) - double(src.height);
    const cairo_matrix_t save = dc->base;
    const bool saveHas = dc->hasBase;
    // Device units: no stretching, the destination is placed through the
    // mapping's origin only.
    const cairo_matrix_t m = DeviceMatrix(*dc);
    double dx = x, dy = y;
    // The destination corner is mapped before the base and mapping are replaced; afterwards the
    // context's own mapping would be lost to this calculation.
    cairo_matrix_transform_point(&m, &dx, &dy);
    cairo_matrix_init_translate(&dc->base, std::round(dx), std::round(dy));
    dc->hasBase = true;
    const DcState keep = dc->state;
    dc->state.mapMode = MM_TEXT;
    dc->state.graphicsMode = GM_COMPATIBLE;
    dc->state.windowOrg = dc->state.viewportOrg = {0, 0};
    dc->state.windowExt = dc->state.viewportExt = {1, 1};
    const bool ok = Transfer(*dc, 0, 0, width, height, &src, xSrc, top - bandTop, width, height, SRCCOPY, nullptr);
    // The mapping fields are put back one by one, then the base, so the context leaves with the
    // mapping it came with.
    dc->state.mapMode = keep.mapMode;
    dc->state.graphicsMode = keep.graphicsMode;
    dc->state.windowOrg = keep.windowOrg;
    dc->state.viewportOrg = keep.viewportOrg;
    dc->state.windowExt = keep.windowExt;
    dc->state.viewportExt = keep.viewportExt;
    dc->base = save;
    dc->hasBase = saveHas;
    return ok ? static_cast<int>(src.height) : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

// Takes effect for later allocations and decodes in the whole process, so a test that lowers it
// should set it back with 0.
void LimitBitmapBytes(uint64_t bytes) { g_bitmapByteLimit = bytes ? bytes : (uint64_t(1) << 30); }

}  // namespace tiv_platform

namespace tiv_platform {

win::HBRUSH CreateMonoPatternBrush(const void *info, uint32_t infoSize, const void *bits, uint32_t bitsSize) {
  using namespace win;
  using namespace win::gdi;
  if (!info || !bits || infoSize < 40) return 0;
  BITMAPINFOHEADER h;
  std::memcpy(&h, info, sizeof h);
  // The bounds on the height also keep out INT32_MIN, so the negation below is valid, and w * rows
  // stays at or below 4096 x 4096.
  if (h.biSize < 40 || h.biBitCount != 1 || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biWidth > 4096 ||
      h.biHeight == 0 || h.biHeight > 4096 || h.biHeight < -4096)
    return 0;
  const int w = h.biWidth, rows = h.biHeight > 0 ? h.biHeight : -h.biHeight;
  const size_t stride = ((size_t(w) + 31) / 32) * 4;
  // Unlike DecodeDib, missing rows are not filled with black: the bits must be complete.
  if (stride * rows > bitsSize) return 0;
  try {
    auto b = std::make_shared<Brush>();
    b->style = BS_DIBPATTERNPT;
    b->monoPattern = true;
    b->monoWidth = w;
    b->monoHeight = rows;
    // One byte for each pixel, 0 or 1, top-down. The colours are not fixed here because they
    // depend on the context the brush is used in.
    b->monoBits.resize(size_t(w) * rows);
    const uint8_t *p = static_cast<const uint8_t *>(bits);
    for (int y = 0; y < rows; ++y) {
      const uint8_t *row = p + stride * (h.biHeight > 0 ? rows - 1 - y : y);
      for (int x = 0; x < w; ++x) b->monoBits[size_t(y) * w + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return Insert(b);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

}  // namespace tiv_platform
