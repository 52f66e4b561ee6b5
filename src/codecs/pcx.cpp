// PCX reader and writer. The reader takes one plane of 1, 2, 4 or 8 bits,
// two to four bit planes (4, 8 or 16 colours) and three byte planes (24
// bits, a fourth alpha plane passed over); the writer makes version 5 files of 1-, 4-, 8- and 24-bit DIBs with
// run-length encoding, 8-bit files always ending with their palette block.
#include "codecs/pcx.h"

#include <algorithm>
#include <cstring>

#include "core/file_target.h"
#include "core/dib_view.h"
#include "core/internal.h"
#include "core/short_data.h"
#include "pixel/dib.h"

namespace tiv {

namespace {

constexpr size_t kHeaderSize = 128;
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kPaletteMarker = 12;
constexpr size_t kTrailingPalette = 768;
// Spare room after the data buffer, as the decoder has always had.
constexpr uint64_t kDataWindow = 256 * 1024;
// Reads go in pieces a 16-bit count can hold.
constexpr size_t kReadPiece = 32767;
// A count byte and its value make at most 63 bytes.
constexpr uint64_t kMaxRun = 63;

// k1x2: two bits per pixel in one plane (the CGA four-colour layout);
// kBitPlanes: one bit per pixel in 2, 3 or 4 planes (4, 8 or 16 colours);
// k3x8: red, green and blue byte planes, and an alpha plane after them that
// is passed over.
enum class Layout { k1x1, k1x2, k1x4, k1x8, kBitPlanes, k3x8 };

bool PickLayout(int planes, int bits, Layout &out) {
  if (planes == 1 && bits == 1) out = Layout::k1x1;
  else if (planes == 1 && bits == 2) out = Layout::k1x2;
  else if (planes == 1 && bits == 4) out = Layout::k1x4;
  else if (planes == 1 && bits == 8) out = Layout::k1x8;
  else if (planes >= 2 && planes <= 4 && bits == 1) out = Layout::kBitPlanes;
  else if ((planes == 3 || planes == 4) && bits == 8) out = Layout::k3x8;
  else return false;
  return true;
}

// Expands run-length data from data[pos, size) until n bytes are made or the
// data ends; a run reaching past the line is cut at its end. Returns the
// bytes made; the rest of the line is cleared.
// Goes on expanding a scan line of n bytes, `made` of them done, from the
// data at pos (size bytes in view). With `more` (data beyond the view), a
// count byte at the end of the view is left for the next view. Returns the
// bytes made so far.
size_t ExpandLine(const uint8_t *data, size_t size, size_t &pos, uint8_t *line, size_t n, size_t made, bool more) {
  while (made < n && pos < size) {
    const uint8_t b = data[pos];
    if (b < 192) {
      ++pos;
      line[made++] = b;
      continue;
    }
    if (pos + 1 >= size) {
      if (!more) ++pos;  // a count without its value
      break;
    }
    const uint8_t v = data[pos + 1];
    pos += 2;
    const size_t count = std::min<size_t>(b & 63u, n - made);
    std::memset(line + made, v, count);
    made += count;
  }
  return made;
}

// One expanded scan line into a DIB row of a zero-filled image.
void StoreLine(Layout layout, int planes, const uint8_t *line, size_t bpl, int width, uint8_t *row, size_t stride) {
  switch (layout) {
    case Layout::k1x1:
    case Layout::k1x4:
    case Layout::k1x8:
      std::memcpy(row, line, std::min(bpl, stride));
      break;
    case Layout::k1x2: {
      // Four pixels per byte, the leftmost in the top bits, as 4-bit pixels.
      const size_t w = std::min<size_t>(static_cast<size_t>(width), 4 * bpl);
      for (size_t x = 0; x < w; ++x) {
        const unsigned v = (line[x >> 2] >> (6 - 2 * (x & 3))) & 3u;
        row[x >> 1] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
      }
      break;
    }
    case Layout::kBitPlanes: {
      // Pixel value = plane 0 bit + 2 x plane 1 bit + 4 x plane 2 bit + ...
      const size_t w = std::min<size_t>(static_cast<size_t>(width), 8 * bpl);
      for (size_t x = 0; x < w; ++x) {
        const int shift = 7 - static_cast<int>(x & 7);
        const size_t at = x >> 3;
        unsigned v = 0;
        for (int k = 0; k < planes; ++k) v |= ((line[k * bpl + at] >> shift) & 1u) << k;
        row[x >> 1] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
      }
      break;
    }
    case Layout::k3x8: {
      const size_t w = std::min<size_t>(static_cast<size_t>(width), bpl);
      for (size_t x = 0; x < w; ++x) {
        row[3 * x] = line[2 * bpl + x];
        row[3 * x + 1] = line[bpl + x];
        row[3 * x + 2] = line[x];
      }
      break;
    }
  }
}

bool WriteAll(FILE *f, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

uint16_t DotsPerInch(int32_t ppm) {
  if (ppm <= 0) return 0;
  const int64_t dpi = (static_cast<int64_t>(ppm) * 100 + 3936) / 3937;
  return static_cast<uint16_t>(std::min<int64_t>(dpi, 65535));
}

int DumpPcxStream(FILE *f, MOXHANDLE dib) {
  if (!dib) return TIV_ERR_MISSING;
  if (!f) return TIV_ERR_FILE;
  // The header holds 16-bit coordinates; anything else cannot be written
  // without losing the picture.
  DibRules rules;
  rules.depths = DibDepth(1) | DibDepth(4) | DibDepth(8) | DibDepth(24);
  rules.maxSide = 65535;
  DibView v;
  const DibFault fault = v.Open(dib, rules);
  if (fault != DibFault::kNone)
    return DibFaultCode(fault, {TIV_ERR_MEMORY, TIV_ERR_FAIL, TIV_ERR_FAIL, TIV_ERR_FAIL, TIV_ERR_FAIL, TIV_ERR_FAIL});
  const TivBitmapInfoHeader &bi = *v.header;
  const int bits = v.bits;
  const uint64_t stride = v.rowSize;
  const TivRgbQuad *table = v.colors;
  const uint8_t *pixels = v.pixels;
  const uint32_t entries = v.entries;
  const int width = v.width, height = v.height;

  const int planeBits = bits <= 4 ? 1 : 8;
  const int planes = bits == 4 ? 4 : bits == 24 ? 3 : 1;
  const size_t bpl = (static_cast<size_t>(width) * planeBits + 7) / 8;
  const size_t lineBytes = planes * bpl;
  const bool grey = bits == 8 && entries >= 256 && IsGreyRamp(table);
  // The file's two colours are always black and white; a DIB whose first
  // entry is the lighter one keeps its look by writing the indices inverted.
  const bool invert = bits == 1 && entries >= 2 &&
                      GreyLevel(table[0].rgbRed, table[0].rgbGreen, table[0].rgbBlue) >
                          GreyLevel(table[1].rgbRed, table[1].rgbGreen, table[1].rgbBlue);

  uint8_t h[kHeaderSize] = {};
  h[0] = kManufacturer;
  h[1] = 5;
  h[2] = 1;
  h[3] = static_cast<uint8_t>(planeBits);
  PutLe16(h + 8, static_cast<uint16_t>(width - 1));
  PutLe16(h + 10, static_cast<uint16_t>(height - 1));
  PutLe16(h + 12, DotsPerInch(bi.biXPelsPerMeter));
  PutLe16(h + 14, DotsPerInch(bi.biYPelsPerMeter));
  if (bits == 4) {
    for (uint32_t i = 0; i < std::min<uint32_t>(entries, 16); ++i) {
      h[16 + 3 * i] = table[i].rgbRed;
      h[17 + 3 * i] = table[i].rgbGreen;
      h[18 + 3 * i] = table[i].rgbBlue;
    }
  } else if (bits == 1) {
    h[19] = h[20] = h[21] = 255;
  }
  h[65] = static_cast<uint8_t>(planes);
  PutLe16(h + 66, static_cast<uint16_t>(bpl));
  PutLe16(h + 68, grey ? 2 : 1);

  // One block: the scan line, then room for its worst-case encoding.
  OwnedHandle work;
  HandleLock wl;
  if (!AllocLocked(MOX_MEM_MOVEABLE, 3 * static_cast<uint64_t>(lineBytes), work, wl)) return TIV_ERR_MEMORY;
  uint8_t *line = wl.bytes();
  uint8_t *packed = line + lineBytes;

  if (!WriteAll(f, h, sizeof h)) return TIV_ERR_FILE;
  for (int row = height - 1; row >= 0; --row) {
    if (row % 16 != 0 && AskAbort()) return TIV_ERR_FAIL;
    const uint8_t *src = pixels + static_cast<size_t>(row) * stride;
    if (bits == 1 || bits == 8) {
      std::memcpy(line, src, bpl);
      if (invert)
        for (size_t i = 0; i < bpl; ++i) line[i] = static_cast<uint8_t>(~line[i]);
    } else if (bits == 4) {
      std::memset(line, 0, lineBytes);
      for (int x = 0; x < width; ++x) {
        const unsigned v = (x & 1) ? src[x >> 1] & 15u : src[x >> 1] >> 4;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (x & 7));
        for (int k = 0; k < 4; ++k)
          if (v & (1u << k)) line[k * bpl + (x >> 3)] |= mask;
      }
    } else {
      for (int x = 0; x < width; ++x) {
        line[x] = src[3 * x + 2];
        line[bpl + x] = src[3 * x + 1];
        line[2 * bpl + x] = src[3 * x];
      }
    }
    if (!WriteAll(f, packed, EncodePcxLine(line, lineBytes, packed))) return TIV_ERR_FILE;
  }

  // Every 8-bit file ends with its palette block, a grey one with the ramp:
  // readers that ignore the grey flag then show the same pixels.
  if (bits == 8) {
    uint8_t pal[1 + kTrailingPalette] = {};
    pal[0] = kPaletteMarker;
    for (uint32_t i = 0; i < std::min<uint32_t>(entries, 256); ++i) {
      pal[1 + 3 * i] = table[i].rgbRed;
      pal[2 + 3 * i] = table[i].rgbGreen;
      pal[3 + 3 * i] = table[i].rgbBlue;
    }
    if (!WriteAll(f, pal, sizeof pal)) return TIV_ERR_FILE;
  }
  return TIV_OK;
}

}  // namespace

size_t EncodePcxLine(const uint8_t *line, size_t n, uint8_t *out) {
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t v = line[i];
    size_t run = 1;
    while (run < 63 && i + run < n && line[i + run] == v) ++run;
    if (run > 1 || v >= 192) out[o++] = static_cast<uint8_t>(192 + run);
    out[o++] = v;
    i += run;
  }
  return o;
}

