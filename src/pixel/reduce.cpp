// Colour reduction for saving: fixed palettes (216- and 252-colour cubes, the
// 16 standard colours) with nearest colour, error diffusion and ordered
// dithering, and black and white by threshold, error diffusion, dot diffusion
// and ordered dithering. Adaptive palettes are handed to palette.cpp.
#include "pixel/reduce.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/dib_view.h"
#include "core/internal.h"
#include "pixel/reduce_internal.h"
#include "platform/memory.h"

namespace tiv {

const uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

bool OpenSource(MOXHANDLE dib, int bits, HandleLock &lock, SourceImage &out) {
  if (!dib) return false;
  lock.lock(dib);
  if (!lock) return false;
  // Converters take bottom-up images only; a negative size has no rows here.
  // The rows must lie inside the block: a short block would be read past its end.
  DibRules rules;
  rules.depths = DibDepth(bits);
  rules.rows = DibRows::kAsRows;
  rules.table = DibTable::kNoneAbove8;
  rules.minSide = 0;
  DibLayout v;
  if (CheckDibBlock(lock.get(), MoxMemSize(dib), rules, v) != DibFault::kNone) return false;
  out.header = v.header;
  out.pixels = v.pixels;
  out.table = bits <= 8 ? lock.bytes() + 40 : nullptr;
  out.entries = bits <= 8 ? std::min<uint32_t>(v.entries, 256) : 0;
  out.width = v.width;
  out.height = v.height;
  out.stride = static_cast<uint32_t>(v.rowSize);
  return true;
}

MOXHANDLE AllocResult(const SourceImage &src, int bits, uint32_t tableBytes, HandleLock &lock) {
  uint64_t size = ReducedStride(src.width, bits) * static_cast<uint64_t>(src.height) + 40 + tableBytes;
  MOXHANDLE h = AllocOrFail(win::GMEM_MOVEABLE | win::GMEM_ZEROINIT, size);
  if (!h) return 0;
  lock.lock(h);
  if (!lock) {
    MoxMemFree(h);
    SetOutOfMemory();
    return 0;
  }
  return h;
}

namespace {

// ---- shared pieces ---------------------------------------------------------

// Division by 2^k rounded half away from zero, (s + d/2) div d for s >= 0 and
// -((d/2 - s) div d) below; without a branch on the sign.
template <int kShift>
inline int RoundDiv(int s) {
  const int sign = s >> 31;  // 0 or -1
  const int q = (((s ^ sign) - sign) + (1 << (kShift - 1))) >> kShift;
  return (q ^ sign) - sign;
}

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// A zero-filled block of int32 entries, locked while the object lives.
class ErrorRows {
 public:
  bool Allocate(uint64_t entries) {
    uint64_t bytes;
    if (!MulSize(entries, 4, bytes)) {
      SetOutOfMemory();
      return false;
    }
    return AllocLocked(win::GMEM_MOVEABLE | win::GMEM_ZEROINIT, bytes, owner_, lock_);
  }
  int32_t *get() const { return lock_.as<int32_t>(); }

