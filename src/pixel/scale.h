// Thumbnail scaling for the formats whose loaders cannot reduce while reading.
#pragma once

#include <cstdint>

#include "tiv.h"

namespace tiv {

// Size of an image of width x height fitted into a boxWidth x boxHeight box,
// keeping its aspect ratio; the image's own size when it already fits.
void FitToBox(int width, int height, int boxWidth, int boxHeight, int *outWidth, int *outHeight);

// New 24-bit DIB of `dib` (1, 4, 8 or 24 bits) fitted into the box by nearest
// neighbour, also when no reduction is needed. The source stays the caller's.
// 0 for another depth or a damaged header; 0 and last error -4 when out of
// memory.
MOXHANDLE ScaleToBox(MOXHANDLE dib, int boxWidth, int boxHeight);

// The pieces of ScaleToBox for callers that make the source a row at a time:
// the source row (bottom-up index) that thumbnail row y of rows takes, ...
inline int64_t BoxSourceRow(int y, int height, int rows) { return (static_cast<int64_t>(y) * height) / rows; }
// ... the empty 24-bit thumbnail of width x height (0, last error -4, when
// it cannot be made) ...
MOXHANDLE NewBoxImage(int width, int height, int32_t xPelsPerMeter, int32_t yPelsPerMeter);
// ... and one of its rows, B,G,R, sampled from a source row of `width`
// pixels of `bits` (1, 4 or 8 through the first `usable` table entries,
// entries past them black; or 24).
void SampleBoxRow(const uint8_t *sourceRow, int bits, const TivRgbQuad *table, uint32_t usable, int width,
                  uint8_t *boxRow, int boxRowWidth);

}  // namespace tiv
