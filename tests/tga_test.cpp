// Targa reader and writer: every image type and depth the reader takes, the
// row order, colour maps, run-length packets (also across rows), bad and
// truncated input, abort and allocation failures; the writer's layouts and
// its exact run-length packets; the open and save dispatch.
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/tga.h"
#include "core/internal.h"
#include "support/testing.h"

namespace {

using Owned = tiv::OwnedHandle;
using Bytes = std::vector<uint8_t>;

// The tables below fill this struct by position, so reordering or inserting fields would silently
// change their meaning. {2, 24, 2, 2, 0x20} sets type, bits, width, height and descriptor, and
// fields left out keep the defaults given here.
struct Head {
  // 1 is colour-mapped, 2 true colour and 3 grey; adding 8 gives the run-length form, so 9, 10 and
  // 11.
  int type = 2;
  int bits = 24;
  int width = 2;
  int height = 2;
  // Bit 0x20 stores the top row first and bit 0x10 stores each row from right to left. With 0 the
  // first stored row is the bottom one.
  int descriptor = 0;
  int mapType = 0;
  // Index that the first stored map entry stands for. The reader's table covers the indices before
  // it too: first entry 2 and length 2 give a table of 4.
  int mapFirst = 0;
  int mapLength = 0;
  int mapBits = 0;
  int idLength = 0;
};

// A Targa file: header, ID field (filled with 'i'), colour map, data.
std::string Tga(const Head &h, const Bytes &map, const Bytes &data) {
  // Bytes 8 to 11, the image origin, are not set below and stay 0.
  Bytes b(18, 0);
  // Header fields are stored as given and not checked against `map` or `data`. The bad-input cases
  // depend on this, for example to claim 300 map entries while supplying nine bytes.
  b[0] = static_cast<uint8_t>(h.idLength);
  b[1] = static_cast<uint8_t>(h.mapType);
  b[2] = static_cast<uint8_t>(h.type);
  tiv::PutLe16(&b[3], static_cast<uint16_t>(h.mapFirst));
  tiv::PutLe16(&b[5], static_cast<uint16_t>(h.mapLength));
  b[7] = static_cast<uint8_t>(h.mapBits);
  tiv::PutLe16(&b[12], static_cast<uint16_t>(h.width));
  tiv::PutLe16(&b[14], static_cast<uint16_t>(h.height));
  b[16] = static_cast<uint8_t>(h.bits);
  b[17] = static_cast<uint8_t>(h.descriptor);
  // The ID field comes first, then the map, then the pixels. The map is appended even when mapType
  // is 0, as one of the reader's cases needs.
  b.insert(b.end(), static_cast<size_t>(h.idLength), 'i');
  b.insert(b.end(), map.begin(), map.end());
  b.insert(b.end(), data.begin(), data.end());
  return std::string(b.begin(), b.end());
}

MOXHANDLE Load(const std::string &bytes) { return tt::LoadFromBytes(bytes, TivLoadTga); }

// Colours of a DIB, top row first, palette resolved.
std::vector<uint32_t> Colours(MOXHANDLE dib) {
  // Comparing resolved colours lets images of different depth be compared, such as a 4-bit source
  // and its 8-bit copy. A handle that cannot be locked reports size 0 and gives an empty list, so
  // callers assert the handle first.
  const tt::DibInfo info = tt::GetInfo(dib);
  std::vector<uint32_t> v;
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) v.push_back(tt::DibColor(dib, x, y));
  return v;
}

// Writes a DIB to a memory stream and returns the bytes.
std::string Dump(MOXHANDLE dib, int compress, int *result) {
  FILE *f = std::tmpfile();
  *result = TivDumpTga(f, dib, compress);
  // Reading has to come before fclose, which deletes the temporary file. The bytes are returned
  // even if the writer failed, so callers must look at `result` before trusting them.
  std::string s = tt::StreamBytes(f);
  std::fclose(f);
  return s;
}

void Script(std::vector<int> answers) { tt::ScriptAbort(std::move(answers)); }

using TgaReadTest = tt::LeakCheckedTest;
using TgaWriteTest = tt::LeakCheckedTest;

// ---- reading ---------------------------------------------------------------