 private:
  OwnedHandle owner_;  // declared first: unlocked before it is freed
  HandleLock lock_;
};

// Copies the source header and states the reduced depth.
void FixedHeader(const SourceImage &src, uint8_t *dst, int bits, uint32_t entries) {
  std::memcpy(dst, src.header, 40);
  TivBitmapInfoHeader *bi = DibHeader(dst);
  bi->biSize = 40;  // the table always follows a 40-byte header
  // The rows written here are plain: a compression value carried over from
  // the source would make a writer pass them off as encoded data.
  bi->biCompression = 0;
  bi->biBitCount = static_cast<uint16_t>(bits);
  bi->biClrUsed = entries;
  bi->biSizeImage = static_cast<uint32_t>(ReducedStride(src.width, bits) * static_cast<uint64_t>(src.height));
}

void PutEntry(uint8_t *table, int i, int red, int green, int blue) {
  table[4 * i] = static_cast<uint8_t>(blue);
  table[4 * i + 1] = static_cast<uint8_t>(green);
  table[4 * i + 2] = static_cast<uint8_t>(red);
  table[4 * i + 3] = 0;
}

constexpr uint8_t kStandard16[16][3] = {
    {0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},   {0, 0, 128},   {128, 0, 128},
    {0, 128, 128}, {128, 128, 128}, {192, 192, 192}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

enum FixedKind { kCube216, kCube252, kStd16 };

void WriteFixedTable(FixedKind kind, uint8_t *table) {
  switch (kind) {
    case kCube216:
      for (int i = 0; i < 216; ++i) PutEntry(table, i, (i % 6) * 51, ((i / 6) % 6) * 51, (i / 36) * 51);
      break;  // entries 216 to 255 stay black (zero-filled)
    case kCube252:
      for (int i = 0; i < 252; ++i) {
        int g = (i % 42) / 6;
        PutEntry(table, i, (i % 6) * 51, g == 6 ? 255 : g * 42, (i / 42) * 51);
      }
      break;
    case kStd16:
      for (int i = 0; i < 16; ++i) PutEntry(table, i, kStandard16[i][0], kStandard16[i][1], kStandard16[i][2]);
      break;
  }
}

// Source bytes come blue, green, red: component c of the tables below is
// 0 blue, 1 green, 2 red.
struct FixedTables {
  uint8_t nearest[3][256];  // index contribution of the level nearest to v
  uint8_t value[3][256];    // palette component of that level
  int limit[3];             // error clamp of error diffusion
  uint8_t remap[256];       // summed contributions to palette index
};

int CubeLevel(int v, const int *thresholds, int count) {
  int level = 0;
  while (level < count && v >= thresholds[level]) ++level;
  return level;
}

void BuildFixedTables(FixedKind kind, FixedTables &t) {
  static const int k51[5] = {26, 77, 128, 179, 230};
  static const int k42[6] = {22, 64, 106, 148, 190, 232};
  static const int kGreen252[7] = {0, 42, 84, 126, 168, 210, 255};
  for (int i = 0; i < 256; ++i) t.remap[i] = static_cast<uint8_t>(i);
  for (int c = 0; c < 3; ++c) t.limit[c] = 1 << 20;
  if (kind == kStd16) {
    // Error diffusion to the 16 colours uses black and the seven bright corners.
    static const int bit[3] = {4, 2, 1};
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) {
        t.nearest[c][v] = static_cast<uint8_t>(v >= 128 ? bit[c] : 0);
        t.value[c][v] = static_cast<uint8_t>(v >= 128 ? 255 : 0);
      }
    for (int i = 1; i < 8; ++i) t.remap[i] = static_cast<uint8_t>(8 + i);
    t.remap[0] = 0;
    return;
  }
  const int blueMul = kind == kCube216 ? 36 : 42;
  for (int v = 0; v < 256; ++v) {
    int l = CubeLevel(v, k51, 5);
    t.nearest[0][v] = static_cast<uint8_t>(l * blueMul);
    t.nearest[2][v] = static_cast<uint8_t>(l);
    t.value[0][v] = t.value[2][v] = static_cast<uint8_t>(l * 51);
    if (kind == kCube216) {
      t.nearest[1][v] = static_cast<uint8_t>(l * 6);
      t.value[1][v] = static_cast<uint8_t>(l * 51);
    } else {
      int g = CubeLevel(v, k42, 6);
      t.nearest[1][v] = static_cast<uint8_t>(g * 6);
      t.value[1][v] = static_cast<uint8_t>(kGreen252[g]);
    }
  }
  if (kind == kCube252) {
    t.limit[0] = t.limit[2] = 44;
    t.limit[1] = 38;
  }
}

// Stores palette index `idx` of column x in an 8- or 4-bit row.
inline void StoreIndex(uint8_t *row, int bits, int x, int idx) {
  if (bits == 8)
    row[x] = static_cast<uint8_t>(idx);
  else
    row[x >> 1] |= static_cast<uint8_t>((x & 1) ? idx : idx << 4);
}

// Index among the 16 standard colours: the nearer (sum of absolute differences)
// of a dark colour (components 0 or 128), a bright one (0 or 255) and silver;
// ties prefer bright, then dark.
inline int NearestStandard16(int r, int g, int b) {
  auto dark = [](int v) { return v >= 65 ? 128 : 0; };
  auto bright = [](int v) { return v >= 128 ? 255 : 0; };
  int dd = std::abs(r - dark(r)) + std::abs(g - dark(g)) + std::abs(b - dark(b));
  int db = std::abs(r - bright(r)) + std::abs(g - bright(g)) + std::abs(b - bright(b));
  int ds = std::abs(r - 192) + std::abs(g - 192) + std::abs(b - 192);
  if (db <= dd && db <= ds) {
    int sum = (r >= 128) + 2 * (g >= 128) + 4 * (b >= 128);
    return sum == 0 ? 0 : 8 + sum;
  }
  if (dd <= db && dd <= ds) return (r >= 65) + 2 * (g >= 65) + 4 * (b >= 65);
  return 8;
}

void NearestFixed(FixedKind kind, const SourceImage &src, uint8_t *dst, uint32_t dstStride, int bits) {
  FixedTables t;
  if (kind != kStd16) BuildFixedTables(kind, t);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    uint8_t *d = dst + static_cast<size_t>(y) * dstStride;
    for (int x = 0; x < src.width; ++x, s += 3) {
      int idx = kind == kStd16 ? NearestStandard16(s[2], s[1], s[0])
                               : t.nearest[0][s[0]] + t.nearest[1][s[1]] + t.nearest[2][s[2]];
      StoreIndex(d, bits, x, idx);
    }
  }
}

// Floyd-Steinberg gathered from the processed neighbours; the first row takes
// the whole left error and the first column 5/8 and 3/8 of the row above.
// `err` holds the previous row, three entries per column and the column past
// the right edge; each entry is replaced by this row's error once read.
template <int kBits>
void DiffuseFixedRows(const FixedTables &t, const SourceImage &src, uint8_t *dst, uint32_t dstStride, int32_t *err) {
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    uint8_t *d = dst + static_cast<size_t>(y) * dstStride;
    int left[3] = {0, 0, 0}, upLeft[3] = {0, 0, 0};
    for (int x = 0; x < src.width; ++x) {
      int raw = 0;
      int32_t *e = err + 3 * static_cast<size_t>(x);
      for (int c = 0; c < 3; ++c) {
        const int v = s[3 * x + c];
        int adj;
        if (y == 0)
          adj = v + left[c];
        else if (x == 0)
          adj = v + RoundDiv<3>(5 * e[c] + 3 * e[c + 3]);
        else
          adj = v + RoundDiv<4>(7 * left[c] + upLeft[c] + 5 * e[c] + 3 * e[c + 3]);
        const int cv = Clamp255(adj);
        raw += t.nearest[c][cv];
        const int er = std::clamp(adj - t.value[c][cv], -t.limit[c], t.limit[c]);
        upLeft[c] = e[c];
        e[c] = er;
        left[c] = er;
      }
      StoreIndex(d, kBits, x, t.remap[raw]);
    }
  }
}

