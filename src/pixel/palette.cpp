// Adaptive palettes by median cut: a colour histogram at 3, 5 or 6 bits per
// component is cut into boxes, each box becomes one palette entry, and the
// histogram's own counters become the inverse colour map through which every
// pixel is mapped (plain, error diffused or ordered, a dithered choice being
// kept only when it is close to the plain one). An image with no more
// colours than the palette has entries skips all of that and keeps its own.
#include "pixel/palette.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "pixel/exact_colours.h"
#include "pixel/reduce.h"
#include "pixel/reduce_internal.h"
#include "platform/memory.h"

namespace tiv {

AdaptivePrecision MakeAdaptivePrecision(int bits) {
  AdaptivePrecision p;
  p.bits = bits;
  p.shift = 8 - bits;
  p.levels = 1 << bits;
  p.target = bits == 3 ? 16 : 256;
  p.perAxis = p.levels == 8 ? 2 : 4;
  p.side = p.levels / p.perAxis;
  p.tolerance = bits == 3 ? 64 : 16;
  for (int l = 0; l < p.levels; ++l)
    p.value[l] = static_cast<uint8_t>(std::min(255, (l << p.shift) + (l >> ((8 - p.shift) / 2))));
  return p;
}

namespace {

enum { kRed = 0, kGreen = 1, kBlue = 2 };

struct ColourBox {
  uint8_t lo[3];  // first level on each axis (red, green, blue)
  uint8_t hi[3];  // level just past the box
  uint8_t state;  // 0 may be split, 1 may not, 2 has its palette entry
  uint32_t count;
};

// Pixels of the box's cells at one level of `axis`.
uint32_t SlabCount(uint32_t *const *planes, int n, const ColourBox &b, int axis, int level) {
  int lo[3] = {b.lo[0], b.lo[1], b.lo[2]};
  int hi[3] = {b.hi[0], b.hi[1], b.hi[2]};
  lo[axis] = level;
  hi[axis] = level + 1;
  uint32_t sum = 0;
  for (int r = lo[kRed]; r < hi[kRed]; ++r)
    for (int g = lo[kGreen]; g < hi[kGreen]; ++g) {
      const uint32_t *cell = planes[r] + g * n;
      for (int bl = lo[kBlue]; bl < hi[kBlue]; ++bl) sum += cell[bl];
    }
  return sum;
}

// Splits the chosen box across its longest side at the median.
void SplitBoxes(uint32_t *const *planes, const AdaptivePrecision &p, ColourBox *boxes, int &count) {
  while (count < p.target) {
    int best = -1;
    uint64_t bestValue = 0;  // a single cell scores 0 and is never split
    for (int i = 0; i < count; ++i) {
      if (boxes[i].state != 0) continue;
      const ColourBox &b = boxes[i];
      uint64_t extent = static_cast<uint64_t>(b.hi[0] - b.lo[0]) + (b.hi[1] - b.lo[1]) + (b.hi[2] - b.lo[2]) - 3;
      uint64_t value = extent * b.count;
      if (value > bestValue) {
        bestValue = value;
        best = i;
      }
    }
    if (best < 0) return;
    ColourBox &b = boxes[best];
    int side[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
    int axis = side[kRed] >= side[kGreen] && side[kRed] >= side[kBlue] ? kRed : (side[kGreen] >= side[kBlue] ? kGreen : kBlue);
    const uint32_t half = b.count / 2 + (b.count & 1);
    uint32_t sum = 0;
    int cut = b.lo[axis];
    for (int level = b.lo[axis]; level < b.hi[axis] - 1; ++level) {
      sum += SlabCount(planes, p.levels, b, axis, level);
      cut = level + 1;
      if (sum >= half) break;
    }
    if (sum == 0) {
      // Everything sits in the last slab: narrow the box to it.
      b.lo[axis] = static_cast<uint8_t>(b.hi[axis] - 1);
      continue;
    }
    uint32_t rest = b.count - sum;
    ColourBox upper = b;
    b.hi[axis] = static_cast<uint8_t>(cut);
    b.count = sum;
    if (rest > 0) {
      upper.lo[axis] = static_cast<uint8_t>(cut);
      upper.count = rest;
      upper.state = 0;
      boxes[count++] = upper;
    }
  }
}

}  // namespace

int AdaptivePalette(uint32_t *const *planes, const AdaptivePrecision &p, TivBitmapInfoHeader *header,
                    uint8_t red[256], uint8_t green[256], uint8_t blue[256]) {
  ColourBox boxes[256];
  std::memset(boxes, 0, sizeof boxes);
  int count = 0;
  const int n = p.levels;
  for (int ri = 0; ri < p.perAxis; ++ri)
    for (int gi = 0; gi < p.perAxis; ++gi)
      for (int bi = 0; bi < p.perAxis; ++bi) {
        ColourBox b{};
        b.lo[kRed] = static_cast<uint8_t>(ri * p.side);
        b.lo[kGreen] = static_cast<uint8_t>(gi * p.side);
        b.lo[kBlue] = static_cast<uint8_t>(bi * p.side);
        for (int a = 0; a < 3; ++a) b.hi[a] = static_cast<uint8_t>(b.lo[a] + p.side);
        uint32_t sum = 0;
        for (int level = b.lo[kRed]; level < b.hi[kRed]; ++level) sum += SlabCount(planes, n, b, kRed, level);
        b.count = sum;
        if (sum > 0) boxes[count++] = b;
      }
  SplitBoxes(planes, p, boxes, count);

  TivRgbQuad *table = DibColors(header);
  for (int k = 0; k < count; ++k) {
    // The most populated box still waiting; an earlier one wins a tie.
    int pick = -1;
    for (int i = 0; i < count; ++i)
      if (boxes[i].state != 2 && (pick < 0 || boxes[i].count > boxes[pick].count)) pick = i;
    ColourBox &b = boxes[pick];
    b.state = 2;
    uint8_t colour[3];
    for (int axis = 0; axis < 3; ++axis) {
      const uint32_t half = b.count / 2;
      int level = b.lo[axis];
      uint32_t sum = 0;
      if (half > 0) {
        while (level != b.hi[axis] - 1) {
          sum += SlabCount(planes, n, b, axis, level);
          ++level;
          if (sum >= half) break;
        }
      }
      colour[axis] = p.value[level];
    }
    red[k] = colour[kRed];
    green[k] = colour[kGreen];
    blue[k] = colour[kBlue];
    table[k].rgbRed = colour[kRed];
    table[k].rgbGreen = colour[kGreen];
    table[k].rgbBlue = colour[kBlue];
    table[k].rgbReserved = 0;
    for (int r = b.lo[kRed]; r < b.hi[kRed]; ++r)
      for (int g = b.lo[kGreen]; g < b.hi[kGreen]; ++g) {
        uint32_t *cell = planes[r] + g * n;
        for (int bl = b.lo[kBlue]; bl < b.hi[kBlue]; ++bl) cell[bl] = static_cast<uint32_t>(k);
      }
  }
  header->biClrUsed = static_cast<uint32_t>(count);
  return count;
}

namespace {

enum MapMode { kModeNearest = 0, kModeDiffusion = 1, kModeOrdered = 2 };

// Inverse colour map lookup split per component.
struct InverseMap {
  const uint32_t *plane[256];
  uint32_t greenOffset[256];
  uint8_t blueLevel[256];
  int at(int r, int g, int b) const { return static_cast<int>(plane[r][greenOffset[g] + blueLevel[b]]); }
};

template <int kBits>
inline void Store(uint8_t *row, int x, int idx) {
  if constexpr (kBits == 8)
    row[x] = static_cast<uint8_t>(idx);
  else
    row[x >> 1] |= static_cast<uint8_t>((x & 1) ? idx : idx << 4);
}

struct MapContext {
  const SourceImage *src;
  uint8_t *dst;
  uint32_t dstStride;
  InverseMap map;
  const uint8_t *red, *green, *blue;
  int tolerance;
  int offset[64];  // ordered offset per Bayer value