TEST_F(TgaReadTest, TypesDepthsAndPixels) {
  const Bytes map3 = {0, 0, 255, 0, 255, 0, 255, 0, 0};  // red, green, blue (B, G, R)
  struct Case {
    const char *name;
    Head h;
    // In run-length data a head byte of 0x80 or more repeats the next unit (head & 0x7F) + 1
    // times, and a smaller one announces head + 1 literal units. So 0x82, 9 is three nines and
    // 0x01, 7, 8 is a seven and an eight.
    Bytes map, data;
    // Depth of the loaded DIB, not of the file: true colour files of 15, 16 and 32 bits all load
    // as 24.
    int bits;
    // 0 for true colour, 256 for 8-bit grey and 2 for bilevel. Mapped images have the first
    // entry's index plus the map length.
    uint32_t clrUsed;
    std::vector<uint32_t> colours;  // top row first
  };
  // File pixels are stored blue first, so bytes 1, 2, 3 are the colour 0x030201. In the bottom-up
  // case those bytes open the lower row and so appear third in the expected list. Packed indices
  // start at the high bits: the 4-bit bytes 0x21, 0x00 are indices 2, 1, 0. An uncompressed 16-bit
  // sample of 1 widens to (1 << 3) | (1 >> 2) = 8, hence 0x080808 for the word 0x0421.
  const std::vector<Case> cases = {
      {"24 bottom-up", {2, 24, 2, 2, 0}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24, 0,
       {0x090807, 0x0C0B0A, 0x030201, 0x060504}},
      {"24 top-down", {2, 24, 2, 2, 0x20}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24, 0,
       {0x030201, 0x060504, 0x090807, 0x0C0B0A}},
      {"24 right to left", {2, 24, 2, 2, 0x10}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24, 0,
       {0x0C0B0A, 0x090807, 0x060504, 0x030201}},
      {"24 top right", {2, 24, 2, 2, 0x30}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24, 0,
       {0x060504, 0x030201, 0x0C0B0A, 0x090807}},
      {"grey right to left", {3, 8, 3, 1, 0x10}, {}, {1, 2, 3}, 8, 256, {0x030303, 0x020202, 0x010101}},
      {"bilevel right to left", {3, 1, 10, 1, 0x10}, {}, {0xA0, 0x40}, 1, 2,
       {0xFFFFFF, 0, 0, 0, 0, 0, 0, 0xFFFFFF, 0, 0xFFFFFF}},
      {"mapped 4 right to left", {1, 4, 3, 1, 0x10, 1, 0, 3, 24}, {0, 0, 255, 0, 255, 0, 255, 0, 0}, {0x21, 0x00}, 4, 3,
       {0xFF0000, 0x00FF00, 0x0000FF}},
      {"24 with ID field", {2, 24, 1, 1, 0, 0, 0, 0, 0, 5}, {}, {1, 2, 3}, 24, 0, {0x030201}},
      {"32 drops alpha", {2, 32, 2, 1}, {}, {1, 2, 3, 200, 4, 5, 6, 0}, 24, 0, {0x030201, 0x060504}},
      {"16 full range", {2, 16, 3, 1}, {}, {0xFF, 0x7F, 0x00, 0x7C, 0x21, 0x04}, 24, 0,
       {0xFFFFFF, 0xFF0000, 0x080808}},
      {"15 as 16", {2, 15, 1, 1}, {}, {0xE0, 0x03}, 24, 0, {0x00FF00}},
      // Run-length pixels take c << 3 alone: 0x7FFF gives 248, not 255.
      {"16 run-length", {10, 16, 3, 1}, {}, {0x82, 0xFF, 0x7F}, 24, 0, {0xF8F8F8, 0xF8F8F8, 0xF8F8F8}},
      {"grey 8", {3, 8, 2, 1}, {}, {0, 200}, 8, 256, {0x000000, 0xC8C8C8}},
      {"grey 16 keeps grey", {3, 16, 2, 1}, {}, {10, 255, 20, 0}, 8, 256, {0x0A0A0A, 0x141414}},
      {"bilevel", {3, 1, 10, 1}, {}, {0xA0, 0x40}, 1, 2,
       {0xFFFFFF, 0, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 0xFFFFFF}},
      {"mapped 8", {1, 8, 3, 1, 0, 1, 0, 3, 24}, map3, {2, 0, 1}, 8, 3, {0x0000FF, 0xFF0000, 0x00FF00}},
      {"mapped without map type", {1, 8, 1, 1, 0, 0, 0, 3, 24}, map3, {1}, 8, 3, {0x00FF00}},
      {"mapped 32-bit entries", {1, 8, 2, 1, 0, 1, 0, 2, 32}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 0}, 8, 2,
       {0x070605, 0x030201}},
      {"mapped grey entries", {9, 8, 3, 1, 0, 1, 0, 2, 8}, {0x20, 0xE0}, {0x00, 1, 0x81, 0}, 8, 2,
       {0xE0E0E0, 0x202020, 0x202020}},
      {"mapped 16-bit entries", {1, 8, 2, 1, 0, 1, 0, 2, 16}, {0x00, 0x7C, 0x1F, 0x00}, {0, 1}, 8, 2,
       {0xF80000, 0x0000F8}},
      // Entries sit at their index from the first entry on.
      {"map from entry 2", {1, 8, 3, 1, 0, 1, 2, 2, 24}, {0, 0, 255, 255, 0, 0}, {2, 3, 0}, 8, 4,
       {0xFF0000, 0x0000FF, 0x000000}},
      {"mapped 4", {1, 4, 3, 1, 0, 1, 0, 3, 24}, map3, {0x21, 0x00}, 4, 3, {0x0000FF, 0x00FF00, 0xFF0000}},
      {"map skipped in true colour", {2, 24, 1, 1, 0, 1, 0, 2, 16}, {9, 9, 9, 9}, {1, 2, 3}, 24, 0, {0x030201}},
      {"grey run-length", {11, 8, 5, 1}, {}, {0x01, 7, 8, 0x82, 9}, 8, 256,
       {0x070707, 0x080808, 0x090909, 0x090909, 0x090909}},
      // Packets that cross rows carry on into the next row.
      {"grey run across rows", {11, 8, 2, 2, 0x20}, {}, {0x82, 5, 0x00, 6}, 8, 256,
       {0x050505, 0x050505, 0x050505, 0x060606}},
      {"24 run across rows", {10, 24, 2, 2, 0x20}, {}, {0x00, 1, 2, 3, 0x82, 4, 5, 6}, 24, 0,
       {0x030201, 0x060504, 0x060504, 0x060504}},
      {"32 raw across rows", {10, 32, 1, 2, 0x20}, {}, {0x01, 1, 2, 3, 0, 4, 5, 6, 0}, 24, 0,
       {0x030201, 0x060504}},
      {"16 run across rows", {10, 16, 1, 3, 0x20}, {}, {0x81, 0x1F, 0x00, 0x00, 0x00, 0x7C}, 24, 0,
       {0x0000F8, 0x0000F8, 0xF80000}},
      {"mapped run-length", {9, 8, 3, 1, 0, 1, 0, 3, 24}, map3, {0x82, 1}, 8, 3, {0x00FF00, 0x00FF00, 0x00FF00}},
      // A run past the image's end is cut; the data may end before the image.
      {"run past the end", {11, 8, 2, 1}, {}, {0x85, 4}, 8, 256, {0x040404, 0x040404}},
      {"data ends early", {11, 8, 3, 2, 0x20}, {}, {0x83, 4}, 8, 256, {0x040404, 0x040404, 0x040404, 0x040404, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Owned dib(Load(Tga(c.h, c.map, c.data)));
    ASSERT_TRUE(dib);
    {
      tiv::HandleLock lk(dib.get());
      uint64_t row = 0, size = 0;
      // The expected size uses the DIB's depth, c.bits, and not the depth in the file header. A
      // 16-bit file three pixels wide is therefore checked as a 24-bit image.
      ASSERT_TRUE(tiv::DibImageSize(c.h.width, c.h.height, c.bits, row, size));
      tt::ExpectDibHeader(lk.header(), c.h.width, c.h.height, c.bits, static_cast<uint32_t>(size), 0, 0, c.clrUsed);
      // This branch recognises grey images by their 256 entries and wants the full ramp, however
      // few levels the pixels use. A mapped case with 256 entries would land here too and fail
      // unless its map were that same ramp.
      if (c.bits == 8 && c.clrUsed == 256) {
        for (int i = 0; i < 256; ++i) EXPECT_EQ(tt::TableEntry(dib.get(), i), 0x010101u * i);
      }
    }
    EXPECT_EQ(Colours(dib.get()), c.colours);
  }
}

TEST_F(TgaReadTest, BadInputFailsCleanly) {
  const Bytes map3 = {0, 0, 255, 0, 255, 0, 255, 0, 0};
  struct Case {
    const char *name;
    std::string bytes;
  };
  // Limits can differ between the two storage forms: 15 bits is refused for run-length type 10
  // here, while the table of good files has a type 2 image of 15 bits that loads.
  std::vector<Case> cases = {
      {"empty", ""},
      {"type 0", Tga({0, 8, 1, 1}, {}, {0})},
      {"type 4", Tga({4, 8, 1, 1}, {}, {0})},
      {"type 32", Tga({32, 8, 1, 1}, {}, {0, 0})},
      {"type 10 with 15 bits", Tga({10, 15, 1, 1}, {}, {0x80, 0, 0})},
      {"true colour of 8 bits", Tga({2, 8, 1, 1}, {}, {0})},
      {"grey of 24 bits", Tga({3, 24, 1, 1}, {}, {0, 0, 0})},
      {"mapped of 16 bits", Tga({1, 16, 1, 1, 0, 1, 0, 3, 24}, map3, {0, 0})},
      {"map entries of 7 bits", Tga({1, 8, 1, 1, 0, 1, 0, 3, 7}, {0, 0, 0}, {0})},
      {"mapped without entries", Tga({1, 8, 1, 1, 0, 1, 0, 0, 24}, {}, {0})},
      {"zero width", Tga({2, 24, 0, 1}, {}, {})},
      {"zero height", Tga({2, 24, 1, 0}, {}, {})},
      {"map past the end", Tga({1, 8, 1, 1, 0, 1, 0, 300, 24}, map3, {0})},
      // Few bytes claiming a large image are refused before any allocation.
      {"huge uncompressed", Tga({2, 24, 65535, 65535}, {}, {1, 2, 3})},
      {"huge run-length", Tga({11, 8, 65535, 30000}, {}, {0xFF, 1, 0xFF, 1})},
  };
  {
    std::string id = Tga({3, 8, 1, 1}, {}, {7});
    // The byte is patched after the file is built, since setting idLength in Head would also
    // append the 50 bytes. The file stays 19 bytes long and its claimed ID field runs past the
    // end.
    id[0] = 50;  // ID field longer than the file
    cases.push_back({"ID past the end", id});
  }
  // Prefixes of an uncompressed file cut in the header, in the colour map or
  // before one whole row (3 bytes) of data give no image.
  const std::string whole = Tga({1, 8, 3, 2, 0, 1, 0, 3, 24}, map3, {0, 1, 2, 2, 1, 0});
  // The whole file has 18 header, 9 map and 6 pixel bytes, 33 in total. The first row is complete
  // at 30 bytes, so lengths 0 to 29 must all be refused.
  for (size_t n = 0; n < 30; ++n) cases.push_back({"prefix", whole.substr(0, n)});
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.bytes.size()) + " bytes");
    // Cleared for each case so that the check after the load sees only what this load did. Bad
    // data must leave the error at 0, unlike a lost allocation, which is reported as
    // TIV_ERR_MEMORY.
    TivSetLastError(0);
    EXPECT_EQ(Load(c.bytes), 0u);
    EXPECT_EQ(TivGetLastError(), 0);
  }
  // Longer prefixes decode as far as the data goes; the rest is black.
  for (size_t n = 30; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    Owned cut(Load(whole.substr(0, n)));
    ASSERT_TRUE(cut);
    const std::vector<uint8_t> top = {2, 1, 0};
    for (int x = 0; x < 3; ++x) {
      // The first stored row holds indices 0, 1, 2, so each expected value equals its x.
      EXPECT_EQ(tt::DibPixel(cut.get(), x, 1), static_cast<uint32_t>(x)) << "first file row, the bottom one";
      // Pixel x of the second stored row is byte 30 + x of the file and counts only if the prefix
      // reaches beyond it. With n = 31 only x = 0 shows its stored value 2, and the pixels after
      // it have index 0.
      EXPECT_EQ(tt::DibPixel(cut.get(), x, 0), 30 + static_cast<size_t>(x) < n ? top[x] : 0u) << x;
    }
  }
  EXPECT_EQ(TivLoadTga(nullptr), 0u);
  EXPECT_EQ(TivLoadTgaFile(nullptr), 0u);
  EXPECT_EQ(TivLoadTgaFile((tt::TempDir() + "/missing.tga").c_str()), 0u);
}

