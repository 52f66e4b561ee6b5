/*
 * Measures a DIB header against its block and a caller's rules, and yields the sizes and pointers
 * that passed. Open locks the handle and hands its own DibLayout base to CheckDibBlock to fill.
 * The checks build on each other: block size before any header field, depth before row size, table
 * offset before data. After a fault the pointers stay null, because they are set only once the
 * last check has passed.
 */
#include "core/dib_view.h"

namespace tiv {

DibFault CheckDibBlock(const void *block, uint64_t blockSize, const DibRules &rules, DibLayout &out) {
  out = DibLayout{};
  if (!block) return DibFault::kLock;
  out.blockSize = blockSize;
  if (blockSize < 40) return DibFault::kHeader;
  const auto *bi = DibHeader(block);
  const int bits = bi->biBitCount;
  // DibDepth gives 0 for counts of 64 and up, so even kAnyDibDepth refuses those.
  if (!(rules.depths & DibDepth(bits))) return DibFault::kDepth;
  if (rules.exactHeader && bi->biSize != 40) return DibFault::kLayout;
  const bool compressed = bi->biCompression != 0 && rules.rows == DibRows::kPassThrough;
  if (bi->biCompression != 0 && rules.rows == DibRows::kPlain) return DibFault::kLayout;
  if (compressed && bi->biSizeImage == 0) return DibFault::kLayout;

  uint64_t rowSize = 0, imageSize = 0, dataSize;
  if (compressed) {
    dataSize = bi->biSizeImage;
  } else {
    // With minSide at 0 or above, negative sides stop here, so the unsigned casts below keep their
    // value.
    if (bi->biWidth < rules.minSide || bi->biHeight < rules.minSide || bi->biWidth > rules.maxSide ||
        bi->biHeight > rules.maxSide)
      return DibFault::kSides;
    // Widths are below 2^31 and bit counts below 64 here, so the row size
    // cannot overflow; the image size is kept under the block limit (an image
    // without rows has size 0 whatever its width).
    rowSize = (static_cast<uint64_t>(bi->biWidth) * static_cast<uint64_t>(bits) + 31) / 32 * 4;
    if (!MulSize(rowSize, static_cast<uint64_t>(bi->biHeight), imageSize))
      return DibFault::kBlock;
    dataSize = rules.statedSize && bi->biSizeImage ? bi->biSizeImage : imageSize;
  }

  uint64_t entries = bi->biClrUsed;
  if (bits <= 8 && rules.table == DibTable::kFullWhenZero && entries == 0) entries = uint64_t{1} << bits;
  if (bits > 8 && rules.table == DibTable::kNoneAbove8) entries = 0;
  // An 8-bit DIB with biClrUsed 0 under kFullWhenZero has 256 entries, so its pixels start at 40 +
  // 1024 = 1064.
  const uint64_t pixelOffset = 40 + 4 * entries;
  // Testing the offset first keeps the subtraction from wrapping.
  if (pixelOffset > blockSize || dataSize > blockSize - pixelOffset) return DibFault::kBlock;

  const auto *bytes = static_cast<const uint8_t *>(block);
  out.header = bi;
  out.width = bi->biWidth;
  out.height = bi->biHeight;
  out.bits = bits;
  out.compressed = compressed;
  out.rowSize = rowSize;
  out.imageSize = imageSize;
  out.dataSize = dataSize;
  out.entries = static_cast<uint32_t>(entries);
  out.colors = DibColors(block);
  out.pixels = bytes + pixelOffset;
  return DibFault::kNone;
}

DibFault DibView::Open(MOXHANDLE dib, const DibRules &rules) {
  reset();
  if (!dib) return DibFault::kLock;
  lock_.lock(dib);
  if (!lock_) return DibFault::kLock;
  return CheckDibBlock(lock_.get(), MoxMemSize(dib), rules, *this);
}

}  // namespace tiv
