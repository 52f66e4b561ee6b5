// The own TIFF reader: the first directory, then uncompressed or LZW strips
// into a DIB, over one byte source for streams and memory. What it declines
// (0) the file-name entries hand to libtiff.
#include <algorithm>
#include <cstring>

#include "codecs/tiff.h"
#include "core/internal.h"
#include "core/lzw_switch.h"

namespace tiv {

namespace {

constexpr int kMaxEntries = 64;
constexpr uint32_t kPiece = 32767;  // strips are read in pieces of this size
constexpr uint32_t kSpare = 10;     // the DIB block is this much longer than needed
constexpr uint64_t kLzwHistory = 2u << 20;  // at most this much earlier LZW output is kept to copy strings from

struct Order {
  bool mm = false;
  uint16_t U16(const uint8_t *p) const { return mm ? static_cast<uint16_t>(p[0] << 8 | p[1]) : Le16(p); }
  uint32_t U32(const uint8_t *p) const {
    return mm ? (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                 static_cast<uint32_t>(p[2]) << 8 | p[3])
              : Le32(p);
  }
};

bool ReadAt(ByteSource &src, uint64_t pos, void *out, size_t n) {
  return pos <= static_cast<uint64_t>(INT64_MAX) && src.Seek(static_cast<int64_t>(pos)) && src.Read(out, n);
}

}  // namespace

int ReadTiffDirectory(ByteSource &src, TiffImageInfo &info, TiffStripInfo &strips) {
  info = TiffImageInfo{};
  strips = TiffStripInfo{};
  uint8_t head[8];
  if (!ReadAt(src, 0, head, 8)) return 0;
  Order o;
  if (head[0] == 'I' && head[1] == 'I') {
    o.mm = false;
  } else if (head[0] == 'M' && head[1] == 'M') {
    o.mm = true;
  } else {
    return 0;
  }
  strips.motorola = o.mm;
  const uint32_t dirPos = o.U32(head + 4);
  uint8_t countBytes[2];
  if (!ReadAt(src, dirPos, countBytes, 2)) return 0;
  const int count = std::min<int>(o.U16(countBytes), kMaxEntries);
  uint8_t entries[kMaxEntries * 12];
  if (count > 0 && !ReadAt(src, uint64_t{dirPos} + 2, entries, static_cast<size_t>(count) * 12)) return 0;

  bool haveUnit = false;
  uint16_t unit = 0;
  uint32_t xNum = 0, xDen = 0, yNum = 0, yDen = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t *e = entries + 12 * i;
    const uint16_t tag = o.U16(e), type = o.U16(e + 2);
    const uint32_t n = o.U32(e + 4);
    const uint16_t shortValue = o.U16(e + 8);
    const uint32_t longValue = o.U32(e + 8);
    const uint64_t inlinePos = uint64_t{dirPos} + 2 + 12 * static_cast<uint64_t>(i) + 8;
    const bool isInline = (static_cast<int64_t>(type) - 1) * static_cast<int64_t>(n) < 5;
    const uint64_t valuePos = isInline ? inlinePos : longValue;
    switch (tag) {
      case 256:
      case 257: {
        // Sides are 16 bits here; a larger one is not ours to cut short.
        const uint32_t v = type == 3 ? shortValue : longValue;
        if (v > 0xFFFF) strips.widthTooLarge = true;
        (tag == 256 ? info.width : info.height) = static_cast<uint16_t>(v);
        break;
      }
      case 258: {
        uint8_t b[2];
        if (!ReadAt(src, n < 3 ? inlinePos : longValue, b, 2)) return 0;
        info.bitsPerSample = o.U16(b);
        break;
      }
      case 259: info.compression = shortValue; break;
      case 262: info.photometric = shortValue; break;
      case 266: strips.fillOrder = shortValue; break;
      case 277: info.samplesPerPixel = shortValue; break;
      case 284: info.planar = shortValue; break;
      case 296:
        haveUnit = true;
        unit = shortValue;
        break;
      case 317: strips.predictor = shortValue; break;
      case 271: {
        uint8_t b[6];
        if (!ReadAt(src, n < 3 ? inlinePos : longValue, b, 6)) return 0;
        strips.ricoh = std::memcmp(b, "RICOH", 6) == 0;
        break;
      }
      case 273:
        strips.stripCount = n;
        strips.stripOffsetsType = type;
        strips.stripOffsetsPos = static_cast<uint32_t>(valuePos);
        break;
      case 278: strips.rowsPerStrip = type == 3 ? shortValue : longValue; break;
      case 279:
        strips.byteCountsCount = n;
        strips.byteCountsType = type;
        strips.byteCountsPos = static_cast<uint32_t>(valuePos);
        break;
      case 282:
      case 283: {
        uint8_t b[8];
        if (!ReadAt(src, longValue, b, 8)) return 0;
        (tag == 282 ? xNum : yNum) = o.U32(b);
        (tag == 282 ? xDen : yDen) = o.U32(b + 4);
        break;
      }
      case 320:
        strips.colorMapCount = n;
        strips.colorMapPos = longValue;
        break;
      case 322:
      case 323:
      case 324:
      case 325: strips.tiled = true; break;
      default: break;
    }
  }
  // A zero denominator gives no resolution rather than a fault.
  uint32_t xDpi = static_cast<uint16_t>(xDen ? xNum / xDen : 0);
  uint32_t yDpi = static_cast<uint16_t>(yDen ? yNum / yDen : 0);
  if (haveUnit && unit == 3) {
    xDpi = static_cast<uint32_t>((uint64_t{xDpi} * 10000 + 3936) / 3937);
    yDpi = static_cast<uint32_t>((uint64_t{yDpi} * 10000 + 3936) / 3937);
  }
  info.xDpi = static_cast<uint16_t>(xDpi);
  info.yDpi = static_cast<uint16_t>(yDpi);
  if (strips.rowsPerStrip == 0) strips.rowsPerStrip = info.height;
  return o.mm ? 2 : 1;
}

