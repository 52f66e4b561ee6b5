// EPS writer: a DIB as Encapsulated PostScript with the pixels in hex.
#pragma once

#include <cstdio>

#include "tiv.h"

namespace tiv {

// Writes the EPS file of a DIB of 1, 4, 8 or 24 bits to the stream: 0, or
// -1 on any failure (no DIB, a depth or layout it cannot write, a failed
// write, an abort). The last error is never set.
int DumpEps(FILE *f, MOXHANDLE dib);

}  // namespace tiv
