// Targa reader and writer. The reader takes image types 1, 2, 3 and their
// run-length forms 9, 10, 11; the writer produces types 1/9 for colour
// palettes, 2/10 for true colour and 3/11 for grey images, always at 8 bits
// per pixel for palette images (1- and 4-bit images are widened) and at 24
// bits for 32-bit images.
#include "codecs/tga.h"

#include <algorithm>
#include <cstring>

#include "core/file_target.h"
#include "core/dib_view.h"
#include "core/internal.h"
#include "core/short_data.h"
#include "pixel/dib.h"

namespace tiv {

namespace {

constexpr size_t kHeaderSize = 18;
constexpr uint64_t kDataWindow = 256 * 1024;

struct TgaHeader {
  uint8_t idLength = 0;
  uint8_t mapType = 0;
  uint8_t imageType = 0;
  uint16_t mapFirst = 0;
  uint16_t mapLength = 0;
  uint8_t mapEntryBits = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t bits = 0;
  uint8_t descriptor = 0;
};

// How one file unit (a byte of packed indices, or a whole pixel) becomes DIB
// bytes.
enum class UnitKind {
  kCopy,    // as many bytes out as in
  kRgb16,   // 5-5-5 word to blue, green, red, each (c << 3) | (c >> 2)
  kRgb16Shifted,  // the same with each component c << 3 (run-length files)
  kGrey16,  // grey and alpha bytes to grey
  kRgb32,   // blue, green, red, alpha to blue, green, red
};

struct Layout {
  int dibBits = 0;
  uint32_t entries = 0;  // colour-table entries of the result
  bool mapped = false;   // table from the file's colour map
  bool mono = false;     // black and white table
  bool greyRamp = false;
  int inBytes = 1;   // file bytes per unit
  int outBytes = 1;  // DIB bytes per unit
  uint64_t unitsPerRow = 0;
  UnitKind kind = UnitKind::kCopy;
};

// 5-bit components: uncompressed pixels repeat the top bits, so that 31 gives
// 255; run-length pixels and 16-bit colour-map entries take c << 3 alone (31
// gives 248), as files written for this library expect.
inline uint8_t Expand5(unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); }
inline uint8_t Shift5(unsigned c) { return static_cast<uint8_t>(c << 3); }

inline void PutUnit(UnitKind kind, int outBytes, const uint8_t *s, uint8_t *d) {
  switch (kind) {
    case UnitKind::kCopy:
      std::memcpy(d, s, static_cast<size_t>(outBytes));
      break;
    case UnitKind::kRgb16: {
      const unsigned w = Le16(s);
      d[0] = Expand5(w & 31);
      d[1] = Expand5((w >> 5) & 31);
      d[2] = Expand5((w >> 10) & 31);
      break;
    }
    case UnitKind::kRgb16Shifted: {
      const unsigned w = Le16(s);
      d[0] = Shift5(w & 31);
      d[1] = Shift5((w >> 5) & 31);
      d[2] = Shift5((w >> 10) & 31);
      break;
    }
    case UnitKind::kGrey16:
      d[0] = s[0];
      break;
    case UnitKind::kRgb32:
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      break;
  }
}

bool ParseHeader(const uint8_t *b, TgaHeader &h) {
  h.idLength = b[0];
  h.mapType = b[1];
  h.imageType = b[2];
  h.mapFirst = Le16(b + 3);
  h.mapLength = Le16(b + 5);
  h.mapEntryBits = b[7];
  h.width = Le16(b + 12);
  h.height = Le16(b + 14);
  h.bits = b[16];
  h.descriptor = b[17];
  switch (h.imageType) {
    case 1: case 2: case 3: case 9: case 10: case 11:
      break;
    default:
      return false;
  }
  return !(h.imageType == 10 && h.bits == 15);
}

bool ChooseLayout(const TgaHeader &h, Layout &l) {
  const uint64_t width = h.width;
  const int base = h.imageType & 7;  // 1, 2 or 3
  if (base == 1) {
    if (h.bits != 1 && h.bits != 4 && h.bits != 8) return false;
    // 8-bit entries are grey levels (netpbm writes grey colour-mapped files
    // so, and ImageMagick reads them).
    const int e = h.mapEntryBits;
    if (e != 8 && e != 15 && e != 16 && e != 24 && e != 32) return false;
    if (h.mapLength == 0) return false;  // indices with nothing to map them to
    l.dibBits = h.bits;
    l.mapped = true;
    // The map's entries sit at their index (first entry on); the depth
    // indexes no more than 2^bits of them.
    l.entries = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{h.mapFirst} + h.mapLength, 1u << h.bits));
    l.unitsPerRow = (width * h.bits + 7) / 8;
  } else if (base == 2) {
    l.dibBits = 24;
    l.outBytes = 3;
    l.unitsPerRow = width;
    switch (h.bits) {
      case 15:
      case 16:
        l.inBytes = 2;
        l.kind = h.imageType == 10 ? UnitKind::kRgb16Shifted : UnitKind::kRgb16;
        break;
      case 24:
        l.inBytes = 3;
        break;
      case 32:
        l.inBytes = 4;
        l.kind = UnitKind::kRgb32;
        break;
      default:
        return false;
    }
  } else {
    if (h.bits == 1) {
      l.dibBits = 1;
      l.entries = 2;
      l.mono = true;
      l.unitsPerRow = (width + 7) / 8;
    } else if (h.bits == 8 || h.bits == 16) {
      // 16 bits are grey with an alpha byte; the grey is kept.
      l.dibBits = 8;
      l.entries = 256;
      l.greyRamp = true;
      l.unitsPerRow = width;
      if (h.bits == 16) {
        l.inBytes = 2;
        l.kind = UnitKind::kGrey16;
      }
    } else {
      return false;
    }
  }
  return true;
}