MOXHANDLE LoadPcx(ByteSource &src) {
  const int64_t fileSize = src.Size();
  if (fileSize < static_cast<int64_t>(kHeaderSize) || !src.Seek(0)) return 0;
  uint8_t h[kHeaderSize];
  if (!src.Read(h, sizeof h) || h[0] != kManufacturer) return 0;

  const int width = (Le16(h + 8) - Le16(h + 4) + 1) & 0xFFFF;
  const int height = (Le16(h + 10) - Le16(h + 6) + 1) & 0xFFFF;
  const int planeBits = h[3], planes = h[65];
  const size_t bpl = Le16(h + 66);
  const unsigned paletteInfo = Le16(h + 68);
  Layout layout;
  // Other plane and bit combinations have no DIB form here; refusing them
  // beats returning an image whose pixels were never decoded.
  if (width == 0 || height == 0 || bpl == 0 || !PickLayout(planes, planeBits, layout)) return 0;
  // Two-bit pixels and 2 or 3 bit planes become 4-bit DIBs with the 4 or 8
  // colours the file has.
  const int fileDepth = layout == Layout::k3x8 ? 24 : planes * planeBits;
  const int depth = fileDepth == 1 || fileDepth == 8 || fileDepth == 24 ? fileDepth : 4;
  const uint32_t colors = fileDepth == 24 ? 0 : 1u << fileDepth;
  uint64_t stride, imageSize, total;
  if (!DibImageSize(width, height, depth, stride, imageSize) ||
      !AddSize(40 + 4 * static_cast<uint64_t>(colors), imageSize, total))
    return 0;

  // The colour table, and where the image data ends.
  uint64_t dataEnd = static_cast<uint64_t>(fileSize);
  TivRgbQuad table[256] = {};
  if (paletteInfo == 2 && colors > 2) {
    // Grey over the whole range whatever the depth: a 16-colour ramp of
    // 0..15 would show a grey picture as nearly black.
    for (uint32_t i = 0; i < colors; ++i) {
      const uint8_t g = static_cast<uint8_t>(i * 255 / (colors - 1));
      table[i] = TivRgbQuad{g, g, g, 0};
    }
  } else if (colors == 256) {
    // Without room for the table after the header, the file has none.
    if (dataEnd < kHeaderSize + kTrailingPalette) return 0;
    uint8_t pal[kTrailingPalette];
    if (!src.Seek(static_cast<int64_t>(dataEnd - kTrailingPalette)) || !src.Read(pal, sizeof pal)) return 0;
    for (int i = 0; i < 256; ++i) table[i] = TivRgbQuad{pal[3 * i + 2], pal[3 * i + 1], pal[3 * i], 0};
    if (dataEnd >= kHeaderSize + kTrailingPalette + 1) {
      uint8_t marker;
      if (!src.Seek(static_cast<int64_t>(dataEnd - kTrailingPalette - 1)) || !src.Read(&marker, 1)) return 0;
      if (marker == kPaletteMarker) dataEnd -= kTrailingPalette + 1;
    }
  } else if (colors == 16 || colors == 8 || colors == 4) {
    // The header's entries as they stand, for two-bit (CGA) files too: the
    // peers take them so rather than as CGA background and palette codes.
    for (uint32_t i = 0; i < colors; ++i) table[i] = TivRgbQuad{h[18 + 3 * i], h[17 + 3 * i], h[16 + 3 * i], 0};
  } else if (colors == 2) {
    table[1] = TivRgbQuad{255, 255, 255, 0};
  }

  const uint64_t dataSize = dataEnd - kHeaderSize;
  const uint64_t lineBytes = static_cast<uint64_t>(planes) * bpl;
  // Runs stop at the end of a scan line, so a line takes at least a count
  // and value per 63 bytes and one byte for each of up to two more (a run
  // of two costs as much as two plain bytes). A file cut short loads with
  // the lines it holds when that is worth the image.
  const uint64_t lineNeed = lineBytes / kMaxRun * 2 + std::min<uint64_t>(lineBytes % kMaxRun, 2);
  if (!ShortDataWorthAnImage(dataSize, lineNeed * static_cast<uint64_t>(height), lineNeed)) return 0;

  // The data through a window of the stream: the file is never held whole.
  const uint64_t windowSize = std::min<uint64_t>(dataSize, std::max<uint64_t>(kDataWindow, 2 * lineBytes + 2));
  OwnedHandle data;
  HandleLock dl;
  if (!AllocLocked(MOX_MEM_MOVEABLE, windowSize + 1, data, dl)) return 0;
  if (!src.Seek(static_cast<int64_t>(kHeaderSize))) return 0;

  OwnedHandle result;
  HandleLock lk;
  if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, total, result, lk)) return 0;
  OwnedHandle lineBlock;
  HandleLock ll;
  if (!AllocLocked(MOX_MEM_MOVEABLE, lineBytes, lineBlock, ll)) return 0;

  const int32_t xPpm = static_cast<int32_t>(Le16(h + 12) * 3937 / 100);
  const int32_t yPpm = static_cast<int32_t>(Le16(h + 14) * 3937 / 100);
  SetDibHeader(lk.header(), width, height, depth, imageSize, colors, xPpm, yPpm);
  std::memcpy(DibColors(lk.get()), table, 4 * static_cast<size_t>(colors));

  uint8_t *pixels = DibPixels(lk.get());
  uint8_t *window = dl.bytes();
  uint64_t unread = dataSize;  // data bytes still in the stream
  uint64_t consumed = 0;       // data bytes decoded before the window's start
  size_t size = 0, pos = 0;    // bytes in the window, the next one to decode
  // Keeps at least `want` bytes in view where the data have them.
  auto refill = [&](size_t want) {
    if (size - pos >= want || unread == 0) return true;
    std::memmove(window, window + pos, size - pos);
    consumed += pos;
    size -= pos;
    pos = 0;
    const size_t k = static_cast<size_t>(std::min<uint64_t>(windowSize - size, unread));
    for (size_t done = 0; done < k;) {
      const size_t n = std::min(kReadPiece, k - done);
      if (!src.Read(window + size + done, n)) return false;
      done += n;
    }
    size += k;
    unread -= k;
    return true;
  };
  uint8_t *line = ll.bytes();
  const size_t n = static_cast<size_t>(lineBytes);
  for (int row = height - 1; row >= 0; --row) {
    if (row % 16 == 0 && AskAbort()) return 0;
    size_t made = 0;
    for (;;) {
      if (!refill(2 * (n - made) + 2)) return 0;
      made = ExpandLine(window, size, pos, line, n, made, unread > 0);
      if (made == n || unread == 0) break;
    }
    if (made < n) std::memset(line + made, 0, n - made);
    // Data that ends early leaves the remaining rows black.
    if (made == 0 && pos >= size && unread == 0) break;
    StoreLine(layout, planes, line, bpl, width, pixels + static_cast<size_t>(row) * stride, static_cast<size_t>(stride));
    if (made < n) break;
  }
  if (!src.Seek(static_cast<int64_t>(kHeaderSize + consumed + pos))) return 0;
  lk.reset();
  return result.release();
}

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadPcx(FILE *stream) {
  if (!stream) return 0;
  tiv::ByteSource src = tiv::ByteSource::FromFile(stream);
  return tiv::LoadPcx(src);
}

TIV_API MOXHANDLE TIV_CALL TivLoadPcxFile(const char *fileName) {
  if (!fileName) return 0;
  tiv::OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  return TivLoadPcx(f.get());
}

TIV_API int TIV_CALL TivDumpPcx(FILE *stream, MOXHANDLE dib) { return tiv::DumpPcxStream(stream, dib); }

TIV_API int TIV_CALL TivDumpPcxFile(const char *fileName, MOXHANDLE dib) {
  if (!dib) return TIV_ERR_MISSING;  // before creating a file for nothing
  if (!fileName) return TIV_ERR_FILE;
  return tiv::WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FILE}, [&](FILE *f) { return tiv::DumpPcxStream(f, dib); });
}

}  // extern "C"
