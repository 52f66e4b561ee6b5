// Writes small Nikon raw files for tests, fuzz seeds and benchmarks: the
// layout a Nikon body writes for uncompressed raw data (TIFF container, an
// RGB thumbnail in IFD0, a JPEG preview and the CFA data in sub-IFDs, the
// white balance in the maker note), with pixel data we choose.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tt {

struct NefSpec {
  int width = 96;          // CFA data, even sides
  int height = 64;
  int bits = 12;           // 12 (packed) or 14 (in 16-bit little-endian words)
  std::string model = "NIKON D300";
  int thumbWidth = 32;     // uncompressed RGB thumbnail in IFD0; 0: none
  int thumbHeight = 24;
  int previewWidth = 64;   // baseline JPEG preview in a sub-IFD; 0: none
  int previewHeight = 40;
  double dpi = 300;        // IFD0 resolution (inches); 0: no resolution tags
  uint32_t seed = 1;       // pixel pattern
};

// The samples the raw data holds, row by row (width x height values).
std::vector<uint16_t> NefRawSamples(const NefSpec &spec);
// The thumbnail's pixels, R, G, B bytes row by row from the top.
std::vector<uint8_t> NefThumbPixels(const NefSpec &spec);
// The whole file.
std::string NefFileBytes(const NefSpec &spec);
// Writes the file to path; false on failure.
bool WriteNefFile(const std::string &path, const NefSpec &spec);
// The JPEG preview the file carries (as stored).
std::string NefPreviewJpeg(const NefSpec &spec);

}  // namespace tt