bool DiffuseFixed(FixedKind kind, const SourceImage &src, uint8_t *dst, uint32_t dstStride, int bits) {
  FixedTables t;
  BuildFixedTables(kind, t);
  ErrorRows rows;
  if (!rows.Allocate(3 * (static_cast<uint64_t>(src.width) + 1))) return false;
  if (bits == 8)
    DiffuseFixedRows<8>(t, src, dst, dstStride, rows.get());
  else
    DiffuseFixedRows<4>(t, src, dst, dstStride, rows.get());
  return true;
}

void OrderedFixed(FixedKind kind, const SourceImage &src, uint8_t *dst, uint32_t dstStride, int bits) {
  // contribution[c][t][v]: the component's share of the palette index for
  // value v under matrix value t.
  uint8_t contribution[3][64][256];
  uint8_t remap[256];
  for (int i = 0; i < 256; ++i) remap[i] = static_cast<uint8_t>(i);
  for (int th = 0; th < 64; ++th)
    for (int v = 0; v < 256; ++v) {
      if (kind == kStd16) {
        int bit = (25 + 13 * v) / 51 > th;
        contribution[0][th][v] = static_cast<uint8_t>(4 * bit);
        contribution[1][th][v] = static_cast<uint8_t>(2 * bit);
        contribution[2][th][v] = static_cast<uint8_t>(bit);
        continue;
      }
      int l51 = v / 51 + (((v % 51) * 65) / 51 > th);
      l51 = std::min(l51, 5);
      contribution[2][th][v] = static_cast<uint8_t>(l51);
      if (kind == kCube216) {
        contribution[1][th][v] = static_cast<uint8_t>(6 * l51);
        contribution[0][th][v] = static_cast<uint8_t>(36 * l51);
      } else {
        int g = std::min(v / 42 + (((v % 42) * 65) / 42 > th), 6);
        contribution[1][th][v] = static_cast<uint8_t>(6 * g);
        contribution[0][th][v] = static_cast<uint8_t>(42 * l51);
      }
    }
  if (kind == kStd16)
    for (int i = 1; i < 8; ++i) remap[i] = static_cast<uint8_t>(8 + i);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    uint8_t *d = dst + static_cast<size_t>(y) * dstStride;
    const uint8_t *m = kBayer8[y & 7];
    if (kind == kCube216 && bits == 8) {
      // The hot case: one lookup per component, no remapping.
      for (int x = 0; x < src.width; ++x, s += 3) {
        int th = m[x & 7];
        d[x] = static_cast<uint8_t>(contribution[0][th][s[0]] + contribution[1][th][s[1]] + contribution[2][th][s[2]]);
      }
      continue;
    }
    for (int x = 0; x < src.width; ++x, s += 3) {
      int th = m[x & 7];
      int raw = contribution[0][th][s[0]] + contribution[1][th][s[1]] + contribution[2][th][s[2]];
      StoreIndex(d, bits, x, remap[raw]);
    }
  }
}

