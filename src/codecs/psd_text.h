// Legacy type-tool data of a Photoshop text layer into a TextLayerRecord.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiv.h"

namespace tiv {

enum class PsdTextResult {
  kParsed,      // `record` is a new TextLayerRecord handle
  kNoText,      // the data ends early or does not parse: the layer has no text record
  kOutOfMemory  // last error -4 is set
};

// Parses one "TySh" block's data (`size` bytes; nothing beyond them is
// read). The font's height and the line advance come from the screen's
// vertical resolution and the metrics of the nearest installed face.
PsdTextResult ParsePsdText(const uint8_t *data, size_t size, MOXHANDLE &record);

}  // namespace tiv