int MapEntryBytes(int bits) {
  if (bits == 15 || bits == 16) return 2;
  return (bits + 7) / 8;
}

void ReadColourMap(const TgaHeader &h, const uint8_t *map, TivRgbQuad *table, uint32_t entries) {
  std::memset(table, 0, 4 * static_cast<size_t>(entries));
  const int each = MapEntryBytes(h.mapEntryBits);
  for (uint32_t i = 0; i < h.mapLength; ++i) {
    const uint64_t at = uint64_t{h.mapFirst} + i;
    if (at >= entries) break;
    const uint8_t *e = map + static_cast<size_t>(i) * each;
    TivRgbQuad &q = table[at];
    if (each == 1) {
      q = TivRgbQuad{e[0], e[0], e[0], 0};
    } else if (each == 2) {
      const unsigned w = Le16(e);
      q = TivRgbQuad{Shift5(w & 31), Shift5((w >> 5) & 31), Shift5((w >> 10) & 31), 0};
    } else {
      q = TivRgbQuad{e[0], e[1], e[2], 0};
    }
  }
}

// Decodes the pixel data into the rows, counting in `placed` the units
// written in file order (rows are full before the next starts). Run-length
// packets may run on into the next row (many writers do this); whatever lies
// past the last row is ignored.
// The pixel data as the decoder sees them: `left` bytes at `data`, refilled
// from the stream through a window so that the file is never held whole.
// After ensure(n) at least n bytes are there unless the data end first.
struct DataWindow {
  ByteSource *src = nullptr;
  uint8_t *buf = nullptr;
  size_t cap = 0;
  uint64_t unread = 0;  // data bytes still in the stream
  const uint8_t *data = nullptr;
  size_t left = 0;
  bool failed = false;  // the stream gave fewer bytes than it held at the start

  void ensure(size_t n) {
    if (left >= n || unread == 0) return;
    std::memmove(buf, data, left);
    const size_t k = static_cast<size_t>(std::min<uint64_t>(cap - left, unread));
    data = buf;
    if (!src->Read(buf + left, k)) {
      failed = true;
      unread = 0;
      left = 0;
      return;
    }
    unread -= k;
    left += k;
  }
};