namespace {

// How a row of file bytes becomes a DIB row.
enum class RowKind {
  kCopy,     // bytes as they are (1, 4, 8 bits; RICOH pairs)
  kRgb,      // 8-bit RGB into B, G, R
  kRgbx,     // 8-bit RGB and an extra sample: the extra one dropped
  kCmyk,     // 8-bit CMYK into B, G, R
  kSplit16,  // 16-bit samples: high bytes to the main DIB, low to the other
};

struct Decode {
  ByteSource *src = nullptr;
  Order order;
  RowKind kind = RowKind::kCopy;
  bool swapRgb = false;     // 16-bit RGB: stored as B, G, R
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t samples = 1;     // of a 16-bit row
  uint32_t rowBytes = 0;    // unpadded DIB row
  uint32_t fileRowBytes = 0;
  uint32_t stride = 0;
  uint8_t *pixels = nullptr;
  uint8_t *lowPixels = nullptr;
  long rowsLeft = 0;        // rows still to fill, from the top
  int predictorStride = 0;  // 0: no predictor
  uint8_t *predictorRow = nullptr;
  uint32_t rowsDone = 0;
};

void StoreRow(Decode &d, const uint8_t *s) {
  const uint32_t top = static_cast<uint32_t>(d.height - d.rowsLeft);
  uint8_t *dst = d.pixels + static_cast<size_t>(d.height - 1 - top) * d.stride;
  switch (d.kind) {
    case RowKind::kCopy:
      std::memcpy(dst, s, d.rowBytes);
      break;
    case RowKind::kRgb:
      for (uint32_t x = 0; x < d.width; ++x, s += 3, dst += 3) {
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
      }
      break;
    case RowKind::kRgbx:
      for (uint32_t x = 0; x < d.width; ++x, s += 4, dst += 3) {
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
      }
      break;
    case RowKind::kCmyk:
      for (uint32_t x = 0; x < d.width; ++x, s += 4, dst += 3) {
        const unsigned w = 255u - s[3];
        dst[2] = static_cast<uint8_t>((255u - s[0]) * w / 255);
        dst[1] = static_cast<uint8_t>((255u - s[1]) * w / 255);
        dst[0] = static_cast<uint8_t>((255u - s[2]) * w / 255);
      }
      break;
    case RowKind::kSplit16: {
      const int hi = d.order.mm ? 0 : 1;
      uint8_t *low = d.lowPixels ? d.lowPixels + (dst - d.pixels) : nullptr;
      if (d.swapRgb) {
        for (uint32_t x = 0; x < d.width; ++x, s += 6, dst += 3) {
          for (int c = 0; c < 3; ++c) {
            dst[2 - c] = s[2 * c + hi];
            if (low) low[2 - c] = s[2 * c + 1 - hi];
          }
          if (low) low += 3;
        }
      } else {
        for (uint32_t i = 0; i < d.samples; ++i, s += 2) {
          dst[i] = s[hi];
          if (low) low[i] = s[1 - hi];
        }
      }
      break;
    }
  }
  --d.rowsLeft;
}

bool ReadValue(ByteSource &src, const Order &o, uint32_t &pos, uint16_t type, uint32_t &out) {
  uint8_t b[4];
  const size_t n = type == 3 ? 2 : 4;
  if (!ReadAt(src, pos, b, n)) return false;
  out = n == 2 ? o.U16(b) : o.U32(b);
  pos += static_cast<uint32_t>(n);
  return true;
}

// The values of StripOffsets or StripByteCounts one after another. A stream
// reads the whole list at once when it lies inside the file (a seek and a
// small read per strip would refill the stream's buffer each time); other
// lists are read value by value, so that only the values used must exist.
class ValueList {
 public:
  ValueList(ByteSource &src, const Order &o, uint32_t pos, uint16_t type, uint32_t count, int64_t sourceSize)
      : src_(src), order_(o), pos_(pos), type_(type) {
    const uint64_t bytes = uint64_t{count} * (type == 3 ? 2 : 4);
    if (!src.IsFile() || count < 2 || bytes > (64u << 20) || pos + bytes > static_cast<uint64_t>(sourceSize)) return;
    const int lastError = TivGetLastError();
    if (!AllocLocked(MOX_MEM_MOVEABLE, bytes, block_, lock_)) {
      TivSetLastError(lastError);  // without the room, value by value
      return;
    }
    if (ReadAt(src, pos, lock_.bytes(), bytes)) {
      at_ = lock_.bytes();
      end_ = at_ + bytes;
    }
  }
  // Past the list's count, values are read on from the file as they lie.
  bool Next(uint32_t &out) {
    const size_t n = type_ == 3 ? 2 : 4;
    if (!at_ || at_ + n > end_) return ReadValue(src_, order_, pos_, type_, out);
    out = n == 2 ? order_.U16(at_) : order_.U32(at_);
    at_ += n;
    pos_ += static_cast<uint32_t>(n);
    return true;
  }