TEST_F(TgaReadTest, AbortIsAskedEverySixteenRows) {
  Bytes raw(40, 9), rle;
  // Each packet is one literal pixel. The image is one pixel wide, so every packet makes one row
  // and both files describe the same 40 rows.
  for (int y = 0; y < 40; ++y) rle.insert(rle.end(), {0x00, 9});
  // Both storage forms are run, so the raw and the run-length input each have to keep the same
  // rhythm of questions.
  for (const std::string &file : {Tga({3, 8, 1, 40}, {}, raw), Tga({11, 8, 1, 40}, {}, rle)}) {
    Script({0});
    Owned dib(Load(file));
    EXPECT_TRUE(dib);
    EXPECT_EQ(tt::AbortQuestions(), 3);  // rows 0, 16 and 32
    // stopAt is the number of questions answered 0 before the 1. With 0 the load stops at row 0,
    // and with 2 it stops at the third question, at row 32.
    for (int stopAt : {0, 2}) {
      std::vector<int> answers(static_cast<size_t>(stopAt), 0);
      answers.push_back(1);
      Script(answers);
      EXPECT_EQ(Load(file), 0u);
      // The count also shows that nothing more is asked once the answer was to stop.
      EXPECT_EQ(tt::AbortQuestions(), stopAt + 1);
    }
  }
  // Takes the scripted callback out again, so that it does not answer for code that runs after
  // this test.
  SetAbortFunc(nullptr);
}

