// GIF codec internals: the LZW decoder and encoder shared by the readers and
// the writer in gif.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tiv.h"

namespace tiv {

enum class GifDecodeStatus {
  kOk,       // end-of-information, a terminating block or the end of the data
  kBadData,  // minimum code size, a code past the table
  kAborted,  // the abort callback asked to stop
};

struct GifDecodeResult {
  GifDecodeStatus status = GifDecodeStatus::kBadData;
  size_t consumed = 0;  // bytes used from data[0] (the minimum code size) on
  uint64_t produced = 0;  // pixels the data gave, at most width * height
};

// Takes each decoded row, one byte per pixel, in stream order (rows as
// stored, interlaced or not).
struct GifRowSink {
  void (*row)(void *ctx, uint32_t streamRow, const uint8_t *pixels);
  void *ctx;
};

// Decodes one image's LZW data (minimum code size byte, sub-blocks) row by
// row through `rowBuffer` (width bytes) into `sink`. Pixels past the last
// row are dropped; the row the data ends in is completed with `fill`, rows
// never reached are not passed on. Every 16 rows counted from the bottom it
// asks the abort callback and reports progress (flag 0).
GifDecodeResult GifDecodeLzwRows(const uint8_t *data, size_t size, uint32_t width, uint32_t height, uint8_t fill,
                                 uint8_t *rowBuffer, const GifRowSink &sink);

// Pulls the rows of the image in coding order, one byte per pixel.
struct GifRowSource {
  // Fills `row` with `width` pixel indices of coding row `index`.
  void (*fetch)(void *ctx, uint32_t index, uint8_t *row);
  void *ctx;
  uint32_t width;
  uint32_t height;
  uint32_t rowBytes;  // bytes of the source row, for progress pacing
};

// Writes the LZW data (sub-blocks and the 0-length terminator) for the rows
// with the given minimum code size. Asks the abort callback before each row
// and reports progress (flag 1) about every 10000 bytes of rows and 100 at
// the end. Returns 0, -1 (write failed or aborted) or -4 (no work memory).
int GifEncodeLzw(FILE *out, int minCodeSize, const GifRowSource &rows);

// Stream row holding image row y of an interlaced image of height h.
inline uint32_t GifInterlacedStreamRow(uint32_t y, uint32_t h) {
  if (y % 8 == 0) return y / 8;
  if (y % 8 == 4) return (h + 7) / 8 + y / 8;
  if (y % 4 == 2) return (h + 3) / 4 + y / 4;
  return (h + 1) / 2 + y / 2;
}

// Image row written at coding position i of an interlaced image of height h.
inline uint32_t GifInterlacedImageRow(uint32_t i, uint32_t h) {
  uint32_t pass1 = (h + 7) / 8, pass2 = (h + 3) / 8, pass3 = (h + 1) / 4;
  if (i < pass1) return i * 8;
  i -= pass1;
  if (i < pass2) return 4 + i * 8;
  i -= pass2;
  if (i < pass3) return 2 + i * 4;
  i -= pass3;
  return 1 + i * 2;
}

// The first frame of a GIF file reduced into a box: the pixels and header
// the thumbnail scaler (ScaleToBox) gives from TivLoadGifFile(name, 1),
// made while decoding, so only the box and one row are held. 0 where that
// load gives no image.
MOXHANDLE LoadGifFileSampled(const char *name, int boxWidth, int boxHeight);
// The same from a stream (TivLoadGif(stream, 1) reduced).
MOXHANDLE LoadGifSampled(FILE *stream, int boxWidth, int boxHeight);
}  // namespace tiv