  // Row y of the source and of the result, in storage order.
  const uint8_t *sourceRow(int y) const { return src->pixels + static_cast<size_t>(y) * src->stride; }
  uint8_t *resultRow(int y) const { return dst + static_cast<size_t>(y) * dstStride; }
};

template <int kBits>
void MapNearest(const MapContext &m) {
  const SourceImage &src = *m.src;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = m.sourceRow(y);
    uint8_t *d = m.resultRow(y);
    for (int x = 0; x < src.width; ++x, s += 3) Store<kBits>(d, x, m.map.at(s[2], s[1], s[0]));
  }
}

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Errors: three rows (red, green, blue) of width + 2 entries; entry x + 1 holds
// column x of the previous row, entries 0 and width + 1 stay 0.
template <int kBits>
void MapDiffusion(const MapContext &m, int32_t *errors) {
  const SourceImage &src = *m.src;
  const size_t rowLen = static_cast<size_t>(src.width) + 2;
  int32_t *er = errors, *eg = errors + rowLen, *eb = errors + 2 * rowLen;
  // Locals: the byte stores below could otherwise alias the context.
  const int tol = m.tolerance;
  const uint8_t *const red = m.red, *const green = m.green, *const blue = m.blue;
  const InverseMap &map = m.map;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = m.sourceRow(y);
    uint8_t *d = m.resultRow(y);
    int lr = 0, lg = 0, lb = 0;     // E(x - 1, y)
    int ulr = 0, ulg = 0, ulb = 0;  // E(x - 1, y - 1)
    for (int x = 0; x < src.width; ++x, s += 3) {
      const int R = s[2], G = s[1], B = s[0];
      const int base = map.at(R, G, B);
      const int dR = std::abs(R - red[base]), dG = std::abs(G - green[base]), dB = std::abs(B - blue[base]);
      const int ar = Clamp255(R + (7 * lr + ulr + 5 * er[x + 1] + 3 * er[x + 2]) / 16);
      const int ag = Clamp255(G + (7 * lg + ulg + 5 * eg[x + 1] + 3 * eg[x + 2]) / 16);
      const int ab = Clamp255(B + (7 * lb + ulb + 5 * eb[x + 1] + 3 * eb[x + 2]) / 16);
      const int cand = map.at(ar, ag, ab);
      // Chosen without branches: whether the candidate passes is unpredictable.
      const bool accept = (std::abs(R - red[cand]) < dR + tol) & (std::abs(G - green[cand]) < dG + tol) &
                          (std::abs(B - blue[cand]) < dB + tol);
      // Accepted: adjusted minus candidate; refused: the pixel's own error
      // against the base entry, the diffused part dropped.
      const int idx = accept ? cand : base;
      const int nr = (accept ? ar : R) - red[idx];
      const int ng = (accept ? ag : G) - green[idx];
      const int nb = (accept ? ab : B) - blue[idx];
      ulr = er[x + 1];
      ulg = eg[x + 1];
      ulb = eb[x + 1];
      er[x + 1] = lr = nr;
      eg[x + 1] = lg = ng;
      eb[x + 1] = lb = nb;
      Store<kBits>(d, x, idx);
    }
  }
}

template <int kBits>
void MapOrdered(const MapContext &m) {
  const SourceImage &src = *m.src;
  const int tol = m.tolerance;
  const uint8_t *const red = m.red, *const green = m.green, *const blue = m.blue;
  const InverseMap &map = m.map;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = m.sourceRow(y);
    uint8_t *d = m.resultRow(y);
    const uint8_t *bayer = kBayer8[y & 7];
    for (int x = 0; x < src.width; ++x, s += 3) {
      const int R = s[2], G = s[1], B = s[0];
      const int base = map.at(R, G, B);
      const int off = m.offset[bayer[x & 7]];
      const int cand = map.at(Clamp255(R + off), Clamp255(G + off), Clamp255(B + off));
      const bool accept = (std::abs(R - red[cand]) < std::abs(R - red[base]) + tol) &
                          (std::abs(G - green[cand]) < std::abs(G - green[base]) + tol) &
                          (std::abs(B - blue[cand]) < std::abs(B - blue[base]) + tol);
      const int idx = accept ? cand : base;
      Store<kBits>(d, x, idx);
    }
  }
}

