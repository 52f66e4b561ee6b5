// libtiff as the fallback TIFF reader.
#pragma once

#include "tiv.h"

namespace tiv {

// Reads the first image of a TIFF file with libtiff: a 1-bit or 8-bit palette
// DIB for one sample of up to 8 bits in strips, else a 24-bit DIB through the
// RGBA interface (alpha dropped). 0 on failure (last error -4 when the DIB
// cannot be allocated); libtiff shows no messages.
MOXHANDLE LoadTifWithLibrary(const char *fileName);

}  // namespace tiv