 private:
  ByteSource &src_;
  Order order_;
  uint32_t pos_;
  uint16_t type_;
  OwnedHandle block_;
  HandleLock lock_;
  const uint8_t *at_ = nullptr;
  const uint8_t *end_ = nullptr;
};

bool DecodeUncompressed(Decode &d, const TiffStripInfo &si, uint8_t *rowBuffer, int64_t sourceSize) {
  (void)AskAbort();  // asked once; an uncompressed load is not stopped
  ValueList offsets(*d.src, d.order, si.stripOffsetsPos, si.stripOffsetsType, si.stripCount, sourceSize);
  ValueList counts(*d.src, d.order, si.byteCountsPos, si.byteCountsType, si.byteCountsCount, sourceSize);
  for (uint32_t s = 0; s < si.stripCount && d.rowsLeft > 0; ++s) {
    uint32_t byteCount = 0, offset = 0;
    if (si.byteCountsType) {
      if (!counts.Next(byteCount)) return false;
    } else {
      byteCount = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{si.rowsPerStrip} * d.fileRowBytes, UINT32_MAX));
    }
    if (!offsets.Next(offset)) return false;
    uint64_t rows = si.stripCount < 2 ? d.height : std::min<uint64_t>(byteCount / d.fileRowBytes, si.rowsPerStrip);
    rows = std::min<uint64_t>(rows, static_cast<uint64_t>(d.rowsLeft));
    if (rows == 0) continue;
    if (!d.src->Seek(offset)) return false;
    for (uint64_t r = 0; r < rows; ++r) {
      if (!d.src->Read(rowBuffer, d.fileRowBytes)) return false;
      StoreRow(d, rowBuffer);
    }
  }
  return true;
}

