// The optimised adaptive palette (palette kind 3): a histogram of 64 levels
// per component that keeps the sum of the real colours in every cell, an
// initial palette by a median cut that always splits the box of the largest
// squared error where the two parts leave the least, a few rounds of k-means
// (Lloyd) over the histogram's cells, entries at the mean colour of their
// members, and mapping to the nearest entry through an inverse map filled on
// demand (each cell lists the few entries that can be nearest to a colour
// inside it, so the lookup is exact). Error diffusion scans in serpentine
// order with clamped errors, passes on less where the image is busy, and a
// pixel that already sits on an entry takes it and drops the error it
// receives, so flat areas stay flat. Everything is integer arithmetic in a
// fixed order: the same image gives the same bytes everywhere. An image with
// no more colours than the palette has entries keeps exactly its own.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/internal.h"
#include "pixel/exact_colours.h"
#include "pixel/reduce.h"
#include "pixel/reduce_internal.h"
#include "platform/memory.h"

namespace tiv {

namespace {

// Weights of red, green and blue in every distance below: equal, on the
// gamma-encoded values (luma weights such as 2:3:1 made palettes further from
// the source).
constexpr int kWeight[3] = {1, 1, 1};
constexpr int kLloydRounds = 6;
// Cells: 6 bits per component, index r << 12 | g << 6 | b.
constexpr int kCellBits = 6;
constexpr uint32_t kCells = 1u << (3 * kCellBits);

// One histogram cell: pixel count and, per component (red, green, blue), the
// sum of the two low bits the cell drops, so the cell's real mean is known.
struct HistCell {
  uint32_t count;
  uint32_t low[3];
};

// A populated cell as the palette search sees it.
struct Cell {
  uint32_t weight;    // pixels
  uint16_t mean[3];   // mean colour in 1/16 of a value (0 to 4080)
  uint8_t level[3];   // the cell's level per component
  uint8_t pad;
  uint32_t index;     // the histogram cell
};

// A block of `bytes` bytes from the library's allocator, locked while the
// object lives.
class WorkBlock {
 public:
  bool Allocate(uint64_t bytes, bool zeroed) {
    return AllocLocked(win::GMEM_MOVEABLE | (zeroed ? win::GMEM_ZEROINIT : 0), bytes ? bytes : 1, owner_, lock_);
  }
  template <class T>
  T *as() const {
    return lock_.as<T>();
  }