bool DecodePixels(const TgaHeader &h, const Layout &l, DataWindow &w, uint8_t *pixels, uint64_t rowSize,
                  uint64_t &placed) {
  const uint8_t *&data = w.data;
  size_t &left = w.left;
  const int height = h.height;
  const bool topFirst = h.descriptor >= 32;
  auto rowAt = [&](int y) { return pixels + static_cast<size_t>(topFirst ? height - 1 - y : y) * rowSize; };
  const size_t in = static_cast<size_t>(l.inBytes), out = static_cast<size_t>(l.outBytes);
  const uint64_t upr = l.unitsPerRow;

  if (h.imageType < 9) {
    // Decoding stops where the data ends, within a row too.
    for (int y = 0; y < height; ++y) {
      w.ensure(static_cast<size_t>(upr * in));
      if (left < in) break;
      if (y % 16 == 0 && AskAbort()) return false;
      uint8_t *d = rowAt(y);
      const uint64_t n = std::min<uint64_t>(upr, left / in);
      if (l.kind == UnitKind::kCopy) {
        std::memcpy(d, data, static_cast<size_t>(n * in));
      } else {
        const uint8_t *s = data;
        for (uint64_t x = 0; x < n; ++x, s += in) PutUnit(l.kind, l.outBytes, s, d + x * out);
      }
      data += n * in;
      left -= static_cast<size_t>(n * in);
      placed += n;
    }
    return true;
  }

  int y = 0;
  uint64_t x = 0;
  if (AskAbort()) return false;
  uint8_t *d = rowAt(0);
  // Places n units (n copies of one when `repeat`), row after row. Answers
  // 1 to go on, 0 once the image is full, -1 when asked to stop.
  auto place = [&](const uint8_t *s, uint64_t n, bool repeat) {
    while (n > 0) {
      const uint64_t k = std::min(n, upr - x);
      uint8_t *p = d + x * out;
      if (!repeat && l.kind == UnitKind::kCopy) {
        std::memcpy(p, s, static_cast<size_t>(k * in));
        s += k * in;
      } else if (repeat && out == 1) {
        uint8_t v[4];
        PutUnit(l.kind, l.outBytes, s, v);
        std::memset(p, v[0], static_cast<size_t>(k));
      } else if (repeat) {
        // One unit, then copies of what is already there, doubling.
        PutUnit(l.kind, l.outBytes, s, p);
        const size_t total = static_cast<size_t>(k * out);
        for (size_t have = out; have < total;) {
          const size_t n = std::min(have, total - have);
          std::memcpy(p + have, p, n);
          have += n;
        }
      } else {
        for (uint64_t i = 0; i < k; ++i, p += out) {
          PutUnit(l.kind, l.outBytes, s, p);
          if (!repeat) s += in;
        }
      }
      n -= k;
      x += k;
      placed += k;
      if (x == upr) {
        x = 0;
        if (++y == height) return 0;
        if (y % 16 == 0 && AskAbort()) return -1;
        d = rowAt(y);
      }
    }
    return 1;
  };
  for (;;) {
    w.ensure(1 + 128 * in);  // the largest packet
    if (left == 0) break;
    const uint8_t packet = *data++;
    --left;
    const uint64_t count = (packet & 127) + 1;
    int r;
    if (packet & 128) {
      if (left < in) break;
      r = place(data, count, true);
      data += in;
      left -= in;
    } else {
      // A raw packet cut short by the end of the data gives what it holds.
      const uint64_t have = std::min<uint64_t>(count, left / in);
      r = place(data, have, false);
      data += have * in;
      left -= static_cast<size_t>(have * in);
      if (have < count) break;
    }
    if (r <= 0) return r == 0;
  }
  return true;
}

// Clears what the decoder left: each row's padding, the rest of a row cut
// short and the rows the data did not reach, which stay black.
void ClearUnwritten(const TgaHeader &h, const Layout &l, uint8_t *pixels, uint64_t rowSize, uint64_t placed) {
  const bool topFirst = h.descriptor >= 32;
  for (uint64_t y = 0; y < h.height; ++y) {
    uint8_t *row = pixels + static_cast<size_t>(topFirst ? h.height - 1 - y : y) * rowSize;
    const uint64_t before = y * l.unitsPerRow;
    const uint64_t units = placed > before ? std::min(placed - before, l.unitsPerRow) : 0;
    const uint64_t from = units * static_cast<uint64_t>(l.outBytes);
    std::memset(row + from, 0, static_cast<size_t>(rowSize - from));
  }
}

// Files whose pixels run right to left (descriptor bit 4) are turned round
// so that the image is the one the file means.
void MirrorRows(uint8_t *pixels, uint64_t rowSize, int width, int height, int bits) {
  for (int y = 0; y < height; ++y) {
    uint8_t *row = pixels + static_cast<size_t>(y) * rowSize;
    for (int a = 0, b = width - 1; a < b; ++a, --b) {
      if (bits == 24) {
        std::swap_ranges(row + 3 * a, row + 3 * a + 3, row + 3 * b);
      } else if (bits == 8) {
        std::swap(row[a], row[b]);
      } else {
        const int per = 8 / bits, mask = (1 << bits) - 1;
        auto get = [&](int x) { return (row[x / per] >> (8 - bits * (x % per + 1))) & mask; };
        auto set = [&](int x, int v) {
          const int shift = 8 - bits * (x % per + 1);
          row[x / per] = static_cast<uint8_t>((row[x / per] & ~(mask << shift)) | (v << shift));
        };
        const int va = get(a), vb = get(b);
        set(a, vb);
        set(b, va);
      }
    }
  }
}