bool OnLzwRow(const uint8_t *row, void *ctx) {
  Decode &d = *static_cast<Decode *>(ctx);
  if (d.rowsLeft <= 0) return true;
  if (d.predictorStride) {
    // Undone in a row of its own: the decoder copies strings from its rows.
    const uint32_t k = static_cast<uint32_t>(d.predictorStride);
    uint8_t *r = d.predictorRow;
    std::memcpy(r, row, std::min(k, d.fileRowBytes));
    for (uint32_t i = k; i < d.fileRowBytes; ++i) r[i] = static_cast<uint8_t>(row[i] + r[i - k]);
    row = r;
  }
  StoreRow(d, row);
  if (++d.rowsDone % 16 == 0 && AskAbort()) return false;
  return true;
}

bool DecodeLzw(Decode &d, const TiffStripInfo &si, uint8_t *work, size_t workSize, int64_t sourceSize) {
  (void)AskAbort();  // asked at the start; the answer comes per strip
  OwnedHandle stripBlock;
  HandleLock stripLock;
  uint64_t stripCapacity = 0;
  const uint8_t *memory = d.src->MemoryData();
  ValueList offsets(*d.src, d.order, si.stripOffsetsPos, si.stripOffsetsType, si.stripCount, sourceSize);
  ValueList counts(*d.src, d.order, si.byteCountsPos, si.byteCountsType, si.byteCountsCount, sourceSize);
  for (uint32_t s = 0; s < si.stripCount && d.rowsLeft > 0; ++s) {
    if (AskAbort()) return false;
    uint32_t byteCount = 0, offset = 0;
    if (si.byteCountsType && !counts.Next(byteCount)) return false;
    if (!offsets.Next(offset)) return false;
    if (offset > sourceSize) return false;
    if (!si.byteCountsType) byteCount = static_cast<uint32_t>(std::min<int64_t>(sourceSize - offset, UINT32_MAX));
    if (byteCount > sourceSize - offset) return false;  // the strip passes the end
    const uint8_t *data;
    if (memory) {
      data = memory + offset;
      // The same abort rhythm as reading a long strip in pieces.
      if (byteCount > kPiece)
        for (uint32_t piece = 0; piece < (byteCount + kPiece - 1) / kPiece; ++piece)
          if (AskAbort()) return false;
    } else {
      if (byteCount > stripCapacity) {
        stripLock.reset();
        stripBlock.reset();
        if (!AllocLocked(MOX_MEM_MOVEABLE, byteCount, stripBlock, stripLock)) return false;
        stripCapacity = byteCount;
      }
      if (!d.src->Seek(offset)) return false;
      for (uint32_t done = 0; done < byteCount;) {
        const uint32_t piece = std::min(kPiece, byteCount - done);
        if (byteCount > kPiece && AskAbort()) return false;
        if (!d.src->Read(stripLock.bytes() + done, piece)) return false;
        done += piece;
      }
      data = stripLock.bytes();
    }
    const uint32_t maxRows = static_cast<uint32_t>(std::min<uint64_t>(si.rowsPerStrip, static_cast<uint64_t>(d.rowsLeft)));
    if (LzwDecodeStrip(data, byteCount, work, workSize, d.fileRowBytes, maxRows, OnLzwRow, &d) < 0) return false;
  }
  return true;
}

}  // namespace