MOXHANDLE ReduceFixed(MOXHANDLE dib, FixedKind kind, int ditherCode) {
  if (ditherCode < 0 || ditherCode > 2) return 0;
  HandleLock srcLock;
  SourceImage src;
  if (!OpenSource(dib, 24, srcLock, src)) return 0;
  const int bits = kind == kStd16 ? 4 : 8;
  const uint32_t entries = kind == kStd16 ? 16 : 256;
  OwnedHandle result;  // declared before its lock: unlocked, then freed
  HandleLock dstLock;
  result.reset(AllocResult(src, bits, 4 * entries, dstLock));
  if (!result) return 0;
  uint8_t *out = dstLock.bytes();
  FixedHeader(src, out, bits, entries);
  WriteFixedTable(kind, out + 40);
  uint8_t *dst = out + 40 + 4 * entries;
  uint32_t dstStride = static_cast<uint32_t>(ReducedStride(src.width, bits));
  switch (src.width > 0 && src.height > 0 ? ditherCode : -1) {  // no pixels: header and table only
    case 0:
      NearestFixed(kind, src, dst, dstStride, bits);
      break;
    case 1:
      if (!DiffuseFixed(kind, src, dst, dstStride, bits)) return 0;
      break;
    case 2:
      OrderedFixed(kind, src, dst, dstStride, bits);
      break;
  }
  dstLock.reset();
  return result.release();
}

// ---- black and white -------------------------------------------------------

constexpr uint8_t kDotClass[8][8] = {
    {34, 48, 40, 32, 29, 15, 23, 31}, {42, 58, 56, 53, 21, 5, 7, 10},   {50, 62, 61, 45, 13, 1, 2, 18},
    {38, 46, 54, 37, 25, 17, 9, 26},  {28, 14, 22, 30, 35, 49, 41, 33}, {20, 4, 6, 11, 43, 59, 57, 52},
    {12, 0, 3, 19, 51, 63, 60, 44},   {24, 16, 8, 27, 39, 47, 55, 36},
};

