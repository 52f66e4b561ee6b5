// Median-cut adaptive palette over a reduced-precision colour histogram.
#pragma once

#include <cstdint>

#include "tiv.h"

namespace tiv {

// Precision of one quantiser call.
struct AdaptivePrecision {
  int bits = 5;        // kept per component: 3, 5 or 6
  int shift = 3;       // 8 - bits: level of v is v >> shift
  int levels = 32;     // N, cells per axis
  int target = 256;    // colours wanted
  int perAxis = 4;     // initial boxes per axis
  int side = 8;        // initial box side, in levels
  int tolerance = 16;  // acceptance tolerance of the dithered modes
  uint8_t value[64] = {};  // component value of each level
};

AdaptivePrecision MakeAdaptivePrecision(int bits);

// One N x N plane of 32-bit counters per red level, cell (g, b) at g * N + b.
// Cuts the histogram into at most `target` boxes, writes their colours into
// the three arrays and into the colour table after `header` (ordered by
// falling pixel count), sets header->biClrUsed, and turns the counters into
// the inverse colour map (palette index per cell). Returns the entry count.
int AdaptivePalette(uint32_t *const *planes, const AdaptivePrecision &p, TivBitmapInfoHeader *header,
                    uint8_t red[256], uint8_t green[256], uint8_t blue[256]);

}  // namespace tiv