TEST_F(TgaReadTest, AllocationFailuresAreReported) {
  // Head 0x85 is a run of six pixels, which fills the 3 x 2 image with one packet crossing the row
  // border. The file is built outside the lambda, so each run of the walk repeats only the load.
  const std::string file = Tga({10, 24, 3, 2}, {}, {0x85, 1, 2, 3});
  tt::WalkDibAllocationFailures([&] { return Load(file); });
}

TEST_F(TgaReadTest, StreamIsReadFromItsStart) {
  const std::string file = Tga({3, 8, 1, 1}, {}, {77});
  // The stream is handed over at offset 5 and the load must still find the header and the one
  // pixel. Grey 77 is 0x4D in each channel.
  Owned dib(tt::LoadFromBytes(file, TivLoadTga, 5));
  ASSERT_TRUE(dib);
  EXPECT_EQ(tt::DibColor(dib.get(), 0, 0), 0x4D4D4Du);
}

// ---- writing ---------------------------------------------------------------

// Bytes after the 18-byte header of a one-row grey image.
std::string GreyRowPackets(const std::vector<uint8_t> &row) {
  std::vector<uint32_t> ramp;
  // A grey table makes the writer choose the grey type, which has no colour map, so the packets
  // start directly at byte 18.
  for (uint32_t i = 0; i < 256; ++i) ramp.push_back(0x010101u * i);
  Owned dib(tt::MakeDib(static_cast<int>(row.size()), 1, 8, ramp, [&](int x, int) { return row[x]; }));
  int r = 0;
  const std::string s = Dump(dib.get(), 1, &r);
  EXPECT_EQ(r, 0);
  // substr throws when its start lies beyond the end. Returning an empty string turns a short file
  // into an ordinary failed comparison.
  return s.size() >= 18 ? s.substr(18) : "";
}