// Luminance of a source pixel through the per-call tables.
struct Luma {
  uint8_t r[256], g[256], b[256];
  uint8_t index[256];  // 8-bit sources: luminance of each table entry
  bool indexed = false;
  int operator()(const uint8_t *row, int x) const {
    if (indexed) return index[row[x]];
    const uint8_t *p = row + 3 * static_cast<size_t>(x);
    return r[p[2]] + g[p[1]] + b[p[0]];
  }
};

void BuildLuma(const SourceImage &src, bool indexed, Luma &l) {
  for (int k = 0; k < 256; ++k) {
    l.r[k] = static_cast<uint8_t>((76 * k + 127) / 255);
    l.g[k] = static_cast<uint8_t>((150 * k + 127) / 255);
    l.b[k] = static_cast<uint8_t>((29 * k + 127) / 255);
  }
  l.indexed = indexed;
  if (!indexed) return;
  // Indices past the table have no colour: they count as black.
  std::memset(l.index, 0, sizeof l.index);
  for (uint32_t i = 0; i < src.entries; ++i) {
    const uint8_t *q = src.table + 4 * i;
    l.index[i] = static_cast<uint8_t>(l.r[q[2]] + l.g[q[1]] + l.b[q[0]]);
  }
}

// Packs pixels of one row, leftmost in bit 7.
template <class White>
void PackRow(uint8_t *d, int width, White white) {
  uint8_t acc = 0;
  int x = 0;
  for (; x < width; ++x) {
    acc = static_cast<uint8_t>(acc << 1 | (white(x) ? 1 : 0));
    if ((x & 7) == 7) {
      d[x >> 3] = acc;
      acc = 0;
    }
  }
  if (width & 7) d[(width - 1) >> 3] = static_cast<uint8_t>(acc << (8 - (width & 7)));
}

void DotDiffuse(const SourceImage &src, const Luma &luma, uint8_t *dst, uint32_t dstStride) {
  // Positions in visiting order and, for each, its already visited neighbours.
  struct Neighbour {
    uint8_t pos, weight;
  };
  uint8_t order[64];
  Neighbour lower[64][8];
  uint8_t lowerCount[64];
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      int p = r * 8 + c;
      order[kDotClass[r][c]] = static_cast<uint8_t>(p);
      lowerCount[p] = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          int nr = r + dr, nc = c + dc;
          if ((dr == 0 && dc == 0) || nr < 0 || nr > 7 || nc < 0 || nc > 7) continue;
          if (kDotClass[nr][nc] >= kDotClass[r][c]) continue;
          lower[p][lowerCount[p]++] = {static_cast<uint8_t>(nr * 8 + nc), static_cast<uint8_t>(dr && dc ? 1 : 2)};
        }
    }
  for (int by = 0; by < src.height; by += 8) {
    for (int bx = 0; bx < src.width; bx += 8) {
      int value[64], err[64];
      for (int r = 0; r < 8; ++r) {
        const uint8_t *row = src.pixels + static_cast<size_t>(std::min(by + r, src.height - 1)) * src.stride;
        for (int c = 0; c < 8; ++c) value[r * 8 + c] = luma(row, std::min(bx + c, src.width - 1));
      }
      uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int k = 0; k < 64; ++k) {
        int p = order[k];
        int v = value[p];
        int sw = 0, se = 0;
        for (int n = 0; n < lowerCount[p]; ++n) {
          sw += lower[p][n].weight;
          se += lower[p][n].weight * err[lower[p][n].pos];
        }
        if (sw) v += se / sw;
        v = Clamp255(v);
        bool white = v >= 128;
        err[p] = white ? v - 255 : v;
        if (white) bytes[p >> 3] |= static_cast<uint8_t>(0x80 >> (p & 7));
      }
      for (int r = 0; r < 8 && by + r < src.height; ++r) dst[static_cast<size_t>(by + r) * dstStride + (bx >> 3)] = bytes[r];
    }
  }
}

