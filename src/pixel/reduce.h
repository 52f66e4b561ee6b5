// Colour reduction for saving: 24-bit images to 8- or 4-bit palettes (fixed
// or adaptive) and 8- or 24-bit images to black and white. Every function
// leaves its source unchanged and returns a new DIB handle owned by the
// caller, or 0. The last error becomes -4 only when memory runs out.
#pragma once

#include <cstdint>

#include "tiv.h"

namespace tiv {

// Palette kinds of Reduce24To8 / Reduce24To4 (SaveOptions word 6).
enum ReducePalette {
  kPaletteAdaptive = 0,  // median cut
  kPaletteCube216 = 1,   // 8 bits: 6 x 6 x 6 cube; 4 bits: the 16 standard colours
  kPaletteCube252 = 2,   // 8 bits only: 6 red x 7 green x 6 blue
  kPaletteOptimised = 3, // histogram of real colours, median cut refined by k-means
};

// Dither codes of the palette reductions (SaveOptions word 7).
enum ReduceDither {
  kDitherNone = 0,
  kDitherDiffusion = 1,
  kDitherOrdered = 2,
};

// Dither codes of the black-and-white reductions.
enum ReduceMonoDither {
  kMonoThreshold = 0,
  kMonoDiffusion = 1,
  kMonoDotDiffusion = 2,
  kMonoOrdered = 3,
};

// 24-bit to 8-bit. Kind 0 passes the dither code to MapAdaptive256 as is
// (codes of 100 and more select 6 bits per component there); kinds 1 and 2
// take codes 0, 1, 2, and so does kind 3 (OptimisedAdaptive256). Anything
// else gives 0.
MOXHANDLE Reduce24To8(MOXHANDLE dib, int paletteKind, int ditherCode);
// 24-bit to 4-bit. Kind 0 is MapAdaptive16, kind 1 the 16 standard colours,
// kind 3 OptimisedAdaptive16; codes 0, 1, 2 only.
MOXHANDLE Reduce24To4(MOXHANDLE dib, int paletteKind, int ditherCode);
// 8-bit palette image or 24-bit image to 1 bit. Codes 0 threshold, 1 error
// diffusion, 2 dot diffusion, 3 ordered; any other code gives an all-black
// image (not a failure).
MOXHANDLE Reduce8To1(MOXHANDLE dib, int ditherCode);
MOXHANDLE Reduce24To1(MOXHANDLE dib, int ditherCode);

// Adaptive palettes. An image with no more distinct colours than the palette
// has entries (16 or 256) gets exactly its colours, ordered by falling pixel
// count, and every pixel the entry of its own colour, whatever the code.
// Any other image goes through the median cut: MapAdaptive16 takes codes 0,
// 1, 2; MapAdaptive256 maps 0 to nearest, 2 to ordered, any other code below
// 100 to error diffusion, and code c >= 100 to mode c - 99 at 6 bits.
MOXHANDLE MapAdaptive16(MOXHANDLE dib, int ditherCode);
MOXHANDLE MapAdaptive256(MOXHANDLE dib, int ditherCode);
// The median cut alone, also for images with few colours (the step behind
// the two above).
MOXHANDLE MedianCut16(MOXHANDLE dib, int ditherCode);
MOXHANDLE MedianCut256(MOXHANDLE dib, int ditherCode);

// The optimised adaptive palettes (kind 3): nearest-entry palettes refined by
// k-means over a histogram of the real colours, mapped exactly to the nearest
// entry; codes 0 nearest, 1 error diffusion (serpentine, clamped), 2 ordered;
// others give 0. Images with few colours keep them as above. Slower than the
// median cut (several passes over the histogram, a palette search per new
// colour) but much closer to the source.
MOXHANDLE OptimisedAdaptive16(MOXHANDLE dib, int ditherCode);
MOXHANDLE OptimisedAdaptive256(MOXHANDLE dib, int ditherCode);

}  // namespace tiv