 private:
  OwnedHandle owner_;  // declared first: unlocked before it is freed
  HandleLock lock_;
};

// ---- initial palette: median cut by weighted squared error -----------------

struct Box {
  uint32_t begin, end;  // cells [begin, end) of the cell array
  uint64_t weight;
  uint64_t sum[3];      // sum of weight x mean
  unsigned __int128 sum2[3];
  unsigned __int128 error;  // weighted squared error x weight (0: nothing to split)
};

void MeasureBox(const Cell *cells, Box &b) {
  b.weight = 0;
  for (int c = 0; c < 3; ++c) b.sum[c] = 0, b.sum2[c] = 0;
  uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (uint32_t i = b.begin; i < b.end; ++i) {
    const Cell &cell = cells[i];
    b.weight += cell.weight;
    for (int c = 0; c < 3; ++c) {
      b.sum[c] += static_cast<uint64_t>(cell.weight) * cell.mean[c];
      b.sum2[c] += static_cast<unsigned __int128>(static_cast<uint64_t>(cell.weight) * cell.mean[c]) * cell.mean[c];
      lo[c] = std::min(lo[c], cell.level[c]);
      hi[c] = std::max(hi[c], cell.level[c]);
    }
  }
  b.error = 0;
  if (lo[0] == hi[0] && lo[1] == hi[1] && lo[2] == hi[2]) return;  // one cell: cannot be split
  for (int c = 0; c < 3; ++c)
    b.error += kWeight[c] * (b.sum2[c] * b.weight - static_cast<unsigned __int128>(b.sum[c]) * b.sum[c]);
  // Kept multiplied by the weight; compared across boxes as error / weight.
  b.error /= b.weight;
}

// Splits `b` in two across the axis with the largest weighted error among
// those the box spans, between the two levels that leave the least error;
// the upper part goes to `upper`. False when the box cannot be split.
bool SplitBox(Cell *cells, Box &b, Box &upper) {
  uint64_t levelWeight[3][64];
  std::memset(levelWeight, 0, sizeof levelWeight);
  for (uint32_t i = b.begin; i < b.end; ++i)
    for (int c = 0; c < 3; ++c) levelWeight[c][cells[i].level[c]] += cells[i].weight;
  int axis = -1;
  unsigned __int128 best = 0;
  for (int c = 0; c < 3; ++c) {
    int used = 0;
    for (int l = 0; l < 64 && used < 2; ++l) used += levelWeight[c][l] != 0;
    if (used < 2) continue;
    const unsigned __int128 e = kWeight[c] * (b.sum2[c] * b.weight - static_cast<unsigned __int128>(b.sum[c]) * b.sum[c]);
    if (axis < 0 || e > best) axis = c, best = e;
  }
  if (axis < 0) return false;
  int first = 0, last = 63;
  while (!levelWeight[axis][first]) ++first;
  while (!levelWeight[axis][last]) --last;
  // The cut (the last level of the lower part) that leaves the least squared
  // error on the axis: the largest sum of (sum of means)^2 / weight of the two
  // parts.
  uint64_t levelSum[64];
  std::memset(levelSum, 0, sizeof levelSum);
  for (uint32_t q = b.begin; q < b.end; ++q)
    levelSum[cells[q].level[axis]] += static_cast<uint64_t>(cells[q].weight) * cells[q].mean[axis];
  uint64_t w0 = 0, s0 = 0;
  unsigned __int128 bestGain = 0;
  int cut = first;
  for (int l = first; l < last; ++l) {
    w0 += levelWeight[axis][l];
    s0 += levelSum[l];
    if (!w0) continue;
    const uint64_t w1 = b.weight - w0, s1 = b.sum[axis] - s0;
    const unsigned __int128 gain =
        static_cast<unsigned __int128>(s0) * s0 / w0 + static_cast<unsigned __int128>(s1) * s1 / w1;
    if (gain > bestGain) bestGain = gain, cut = l;
  }
  uint32_t i = b.begin, j = b.end;
  while (i < j) {
    if (cells[i].level[axis] <= cut) {
      ++i;
    } else {
      --j;
      std::swap(cells[i], cells[j]);
    }
  }
  upper.begin = i;
  upper.end = b.end;
  b.end = i;
  MeasureBox(cells, b);
  MeasureBox(cells, upper);
  return true;
}

// Cuts the cells into at most `target` boxes; returns their number.
int MedianCut(Cell *cells, uint32_t cellCount, int target, Box *boxes) {
  boxes[0].begin = 0;
  boxes[0].end = cellCount;
  MeasureBox(cells, boxes[0]);
  int count = 1;
  while (count < target) {
    int pick = -1;
    for (int k = 0; k < count; ++k)
      if (boxes[k].error > 0 && (pick < 0 || boxes[k].error > boxes[pick].error)) pick = k;
    if (pick < 0) break;
    if (!SplitBox(cells, boxes[pick], boxes[count])) {
      boxes[pick].error = 0;
      continue;
    }
    ++count;
  }
  return count;
}

// ---- nearest centre search --------------------------------------------------

// Centres (1/16 of a value) ordered along one axis, searched outward from a
// colour's place on that axis until the axis distance alone exceeds the best.
class CentreSearch {
 public:
  void Build(const int32_t (*centre)[3], int count) {
    count_ = count;
    centre_ = centre;
    // The axis along which the centres spread most (weighted range).
    int64_t best = -1;
    for (int c = 0; c < 3; ++c) {
      int32_t lo = INT32_MAX, hi = INT32_MIN;
      for (int k = 0; k < count; ++k) lo = std::min(lo, centre[k][c]), hi = std::max(hi, centre[k][c]);
      const int64_t spread = static_cast<int64_t>(kWeight[c]) * (hi - lo) * (hi - lo);
      if (spread > best) best = spread, axis_ = c;
    }
    for (int k = 0; k < count; ++k) order_[k] = static_cast<uint16_t>(k);
    std::sort(order_, order_ + count, [&](uint16_t a, uint16_t b) {
      return centre[a][axis_] != centre[b][axis_] ? centre[a][axis_] < centre[b][axis_] : a < b;
    });
    for (int k = 0; k < count; ++k) key_[k] = centre[order_[k]][axis_];
  }

