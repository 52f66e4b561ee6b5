// Photoshop document reader: greyscale and RGB documents with 8-bit
// channels into a LayeredImage, one slot per pixel layer; text layers carry
// a TextLayerRecord parsed from their legacy type-tool data; adjustment
// layers are left out. There is no writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytesource.h"
#include "tiv.h"

namespace tiv {

// Reads one document whose first 4 bytes are at the source's position and
// whose start is offset 0 of the source. A new LayeredImage handle or 0.
MOXHANDLE LoadPsdAsImage(ByteSource &src);

// Decodes one PackBits row of `inSize` bytes into `width` bytes; false when
// a packet runs past the input or the output. `produced` (when given) tells
// how many bytes the row made; bytes past those may have been written over
// (up to a packet's length, never past `width`). Exposed for the tests of
// the packet rules.
bool UnpackBitsRow(const uint8_t *in, size_t inSize, uint8_t *out, size_t width, size_t *produced = nullptr);

}  // namespace tiv
