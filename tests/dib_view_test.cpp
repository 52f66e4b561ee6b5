// The validated DIB view the writers read through: the first fault found in
// check order, where the pixels start under each table rule, and the writers
// on blocks that cannot hold what their header says.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codecs/wbmp.h"
#include "core/dib_view.h"
#include "pixel/dib.h"
#include "support/testing.h"

namespace {

using tiv::DibFault;
using tiv::DibRows;
using tiv::DibRules;
using tiv::DibTable;

// A block of `size` bytes (at least 40) with a header of the given fields.
std::vector<uint8_t> Block(uint64_t size, int32_t w, int32_t h, int bits, uint32_t clrUsed = 0,
                           uint32_t compression = 0, uint32_t sizeImage = 0, uint32_t biSize = 40) {
  std::vector<uint8_t> b(size < 40 ? 40 : size, 0);
  TivBitmapInfoHeader bi{};
  bi.biSize = biSize;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = static_cast<uint16_t>(bits);
  bi.biCompression = compression;
  bi.biSizeImage = sizeImage;
  bi.biClrUsed = clrUsed;
  std::memcpy(b.data(), &bi, 40);
  return b;
}

TEST(DibViewTest, FirstFaultInCheckOrder) {
  DibRules gif;  // the GIF writer's rules
  gif.depths = tiv::DibDepth(1) | tiv::DibDepth(4) | tiv::DibDepth(8);
  gif.exactHeader = true;
  gif.rows = DibRows::kAsRows;
  gif.maxSide = 0xFFFF;
  DibRules plain;
  plain.depths = tiv::DibDepth(24);
  struct Case {
    const char *what;
    std::vector<uint8_t> block;
    uint64_t size;  // block size as told to the check
    const DibRules &rules;
    DibFault fault;
  };
  const Case cases[] = {
      {"header cut short", Block(40, 4, 4, 8), 39, gif, DibFault::kHeader},
      {"depth before header size", Block(200, 4, 4, 24, 0, 0, 0, 12), 200, gif, DibFault::kDepth},
      {"header size other than 40", Block(200, 4, 4, 8, 0, 0, 0, 12), 200, gif, DibFault::kLayout},
      {"compression refused", Block(200, 2, 2, 24, 0, 1), 200, plain, DibFault::kLayout},
      {"compression not looked at", Block(56, 4, 4, 8, 0, 1), 56, gif, DibFault::kNone},
      {"side over the limit", Block(40, 0x10000, 1, 8), 40, gif, DibFault::kSides},
      {"no width", Block(40, 0, 1, 24), 40, plain, DibFault::kSides},
      {"negative height", Block(40, 1, -1, 24), 40, plain, DibFault::kSides},
      {"rows past the block limit", Block(40, 0x7FFFFFFF, 3, 24), 40, plain, DibFault::kBlock},
      {"one byte of rows missing", Block(40 + 16, 4, 4, 8), 40 + 15, gif, DibFault::kBlock},
      {"table past the block", Block(40, 1, 1, 24, 100), 40 + 4, plain, DibFault::kBlock},
      {"exactly enough", Block(40 + 24, 2, 2, 24, 2), 40 + 24, plain, DibFault::kNone},
  };
  for (const Case &c : cases) {
    tiv::DibLayout v;
    EXPECT_EQ(tiv::CheckDibBlock(c.block.data(), c.size, c.rules, v), c.fault) << c.what;
  }
}

TEST(DibViewTest, TableRulesPlaceThePixels) {
  struct Case {
    const char *what;
    int bits;
    uint32_t clrUsed;
    DibTable table;
    uint32_t entries;
  };
  const Case cases[] = {
      {"stated table", 8, 3, DibTable::kStated, 3},
      {"stated zero is no table", 8, 0, DibTable::kStated, 0},
      {"zero is the full table", 4, 0, DibTable::kFullWhenZero, 16},
      {"full rule keeps a stated count", 8, 5, DibTable::kFullWhenZero, 5},
      {"24 bits follow a stated table", 24, 2, DibTable::kFullWhenZero, 2},
      {"no table above 8 bits", 24, 2, DibTable::kNoneAbove8, 0},
      {"a table up to 8 bits", 8, 2, DibTable::kNoneAbove8, 2},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = Block(40 + 4 * 256 + 64, 2, 2, c.bits, c.clrUsed);
    DibRules r;
    r.table = c.table;
    tiv::DibLayout v;
    ASSERT_EQ(tiv::CheckDibBlock(b.data(), b.size(), r, v), DibFault::kNone) << c.what;
    EXPECT_EQ(v.entries, c.entries) << c.what;
    EXPECT_EQ(v.pixels, b.data() + 40 + 4 * c.entries) << c.what;
    EXPECT_EQ(v.rowSize, c.bits == 24 ? 8u : 4u) << c.what;
  }
}

TEST(DibViewTest, SizesOfPlainAndPassedThroughData) {
  DibRules r;
  r.rows = DibRows::kPassThrough;
  r.statedSize = true;
  tiv::DibLayout v;
  // Compressed data is biSizeImage bytes, which must be stated and held.
  std::vector<uint8_t> rle = Block(40 + 8 + 10, 100, 100, 8, 2, 1, 10);
  ASSERT_EQ(tiv::CheckDibBlock(rle.data(), rle.size(), r, v), DibFault::kNone);
  EXPECT_TRUE(v.compressed);
  EXPECT_EQ(v.dataSize, 10u);
  EXPECT_EQ(tiv::CheckDibBlock(rle.data(), rle.size() - 1, r, v), DibFault::kBlock);
  std::vector<uint8_t> unsized = Block(200, 4, 4, 8, 0, 1, 0);
  EXPECT_EQ(tiv::CheckDibBlock(unsized.data(), unsized.size(), r, v), DibFault::kLayout);
  // Plain rows: the stated size when the rule asks for it, else the rows.
  std::vector<uint8_t> rows = Block(40 + 16, 4, 4, 8, 0, 0, 6);
  ASSERT_EQ(tiv::CheckDibBlock(rows.data(), rows.size(), r, v), DibFault::kNone);
  EXPECT_FALSE(v.compressed);
  EXPECT_EQ(v.dataSize, 6u);
  EXPECT_EQ(v.imageSize, 16u);
  r.statedSize = false;
  ASSERT_EQ(tiv::CheckDibBlock(rows.data(), rows.size(), r, v), DibFault::kNone);
  EXPECT_EQ(v.dataSize, 16u);
  // An image without rows is allowed where the rules say so.
  r.minSide = 0;
  std::vector<uint8_t> empty = Block(40, 0x7FFFFFFF, 0, 24);
  ASSERT_EQ(tiv::CheckDibBlock(empty.data(), empty.size(), r, v), DibFault::kNone);
  EXPECT_EQ(v.imageSize, 0u);
}

TEST(DibViewTest, WritersRefuseBlocksShorterThanTheirHeader) {
  // A handle whose block cannot even hold the header, and one whose header
  // promises rows the block does not have: every writer fails without
  // reading past the block (the sanitizer build checks the reads).
  MOXHANDLE tiny = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 12);
  ASSERT_NE(tiny, 0u);
  MOXHANDLE shortRows = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 40 + 1024 + 10);
  ASSERT_NE(shortRows, 0u);
  {
    std::vector<uint8_t> b = Block(40, 64, 64, 8, 256);
    void *p = MoxMemLock(shortRows);
    std::memcpy(p, b.data(), 40);
    MoxMemUnlock(shortRows);
  }
  const std::string dir = tt::TempDir();
  struct Writer {
    const char *name;
    int (*write)(const std::string &, MOXHANDLE);
  };
  const Writer writers[] = {
      {"bmp", [](const std::string &f, MOXHANDLE h) { return TivDumpBmpFile(f.c_str(), h, 0); }},
      {"gif", [](const std::string &f, MOXHANDLE h) { return TivDumpGifFile(f.c_str(), h, 0, 0, 0); }},
      {"pcx", [](const std::string &f, MOXHANDLE h) { return TivDumpPcxFile(f.c_str(), h); }},
      {"tga", [](const std::string &f, MOXHANDLE h) { return TivDumpTgaFile(f.c_str(), h, 0); }},
      {"png", [](const std::string &f, MOXHANDLE h) { return TivDumpPngFile(f.c_str(), h, 0, 0); }},
      {"jpg", [](const std::string &f, MOXHANDLE h) { return TivDumpJpgFile(f.c_str(), h, 75, 0); }},
      {"wbmp", [](const std::string &f, MOXHANDLE h) { return tiv::DumpWbmpFile(f.c_str(), h, 0); }},
  };
  for (const Writer &w : writers) {
    EXPECT_LT(w.write(dir + "/tiny." + w.name, tiny), 0) << w.name;
    EXPECT_LT(w.write(dir + "/short." + w.name, shortRows), 0) << w.name;
  }
  EXPECT_EQ(tiv::ClassifyDib(tiny), tiv::kDibNone) << "no kind for a block without a header";
  MoxMemFree(tiny);
  MoxMemFree(shortRows);
}

}  // namespace