MOXHANDLE ReduceToMono(MOXHANDLE dib, int bits, int ditherCode) {
  HandleLock srcLock;
  SourceImage src;
  if (!OpenSource(dib, bits, srcLock, src)) return 0;
  OwnedHandle result;  // declared before its lock: unlocked, then freed
  HandleLock dstLock;
  result.reset(AllocResult(src, 1, 8, dstLock));
  if (!result) return 0;
  uint8_t *out = dstLock.bytes();
  FixedHeader(src, out, 1, 2);
  PutEntry(out + 40, 0, 0, 0, 0);
  PutEntry(out + 40, 1, 255, 255, 255);
  uint8_t *dst = out + 48;
  const uint32_t dstStride = static_cast<uint32_t>(ReducedStride(src.width, 1));
  Luma luma;
  BuildLuma(src, bits == 8, luma);
  auto srcRow = [&](int y) { return src.pixels + static_cast<size_t>(y) * src.stride; };
  auto dstRow = [&](int y) { return dst + static_cast<size_t>(y) * dstStride; };
  switch (src.width > 0 && src.height > 0 ? ditherCode : -1) {  // no pixels: header and table only
    case kMonoThreshold:
      for (int y = 0; y < src.height; ++y) {
        const uint8_t *s = srcRow(y);
        PackRow(dstRow(y), src.width, [&](int x) { return luma(s, x) > 127; });
      }
      break;
    case kMonoDiffusion: {
      // One error per column of the previous row, two spare entries past the edge.
      ErrorRows rows;
      if (!rows.Allocate(static_cast<uint64_t>(src.width) + 2)) return 0;
      int32_t *e = rows.get();
      for (int y = 0; y < src.height; ++y) {
        const uint8_t *s = srcRow(y);
        int left = 0;
        PackRow(dstRow(y), src.width, [&](int x) {
          int sum = left + e[x] + e[x + 1] + e[x + 2];
          int v = Clamp255(luma(s, x) + (sum >> 2));
          bool white = v > 127;
          left = e[x] = white ? v - 255 : v;
          return white;
        });
      }
      break;
    }
    case kMonoDotDiffusion:
      DotDiffuse(src, luma, dst, dstStride);
      break;
    case kMonoOrdered: {
      uint8_t threshold[256];
      for (int k = 0; k < 256; ++k) threshold[k] = static_cast<uint8_t>((25 + 13 * k) / 51);
      for (int y = 0; y < src.height; ++y) {
        const uint8_t *s = srcRow(y);
        const uint8_t *m = kBayer8[y & 7];
        PackRow(dstRow(y), src.width, [&](int x) { return threshold[luma(s, x)] > m[x & 7]; });
      }
      break;
    }
    default:
      break;  // unknown method: the zero-filled rows stay black
  }
  dstLock.reset();
  return result.release();
}

}  // namespace

MOXHANDLE Reduce24To8(MOXHANDLE dib, int paletteKind, int ditherCode) {
  switch (paletteKind) {
    case kPaletteAdaptive:
      return MapAdaptive256(dib, ditherCode);
    case kPaletteCube216:
      return ReduceFixed(dib, kCube216, ditherCode);
    case kPaletteCube252:
      return ReduceFixed(dib, kCube252, ditherCode);
    case kPaletteOptimised:
      return OptimisedAdaptive256(dib, ditherCode);
    default:
      return 0;
  }
}

MOXHANDLE Reduce24To4(MOXHANDLE dib, int paletteKind, int ditherCode) {
  switch (paletteKind) {
    case kPaletteAdaptive:
      return MapAdaptive16(dib, ditherCode);
    case kPaletteCube216:
      return ReduceFixed(dib, kStd16, ditherCode);
    case kPaletteOptimised:
      return OptimisedAdaptive16(dib, ditherCode);
    default:
      return 0;
  }
}

MOXHANDLE Reduce8To1(MOXHANDLE dib, int ditherCode) { return ReduceToMono(dib, 8, ditherCode); }

MOXHANDLE Reduce24To1(MOXHANDLE dib, int ditherCode) { return ReduceToMono(dib, 24, ditherCode); }

}  // namespace tiv