// The adaptive reduction. An image with no more colours than the palette has
// entries gets exactly those colours, each pixel its own; any other goes
// through the median cut (always, when `exactFirst` is false).
MOXHANDLE MapAdaptive(MOXHANDLE dib, int bits, int outBits, int mode, bool exactFirst) {
  const AdaptivePrecision p = MakeAdaptivePrecision(bits);
  HandleLock srcLock;
  SourceImage src;
  if (!OpenSource(dib, 24, srcLock, src)) return 0;
  OwnedHandle result;  // declared before its lock: unlocked, then freed
  HandleLock dstLock;
  result.reset(AllocResult(src, outBits, outBits == 4 ? 64 : 1024, dstLock));
  if (!result) return 0;

  if (exactFirst && WriteExactPalette(src, outBits, dstLock.bytes())) {
    dstLock.reset();
    return result.release();
  }

  // One zero-filled block per red level; owners outlive their locks.
  OwnedHandle planeOwner[64];
  HandleLock planeLock[64];
  uint32_t *planes[64];
  const int n = p.levels;
  for (int r = 0; r < n; ++r) {
    if (!AllocLocked(win::GMEM_MOVEABLE | win::GMEM_ZEROINIT, static_cast<uint64_t>(n) * n * 4, planeOwner[r],
                     planeLock[r]))
      return 0;
    planes[r] = planeLock[r].as<uint32_t>();
  }

  const int sh = p.shift;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    for (int x = 0; x < src.width; ++x, s += 3) ++planes[s[2] >> sh][(s[1] >> sh) * n + (s[0] >> sh)];
  }

  uint8_t *out = dstLock.bytes();
  TivBitmapInfoHeader *bi = DibHeader(out);
  // The table always follows a 40-byte header; its size is set with the palette.
  SetDibHeader(bi, src.width, src.height, outBits, ReducedStride(src.width, outBits) * static_cast<uint64_t>(src.height),
               0, src.header->biXPelsPerMeter, src.header->biYPelsPerMeter);
  uint8_t red[256], green[256], blue[256];
  const int entries = AdaptivePalette(planes, p, bi, red, green, blue);

  MapContext m;
  m.src = &src;
  m.dst = out + 40 + 4 * entries;
  m.dstStride = static_cast<uint32_t>(ReducedStride(src.width, outBits));
  for (int v = 0; v < 256; ++v) {
    m.map.plane[v] = planes[v >> sh];
    m.map.greenOffset[v] = static_cast<uint32_t>((v >> sh) * n);
    m.map.blueLevel[v] = static_cast<uint8_t>(v >> sh);
  }
  m.red = red;
  m.green = green;
  m.blue = blue;
  m.tolerance = p.tolerance;
  for (int v = 0; v < 64; ++v) m.offset[v] = bits == 3 ? 2 * v - 62 : (v - 31) / 2;

  if (src.width > 0 && src.height > 0) {
    switch (mode) {
      case kModeNearest:
        outBits == 4 ? MapNearest<4>(m) : MapNearest<8>(m);
        break;
      case kModeOrdered:
        outBits == 4 ? MapOrdered<4>(m) : MapOrdered<8>(m);
        break;
      default: {
        uint64_t entriesNeeded = 3 * (static_cast<uint64_t>(src.width) + 2), bytes;
        if (!MulSize(entriesNeeded, 4, bytes)) {
          SetOutOfMemory();
          return 0;
        }
        OwnedHandle errOwner(AllocOrFail(win::GMEM_MOVEABLE | win::GMEM_ZEROINIT, bytes));
        if (!errOwner) return 0;
        HandleLock errLock(errOwner.get());
        if (!errLock) {
          SetOutOfMemory();
          return 0;
        }
        outBits == 4 ? MapDiffusion<4>(m, errLock.as<int32_t>()) : MapDiffusion<8>(m, errLock.as<int32_t>());
        break;
      }
    }
  }
  dstLock.reset();
  return result.release();
}