MOXHANDLE LoadTiff(ByteSource &src, MOXHANDLE *lowByte, bool memoryForm) {
  if (lowByte) *lowByte = 0;
  TiffImageInfo info;
  TiffStripInfo si;
  const int orderCode = ReadTiffDirectory(src, info, si);
  if (!orderCode) return 0;
  if (info.compression == 5 && !LzwEnabled()) return memoryForm ? 0 : 1;
  if (info.compression != 1 && info.compression != 5) return 0;

  const uint32_t bps = info.bitsPerSample, spp = info.samplesPerPixel, ph = info.photometric;
  // Kinds this reader would misread are left to libtiff.
  if (si.tiled || si.widthTooLarge || si.fillOrder == 2 || (info.planar == 2 && spp > 1)) return 0;
  if (info.width == 0 || info.height == 0 || si.stripCount == 0) return 0;
  if (info.compression == 5 && (si.predictor < 1 || si.predictor > 2 || (si.predictor == 2 && bps == 16))) return 0;
  if (si.ricoh && (info.compression != 1 || bps != 8 || spp != 3 || (info.width & 1))) return 0;
  if (!si.ricoh && ph != 0 && ph != 1 && ph != 2 && ph != 3 && ph != 5) return 0;

  Decode d;
  d.src = &src;
  d.order.mm = orderCode == 2;
  d.width = info.width;
  d.height = info.height;
  int bits;
  uint32_t fileBytesPerPixelNum = 1, fileBytesPerPixelDen = 1;  // file row = DIB row x num / den
  if (bps == 8 && spp == 4 && (ph == 5 || ph == 2)) {
    bits = 24;
    d.kind = ph == 5 ? RowKind::kCmyk : RowKind::kRgbx;
    fileBytesPerPixelNum = 4;
    fileBytesPerPixelDen = 3;
  } else if (bps == 16 && ph == 2 && spp == 3) {
    bits = 24;
    d.kind = RowKind::kSplit16;
    d.swapRgb = true;
    fileBytesPerPixelNum = 2;
  } else if (bps == 16 && spp == 1 && !memoryForm && ph == 1) {
    bits = 8;
    d.kind = RowKind::kSplit16;
    fileBytesPerPixelNum = 2;
  } else if (bps == 8 && spp == 3 && (ph == 2 || si.ricoh)) {
    bits = 24;
    d.kind = si.ricoh ? RowKind::kCopy : RowKind::kRgb;
  } else if (spp == 1 && (bps == 1 || bps == 4 || bps == 8)) {
    bits = static_cast<int>(bps);
  } else {
    return 0;
  }

  uint64_t stride, imageSize;
  if (!DibImageSize(d.width, d.height, bits, stride, imageSize)) return 0;
  d.stride = static_cast<uint32_t>(stride);
  d.rowBytes = static_cast<uint32_t>((uint64_t{d.width} * bits + 7) / 8);
  d.fileRowBytes = d.rowBytes / fileBytesPerPixelDen * fileBytesPerPixelNum;
  if (si.ricoh) d.fileRowBytes = d.rowBytes = 2 * d.width;  // Y, Y, Cb, Cr for each pair of pixels
  d.samples = d.width * (bits == 24 ? 3 : 1);

  // The data must be able to hold the image: a tiny file cannot ask for a
  // huge block (LZW packs at most about 1700 bytes into one).
  const int64_t sourceSize = src.Size();
  if (sourceSize < 0) return 0;
  const uint64_t needed = uint64_t{d.height} * d.fileRowBytes;
  if (needed / (info.compression == 1 ? 1 : 2048) > static_cast<uint64_t>(sourceSize)) return 0;

  // The colour table.
  TivRgbQuad table[256];
  uint32_t colours = 0;
  // A 1-bit palette file keeps its two colours; other 1-bit files are
  // black and white.
  const bool bilevelPalette = bits == 1 && ph == 3 && si.colorMapCount / 3 >= 2;
  if (bits == 1 && !bilevelPalette) {
    colours = 2;
    const uint8_t first = ph == 0 ? 255 : 0;
    table[0] = TivRgbQuad{first, first, first, 0};
    table[1] = TivRgbQuad{static_cast<uint8_t>(255 - first), static_cast<uint8_t>(255 - first),
                          static_cast<uint8_t>(255 - first), 0};
  } else if (ph == 1 && (bits == 4 || bits == 8)) {
    colours = bits == 4 ? 16 : 256;
    const int step = bits == 4 ? 17 : 1;
    for (uint32_t i = 0; i < colours; ++i) {
      const uint8_t v = static_cast<uint8_t>(i * step);
      table[i] = TivRgbQuad{v, v, v, 0};
    }
  } else if (bits != 24) {
    const uint32_t n = si.colorMapCount / 3;
    if (n == 0) return 0;  // a palette image needs its colour map
    colours = std::min<uint32_t>(n, 1u << bits);
    // Three runs of n 16-bit values; each colour takes the high bytes.
    const uint64_t runBytes = 2 * uint64_t{n};
    uint8_t run[3][512];
    for (int c = 0; c < 3; ++c)
      if (!ReadAt(src, si.colorMapPos + c * runBytes, run[c], 2 * size_t{colours})) return 0;
    for (uint32_t i = 0; i < colours; ++i)
      table[i] = TivRgbQuad{static_cast<uint8_t>(d.order.U16(run[2] + 2 * i) >> 8),
                            static_cast<uint8_t>(d.order.U16(run[1] + 2 * i) >> 8),
                            static_cast<uint8_t>(d.order.U16(run[0] + 2 * i) >> 8), 0};
  }

  const uint64_t blockSize = 40 + 4 * uint64_t{colours} + imageSize + kSpare;
  OwnedHandle dib;
  HandleLock dibLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, blockSize, dib, dibLock)) return 0;
  const int32_t xPpm = static_cast<int32_t>(uint32_t{info.xDpi} * 3937 / 100);
  const int32_t yPpm = static_cast<int32_t>(uint32_t{info.yDpi} * 3937 / 100);
  SetDibHeader(dibLock.header(), static_cast<int32_t>(d.width), static_cast<int32_t>(d.height), bits, imageSize,
               colours, xPpm, yPpm);
  if (colours) std::memcpy(DibColors(dibLock.get()), table, 4 * size_t{colours});
  d.pixels = DibPixels(dibLock.get());

  OwnedHandle low;
  HandleLock lowLock;
  if (lowByte && bps == 16 && (spp == 3 || (!memoryForm && spp == 1))) {
    if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, blockSize, low, lowLock)) return 0;
    std::memcpy(lowLock.get(), dibLock.get(), 40 + 4 * size_t{colours});
    d.lowPixels = DibPixels(lowLock.get());
  }

  OwnedHandle work;
  HandleLock workLock;
  // LZW: room for earlier output to copy strings from, and a row for the
  // predictor; uncompressed: one row.
  const bool lzw = info.compression == 5;
  const uint64_t stripOutput = uint64_t{std::min<uint32_t>(si.rowsPerStrip, d.height)} * d.fileRowBytes;
  const uint64_t workSize =
      lzw ? LzwWorkSize(d.fileRowBytes) + std::min(kLzwHistory, 2 * stripOutput) : d.fileRowBytes;
  const uint64_t predictorBytes = lzw && si.predictor == 2 ? d.fileRowBytes : 0;
  if (!AllocLocked(MOX_MEM_MOVEABLE, workSize + predictorBytes, work, workLock)) return 0;
  d.rowsLeft = d.height;
  bool ok;
  if (info.compression == 1) {
    ok = DecodeUncompressed(d, si, workLock.bytes(), sourceSize);
  } else {
    if (si.predictor == 2) {
      d.predictorStride = bits == 24 ? (fileBytesPerPixelDen == 3 ? 4 : 3) : 1;
      d.predictorRow = workLock.bytes() + workSize;
    }
    ok = DecodeLzw(d, si, workLock.bytes(), static_cast<size_t>(workSize), sourceSize);
  }
  if (!ok) return 0;
  if (si.ricoh) ConvertYCbCr422Rows(d.pixels, d.width, d.height, d.stride);

  dibLock.reset();
  lowLock.reset();
  if (lowByte) *lowByte = low.release();
  return dib.release();
}

