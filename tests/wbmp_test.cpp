// WBMP reader and writer: the header's multi-byte integers, bit order and
// row order, bad and truncated input, abort answers, allocation failures,
// the writer's thresholding and refusals, and the open and save dispatches.
#include "codecs/wbmp.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "layers/layered.h"
#include "support/testing.h"

namespace {

using Owned = tiv::OwnedHandle;
using Bytes = std::vector<uint8_t>;

// The iterator pair keeps zero bytes. A WBMP header starts with two of them, and a conversion
// through a C string would end there.
std::string Str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Headers are encoded by the writer's own EncodeWbmpInt, so Build depends on it; MultiByteIntegers
// pins its output to literal bytes. The buffer has room for three groups of seven bits, so v must
// not exceed 2097151.
Bytes Int(uint32_t v) {
  uint8_t b[3];
  const int n = tiv::EncodeWbmpInt(v, b);
  return Bytes(b, b + n);
}

// A type 0 file of width x height; white(x, y) with y from the top. Unused
// low bits of each row's last byte are set to junk, which readers ignore.
Bytes Build(uint32_t width, uint32_t height, const std::function<bool(int, int)> &white, bool junkBits = true) {
  // The type and the fix header byte, both zero, come before the two sides.
  Bytes out = {0, 0};
  for (uint32_t v : {width, height}) {
    const Bytes b = Int(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  // Rows start on a byte boundary, so the width is rounded up: 12 pixels take (12 + 7) / 8 = 2
  // bytes, 8 pixels take 1.
  const uint32_t rowBytes = (width + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row(rowBytes, 0);
    // The leftmost pixel is the highest bit. For x = 9 the bit is 0x80 >> 1 = 0x40 in row[1].
    for (uint32_t x = 0; x < width; ++x)
      if (white(static_cast<int>(x), static_cast<int>(y))) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    // A width of 12 leaves four unused bits, 0xFF >> 4 = 0x0F. A multiple of 8 has none and must
    // be skipped, as a shift by 0 would turn the last eight real pixels white.
    if (junkBits && width % 8) row.back() |= static_cast<uint8_t>(0xFF >> (width % 8));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Runs the reader on a FILE stream. Together with LoadMemory it lets a test put the same bytes
// through both kinds of ByteSource.
MOXHANDLE LoadStream(const std::string &bytes) {
  return tt::LoadFromBytes(bytes, [](FILE *f) {
    tiv::ByteSource src = tiv::ByteSource::FromFile(f);
    return tiv::LoadWbmp(src);
  });
}

MOXHANDLE LoadMemory(const std::string &bytes) {
  tiv::ByteSource src = tiv::ByteSource::FromMemory(bytes.data(), bytes.size());
  return tiv::LoadWbmp(src);
}

// Returns DumpWbmp's code, or 99, which no test here expects, when there is no temporary file. The
// bytes are collected before fclose because a tmpfile is deleted when closed. Pass a null bytes
// when only the code matters.
int Dump(MOXHANDLE dib, int dither, std::string *bytes) {
  FILE *f = tmpfile();
  if (!f) return 99;
  const int r = tiv::DumpWbmp(f, dib, dither);
  if (bytes) *bytes = tt::StreamBytes(f);
  fclose(f);
  return r;
}

void Script(std::vector<int> answers) { tt::ScriptAbort(std::move(answers)); }

// Along a row the colours repeat every 7 pixels (white, black, black, white, black, white, black),
// out of step with the 8-bit bytes. Each row is shifted against the one above, so swapped bits or
// flipped rows show up as wrong pixels.
bool Pattern(int x, int y) { return ((x * 3 + y * 5) % 7) < 3; }

using WbmpReadTest = tt::LeakCheckedTest;
using WbmpWriteTest = tt::LeakCheckedTest;
using WbmpDispatchTest = tt::LeakCheckedTest;

// ---- reading ---------------------------------------------------------------

TEST_F(WbmpReadTest, OneWhitePixel) {
  Owned dib(LoadStream(Str({0, 0, 1, 1, 0x80})));
  ASSERT_NE(dib.get(), 0u);
  tiv::HandleLock lk(dib.get());
  tt::ExpectDibHeader(lk.header(), 1, 1, 8, 4, 0, 0, 256);
  // The table is a grey ramp, so a pixel's index is also its brightness: entry 128 is 0x808080,
  // and white is stored as 255.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(tt::TableEntry(dib.get(), i), static_cast<uint32_t>(i) * 0x010101u);
  EXPECT_EQ(tt::DibPixel(dib.get(), 0, 0), 255u);
  Owned black(LoadStream(Str({0, 0, 1, 1, 0x7F})));  // only the unused bits set
  ASSERT_NE(black.get(), 0u);
  EXPECT_EQ(tt::DibPixel(black.get(), 0, 0), 0u);
}

TEST_F(WbmpReadTest, BitAndRowOrderAtManyWidths) {
  // The widths lie on and around byte boundaries: 7 and 23 leave one unused bit, 8 and 16 none, 9
  // leaves seven. 300 also needs a two-byte width in the header.
  for (uint32_t width : {1u, 7u, 8u, 9u, 16u, 23u, 300u}) {
    // One row cannot reveal a flipped image; four rows can.
    for (uint32_t height : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      const std::string bytes = Str(Build(width, height, Pattern));
      for (bool memory : {false, true}) {
        Owned dib(memory ? LoadMemory(bytes) : LoadStream(bytes));
        ASSERT_NE(dib.get(), 0u);
        const tt::DibInfo info = tt::GetInfo(dib.get());
        ASSERT_EQ(info.width, static_cast<int>(width));
        ASSERT_EQ(info.height, static_cast<int>(height));
        ASSERT_EQ(info.bits, 8);
        for (uint32_t y = 0; y < height; ++y)
          for (uint32_t x = 0; x < width; ++x)
            ASSERT_EQ(tt::DibPixel(dib.get(), x, y), Pattern(x, y) ? 255u : 0u) << x << "," << y;
      }
    }
  }
}

TEST_F(WbmpReadTest, MultiByteIntegers) {
  // Each byte carries seven bits, highest group first, and a set top bit says another byte
  // follows: 0x82 0x2C is 2 * 128 + 44 = 300. The fields that begin with 0x80 have leading zero
  // groups, which the reader must accept though the writer does not produce them.
  const struct {
    Bytes field;
    uint32_t value;
  } cases[] = {
      {{0x82, 0x2C}, 300},        {{0x7F}, 127},          {{0x81, 0x00}, 128},
      {{0x80, 0x05}, 5},          {{0x80, 0x80, 0x03}, 3}, {{0x81, 0x80, 0x00}, 16384},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    // As the width of a one-row image, and as the height of a one-column one.
    Bytes wide = {0, 0};
    wide.insert(wide.end(), c.field.begin(), c.field.end());
    wide.push_back(1);
    // The row is filled with exactly as many bytes as the width needs, 38 for 300, all white. The
    // last column can then be read as white only if the width was decoded in full.
    wide.resize(wide.size() + (c.value + 7) / 8, 0xFF);
    Owned a(LoadStream(Str(wide)));
    ASSERT_NE(a.get(), 0u);
    EXPECT_EQ(tt::GetInfo(a.get()).width, static_cast<int>(c.value));
    EXPECT_EQ(tt::DibPixel(a.get(), static_cast<int>(c.value) - 1, 0), 255u);
    Bytes tall = {0, 0, 1};
    tall.insert(tall.end(), c.field.begin(), c.field.end());
    // A one-pixel row still takes a whole byte, so the height is also the number of data bytes.
    tall.resize(tall.size() + c.value, 0x80);
    Owned b(LoadStream(Str(tall)));
    ASSERT_NE(b.get(), 0u);
    EXPECT_EQ(tt::GetInfo(b.get()).height, static_cast<int>(c.value));
  }
  // The writer's side: as few groups as the value needs.
  EXPECT_EQ(Int(300), (Bytes{0x82, 0x2C}));
  // The pairs 127 and 128, and 16383 and 16384, lie on either side of a step to one more group;
  // 2097151 is 2^21 - 1, the most that three groups hold.
  EXPECT_EQ(Int(127), (Bytes{0x7F}));
  EXPECT_EQ(Int(128), (Bytes{0x81, 0x00}));
  EXPECT_EQ(Int(16383), (Bytes{0xFF, 0x7F}));
  EXPECT_EQ(Int(16384), (Bytes{0x81, 0x80, 0x00}));
  EXPECT_EQ(Int(2097151), (Bytes{0xFF, 0xFF, 0x7F}));
}

TEST_F(WbmpReadTest, BadInputGivesNoImage) {
  // Twelve by three gives a 4-byte header and three 2-byte rows, 10 bytes in all. The truncation
  // loop below counts on these sizes.
  const std::string good = Str(Build(12, 3, Pattern));
  // The last two cases have valid headers but less than one row of data: a width of 16383 needs
  // 2048 bytes per row and gets 1024. A reader must refuse them and leave no handle behind.
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", Str({0})},
      {"type 1", Str({1, 0, 1, 1, 0x80})},
      {"fix header set", Str({0, 0x80, 1, 1, 0x80})},
      {"zero width", Str({0, 0, 0, 1, 0x80})},
      {"zero height", Str({0, 0, 1, 0, 0x80})},
      {"zero width in two groups", Str({0, 0, 0x80, 0x00, 1, 0x80})},
      {"width cut in its groups", Str({0, 0, 0x81})},
      {"height missing", Str({0, 0, 1})},
      {"four groups", Str({0, 0, 0x81, 0x80, 0x80, 0x00, 1, 0, 0, 0})},
      {"largest sides in seven bytes", Str({0, 0, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF})},
      {"16383 x 16383 in a kilobyte", Str({0, 0, 0xFF, 0x7F, 0xFF, 0x7F}) + std::string(1024, '\xFF')},
  };
  for (const auto &c : cases) {
    for (bool memory : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (memory ? " (memory)" : " (stream)"));
      // 7 is a marker that must still be there after the refusal.
      TivSetLastError(7);
      const long live = tiv_test::LiveHandles();
      MOXHANDLE h = memory ? LoadMemory(c.bytes) : LoadStream(c.bytes);
      EXPECT_EQ(h, 0u);
      // An image returned by mistake is freed before the count, so one fault is not reported as a
      // leak too.
      if (h) MoxMemFree(h);
      EXPECT_EQ(tiv_test::LiveHandles(), live);
      EXPECT_EQ(TivGetLastError(), 7) << "the last error is for allocation failures only";
    }
  }
  // A cut in the header or before one whole row (2 bytes) of data gives no
  // image; a later cut gives the whole rows read, the rest black. Bytes past
  // the rows are ignored.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    Owned h(LoadStream(good.substr(0, n)));
    // The first length that gives an image is 4 header bytes plus one 2-byte row.
    ASSERT_EQ(static_cast<bool>(h), n >= 6);
    if (!h) continue;
    // Integer division drops a half-read row: 7 bytes give (7 - 4) / 2 = 1 row, and the odd byte
    // must leave no trace in the second.
    const int rows = static_cast<int>(n - 4) / 2;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 12; ++x)
        EXPECT_EQ(tt::DibPixel(h.get(), x, y), y < rows && Pattern(x, y) ? 255u : 0u) << x << "," << y;
  }
  Owned longer(LoadStream(good + "trailing"));
  EXPECT_NE(longer.get(), 0u);
}

TEST_F(WbmpReadTest, ReadsFromTheStartOfTheStream) {
  std::string buf = Str(Build(5, 2, Pattern));
  FILE *f = fmemopen(buf.data(), buf.size(), "rb");
  ASSERT_NE(f, nullptr);
  // Read from here, the first byte would be the height, 2, taken for the type, and the load would
  // fail. An image therefore proves that reading went back to the start.
  fseek(f, 3, SEEK_SET);
  tiv::ByteSource src = tiv::ByteSource::FromFile(f);
  Owned dib(tiv::LoadWbmp(src));
  fclose(f);
  ASSERT_NE(dib.get(), 0u);
  EXPECT_EQ(tt::DibPixel(dib.get(), 0, 0), Pattern(0, 0) ? 255u : 0u);
}

TEST_F(WbmpReadTest, AbortIsAskedBeforeEachRow) {
  const int height = 6;
  // An all-white picture makes each row that was not read stand out as black.
  const std::string bytes = Str(Build(10, height, [](int, int) { return true; }));
  Script({0});
  Owned all(LoadStream(bytes));
  ASSERT_NE(all.get(), 0u);
  EXPECT_EQ(tt::AbortQuestions(), height);

  for (int stopAt : {0, 3, height - 1}) {
    SCOPED_TRACE(stopAt);
    // The stopping answer comes after stopAt zeros: for 3 the answers are 0, 0, 0, 1, so the stop
    // falls before the fourth row.
    std::vector<int> answers(static_cast<size_t>(stopAt) + 1, 0);
    answers.back() = 1;  // a positive answer: no image
    Script(answers);
    EXPECT_EQ(LoadStream(bytes), 0u);
    // The count also shows that no question follows the stopping answer.
    EXPECT_EQ(tt::AbortQuestions(), stopAt + 1);

    answers.back() = -1;  // a negative answer: the rows read so far
    Script(answers);
    Owned part(LoadStream(bytes));
    ASSERT_NE(part.get(), 0u);
    EXPECT_EQ(tt::AbortQuestions(), stopAt + 1);
    // Column 9 is the last of 10, in the second byte of the row, so a row counts as read only if
    // it was unpacked to its end. With stopAt 0 the image exists but is wholly black.
    for (int y = 0; y < height; ++y) EXPECT_EQ(tt::DibPixel(part.get(), 9, y), y < stopAt ? 255u : 0u) << y;
  }
}

TEST_F(WbmpReadTest, AllocationFailuresSetTheLastError) {
  const std::string path = tt::TempDir() + "/alloc.wbmp";
  tt::WriteFileBytes(path, Str(Build(40, 9, Pattern)));
  // The expected result is one more than the number of allocations: 3 for two here, as it is 2 for
  // one in the writer's walk. The file is opened anew on each call, so each attempt starts from
  // the same state.
  EXPECT_EQ(tt::WalkDibAllocationFailures([&] { return tiv::LoadWbmpFile(path.c_str()); }), 3) << "allocations: the image and the row buffer";
  EXPECT_EQ(tiv::LoadWbmpFile(nullptr), 0u);
  EXPECT_EQ(tiv::LoadWbmpFile((tt::TempDir() + "/missing.wbmp").c_str()), 0u);
}

// ---- writing ---------------------------------------------------------------

TEST_F(WbmpWriteTest, ThresholdAtLuminance128) {
  // Grey 127 and 128 sit on either side; pure red is dark (76), green light (150).
  const std::vector<uint32_t> colours = {0x000000, 0x7F7F7F, 0x808080, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF};
  const int width = 11, height = 3;
  // Eleven columns take each row through all seven colours, and each row starts one colour later
  // than the row above.
  auto colour = [&](int x, int y) { return colours[static_cast<size_t>(x + y) % colours.size()]; };
  // States the expected result by hand instead of computing luminance, so the test does not share
  // a formula with the writer.
  auto white = [&](int x, int y) {
    const uint32_t c = colour(x, y);
    return c == 0x808080 || c == 0xFFFFFF || c == 0x00FF00;
  };
  Owned rgb(tt::MakeDib(width, height, 24, {}, [&](int x, int y) { return colour(x, y); }));
  // The same colours through an 8-bit table.
  Owned pal(tt::MakeDib(width, height, 8, colours,
                        [&](int x, int y) { return static_cast<uint32_t>((x + y) % colours.size()); }));
  // Compared byte for byte, so junk is off: the writer must leave the five unused bits of an
  // 11-pixel row at zero.
  const std::string expected = Str(Build(width, height, white, false));
  for (MOXHANDLE dib : {rgb.get(), pal.get()}) {
    const tt::Rows before = tt::StoredRows(dib);
    std::string bytes;
    ASSERT_EQ(Dump(dib, 0, &bytes), 0);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(tt::StoredRows(dib), before) << "the caller's image is left alone";
  }
}

TEST_F(WbmpWriteTest, RoundTripsAndHeaderBytes) {
  // 127 and 128 lie on either side of the step to a second width byte.
  for (int width : {1, 8, 9, 127, 128, 300}) {
    SCOPED_TRACE(width);
    const int height = 3;
    Owned src(tt::MakeDib(width, height, 24, {}, [](int x, int y) { return Pattern(x, y) ? 0xFFFFFFu : 0u; }));
    std::string bytes;
    ASSERT_EQ(Dump(src.get(), 0, &bytes), 0);
    const Bytes w = Int(static_cast<uint32_t>(width));
    ASSERT_EQ(bytes.substr(0, 2 + w.size() + 1), Str({0, 0}) + Str(w) + Str({3}));
    // For width 300 this is 3 + 2 + 3 * 38 = 119 bytes, so neither padding nor a trailer may
    // follow the rows.
    ASSERT_EQ(bytes.size(), 3 + w.size() + static_cast<size_t>(height) * ((width + 7) / 8));
    Owned back(LoadMemory(bytes));
    ASSERT_NE(back.get(), 0u);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) ASSERT_EQ(tt::DibPixel(back.get(), x, y), Pattern(x, y) ? 255u : 0u);
  }
  // Other dither codes go to the reduction: error diffusion of mid grey
  // gives both colours where the threshold gives black only.
  Owned grey(tt::MakeDib(16, 16, 24, {}, [](int, int) { return 0x646464u; }));
  std::string plain, dithered;
  ASSERT_EQ(Dump(grey.get(), 0, &plain), 0);
  ASSERT_EQ(Dump(grey.get(), 1, &dithered), 0);
  // Both sides of 16 fit one byte each, so the header is 4 bytes and the data 16 * 2 = 32. Grey
  // 0x64 is 100, below 128, hence all black.
  EXPECT_EQ(plain.substr(4), std::string(32, '\0'));
  EXPECT_NE(dithered.substr(4), std::string(32, '\0'));
}

