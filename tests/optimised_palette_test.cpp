// The optimised adaptive palette (kind 3) of the 8- and 4-bit reductions, and
// the median cut (kind 0) beside it, whose results must not move.
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/internal.h"
#include "pixel/reduce.h"
#include "support/testing.h"

namespace {

using Owned = tiv::OwnedHandle;
using OptimisedPaletteTest = tt::LeakCheckedTest;

// A small photograph-like image: two gradients, a soft highlight, a dark
// block with hard edges and pixel noise, all in integers.
MOXHANDLE SmallPhoto(int w, int h) {
  return tt::MakeDib(w, h, 24, {}, [w, h](int x, int y) {
    uint32_t n = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
    n = (n ^ (n >> 13)) * 0x5bd1e995u;
    const int noise = static_cast<int>((n >> 24) % 13) - 6;
    int r = 40 + 180 * y / h + noise, g = 200 - 150 * x / w + noise, b = 90 + 60 * (x + y) / (w + h) + noise;
    const int dx = x - 2 * w / 3, dy = y - h / 3, d2 = dx * dx + dy * dy;
    if (d2 < w * w / 16) r += 60 - 960 * d2 / (w * w), g += 50 - 800 * d2 / (w * w);
    if (x > w / 8 && x < w / 3 && y > h / 2) r /= 3, g /= 3, b /= 2;
    auto c = [](int v) { return static_cast<uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    return c(r) << 16 | c(g) << 8 | c(b);
  });
}

uint32_t Crc(MOXHANDLE dib) {
  tiv::HandleLock lk(dib);
  return static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(lk.get()), MoxMemSize(dib)));
}

// Kind 0 is what stored files and hosts rely on: its bytes are pinned (taken
// from the reductions as they were before kind 3 existed), through the
// reductions and through a GIF save without a record.
TEST_F(OptimisedPaletteTest, KindZeroKeepsItsBytes) {
  Owned src(SmallPhoto(97, 61));
  const struct {
    int bits, code;
    uint32_t size, crc;
  } cases[] = {
      {8, 0, 7164, 0x1caeff2bu}, {8, 1, 7164, 0x7f992b88u}, {8, 2, 7164, 0x1888242cu}, {8, 100, 7164, 0x198d02dau},
      {4, 0, 3276, 0x68aadb03u}, {4, 1, 3276, 0x196f9efcu}, {4, 2, 3276, 0xcb55410cu},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits code " + std::to_string(c.code));
    Owned r(c.bits == 8 ? tiv::Reduce24To8(src.get(), 0, c.code) : tiv::Reduce24To4(src.get(), 0, c.code));
    ASSERT_NE(r.get(), 0u);
    EXPECT_EQ(MoxMemSize(r.get()), c.size);
    EXPECT_EQ(Crc(r.get()), c.crc);
  }
  const std::string gif = tt::TempDir() + "/kind0.gif";
  ASSERT_EQ(TivSaveFile(src.get(), tt::NameBuffer(gif), 0, nullptr), 0);
  const std::string bytes = tt::ReadFileBytes(gif);
  EXPECT_EQ(bytes.size(), 6164u);
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())), 0x1f5003b9u);
}

// Colour table entries as 0xRRGGBB and the pixels as indices, top row first.
struct Reduced {
  int bits = 0, width = 0, height = 0;
  std::vector<uint32_t> table;
  std::vector<std::vector<uint32_t>> index;
};

Reduced Read(MOXHANDLE dib) {
  Reduced r;
  const tt::DibInfo info = tt::GetInfo(dib);
  r.bits = info.bits;
  r.width = info.width;
  r.height = info.height;
  tiv::HandleLock lk(dib);
  for (uint32_t i = 0; i < lk.header()->biClrUsed; ++i) {
    const uint8_t *c = lk.bytes() + 40 + 4 * i;
    r.table.push_back(static_cast<uint32_t>(c[2] << 16 | c[1] << 8 | c[0]));
  }
  lk.reset();
  r.index.resize(r.height);
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) r.index[y].push_back(tt::DibPixel(dib, x, y));
  return r;
}

int Dist2(uint32_t a, uint32_t b) {
  int s = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255);
    s += d * d;
  }
  return s;
}