MOXHANDLE Adaptive16(MOXHANDLE dib, int ditherCode, bool exactFirst) {
  if (ditherCode < 0 || ditherCode > 2) return 0;
  return MapAdaptive(dib, 3, 4, ditherCode, exactFirst);
}

MOXHANDLE Adaptive256(MOXHANDLE dib, int ditherCode, bool exactFirst) {
  // Codes from 100 on select 6 bits per component and count from 99.
  const int bits = ditherCode >= 100 ? 6 : 5;
  const int mode = ditherCode >= 100 ? ditherCode - 99 : ditherCode;
  return MapAdaptive(dib, bits, 8, mode == 0 ? kModeNearest : (mode == 2 ? kModeOrdered : kModeDiffusion),
                     exactFirst);
}

}  // namespace

MOXHANDLE MapAdaptive16(MOXHANDLE dib, int ditherCode) { return Adaptive16(dib, ditherCode, true); }
MOXHANDLE MapAdaptive256(MOXHANDLE dib, int ditherCode) { return Adaptive256(dib, ditherCode, true); }
MOXHANDLE MedianCut16(MOXHANDLE dib, int ditherCode) { return Adaptive16(dib, ditherCode, false); }
MOXHANDLE MedianCut256(MOXHANDLE dib, int ditherCode) { return Adaptive256(dib, ditherCode, false); }

}  // namespace tiv