TEST_F(WbmpWriteTest, RefusalsAndFileErrors) {
  const std::string dir = tt::TempDir();
  Owned rgb(tt::MakeDib(4, 2, 24, {}, [](int x, int) { return x ? 0xFFFFFFu : 0u; }));
  Owned mono(tt::MakeDib(4, 2, 1, {0x000000, 0xFFFFFF}, [](int x, int) { return x & 1u; }));
  Owned four(tt::MakeDib(4, 2, 4, {0x000000, 0xFFFFFF}, [](int x, int) { return x & 1u; }));
  Owned deep(tt::BlankDib(4, 2, 32));
  // One pixel beyond the limit, and a single row so that the image stays small.
  Owned tooWide(tt::BlankDib(static_cast<int>(tiv::kWbmpMaxSide) + 1, 1, 8, 256));
  Owned topDown(tt::MakeDib(4, 2, 24, {}, [](int, int) { return 0u; }));
  {
    // The height is negated in place after the image is built. The block ends the lock before the
    // handle goes to the writer.
    tiv::HandleLock lk(topDown.get());
    lk.header()->biHeight = -2;
  }
  const std::string name = dir + "/out.wbmp";
  EXPECT_EQ(tiv::DumpWbmpFile(nullptr, rgb.get(), 0), TIV_ERR_MISSING);
  EXPECT_EQ(tiv::DumpWbmpFile(name.c_str(), 0, 0), TIV_ERR_MISSING);
  EXPECT_EQ(tiv::DumpWbmpFile((dir + "/no/such/dir.wbmp").c_str(), rgb.get(), 0), TIV_ERR_FILE);
  const struct {
    const char *what;
    MOXHANDLE dib;
  } refused[] = {{"1 bit", mono.get()},           {"4 bits", four.get()},    {"32 bits", deep.get()},
                 {"too wide", tooWide.get()}, {"top-down", topDown.get()}};
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    // Written again for each case, so every refusal is checked against an untouched file. The
    // writer must look at the image before it opens the file, as opening for writing would empty
    // it.
    tt::WriteFileBytes(name, "old contents");
    EXPECT_EQ(tiv::DumpWbmpFile(name.c_str(), c.dib, 0), TIV_ERR_KIND);
    EXPECT_EQ(tt::ReadFileBytes(name), "old contents") << "a refused image leaves the old file";
  }
  ASSERT_EQ(tiv::DumpWbmpFile(name.c_str(), rgb.get(), 0), 0);
  // The first pixel is black and the next three white, 0111, and the unused low half is zero: 0x70
  // for both rows.
  EXPECT_EQ(tt::ReadFileBytes(name), Str({0, 0, 4, 2, 0x70, 0x70}));
  // A full device is a failed save, not a success.
  if (FILE *full = fopen("/dev/full", "wb")) {
    // So few bytes can stay in the stream's buffer, so the error may come from the write or only
    // from the flush; either will do. DumpWbmpFile below has to report it by itself.
    EXPECT_EQ(tiv::DumpWbmp(full, rgb.get(), 0) == 0 && fflush(full) == 0, false);
    fclose(full);
    EXPECT_EQ(tiv::DumpWbmpFile("/dev/full", rgb.get(), 0), TIV_ERR_FILE);
  }
}

