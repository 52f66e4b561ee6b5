// The validated view of a DIB that every writer and converter reads through:
// the header fields, the row and image sizes, the colour table and the pixel
// start, checked once against the block that holds them. Each writer states
// what it takes (depths, side limits, how it treats compression and the
// colour table) and maps the first fault found to its own failure code.
#pragma once

#include <cstdint>

#include "core/internal.h"

namespace tiv {

// Bit set of accepted bit counts: DibDepth(8) | DibDepth(24).
constexpr uint64_t DibDepth(int bits) { return bits >= 0 && bits < 64 ? uint64_t{1} << bits : 0; }
constexpr uint64_t kAnyDibDepth = ~uint64_t{0};

// How a writer treats biCompression.
enum class DibRows {
  kPlain,       // only uncompressed rows (biCompression 0)
  kAsRows,      // the field is not looked at: the data is read as rows
  kPassThrough  // compressed data (biSizeImage bytes, which must be stated) goes out as it stands
};

// Where the pixels start and how many colour-table entries precede them.
enum class DibTable {
  kStated,        // biClrUsed entries at every depth
  kFullWhenZero,  // up to 8 bits a count of 0 means the full 2^bits table
  kNoneAbove8     // above 8 bits there is no table whatever biClrUsed says
};

struct DibRules {
  uint64_t depths = kAnyDibDepth;
  int32_t minSide = 1;  // smallest width and height (0: an image without pixels)
  int32_t maxSide = INT32_MAX;
  DibRows rows = DibRows::kPlain;
  DibTable table = DibTable::kStated;
  bool exactHeader = false;  // biSize must be 40
  bool statedSize = false;   // plain rows: the data is biSizeImage bytes when that is not 0
};

// The first rule a DIB breaks, in the order they are checked.
enum class DibFault {
  kNone,
  kLock,    // no handle, or it cannot be locked
  kHeader,  // the block is smaller than the 40-byte header
  kDepth,   // a bit count the writer does not take
  kLayout,  // biSize or biCompression the writer does not take
  kSides,   // width or height outside the writer's limits
  kBlock    // the table and the data do not fit in the block (or pass the block limit)
};

// Each writer's failure code per fault.
struct DibFaultCodes {
  int lock, header, depth, layout, sides, block;
};

inline int DibFaultCode(DibFault fault, const DibFaultCodes &codes) {
  switch (fault) {
    case DibFault::kNone: return TIV_OK;
    case DibFault::kLock: return codes.lock;
    case DibFault::kHeader: return codes.header;
    case DibFault::kDepth: return codes.depth;
    case DibFault::kLayout: return codes.layout;
    case DibFault::kSides: return codes.sides;
    case DibFault::kBlock: return codes.block;
  }
  return codes.block;
}

// What the checks found. Pointers point into the block and stay valid while
// it is locked.
struct DibLayout {
  const TivBitmapInfoHeader *header = nullptr;
  int32_t width = 0, height = 0;
  int bits = 0;
  bool compressed = false;  // pass-through data (DibRows::kPassThrough)
  uint64_t rowSize = 0;     // bytes per stored row (0 for compressed data)
  uint64_t imageSize = 0;   // rowSize x height
  uint64_t dataSize = 0;    // bytes the writer may read from `pixels`
  uint32_t entries = 0;     // colour-table entries before the pixels
  const TivRgbQuad *colors = nullptr;
  const uint8_t *pixels = nullptr;
  uint64_t blockSize = 0;
};

// Checks an already locked block of blockSize bytes.
DibFault CheckDibBlock(const void *block, uint64_t blockSize, const DibRules &rules, DibLayout &out);

// A locked, checked DIB for one writer's scope.
class DibView : public DibLayout {
 public:
  DibView() = default;
  DibView(const DibView &) = delete;
  DibView &operator=(const DibView &) = delete;
  // Locks `dib` (releasing what was held) and checks it.
  DibFault Open(MOXHANDLE dib, const DibRules &rules);
  void *block() const { return lock_.get(); }
  uint8_t *bytes() const { return lock_.bytes(); }
  void reset() {
    lock_.reset();
    static_cast<DibLayout &>(*this) = DibLayout{};
  }

 private:
  HandleLock lock_;
};

}  // namespace tiv
