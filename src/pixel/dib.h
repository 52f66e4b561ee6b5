// DIB utilities: the blank-image creator, classification, grey tests and the
// bit-depth expansions used by the open and save dispatches.
#pragma once

#include <cstdint>

#include "tiv.h"

namespace tiv {

// Kinds returned by ClassifyDib.
enum DibKind {
  kDibNone = 0,
  kDibGrey8 = 1,
  kDib24 = 2,
  kDibColor8 = 3,
  kDib4 = 4,
  kDib1 = 5,
  kDib16 = 6,
  kDibZero = 7,
  kDib32 = 8,
};

// (76 R + 150 G + 29 B) / 255.
inline int GreyLevel(int red, int green, int blue) { return (76 * red + 150 * green + 29 * blue) / 255; }

// New DIB of 1, 8 or 24 bits filled with a COLORREF; 0 (and last error -4
// on allocation failure) otherwise.
MOXHANDLE CreateBlankDib(int width, int height, int bits, int resolution, uint32_t fill);
int ClassifyDib(MOXHANDLE dib);
int IsGreyRamp(const TivRgbQuad *table);
int HasGreyMonoPalette(MOXHANDLE dib);
int HasGreyPalette16(MOXHANDLE dib);

MOXHANDLE Expand1To24(MOXHANDLE dib);
MOXHANDLE Expand1ToGrey8(MOXHANDLE dib);
MOXHANDLE Expand4To24(MOXHANDLE dib);
MOXHANDLE Expand4ToGrey8(MOXHANDLE dib);
MOXHANDLE Expand8To24(MOXHANDLE dib);
MOXHANDLE Expand16To24(MOXHANDLE dib);
// The 1-, 4- or 8-bit expansion above (to grey 8 bits where `grey`, else 24;
// 8 bits only to 24) done in the image's own block, which grows: the same
// header, table, rows and block size, without a second image. 1 done (*dib
// may be a new handle); 0 no memory (last error -4, the image unchanged);
// -1 not done (the expansion's copy is the way).
int ExpandInPlace(MOXHANDLE *dib, int bits, bool grey);

void MaskShiftAndScale(uint32_t mask, int *shift, int *scale);
int GetDibSize(MOXHANDLE dib, int *width, int *height);
void *CopyDibHeader(MOXHANDLE dib, void *buffer40);

// The 16-bit row expansion shared with the BMP reader: masks of red, green,
// blue (5-5-5 when all are 0). Each mask must be non-zero for bit fields.
struct Mask16 {
  int shift[3];  // red, green, blue
  int scale[3];
  uint32_t mask[3];
};
// false when a mask is 0.
bool MakeMask16(uint32_t red, uint32_t green, uint32_t blue, Mask16 &out);
Mask16 Mask555();
void Expand16Row(const uint8_t *src, uint8_t *dst, int width, const Mask16 &m);

}  // namespace tiv