  // Nearest centre to `p` (lowest index among equals), starting from `guess`.
  int Nearest(const int32_t *p, int guess) const {
    int best = guess;
    int64_t bestD = Dist(p, guess);
    const int32_t key = p[axis_];
    const int start = static_cast<int>(std::lower_bound(key_, key_ + count_, key) - key_);
    const int64_t w = kWeight[axis_];
    for (int j = start; j < count_; ++j) {
      const int64_t d = key_[j] - key;
      if (w * d * d > bestD) break;
      Consider(p, order_[j], best, bestD);
    }
    for (int j = start - 1; j >= 0; --j) {
      const int64_t d = key - key_[j];
      if (w * d * d > bestD) break;
      Consider(p, order_[j], best, bestD);
    }
    return best;
  }

 private:
  int64_t Dist(const int32_t *p, int k) const {
    int64_t s = 0;
    for (int c = 0; c < 3; ++c) {
      const int64_t d = p[c] - centre_[k][c];
      s += kWeight[c] * d * d;
    }
    return s;
  }
  void Consider(const int32_t *p, int k, int &best, int64_t &bestD) const {
    const int64_t d = Dist(p, k);
    if (d < bestD || (d == bestD && k < best)) best = k, bestD = d;
  }

  const int32_t (*centre_)[3] = nullptr;
  int count_ = 0;
  int axis_ = 0;
  uint16_t order_[256];
  int32_t key_[256];
};

// Lloyd rounds over the cells: each cell to its nearest centre, each centre
// to the weighted mean of its cells. An emptied centre moves to the cell that
// costs most where it is. `assign` ends as the final assignment.
void Refine(const Cell *cells, uint32_t cellCount, int32_t (*centre)[3], int count, uint8_t *assign, int rounds) {
  CentreSearch search;
  uint64_t weight[256], sum[256][3];
  for (int round = 0; round <= rounds; ++round) {
    search.Build(centre, count);
    std::memset(weight, 0, sizeof weight);
    std::memset(sum, 0, sizeof sum);
    uint32_t changed = 0;
    uint32_t worstCell = 0;
    uint64_t worstCost = 0;
    for (uint32_t i = 0; i < cellCount; ++i) {
      const Cell &cell = cells[i];
      const int32_t p[3] = {cell.mean[0], cell.mean[1], cell.mean[2]};
      const int k = search.Nearest(p, round == 0 ? 0 : assign[i]);
      if (round == 0 || k != assign[i]) ++changed;
      assign[i] = static_cast<uint8_t>(k);
      weight[k] += cell.weight;
      for (int c = 0; c < 3; ++c) sum[k][c] += static_cast<uint64_t>(cell.weight) * cell.mean[c];
      int64_t d = 0;
      for (int c = 0; c < 3; ++c) {
        const int64_t e = p[c] - centre[k][c];
        d += kWeight[c] * e * e;
      }
      const uint64_t cost = static_cast<uint64_t>(d) * cell.weight;
      if (cost > worstCost) worstCost = cost, worstCell = i;
    }
    if (round == rounds || (round > 0 && changed == 0)) return;
    for (int k = 0; k < count; ++k) {
      if (weight[k]) {
        for (int c = 0; c < 3; ++c) centre[k][c] = static_cast<int32_t>((sum[k][c] + weight[k] / 2) / weight[k]);
      } else if (worstCost > 0) {
        for (int c = 0; c < 3; ++c) centre[k][c] = cells[worstCell].mean[c];
        worstCost = 0;  // one reseed per round: the cost of the others is not known any more
      }
    }
  }
}

// ---- mapping ----------------------------------------------------------------

// Inverse map record of one 6-bit cell: 0 candidates = not yet known, 1 to 7
// the entries (ascending) that can be nearest to a colour inside the cell,
// kMany = search the whole palette.
struct MapRecord {
  uint8_t n;
  uint8_t entry[7];
};
constexpr uint8_t kMany = 255;

class NearestEntry {
 public:
  NearestEntry(MapRecord *records, const uint8_t *red, const uint8_t *green, const uint8_t *blue, int count)
      : records_(records), count_(count) {
    for (int k = 0; k < count; ++k) pal_[k][0] = red[k], pal_[k][1] = green[k], pal_[k][2] = blue[k];
  }

  int operator()(int r, int g, int b) {
    MapRecord &rec = records_[(r >> 2) << 12 | (g >> 2) << 6 | (b >> 2)];
    if (!rec.n) Fill(rec, r >> 2, g >> 2, b >> 2);
    if (rec.n == 1) return rec.entry[0];
    int best = 0;
    int32_t bestD = INT32_MAX;
    if (rec.n == kMany) {
      for (int k = 0; k < count_; ++k) {
        const int32_t d = Dist(r, g, b, k);
        if (d < bestD) bestD = d, best = k;
      }
      return best;
    }
    for (int i = 0; i < rec.n; ++i) {
      const int32_t d = Dist(r, g, b, rec.entry[i]);
      if (d < bestD) bestD = d, best = rec.entry[i];
    }
    return best;
  }