// Takes ints so that values up to 255 can be listed without narrowing errors. Appending byte by
// byte keeps the zeros, at which a C string would end.
std::string Str(const std::vector<int> &v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST_F(TgaWriteTest, RunLengthPackets) {
  // The lengths straddle the limit of 128 pixels per packet. 130 equal pixels need a full run,
  // head 255, and a second run for the last two, head 129.
  std::vector<uint8_t> equal130(130, 7), distinct129, mixed = {4, 4, 4, 1, 2, 3, 3};
  for (int i = 0; i < 129; ++i) distinct129.push_back(static_cast<uint8_t>(i));
  // 129 different pixels split into a literal packet of 128, head 127, and a literal packet of
  // one, head 0, holding the value 128.
  std::vector<int> expect129 = {127};
  for (int i = 0; i < 128; ++i) expect129.push_back(i);
  expect129.insert(expect129.end(), {0, 128});
  struct Case {
    std::vector<uint8_t> row;
    std::string packets;
  };
  // A run head is 127 plus the count, a literal head the count minus one. Two equal pixels already
  // make a run: 4, 4, 4, 1, 2, 3, 3 becomes run 130, 4, then literals 1, 1, 2, then run 129, 3.
  const std::vector<Case> cases = {
      {{1, 2, 2, 2, 3}, Str({0, 1, 130, 2, 0, 3})},
      {{5, 5}, Str({129, 5})},
      {{9}, Str({0, 9})},
      {equal130, Str({255, 7, 129, 7})},
      {distinct129, Str(expect129)},
      {mixed, Str({130, 4, 1, 1, 2, 129, 3})},
  };
  for (const Case &c : cases) EXPECT_EQ(GreyRowPackets(c.row), c.packets);

  // 24-bit images use three-byte units; rows are encoded on their own.
  Owned rgb(tt::MakeDib(3, 2, 24, {}, [](int x, int y) { return y == 0 ? 0x010203u : (x == 2 ? 5u : 4u); }));
  int r = 0;
  // The colour 4 is 0x000004, so its unit in the file is 4, 0, 0, blue first.
  const std::string s = Dump(rgb.get(), 1, &r);
  ASSERT_EQ(r, 0);
  // Bottom row (4, 4, 5) first, then the top row (all 0x010203).
  EXPECT_EQ(s.substr(18), Str({129, 4, 0, 0, 0, 5, 0, 0, 130, 3, 2, 1}));
}

TEST_F(TgaWriteTest, LayoutsByImageKind) {
  const std::vector<uint32_t> colours = {0xFF0000, 0x00FF00, 0x0000FF};
  std::vector<uint32_t> ramp;
  for (uint32_t i = 0; i < 256; ++i) ramp.push_back(0x010101u * i);
  // Gives indices 0 to 2 only, which is what the three-entry tables below can resolve.
  auto pattern = [](int x, int y) { return static_cast<uint32_t>((x + 2 * y) % 3); };
  struct Case {
    const char *name;
    MOXHANDLE dib;
    // Expected header values of the raw form; the run-length form differs only in its type, which
    // is 8 higher.
    int type, bits, mapLength, mapBits;
  };
  // A grey file has no map, so its bytes must be grey levels and not the source's indices. Index 1
  // of the 4-bit grey case has to be stored as 0x44, and in the case with white first index 0 has
  // to become 255. The colour comparison after reloading would show a copied index.
  const std::vector<Case> cases = {
      {"colour 8", tt::MakeDib(5, 3, 8, colours, pattern), 1, 8, 3, 24},
      {"grey 8", tt::MakeDib(5, 3, 8, ramp, pattern), 3, 8, 0, 0},
      // 1- and 4-bit images are written at 8 bits: grey when their colours
      // are, else colour-mapped.
      {"4 bits", tt::MakeDib(5, 3, 4, colours, pattern), 1, 8, 3, 24},
      {"4 bits grey", tt::MakeDib(5, 3, 4, {0x000000, 0x444444, 0xEEEEEE}, pattern), 3, 8, 0, 0},
      {"1 bit", tt::MakeDib(13, 3, 1, {0, 0xFFFFFF}, [](int x, int y) { return (x + y) % 2u; }), 3, 8, 0, 0},
      {"1 bit white first", tt::MakeDib(13, 3, 1, {0xFFFFFF, 0}, [](int x, int y) { return (x * y) % 3u ? 1u : 0u; }),
       3, 8, 0, 0},
      {"1 bit red and yellow", tt::MakeDib(13, 3, 1, {0xFF0000, 0xFFFF00}, [](int x, int y) { return (x + y) % 2u; }),
       1, 8, 2, 24},
      {"24 bits", tt::MakeDib(5, 3, 24, {}, [](int x, int y) { return 0x10203u * (x + 7 * y); }), 2, 24, 0, 0},
  };
  for (const Case &c : cases) {
    // Takes over the plain handle from the table, so each image is freed at the end of its own
    // round.
    Owned dib(c.dib);
    for (int compress : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (compress ? " run-length" : " raw"));
      int r = -9;
      const std::string s = Dump(dib.get(), compress, &r);
      ASSERT_EQ(r, 0);
      ASSERT_GE(s.size(), 18u);
      // The header is viewed as unsigned bytes, because plain char may be signed and would turn
      // values above 127 negative.
      const auto *b = reinterpret_cast<const uint8_t *>(s.data());
      EXPECT_EQ(b[0], 0);
      EXPECT_EQ(b[1], c.mapLength ? 1 : 0);
      EXPECT_EQ(b[2], c.type + (compress ? 8 : 0));
      EXPECT_EQ(tiv::Le16(b + 3), 0);
      EXPECT_EQ(tiv::Le16(b + 5), c.mapLength);
      EXPECT_EQ(b[7], c.mapBits);
      EXPECT_EQ(tiv::Le16(b + 8), 0);
      EXPECT_EQ(tiv::Le16(b + 10), 0);
      EXPECT_EQ(tiv::Le16(b + 12), tt::GetInfo(dib.get()).width);
      EXPECT_EQ(tiv::Le16(b + 14), 3);
      EXPECT_EQ(b[16], c.bits);
      EXPECT_EQ(b[17], 0);
      // Both colour tables that end up as maps start with pure red. A new mapped case must do the
      // same or this check fails.
      if (c.mapLength) { EXPECT_EQ(s.substr(18, 3), Str({0, 0, 255})); }  // entry 0 as blue, green, red
      // Raw files have an exact size, with no row padding and nothing after the pixels: the 24-bit
      // case is 18 + 3 * 15 = 63 bytes and the 8-bit colour case 18 + 9 + 3 * 5 = 42. The
      // run-length size depends on the content and is not checked.
      if (!compress) {
        const uint64_t rowBytes = (static_cast<uint64_t>(tt::GetInfo(dib.get()).width) * c.bits + 7) / 8;
        EXPECT_EQ(s.size(), 18 + 3u * c.mapLength + 3 * rowBytes);
      }
      Owned back(Load(s));
      ASSERT_TRUE(back);
      // Compares with the depth in the file, so a 1- or 4-bit source comes back with 8 bits and
      // only its colours can be held against the original.
      EXPECT_EQ(tt::GetInfo(back.get()).bits, c.bits);
      EXPECT_EQ(Colours(back.get()), Colours(dib.get()));
    }
  }
}