// Mean squared error of a reduction against its source, per component.
double Mse(MOXHANDLE src, const Reduced &r) {
  double se = 0;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) se += Dist2(tt::DibPixel(src, x, y), r.table.at(r.index[y][x]));
  return se / (3.0 * r.width * r.height);
}

std::vector<std::vector<uint32_t>> Pixels(MOXHANDLE dib) {
  const tt::DibInfo info = tt::GetInfo(dib);
  std::vector<std::vector<uint32_t>> p(info.height);
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) p[y].push_back(tt::DibPixel(dib, x, y));
  return p;
}

MOXHANDLE Kind3(MOXHANDLE src, int bits, int code) {
  return bits == 8 ? tiv::Reduce24To8(src, 3, code) : tiv::Reduce24To4(src, 3, code);
}

// The same image gives the same bytes on every run, and these bytes on every
// machine: the palette search and the mapping are integer arithmetic in a
// fixed order.
TEST_F(OptimisedPaletteTest, SameBytesEveryRun) {
  Owned src(SmallPhoto(97, 61));
  const struct {
    int bits, code;
    uint32_t size, crc;
  } cases[] = {
      {8, 0, 7164, 0x1a714555u}, {8, 1, 7164, 0xfe28662fu}, {8, 2, 7164, 0x1725a970u},
      {4, 0, 3276, 0xb958556bu}, {4, 1, 3276, 0xbee7c189u}, {4, 2, 3276, 0xb7c94ec9u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits code " + std::to_string(c.code));
    Owned a(Kind3(src.get(), c.bits, c.code)), b(Kind3(src.get(), c.bits, c.code));
    ASSERT_TRUE(a.get() && b.get());
    EXPECT_EQ(Crc(a.get()), Crc(b.get()));
    EXPECT_EQ(MoxMemSize(a.get()), c.size);
    EXPECT_EQ(Crc(a.get()), c.crc);
  }
}

// Without dithering every pixel takes its nearest entry (the lowest index
// among equals), found through the inverse map; with either dithering the
// indices stay inside the table. The palettes are closer to the source than
// the median cut's, dithered or not.
TEST_F(OptimisedPaletteTest, NearestEntriesAndCloserThanTheMedianCut) {
  Owned src(SmallPhoto(97, 61));
  const auto pixels = Pixels(src.get());
  for (int bits : {8, 4}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    for (int code : {0, 1, 2}) {
      Owned r(Kind3(src.get(), bits, code));
      ASSERT_NE(r.get(), 0u);
      const Reduced red = Read(r.get());
      ASSERT_EQ(red.bits, bits);
      ASSERT_EQ(red.width, 97);
      EXPECT_GT(red.table.size(), bits == 8 ? 200u : 12u);
      EXPECT_LE(red.table.size(), bits == 8 ? 256u : 16u);
      for (int y = 0; y < red.height; ++y)
        for (int x = 0; x < red.width; ++x) {
          const uint32_t idx = red.index[y][x];
          ASSERT_LT(idx, red.table.size()) << x << "," << y << " code " << code;
          if (code != 0) continue;
          int best = 0;
          for (size_t k = 1; k < red.table.size(); ++k)
            if (Dist2(pixels[y][x], red.table[k]) < Dist2(pixels[y][x], red.table[best])) best = static_cast<int>(k);
          ASSERT_EQ(idx, static_cast<uint32_t>(best)) << x << "," << y;
        }
      if (code == 2) continue;
      Owned median(bits == 8 ? tiv::Reduce24To8(src.get(), 0, code) : tiv::Reduce24To4(src.get(), 0, code));
      const double ours = Mse(src.get(), red), theirs = Mse(src.get(), Read(median.get()));
      EXPECT_LT(ours, 0.75 * theirs) << "code " << code;
    }
  }
}

// Images with no more colours than entries keep them exactly, whatever the
// dither code; one colour more and the palette is full and close.
TEST_F(OptimisedPaletteTest, ImagesThatFitKeepTheirColours) {
  const struct {
    int bits, colours;
  } cases[] = {{8, 256}, {8, 2}, {4, 16}, {4, 1}, {8, 257}, {4, 17}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.colours) + " colours");
    const int n = c.colours;
    Owned src(tt::MakeDib(37, 29, 24, {}, [n](int x, int y) {
      const uint32_t k = static_cast<uint32_t>((y * 37 + x) * 7 % n);
      return ((k * 97 + 5) & 255) << 16 | ((k * 13 + 7) & 255) << 8 | ((255 - k) & 255);
    }));
    const auto pixels = Pixels(src.get());
    const bool fits = n <= (c.bits == 8 ? 256 : 16);
    for (int code : {0, 1, 2}) {
      Owned r(Kind3(src.get(), c.bits, code));
      ASSERT_NE(r.get(), 0u);
      const Reduced red = Read(r.get());
      if (fits) {
        EXPECT_EQ(red.table.size(), static_cast<size_t>(n));
        for (int y = 0; y < red.height; ++y)
          for (int x = 0; x < red.width; ++x) ASSERT_EQ(red.table.at(red.index[y][x]), pixels[y][x]) << x << "," << y;
      } else if (code == 0) {
        EXPECT_EQ(red.table.size(), c.bits == 8 ? 256u : 16u);
      }
    }
  }
}

