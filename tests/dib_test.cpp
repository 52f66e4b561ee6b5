// Blank images, classification, grey tests and the depth expansions.
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "pixel/dib.h"
#include "platform/memory.h"
#include "support/testing.h"

namespace {

using DibTest = tt::LeakCheckedTest;
using tiv::HandleLock;

// The fill is read with red in the low byte: 0x000000FF gives the bytes 0, 0, 0xFF, which is red
// in a DIB's blue, green, red order. The palettes and DibColor values in these tests keep red in
// the high byte instead.
TEST_F(DibTest, CreateBlankDibLayoutAndFill) {
  MOXHANDLE h = tiv::CreateBlankDib(3, 2, 24, 3780, 0x000000FF);
  ASSERT_NE(h, 0u);
  {
    HandleLock lk(h);
    const auto *bi = lk.header();
    EXPECT_EQ(bi->biSize, 40u);
    // Three pixels take 9 bytes, padded to a 12-byte row; two rows make 24.
    EXPECT_EQ(bi->biSizeImage, 24u);
    EXPECT_EQ(bi->biXPelsPerMeter, 3780);
    EXPECT_EQ(bi->biYPelsPerMeter, 3780);
    EXPECT_EQ(bi->biClrUsed, 0u);
    const uint8_t row[12] = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
    EXPECT_EQ(std::memcmp(lk.bytes() + 40, row, 12), 0);
    EXPECT_EQ(std::memcmp(lk.bytes() + 52, row, 12), 0);
  }
  MoxMemFree(h);

  struct Case {
    uint32_t fill;
    uint8_t pixel;
  } grey8[] = {{0x00808080, 0x80}, {0x000000FF, 76}, {0x0000FF00, 150}, {0x00FF0000, 29}};
  // At 8 bits the fill becomes a grey level, so pure red, green and blue give 76, 150 and 29, and
  // an even grey keeps its value.
  for (auto c : grey8) {
    h = tiv::CreateBlankDib(4, 1, 8, 0, c.fill);
    HandleLock lk(h);
    EXPECT_EQ(lk.header()->biClrUsed, 256u);
    EXPECT_TRUE(tiv::IsGreyRamp(tiv::DibColors(lk.get())));
    // The pixels start after the 40-byte header and 256 table entries of four bytes.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lk.bytes()[40 + 1024 + i], c.pixel) << std::hex << c.fill;
    // The lock would otherwise last to the end of the loop body, past the free.
    lk.reset();
    MoxMemFree(h);
  }

  // At 1 bit even the dark fill 0x10 sets the pixel bits. Nine pixels need two bytes, padded to
  // four, and they start at 48, after the header and two table entries.
  h = tiv::CreateBlankDib(9, 1, 1, 0, 0x10);
  {
    HandleLock lk(h);
    EXPECT_EQ(lk.header()->biClrUsed, 2u);
    EXPECT_EQ(lk.bytes()[48], 0xFF);
    EXPECT_EQ(lk.bytes()[48 + 3], 0xFF);  // padding too
  }
  MoxMemFree(h);

  EXPECT_EQ(tiv::CreateBlankDib(0, 5, 24, 0, 0), 0u);
  EXPECT_EQ(tiv::CreateBlankDib(5, 5, 4, 0, 0), 0u);
  // A row is 300000 bytes, so the rows alone come to 30,000,000,000 bytes, more than 32 bits can
  // count.
  EXPECT_EQ(tiv::CreateBlankDib(100000, 100000, 24, 0, 0), 0u);  // overflows a block
  EXPECT_EQ(TivGetLastError(), -4);
}

TEST_F(DibTest, AllocationFailureSetsLastError) {
  tiv::OwnedHandle src(tt::MakeDib(2, 2, 8, {0, 0xFFFFFF}, [](int x, int) { return x; }));
  // Clearing the error first proves that the -4 below comes from the expansion. The failure is
  // armed only once the source exists, so that building it is not what fails.
  TivSetLastError(0);
  tiv_test::FailAllocAfter(1);
  EXPECT_EQ(tiv::Expand8To24(src.get()), 0u);
  EXPECT_EQ(TivGetLastError(), -4);
}

TEST_F(DibTest, Classify) {
  // A grey ramp one entry short of 256 must not count as the full grey kind: it classifies as 3,
  // not 1.
  std::vector<uint32_t> ramp(256), ramp255(255);
  for (int i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  for (int i = 0; i < 255; ++i) ramp255[i] = i * 0x010101u;
  auto zero = [](int, int) { return 0u; };
  struct Case {
    int bits;
    std::vector<uint32_t> pal;
    int kind;
  } cases[] = {{8, ramp, 1}, {8, ramp255, 3}, {24, {}, 2}, {4, std::vector<uint32_t>(16), 4}, {1, {0, 0xFFFFFF}, 5}};
  for (auto &c : cases) {
    MOXHANDLE h = tt::MakeDib(3, 3, c.bits, c.pal, zero);
    EXPECT_EQ(tiv::ClassifyDib(h), c.kind) << c.bits << " bits, " << c.pal.size() << " entries";
    MoxMemFree(h);
  }
  MOXHANDLE h = tt::MakeDib(3, 3, 24, {}, zero);
  // Only the depth field of one 24-bit block is rewritten, so the kind has to follow biBitCount;
  // the unknown depth 2 gives 0.
  for (auto [bits, kind] : {std::pair{16, 6}, {32, 8}, {0, 7}, {2, 0}}) {
    HandleLock(h).header()->biBitCount = static_cast<uint16_t>(bits);
    EXPECT_EQ(tiv::ClassifyDib(h), kind) << bits;
  }
  MoxMemFree(h);
  EXPECT_EQ(tiv::ClassifyDib(0), 0);
  // A value that was never allocated must be turned down just as the null handle is.
  EXPECT_EQ(tiv::ClassifyDib(0x12345678), 0);
}

TEST_F(DibTest, GreyPaletteTests) {
  auto zero = [](int, int) { return 0u; };
  MOXHANDLE mono = tt::MakeDib(2, 2, 1, {0x000000, 0x808080}, zero);
  MOXHANDLE monoRed = tt::MakeDib(2, 2, 1, {0xFF0000, 0xFFFFFF}, zero);
  std::vector<uint32_t> g16(16), c16(16);
  for (int i = 0; i < 16; ++i) g16[i] = c16[i] = i * 0x111111u;
  // Only the last entry is coloured, so a check that stops before entry 15 would wrongly pass this
  // table.
  c16[15] = 0x00FF00;
  MOXHANDLE grey16 = tt::MakeDib(2, 2, 4, g16, zero);
  MOXHANDLE colour16 = tt::MakeDib(2, 2, 4, c16, zero);
  EXPECT_EQ(tiv::HasGreyMonoPalette(mono), 1);
  EXPECT_EQ(tiv::HasGreyMonoPalette(monoRed), 0);
  EXPECT_EQ(tiv::HasGreyPalette16(grey16), 1);
  EXPECT_EQ(tiv::HasGreyPalette16(colour16), 0);
  EXPECT_EQ(tiv::HasGreyPalette16(0), 0);
  for (MOXHANDLE h : {mono, monoRed, grey16, colour16}) MoxMemFree(h);
}

TEST_F(DibTest, IndexedExpansions) {
  // 1 bit: red / white table, levels 76 and 255; odd width skips the unused bits.
  MOXHANDLE one = tt::MakeDib(9, 2, 1, {0xFF0000, 0xFFFFFF}, [](int x, int y) { return (x + y) & 1; }, 2835);
  tiv::OwnedHandle grey(tiv::Expand1ToGrey8(one)), rgb(tiv::Expand1To24(one));
  ASSERT_TRUE(grey && rgb);
  EXPECT_EQ(tiv::ClassifyDib(grey.get()), 1);
  // The two results are read on different rows. Pixel (x, 0) has index x & 1 and pixel (x, 1) the
  // opposite, so the expected colours swap between the two lines.
  for (int x = 0; x < 9; ++x) {
    EXPECT_EQ(tt::DibPixel(grey.get(), x, 0), (x & 1) ? 255u : 76u);
    EXPECT_EQ(tt::DibColor(rgb.get(), x, 1), (x & 1) ? 0xFF0000u : 0xFFFFFFu);
  }
  {
    HandleLock lk(rgb.get());
    EXPECT_EQ(lk.header()->biXPelsPerMeter, 2835);
    EXPECT_EQ(lk.header()->biYPelsPerMeter, 2835);
  }
  MoxMemFree(one);

  // 4 bit with a short table (GIF frames carry 4 or 8 entries): indices past
  // the table are black, not pixel bytes read as colours.
  MOXHANDLE shortTable = tt::MakeDib(3, 1, 4, {0x112233, 0x445566, 0x778899, 0xAABBCC}, [](int x, int) { return x == 1 ? 9u : 3u; });
  tiv::OwnedHandle short24(tiv::Expand4To24(shortTable));
  EXPECT_EQ(tt::DibColor(short24.get(), 0, 0), 0xAABBCCu);
  EXPECT_EQ(tt::DibColor(short24.get(), 1, 0), 0u);
  MoxMemFree(shortTable);

  // 4 bit with a full table; odd last nibble skipped.
  std::vector<uint32_t> pal(16);
  // Red and blue differ in the entries used, so swapped channels would show: entry 15 is 0xF0F00F.
  for (int i = 0; i < 16; ++i) pal[i] = (i * 16) << 16 | (255 - i) << 8 | i;
  MOXHANDLE four = tt::MakeDib(5, 1, 4, pal, [](int x, int) { return 15 - x; });
  tiv::OwnedHandle four24(tiv::Expand4To24(four)), fourGrey(tiv::Expand4ToGrey8(four));
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(tt::DibColor(four24.get(), x, 0), pal[15 - x]);
    uint32_t c = pal[15 - x];
    EXPECT_EQ(tt::DibPixel(fourGrey.get(), x, 0), static_cast<uint32_t>(tiv::GreyLevel(c >> 16, (c >> 8) & 255, c & 255)));
  }
  MoxMemFree(four);

  // 8 bit with 16 entries: index 200 gives black.
  MOXHANDLE eight = tt::MakeDib(2, 1, 8, std::vector<uint32_t>(16, 0x123456), [](int x, int) { return x ? 200u : 3u; });
  tiv::OwnedHandle eight24(tiv::Expand8To24(eight));
  EXPECT_EQ(tt::DibColor(eight24.get(), 0, 0), 0x123456u);
  EXPECT_EQ(tt::DibColor(eight24.get(), 1, 0), 0u);
  // A header promising more rows than the block holds is refused.
  {
    HandleLock lk(eight);
    lk.header()->biHeight = 1000;
  }
  EXPECT_EQ(tiv::Expand8To24(eight), 0u);
  {
    // The true height is put back so that the refusals below come from the depth and not from the
    // missing rows.
    HandleLock lk(eight);
    lk.header()->biHeight = 1;
  }
  // Wrong input depth gives none.
  EXPECT_EQ(tiv::Expand4To24(eight), 0u);
  EXPECT_EQ(tiv::Expand1To24(eight), 0u);
  EXPECT_EQ(tiv::Expand16To24(eight), 0u);
  MoxMemFree(eight);
}

// Builds a one-row 16-bit image, which the caller frees. With masks, compression is 3 and three
// 32-bit masks stand between header and pixels, moving the pixels from offset 40 to 52; biSize
// stays 40 either way.
MOXHANDLE Make16(const std::vector<uint16_t> &px, const uint32_t *masks) {
  uint32_t extra = masks ? 12 : 0;
  uint32_t row = tiv::DibRowSizeUnchecked(static_cast<int>(px.size()), 16);
  MOXHANDLE h = MoxMemAlloc(0x42, 40 + extra + row);
  HandleLock lk(h);
  auto *bi = lk.header();
  bi->biSize = 40;
  bi->biWidth = static_cast<int>(px.size());
  bi->biHeight = 1;
  bi->biPlanes = 1;
  bi->biBitCount = 16;
  bi->biCompression = masks ? 3 : 0;
  if (masks)
    for (int i = 0; i < 3; ++i) tiv::PutLe32(lk.bytes() + 40 + 4 * i, masks[i]);
  for (size_t i = 0; i < px.size(); ++i) tiv::PutLe16(lk.bytes() + 40 + extra + 2 * i, px[i]);
  return h;
}

// Expanding inside the image's own block gives the header, table, rows and
// block size the copying expansion gives: every depth, grey and colour,
// short tables with indices past them, widths around the byte and word
// edges; a large image (its block remapped, not copied) holds no second
// image meanwhile.
TEST_F(DibTest, ExpansionsInPlaceMatchTheCopies) {
  struct Kind {
    int bits;
    bool grey;
    MOXHANDLE (*copy)(MOXHANDLE);
  } kinds[] = {{1, true, tiv::Expand1ToGrey8}, {1, false, tiv::Expand1To24}, {4, true, tiv::Expand4ToGrey8},
               {4, false, tiv::Expand4To24},   {8, false, tiv::Expand8To24}};
  // The closing {0, 0} is no real size but the mark for the large case.
  const int sides[][2] = {{1, 1}, {1, 300}, {3, 50}, {7, 9}, {8, 8}, {9, 700}, {33, 17}, {250, 3}, {0, 0}};
  for (const Kind &k : kinds) {
    for (const auto &side : sides) {
      // Last, a source just past 2 MiB: a block of its own mapping, which
      // grows by moving its pages (1200 bytes a row, 1800 rows).
      const bool large = side[0] == 0;
      // Dividing by the depth keeps the row at 1200 bytes for every kind: 9600, 2400 or 1200
      // pixels. The rows total 2,160,000 bytes, just over the 2,097,152 asserted below.
      const int w = large ? 9600 / k.bits : side[0], h = large ? 1800 : side[1];
      // Each size runs with a full table and a short one; the pixel pattern takes indices up to
      // the full range, so it can reach past the short table.
      for (uint32_t used : {1u << k.bits, k.bits == 1 ? 1u : 5u}) {
        if (large && used != (1u << k.bits)) continue;
        SCOPED_TRACE(std::to_string(k.bits) + (k.grey ? " grey " : " colour ") + std::to_string(w) + "x" +
                     std::to_string(h) + " table " + std::to_string(used));
        std::vector<uint32_t> table;
        for (uint32_t i = 0; i < used; ++i) table.push_back(k.grey ? i * 0x111111u : (i * 0x9E3779u) & 0xFFFFFF);
        MOXHANDLE src = tt::MakeDib(w, h, k.bits, table, [&](int x, int y) {
          return static_cast<uint32_t>((x * 7 + y * 13 + x * y) % (1 << k.bits));
        });
        ASSERT_NE(src, 0u);
        if (large) {
          ASSERT_GT(MoxMemSize(src), 2u << 20);
        }
        // The reference copy must be made first, because the expansion in place overwrites the
        // source.
        MOXHANDLE want = k.copy(src);
        ASSERT_NE(want, 0u);
        const uint64_t srcSize = MoxMemSize(src);
        // Resetting after the copy keeps that allocation out of the growth measured from here.
        tiv_test::ResetPeakBytes();
        const uint64_t start = tiv_test::PeakBytes();
        // The call may change the handle through this pointer, so from here on only got is used
        // and freed, never src.
        MOXHANDLE got = src;
        const int r = tiv::ExpandInPlace(&got, k.bits, k.grey);
        if (r == 1) {
          if (large) {
            // For 1 bit to grey the rows grow from 2,160,000 to 17,280,000 bytes. The bound is
            // thus about 15,120,000 plus 64 KiB, which a separate result image would exceed.
            EXPECT_LE(tiv_test::PeakBytes() - start, MoxMemSize(want) - srcSize + 64 * 1024) << "no second image";
          }
          ASSERT_EQ(MoxMemSize(got), MoxMemSize(want));
          EXPECT_EQ(0, std::memcmp(MoxMemLock(got), MoxMemLock(want), MoxMemSize(want)));
          MoxMemUnlock(got);
          MoxMemUnlock(want);
        } else {
          // Left to the copy: only where the result is smaller than the block.
          EXPECT_EQ(r, -1);
          // A 1x1 8-bit image with a full table is such a case: 1024 bytes of table vanish and the
          // pixel row stays at four bytes.
          EXPECT_LT(MoxMemSize(want), srcSize);
          EXPECT_FALSE(large);
        }
        MoxMemFree(got);
        MoxMemFree(want);
      }
    }
  }
}

TEST_F(DibTest, Expand16) {
  // Without masks the fields are five bits each, red highest. The full value 31 widens to (31 <<
  // 3) | (31 >> 2) = 255, so white stays white.
  MOXHANDLE h = Make16({0x7FFF, 0x001F, 0x0421, 0x7C00}, nullptr);
  tiv::OwnedHandle r(tiv::Expand16To24(h));
  ASSERT_TRUE(r);
  EXPECT_EQ(tt::DibColor(r.get(), 0, 0), 0xFFFFFFu);
  EXPECT_EQ(tt::DibColor(r.get(), 1, 0), 0x0000FFu);
  EXPECT_EQ(tt::DibColor(r.get(), 2, 0), 0x080808u);  // c = 1: (1 << 3) | (1 >> 2)
  EXPECT_EQ(tt::DibColor(r.get(), 3, 0), 0xFF0000u);
  MoxMemFree(h);

  const uint32_t m565[3] = {0xF800, 0x07E0, 0x001F};
  h = Make16({0x07E0, 0x0020, 0xF800}, m565);
  r.reset(tiv::Expand16To24(h));
  ASSERT_TRUE(r);
  EXPECT_EQ(tt::DibColor(r.get(), 0, 0), 0x00FF00u);
  EXPECT_EQ(tt::DibColor(r.get(), 1, 0), 0x000400u);  // 6-bit green 1: (1 << 2) | (1 >> 4)
  EXPECT_EQ(tt::DibColor(r.get(), 2, 0), 0xFF0000u);
  MoxMemFree(h);

  // An empty green mask leaves a channel undefined, and the whole expansion is refused.
  const uint32_t zeroMask[3] = {0xF800, 0, 0x001F};
  h = Make16({1}, zeroMask);
  EXPECT_EQ(tiv::Expand16To24(h), 0u);
  MoxMemFree(h);

  struct Case {
    uint32_t mask;
    int shift, scale;
  } cases[] = {{0xF800, 11, 3}, {0x07E0, 5, 2}, {0x001F, 0, 3}, {0x00FF0000, 16, 0}, {0x1, 0, 7}, {0, 0, 0}};
  for (auto c : cases) {
    // Starting at -1 shows up an output that was never written, even for the zero mask, which must
    // give 0 and 0.
    int s = -1, k = -1;
    tiv::MaskShiftAndScale(c.mask, &s, &k);
    // The shift is the position of the mask's lowest set bit and the scale is 8 less its width:
    // 0x07E0 starts at bit 5 and has six bits, giving 5 and 2.
    EXPECT_EQ(s, c.shift) << std::hex << c.mask;
    EXPECT_EQ(k, c.scale) << std::hex << c.mask;
  }
}

TEST_F(DibTest, SizeAndHeaderCopy) {
  MOXHANDLE a = tiv::CreateBlankDib(7, 5, 24, 0, 0);
  MOXHANDLE b = tiv::CreateBlankDib(2, 3, 8, 0, 0);
  int w = 0, h = 0;
  // The height is also the return value, 0 means no image, and the width pointer may be null.
  EXPECT_EQ(tiv::GetDibSize(a, &w, &h), 5);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 5);
  EXPECT_EQ(tiv::GetDibSize(b, nullptr, &h), 3);
  EXPECT_EQ(tiv::GetDibSize(0, &w, &h), 0);
  void *p1 = tiv::CopyDibHeader(a, nullptr);
  void *p2 = tiv::CopyDibHeader(b, nullptr);
  // Without a buffer from the caller, both calls return the same shared storage, so the second
  // overwrites the first and p1 now shows b's header too. A caller that needs to keep a header
  // passes its own 40 bytes.
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(static_cast<TivBitmapInfoHeader *>(p2)->biWidth, 2);
  uint8_t own[40];
  EXPECT_EQ(tiv::CopyDibHeader(a, own), own);
  EXPECT_EQ(reinterpret_cast<TivBitmapInfoHeader *>(own)->biWidth, 7);
  EXPECT_EQ(tiv::CopyDibHeader(0, own), nullptr);
  MoxMemFree(a);
  MoxMemFree(b);
}

}  // namespace
