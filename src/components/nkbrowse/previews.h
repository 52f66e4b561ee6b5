// The preview images a Nikon raw file stores beside its raw data, found by
// walking the file's TIFF directories (IFD0, its chain and sub-IFDs), and
// their decoding. Every offset and size read from the file is checked
// against the file before use.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "external/nef_blocks.h"

namespace nkbrowse {

struct Preview {
  enum Kind { kRgbStrips, kJpeg } kind;
  uint32_t width = 0, height = 0;
  // kRgbStrips: the strips in order; kJpeg: one piece holding the stream.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // offset, length
};

struct FileFacts {
  std::vector<Preview> previews;  // smallest first
  double dpi = 0;                 // IFD0 resolution in dots per inch, 0 when none
};

// Reads what the file says about its previews and resolution. A file that
// is not a TIFF container gives no previews; never fails otherwise.
FileFacts ReadFileFacts(FILE *f);

// Decodes a preview into buffer as 8-bit RGB, rows from the top; abort may
// be null. Returns a status of the command interface.
int32_t DecodePreview(FILE *f, const Preview &p, uint8_t *buffer, uint64_t bufferSize, nk::AbortBridge abort);

}  // namespace nkbrowse