TEST_F(TgaWriteTest, SixteenAndThirtyTwoBitsAreTrueColour) {
  for (int bits : {16, 32}) {
    Owned dib(tt::BlankDib(3, 2, bits));
    {
      tiv::HandleLock lk(dib.get());
      uint8_t *p = tiv::DibPixels(lk.get());
      // The second row must be found through the padded row size: three 16-bit pixels take 6 bytes
      // but a row occupies 8.
      const uint32_t row = tiv::DibRowSizeUnchecked(3, bits);
      // bottom row: red, green, blue; top row all white
      const uint32_t v16[] = {0x7C00, 0x03E0, 0x001F}, v32[] = {0xFF0000, 0x00FF00, 0x0000FF};
      // The 16-bit words hold five bits per channel with red on top, so 0x7C00 is full red and
      // 0x7FFF is white. The first stored row is the bottom one, so p + row is the top.
      for (int x = 0; x < 3; ++x) {
        tt::PutPixel(p, x, bits, bits == 16 ? v16[x] : v32[x]);
        tt::PutPixel(p + row, x, bits, bits == 16 ? 0x7FFF : 0xFFFFFF);
      }
    }
    for (int compress : {0, 1}) {
      SCOPED_TRACE(std::to_string(bits) + (compress ? " run-length" : " raw"));
      int r = -9;
      const std::string s = Dump(dib.get(), compress, &r);
      ASSERT_EQ(r, 0);
      ASSERT_GE(s.size(), 18u);
      EXPECT_EQ(static_cast<uint8_t>(s[2]), compress ? 10 : 2);
      // 32-bit pixels lose their fourth byte, which readers would take as
      // alpha (0 here: a fully transparent picture).
      EXPECT_EQ(static_cast<uint8_t>(s[16]), bits == 32 ? 24 : bits);
      Owned back(Load(s));
      ASSERT_TRUE(back);
      // A 16-bit run-length file reads back with c << 3 (31 gives 248).
      const uint32_t full = (bits == 16 && compress) ? 0xF8 : 0xFF;
      // The white top row comes first and the coloured bottom row after it, the reverse of the
      // order in which they were stored.
      EXPECT_EQ(Colours(back.get()), (std::vector<uint32_t>{full * 0x010101u, full * 0x010101u, full * 0x010101u,
                                                              full << 16, full << 8, full}));
    }
  }
}

