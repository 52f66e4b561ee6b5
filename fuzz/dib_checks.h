// Checks the fuzz targets share on the DIBs a reader gives: the header,
// colour table and rows must lie inside the block (uncompressed), and two
// results of one input must be the same image. A failed check stops the run
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/internal.h"
#include "platform/memory.h"
#include "tiv.h"

namespace fuzz_checks {

// The bytes of the header, colour table and rows of an uncompressed DIB;
// traps unless they lie inside its block.
inline size_t CheckedDibBytes(MOXHANDLE dib) {
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  uint64_t rowSize = 0, imageSize = 0;
  if (!bi || !tiv::DibImageSize(bi->biWidth, bi->biHeight, bi->biBitCount, rowSize, imageSize) ||
      40 + 4 * static_cast<uint64_t>(bi->biClrUsed) + imageSize > MoxMemSize(dib) || bi->biCompression != 0)
    __builtin_trap();
  const size_t used = static_cast<size_t>(40 + 4 * static_cast<uint64_t>(bi->biClrUsed) + imageSize);
  MoxMemUnlock(dib);
  return used;
}

// Whether two DIBs, each checked as above, hold the same header, table and
// rows (bytes past the rows are slack the readers never write).
inline bool SameDib(MOXHANDLE a, MOXHANDLE b) {
  const size_t used = CheckedDibBytes(a);
  if (used != CheckedDibBytes(b)) return false;
  const void *pa = MoxMemLock(a), *pb = MoxMemLock(b);
  const bool same = std::memcmp(pa, pb, used) == 0;
  MoxMemUnlock(a);
  MoxMemUnlock(b);
  return same;
}

}  // namespace fuzz_checks