TEST_F(WbmpWriteTest, AllocationFailureOfTheReductionIsRefusal) {
  Owned rgb(tt::MakeDib(20, 5, 24, {}, [](int x, int y) { return Pattern(x, y) ? 0xFFFFFFu : 0u; }));
  EXPECT_EQ(tt::WalkWriteAllocationFailures([&] { return static_cast<long>(Dump(rgb.get(), 0, nullptr)); }, TIV_ERR_KIND),
            2) << "one allocation: the 1-bit copy";
}

// ---- dispatch ----------------------------------------------------------------

TEST_F(WbmpDispatchTest, OpenAndSaveByExtensionAndId) {
  const std::string dir = tt::TempDir();
  const std::string path = dir + "/x.wbmp";
  tt::WriteFileBytes(path, Str(Build(30, 20, Pattern)));

  tt::NameBuffer name(path);
  Owned flat(TivOpenFile(name, 0, nullptr));
  ASSERT_NE(flat.get(), 0u);
  EXPECT_EQ(tt::GetInfo(flat.get()).bits, 8) << "a grey image stays 8 bits";
  EXPECT_EQ(tt::DibPixel(flat.get(), 29, 19), Pattern(29, 19) ? 255u : 0u);

  Owned thumb(TivOpenFileThumbnail(name, 10, 10, 0, 0));
  ASSERT_NE(thumb.get(), 0u);
  const tt::DibInfo t = tt::GetInfo(thumb.get());
  EXPECT_EQ(t.width, 10);
  EXPECT_EQ(t.height, 7);  // (30 / 2 + 200) / 30
  EXPECT_EQ(t.bits, 24);
  // Thumbnail pixel (1, 1) stands for source column 1 * 30 / 10 = 3 and row 1 * 20 / 7 = 2, so the
  // value is one sampled pixel, not an average.
  EXPECT_EQ(tt::DibColor(thumb.get(), 1, 1), Pattern(3, 2) ? 0xFFFFFFu : 0u);

  Owned layered(TivOpenFileAsImage(name, 0, nullptr));
  EXPECT_NE(layered.get(), 0u);
  // release takes the handle from Owned, because a layered image is ended by DestroyLayeredImage.
  if (layered) tiv::DestroyLayeredImage(layered.release());

  // Saving always thresholds, whatever dither the options ask for.
  Owned grey(tt::MakeDib(8, 2, 24, {}, [](int x, int) { return x < 4 ? 0x646464u : 0xC8C8C8u; }));
  TivOptions opts{};
  opts.word[3] = 24;
  opts.word[7] = 1;
  tt::NameBuffer out(dir + "/saved.wbmp");
  ASSERT_EQ(TivSaveFile(grey.get(), out, 0, &opts), 0);
  // Grey 100 gives four black pixels and grey 200 four white ones, 0x0F in each row. Diffusion
  // would have mixed the greys.
  EXPECT_EQ(tt::ReadFileBytes(dir + "/saved.wbmp"), Str({0, 0, 8, 2, 0x0F, 0x0F}));
  // The extension names no WBMP file, so the format can come only from the id.
  tt::NameBuffer byId(dir + "/by-id.bin");
  ASSERT_EQ(TivSaveFile(grey.get(), byId, TIV_FMT_WBMP, nullptr), 0);
  EXPECT_EQ(tt::ReadFileBytes(dir + "/by-id.bin"), Str({0, 0, 8, 2, 0x0F, 0x0F}));
  // With no dot in the path the name has no extension, and the save writes the added one back into
  // the caller's buffer.
  const std::string dotless = tt::DotlessTempDir();
  tt::NameBuffer noExt(dotless + "/plain");
  ASSERT_EQ(TivSaveFile(grey.get(), noExt, TIV_FMT_WBMP, nullptr), 0);
  EXPECT_STREQ(noExt.text, (dotless + "/plain.wbmp").c_str());
  Owned mono(tt::MakeDib(8, 2, 1, {0x000000, 0xFFFFFF}, [](int x, int) { return x & 1u; }));
  EXPECT_EQ(TivSaveFile(mono.get(), out, 0, nullptr), TIV_ERR_KIND);
}

}  // namespace
