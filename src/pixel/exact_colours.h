// The exact palette of an image with no more colours than the palette has
// entries, shared by the adaptive reductions.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/internal.h"
#include "pixel/reduce_internal.h"
#include "tiv.h"

namespace tiv {

// Stores palette index `idx` of column x in an 8- or 4-bit row (4 bits: the
// first pixel of a pair in the high nibble).
template <int kBits>
inline void StorePaletteIndex(uint8_t *row, int x, int idx) {
  if constexpr (kBits == 8)
    row[x] = static_cast<uint8_t>(idx);
  else
    row[x >> 1] |= static_cast<uint8_t>((x & 1) ? idx : idx << 4);
}

// The distinct colours of an image that has no more of them than the palette
// has entries: an open-addressed set of 0xRRGGBB values (occupied slots carry
// bit 24) with the entry of each, filled in order of first appearance.
class ExactColours {
 public:
  // Collects the colours of `src`; false as soon as there are more than `limit`.
  bool Collect(const SourceImage &src, int limit) {
    for (int y = 0; y < src.height; ++y) {
      const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
      for (int x = 0; x < src.width; ++x, s += 3) {
        const uint32_t c = Colour(s);
        if (c == last_ && count_ > 0) {
          ++pixels_[lastEntry_];
          continue;
        }
        uint32_t &slot = Find(c);
        if (!slot) {
          if (count_ == limit) return false;
          slot = kUsed | c;
          entry_[&slot - slots_] = static_cast<uint16_t>(count_);
          colour_[count_] = c;
          pixels_[count_] = 0;
          ++count_;
        }
        last_ = c;
        lastEntry_ = entry_[&slot - slots_];
        ++pixels_[lastEntry_];
      }
    }
    return true;
  }

  // Orders the entries by falling pixel count (the first to appear first
  // among equals), writes them into the colour table and the three arrays,
  // and returns their number.
  int WritePalette(TivBitmapInfoHeader *header, uint8_t red[256], uint8_t green[256], uint8_t blue[256]) {
    int order[256];
    for (int i = 0; i < count_; ++i) order[i] = i;
    std::stable_sort(order, order + count_, [this](int a, int b) { return pixels_[a] > pixels_[b]; });
    TivRgbQuad *table = DibColors(header);
    for (int k = 0; k < count_; ++k) {
      const uint32_t c = colour_[order[k]];
      rank_[order[k]] = static_cast<uint8_t>(k);
      red[k] = static_cast<uint8_t>(c >> 16);
      green[k] = static_cast<uint8_t>(c >> 8);
      blue[k] = static_cast<uint8_t>(c);
      table[k] = TivRgbQuad{blue[k], green[k], red[k], 0};
    }
    header->biClrUsed = static_cast<uint32_t>(count_);
    return count_;
  }

  // Every pixel to the entry of its own colour.
  template <int kBits>
  void Map(const SourceImage &src, uint8_t *dst, uint32_t dstStride) {
    uint32_t last = 0;
    int index = -1;
    for (int y = 0; y < src.height; ++y) {
      const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
      uint8_t *d = dst + static_cast<size_t>(y) * dstStride;
      for (int x = 0; x < src.width; ++x, s += 3) {
        const uint32_t c = Colour(s);
        if (c != last || index < 0) {
          last = c;
          index = rank_[entry_[&Find(c) - slots_]];
        }
        StorePaletteIndex<kBits>(d, x, index);
      }
    }
  }

 private:
  static constexpr uint32_t kUsed = 1u << 24;
  static constexpr int kSlotBits = 10;  // 1024 slots for at most 256 colours

  static uint32_t Colour(const uint8_t *bgr) {
    return static_cast<uint32_t>(bgr[2]) << 16 | static_cast<uint32_t>(bgr[1]) << 8 | bgr[0];
  }
  // The slot of colour c, or the empty slot where it would go.
  uint32_t &Find(uint32_t c) {
    uint32_t i = (c * 2654435761u) >> (32 - kSlotBits);
    while (slots_[i] && slots_[i] != (kUsed | c)) i = (i + 1) & ((1u << kSlotBits) - 1);
    return slots_[i];
  }

  uint32_t slots_[1 << kSlotBits] = {};
  uint16_t entry_[1 << kSlotBits] = {};
  uint32_t colour_[256] = {};
  uint32_t pixels_[256] = {};
  uint8_t rank_[256] = {};
  int count_ = 0;
  uint32_t last_ = 0;
  int lastEntry_ = 0;
};

// When `src` has no more colours than a palette of `outBits` (4 or 8) holds,
// writes the result into `out` (zero-filled, room for the full table): a
// fresh header, exactly those colours by falling pixel count, every pixel
// the entry of its own colour. False, with `out` untouched, otherwise.
inline bool WriteExactPalette(const SourceImage &src, int outBits, uint8_t *out) {
  ExactColours exact;  // about 11 KB of tables, nothing allocated
  if (!exact.Collect(src, outBits == 4 ? 16 : 256)) return false;
  TivBitmapInfoHeader *bi = DibHeader(out);
  SetDibHeader(bi, src.width, src.height, outBits, ReducedStride(src.width, outBits) * static_cast<uint64_t>(src.height), 0,
               src.header->biXPelsPerMeter, src.header->biYPelsPerMeter);
  uint8_t red[256], green[256], blue[256];
  const int entries = exact.WritePalette(bi, red, green, blue);
  uint8_t *dst = out + 40 + 4 * entries;
  const uint32_t stride = static_cast<uint32_t>(ReducedStride(src.width, outBits));
  outBits == 4 ? exact.Map<4>(src, dst, stride) : exact.Map<8>(src, dst, stride);
  return true;
}

}  // namespace tiv