  int32_t Dist(int r, int g, int b, int k) const {
    const int32_t dr = r - pal_[k][0], dg = g - pal_[k][1], db = b - pal_[k][2];
    return kWeight[0] * dr * dr + kWeight[1] * dg * dg + kWeight[2] * db * db;
  }

 private:
  // In doubled units the cell's centre is 8 level + 3 and every colour of the
  // cell lies within 3 of it on each axis. Entry j beats the entry a nearest
  // to the centre somewhere in the cell only if, at the cell's corner best
  // for j, |P - j|^2 - |P - a|^2 = D(j) - D(a) + 2 (P - C).(a - j) reaches 0;
  // those entries (and a) are the candidates.
  void Fill(MapRecord &rec, int lr, int lg, int lb) {
    const int32_t c[3] = {8 * lr + 3, 8 * lg + 3, 8 * lb + 3};
    int32_t d[256];
    int a = 0;
    for (int k = 0; k < count_; ++k) {
      d[k] = 0;
      for (int i = 0; i < 3; ++i) {
        const int32_t e = c[i] - 2 * pal_[k][i];
        d[k] += kWeight[i] * e * e;
      }
      if (d[k] < d[a]) a = k;
    }
    int n = 0;
    for (int k = 0; k < count_; ++k) {
      if (k != a) {
        int32_t slack = 0;
        for (int i = 0; i < 3; ++i) slack += kWeight[i] * std::abs(2 * (pal_[a][i] - pal_[k][i]));
        if (d[k] - d[a] > 6 * slack) continue;
      }
      if (n == 7) {
        rec.n = kMany;
        return;
      }
      rec.entry[n++] = static_cast<uint8_t>(k);
    }
    rec.n = static_cast<uint8_t>(n);
  }

  MapRecord *records_;
  int count_;
  int32_t pal_[256][3];
};

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

struct MapJob {
  const SourceImage *src;
  uint8_t *dst;
  uint32_t dstStride;
  const uint8_t *red, *green, *blue;
  int errorLimit;  // per component, in values
  int orderedAmplitude;
};

template <int kBits>
void MapPlain(const MapJob &j, NearestEntry &nearest) {
  const SourceImage &src = *j.src;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    uint8_t *d = j.dst + static_cast<size_t>(y) * j.dstStride;
    for (int x = 0; x < src.width; ++x, s += 3) StorePaletteIndex<kBits>(d, x, nearest(s[2], s[1], s[0]));
  }
}

template <int kBits>
void MapOrdered(const MapJob &j, NearestEntry &nearest) {
  const SourceImage &src = *j.src;
  int offset[64];
  for (int m = 0; m < 64; ++m) offset[m] = (2 * m - 63) * j.orderedAmplitude / 128;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    uint8_t *d = j.dst + static_cast<size_t>(y) * j.dstStride;
    const uint8_t *bayer = kBayer8[y & 7];
    for (int x = 0; x < src.width; ++x, s += 3) {
      const int off = offset[bayer[x & 7]];
      StorePaletteIndex<kBits>(d, x, nearest(Clamp255(s[2] + off), Clamp255(s[1] + off), Clamp255(s[0] + off)));
    }
  }
}