// ---- writer -------------------------------------------------------------

class Output {
 public:
  explicit Output(FILE *f) : f_(f) {}
  void Put(const uint8_t *p, size_t n) {
    if (n >= sizeof buf_) {  // whole rows go straight out
      Flush();
      if (std::fwrite(p, 1, n, f_) != n) failed_ = true;
      return;
    }
    std::memcpy(Reserve(n), p, n);
    n_ += n;
  }
  // Room for n bytes (n at most the buffer's size) at the end of the buffer;
  // Commit says how many were written there.
  uint8_t *Reserve(size_t n) {
    if (sizeof buf_ - n_ < n) Flush();
    return buf_ + n_;
  }
  void Commit(size_t n) { n_ += n; }
  void Flush() {
    if (n_ && std::fwrite(buf_, 1, n_, f_) != n_) failed_ = true;
    n_ = 0;
  }
  bool failed() const { return failed_; }

 private:
  FILE *f_;
  uint8_t buf_[16384];
  size_t n_ = 0;
  bool failed_ = false;
};

// One row in run-length packets of units of `unit` bytes, at most 128 units
// each: two or more equal units make a run packet; a raw packet collects
// units that differ from their neighbours and ends before the first of two
// equal units (or at 128 units, taking that one along).
template <size_t unit>
void EncodeRowOf(Output &o, const uint8_t *p, size_t units) {
  auto same = [p](size_t a, size_t b) { return std::memcmp(p + a * unit, p + b * unit, unit) == 0; };
  for (size_t i = 0; i < units;) {
    uint8_t *d = o.Reserve(1 + 128 * unit);
    if (i + 1 < units && same(i, i + 1)) {
      size_t run = 2;
      while (run < 128 && i + run < units && same(i + run, i)) ++run;
      d[0] = static_cast<uint8_t>(128 + run - 1);
      std::memcpy(d + 1, p + i * unit, unit);
      o.Commit(1 + unit);
      i += run;
    } else {
      size_t last = i;
      while (last + 1 < units && last - i + 1 < 128 && !same(last + 1, last)) ++last;
      if (last + 1 < units && last - i + 1 < 128) --last;  // it pairs with the next unit
      const size_t count = last - i + 1;
      d[0] = static_cast<uint8_t>(count - 1);
      std::memcpy(d + 1, p + i * unit, count * unit);
      o.Commit(1 + count * unit);
      i += count;
    }
  }
}

// Unit sizes known at compile time let the comparisons inline.
void EncodeRow(Output &o, const uint8_t *p, size_t units, size_t unit) {
  switch (unit) {
    case 1: return EncodeRowOf<1>(o, p, units);
    case 2: return EncodeRowOf<2>(o, p, units);
    case 3: return EncodeRowOf<3>(o, p, units);
    default: return EncodeRowOf<4>(o, p, units);
  }
}

}  // namespace

