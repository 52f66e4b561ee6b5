// WBMP (wireless bitmap, type 0) reader and writer. Internal: reached only
// through the open and save dispatches.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/bytesource.h"
#include "tiv.h"

namespace tiv {

// Largest side a WBMP of ours carries: three 7-bit groups.
constexpr uint32_t kWbmpMaxSide = (1u << 21) - 1;

// Reads the WBMP that starts at the beginning of the source into a new 8-bit
// grey DIB (0 black, 255 white); 0 when there is no image.
MOXHANDLE LoadWbmp(ByteSource &src);
MOXHANDLE LoadWbmpFile(const char *fileName);

// Writes an 8- or 24-bit DIB as one bit per pixel, reduced with the dither
// code of the black-and-white reductions. 0, or -2 missing input, -3 file
// error, -5 image not accepted.
int DumpWbmp(FILE *f, MOXHANDLE dib, int ditherCode);
int DumpWbmpFile(const char *fileName, MOXHANDLE dib, int ditherCode);

// Bytes of a WBMP multi-byte integer for value (1 to 3); exposed for tests.
int EncodeWbmpInt(uint32_t value, uint8_t out[3]);

}  // namespace tiv
