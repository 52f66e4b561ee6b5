// The TIFF writer: one strip, Intel byte order, a fixed directory of 16
// entries, uncompressed or LZW data. Grey (black-and-white 1-bit and grey
// 8-bit, 16-bit with a low-byte DIB), palette (4- and 8-bit with a colour
// table, 1-bit of two other colours) and RGB (24-bit, 48-bit with a low-byte
// DIB) layouts.
#include <algorithm>
#include <cstring>

#include "codecs/tiff.h"
#include "core/file_target.h"
#include "core/internal.h"
#include "core/lzw_switch.h"
#include "pixel/dib.h"
#include "platform/stream.h"

namespace tiv {

namespace {

constexpr uint32_t kDirectoryEntries = 16;
constexpr uint32_t kXResolutionPos = 206;
constexpr uint32_t kYResolutionPos = 214;
constexpr uint32_t kNamePos = 222;
constexpr uint32_t kTablePos = 238;  // BitsPerSample values or the colour map
constexpr char kDocumentName[16] = "Kelvanorium";

enum class Layout { kGrey, kPalette, kRgb };

struct Plan {
  Layout layout = Layout::kGrey;
  uint32_t width = 0, height = 0;
  int dibBits = 0;
  int fileBits = 0;          // bits per pixel in the file: 16 and 48 with low bytes
  uint32_t mapEntries = 0;   // colour-map entries written (palette layout)
  uint64_t stride = 0;
  uint64_t rowSize = 0;      // unpadded file row
  const uint8_t *pixels = nullptr;
  const uint8_t *lowPixels = nullptr;
  const TivRgbQuad *table = nullptr;
  uint32_t tableEntries = 0;
  int32_t xPpm = 0, yPpm = 0;
  bool whiteIsZero = false;  // 1-bit grey stored with 0 as white
};

// Checks the image (and its low-byte companion) against its blocks and fills
// the plan; the locks stay with the caller.
bool MakePlan(const HandleLock &lk, uint64_t blockSize, const HandleLock *lowLk, uint64_t lowSize, Plan &p) {
  if (!lk || blockSize < 40) return false;
  TivBitmapInfoHeader bi;
  std::memcpy(&bi, lk.get(), 40);
  // The directory stores the sides as 16-bit values.
  if (bi.biCompression != 0 || bi.biWidth < 1 || bi.biWidth > 65535 || bi.biHeight < 1 || bi.biHeight > 65535)
    return false;
  const int bits = bi.biBitCount;
  const uint64_t tableBytes = 4 * uint64_t{bi.biClrUsed};
  if (40 + tableBytes > blockSize) return false;
  uint64_t imageSize;
  if (!DibImageSize(bi.biWidth, bi.biHeight, bits, p.stride, imageSize) || imageSize > blockSize - 40 - tableBytes)
    return false;
  p.width = static_cast<uint32_t>(bi.biWidth);
  p.height = static_cast<uint32_t>(bi.biHeight);
  p.dibBits = bits;
  p.table = DibColors(lk.get());
  p.tableEntries = bi.biClrUsed;
  p.pixels = lk.bytes() + 40 + tableBytes;
  p.xPpm = bi.biXPelsPerMeter;
  p.yPpm = bi.biYPelsPerMeter;
  switch (bits) {
    case 1:
      // Black and white as grey; white and black as grey with white as 0, so
      // the image is not inverted; two other colours as a palette.
      p.layout = Layout::kGrey;
      if (bi.biClrUsed >= 2) {
        auto is = [](const TivRgbQuad &q, uint8_t v) { return q.rgbRed == v && q.rgbGreen == v && q.rgbBlue == v; };
        if (is(p.table[0], 255) && is(p.table[1], 0))
          p.whiteIsZero = true;
        else if (!(is(p.table[0], 0) && is(p.table[1], 255)))
          p.layout = Layout::kPalette;
      }
      break;
    case 4:
    case 8:
      // Without a colour table there is nothing to say what the indices mean.
      if (bi.biClrUsed == 0) return false;
      p.layout = bits == 8 && bi.biClrUsed >= 256 && IsGreyRamp(p.table) ? Layout::kGrey : Layout::kPalette;
      break;
    case 24:
      p.layout = Layout::kRgb;
      break;
    default:  // 16- and 32-bit rows have no layout here
      return false;
  }
  p.fileBits = bits;
  if (p.layout == Layout::kPalette) p.mapEntries = 1u << bits;
  // Low bytes belong to grey 8-bit and RGB images only.
  if (lowLk && *lowLk && (bits == 8 || bits == 24) && p.layout != Layout::kPalette) {
    if (lowSize < 40) return false;
    TivBitmapInfoHeader lb;
    std::memcpy(&lb, lowLk->get(), 40);
    const uint64_t lowTable = 4 * uint64_t{lb.biClrUsed};
    if (lb.biWidth != bi.biWidth || lb.biHeight != bi.biHeight || lb.biBitCount != bi.biBitCount ||
        lb.biCompression != 0 || 40 + lowTable > lowSize || imageSize > lowSize - 40 - lowTable)
      return false;
    p.lowPixels = lowLk->bytes() + 40 + lowTable;
    p.fileBits = bits * 2;
  }
  p.rowSize = (uint64_t{p.width} * p.fileBits + 7) / 8;
  return true;
}

uint32_t DataOffset(const Plan &p) {
  switch (p.layout) {
    case Layout::kGrey: return kTablePos;
    case Layout::kRgb: return kTablePos + 6;
    case Layout::kPalette: return kTablePos + 6 * p.mapEntries;
  }
  return kTablePos;
}

// Dots per inch from pixels per metre, to the nearest.
uint32_t DpiOf(int32_t ppm) { return ppm <= 0 ? 0 : static_cast<uint32_t>((int64_t{ppm} * 100 + 1968) / 3937); }

struct Writer {
  FILE *f;
  bool failed = false;
  void Put(const void *data, size_t n) {
    if (!failed && n && std::fwrite(data, 1, n, f) != n) failed = true;
  }
  void SeekTo(int64_t pos) {
    if (!failed && !tiv_platform::StreamSeek(f, pos)) failed = true;
  }
};

bool WriteToStream(const uint8_t *bytes, size_t n, void *ctx) {
  Writer &w = *static_cast<Writer *>(ctx);
  w.Put(bytes, n);
  return !w.failed;
}

// File row of DIB row y (0 = bottom) in `out`: RGB order, low byte before
// high byte for 16-bit samples.
void FileRow(const Plan &p, uint32_t y, uint8_t *out) {
  const uint8_t *row = p.pixels + static_cast<size_t>(y) * p.stride;
  const uint8_t *low = p.lowPixels ? p.lowPixels + static_cast<size_t>(y) * p.stride : nullptr;
  if (p.layout == Layout::kRgb) {
    if (low) {
      for (uint32_t x = 0; x < p.width; ++x, row += 3, low += 3, out += 6) {
        out[0] = low[2], out[1] = row[2];
        out[2] = low[1], out[3] = row[1];
        out[4] = low[0], out[5] = row[0];
      }
    } else {
      for (uint32_t x = 0; x < p.width; ++x, row += 3, out += 3) {
        out[0] = row[2];
        out[1] = row[1];
        out[2] = row[0];
      }
    }
  } else if (low) {
    for (uint32_t x = 0; x < p.width; ++x) {
      out[2 * x] = low[x];
      out[2 * x + 1] = row[x];
    }
  } else {
    std::memcpy(out, row, static_cast<size_t>(p.rowSize));
  }
}

void PutEntry(uint8_t *&e, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  PutLe16(e, tag);
  PutLe16(e + 2, type);
  PutLe32(e + 4, count);
  PutLe32(e + 8, value);  // a SHORT sits in the first two bytes
  e += 12;
}

int WritePlan(FILE *f, const Plan &p, int compress) {
  const bool rgb = p.layout == Layout::kRgb;
  const uint32_t dataOffset = DataOffset(p);
  Writer w{f};

  if (p.layout == Layout::kPalette) {
    // Every entry the depth can index, unused ones black.
    uint8_t map[6 * 256] = {};
    const uint32_t n = p.mapEntries, used = std::min(p.tableEntries, n);
    for (uint32_t i = 0; i < used; ++i) {
      PutLe16(map + 2 * i, static_cast<uint16_t>(p.table[i].rgbRed << 8));
      PutLe16(map + 2 * (n + i), static_cast<uint16_t>(p.table[i].rgbGreen << 8));
      PutLe16(map + 2 * (2 * n + i), static_cast<uint16_t>(p.table[i].rgbBlue << 8));
    }
    w.SeekTo(kTablePos);
    w.Put(map, 6 * size_t{n});
  }

  OwnedHandle rowBlock;
  HandleLock rowLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE, p.rowSize, rowBlock, rowLock)) return TIV_ERR_FAIL;
  uint8_t *row = rowLock.bytes();
  w.SeekTo(dataOffset);
  uint64_t byteCount = 0;
  if (compress) {
    OwnedHandle coder;
    HandleLock coderLock;
    if (!AllocLocked(MOX_MEM_MOVEABLE, LzwEncoderSize(), coder, coderLock)) return TIV_ERR_FAIL;
    (void)AskAbort();
    LzwEncoder *e = LzwEncodeBegin(coderLock.get(), WriteToStream, &w);
    for (uint32_t y = p.height; y-- > 0;) {
      if (y % 16 == 0 && AskAbort()) return TIV_ERR_FAIL;
      FileRow(p, y, row);
      LzwEncodeBytes(e, row, static_cast<size_t>(p.rowSize));
    }
    if (!LzwEncodeEnd(e, &byteCount)) return TIV_ERR_FAIL;
  } else {
    (void)AskAbort();  // the answers do not stop an uncompressed save
    for (uint32_t y = p.height; y-- > 0 && !w.failed;) {
      (void)AskAbort();
      FileRow(p, y, row);
      w.Put(row, static_cast<size_t>(p.rowSize));
    }
    byteCount = p.rowSize * p.height;
  }
  if (w.failed || byteCount > UINT32_MAX - dataOffset) return TIV_ERR_FAIL;