MOXHANDLE LoadTga(ByteSource &src) {
  const int64_t length = src.Size();
  if (length < static_cast<int64_t>(kHeaderSize) || !src.Seek(0)) return 0;
  uint8_t hb[kHeaderSize];
  if (!src.Read(hb, sizeof hb)) return 0;
  TgaHeader h;
  Layout l;
  if (!ParseHeader(hb, h) || !ChooseLayout(h, l)) return 0;
  uint64_t rowSize, imageSize, total;
  if (!DibImageSize(h.width, h.height, l.dibBits, rowSize, imageSize) ||
      !AddSize(40 + 4 * static_cast<uint64_t>(l.entries), imageSize, total))
    return 0;

  // Where the pixel data start: after the ID field and any colour map.
  uint64_t mapBytes = 0;
  if (l.mapped || h.mapType == 1)
    mapBytes = uint64_t{h.mapLength} * static_cast<uint64_t>(MapEntryBytes(h.mapEntryBits));
  const uint64_t rest = static_cast<uint64_t>(length) - kHeaderSize;
  const uint64_t dataStart = uint64_t{h.idLength} + mapBytes;
  if (dataStart > rest || rest > kMaxBlock) return 0;
  const uint64_t dataBytes = rest - dataStart;

  // The fewest data bytes for the whole image and for one row: every unit
  // when uncompressed, one packet per 128 units when run-length encoded. A
  // file cut short loads with what it holds when that is worth the image.
  const uint64_t in = static_cast<uint64_t>(l.inBytes);
  const uint64_t units = l.unitsPerRow * h.height;  // < 2^33
  const bool packed = h.imageType >= 9;
  const uint64_t imageNeed = packed ? (units + 127) / 128 * (1 + in) : units * in;
  const uint64_t rowNeed = packed ? (l.unitsPerRow + 127) / 128 * (1 + in) : l.unitsPerRow * in;
  if (!ShortDataWorthAnImage(dataBytes, imageNeed, rowNeed)) return 0;

  // The ID field and colour map, then a window over the pixel data (a
  // memory source is read in place).
  OwnedHandle headOwner, winOwner;
  HandleLock headLock, winLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE, dataStart ? dataStart : 1, headOwner, headLock)) return 0;
  if (!src.Read(headLock.bytes(), static_cast<size_t>(dataStart))) return 0;
  const uint8_t *map = headLock.bytes() + h.idLength;
  DataWindow window;
  if (const uint8_t *mem = src.MemoryData()) {
    window.data = mem + kHeaderSize + dataStart;
    window.left = static_cast<size_t>(dataBytes);
  } else {
    const uint64_t cap = std::min(dataBytes, std::max<uint64_t>(kDataWindow, l.unitsPerRow * in));
    if (!AllocLocked(MOX_MEM_MOVEABLE, cap ? cap : 1, winOwner, winLock)) return 0;
    window.src = &src;
    window.buf = winLock.bytes();
    window.cap = static_cast<size_t>(cap);
    window.unread = dataBytes;
    window.data = window.buf;
  }

  OwnedHandle result;
  HandleLock lk;
  // Not cleared: the decoder writes the pixels, and what it does not reach
  // (padding, rows past the end of the data) is cleared after it.
  if (!AllocLocked(MOX_MEM_MOVEABLE, total, result, lk)) return 0;
  std::memset(lk.bytes(), 0, static_cast<size_t>(total - imageSize));
  SetDibHeader(lk.header(), h.width, h.height, l.dibBits, imageSize, l.entries, 0, 0);
  TivRgbQuad *table = DibColors(lk.get());
  if (l.mapped) {
    ReadColourMap(h, map, table, l.entries);
  } else if (l.mono) {
    table[0] = TivRgbQuad{0, 0, 0, 0};
    table[1] = TivRgbQuad{255, 255, 255, 0};
  } else if (l.greyRamp) {
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<uint8_t>(i);
      table[i] = TivRgbQuad{v, v, v, 0};
    }
  }
  uint8_t *pixels = DibPixels(lk.get());
  uint64_t placed = 0;
  if (!DecodePixels(h, l, window, pixels, rowSize, placed) || window.failed) return 0;
  ClearUnwritten(h, l, pixels, rowSize, placed);
  if (h.descriptor & 0x10) MirrorRows(pixels, rowSize, h.width, h.height, l.dibBits);
  lk.reset();
  return result.release();
}

