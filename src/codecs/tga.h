// Targa reader and writer: colour-mapped, true-colour and grey images,
// uncompressed or run-length encoded.
#pragma once

#include <cstdio>

#include "core/bytesource.h"
#include "tiv.h"

namespace tiv {

// Reads one Targa file from the start of the source. Returns a new DIB
// handle or 0. The memory form of the reader.
MOXHANDLE LoadTga(ByteSource &src);

// Writes a DIB as a Targa file (run-length encoded when compress is
// non-zero). 0 or -1.
int DumpTga(FILE *f, MOXHANDLE dib, int compress);

}  // namespace tiv
