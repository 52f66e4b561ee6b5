// Fixed-palette and black-and-white reductions. Expected indices were worked
// out by hand from the rules (levels, thresholds, rounding of the diffused
// errors); rows are given in storage order (row 0 = first stored row).
#include <functional>
#include <string>
#include <vector>

#include "core/internal.h"
#include "pixel/reduce.h"
#include "support/testing.h"

namespace {

using tt::Rows;
using Owned = tiv::OwnedHandle;

// A 24-bit image (0xRRGGBB values) or an 8-bit one (indices) from rows in storage order.
MOXHANDLE FromRows(const Rows &rows, int bits = 24, const std::vector<uint32_t> &palette = {}) {
  // The 3780 given here and in Constant is the value ResultHeadersAndSizes expects back twice in
  // the result headers, so the three places have to change together.
  return tt::FromRows(rows, bits, palette, 3780);
}

MOXHANDLE Constant(int w, int h, uint32_t rgb) {
  return tt::MakeDib(w, h, 24, {}, [&](int, int) { return rgb; }, 3780);
}

// Multiplying by 0x010101 copies v into all three colour bytes: 100 becomes 0x646464. v must lie
// in 0 to 255, since a larger value would carry into the next byte.
uint32_t Grey(int v) { return static_cast<uint32_t>(v * 0x010101); }

// Turns y over against DibPixel's row numbering: in an image 8 rows high, y = 0 reads DibPixel row
// 7 and y = 7 reads row 0. Arguments are x first, then y, which matters for tables that list row
// before column.
uint32_t At(MOXHANDLE dib, int x, int y) { return tt::DibPixel(dib, x, tt::GetInfo(dib).height - 1 - y); }

// Binds kind and code by value, so the returned function stays valid after this call and a case
// table only has to supply the source image. The caller owns the handle it returns.
std::function<MOXHANDLE(MOXHANDLE)> To8(int kind, int code) {
  return [=](MOXHANDLE d) { return tiv::Reduce24To8(d, kind, code); };
}
std::function<MOXHANDLE(MOXHANDLE)> To4(int kind, int code) {
  return [=](MOXHANDLE d) { return tiv::Reduce24To4(d, kind, code); };
}
// Chooses the reducer from the depth of the source at call time, because each of the two refuses
// the other's depth. One Mono(code) therefore serves both the 24-bit and the 8-bit rows of a case
// table.
std::function<MOXHANDLE(MOXHANDLE)> Mono(int code) {
  return [=](MOXHANDLE d) { return tt::GetInfo(d).bits == 8 ? tiv::Reduce8To1(d, code) : tiv::Reduce24To1(d, code); };
}

class ReduceTest : public tt::LeakCheckedTest {};

// The source is plain black and only its existence matters: with these kinds the tables are fixed
// and do not depend on the image.
TEST_F(ReduceTest, FixedColourTables) {
  Owned src(Constant(2, 2, 0));
  Owned c216(tiv::Reduce24To8(src.get(), 1, 0)), c252(tiv::Reduce24To8(src.get(), 2, 0)),
      s16(tiv::Reduce24To4(src.get(), 1, 0));
  ASSERT_TRUE(c216.get() && c252.get() && s16.get());
  struct Case {
    MOXHANDLE dib;
    int index;
    uint32_t rgb;
  };
  // In the 216 table red moves fastest: index = r + 6g + 36b, with levels 51 apart, so 215 = 5 +
  // 30 + 180 is white. The 252 table has seven green levels, giving r + 6g + 42b; green climbs by
  // 42 to 210 and then ends at 255 instead of 252. Entry 41 = 5 + 36 is thus yellow and 42 is the
  // first blue step. Entries past the last colour are black.
  const Case cases[] = {
      {c216.get(), 1, 0x330000},  {c216.get(), 6, 0x003300},  {c216.get(), 36, 0x000033}, {c216.get(), 215, 0xFFFFFF},
      {c216.get(), 216, 0},       {c216.get(), 255, 0},       {c252.get(), 0, 0},         {c252.get(), 6, 0x002A00},
      {c252.get(), 12, 0x005400}, {c252.get(), 18, 0x007E00}, {c252.get(), 24, 0x00A800}, {c252.get(), 30, 0x00D200},
      {c252.get(), 36, 0x00FF00}, {c252.get(), 41, 0xFFFF00}, {c252.get(), 42, 0x000033}, {c252.get(), 251, 0xFFFFFF},
      {c252.get(), 252, 0},       {c252.get(), 255, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(tt::TableEntry(c.dib, c.index), c.rgb) << "entry " << c.index;
  const uint32_t standard[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0x808080,
                                 0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(tt::TableEntry(s16.get(), i), standard[i]) << "standard entry " << i;
}

TEST_F(ReduceTest, ResultHeadersAndSizes) {
  // 5 x 3: 8-bit rows 8 bytes, 4-bit rows 4 bytes, 1-bit rows 4 bytes.
  Owned src24(Constant(5, 3, 0x123456));
  Owned src8(FromRows({{0, 1, 0, 1, 0}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}}, 8, {0, 0xFFFFFF}));
  // A source header claiming a larger header and encoded rows: the results
  // still say what they are, a 40-byte header and plain rows.
  for (MOXHANDLE s : {src24.get(), src8.get()}) {
    // The lock lasts for one pass of the loop, so both sources are unlocked again before the
    // reductions run.
    tiv::HandleLock lk(s);
    lk.header()->biSize = 124;
    lk.header()->biCompression = 1;
  }
  struct Case {
    const char *name;
    MOXHANDLE result;
    int bits;
    uint32_t entries, imageSize, blockSize;
  };
  Owned a(tiv::Reduce24To8(src24.get(), 1, 1)), b(tiv::Reduce24To8(src24.get(), 2, 2)),
      c(tiv::Reduce24To4(src24.get(), 1, 0)), d(tiv::Reduce24To1(src24.get(), 1)), e(tiv::Reduce8To1(src8.get(), 2)),
      f(tiv::Reduce24To8(src24.get(), 0, 1)), g(tiv::Reduce24To4(src24.get(), 0, 2));
  // A block is the rows plus 40 header bytes and 4 bytes per table slot: 40 + 1024 = 1064, 40 + 64
  // = 104, 40 + 8 = 48. The adaptive results report one entry because the flat source has one
  // colour, yet their blocks still have room for the full 256 or 16 slots.
  const Case cases[] = {
      {"cube216", a.get(), 8, 256, 24, 24 + 1064}, {"cube252", b.get(), 8, 256, 24, 24 + 1064},
      {"standard16", c.get(), 4, 16, 12, 12 + 104}, {"mono24", d.get(), 1, 2, 12, 12 + 48},
      {"mono8", e.get(), 1, 2, 12, 12 + 48},       {"adaptive256", f.get(), 8, 1, 24, 24 + 1064},
      {"adaptive16", g.get(), 4, 1, 12, 12 + 104},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.result, 0u);
    EXPECT_EQ(MoxMemSize(k.result), k.blockSize);
    tiv::HandleLock lk(k.result);
    const TivBitmapInfoHeader *bi = lk.header();
    tt::ExpectDibHeader(bi, 5, 3, k.bits, k.imageSize, 3780, 3780, k.entries);
  }
  EXPECT_EQ(tt::TableEntry(d.get(), 0), 0u);
  EXPECT_EQ(tt::TableEntry(d.get(), 1), 0xFFFFFFu);
}

TEST_F(ReduceTest, NearestColour) {
  struct Case {
    int kind;  // 216, 252 or 16
    uint32_t rgb;
    uint32_t index;
  };
  // Cube levels change at 26 for red and blue: 0x191AFF has red 25 (level 0), green 26 (level 1)
  // and blue 255 (level 5), so 0 + 6 + 180 = 186. In the 252 table green changes at 22 and then
  // every 42, so 232 = 22 + 5 x 42 is already level 6, although 210 is closer to it than 255.
  // Distances to the standard colours are sums of absolute component differences: 0xBEC100 is 65 +
  // 62 from yellow and 62 + 65 from dark yellow. 0x400000 lies 64 from both black and dark red and
  // becomes black.
  const Case cases[] = {
      {216, 0x191AFF, 186}, {216, 0x807FE5, 159}, {216, 0x000000, 0},   {216, 0xFFFFFF, 215},
      {252, 0x001500, 0},   {252, 0x001600, 6},   {252, 0x00E700, 30},  {252, 0x00E800, 36},
      {252, 0x191AFF, 216}, {252, 0xFFFFFF, 251},
      // standard 16: mid grey is dark grey, light grey is silver
      {16, 0x808080, 7},    {16, 0xC8C8C8, 8},
      // ties: bright = dark (127) beats dark; dark = silver (96) beats silver; bright = silver (160)
      {16, 0xBEC100, 11},   {16, 0xA0A0A0, 7},    {16, 0xA1A1A1, 8},    {16, 0xFFBF60, 11},
      {16, 0xFFBF61, 8},    {16, 0xBF0000, 1},    {16, 0xC00000, 9},    {16, 0x400000, 0},
  };
  for (const Case &c : cases) {
    Owned src(Constant(3, 1, c.rgb));
    // In the 8-bit reducer kind 1 is the 216-colour cube and kind 2 the 252-colour one; in the
    // 4-bit reducer kind 1 is the standard 16.
    Owned r(c.kind == 16 ? tiv::Reduce24To4(src.get(), 1, 0) : tiv::Reduce24To8(src.get(), c.kind == 216 ? 1 : 2, 0));
    ASSERT_NE(r.get(), 0u);
    EXPECT_EQ(tt::StoredRows(r.get()), Rows(1, std::vector<uint32_t>(3, c.index)))
        << c.kind << " " << std::hex << c.rgb;
  }
}

struct DitherCase {
  const char *name;
  std::function<MOXHANDLE(MOXHANDLE)> reduce;
  Rows source;
  Rows expected;
  int bits = 24;  // 8: indices into `table`
  // Both entries are white so that the lookup shows: a reduction that took the index itself for a
  // grey value would see 0 or 1 and give black.
  std::vector<uint32_t> table = {0xFFFFFF, 0xFFFFFF};
};

// ASSERT_NE returns from this function, so a reduction that yields no handle also ends the cases
// after it in the list; a wrong pixel does not.
void RunDitherCases(const std::vector<DitherCase> &cases) {
  for (const DitherCase &c : cases) {
    SCOPED_TRACE(c.name);
    Owned src(c.bits == 8 ? FromRows(c.source, 8, c.table) : FromRows(c.source));
    Owned r(c.reduce(src.get()));
    ASSERT_NE(r.get(), 0u);
    EXPECT_EQ(tt::StoredRows(r.get()), c.expected);
  }
}

TEST_F(ReduceTest, ErrorDiffusionToFixedPalettes) {
  const uint32_t g127 = Grey(127), g100 = Grey(100);
  // In the first row the whole error moves right: 127 takes level 2 (102) and leaves 25, then 152
  // takes level 3 (153) and leaves -1, then 126 takes level 2. In later rows an inner pixel gets 7
  // parts of the left error and 1, 5 and 3 parts of those above left, above and above right, over
  // 16; the first column gets 5 and 3 parts over 8. In "below 0", clamping -25 to 0 would leave
  // the third pixel at 26, level 1. For standard16 the components go only to 0 or 255: 100 gives
  // 0, 200 gives 15, and the error -55 leaves 45, which gives 0.
  RunDitherCases({
      // levels 2,3,2 / 3,3,2 of the cube; a grey index is 43 x level
      {"cube216 grey", To8(1, 1), {{g127, g127, g127}, {g127, g127, g127}}, {{86, 129, 86}, {129, 129, 86}}},
      {"cube216 components", To8(1, 1), {{0x7F00FF, 0x7F00FF, 0x7F00FF}, {0x7F00FF, 0x7F00FF, 0x7F00FF}},
       {{182, 183, 182}, {183, 183, 182}}},
      // one column: 5/8 of the error above, nothing from the right
      {"cube216 one column", To8(1, 1), {{g127}, {g127}, {g127}}, {{86}, {129}, {86}}},
      // adjusted values are not clamped: -25 and 280 carry their whole error
      {"cube216 below 0", To8(1, 1), {{Grey(26), 0, Grey(26)}}, {{43, 0, 0}}},
      {"cube216 above 255", To8(1, 1), {{Grey(229), Grey(255), Grey(229)}}, {{172, 215, 215}}},
      {"cube252 green", To8(2, 1), {{0x001500, 0x001500, 0x001500}}, {{0, 6, 0}}},
      {"standard16 corners", To4(1, 1), {{g100, g100, g100}, {g100, g100, g100}}, {{0, 15, 0}, {15, 0, 15}}},
      // errors 1, -3 above: the first column gets 26 + RD(5 - 9, 8) = 26 - 1 = 25,
      // level 0 (a truncating or floor-shift rounding would give 26, level 1)
      {"cube216 first column rounds half away", To8(1, 1), {{Grey(1), Grey(47)}, {Grey(26), 0}}, {{0, 43}, {0, 0}}},
      // errors 7, -3, 0 above, 0 to the left: 26 + RD(7 - 15, 16) = 26 - 1 = 25
      {"cube216 inner rounds half away", To8(1, 1), {{Grey(7), Grey(41), Grey(3)}, {Grey(48), Grey(26), 0}},
       {{0, 43, 0}, {43, 0, 0}}},
  });
}

// Each image is one flat colour, so differences between positions come from the dither matrix
// alone.
TEST_F(ReduceTest, OrderedDitherToFixedPalettes) {
  struct Case {
    const char *name;
    int kind;
    uint32_t rgb;
    int x, y;
    uint32_t index;
  };
  // Index 44 is 2 + 6 + 36, 8 is 2 + 6 and 7 is 1 + 6. Green 51 is exactly level 1 and stays
  // there, while red 100, just under level 2, and blue 26, about half a step, drop a level at some
  // positions. In the 16-colour cases red and green are each switched fully on or off: 11 has
  // both, 9 only red, 0 neither.
  const Case cases[] = {
      {"216", 216, 0x64331A, 0, 0, 44}, {"216", 216, 0x64331A, 1, 0, 44}, {"216", 216, 0x64331A, 3, 0, 8},
      {"216", 216, 0x64331A, 0, 7, 7},  {"252", 252, 0x002900, 0, 0, 6},  {"252", 252, 0x002900, 0, 7, 0},
      // green 255 would rise to level 7 under small matrix values: clamped to 6
      {"252 clamp", 252, 0x00FF00, 0, 0, 36}, {"252 clamp", 252, 0x00FF00, 0, 7, 36},
      {"16", 16, 0xC88000, 0, 0, 11},   {"16", 16, 0xC88000, 1, 0, 11},   {"16", 16, 0xC88000, 3, 0, 9},
      {"16", 16, 0xC88000, 0, 1, 9},    {"16", 16, 0xC88000, 0, 7, 0},
  };
  for (const Case &c : cases) {
    Owned src(Constant(8, 8, c.rgb));
    Owned r(c.kind == 16 ? tiv::Reduce24To4(src.get(), 1, 2) : tiv::Reduce24To8(src.get(), c.kind == 216 ? 1 : 2, 2));
    ASSERT_NE(r.get(), 0u);
    EXPECT_EQ(At(r.get(), c.x, c.y), c.index) << c.name << " at " << c.x << "," << c.y;
  }
}

// Pure white and black are exact table colours, so no method may scatter other pixels into them.
// Ordered dithering must not push white above the top level, and diffusion has no error to pass
// on.
TEST_F(ReduceTest, WhiteAndBlackUnderEveryMethod) {
  for (int code = 0; code <= 2; ++code)
    for (uint32_t rgb : {0xFFFFFFu, 0u}) {
      Owned src(Constant(5, 3, rgb));
      Owned a(tiv::Reduce24To8(src.get(), 1, code)), b(tiv::Reduce24To8(src.get(), 2, code));
      ASSERT_TRUE(a.get() && b.get());
      EXPECT_EQ(tt::StoredRows(a.get()), Rows(3, std::vector<uint32_t>(5, rgb ? 215 : 0))) << "216 code " << code;
      EXPECT_EQ(tt::StoredRows(b.get()), Rows(3, std::vector<uint32_t>(5, rgb ? 251 : 0))) << "252 code " << code;
    }
}

TEST_F(ReduceTest, BlackAndWhite) {
  const uint32_t g100 = Grey(100), g128 = Grey(128);
  std::vector<uint32_t> row128(8, g128);
  // Mono diffusion differs from the palette kind: the right neighbour gets a quarter of the error,
  // so in the first row 100 and 100 + 25 are black and 100 + 31 = 131 is white. Values are also
  // clamped here; an unclamped 286 would lift the 125 after it over the threshold of 128. Ordered
  // output is white where the matrix value is below T. An unknown code still returns an image, all
  // zero bits, whereas the palette reducers refuse one.
  RunDitherCases({
      // luminances 127, 128, 76 (red), 150 (green)
      {"threshold", Mono(0), {{Grey(127), g128, 0xFF0000, 0x00FF00}}, {{0, 1, 0, 1}}},
      {"diffusion", Mono(1), {{g100, g100, g100}, {g100, g100, g100}}, {{0, 0, 1}, {0, 1, 0}}},
      // 141 + floor(-54 / 4) = 127: black (a truncating shift would give 128)
      {"diffusion floor", Mono(1), {{Grey(200), Grey(141)}}, {{1, 0}}},
      // 255 + 31 is clamped to 255, so no error reaches the third pixel
      {"diffusion clamp", Mono(1), {{Grey(127), Grey(255), Grey(125)}}, {{0, 1, 0}}},
      // T[128] = 33 against matrix values 0, 32, 8, 40 and 48, 16, 56, 24
      {"ordered", Mono(3), {{g128, g128, g128, g128}, {g128, g128, g128, g128}}, {{1, 1, 1, 0}, {0, 1, 0, 1}}},
      {"other code", Mono(7), {{0xFFFFFF, 0xFFFFFF}}, {{0, 0}}},
      // 8-bit sources use their table: both entries white
      {"8 threshold", Mono(0), {{0, 1, 0}}, {{1, 1, 1}}, 8},
      {"8 diffusion", Mono(1), {{1, 0, 1}, {0, 0, 1}}, {{1, 1, 1}, {1, 1, 1}}, 8},
      {"8 dots", Mono(2), {{0, 1, 0}}, {{1, 1, 1}}, 8},
      {"8 ordered", Mono(3), {{1, 1, 0}}, {{1, 1, 1}}, 8},
      // an index past the table has no colour: black
      {"8 past table", Mono(0), {{0, 5, 1}}, {{1, 0, 1}}, 8},
      {"8 other code", Mono(9), {{0, 1}}, {{0, 0}}, 8},
      // blue has luminance 29, T[29] = 7: white only under matrix values 0 and 2
      {"8 blue ordered", Mono(3), {{1, 1, 1, 1, 1}}, {{1, 0, 0, 0, 1}}, 8, {0xFFFFFF, 0x0000FF}},
      {"24 blue ordered", Mono(3), {{0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF}}, {{1, 0, 0, 0, 1}}},
  });
}

TEST_F(ReduceTest, DotDiffusion) {
  Owned block(Constant(8, 8, Grey(100)));
  Owned r(tiv::Reduce24To1(block.get(), 2));
  ASSERT_NE(r.get(), 0u);
  // The first nine positions in class order: (row, column) -> white.
  struct Visit {
    int row, col;
    uint32_t white;
  };
  // The first pixel visited, (6,1), has received no error, so 100 turns black. Its neighbours
  // (6,2) and (5,1) come later and turn white with what it passed on. A change to the visiting
  // order or to the shares shows up in this list.
  const Visit visits[] = {{6, 1, 0}, {2, 5, 0}, {2, 6, 1}, {6, 2, 1}, {5, 1, 1},
                          {1, 5, 1}, {5, 2, 0}, {1, 6, 0}, {7, 2, 0}};
  for (const Visit &v : visits) EXPECT_EQ(At(r.get(), v.col, v.row), v.white) << v.row << "," << v.col;

  // 10 x 3: both blocks repeat the last row and column, so with a flat image
  // each is the full block again, and the second byte of each row carries all
  // eight bits of the repeated pixels.
  Owned partial(Constant(10, 3, Grey(100)));
  Owned p(tiv::Reduce24To1(partial.get(), 2));
  ASSERT_NE(p.get(), 0u);
  // Both images have 4-byte rows, since 8 and 10 pixels need one and two bytes and are padded to
  // four. Rows therefore start at 48 + 4y in each, after 40 header bytes and two table entries.
  tiv::HandleLock full(r.get()), part(p.get());
  for (int y = 0; y < 3; ++y) {
    uint8_t expect = full.bytes()[48 + 4 * y];
    EXPECT_EQ(part.bytes()[48 + 4 * y], expect) << "row " << y;
    EXPECT_EQ(part.bytes()[48 + 4 * y + 1], expect) << "row " << y;
  }
}

TEST_F(ReduceTest, PackingOfPartialBytes) {
  // 10 white pixels: 0xFF then 0xC0; 3 pixels at 4 bits share two bytes.
  Owned white(Constant(10, 1, 0xFFFFFF));
  Owned mono(tiv::Reduce24To1(white.get(), 0));
  Owned sixteen(tiv::Reduce24To4(white.get(), 1, 0));
  ASSERT_TRUE(mono.get() && sixteen.get());
  tiv::HandleLock m(mono.get()), s(sixteen.get());
  // The leftmost pixel is the highest bit, so the last two of the ten pixels give 0xC0 with the
  // six spare bits clear; the padding byte after them is zero too.
  EXPECT_EQ(m.bytes()[48], 0xFF);
  EXPECT_EQ(m.bytes()[49], 0xC0);
  EXPECT_EQ(m.bytes()[50], 0x00);
  Owned three(FromRows({{0xFFFFFF, 0, 0xFF0000}}));
  Owned t(tiv::Reduce24To4(three.get(), 1, 0));
  tiv::HandleLock tl(t.get());
  // Pixels follow the 40 + 64 bytes of header and table. White 15 and black 0 form 0xF0 with the
  // left pixel in the high half; red 9 stands alone as 0x90 with a clear low half.
  EXPECT_EQ(tl.bytes()[104], 0xF0);
  EXPECT_EQ(tl.bytes()[105], 0x90);
  EXPECT_EQ(tl.bytes()[106], 0x00);
}

TEST_F(ReduceTest, RefusedInputLeavesLastErrorAlone) {
  Owned s24(Constant(4, 2, 0x808080));
  Owned s8(FromRows({{0, 1}}, 8, {0, 0xFFFFFF}));
  Owned s4(tt::MakeDib(2, 2, 4, std::vector<uint32_t>(16, 0), [](int, int) { return 1u; }));
  Owned negative(Constant(4, 2, 0));
  {
    tiv::HandleLock lk(negative.get());
    lk.header()->biHeight = -2;  // top-down rows are not taken
  }
  Owned shortBlock(Constant(4, 2, 0));
  {
    tiv::HandleLock lk(shortBlock.get());
    // Rows of 4 pixels take 12 bytes, so the block holds 24 bytes of pixels while the header now
    // asks for 36.
    lk.header()->biHeight = 3;  // claims more rows than the block holds
  }
  struct Case {
    const char *name;
    std::function<MOXHANDLE()> op;
  };
  // Which codes are valid depends on kind and depth: the 216, 252 and standard tables and the
  // adaptive 16 refuse codes outside 0 to 2, while the adaptive 256 is also run with 100 and 101
  // further down. Kind 2 exists at 8 bits but is refused at 4.
  const Case cases[] = {
      {"null 8", [] { return tiv::Reduce24To8(0, 1, 0); }},
      {"null 1", [] { return tiv::Reduce8To1(0, 0); }},
      {"8-bit to 8", [&] { return tiv::Reduce24To8(s8.get(), 1, 0); }},
      {"8-bit adaptive", [&] { return tiv::Reduce24To8(s8.get(), 0, 1); }},
      {"8-bit to 4", [&] { return tiv::Reduce24To4(s8.get(), 1, 0); }},
      {"8-bit to 1 as 24", [&] { return tiv::Reduce24To1(s8.get(), 0); }},
      {"24-bit to 1 as 8", [&] { return tiv::Reduce8To1(s24.get(), 0); }},
      {"4-bit", [&] { return tiv::Reduce24To1(s4.get(), 0); }},
      {"kind 4", [&] { return tiv::Reduce24To8(s24.get(), 4, 0); }},
      {"kind 3 code 100", [&] { return tiv::Reduce24To8(s24.get(), 3, 100); }},
      {"kind 3 code 3 at 4 bits", [&] { return tiv::Reduce24To4(s24.get(), 3, 3); }},
      {"kind 3 of an 8-bit image", [&] { return tiv::Reduce24To8(s8.get(), 3, 1); }},
      {"kind -1", [&] { return tiv::Reduce24To8(s24.get(), -1, 0); }},
      {"kind 2 at 4 bits", [&] { return tiv::Reduce24To4(s24.get(), 2, 0); }},
      {"cube code 7", [&] { return tiv::Reduce24To8(s24.get(), 1, 7); }},
      {"cube252 code -1", [&] { return tiv::Reduce24To8(s24.get(), 2, -1); }},
      {"standard16 code 3", [&] { return tiv::Reduce24To4(s24.get(), 1, 3); }},
      {"adaptive16 code 3", [&] { return tiv::Reduce24To4(s24.get(), 0, 3); }},
      {"negative height", [&] { return tiv::Reduce24To8(negative.get(), 1, 0); }},
      {"negative height mono", [&] { return tiv::Reduce24To1(negative.get(), 2); }},
      {"negative height adaptive", [&] { return tiv::MapAdaptive256(negative.get(), 1); }},
      {"short block", [&] { return tiv::Reduce24To8(shortBlock.get(), 2, 1); }},
      {"short block adaptive", [&] { return tiv::MapAdaptive16(shortBlock.get(), 1); }},
  };
  for (const Case &c : cases) {
    // A nonzero mark set before each call reveals both a reducer that records an error of its own
    // and one that resets the value to 0.
    TivSetLastError(7);
    MOXHANDLE r = c.op();
    EXPECT_EQ(r, 0u) << c.name;
    // Frees a handle that should not have been returned, so that a failed case does not leak as
    // well.
    if (r) MoxMemFree(r);
    EXPECT_EQ(TivGetLastError(), 7) << c.name;
  }
  // Clears the mark so that 7 does not stay behind for later tests.
  TivSetLastError(0);
}

// A width or height of zero is not refused, unlike a negative height. The result has no pixel
// bytes, so its size is just the header and the full table, also for the adaptive kinds, which
// find no colours to choose from.
TEST_F(ReduceTest, EmptyImagesGiveHeaderAndTable) {
  struct Case {
    const char *name;
    std::function<MOXHANDLE(MOXHANDLE)> op;
    uint32_t size;
  };
  const Case cases[] = {
      {"216", To8(1, 1), 1064}, {"252", To8(2, 2), 1064}, {"16", To4(1, 1), 104},
      {"adaptive 256", To8(0, 1), 1064}, {"adaptive 16", To4(0, 2), 104},
      {"mono diffusion", Mono(1), 48}, {"mono dots", Mono(2), 48},
  };
  for (auto [w, h] : {std::pair{0, 3}, std::pair{4, 0}}) {
    Owned src(Constant(w, h, 0xFFFFFF));
    for (const Case &c : cases) {
      Owned r(c.op(src.get()));
      ASSERT_NE(r.get(), 0u) << c.name;
      EXPECT_EQ(MoxMemSize(r.get()), c.size) << c.name;
      EXPECT_EQ(tt::GetInfo(r.get()).width, w);
      EXPECT_EQ(tt::GetInfo(r.get()).height, h);
    }
  }
}

TEST_F(ReduceTest, OutOfMemoryAtEveryAllocation) {
  // The gradient has more than 16 different colours, so the adaptive 16-colour reduction cannot
  // simply take each colour over as it is.
  Owned s24(
      tt::MakeDib(13, 9, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 0x130A07 + y * 0x071520); }));
  Owned s8(FromRows({{0, 1, 1}, {1, 0, 0}}, 8, {0x102030, 0xF0E0D0}));
  // Each case holds a callable, not a finished result, so the walk decides when the reduction and
  // its allocations happen.
  struct Case {
    const char *name;
    std::function<MOXHANDLE()> op;
  };
  std::vector<Case> cases;
  for (int code = 0; code <= 2; ++code) {
    // code is captured by copy because the calls run after this loop has ended; a reference to it
    // would dangle. The source handles may be captured by reference, as they live until the end of
    // the test.
    cases.push_back({"216", [&, code] { return tiv::Reduce24To8(s24.get(), 1, code); }});
    cases.push_back({"252", [&, code] { return tiv::Reduce24To8(s24.get(), 2, code); }});
    cases.push_back({"16", [&, code] { return tiv::Reduce24To4(s24.get(), 1, code); }});
    cases.push_back({"adaptive 16", [&, code] { return tiv::Reduce24To4(s24.get(), 0, code); }});
  }
  for (int code : {0, 1, 2, 100, 101})
    cases.push_back({"adaptive 256", [&, code] { return tiv::Reduce24To8(s24.get(), 0, code); }});
  // Code 4 belongs to no method, but the mono reducers still build an image for such a code, so
  // its allocations are walked as well.
  for (int code = 0; code <= 4; ++code) {
    cases.push_back({"mono 24", [&, code] { return tiv::Reduce24To1(s24.get(), code); }});
    cases.push_back({"mono 8", [&, code] { return tiv::Reduce8To1(s8.get(), code); }});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tt::WalkDibAllocationFailures(c.op);
  }
  TivSetLastError(0);
}

}  // namespace