int DumpTga(FILE *f, MOXHANDLE dib, int compress) {
  if (!f || !dib) return TIV_ERR_FAIL;
  // Only plain rows can be written as rows; the size fields are 16 bits. A
  // palette table of 0 entries is the full 2^bits table, and the pixels
  // follow it.
  DibRules rules;
  rules.maxSide = 65535;
  rules.table = DibTable::kFullWhenZero;
  DibView v;
  if (v.Open(dib, rules) != DibFault::kNone) return TIV_ERR_FAIL;
  const int kind = ClassifyDib(dib);
  if (kind == kDibNone) return TIV_ERR_FAIL;
  const TivBitmapInfoHeader &bi = *v.header;
  const int bits = v.bits;
  const uint64_t stride = v.rowSize;
  const uint8_t *pixels = v.pixels;
  const TivRgbQuad *table = v.colors;

  // 1- and 4-bit images go out at 8 bits per pixel, the depth every reader
  // takes: grey (type 3/11, each pixel its colour's level) when every colour
  // of the table is a grey, else colour-mapped (type 1/9) with the table.
  const bool widen = kind == kDib1 || kind == kDib4;
  bool widenGrey = false;
  uint8_t level[16] = {};  // grey level per index; indices past the table are black
  if (widen) {
    const uint32_t n = std::min<uint32_t>(v.entries, 1u << bits);
    widenGrey = true;
    for (uint32_t i = 0; i < n; ++i) {
      if (table[i].rgbRed != table[i].rgbGreen || table[i].rgbRed != table[i].rgbBlue) widenGrey = false;
      level[i] = table[i].rgbRed;
    }
  }
  // The fourth byte of a 32-bit DIB pixel is not alpha (it is mostly 0);
  // written as Targa alpha it would make the picture fully transparent in
  // the readers that honour it, so such images go out at 24 bits.
  const bool narrow = kind == kDib32;
  const int outBits = widen ? 8 : narrow ? 24 : bits;

  uint8_t type;
  uint32_t mapEntries = 0;
  switch (kind) {
    case kDibColor8:
    case kDib4:
    case kDib1:
      if (kind != kDibColor8 && widenGrey) {
        type = 3;
        break;
      }
      type = 1;
      // The depth indexes no more entries than 2^bits.
      mapEntries = std::min<uint32_t>(v.entries, 1u << bits);
      break;
    case kDib24:
    // 16-bit DIB rows are the Targa 5-5-5 pixels; 32-bit rows lose their
    // fourth byte: both are true-colour files.
    case kDib16:
    case kDib32:
      type = 2;
      break;
    case kDibGrey8:
      type = 3;
      break;
    default:  // no pixels to write (bit count 0)
      return TIV_ERR_FAIL;
  }
  if (compress) type = static_cast<uint8_t>(type + 8);

  uint8_t hb[kHeaderSize] = {};
  hb[1] = mapEntries ? 1 : 0;
  hb[2] = type;
  PutLe16(hb + 5, static_cast<uint16_t>(mapEntries));
  hb[7] = mapEntries ? 24 : 0;
  PutLe16(hb + 12, static_cast<uint16_t>(bi.biWidth));
  PutLe16(hb + 14, static_cast<uint16_t>(bi.biHeight));
  hb[16] = static_cast<uint8_t>(outBits);
  hb[17] = 0;  // bottom row first

  // A widened row (one byte per pixel) or a narrowed one (three).
  OwnedHandle wideOwner;
  HandleLock wideLock;
  if ((widen || narrow) &&
      !AllocLocked(MOX_MEM_MOVEABLE, static_cast<uint64_t>(bi.biWidth) * (narrow ? 3 : 1), wideOwner, wideLock))
    return TIV_ERR_FAIL;

  Output o(f);
  o.Put(hb, sizeof hb);
  for (uint32_t i = 0; i < mapEntries; ++i) {
    const uint8_t e[3] = {table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
    o.Put(e, 3);
  }
  const size_t rowBytes = static_cast<size_t>((static_cast<uint64_t>(bi.biWidth) * outBits + 7) / 8);
  const size_t unit = outBits >= 16 ? static_cast<size_t>(outBits / 8) : 1;
  for (int32_t y = 0; y < bi.biHeight && !o.failed(); ++y) {
    const uint8_t *row = pixels + static_cast<size_t>(y) * stride;
    if (widen) {
      uint8_t *w = wideLock.bytes();
      for (int32_t x = 0; x < bi.biWidth; ++x) {
        const unsigned i = bits == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1u : (x & 1) ? row[x >> 1] & 15u : row[x >> 1] >> 4;
        w[x] = widenGrey ? level[i] : static_cast<uint8_t>(i);
      }
      row = w;
    } else if (narrow) {
      uint8_t *w = wideLock.bytes();
      for (int32_t x = 0; x < bi.biWidth; ++x) std::memcpy(w + 3 * x, row + 4 * x, 3);
      row = w;
    }
    if (compress)
      EncodeRow(o, row, rowBytes / unit, unit);
    else
      o.Put(row, rowBytes);
  }
  o.Flush();
  return o.failed() ? TIV_ERR_FAIL : TIV_OK;
}

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadTga(FILE *stream) {
  if (!stream) return 0;
  tiv::ByteSource src = tiv::ByteSource::FromFile(stream);
  return tiv::LoadTga(src);
}

TIV_API MOXHANDLE TIV_CALL TivLoadTgaFile(const char *fileName) {
  if (!fileName) return 0;
  tiv::OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  return TivLoadTga(f.get());
}

TIV_API int TIV_CALL TivDumpTga(FILE *stream, MOXHANDLE dib, int compress) { return tiv::DumpTga(stream, dib, compress); }

TIV_API int TIV_CALL TivDumpTgaFile(const char *fileName, MOXHANDLE dib, int compress) {
  if (!dib || !fileName) return TIV_ERR_FAIL;
  return tiv::WriteFileTarget(fileName, {TIV_ERR_FAIL, TIV_ERR_FAIL}, [&](FILE *f) { return tiv::DumpTga(f, dib, compress); });
}

}  // extern "C"