TEST_F(TgaWriteTest, RefusedInputs) {
  Owned good(tt::MakeDib(2, 2, 24, {}, [](int, int) { return 0u; }));
  Owned zero(tt::BlankDib(2, 2, 0));
  Owned odd(tt::BlankDib(2, 2, 2));
  Owned rle(tt::MakeDib(2, 2, 8, {0, 0xFFFFFF}, [](int, int) { return 0u; }));
  {
    tiv::HandleLock lk(rle.get());
    // 1 is BI_RLE8 in the Windows header. The pixel data is left as it was, so the refusal has to
    // come from this field alone.
    lk.header()->biCompression = 1;
  }
  FILE *f = std::tmpfile();
  EXPECT_EQ(TivDumpTga(nullptr, good.get(), 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpTga(f, 0, 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpTga(f, zero.get(), 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpTga(f, odd.get(), 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpTga(f, rle.get(), 1), TIV_ERR_FAIL);
  std::fclose(f);
  // A stream that takes no data fails the write.
  FILE *ro = std::fopen("/dev/null", "rb");
  // Opening /dev/null for reading gives a valid stream on which every write fails, so the error
  // arises in the writing and not in the checks of the arguments.
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(TivDumpTga(ro, good.get(), 0), TIV_ERR_FAIL);
  std::fclose(ro);
  const std::string dir = tt::TempDir();
  EXPECT_EQ(TivDumpTgaFile((dir + "/no/such/dir/x.tga").c_str(), good.get(), 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpTgaFile(nullptr, good.get(), 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpTgaFile((dir + "/x.tga").c_str(), 0, 0), TIV_ERR_FAIL);
  // The image refused above for its targets saves here and loads again, which shows that those
  // failures were not due to the image.
  EXPECT_EQ(TivDumpTgaFile((dir + "/y.tga").c_str(), good.get(), 1), TIV_OK);
  Owned back(TivLoadTgaFile((dir + "/y.tga").c_str()));
  EXPECT_TRUE(back);
  // The writer allocates nothing, so no failure can be injected into it.
  EXPECT_EQ(tt::WalkWriteAllocationFailures(
                [&] { return static_cast<long>(TivDumpTgaFile((dir + "/z.tga").c_str(), good.get(), 1)); }, 0),
            1);
}

TEST_F(TgaWriteTest, DispatchPassesTheCompressWord) {
  const std::string dir = tt::TempDir();
  std::vector<uint32_t> colours = {0x102030, 0x405060};
  Owned dib(tt::MakeDib(4, 3, 8, colours, [](int x, int y) { return static_cast<uint32_t>((x + y) % 2); }));
  for (int compress : {0, 1}) {
    const std::string path = dir + "/d" + std::to_string(compress) + ".tga";
    // The empty braces zero every option word, so only the two set below differ from 0.
    SaveOptions o{};
    o.word[2] = compress;
    o.word[3] = 8;
    // The dispatch gets a writable copy of the name, since it may append an extension. The path
    // already ends in .tga, and the file is read back under that unchanged name.
    ASSERT_EQ(TivSaveFile(dib.get(), tt::NameBuffer(path), TIV_FMT_TGA, &o), 0);
    const std::string s = tt::ReadFileBytes(path);
    ASSERT_GE(s.size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>(s[2]), compress ? 9 : 1);  // the caller's 8-bit image unchanged
    Owned opened(TivOpenFile(tt::NameBuffer(path), 0, nullptr));
    ASSERT_TRUE(opened);
    EXPECT_EQ(tt::GetInfo(opened.get()).bits, 24);  // a colour palette opens as 24 bits
    // The saved image has 8 bits and the opened one 24, so indices cannot be compared and the
    // resolved colours are used.
    EXPECT_EQ(Colours(opened.get()), Colours(dib.get()));
  }
}

}  // namespace