  uint8_t head[kTablePos + 6] = {};
  head[0] = 'I';
  head[1] = 'I';
  PutLe16(head + 2, 42);
  PutLe32(head + 4, 8);
  PutLe16(head + 8, kDirectoryEntries);
  uint8_t *e = head + 10;
  const uint16_t samples = rgb ? 3 : 1;
  const uint16_t sampleBits = static_cast<uint16_t>(rgb ? p.fileBits / 3 : p.fileBits);
  PutEntry(e, 256, 3, 1, p.width);
  PutEntry(e, 257, 3, 1, p.height);
  PutEntry(e, 258, 3, samples, rgb ? kTablePos : sampleBits);
  PutEntry(e, 259, 3, 1, compress ? 5 : 1);
  PutEntry(e, 262, 3, 1, p.layout == Layout::kGrey ? (p.whiteIsZero ? 0 : 1) : (rgb ? 2 : 3));
  if (p.layout != Layout::kPalette) PutEntry(e, 263, 3, 1, 1);
  PutEntry(e, 269, 2, sizeof kDocumentName, kNamePos);
  PutEntry(e, 273, 4, 1, dataOffset);
  PutEntry(e, 277, 3, 1, samples);
  PutEntry(e, 278, 4, 1, p.height);
  PutEntry(e, 279, 4, 1, static_cast<uint32_t>(byteCount));
  PutEntry(e, 282, 5, 1, kXResolutionPos);
  PutEntry(e, 283, 5, 1, kYResolutionPos);
  PutEntry(e, 284, 3, 1, 1);
  PutEntry(e, 296, 3, 1, 2);
  PutEntry(e, 317, 3, 1, 1);
  if (p.layout == Layout::kPalette) PutEntry(e, 320, 3, 3 * p.mapEntries, kTablePos);
  PutLe32(head + 202, 0);
  PutLe32(head + kXResolutionPos, DpiOf(p.xPpm));
  PutLe32(head + kXResolutionPos + 4, 1);
  PutLe32(head + kYResolutionPos, DpiOf(p.yPpm));
  PutLe32(head + kYResolutionPos + 4, 1);
  std::memcpy(head + kNamePos, kDocumentName, sizeof kDocumentName);
  if (rgb)
    for (int i = 0; i < 3; ++i) PutLe16(head + kTablePos + 2 * i, sampleBits);
  w.SeekTo(0);
  w.Put(head, rgb ? sizeof head : kTablePos);
  return w.failed ? TIV_ERR_FAIL : TIV_OK;
}