// Flat areas stay one index under error diffusion, right up to the busy
// ramp beside them, even when their colour is a step off its entry.
TEST_F(OptimisedPaletteTest, FlatAreasStayFlatUnderDiffusion) {
  for (int bits : {8, 4}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    // a flat area of one colour, one of a colour a step away, and a noisy
    // ramp, so that the palette has no room for both flat colours
    Owned src(tt::MakeDib(64, 48, 24, {}, [](int x, int y) {
      if (x < 32) return y < 24 ? 0x785028u : 0x7A522Au;
      const uint32_t n = static_cast<uint32_t>((x * 31 + y * 17) % 23);
      return static_cast<uint32_t>((x * 4) << 16 | (y * 5 + n) << 8 | (x * y) % 251);
    }));
    Owned r(Kind3(src.get(), bits, 1));
    ASSERT_NE(r.get(), 0u);
    const Reduced red = Read(r.get());
    for (int half : {0, 24}) {
      const uint32_t flat = red.index[half][0];
      for (int y = half; y < half + 24; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(red.index[y][x], flat) << x << "," << y;
    }
  }
}

// The save dispatch passes kind 3 through: the 8-bit BMP holds the table and
// the rows of the reduction.
TEST_F(OptimisedPaletteTest, SaveDispatchPassesKindThree) {
  Owned src(SmallPhoto(41, 23));
  const std::string bmp = tt::TempDir() + "/kind3.bmp";
  SaveOptions o{};
  o.word[3] = 8;
  o.word[6] = 3;
  o.word[7] = 1;
  ASSERT_EQ(TivSaveFile(src.get(), tt::NameBuffer(bmp), 0, &o), 0);
  Owned r(tiv::Reduce24To8(src.get(), 3, 1));
  ASSERT_NE(r.get(), 0u);
  tiv::HandleLock lk(r.get());
  const std::string file = tt::ReadFileBytes(bmp);
  const size_t dibBytes = MoxMemSize(r.get()) - 4 * (256 - lk.header()->biClrUsed);
  ASSERT_EQ(file.size(), 14 + dibBytes);
  // table and rows; the header's fields may be written afresh
  EXPECT_EQ(file.substr(14 + 40), std::string(reinterpret_cast<const char *>(lk.bytes()) + 40, dibBytes - 40));
}

// Out of memory anywhere in kind 3: no result, the last error -4, nothing left.
TEST_F(OptimisedPaletteTest, OutOfMemoryFailsCleanly) {
  Owned src(SmallPhoto(33, 17));
  for (int bits : {8, 4})
    for (int code : {0, 1}) {
      SCOPED_TRACE(std::to_string(bits) + " bits code " + std::to_string(code));
      tt::WalkAllocationFailures(
          [&] {
            TivSetLastError(0);
            return static_cast<long>(Kind3(src.get(), bits, code));
          },
          [&](long r, bool injected) {
            EXPECT_EQ(r != 0, !injected);
            EXPECT_EQ(TivGetLastError(), injected ? TIV_ERR_MEMORY : 0);
          },
          [](long r) { MoxMemFree(static_cast<MOXHANDLE>(r)); });
    }
}

}  // namespace
