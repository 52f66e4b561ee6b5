// Median-cut adaptive palettes. Palettes and indices below were worked out by
// hand from the cutting, colouring and acceptance rules; rows are in storage
// order (row 0 = first stored row).
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include <zlib.h>

#include "core/internal.h"
#include "pixel/reduce.h"
#include "support/testing.h"

namespace {

using tt::Rows;
using Owned = tiv::OwnedHandle;

MOXHANDLE FromRows(const Rows &rows) { return tt::FromRows(rows, 24, {}, 2835); }

uint32_t Grey(int v) { return static_cast<uint32_t>(v * 0x010101); }

// The colour table as 0xRRGGBB values.
std::vector<uint32_t> Table(MOXHANDLE dib) {
  tiv::HandleLock lk(dib);
  std::vector<uint32_t> t(lk.header()->biClrUsed);
  for (size_t i = 0; i < t.size(); ++i) {
    const uint8_t *c = lk.bytes() + 40 + 4 * i;
    EXPECT_EQ(c[3], 0) << "entry " << i;
    t[i] = (c[2] << 16) | (c[1] << 8) | c[0];
  }
  return t;
}

// Component value of a level: 3 bits (L << 5) + (L >> 1), 5 bits (L << 3) + (L >> 2).
constexpr int kValue3[8] = {0, 32, 65, 97, 130, 162, 195, 227};
int Value5(int v) { return ((v >> 3) << 3) + ((v >> 3) >> 2); }
uint32_t Rgb(int r, int g, int b) { return static_cast<uint32_t>(r << 16 | g << 8 | b); }

// The median cut itself: the fixtures below have few colours, which the
// adaptive entry points would keep exactly.
std::function<MOXHANDLE(MOXHANDLE)> A16(int code) {
  return [=](MOXHANDLE d) { return tiv::MedianCut16(d, code); };
}
std::function<MOXHANDLE(MOXHANDLE)> A256(int code) {
  return [=](MOXHANDLE d) { return tiv::MedianCut256(d, code); };
}

class PaletteTest : public tt::LeakCheckedTest {};

struct PaletteCase {
  const char *name;
  std::function<MOXHANDLE(MOXHANDLE)> map;
  Rows source;
  std::vector<uint32_t> table;
  Rows indices;
};

void RunPaletteCases(const std::vector<PaletteCase> &cases) {
  for (const PaletteCase &c : cases) {
    SCOPED_TRACE(c.name);
    Owned src(FromRows(c.source));
    Owned r(c.map(src.get()));
    ASSERT_NE(r.get(), 0u);
    EXPECT_EQ(Table(r.get()), c.table);
    EXPECT_EQ(tt::StoredRows(r.get()), c.indices);
  }
}

TEST_F(PaletteTest, OneAndTwoColours) {
  const uint32_t white = 0xFFFFFF, red = 0xFF0000, blue = 0x0000FF;
  const Rows whites = {{white, white, white}, {white, white, white}};
  const Rows zeros = {{0, 0, 0}, {0, 0, 0}};
  RunPaletteCases({
      // a level never reaches 255 at 3 bits
      {"white 16", A16(0), whites, {0xE3E3E3}, zeros},
      {"white 256", A256(0), whites, {white}, zeros},
      {"white 256 diffused", A256(1), whites, {white}, zeros},
      {"white 6 bits", A256(100), whites, {white}, zeros},
      // (4,4,4) is level 0 at 5 bits, level 1 at 6 bits
      {"dark 5 bits", A256(2), {{Grey(4), Grey(4)}}, {0}, {{0, 0}}},
      {"dark 6 bits", A256(101), {{Grey(4), Grey(4)}}, {Grey(4)}, {{0, 0}}},
      {"244 at 5 bits", A256(1), {{Grey(244)}}, {Grey(247)}, {{0}}},
      {"244 at 6 bits", A256(100), {{Grey(244)}}, {Grey(251)}, {{0}}},
      // the rarer colour comes first in the image and in the box order, but
      // the palette lists the frequent one first
      {"two colours 256", A256(0), {{blue, red}, {red, red}}, {red, blue}, {{1, 0}, {0, 0}}},
      {"two colours 16", A16(0), {{blue, red}, {red, red}}, {0xE30000, 0x0000E3}, {{1, 0}, {0, 0}}},
  });
}

TEST_F(PaletteTest, FewerCellsThanColoursKeepTheirLevelValues) {
  const uint32_t colours[] = {0x123456, 0xFEDCBA, 0x808080, 0x0A0B0C, 0xF00F77, 0x33CC99, 0x123457};
  Rows rows(2, std::vector<uint32_t>(7));
  for (int x = 0; x < 7; ++x) rows[0][x] = rows[1][6 - x] = colours[x];
  Owned src(FromRows(rows));
  for (int code : {0, 1, 2}) {
    Owned r(tiv::MedianCut256(src.get(), code));
    ASSERT_NE(r.get(), 0u);
    // 0x123456 and 0x123457 share a cell: six entries.
    EXPECT_EQ(tt::GetInfo(r.get()).clrUsed, 6u) << code;
    if (code != 0) continue;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 7; ++x) {
        uint32_t c = rows[y][x];
        uint32_t expect = Rgb(Value5(c >> 16), Value5((c >> 8) & 255), Value5(c & 255));
        EXPECT_EQ(tt::DibColor(r.get(), x, 1 - y), expect) << std::hex << c;
      }
  }
}