// Floyd-Steinberg in serpentine order. `rows` holds two rows of errors
// (red, green, blue per column, one spare column each side), in sixteenths.
template <int kBits>
void MapDiffused(const MapJob &j, NearestEntry &nearest, int32_t *rows) {
  const SourceImage &src = *j.src;
  const int w = src.width;
  const size_t rowLen = 3 * (static_cast<size_t>(w) + 2);
  int32_t *cur = rows, *next = rows + rowLen;
  const int limit = j.errorLimit;
  // A pixel this close to an entry (weighted squared distance) takes it and
  // passes on only its own error.
  constexpr int32_t kFlat = 3;
  // Share of the error passed on, in sixteenths, where the image is smooth;
  // where neighbours differ by more than kBusy in all (sum of absolute
  // differences to the pixel before and above), the share falls in
  // proportion: texture hides banding, and dithering it only adds noise.
  constexpr int kShare = 14;
  constexpr int kBusy = 4;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    uint8_t *d = j.dst + static_cast<size_t>(y) * j.dstStride;
    std::memset(next, 0, rowLen * sizeof(int32_t));
    const bool forward = (y & 1) == 0;
    const int step = forward ? 1 : -1;
    for (int i = 0; i < w; ++i) {
      const int x = forward ? i : w - 1 - i;
      const uint8_t *p = s + 3 * static_cast<size_t>(x);
      const int v[3] = {p[2], p[1], p[0]};
      int32_t *e = cur + 3 * static_cast<size_t>(x + 1);
      const int base = nearest(v[0], v[1], v[2]);
      int idx, err[3];
      if (nearest.Dist(v[0], v[1], v[2], base) <= kFlat) {
        idx = base;
        err[0] = v[0] - j.red[idx];
        err[1] = v[1] - j.green[idx];
        err[2] = v[2] - j.blue[idx];
      } else {
        int a[3];
        for (int c = 0; c < 3; ++c) a[c] = Clamp255(v[c] + ((e[c] + 8) >> 4));
        idx = nearest(a[0], a[1], a[2]);
        err[0] = std::clamp(a[0] - j.red[idx], -limit, limit);
        err[1] = std::clamp(a[1] - j.green[idx], -limit, limit);
        err[2] = std::clamp(a[2] - j.blue[idx], -limit, limit);
      }
      int32_t *ahead = cur + 3 * static_cast<size_t>(x + 1 + step);
      int32_t *below = next + 3 * static_cast<size_t>(x + 1);
      int share = kShare;
      {
        const uint8_t *before = i > 0 ? p - 3 * step : p;
        const uint8_t *above = y > 0 ? p - src.stride : p;
        int busy = 0;
        for (int c = 0; c < 3; ++c) busy += std::abs(p[c] - before[c]) + std::abs(p[c] - above[c]);
        if (busy > kBusy) share = share * kBusy / busy;
      }
      for (int c = 0; c < 3; ++c) err[c] = err[c] * share / 16;
      for (int c = 0; c < 3; ++c) {
        ahead[c] += 7 * err[c];
        below[c - 3 * step] += 3 * err[c];
        below[c] += 5 * err[c];
        below[c + 3 * step] += err[c];
      }
      StorePaletteIndex<kBits>(d, x, idx);
    }
    std::swap(cur, next);
  }
}