// The image checked as the writer will take it, without writing.
bool Writable(MOXHANDLE dib, MOXHANDLE lowByte) {
  HandleLock lk(dib);
  HandleLock lowLk(lowByte);
  Plan p;
  return MakePlan(lk, lk ? MoxMemSize(dib) : 0, lowByte ? &lowLk : nullptr, lowLk ? MoxMemSize(lowByte) : 0, p);
}

}  // namespace

int DumpTif(FILE *f, MOXHANDLE dib, int compress, MOXHANDLE lowByte) {
  if (!f || !dib) return TIV_ERR_FAIL;
  if (compress && !LzwEnabled()) return TIV_ERR_FAIL;
  HandleLock lk(dib);
  HandleLock lowLk(lowByte);
  Plan p;
  if (!MakePlan(lk, lk ? MoxMemSize(dib) : 0, lowByte ? &lowLk : nullptr, lowLk ? MoxMemSize(lowByte) : 0, p))
    return TIV_ERR_FAIL;
  return WritePlan(f, p, compress);
}

int DumpTifFile48Bit(const char *fileName, MOXHANDLE dib, int compress, MOXHANDLE lowByte) {
  // Nothing is created (or emptied) for a save that cannot be made.
  if (!fileName || !dib || (compress && !LzwEnabled()) || !Writable(dib, lowByte)) return TIV_ERR_FAIL;
  return WriteFileTarget(fileName, {TIV_ERR_FAIL, TIV_ERR_FAIL},
                         [&](FILE *f) { return DumpTif(f, dib, compress, lowByte); });
}

}  // namespace tiv

extern "C" {

TIV_API int TIV_CALL TivDumpTif(FILE *stream, MOXHANDLE dib, int compress) {
  return tiv::DumpTif(stream, dib, compress, 0);
}

TIV_API int TIV_CALL TivDumpTifFile(const char *fileName, MOXHANDLE dib, int compress) {
  return tiv::DumpTifFile48Bit(fileName, dib, compress, 0);
}

}  // extern "C"
