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

}  // namespace tiv