bool SameBlock(MOXHANDLE a, MOXHANDLE b) {
  tiv::HandleLock la(a), lb(b);
  return la && lb && MoxMemSize(a) == MoxMemSize(b) && std::memcmp(la.get(), lb.get(), MoxMemSize(a)) == 0;
}

// n distinct colours spread over the cube, colour k on (k + 1) pixels so
// that the palette order is known: the most frequent (the last) first.
MOXHANDLE ColourRamp(int n, std::vector<uint32_t> *colours) {
  std::vector<uint32_t> pixels;
  for (int k = 0; k < n; ++k) {
    const uint32_t c = Rgb((k * 97 + 5) & 255, (k * 13) & 255, (255 - k) & 255) ^ static_cast<uint32_t>(k >> 8);
    if (colours) colours->push_back(c);
    for (int i = 0; i <= k; ++i) pixels.push_back(c);
  }
  const int width = 61;
  while (pixels.size() % width) pixels.push_back(pixels.back());
  const int height = static_cast<int>(pixels.size() / width);
  return tt::MakeDib(width, height, 24, {}, [&](int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; });
}

TEST_F(PaletteTest, FewColoursGetExactlyTheirOwnPalette) {
  const uint32_t a = 0x123456, b = 0xFEDCBA, white = 0xFFFFFF;
  struct Case {
    const char *name;
    Rows source;
    std::vector<uint32_t> table;  // by falling count, first seen first among equals
  };
  const Case cases[] = {
      {"white", {{white, white}}, {white}},
      {"two colours", {{a, b, b}, {b, a, b}}, {b, a}},
      {"equal counts keep their first appearance", {{b, a}, {a, b}}, {b, a}},
      // 32 and 33 share a cell at 3 and at 5 bits, and so do 4 and 5
      {"pairs in one cell", {{Grey(32), Grey(33), Grey(4), Grey(5)}}, {Grey(32), Grey(33), Grey(4), Grey(5)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Owned src(FromRows(c.source));
    for (int code : {0, 1, 2, 7, 100, 101, 102}) {
      for (bool sixteen : {false, true}) {
        if (sixteen && code > 2) continue;
        SCOPED_TRACE((sixteen ? "16, code " : "256, code ") + std::to_string(code));
        Owned r(sixteen ? tiv::MapAdaptive16(src.get(), code) : tiv::MapAdaptive256(src.get(), code));
        ASSERT_NE(r.get(), 0u);
        EXPECT_EQ(tt::GetInfo(r.get()).bits, sixteen ? 4 : 8);
        EXPECT_EQ(Table(r.get()), c.table);
        const Rows &rows = c.source;
        for (size_t y = 0; y < rows.size(); ++y)
          for (size_t x = 0; x < rows[y].size(); ++x)
            EXPECT_EQ(tt::DibColor(r.get(), static_cast<int>(x), static_cast<int>(rows.size() - 1 - y)), rows[y][x]);
      }
    }
  }
}

TEST_F(PaletteTest, ExactUpToThePaletteSizeMedianCutBeyond) {
  for (auto [entries, n] : {std::pair{256, 256}, std::pair{256, 257}, std::pair{16, 16}, std::pair{16, 17}}) {
    SCOPED_TRACE(std::to_string(n) + " colours into " + std::to_string(entries));
    std::vector<uint32_t> colours;
    Owned src(ColourRamp(n, &colours));
    for (int code : {0, 1, 2}) {
      Owned r(entries == 16 ? tiv::MapAdaptive16(src.get(), code) : tiv::MapAdaptive256(src.get(), code));
      Owned cut(entries == 16 ? tiv::MedianCut16(src.get(), code) : tiv::MedianCut256(src.get(), code));
      ASSERT_TRUE(r.get() && cut.get());
      if (n > entries) {
        EXPECT_TRUE(SameBlock(r.get(), cut.get())) << code;
        continue;
      }
      ASSERT_EQ(MoxMemSize(r.get()), MoxMemSize(cut.get()));
      const std::vector<uint32_t> table = Table(r.get());
      ASSERT_EQ(table.size(), static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) EXPECT_EQ(table[k], colours[n - 1 - k]) << k;
      const tt::DibInfo info = tt::GetInfo(r.get());
      for (int y = 0; y < info.height; ++y)
        for (int x = 0; x < info.width; ++x) ASSERT_EQ(tt::DibColor(r.get(), x, y), tt::DibColor(src.get(), x, y));
    }
  }
}

TEST_F(PaletteTest, MedianCutStopsAtSixteenBoxes) {
  // Each octant k of the 3-bit cube holds X at its low corner and Y three red
  // levels above it, two pixels each; octant 0 instead has X twice, Y once and
  // Y' (one green level above Y) twice. One cut per octant along red makes 16
  // boxes and ends the cutting, so the boxes still span several levels with
  // pixels only at the lowest: their colours take the level above. Octant 0
  // (5 pixels, half 3) is cut at red level 3, and its upper box (3 pixels)
  // comes first; the rest tie at 2 pixels and follow box order: the eight
  // lower boxes, then the upper ones appended by the cuts.
  std::vector<uint32_t> pixels, indices;
  std::vector<uint32_t> table(16);
  auto add = [&](uint32_t rgb, uint32_t index, int times) {
    for (int i = 0; i < times; ++i) {
      pixels.push_back(rgb);
      indices.push_back(index);
    }
  };
  for (int k = 0; k < 8; ++k) {
    int r = 4 * (k >> 2), g = 4 * ((k >> 1) & 1), b = 4 * (k & 1);
    uint32_t x = Rgb(r << 5, g << 5, b << 5), y = Rgb((r + 3) << 5, g << 5, b << 5);
    if (k == 0) {
      add(x, 1, 2);
      add(y, 0, 1);
      add(Rgb(3 << 5, 1 << 5, 0), 0, 2);
      table[0] = Rgb(kValue3[3], kValue3[1], kValue3[1]);  // green: Y alone reaches half (1)
      table[1] = Rgb(kValue3[1], kValue3[1], kValue3[1]);
      continue;
    }
    add(x, 1 + k, 2);
    add(y, 8 + k, 2);
    table[1 + k] = Rgb(kValue3[r], kValue3[g + 1], kValue3[b + 1]);
    table[8 + k] = Rgb(kValue3[r + 3], kValue3[g + 1], kValue3[b + 1]);
  }
  ASSERT_EQ(pixels.size(), 33u);
  Rows rows(3), expect(3);
  for (int i = 0; i < 33; ++i) {
    rows[i / 11].push_back(pixels[i]);
    expect[i / 11].push_back(indices[i]);
  }
  RunPaletteCases({{"octants", A16(0), rows, table, expect}});
}

TEST_F(PaletteTest, DitheredChoicesAndAcceptance) {
  const uint32_t P = Grey(31), Q = Grey(32), V = Grey(64), W = Grey(224), Z = Grey(80), T = Grey(96);
  const uint32_t A = Grey(64), B = Grey(72), C = Grey(80);
  const std::vector<uint32_t> as(8, A);
  const Rows ab = {{A, B, A, B, B, A, A, A}, as, as, {A, A, A, A, A, B, A, A}};
  Rows edge(8, {A, A});
  edge[0][1] = C;
  RunPaletteCases({
      // P is level 0 (colour 0), Q level 1 (32); diffused errors 31, 12, 5 / 10, 10, 6
      {"diffusion", A16(1), {{P, P, Q}, {P, P, Q}}, {0, Grey(32)}, {{0, 1, 1}, {1, 1, 1}}},
      // M gathers 7 x 12 + 31 (up-left) + 5 x 13 = 180, so 54 + 11 reaches N's cell
      {"diffusion up-left", A16(1), {{P, Q}, {Q, Grey(54)}, {V, V}, {V, V}}, {Grey(65), Grey(32), 0},
       {{2, 1}, {1, 0}, {0, 0}, {0, 0}}},
      // -7 / 16 is 0 (toward zero): V stays at 64 and does not fall into Q's cell
      {"diffusion truncates", A16(1), {{V, V, V, Q}}, {Grey(65), Grey(32)}, {{0, 0, 0, 1}}},
      // the second P diffuses into an empty cell, which reads as entry 0 (W):
      // 196 is not below 31 + 64, so P keeps its entry and passes on its own
      // error 31 (not 44): Z then stays in its cell (93, not 99)
      {"diffusion rejected", A16(1), {{W, W, W, W, W, P, P, Z, T}}, {Grey(227), 0, Grey(65), Grey(97)},
       {{0, 0, 0, 0, 0, 1, 1, 2, 3}}},
      // offsets (m - 31) / 2: A moves to B for m 47..62, B stays for m 30..46
      {"ordered 5 bits", A256(2), ab, {Grey(66), Grey(74)},
       {{0, 1, 0, 1, 0, 0, 0, 0}, {1, 0, 1, 0, 1, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 1, 1, 1, 0}}},
      // at 6 bits A and B are two levels apart: A moves for m 47..54, B stays for m 30..38
      {"ordered 6 bits", A256(101), ab, {Grey(66), Grey(74)},
       {{0, 1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 1, 1, 0}}},
      // at m = 63 A reaches C's cell, but 18 is not below 2 + 16
      {"ordered tolerance", A256(2), edge, {Grey(66), Grey(82)},
       {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      // offset -62 at matrix value 0 is clamped: black stays black
      {"ordered 16 black", A16(2), {{0, 0}}, {0}, {{0, 0}}},
  });
}

TEST_F(PaletteTest, ManyColoursFillThePaletteByFallingCount) {
  // A smooth field with more cells than entries: the palette is full and, with
  // nearest mapping, each entry's pixel count is its box's count. (At 6 bits
  // there is no nearest mode: code 100 diffuses.)
  Owned src(tt::MakeDib(64, 48, 24, {}, [](int x, int y) {
    return Rgb((x * 4) & 255, (y * 5 + x) & 255, (x * y) & 255);
  }));
  for (auto [map, entries] : {std::pair{A16(0), 16u}, std::pair{A256(0), 256u}}) {
    Owned r(map(src.get()));
    ASSERT_NE(r.get(), 0u);
    ASSERT_EQ(tt::GetInfo(r.get()).clrUsed, entries);
    std::vector<int> count(entries, 0);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) ++count[tt::DibPixel(r.get(), x, y)];
    for (size_t i = 1; i < count.size(); ++i) EXPECT_LE(count[i], count[i - 1]) << "entry " << i;
  }
  Owned six(tiv::MapAdaptive256(src.get(), 100));
  ASSERT_NE(six.get(), 0u);
  EXPECT_EQ(tt::GetInfo(six.get()).clrUsed, 256u);
}

TEST_F(PaletteTest, ResultHeader) {
  Owned src(FromRows({{0xFF0000, 0x00FF00, 0x0000FF}, {0xFF0000, 0xFF0000, 0x00FF00}}));
  {
    tiv::HandleLock lk(src.get());
    lk.header()->biYPelsPerMeter = 1234;
    lk.header()->biClrImportant = 99;
  }
  for (auto [bits, stride, extra] : {std::tuple{4, 4u, 104u}, std::tuple{8, 4u, 1064u}}) {
    Owned r(bits == 4 ? tiv::MapAdaptive16(src.get(), 0) : tiv::MapAdaptive256(src.get(), 0));
    ASSERT_NE(r.get(), 0u);
    EXPECT_EQ(MoxMemSize(r.get()), 2 * stride + extra);
    tiv::HandleLock lk(r.get());
    const TivBitmapInfoHeader *bi = lk.header();
    tt::ExpectDibHeader(bi, 3, 2, bits, 2 * stride, 2835, 1234, 3);
    EXPECT_EQ(bi->biClrImportant, 0u);
    // red (3 pixels) 0, green (2) 1, blue 2; rows follow the three entries
    const uint8_t *px = lk.bytes() + 40 + 12;
    if (bits == 8) {
      EXPECT_EQ(std::vector<uint8_t>(px, px + 8), (std::vector<uint8_t>{0, 1, 2, 0, 0, 0, 1, 0}));
    } else {
      EXPECT_EQ(std::vector<uint8_t>(px, px + 8), (std::vector<uint8_t>{0x01, 0x20, 0, 0, 0x00, 0x10, 0, 0}));
    }
  }
}

TEST_F(PaletteTest, PaletteKindZeroHandsOver) {
  Owned src(tt::MakeDib(9, 5, 24, {}, [](int x, int y) { return Rgb(x * 28, y * 50, (x + y) * 17); }));
  for (int code : {0, 1, 2, 7, 100, 101}) {
    Owned a(tiv::Reduce24To8(src.get(), 0, code)), b(tiv::MapAdaptive256(src.get(), code));
    ASSERT_TRUE(a.get() && b.get()) << code;
    ASSERT_EQ(MoxMemSize(a.get()), MoxMemSize(b.get()));
    tiv::HandleLock la(a.get()), lb(b.get());
    EXPECT_EQ(std::memcmp(la.get(), lb.get(), MoxMemSize(a.get())), 0) << code;
  }
  for (int code : {0, 1, 2}) {
    Owned a(tiv::Reduce24To4(src.get(), 0, code)), b(tiv::MapAdaptive16(src.get(), code));
    ASSERT_TRUE(a.get() && b.get()) << code;
    tiv::HandleLock la(a.get()), lb(b.get());
    EXPECT_EQ(std::memcmp(la.get(), lb.get(), MoxMemSize(a.get())), 0) << code;
  }
  for (int code : {3, -1, 100}) EXPECT_EQ(tiv::MapAdaptive16(src.get(), code), 0u) << code;
}

TEST_F(PaletteTest, OtherCodesOf256DiffuseAtTheirPrecision) {
  // More cells than entries, so boxes span several cells and dithering matters.
  Owned src(tt::MakeDib(64, 48, 24, {}, [](int x, int y) {
    return Rgb((x * 4) & 255, (y * 5 + x) & 255, (x * y) & 255);
  }));
  auto same = [](MOXHANDLE a, MOXHANDLE b) {
    tiv::HandleLock la(a), lb(b);
    return MoxMemSize(a) == MoxMemSize(b) && std::memcmp(la.get(), lb.get(), MoxMemSize(a)) == 0;
  };
  Owned nearest(tiv::MapAdaptive256(src.get(), 0)), diffused(tiv::MapAdaptive256(src.get(), 1)),
      ordered(tiv::MapAdaptive256(src.get(), 2)), diffused6(tiv::MapAdaptive256(src.get(), 100));
  ASSERT_TRUE(nearest.get() && diffused.get() && ordered.get() && diffused6.get());
  // The image tells the modes apart, so the comparisons below mean something.
  ASSERT_FALSE(same(diffused.get(), nearest.get()));
  ASSERT_FALSE(same(diffused.get(), ordered.get()));
  ASSERT_FALSE(same(diffused.get(), diffused6.get()));
  // Below 100 every code but 0 and 2 diffuses at 5 bits; from 100 on the
  // code less 99 is the mode at 6 bits.
  for (auto [code, expect] :
       {std::pair{-1, diffused.get()}, std::pair{3, diffused.get()}, std::pair{99, diffused.get()},
        std::pair{102, diffused6.get()}, std::pair{199, diffused6.get()}}) {
    Owned r(tiv::MapAdaptive256(src.get(), code));
    ASSERT_NE(r.get(), 0u) << code;
    EXPECT_TRUE(same(r.get(), expect)) << code;
  }
}

// Photos have more colours than either palette holds, so they go through the
// median cut; its results are pinned by checksum (recorded before images with
// few colours were given their exact palettes).
TEST_F(PaletteTest, PhotosKeepTheirMedianCutResults) {
  const struct {
    const char *file;
    int entries, code;
    uint32_t size, crc;
  } cases[] = {
      {"bmp/pillow__hopper.bmp", 256, 0, 17448, 0xa97cdf57u},
      {"bmp/pillow__hopper.bmp", 256, 1, 17448, 0xb3417a6au},
      {"bmp/pillow__hopper.bmp", 256, 2, 17448, 0xf4e432e7u},
      {"bmp/pillow__hopper.bmp", 256, 100, 17448, 0x4f9ffc36u},
      {"bmp/pillow__hopper.bmp", 256, 101, 17448, 0xbd40d0dbu},
      {"bmp/pillow__hopper.bmp", 16, 0, 8296, 0x84300807u},
      {"bmp/pillow__hopper.bmp", 16, 1, 8296, 0x39911c6cu},
      {"bmp/pillow__hopper.bmp", 16, 2, 8296, 0xb37e81b8u},
      {"bmp/pillow__hopper_emboss_more.bmp", 256, 0, 17448, 0xb10a14bbu},
      {"bmp/pillow__hopper_emboss_more.bmp", 256, 1, 17448, 0x52d61b26u},
      {"bmp/pillow__hopper_emboss_more.bmp", 256, 2, 17448, 0x1e284f92u},
      {"bmp/pillow__hopper_emboss_more.bmp", 256, 100, 17448, 0xca0ec6dbu},
      {"bmp/pillow__hopper_emboss_more.bmp", 256, 101, 17448, 0x00d5d8d3u},
      {"bmp/pillow__hopper_emboss_more.bmp", 16, 0, 8296, 0x131028f9u},
      {"bmp/pillow__hopper_emboss_more.bmp", 16, 1, 8296, 0x973b876eu},
      {"bmp/pillow__hopper_emboss_more.bmp", 16, 2, 8296, 0x7799d273u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.entries) + " code " + std::to_string(c.code));
    Owned photo(TivLoadBmpFileThumbnail(tt::DataPath(c.file).c_str(), 0, 0));
    ASSERT_EQ(tt::GetInfo(photo.get()).bits, 24);
    Owned r(c.entries == 16 ? tiv::MapAdaptive16(photo.get(), c.code) : tiv::MapAdaptive256(photo.get(), c.code));
    ASSERT_NE(r.get(), 0u);
    tiv::HandleLock lk(r.get());
    ASSERT_EQ(MoxMemSize(r.get()), c.size);
    EXPECT_EQ(crc32(0, static_cast<const Bytef *>(lk.get()), c.size), c.crc);
  }
}

}  // namespace
