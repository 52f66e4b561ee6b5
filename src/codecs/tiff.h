// TIFF: the library's own reader (first directory; uncompressed and LZW
// strips; 1-, 4-, 8-bit, RGB, CMYK and 16-bit samples) and writer (one strip,
// Intel order, uncompressed or LZW), and the TIFF variant of LZW they share.
// Everything else (other compressions, tiles, other photometric kinds) is
// read by libtiff through the file-name entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/bytesource.h"
#include "tiv.h"

namespace tiv {

// What the first directory says about the image (absent tags: the defaults).
struct TiffImageInfo {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t bitsPerSample = 1;
  uint16_t compression = 1;
  uint16_t photometric = 1;
  uint16_t samplesPerPixel = 1;
  uint16_t xDpi = 0;
  uint16_t yDpi = 0;
  uint16_t planar = 1;
};

// Where the strips and the colour map are, and the reader's per-file state
// (predictor, RICOH mode), kept here rather than in globals so that loads on
// different threads do not meet.
struct TiffStripInfo {
  uint32_t colorMapCount = 0;  // 3 x colours; 0 when absent
  uint32_t colorMapPos = 0;
  uint32_t stripCount = 0;
  uint16_t stripOffsetsType = 0;
  uint16_t byteCountsType = 0;  // 0 when StripByteCounts is absent
  uint32_t byteCountsPos = 0;
  uint32_t byteCountsCount = 0;
  uint32_t rowsPerStrip = 0;  // the height when absent or 0
  uint32_t stripOffsetsPos = 0;
  uint16_t predictor = 1;
  bool ricoh = false;      // Make is "RICOH": rows are YCbCr 4:2:2
  bool motorola = false;   // "MM" byte order
  bool tiled = false;      // tile tags present
  bool widthTooLarge = false;  // ImageWidth / ImageLength beyond 16 bits
  uint16_t fillOrder = 1;
};

// Parses the header and the first directory (at most 64 entries). 1 for
// Intel byte order, 2 for Motorola, 0 when the data isn't TIFF or a value
// lies outside the source.
int ReadTiffDirectory(ByteSource &src, TiffImageInfo &info, TiffStripInfo &strips);

// The own reader over a stream or a memory block. `lowByte` (may be null)
// receives the low-byte DIB of 16-bit samples. Answers a DIB handle, 0, or
// the value 1 for an LZW file while LZW is switched off (stream form only;
// the memory form answers 0 then).
MOXHANDLE LoadTiff(ByteSource &src, MOXHANDLE *lowByte, bool memoryForm);
MOXHANDLE LoadTif48Bit(FILE *stream, MOXHANDLE *lowByte);

// File-name entries (tiff_files.cpp): the own reader, then libtiff
// (external/tiff_library.h) when the own reader declines the file; the
// layered open's entry falls back only for Compression 1, 3, 4 and 32773
// (IsFallbackTifFile), never with a low-byte DIB.
MOXHANDLE LoadTifFile48Bit(const char *fileName, MOXHANDLE *lowByte);
int IsFallbackTifFile(const char *fileName);

// The writer; `lowByte` (may be null) makes 16-bit grey or 48-bit RGB
// samples of an 8-bit grey or 24-bit DIB. 0 or -1.
int DumpTif(FILE *stream, MOXHANDLE dib, int compress, MOXHANDLE lowByte);
int DumpTifFile48Bit(const char *fileName, MOXHANDLE dib, int compress, MOXHANDLE lowByte);

// Converts rows of YCbCr 4:2:2 pairs (Y0 Y1 Cb Cr, 2 bytes a pixel) into
// B, G, R in place, each row `stride` bytes apart.
void ConvertYCbCr422Rows(uint8_t *pixels, uint32_t width, uint32_t height, uint32_t stride);

// ---- TIFF LZW (most significant bit first, code width grows one early) ----

// Called with each complete row (which the callback must not change);
// false stops the decoding.
using LzwRowFn = bool (*)(const uint8_t *row, void *ctx);

// The least work buffer for rows of rowBytes; a larger one keeps more
// earlier output at hand, which the decoder copies strings from.
constexpr size_t LzwWorkSize(size_t rowBytes) { return rowBytes + 4096 + 4096; }

// Decodes one strip into rows of rowBytes, at most maxRows of them, in a work
// buffer of `capacity` bytes (at least LzwWorkSize(rowBytes)). Ends at the
// end code, the end of the data, a code above the next free one or a full
// table. Answers the rows produced, or -1 when onRow asked to stop.
long LzwDecodeStrip(const uint8_t *data, size_t size, uint8_t *work, size_t capacity, size_t rowBytes,
                    uint32_t maxRows, LzwRowFn onRow, void *ctx);

// Receives the encoder's output in blocks; false marks a failed write.
using LzwWriteFn = bool (*)(const uint8_t *bytes, size_t n, void *ctx);

struct LzwEncoder;
// The coder's tables in a block of LzwEncoderSize() bytes (any alignment of
// 8); LzwEncodeBegin writes the Clear code.
size_t LzwEncoderSize();
LzwEncoder *LzwEncodeBegin(void *block, LzwWriteFn write, void *ctx);
void LzwEncodeBytes(LzwEncoder *e, const uint8_t *bytes, size_t n);
// Writes the last code and the end code; false when a write failed. The
// byte count of the whole stream goes to *total.
bool LzwEncodeEnd(LzwEncoder *e, uint64_t *total);

}  // namespace tiv
