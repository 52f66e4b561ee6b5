// PCX reader and writer (ZSoft Paintbrush, run-length encoded).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytesource.h"
#include "tiv.h"

namespace tiv {

// Reads one PCX from the start of the source; a new DIB handle or 0. The
// memory form of the reader.
MOXHANDLE LoadPcx(ByteSource &src);

// Run-length encodes one scan line (all its planes as one sequence) into
// out, which must hold 2 * n bytes; returns the bytes written. Exposed for
// the tests of the exact byte sequences.
size_t EncodePcxLine(const uint8_t *line, size_t n, uint8_t *out);

}  // namespace tiv
