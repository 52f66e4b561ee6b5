// Pieces shared by the fixed-palette reductions and the median-cut quantiser.
#pragma once

#include <cstdint>

#include "core/internal.h"
#include "tiv.h"

namespace tiv {

// The 8 x 8 Bayer index matrix, indexed [y & 7][x & 7] with y the stored row.
extern const uint8_t kBayer8[8][8];

// A locked source image, rows in storage order.
struct SourceImage {
  const TivBitmapInfoHeader *header = nullptr;
  const uint8_t *pixels = nullptr;
  const uint8_t *table = nullptr;  // colour table (8-bit sources)
  uint32_t entries = 0;            // table entries looked at, at most 256
  int width = 0;
  int height = 0;
  uint32_t stride = 0;
};

// Locks `dib` into `lock` and checks that it is an image of `bits` per pixel
// whose block holds all of its rows. A width or height of 0 is an image
// without pixels. False (nothing reported) otherwise.
bool OpenSource(MOXHANDLE dib, int bits, HandleLock &lock, SourceImage &out);

// Row size of a reduced image: 0 for width 0.
inline uint64_t ReducedStride(int width, int bits) {
  return (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
}

// Allocates a zero-filled result of `tableBytes` + 40 + stride x height bytes
// and locks it into `lock`; 0 with the last error -4 on failure.
MOXHANDLE AllocResult(const SourceImage &src, int bits, uint32_t tableBytes, HandleLock &lock);

}  // namespace tiv