MOXHANDLE Optimised(MOXHANDLE dib, int outBits, int ditherCode) {
  if (ditherCode < 0 || ditherCode > 2) return 0;
  HandleLock srcLock;
  SourceImage src;
  if (!OpenSource(dib, 24, srcLock, src)) return 0;
  const int target = outBits == 4 ? 16 : 256;
  OwnedHandle result;  // declared before its lock: unlocked, then freed
  HandleLock dstLock;
  result.reset(AllocResult(src, outBits, 4 * target, dstLock));
  if (!result) return 0;
  if (WriteExactPalette(src, outBits, dstLock.bytes())) {
    dstLock.reset();
    return result.release();
  }

  // Histogram.
  WorkBlock histBlock;
  if (!histBlock.Allocate(static_cast<uint64_t>(kCells) * sizeof(HistCell), true)) return 0;
  HistCell *hist = histBlock.as<HistCell>();
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    for (int x = 0; x < src.width; ++x, s += 3) {
      HistCell &h = hist[(s[2] >> 2) << 12 | (s[1] >> 2) << 6 | (s[0] >> 2)];
      ++h.count;
      h.low[0] += s[2] & 3;
      h.low[1] += s[1] & 3;
      h.low[2] += s[0] & 3;
    }
  }
  uint32_t cellCount = 0;
  for (uint32_t i = 0; i < kCells; ++i) cellCount += hist[i].count != 0;
  WorkBlock cellBlock, assignBlock;
  if (!cellBlock.Allocate(static_cast<uint64_t>(cellCount) * sizeof(Cell), false) ||
      !assignBlock.Allocate(cellCount, true))
    return 0;
  Cell *cells = cellBlock.as<Cell>();
  uint8_t *assign = assignBlock.as<uint8_t>();
  for (uint32_t i = 0, n = 0; i < kCells; ++i) {
    const HistCell &h = hist[i];
    if (!h.count) continue;
    Cell &c = cells[n++];
    c.weight = h.count;
    c.index = i;
    c.pad = 0;
    for (int a = 0; a < 3; ++a) {
      const uint32_t level = (i >> (12 - 6 * a)) & 63;
      c.level[a] = static_cast<uint8_t>(level);
      // 64 level + 16 x mean of the low bits, rounded
      c.mean[a] = static_cast<uint16_t>(64 * level + (16 * static_cast<uint64_t>(h.low[a]) + h.count / 2) / h.count);
    }
  }

  WorkBlock boxBlock;
  if (!boxBlock.Allocate(256 * sizeof(Box), true)) return 0;
  Box *boxes = boxBlock.as<Box>();
  const int count = MedianCut(cells, cellCount, target, boxes);
  int32_t centre[256][3];
  for (int k = 0; k < count; ++k)
    for (int c = 0; c < 3; ++c)
      centre[k][c] = static_cast<int32_t>((boxes[k].sum[c] + boxes[k].weight / 2) / boxes[k].weight);
  Refine(cells, cellCount, centre, count, assign, kLloydRounds);

  // Entries at the mean of the real colours of their members.
  uint64_t weight[256] = {}, sum[256][3] = {};
  for (uint32_t i = 0; i < cellCount; ++i) {
    const HistCell &h = hist[cells[i].index];
    const int k = assign[i];
    weight[k] += h.count;
    for (int a = 0; a < 3; ++a) sum[k][a] += 4ull * cells[i].level[a] * h.count + h.low[a];
  }
  int order[256], used = 0;
  for (int k = 0; k < count; ++k)
    if (weight[k]) order[used++] = k;
  std::stable_sort(order, order + used, [&](int a, int b) { return weight[a] > weight[b]; });
  uint8_t *out = dstLock.bytes();
  TivBitmapInfoHeader *bi = DibHeader(out);
  SetDibHeader(bi, src.width, src.height, outBits, ReducedStride(src.width, outBits) * static_cast<uint64_t>(src.height), 0,
               src.header->biXPelsPerMeter, src.header->biYPelsPerMeter);
  bi->biClrUsed = static_cast<uint32_t>(used);
  uint8_t red[256], green[256], blue[256];
  TivRgbQuad *table = DibColors(out);
  for (int e = 0; e < used; ++e) {
    const int k = order[e];
    red[e] = static_cast<uint8_t>((sum[k][0] + weight[k] / 2) / weight[k]);
    green[e] = static_cast<uint8_t>((sum[k][1] + weight[k] / 2) / weight[k]);
    blue[e] = static_cast<uint8_t>((sum[k][2] + weight[k] / 2) / weight[k]);
    table[e] = TivRgbQuad{blue[e], green[e], red[e], 0};
  }

  // The histogram's memory becomes the inverse map.
  static_assert(sizeof(MapRecord) * kCells <= sizeof(HistCell) * kCells, "inverse map fits the histogram");
  MapRecord *records = histBlock.as<MapRecord>();
  std::memset(records, 0, sizeof(MapRecord) * kCells);
  NearestEntry nearest(records, red, green, blue, used);
  MapJob job;
  job.src = &src;
  job.dst = out + 40 + 4 * used;
  job.dstStride = static_cast<uint32_t>(ReducedStride(src.width, outBits));
  job.red = red;
  job.green = green;
  job.blue = blue;
  job.errorLimit = outBits == 4 ? 64 : 32;
  job.orderedAmplitude = outBits == 4 ? 64 : 16;
  switch (ditherCode) {
    case kDitherNone:
      outBits == 4 ? MapPlain<4>(job, nearest) : MapPlain<8>(job, nearest);
      break;
    case kDitherOrdered:
      outBits == 4 ? MapOrdered<4>(job, nearest) : MapOrdered<8>(job, nearest);
      break;
    default: {
      WorkBlock rows;
      if (!rows.Allocate(2 * 3 * (static_cast<uint64_t>(src.width) + 2) * sizeof(int32_t), true)) return 0;
      outBits == 4 ? MapDiffused<4>(job, nearest, rows.as<int32_t>()) : MapDiffused<8>(job, nearest, rows.as<int32_t>());
      break;
    }
  }
  dstLock.reset();
  return result.release();
}

}  // namespace

MOXHANDLE OptimisedAdaptive16(MOXHANDLE dib, int ditherCode) { return Optimised(dib, 4, ditherCode); }
MOXHANDLE OptimisedAdaptive256(MOXHANDLE dib, int ditherCode) { return Optimised(dib, 8, ditherCode); }

}  // namespace tiv
