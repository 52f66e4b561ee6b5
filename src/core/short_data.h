// The one rule by which the PCX, Targa and WBMP readers take files whose
// data ends early.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tiv {

// A file cut short (a download that stopped) loads with the rows its data
// reaches and the rest black, as other viewers show it. A few header bytes
// must still not buy a huge image: before the image is allocated, the data
// present must be able to describe at least one sixteenth of it, and at
// least one whole row (the whole image when that is less).
//
// `available` is the number of data bytes in the file; `imageNeed` and
// `rowNeed` the fewest data bytes that can describe the whole image and one
// row (at the format's best compression for run-length data).
//
// The memory an input can claim is so bounded by 16 times what a complete
// file of the same format and size could claim anyway; the 2 GiB block limit
// bounds the rest.
inline bool ShortDataWorthAnImage(uint64_t available, uint64_t imageNeed, uint64_t rowNeed) {
  constexpr uint64_t kFraction = 16;
  const uint64_t need = std::min(imageNeed, std::max(rowNeed, (imageNeed + kFraction - 1) / kFraction));
  return available > 0 && available >= need;
}

}  // namespace tiv