void ConvertYCbCr422Rows(uint8_t *pixels, uint32_t width, uint32_t height, uint32_t stride) {
  int crR[256], crG[256], cbG[256], cbB[256];
  for (int c = -128; c < 128; ++c) {
    crR[c + 128] = static_cast<int>(1.402 * c + 0.5);
    crG[c + 128] = static_cast<int>(0.5 - 0.71414 * c);
    cbG[c + 128] = static_cast<int>(0.5 - 0.34414 * c);
    cbB[c + 128] = static_cast<int>(1.772 * c + 0.5);
  }
  auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  const uint32_t pairs = width / 2;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t *row = pixels + static_cast<size_t>(y) * stride;
    // From the right end, so the 3-byte pixels never overrun unread pairs:
    // pixel k from the right lies at 3 (width - 1 - k), its pair at 4 pair.
    int cb = 0, cr = 0;
    for (uint32_t k = 0; k < 2 * pairs; ++k) {
      const uint32_t pair = pairs - 1 - k / 2;
      const uint8_t *g = row + 4 * static_cast<size_t>(pair);
      int yv;
      if (k % 2 == 0) {
        cb = g[2];
        cr = g[3];
        yv = g[1];
      } else {
        yv = g[0];
        if (pair > 0) {
          cb = (cb + g[-2]) / 2;
          cr = (cr + g[-1]) / 2;
        }
      }
      const int b = yv + cbB[cb], gr = yv + cbG[cb] + crG[cr], r = yv + crR[cr];
      uint8_t *out = row + 3 * static_cast<size_t>(2 * pairs - 1 - k);
      out[0] = clamp(b);
      out[1] = clamp(gr);
      out[2] = clamp(r);
    }
  }
}

MOXHANDLE LoadTif48Bit(FILE *stream, MOXHANDLE *lowByte) {
  if (lowByte) *lowByte = 0;
  if (!stream) return 0;
  ByteSource src = ByteSource::FromFile(stream);
  return LoadTiff(src, lowByte, false);
}

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadTif(FILE *stream) { return tiv::LoadTif48Bit(stream, nullptr); }

TIV_API int TIV_CALL TivIsLZWTif(FILE *stream) {
  if (!stream) return 0;
  std::rewind(stream);
  tiv::ByteSource src = tiv::ByteSource::FromFile(stream);
  tiv::TiffImageInfo info;
  tiv::TiffStripInfo si;
  return tiv::ReadTiffDirectory(src, info, si) && info.compression == 5 ? 1 : 0;
}

TIV_API MOXHANDLE TIV_CALL TivLoadMemTif48Bit(const void *data, int size, MOXHANDLE *lowByte) {
  if (lowByte) *lowByte = 0;
  if (!data || size < 1) return 0;
  tiv::ByteSource src = tiv::ByteSource::FromMemory(data, static_cast<size_t>(size));
  return tiv::LoadTiff(src, lowByte, true);
}

TIV_API MOXHANDLE TIV_CALL TivLoadMemTif(const void *data, int size) { return TivLoadMemTif48Bit(data, size, nullptr); }

}  // extern "C"
