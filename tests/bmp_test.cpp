// BMP reader and writer: header variants, depths, RLE, box reads, bad input,
// abort polling, allocation failures and the exact encoder output.
#include "codecs/bmp.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/internal.h"
#include "support/testing.h"

namespace {

// ---- building files in code ----------------------------------------------

void Put16(std::string &s, uint32_t v) {
  // Low byte first, as BMP files store numbers. Bits above the sixteenth are dropped, which is how
  // Build squeezes a 32-bit width or height into the 16-bit fields of a core header. The default
  // type 0x4D42 comes out as 42 4D, the letters "BM".
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string &s, uint32_t v) {
  // The low half goes first, so a negative height arrives here as its two's complement: -3 is
  // stored as FD FF FF FF.
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// Describes one BMP to be written by Build. The defaults give a 24-bit uncompressed header with no
// pixel data, and a test changes the fields it cares about. Nothing here is checked for
// consistency, because the bad-input cases depend on writing headers that contradict their data.
struct BmpFile {
  uint32_t infoSize = 40;
  // A negative height means the rows in data are stored top row first.
  int32_t width = 1, height = 1;
  uint16_t planes = 1, bits = 24;
  // 0 is uncompressed, 1 is RLE8, 2 is RLE4 and 3 means the colour masks are given.
  uint32_t compression = 0;
  // Written as given, not derived from palette.size(), so a test can claim more or fewer entries
  // than are stored.
  uint32_t clrUsed = 0, clrImportant = 0;
  int32_t xppm = 2835, yppm = 2835;
  std::vector<uint32_t> palette;  // 0x00RRGGBB, written as stored
  uint32_t masks[3] = {0, 0, 0};  // written for compression 3
  std::string data;               // pixel data as stored
  int64_t offset = -1;            // pixel-data offset field; -1: right after the table
  uint16_t type = 0x4D42;
};

// Puts a file together in storage order: file header, info header with masks, colour table, pixel
// data. The info header and table are built first because the file header in front of them has to
// carry their combined size as the pixel-data offset.
std::string Build(const BmpFile &f) {
  std::string info;
  // A core header holds just a 16-bit width, height, plane count and bit count. Compression,
  // resolution and colour counts set in the BmpFile are lost in this form.
  if (f.infoSize == 12) {
    Put32(info, 12);
    Put16(info, f.width);
    Put16(info, f.height);
    Put16(info, f.planes);
    Put16(info, f.bits);
  } else {
    // The claimed size is stored as given, and the full 40 bytes follow even when it is smaller. A
    // file made with infoSize 16 therefore still has the width and height as 32-bit numbers right
    // after the size.
    Put32(info, f.infoSize);
    Put32(info, f.width);
    Put32(info, f.height);
    Put16(info, f.planes);
    Put16(info, f.bits);
    Put32(info, f.compression);
    // Follows whatever is in data, so a test that cuts or replaces the data gets a matching size
    // field. RLE files get the length of their encoded stream here.
    Put32(info, static_cast<uint32_t>(f.data.size()));
    Put32(info, f.xppm);
    Put32(info, f.yppm);
    Put32(info, f.clrUsed);
    Put32(info, f.clrImportant);
    // With a 40-byte header the masks are extra bytes behind it: info grows to 52 bytes and the
    // pixels start at 14 + 52 = 66. In longer headers they are bytes 40 to 51 of the header
    // itself, written whatever the compression is so that later fields keep their places, and the
    // loop below fills the rest with zeros.
    if (f.compression == 3 || f.infoSize > 40)
      for (uint32_t m : f.masks) Put32(info, m);
    while (info.size() < f.infoSize) info += '\0';
  }
  // Entries are stored blue, green, red. A core header uses three bytes for an entry and the other
  // headers use four, the last one zero, so 256 colours take 768 or 1024 bytes.
  std::string table;
  for (uint32_t c : f.palette) {
    table += static_cast<char>(c & 0xFF);
    table += static_cast<char>((c >> 8) & 0xFF);
    table += static_cast<char>((c >> 16) & 0xFF);
    if (f.infoSize != 12) table += '\0';
  }
  // Without an explicit offset an 8-bit file with a full table gets 14 + 40 + 1024 = 1078, and a
  // 24-bit file without a table gets 54. Several tests below use these two figures directly.
  const uint32_t offset =
      f.offset >= 0 ? static_cast<uint32_t>(f.offset) : static_cast<uint32_t>(14 + info.size() + table.size());
  std::string out;
  Put16(out, f.type);
  Put32(out, static_cast<uint32_t>(offset + f.data.size()));
  Put32(out, 0);
  Put32(out, offset);
  // An explicit offset is not padded to: the data always follows the table.
  return out + info + table + f.data;
}

// Rows bottom-up (file order), padded to 4 bytes; value(x, row) is a pixel of
// `bits` bits (1, 4, 8, 16, 24 as 0xRRGGBB stored B,G,R; 32 as B,G,R,X).
std::string Rows(int width, int height, int bits, const std::function<uint32_t(int, int)> &value) {
  // The row size includes the padding: five 24-bit pixels are 15 bytes and take 16. The string
  // starts out zeroed, so the padding bytes are zero.
  const uint32_t row = tiv::DibRowSizeUnchecked(width, bits);
  std::string s(static_cast<size_t>(row) * height, '\0');
  for (int y = 0; y < height; ++y) {
    auto *r = reinterpret_cast<uint8_t *>(&s[static_cast<size_t>(y) * row]);
    for (int x = 0; x < width; ++x) {
      const uint32_t v = value(x, y);
      // The unused fourth byte of a 32-bit pixel is set to 0x5A rather than 0, so a reader that
      // let it slip into a colour would produce a wrong pixel.
      tt::PutPixel(r, x, bits, bits == 32 ? (v & 0xFFFFFF) | 0x5A000000u : v);
    }
  }
  return s;
}

// Blue is 255 - i, so for up to 256 entries no two colours are equal and a wrong index shows up as
// a wrong colour. Entry 15 is red 555 % 256 = 43, green 165, blue 240. Palette(0) gives the empty
// table used for 24-bit files.
std::vector<uint32_t> Palette(int n) {
  std::vector<uint32_t> p;
  for (int i = 0; i < n; ++i)
    p.push_back(static_cast<uint32_t>((i * 37 % 256) << 16 | (i * 11 % 256) << 8 | (255 - i)));
  return p;
}

// Loads from an in-memory stream; pos (optional) receives the stream
// position after the load.
MOXHANDLE Load(const std::string &bytes, int bw = 0, int bh = 0, long *pos = nullptr, size_t prefix = 0) {
  // The prefix bytes stand in front of the BMP and loading starts behind them. A reader that
  // counted offsets from the start of the stream, not from its starting position, would land in
  // the wrong place.
  return tt::LoadFromBytes(
      std::string(prefix, 'J') + bytes, [&](FILE *f) { return TivLoadBmpThumbnail(f, bw, bh); }, prefix, pos);
}

// Writes through the stream form into an anonymous temporary file and
// returns the code and the bytes.
int Dump(MOXHANDLE dib, int mode, std::string *bytes) {
  // Returns 99 when there is no temporary file, so a test that expects 0 fails instead of passing
  // without having written anything.
  FILE *f = tmpfile();
  if (!f) return 99;
  int r = TivDumpBmp(f, dib, mode);
  // The bytes have to be collected before fclose, since a tmpfile disappears when it is closed.
  // Callers that want just the result code pass null.
  if (bytes) *bytes = tt::StreamBytes(f);
  fclose(f);
  return r;
}

// Reads a header field by its byte position: 2 is the file size, 10 the pixel-data offset, 14 the
// info header size, 30 the compression and 34 the image size. The string must hold at + 4 bytes;
// that is not checked here.
uint32_t FileLe32(const std::string &s, size_t at) {
  return tiv::Le32(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

using Owned = tiv::OwnedHandle;

// A repeatable pseudo-random byte, 0 to 255; the caller's seed carries the state. The top byte is
// returned because the low bits of such a generator repeat quickly: with an odd factor and an odd
// increment the lowest bit simply alternates. The checksums in the encoder test depend on these
// constants and on the order of the calls.
uint32_t Lcg(uint32_t &s) {
  s = s * 1664525u + 1013904223u;
  return s >> 24;
}

// Sets the answers the abort poll gives, in order; tt::AbortQuestions then tells how often it was
// asked. A 1 asks the codec to stop. The answer to the first question has no effect on a load or
// save, so a script that is meant to stop one starts with a 0.
void Script(std::vector<int> answers) { tt::ScriptAbort(std::move(answers)); }

using BmpReadTest = tt::LeakCheckedTest;
using BmpWriteTest = tt::LeakCheckedTest;

// ---- reading ---------------------------------------------------------------

TEST_F(BmpReadTest, UncompressedDepthsAndWidths) {
  // 16 and 32 bits are left out because the reader turns them into 24-bit images; they have their
  // own test.
  for (int bits : {1, 4, 8, 24}) {
    // The widths reach different row endings. At 1 bit, 8 pixels fill a byte exactly and 13 stop
    // inside the second one; at 8 bits, 8 pixels need no padding and 5 need three bytes; at 24
    // bits, 5 pixels need one byte.
    for (int width : {1, 5, 8, 13}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " width " + std::to_string(width));
      const int height = 3;
      const int colors = bits == 24 ? 0 : 1 << bits;
      // For 24 bits the factor gives the three channels different values, so swapped channels are
      // noticed: x = 1, y = 0 gives v = 8 and the colour 0x081018. For the indexed depths the
      // remainder keeps the index inside the table.
      auto value = [&](int x, int y) -> uint32_t {
        uint32_t v = static_cast<uint32_t>(x * 7 + y * 3 + 1);
        return bits == 24 ? v * 0x010203u : v % colors;
      };
      BmpFile f;
      f.width = width;
      f.height = height;
      f.bits = static_cast<uint16_t>(bits);
      f.palette = Palette(colors);
      // The important-colour count and the two resolutions are all different, so a value that ends
      // up in its neighbour's field is noticed.
      f.clrImportant = 3;
      f.xppm = 1234;
      f.yppm = 4321;
      f.data = Rows(width, height, bits, value);
      Owned dib(Load(Build(f)));
      ASSERT_NE(dib.get(), 0u);
      // Declared after dib, so it is destroyed first and the block is unlocked before its owner
      // lets go of the handle.
      tiv::HandleLock lk(dib.get());
      const auto *bi = lk.header();
      // The image size expected here covers whole padded rows: 13 pixels of 24 bits are 39 bytes,
      // padded to 40, and three rows make 120.
      tt::ExpectDibHeader(bi, width, height, bits, tiv::DibRowSizeUnchecked(width, bits) * height, 1234, 4321,
                          static_cast<uint32_t>(colors));
      EXPECT_EQ(bi->biClrImportant, 3u);
      // DibPixel counts rows from the top while the file stores the bottom row first, so stored
      // row y is looked up at height - 1 - y.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(tt::DibPixel(dib.get(), x, height - 1 - y), value(x, y)) << x << "," << y;
      for (int i = 0; i < colors; ++i) {
        const TivRgbQuad &q = tiv::DibColors(lk.get())[i];
        ASSERT_EQ(static_cast<uint32_t>(q.rgbRed << 16 | q.rgbGreen << 8 | q.rgbBlue), f.palette[i]);
      }
    }
  }
}

// The bytes after the image in the result's block are cleared, also when
// the block's memory held other data before.
TEST_F(BmpReadTest, SlackAfterTheImageIsCleared) {
  for (int bits : {8, 24}) {
    SCOPED_TRACE(bits);
    BmpFile f;
    f.width = 7;
    f.height = 5;
    f.bits = static_cast<uint16_t>(bits);
    f.palette = Palette(bits == 8 ? 256 : 0);
    f.data = Rows(7, 5, bits, [](int x, int y) { return static_cast<uint32_t>(x + y); });
    const std::string file = Build(f);
    // From the second round on, the allocator may hand out the memory that the previous round
    // filled with 0xA5. A reader that relied on fresh memory being zero could pass the first round
    // and fail a later one.
    for (int round = 0; round < 4; ++round) {
      Owned dib(Load(file));
      ASSERT_NE(dib.get(), 0u);
      const uint32_t size = MoxMemSize(dib.get());
      {
        tiv::HandleLock lk(dib.get());
        const uint8_t *base = static_cast<const uint8_t *>(lk.get());
        // The image ends where its last padded row ends. For 8 bits that is 40 + 1024 + 5 * 8 =
        // 1104 and for 24 bits 40 + 5 * 24 = 160; whatever the block has beyond that must be zero.
        const size_t end = static_cast<size_t>(tiv::DibPixels(lk.get()) - base) + lk.header()->biSizeImage;
        ASSERT_LE(end, size);
        for (size_t i = end; i < size; ++i) ASSERT_EQ(base[i], 0) << "byte " << i << " of " << size;
        // Leave the block dirty for the next load to be handed.
        std::memset(const_cast<uint8_t *>(base), 0xA5, size);
      }
    }
  }
}

// The short OS/2 style header must come out as an ordinary 40-byte one. Fields it lacks, such as
// the resolution, have to be 0, and its three-byte colours are widened to four with a zero
// reserved byte.
TEST_F(BmpReadTest, CoreHeaderBecomesInfoHeader) {
  BmpFile f;
  f.infoSize = 12;
  f.width = 5;
  f.height = 2;
  f.bits = 8;
  f.palette = Palette(256);
  f.data = Rows(5, 2, 8, [](int x, int y) { return static_cast<uint32_t>(250 + x - y); });
  Owned dib(Load(Build(f)));
  ASSERT_NE(dib.get(), 0u);
  tiv::HandleLock lk(dib.get());
  EXPECT_EQ(lk.header()->biSize, 40u);
  EXPECT_EQ(lk.header()->biClrUsed, 256u);
  EXPECT_EQ(lk.header()->biXPelsPerMeter, 0);
  EXPECT_EQ(lk.header()->biYPelsPerMeter, 0);
  // Row 1 from the top is the bottom row of this 2-row image, which is stored row 0, so the value
  // is 250 + 4 - 0 = 254.
  EXPECT_EQ(tt::DibPixel(dib.get(), 4, 1), 254u);
  EXPECT_EQ(tt::DibColor(dib.get(), 4, 1), f.palette[254]);
  EXPECT_EQ(tiv::DibColors(lk.get())[254].rgbReserved, 0);

  // A 1-bit core file of a few pixels is shorter than a 40-byte header.
  BmpFile tiny;
  // This file is 14 + 12 + 6 + 4 = 36 bytes long. A reader that insisted on fetching 14 + 40 bytes
  // before looking at the header size would refuse it.
  tiny.infoSize = 12;
  tiny.width = 3;
  tiny.height = 1;
  tiny.bits = 1;
  tiny.palette = {0x000000, 0xFFFFFF};
  tiny.data = Rows(3, 1, 1, [](int x, int) { return static_cast<uint32_t>(x & 1); });
  std::string bytes = Build(tiny);
  ASSERT_LT(bytes.size(), 54u);
  Owned small(Load(bytes));
  ASSERT_NE(small.get(), 0u);
  EXPECT_EQ(tt::DibColor(small.get(), 1, 0), 0xFFFFFFu);
  EXPECT_EQ(tt::DibColor(small.get(), 2, 0), 0u);
}

TEST_F(BmpReadTest, ColourTablesShorterAndLongerThanTheDepth) {
  // 16 entries in an 8-bit file: the other 240 are black.
  BmpFile f;
  f.width = 2;
  f.height = 1;
  f.bits = 8;
  f.clrUsed = 16;
  f.palette = Palette(16);
  // Pixel 0 uses index 200, beyond the 16 stored colours. That is accepted because the table in
  // the result is filled up to 256 entries, so the index still has a colour.
  f.data = Rows(2, 1, 8, [](int x, int) { return x ? 15u : 200u; });
  Owned dib(Load(Build(f)));
  ASSERT_NE(dib.get(), 0u);
  tiv::HandleLock lk(dib.get());
  ASSERT_EQ(lk.header()->biClrUsed, 256u);
  EXPECT_EQ(tt::DibColor(dib.get(), 1, 0), f.palette[15]);
  for (int i = 16; i < 256; ++i) {
    const TivRgbQuad &q = tiv::DibColors(lk.get())[i];
    ASSERT_EQ(q.rgbRed | q.rgbGreen | q.rgbBlue | q.rgbReserved, 0) << i;
  }
  // 40 entries in a 4-bit file: the first 16 count, the data follows all 40.
  BmpFile g;
  g.width = 3;
  g.height = 1;
  g.bits = 4;
  // The 40 entries take 160 bytes, which puts the pixels at 214. Data looked for behind 16 entries
  // would start at 118, in the middle of the table.
  g.clrUsed = 40;
  g.palette = Palette(40);
  g.data = Rows(3, 1, 4, [](int x, int) { return static_cast<uint32_t>(13 + x); });
  Owned four(Load(Build(g)));
  ASSERT_NE(four.get(), 0u);
  EXPECT_EQ(tt::GetInfo(four.get()).clrUsed, 16u);
  EXPECT_EQ(tt::DibPixel(four.get(), 2, 0), 15u);
  EXPECT_EQ(tt::DibColor(four.get(), 2, 0), g.palette[15]);
}

TEST_F(BmpReadTest, SixteenAndThirtyTwoBitsBecome24) {
  // 5-5-5 without bit fields: each component c becomes (c << 3) | (c >> 2).
  const uint16_t v555[] = {0x7FFF, 0x001F, 0x03E0, 0x7C00, (17 << 10) | (9 << 5) | 3};
  BmpFile f;
  f.width = 5;
  f.height = 1;
  f.bits = 16;
  f.data = Rows(5, 1, 16, [&](int x, int) { return static_cast<uint32_t>(v555[x]); });
  Owned d555(Load(Build(f)));
  ASSERT_NE(d555.get(), 0u);
  EXPECT_EQ(tt::GetInfo(d555.get()).bits, 24);
  // Widens 5 bits to 8 by repeating the top bits at the bottom, so 31 becomes 248 | 7 = 255 and 0
  // stays 0. For the last 5-5-5 pixel, 17, 9 and 3 become 140, 74 and 24, the colour 0x8C4A18.
  auto e5 = [](uint32_t c) { return (c << 3) | (c >> 2); };
  EXPECT_EQ(tt::DibColor(d555.get(), 0, 0), 0xFFFFFFu);
  EXPECT_EQ(tt::DibColor(d555.get(), 1, 0), 0x0000FFu);
  EXPECT_EQ(tt::DibColor(d555.get(), 2, 0), 0x00FF00u);
  EXPECT_EQ(tt::DibColor(d555.get(), 3, 0), 0xFF0000u);
  EXPECT_EQ(tt::DibColor(d555.get(), 4, 0), e5(17) << 16 | e5(9) << 8 | e5(3));

  // 5-6-5 bit fields in a V5 header: green has scale 2.
  BmpFile g = f;
  // g starts as a copy of the 5-5-5 file. At this header size the masks lie inside the header, so
  // the pixels follow directly after its 124 bytes.
  g.infoSize = 124;
  g.compression = 3;
  g.masks[0] = 0xF800;
  g.masks[1] = 0x07E0;
  g.masks[2] = 0x001F;
  const uint16_t v565[] = {0x07E0, 0xF800, 0x001F, 0xFFFF, (21 << 11) | (45 << 5) | 6};
  g.data = Rows(5, 1, 16, [&](int x, int) { return static_cast<uint32_t>(v565[x]); });
  Owned d565(Load(Build(g)));
  ASSERT_NE(d565.get(), 0u);
  EXPECT_EQ(tt::DibColor(d565.get(), 0, 0), 0x00FF00u);
  EXPECT_EQ(tt::DibColor(d565.get(), 1, 0), 0xFF0000u);
  EXPECT_EQ(tt::DibColor(d565.get(), 2, 0), 0x0000FFu);
  EXPECT_EQ(tt::DibColor(d565.get(), 3, 0), 0xFFFFFFu);
  // Six-bit green is widened with shifts of 2 and 4: 45 becomes 180 | 2 = 182. Red 21 becomes 173
  // and blue 6 becomes 49.
  EXPECT_EQ(tt::DibColor(d565.get(), 4, 0), e5(21) << 16 | ((45u << 2) | (45u >> 4)) << 8 | e5(6));

  // 32 bits: blue, green, red copied, the fourth byte skipped.
  BmpFile t;
  t.width = 3;
  t.height = 2;
  t.bits = 32;
  t.data = Rows(3, 2, 32, [](int x, int y) { return static_cast<uint32_t>(0x102030 * (x + 1) + y); });
  // Both ways of describing the same layout must give the same image. With compression 0 the masks
  // set below do not reach the file, because Build leaves them out behind a 40-byte header.
  for (uint32_t comp : {0u, 3u}) {
    t.compression = comp;
    t.masks[0] = 0x00FF0000;
    t.masks[1] = 0x0000FF00;
    t.masks[2] = 0x000000FF;
    Owned d32(Load(Build(t)));
    ASSERT_NE(d32.get(), 0u) << comp;
    EXPECT_EQ(tt::GetInfo(d32.get()).bits, 24);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(tt::DibColor(d32.get(), x, 1 - y), 0x102030u * (x + 1) + y);
  }

  // Shapes that cross the reader's buffer: many narrow rows per read (the
  // last read short), and rows wider than the buffer read in pieces.
  const struct {
    // Both wide shapes have rows of 16388 bytes, four more than 16 KiB: 8193 * 2 = 16386 padded to
    // 16388, and 4097 * 4. The narrow ones add up to 20000, 21848 and 72000 bytes, none of them a
    // multiple of 16 KiB.
    int bits, width, height;
  } shapes[] = {{16, 1, 5000}, {16, 3, 2731}, {16, 8193, 2}, {32, 3, 6000}, {32, 4097, 2}};
  for (const auto &s : shapes) {
    SCOPED_TRACE(std::to_string(s.bits) + " bits " + std::to_string(s.width) + " x " + std::to_string(s.height));
    auto v = [](int x, int y) { return static_cast<uint32_t>(x * 31 + y * 17); };
    BmpFile b;
    b.width = s.width;
    b.height = s.height;
    b.bits = static_cast<uint16_t>(s.bits);
    // The pattern outgrows 15 bits on the wide shapes, so 16-bit pixels are masked to their three
    // 5-bit fields. The expected value below picks the same bits out of the unmasked number.
    b.data = Rows(s.width, s.height, s.bits,
                  [&](int x, int y) { return s.bits == 16 ? v(x, y) & 0x7FFF : v(x, y) & 0xFFFFFF; });
    Owned dib(Load(Build(b)));
    ASSERT_NE(dib.get(), 0u);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        const uint32_t p = v(x, y);
        const uint32_t want =
            s.bits == 32 ? p & 0xFFFFFF
                         : e5((p >> 10) & 31) << 16 | e5((p >> 5) & 31) << 8 | e5(p & 31);
        ASSERT_EQ(tt::DibColor(dib.get(), x, s.height - 1 - y), want) << x << "," << y;
      }
  }
}

TEST_F(BmpReadTest, TopDownRowsAreTurnedBottomUp) {
  for (int bits : {8, 24}) {
    BmpFile f;
    f.width = 4;
    // The result must have a positive height, with the rows reversed in memory. DibPixel counts
    // from the top, so the y used to fill the file and the y used to read the result agree here
    // without any turning.
    f.height = -3;
    f.bits = static_cast<uint16_t>(bits);
    f.palette = Palette(bits == 8 ? 256 : 0);
    // In a top-down file the first stored row is the top row.
    f.data = Rows(4, 3, bits, [](int x, int y) { return static_cast<uint32_t>(10 * y + x); });
    Owned dib(Load(Build(f)));
    ASSERT_NE(dib.get(), 0u);
    EXPECT_EQ(tt::GetInfo(dib.get()).height, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(tt::DibPixel(dib.get(), x, y), static_cast<uint32_t>(10 * y + x)) << bits;
  }
}

TEST_F(BmpReadTest, BoxSizes) {
  struct Case {
    // Image size, box size, then the expected output size. A reduction happens when both box sides
    // are positive and smaller than the image's: 100 x 600 for a 500-row image leaves it at full
    // size, and so does a box as wide as the image.
    int w, h, bw, bh, ow, oh;
    bool reduced;
  } cases[] = {
      {1000, 500, 100, 100, 100, 50, true},
      {1000, 500, 100, 600, 1000, 500, false},
      {1000, 500, 0, 0, 1000, 500, false},
      {500, 1000, 100, 100, 50, 100, true},
      {300, 3, 10, 2, 10, 1, true},
      {3, 300, 2, 10, 1, 10, true},
      {1000, 500, 1000, 100, 1000, 500, false},
      {1000, 500, -5, 100, 1000, 500, false},
      {999, 501, 100, 100, 100, 50, true},
  };
  for (const Case &c : cases) {
    int ow = c.w, oh = c.h;
    EXPECT_EQ(tiv::BmpBoxSize(c.w, c.h, c.bw, c.bh, ow, oh), c.reduced) << c.w << "x" << c.h;
    // The output size is compared just for reduced cases; for the others the reader keeps the
    // file's own size. Among the reduced ones, 300 x 3 into 10 x 2 scales the height to 0.1, and 1
    // is expected because an image needs at least one row.
    if (!c.reduced) continue;
    EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h << " box " << c.bw << "x" << c.bh;
    EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h << " box " << c.bw << "x" << c.bh;
  }
  // Through the reader: a 1000 x 500 24-bit file into 100 x 100 and 100 x 600.
  BmpFile f;
  f.width = 1000;
  f.height = 500;
  // The column sits above bit 12 and the row below it. 999 << 12 still fits into 24 bits and 499
  // is less than 4096, so no two pixels are equal.
  f.data = Rows(1000, 500, 24, [](int x, int y) { return static_cast<uint32_t>(x << 12 | y); });
  const std::string bytes = Build(f);
  Owned small(Load(bytes, 100, 100));
  ASSERT_NE(small.get(), 0u);
  EXPECT_EQ(tt::GetInfo(small.get()).width, 100);
  EXPECT_EQ(tt::GetInfo(small.get()).height, 50);
  Owned full(Load(bytes, 100, 600));
  ASSERT_NE(full.get(), 0u);
  EXPECT_EQ(tt::GetInfo(full.get()).width, 1000);
  EXPECT_EQ(tt::GetInfo(full.get()).height, 500);
}

TEST_F(BmpReadTest, BoxReadSamplesTheDocumentedPixels) {
  for (bool topDown : {false, true}) {
    for (int bits : {8, 24}) {
      SCOPED_TRACE(std::to_string(bits) + (topDown ? " top-down" : " bottom-up"));
      const int w = 53, h = 41, bw = 10, bh = 9;
      // value(x, r): r counts stored rows; the image row from the bottom is
      // r for bottom-up files and h - 1 - r for top-down ones.
      auto value = [&](int x, int r) -> uint32_t {
        // The pattern is tied to the image row, not to the stored row. Both storage orders
        // therefore describe the same picture and one expected value serves them both.
        const int fromBottom = topDown ? h - 1 - r : r;
        return bits == 8 ? static_cast<uint32_t>((x * 5 + fromBottom * 3) & 0xFF)
                         : static_cast<uint32_t>(x << 8 | fromBottom);
      };
      BmpFile f;
      f.width = w;
      f.height = topDown ? -h : h;
      f.bits = static_cast<uint16_t>(bits);
      f.palette = Palette(bits == 8 ? 256 : 0);
      f.data = Rows(w, h, bits, value);
      Owned dib(Load(Build(f), bw, bh));
      ASSERT_NE(dib.get(), 0u);
      tt::DibInfo info = tt::GetInfo(dib.get());
      int ow, oh;
      ASSERT_TRUE(tiv::BmpBoxSize(w, h, bw, bh, ow, oh));
      ASSERT_EQ(info.width, ow);
      ASSERT_EQ(info.height, oh);
      for (int y = 0; y < oh; ++y)  // y from the bottom, in storage order
        for (int x = 0; x < ow; ++x) {
          // The source pixel for output x is x * w / ow, rounded to the nearest by adding half the
          // divisor first. With ow = 10 and w = 53, the outputs 0, 1 and 9 come from columns 0, 5
          // and 48.
          const int sx = (ow / 2 + x * w) / ow, sy = (oh / 2 + y * h) / oh;
          const uint32_t want =
              bits == 8 ? static_cast<uint32_t>((sx * 5 + sy * 3) & 0xFF) : static_cast<uint32_t>(sx << 8 | sy);
          ASSERT_EQ(tt::DibPixel(dib.get(), x, oh - 1 - y), want) << x << "," << y;
        }
    }
  }
}

TEST_F(BmpReadTest, BoxReadReadsOnlyTheSampledRows) {
  // Cut the file after the last sampled row: the box read still succeeds,
  // the full read (which needs every row) fails.
  const int w = 40, h = 40, bw = 4, bh = 4;
  BmpFile f;
  f.width = w;
  f.height = h;
  f.data = Rows(w, h, 24, [](int x, int y) { return static_cast<uint32_t>(x + 256 * y); });
  std::string bytes = Build(f);
  int ow, oh;
  ASSERT_TRUE(tiv::BmpBoxSize(w, h, bw, bh, ow, oh));
  // The same formula as in the sampling test, applied to the last output row. With oh = 4 it gives
  // (2 + 3 * 40) / 4 = 30, so 31 of the 40 stored rows are needed.
  const int lastRow = (oh / 2 + (oh - 1) * h) / oh;
  // If sampling reached the final row, the cut below would remove nothing and the full read would
  // have no reason to fail.
  ASSERT_LT(lastRow, h - 1);
  bytes.resize(54 + static_cast<size_t>(lastRow + 1) * tiv::DibRowSizeUnchecked(w, 24));
  Owned box(Load(bytes, bw, bh));
  EXPECT_NE(box.get(), 0u);
  EXPECT_EQ(Load(bytes), 0u);
  // A byte short of the last sampled row, or a very wide image in a few
  // bytes (its row buffer alone would be 300 MB), fails before allocating.
  BmpFile wide;
  wide.width = 100000000;
  wide.height = 20;
  wide.data = "abc";
  for (const std::string &cut : {bytes.substr(0, bytes.size() - 1), Build(wide)}) {
    // A result of 0 alone would not tell an early refusal from a failed allocation. So the next
    // allocation is set to fail, and FailTriggered shows whether one was tried at all. Setting it
    // back to 0 afterwards keeps the later loads unaffected.
    tiv_test::FailAllocAfter(1);
    EXPECT_EQ(Load(cut, bw, bh), 0u);
    EXPECT_FALSE(tiv_test::FailTriggered()) << "allocated for a file that cannot hold the rows";
    tiv_test::FailAllocAfter(0);
  }
}

TEST_F(BmpReadTest, ReducedOnlyForUncompressed8And24Bits) {
  // Asks for a 2 x 2 box and expects the full width back: for these formats the box is ignored and
  // the load still succeeds.
  auto check = [&](BmpFile f) {
    Owned dib(Load(Build(f), 2, 2));
    ASSERT_NE(dib.get(), 0u) << f.bits << "/" << f.compression;
    EXPECT_EQ(tt::GetInfo(dib.get()).width, f.width) << f.bits << "/" << f.compression;
  };
  BmpFile four;
  four.width = four.height = 8;
  four.bits = 4;
  four.palette = Palette(16);
  four.data = Rows(8, 8, 4, [](int x, int) { return static_cast<uint32_t>(x); });
  check(four);
  BmpFile rle = four;
  rle.bits = 8;
  rle.compression = 1;
  rle.palette = Palette(256);
  // A run of eight 5s, an end of line and the end of the bitmap, which leaves seven rows uncoded.
  // The lengths are passed explicitly because a plain literal would end at its first zero byte.
  rle.data = std::string("\x08\x05\x00\x00", 4) + std::string("\x00\x01", 2);
  check(rle);
  BmpFile sixteen = four;
  sixteen.bits = 16;
  sixteen.palette.clear();
  sixteen.data = Rows(8, 8, 16, [](int x, int) { return static_cast<uint32_t>(x); });
  check(sixteen);
}

// RLE streams written out by hand: (count, value) pairs and escapes.
std::string Bytes(std::initializer_list<int> v) {
  // Taking ints allows values above 127 without casts, and zero bytes inside the list are kept.
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Builds an RLE file around a hand-written stream. Any depth other than 8 is marked as RLE4. The
// table is complete, so the stream starts at 1078 for 8 bits and at 118 for 4 bits.
BmpFile RleFile(int bits, int w, int h, const std::string &data) {
  BmpFile f;
  f.width = w;
  f.height = h;
  f.bits = static_cast<uint16_t>(bits);
  f.compression = bits == 8 ? 1 : 2;
  f.palette = Palette(1 << bits);
  f.data = data;
  return f;
}

// Pixels of a DIB, top row first, as a string of indices for comparison.
std::vector<uint32_t> Indices(MOXHANDLE dib) {
  tt::DibInfo i = tt::GetInfo(dib);
  std::vector<uint32_t> v;
  for (int y = 0; y < i.height; ++y)
    for (int x = 0; x < i.width; ++x) v.push_back(tt::DibPixel(dib, x, y));
  return v;
}

// Longer and OS/2 2.x info headers, and packed DIBs without a file header,
// read like the same image behind a 40-byte header.
TEST_F(BmpReadTest, OtherHeaderSizesAndHeaderlessDibs) {
  auto image = [](int bits, uint32_t compression, uint32_t clrUsed) {
    BmpFile f;
    f.width = 7;
    f.height = 3;
    f.bits = static_cast<uint16_t>(bits);
    f.compression = compression;
    f.clrUsed = clrUsed;
    f.xppm = 3001;
    if (bits <= 8) f.palette = Palette(clrUsed ? static_cast<int>(clrUsed) : 1 << bits);
    // Three unused colours put 12 bytes between header and pixels. A packed DIB has no offset
    // field, so the reader has to step over them by the colour count.
    if (bits > 8 && clrUsed) f.palette = Palette(static_cast<int>(clrUsed));  // a table nothing indexes
    if (compression == 3) f.masks[0] = 0xF800, f.masks[1] = 0x07E0, f.masks[2] = 0x001F;
    if (compression == 1) {
      // Decodes, from the bottom, to seven 4s; then 1 1 1 followed by the literal 1 2 3 4; then 9
      // 9 and zeros. The literal has an even number of bytes and needs no padding.
      f.data = Bytes({7, 4, 0, 0, 3, 1, 0, 4, 1, 2, 3, 4, 0, 0, 2, 9, 0, 1});
    } else {
      // Indices stay below the number of stored colours, so a short table still covers all pixels.
      // For 16 and 24 bits the limit changes nothing, as the largest value is 6 * 37 + 2 * 101 =
      // 424.
      const uint32_t limit = bits <= 8 ? (clrUsed ? clrUsed : 1u << bits) : 0xFFFFFF;
      f.data = Rows(7, 3, bits, [=](int x, int y) { return static_cast<uint32_t>(x * 37 + y * 101) % limit; });
    }
    return f;
  };
  const struct {
    const char *name;
    uint32_t infoSize;
    bool fileHeader;
    BmpFile f;
  } cases[] = {
      {"52 bytes, 24 bits", 52, true, image(24, 0, 0)},
      {"52 bytes, 5-6-5 masks in the header", 52, true, image(16, 3, 0)},
      {"56 bytes, 8 bits", 56, true, image(8, 0, 0)},
      {"56 bytes, 4 bits, short table", 56, true, image(4, 0, 5)},
      {"OS/2 2.x, 8 bits, short table", 64, true, image(8, 0, 7)},
      {"OS/2 2.x, RLE8", 64, true, image(8, 1, 0)},
      {"OS/2 2.x, 1 bit", 64, true, image(1, 0, 0)},
      {"headerless 40, 24 bits", 40, false, image(24, 0, 0)},
      {"headerless 40, 24 bits with an unused table", 40, false, image(24, 0, 3)},
      {"headerless 40, 8 bits, short table", 40, false, image(8, 0, 5)},
      {"headerless 40, 5-6-5 masks after the header", 40, false, image(16, 3, 0)},
      {"headerless 40, RLE8", 40, false, image(8, 1, 0)},
      {"headerless core header", 12, false, image(8, 0, 0)},
      {"headerless 56, 5-6-5", 56, false, image(16, 3, 0)},
      {"headerless 124, 4 bits", 124, false, image(4, 0, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // f and ref hold the same picture. f takes the header size under test, ref stays the plain
    // form, and the two loads are compared with each other instead of with values written out
    // here.
    BmpFile f = c.f;
    BmpFile ref = c.f;
    f.infoSize = c.infoSize;
    if (c.infoSize == 12) ref.infoSize = 12;  // the core header carries no resolution or counts
    std::string bytes = Build(f);
    // Dropping the 14-byte file header leaves a packed DIB. The signature and the pixel offset go
    // with it, so the reader must recognise the info header by its size and work out where the
    // pixels start.
    if (!c.fileHeader) bytes = bytes.substr(14);
    long pos = 0;
    Owned got(Load(bytes, 0, 0, &pos, 5));
    Owned want(Load(Build(ref)));
    ASSERT_NE(want.get(), 0u);
    ASSERT_NE(got.get(), 0u);
    ASSERT_EQ(MoxMemSize(got.get()), MoxMemSize(want.get()));
    tiv::HandleLock a(got.get()), b(want.get());
    // Header, table and rows (the spare bytes after them are not written).
    const size_t used = 40 + 4 * a.header()->biClrUsed + a.header()->biSizeImage;
    ASSERT_LE(used, MoxMemSize(got.get()));
    EXPECT_EQ(std::memcmp(a.get(), b.get(), used), 0);
    // Offsets count from where the data starts; the stream is left after it.
    EXPECT_EQ(static_cast<size_t>(pos), bytes.size());
  }
}

TEST_F(BmpReadTest, Rle8Codes) {
  // 6 x 4, bottom row first: run + literal (odd, padded) + end of line;
  // an end of line at the start of a row; a delta; end of bitmap.
  const std::string data = Bytes({3, 9, 0, 3, 1, 2, 4, 0, 0, 0,  // row 0: 9 9 9 1 2 4
                                  0, 0,                          // row 1: zeros
                                  2, 7, 0, 2, 2, 1, 1, 5,        // row 2: 7 7, skip to (4, 3), 5
                                  0, 1});
  // The literal of three values takes a fourth byte as padding, since literals are stored in whole
  // 16-bit units. The delta moves the position without writing, so the skipped pixels keep index
  // 0.
  Owned dib(Load(Build(RleFile(8, 6, 4, data))));
  ASSERT_NE(dib.get(), 0u);
  const std::vector<uint32_t> want = {0, 0, 0, 0, 5, 0,   // top row (row 3)
                                      7, 7, 0, 0, 0, 0,   // row 2
                                      0, 0, 0, 0, 0, 0,   // row 1
                                      9, 9, 9, 1, 2, 4};  // row 0
  EXPECT_EQ(Indices(dib.get()), want);
}

TEST_F(BmpReadTest, Rle4CodesAndOddWidthPadding) {
  // Width 5 (rows of 4 bytes, 8 nibbles): a run of 6 fills the pixels and the
  // padding nibble, and the end of line that follows moves one row up; a run
  // longer than the stored row continues on the next row.
  const std::string data = Bytes({6, 0x12, 0, 0,           // row 0: 1 2 1 2 1 (+pad 2)
                                  0, 3, 0x34, 0x50, 0, 0,  // row 1: literal 3 4 5
                                  10, 0x67,                // row 2: 6 7 6 7 6 (+3 pad), row 3: 6 7
                                  0, 1});
  Owned dib(Load(Build(RleFile(4, 5, 4, data))));
  ASSERT_NE(dib.get(), 0u);
  const std::vector<uint32_t> want = {6, 7, 0, 0, 0,   // row 3
                                      6, 7, 6, 7, 6,   // row 2
                                      3, 4, 5, 0, 0,   // row 1
                                      1, 2, 1, 2, 1};  // row 0
  EXPECT_EQ(Indices(dib.get()), want);
}

TEST_F(BmpReadTest, Rle8RunsOverThePaddingBytes) {
  // Width 3 with rows of 4 bytes: a writer may encode the padding byte as a
  // pixel before the end of line; that must not push the next row up.
  Owned dib(Load(Build(RleFile(8, 3, 2, Bytes({3, 5, 1, 0, 0, 0, 3, 6, 0, 1})))));
  ASSERT_NE(dib.get(), 0u);
  EXPECT_EQ(Indices(dib.get()), (std::vector<uint32_t>{6, 6, 6, 5, 5, 5}));
}

TEST_F(BmpReadTest, RleRunsPastTheAreaAreCut) {
  // 4 x 2: a run of 200 covers everything; the load succeeds.
  Owned dib(Load(Build(RleFile(8, 4, 2, Bytes({200, 3, 0, 0, 9, 4, 0, 1})))));
  ASSERT_NE(dib.get(), 0u);
  EXPECT_EQ(Indices(dib.get()), std::vector<uint32_t>(8, 3));
  // Deltas far up and ends of line past the top are harmless too.
  Owned up(Load(Build(RleFile(4, 4, 2, Bytes({0, 2, 0, 200, 0, 0, 4, 0x11, 0, 1})))));
  ASSERT_NE(up.get(), 0u);
  EXPECT_EQ(Indices(up.get()), std::vector<uint32_t>(8, 0));
}

TEST_F(BmpReadTest, StreamIsLeftAfterTheData) {
  // After the end of bitmap the reader steps over the padding that brings
  // (consumed + 2) to a multiple of 4 when it is zero.
  struct Case {
    // The stream ends in 0xAA, a byte that belongs to whatever follows the image. It makes sure
    // that there is something after the end code which the reader could take by mistake.
    std::string data;
    long consumed;
  } cases[] = {
      {Bytes({4, 1, 0, 1, 0, 0, 0xAA}), 6},  // 4 consumed: (4+2)%4=2 -> 2 zero bytes skipped
      {Bytes({4, 1, 0, 1, 0, 7, 0xAA}), 4},  // a non-zero byte: stays after the end code
      {Bytes({1, 1, 1, 1, 0, 1, 0xAA}), 6},  // (6+2)%4=0: nothing to skip
  };
  for (const Case &c : cases) {
    std::string file = Build(RleFile(8, 4, 1, c.data));
    long pos = 0;
    Owned dib(Load(file, 0, 0, &pos, 3));
    ASSERT_NE(dib.get(), 0u);
    // The first term is where the stream starts, 54 + 1024 = 1078. The first case must therefore
    // leave the position at 1084 and the second, whose next byte pair is not all zero, at 1082.
    EXPECT_EQ(pos, static_cast<long>(file.size() - c.data.size()) + c.consumed);
  }
  // Uncompressed: right after the pixel data.
  BmpFile f;
  f.width = 3;
  f.height = 2;
  f.data = Rows(3, 2, 24, [](int x, int y) { return static_cast<uint32_t>(x + y); });
  std::string file = Build(f);
  long pos = 0;
  // Two rows of 12 bytes make a file of 78 bytes, and the position must stop there although four
  // more bytes could be read.
  Owned dib(Load(file + "tail", 0, 0, &pos, 5));
  ASSERT_NE(dib.get(), 0u);
  EXPECT_EQ(pos, static_cast<long>(file.size()));
  EXPECT_EQ(tt::DibPixel(dib.get(), 2, 0), 3u);
}

TEST_F(BmpReadTest, BadInputFailsCleanly) {
  BmpFile rgb;
  rgb.width = 4;
  rgb.height = 3;
  rgb.data = Rows(4, 3, 24, [](int x, int) { return static_cast<uint32_t>(x); });
  BmpFile pal = rgb;
  pal.bits = 8;
  pal.palette = Palette(256);
  pal.data = Rows(4, 3, 8, [](int x, int) { return static_cast<uint32_t>(x); });
  // Takes the file by value, so a change made for one case does not leak into the next.
  auto with = [](BmpFile f, const std::function<void(BmpFile &)> &change) {
    change(f);
    return Build(f);
  };
  // 90 bytes: 14 of file header, 40 of info header and three rows of 12. The cuts below fall
  // inside the first header, inside the second, and one byte before the end of the pixels.
  std::string good = Build(rgb);
  // RLE data has no size to check up front, so the table read itself fails.
  std::string truncatedTable = Build(RleFile(8, 4, 1, Bytes({4, 1, 0, 1}))).substr(0, 54 + 100);
  // One case for each way a file can be refused: headers that are cut short, sizes and layouts
  // that are not supported, fields that contradict each other, and data or RLE streams that end
  // too early. The name is printed with a failure, as the bytes alone would say little.
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty file header", good.substr(0, 10)},
      {"info header cut", good.substr(0, 14 + 20)},
      {"not BM", with(rgb, [](BmpFile &f) { f.type = 0x4142; })},
      {"header size 41", with(rgb, [](BmpFile &f) { f.infoSize = 41; })},
      {"header size 16", with(rgb, [](BmpFile &f) { f.infoSize = 16; })},
      {"OS/2 2.x Huffman", with(pal, [](BmpFile &f) { f.infoSize = 64, f.bits = 1, f.compression = 3; })},
      {"OS/2 2.x RLE24", with(rgb, [](BmpFile &f) { f.infoSize = 64, f.compression = 4; })},
      {"OS/2 2.x with bit fields", with(rgb, [](BmpFile &f) { f.infoSize = 64, f.bits = 16, f.compression = 3; })},
      {"headerless, size 41", with(rgb, [](BmpFile &f) { f.infoSize = 41; }).substr(14)},
      {"headerless, cut in the header", good.substr(14, 30)},
      {"headerless, pixels one byte short", good.substr(14, good.size() - 15)},
      {"headerless, table far past the end", with(pal, [](BmpFile &f) { f.clrUsed = 0xFFFFFFF0u; }).substr(14)},
      {"bit count 30000", with(rgb, [](BmpFile &f) { f.bits = 30000; })},
      {"bit count 0", with(rgb, [](BmpFile &f) { f.bits = 0; })},
      {"core bit count 16", with(rgb, [](BmpFile &f) { f.infoSize = 12, f.bits = 16; })},
      {"zero width", with(rgb, [](BmpFile &f) { f.width = 0; })},
      {"zero height", with(rgb, [](BmpFile &f) { f.height = 0; })},
      {"negative width", with(rgb, [](BmpFile &f) { f.width = -4; })},
      {"height INT_MIN", with(rgb, [](BmpFile &f) { f.height = INT32_MIN; })},
      {"RLE8 on 24 bits", with(rgb, [](BmpFile &f) { f.compression = 1; })},
      {"RLE4 on 8 bits", with(pal, [](BmpFile &f) { f.compression = 2; })},
      {"bit fields on 8 bits", with(pal, [](BmpFile &f) { f.compression = 3; })},
      {"JPEG compression", with(rgb, [](BmpFile &f) { f.compression = 4; })},
      {"alpha bit fields", with(rgb, [](BmpFile &f) { f.bits = 32, f.compression = 6; })},
      {"colour table cut", truncatedTable},
      {"offset past the end", with(rgb, [](BmpFile &f) { f.offset = 100000; })},
      {"RLE offset past the end", with(RleFile(8, 4, 1, Bytes({4, 1, 0, 1})), [](BmpFile &f) { f.offset = 100000; })},
      {"pixel data one byte short", good.substr(0, good.size() - 1)},
      {"huge 24-bit image in 60 bytes",
       with(rgb, [](BmpFile &f) { f.width = 20000, f.height = 20000, f.data = "abcdef"; })},
      {"size overflows", Build(RleFile(8, 65536, 65536, Bytes({0, 1})))},
      {"32-bit masks not B,G,R", with(rgb,
                                      [](BmpFile &f) {
                                        f.bits = 32, f.compression = 3, f.masks[0] = 0xFF, f.masks[1] = 0xFF00,
                                        f.masks[2] = 0xFF0000;
                                        // 32-bit rows need 48 bytes and the copied data has 36.
                                        // Full-size data is supplied so that the masks are the
                                        // reason for the refusal, not a missing end.
                                        f.data = Rows(4, 3, 32, [](int, int) { return 0u; });
                                      })},
      {"16-bit zero mask", with(rgb,
                                [](BmpFile &f) {
                                  f.bits = 16, f.compression = 3, f.masks[0] = 0xF800, f.masks[1] = 0,
                                  f.masks[2] = 0x1F;
                                  // Complete 16-bit data, so that the empty green mask is what
                                  // gets refused.
                                  f.data = Rows(4, 3, 16, [](int, int) { return 0u; });
                                })},
      {"16-bit data cut", with(rgb, [](BmpFile &f) { f.bits = 16, f.data = std::string(10, 'x'); })},
      {"RLE8 without end of bitmap", Build(RleFile(8, 4, 1, Bytes({4, 1, 0, 0})))},
      {"RLE8 literal cut", Build(RleFile(8, 4, 1, Bytes({0, 4, 1, 2})))},
      {"RLE8 delta past the row", Build(RleFile(8, 4, 2, Bytes({2, 1, 0, 2, 3, 0, 0, 1})))},
      {"RLE8 delta cut", Build(RleFile(8, 4, 2, Bytes({0, 2, 1})))},
      {"RLE4 delta past the row", Build(RleFile(4, 5, 2, Bytes({0, 2, 7, 0, 0, 1})))},
      {"RLE4 literal cut", Build(RleFile(4, 5, 1, Bytes({0, 5, 0x12, 0x34})))},
  };
  for (const Case &c : cases) {
    // An arbitrary value that must still be there afterwards. Bad files are reported by the null
    // handle alone, so a caller can tell them from running out of memory.
    TivSetLastError(7);
    long live = tiv_test::LiveHandles();
    MOXHANDLE h = Load(c.bytes);
    EXPECT_EQ(h, 0u) << c.name;
    // Should a bad file load after all, the image is released so that the handle count below and
    // the remaining cases are not disturbed.
    if (h) MoxMemFree(h);
    EXPECT_EQ(tiv_test::LiveHandles(), live) << c.name;
    EXPECT_EQ(TivGetLastError(), 7) << c.name << ": the last error is for allocation failures only";
  }
  // A delta that exactly reaches the row's end is fine.
  Owned edge(Load(Build(RleFile(4, 5, 2, Bytes({0, 2, 5, 0, 0, 0, 2, 0x33, 0, 1})))));
  ASSERT_NE(edge.get(), 0u);
  // The delta moves from column 0 to column 5, equal to the width and thus still allowed, where
  // the refused case above goes to 7. After the end of line the run of two 3s starts the upper
  // row.
  EXPECT_EQ(Indices(edge.get()), (std::vector<uint32_t>{3, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BmpReadTest, AllocationFailuresAreReported) {
  BmpFile rgb;
  rgb.width = 30;
  rgb.height = 20;
  rgb.data = Rows(30, 20, 24, [](int x, int y) { return static_cast<uint32_t>(x * y); });
  BmpFile s16 = rgb;
  s16.bits = 16;
  s16.data = Rows(30, 20, 16, [](int x, int y) { return static_cast<uint32_t>(x * y); });
  const struct {
    const char *name;
    std::string bytes;
    int bw, bh;
  } cases[] = {
      {"full", Build(rgb), 0, 0},
      {"box", Build(rgb), 5, 5},
      {"16-bit", Build(s16), 0, 0},
      {"RLE4", Build(RleFile(4, 7, 3, Bytes({7, 0x12, 0, 0, 0, 1}))), 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The expected figure is one more than the number of allocations: 2 when the image is the
    // single one, 3 when a box read also needs its row block. A reader that allocates something
    // extra has to change the numbers here.
    EXPECT_EQ(tt::WalkDibAllocationFailures([&] { return Load(c.bytes, c.bw, c.bh); }), c.bw ? 3 : 2) << "allocations: the image, plus the row block of a box read";
  }
}

TEST_F(BmpReadTest, AbortIsAskedBeforeEachChunkOfAFullRead) {
  BmpFile f;
  f.width = 1000;
  f.height = 500;  // 1.5 MB of pixels: chunks of 64 KiB
  f.data = Rows(1000, 500, 24, [](int x, int y) { return static_cast<uint32_t>(x ^ y); });
  const std::string bytes = Build(f);
  // Rounded up: 500 rows of 3000 bytes are 1,500,000 bytes, which makes 22 full chunks and a
  // shorter one, 23 in all. With the unused first question the poll is expected 24 times.
  const size_t chunks = (f.data.size() + 65535) / 65536;

  Script({1, 0});  // the first answer is not used
  Owned dib(Load(bytes));
  EXPECT_NE(dib.get(), 0u);
  EXPECT_EQ(tt::AbortQuestions(), static_cast<int>(1 + chunks));

  for (int stopAt : {1, 5, static_cast<int>(chunks)}) {
    // Zeros for the unused question and for the chunks before the stop, then a 1. For stopAt = 1
    // the script is 0, 1: the load ends before its first chunk after two questions. The last
    // value, 23, stops with just the final chunk missing.
    std::vector<int> answers(static_cast<size_t>(stopAt) + 1, 0);
    answers.back() = 1;
    Script(answers);
    EXPECT_EQ(Load(bytes), 0u) << "stop before chunk " << stopAt;
    EXPECT_EQ(tt::AbortQuestions(), stopAt + 1);
  }

  // The box read and the RLE decoders ask only the first, unused question.
  Script({1});
  Owned box(Load(bytes, 100, 100));
  EXPECT_NE(box.get(), 0u);
  EXPECT_EQ(tt::AbortQuestions(), 1);
  Script({1});
  Owned rle(Load(Build(RleFile(8, 4, 1, Bytes({4, 1, 0, 1})))));
  EXPECT_NE(rle.get(), 0u);
  EXPECT_EQ(tt::AbortQuestions(), 1);
}

TEST_F(BmpReadTest, FileNameFormsAndSizeProbe) {
  const std::string dir = tt::TempDir();
  BmpFile f;
  f.width = 7;
  // Stored top row first; the size probe must still report a height of 5, not -5.
  f.height = -5;
  f.data = Rows(7, 5, 24, [](int x, int y) { return static_cast<uint32_t>(x + y); });
  BmpFile core;
  core.infoSize = 12;
  core.width = 300;
  core.height = 2;
  core.bits = 1;
  core.palette = {0, 0xFFFFFF};
  core.data = Rows(300, 2, 1, [](int, int) { return 1u; });
  // The probe needs just the size, width and height, so it accepts this header although the loader
  // refuses one of 16 bytes.
  BmpFile os2 = f;  // an OS/2 2.x header, which may be as short as 16 bytes
  os2.infoSize = 16;
  const struct {
    const char *name;
    std::string bytes;
    int result, w, h;
  } cases[] = {
      {"topdown.bmp", Build(f), 1, 7, 5},
      {"core.bmp", Build(core), 1, 300, 2},
      {"os2.bmp", Build(os2), 1, 7, 5},
      {"zero.bmp", Build(RleFile(8, 0, 3, "")), 0, 0, 0},
      {"short.bmp", Build(f).substr(0, 20), 0, 0, 0},
      {"notbmp.bmp", "GIF89a......................", 0, 0, 0},
  };
  for (const auto &c : cases) {
    const std::string path = dir + "/" + c.name;
    tt::WriteFileBytes(path, c.bytes);
    // Start values that no case expects, so a probe that fails without setting both results to 0
    // is noticed.
    int w = -1, h = -1;
    EXPECT_EQ(TivGetBmpFileSize(path.c_str(), &w, &h), c.result) << c.name;
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
  }
  int w = -1, h = -1;
  EXPECT_EQ(TivGetBmpFileSize((dir + "/missing.bmp").c_str(), &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  Owned dib(TivLoadBmpFileThumbnail((dir + "/topdown.bmp").c_str(), 0, 0));
  ASSERT_NE(dib.get(), 0u);
  // The last row of a top-down file is the bottom row of the image, so the value is 6 + 4 = 10.
  EXPECT_EQ(tt::DibPixel(dib.get(), 6, 4), 0x0Au);
  // The file-name form's box read samples as the stream form does.
  Owned byName(TivLoadBmpFileThumbnail((dir + "/topdown.bmp").c_str(), 4, 2));
  Owned byStream(Load(Build(f), 4, 2));
  ASSERT_NE(byName.get(), 0u);
  ASSERT_NE(byStream.get(), 0u);
  // The height limits the reduction: 5 rows into 2 scale the width to 7 * 2 / 5 = 2.8, for which 3
  // is expected.
  EXPECT_EQ(tt::GetInfo(byName.get()).width, 3);
  EXPECT_EQ(Indices(byName.get()), Indices(byStream.get()));
  EXPECT_EQ(TivLoadBmpFileThumbnail((dir + "/missing.bmp").c_str(), 0, 0), 0u);
  EXPECT_EQ(TivLoadBmpFileThumbnail(nullptr, 0, 0), 0u);
  EXPECT_EQ(TivLoadBmpThumbnail(nullptr, 0, 0), 0u);
}

// ---- writing ---------------------------------------------------------------

TEST_F(BmpWriteTest, RefusedInputs) {
  Owned rgb(tt::MakeDib(4, 2, 24, {}, [](int x, int) { return static_cast<uint32_t>(x); }));
  Owned pal8(tt::MakeDib(4, 2, 8, Palette(256), [](int x, int) { return static_cast<uint32_t>(x); }));
  Owned pal4(tt::MakeDib(4, 2, 4, Palette(16), [](int x, int) { return static_cast<uint32_t>(x); }));
  Owned d16(tt::MakeDib(4, 2, 24, {}, [](int, int) { return 0u; }));
  {
    tiv::HandleLock lk(d16.get());
    // Only the header is changed; the pixels behind it are still 24-bit. That is enough here
    // because the depth alone must lead to the refusal.
    lk.header()->biBitCount = 16;
  }
  Owned packed(tt::MakeDib(4, 2, 8, Palette(256), [](int, int) { return 0u; }));
  {
    tiv::HandleLock lk(packed.get());
    lk.header()->biCompression = 1;
    // For a compressed image the length of the data is known just from biSizeImage. With 0 in it
    // the writer cannot tell how many bytes to write.
    lk.header()->biSizeImage = 0;
  }
  Owned lying(tt::MakeDib(4, 2, 8, Palette(256), [](int, int) { return 0u; }));
  {
    tiv::HandleLock lk(lying.get());
    // At four bytes an entry this claims 400,000 bytes of table, and a writer that believed it
    // would read far outside the block.
    lk.header()->biClrUsed = 100000;  // a table far beyond the block
  }
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  const struct {
    const char *name;
    FILE *stream;
    MOXHANDLE dib;
    int mode, code;
  } cases[] = {
      {"no stream", nullptr, rgb.get(), 0, TIV_ERR_MISSING},
      {"no image", f, 0, 0, TIV_ERR_MISSING},
      {"stale handle", f, 0x12345678u, 0, TIV_ERR_MEMORY},
      {"16 bits", f, d16.get(), 0, TIV_ERR_KIND},
      {"16 bits RLE8", f, d16.get(), 1, TIV_ERR_KIND},
      {"24 bits RLE8", f, rgb.get(), 1, TIV_ERR_KIND},
      {"8 bits RLE4", f, pal8.get(), 2, TIV_ERR_KIND},
      {"4 bits RLE8", f, pal4.get(), 1, TIV_ERR_KIND},
      {"compressed without size", f, packed.get(), 0, TIV_ERR_KIND},
      {"unknown mode", f, pal8.get(), 3, TIV_ERR_FAIL},
      {"table beyond the block", f, lying.get(), 0, TIV_ERR_FAIL},
  };
  // All cases with a stream share one temporary file, as its contents do not matter here, just the
  // returned code.
  for (const auto &c : cases) EXPECT_EQ(TivDumpBmp(c.stream, c.dib, c.mode), c.code) << c.name;
  fclose(f);
  EXPECT_EQ(TivDumpBmpFile("/nonexistent-dir/x.bmp", rgb.get(), 0), TIV_ERR_FILE);
  EXPECT_EQ(TivDumpBmpFile(nullptr, rgb.get(), 0), TIV_ERR_FILE);
  // A stream that cannot be written.
  FILE *ro = fopen("/dev/null", "rb");
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(TivDumpBmp(ro, rgb.get(), 0), TIV_ERR_FILE);
  fclose(ro);
}

TEST_F(BmpWriteTest, RoundTripsEveryDepthAndMode) {
  struct Case {
    int bits, mode;
  } kinds[] = {{1, 0}, {4, 0}, {8, 0}, {24, 0}, {8, 1}, {4, 2}};
  const std::string dir = tt::TempDir();
  for (const Case &k : kinds) {
    // 300 and 601 exceed the longest run one code can hold, so the encoders have to split runs.
    // The odd widths leave a half-used byte at the end of 4-bit rows.
    for (int width : {1, 2, 7, 8, 33, 300, 601}) {
      SCOPED_TRACE("bits " + std::to_string(k.bits) + " mode " + std::to_string(k.mode) + " width " +
                   std::to_string(width));
      const int height = 5;
      const int colors = k.bits == 24 ? 0 : 1 << k.bits;
      uint32_t seed = static_cast<uint32_t>(width * 31 + k.bits);
      // Runs, noise and zero stretches, so every encoder branch is taken.
      std::vector<uint32_t> px(static_cast<size_t>(width) * height);
      for (size_t i = 0; i < px.size(); ++i) {
        const size_t x = i % width;
        // Columns 0 to 16, 51 to 67 and so on hold long runs, the others noise. The next line
        // turns the last quarter of the row into zeros: for width 601 that is everything after
        // column 450.
        uint32_t v = (x / 17) % 3 == 0 ? static_cast<uint32_t>(x / 40) : Lcg(seed);
        if (x > static_cast<size_t>(width) * 3 / 4) v = 0;
        px[i] = k.bits == 24 ? v * 0x010101u : v % colors;
      }
      Owned dib(tt::MakeDib(
          width, height, k.bits, Palette(colors), [&](int x, int y) { return px[static_cast<size_t>(y) * width + x]; },
          3780));
      const std::string path = dir + "/rt.bmp";
      ASSERT_EQ(TivDumpBmpFile(path.c_str(), dib.get(), k.mode), 0);
      const std::string bytes = tt::ReadFileBytes(path);
      ASSERT_GE(bytes.size(), 54u);
      EXPECT_EQ(bytes.substr(0, 2), "BM");
      EXPECT_EQ(FileLe32(bytes, 2), bytes.size());
      EXPECT_EQ(FileLe32(bytes, 10), 54u + 4 * colors);
      EXPECT_EQ(FileLe32(bytes, 14), 40u);
      EXPECT_EQ(FileLe32(bytes, 30), static_cast<uint32_t>(k.mode));
      // Encoded files keep the uncompressed size in this field, so it cannot be used as the length
      // of the stream that follows the table.
      EXPECT_EQ(FileLe32(bytes, 34), tiv::DibRowSizeUnchecked(width, k.bits) * height) << "biSizeImage as in the DIB";
      // The colour table ends at 1078 or 118, both two more than a multiple of 4. The encoded data
      // must therefore be two more than a multiple of 4 as well, and the encoder adds two zero
      // bytes when it is not. The reader's skip after the end code mirrors this.
      if (k.mode) { EXPECT_EQ(bytes.size() % 4, 0u); }
      Owned back(TivLoadBmpFileThumbnail(path.c_str(), 0, 0));
      ASSERT_NE(back.get(), 0u);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(tt::DibPixel(back.get(), x, y), px[static_cast<size_t>(y) * width + x]) << x << "," << y;
      tiv::HandleLock lk(back.get());
      EXPECT_EQ(lk.header()->biXPelsPerMeter, 3780);
    }
  }
}

// Encodes an image given as rows of indices and returns just the RLE stream. The first row sets
// the width, so the others must be as long. Rows are listed top first while the encoder starts at
// the bottom, which is why the last row listed comes first in the expected bytes.
std::string EncodeRows(int bits, const std::vector<std::vector<uint8_t>> &rowsTopDown) {
  const int width = static_cast<int>(rowsTopDown[0].size());
  const int height = static_cast<int>(rowsTopDown.size());
  Owned dib(tt::MakeDib(width, height, bits, Palette(1 << bits),
                        [&](int x, int y) { return static_cast<uint32_t>(rowsTopDown[y][x]); }));
  std::string bytes;
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_EQ(Dump(dib.get(), bits == 8 ? 1 : 2, &bytes), 0);
  return bytes.substr(54 + 4 * (1u << bits));
}

TEST_F(BmpWriteTest, RleEncoderBytes) {
  using Row = std::vector<uint8_t>;
  const struct {
    const char *name;
    int bits;
    std::vector<Row> rows;
    // The whole stream, including the two zero bytes after the end code 0, 1 where the length
    // calls for them. Three singles make 6 + 2 = 8 bytes, so two zeros follow to reach 10; the 300
    // pixels of 7 make 6 bytes and need none.
    std::string want;
  } cases[] = {
      {"300 pixels of 7", 8, {Row(300, 7)}, Bytes({255, 7, 45, 7, 0, 1})},
      {"trailing zero run written", 8, {Row{5, 5, 0, 0, 0}}, Bytes({2, 5, 3, 0, 0, 1})},
      {"long trailing zero run written", 8, {Row(300, 0)}, Bytes({255, 0, 45, 0, 0, 1})},
      {"zero rows top and bottom", 8, {Row{0, 0, 0}, Row{4, 0, 0}}, Bytes({1, 4, 2, 0, 0, 0, 3, 0, 0, 1})},
      {"three singles", 8, {Row{1, 2, 3}}, Bytes({1, 1, 1, 2, 1, 3, 0, 1, 0, 0})},
      {"absolute run, odd, padded", 8, {Row{1, 2, 3, 4, 5, 9, 9}}, Bytes({0, 5, 1, 2, 3, 4, 5, 0, 2, 9, 0, 1, 0, 0})},
      {"end of line between rows", 8, {Row{4, 4}, Row{6, 6}}, Bytes({2, 6, 0, 0, 2, 4, 0, 1, 0, 0})},
      {"single zero is written", 8, {Row{3, 0}}, Bytes({1, 3, 1, 0, 0, 1})},
      {"RLE4 run of pairs", 4, {Row{1, 2, 1, 2, 1, 2}}, Bytes({6, 0x12, 0, 1, 0, 0})},
      {"RLE4 odd width: the last code counts one pixel", 4, {Row{3, 4, 3}}, Bytes({2, 0x34, 1, 0x30, 0, 1})},
      {"RLE4 odd width run", 4, {Row{7, 0, 7, 0, 7}}, Bytes({5, 0x70, 0, 1, 0, 0})},
      {"RLE4 odd width absolute run stops before the last byte",
       4,
       {Row{1, 2, 3, 4, 5, 6, 7, 8, 9}},
       Bytes({0, 8, 0x12, 0x34, 0x56, 0x78, 1, 0x90, 0, 1})},
      {"RLE4 absolute", 4, {Row{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, Bytes({0, 10, 0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0, 1})},
      {"RLE4 trailing zeros", 4, {Row{7, 7, 0, 0, 0, 0}}, Bytes({2, 0x77, 4, 0x00, 0, 1})},
      {"RLE4 odd width trailing zeros", 4, {Row{7, 7, 0, 0, 0}}, Bytes({2, 0x77, 3, 0x00, 0, 1})},
  };
  for (const auto &c : cases) EXPECT_EQ(EncodeRows(c.bits, c.rows), c.want) << c.name;

  // Limits: RLE8 absolute runs of 255, RLE4 runs of 127 bytes (254 pixels).
  Row noise(600);
  // Odd positions hold 104 to 200 and even ones 1 to 89, so neighbours are never equal and no
  // value is 0. The encoder finds no run and has to use absolute codes throughout.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i % 2 ? 200 - i % 97 : 1 + i % 89);
  std::string enc = EncodeRows(8, {noise});
  // A full absolute code is 2 + 255 + 1 = 258 bytes, the last one padding because 255 is odd. The
  // next code starts right behind it, and 600 pixels are enough for a second full one.
  ASSERT_GE(enc.size(), 258u);
  EXPECT_EQ(enc.substr(0, 2), Bytes({0, 255}));
  EXPECT_EQ(enc.substr(258, 2), Bytes({0, 255}));
  // 600 pixels split as 254 + 254 + 92. The count stays even so that a continued run starts on a
  // whole byte.
  EXPECT_EQ(EncodeRows(4, {Row(600, 9)}).substr(0, 6), Bytes({254, 0x99, 254, 0x99, 92, 0x99}));
}

// Rows that do not end in a run of index 0 encode as they always have: a
// mixed image's encoding is pinned by its checksum (recorded from the encoder
// before rows ending in zeros kept their last run).
TEST_F(BmpWriteTest, RleEncodingOfRowsNotEndingInZerosIsUnchanged) {
  const struct {
    int bits, width;
    // The size is compared as well as the checksum, since a changed length says more about what
    // went wrong. Both depend on the exact pixel sequence generated below.
    uint32_t size, crc;
  } cases[] = {{8, 301, 3682u, 1918339239u}, {8, 64, 862u, 1994423195u}, {4, 301, 2986u, 2032448660u}, {4, 64, 682u, 694920127u}};
  for (const auto &c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + " width " + std::to_string(c.width));
    const int height = 24, colors = 1 << c.bits;
    uint32_t seed = static_cast<uint32_t>(c.width * 7 + c.bits);
    std::vector<uint32_t> px(static_cast<size_t>(c.width) * height);
    // Runs of random length (zeros among them), singles and noise; the last
    // pixel of every row is not 0.
    uint32_t value = 0;
    int left = 0;
    for (size_t i = 0; i < px.size(); ++i) {
      if (left == 0) {
        // Four kinds of stretch: a long run of 1 to 256 pixels, a single pixel, a run of 1 to 6,
        // and 1 to 6 zeros. The number of Lcg calls differs between them, so adding, removing or
        // reordering a call shifts the whole sequence and breaks the recorded checksums.
        const uint32_t kind = Lcg(seed) % 4;
        left = kind == 0 ? 1 + static_cast<int>(Lcg(seed)) : kind == 1 ? 1 : 1 + static_cast<int>(Lcg(seed) % 6);
        value = kind == 3 ? 0 : Lcg(seed) % colors;
      }
      --left;
      // About one pixel in eight is replaced by noise, which breaks up runs at irregular places.
      px[i] = (Lcg(seed) % 8 == 0 ? Lcg(seed) : value) % colors;
      // px is stored row by row, so this is the last column. Changing 0 to 1 there keeps the image
      // clear of the case that is encoded differently.
      if (i % c.width == static_cast<size_t>(c.width) - 1 && px[i] == 0) px[i] = 1;
    }
    Owned dib(tt::MakeDib(c.width, height, c.bits, Palette(colors),
                          [&](int x, int y) { return px[static_cast<size_t>(y) * c.width + x]; }));
    std::string bytes;
    ASSERT_EQ(Dump(dib.get(), c.bits == 8 ? 1 : 2, &bytes), 0);
    const std::string data = bytes.substr(54 + 4 * colors);
    EXPECT_EQ(data.size(), c.size);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())), c.crc);
  }
}

TEST_F(BmpWriteTest, CompressedImagesAreWrittenAsTheyAre) {
  // Bottom row 2 2 2, end of line, top row 1 1 1, end of bitmap. These 8 bytes are exactly the
  // pixel area of a 3 x 2 image with rows of 4 bytes, so the memcpy below has no room for a longer
  // stream.
  const std::string rle = Bytes({3, 2, 0, 0, 3, 1, 0, 1});
  Owned dib(tt::MakeDib(3, 2, 8, Palette(256), [](int, int) { return 0u; }));
  {
    tiv::HandleLock lk(dib.get());
    // Marks the image as already RLE8-encoded. Saved with mode 0, its bytes must pass through
    // unchanged, and biSizeImage tells the writer how many there are.
    lk.header()->biCompression = 1;
    lk.header()->biSizeImage = static_cast<uint32_t>(rle.size());
    std::memcpy(tiv::DibPixels(lk.get()), rle.data(), rle.size());
  }
  std::string bytes;
  ASSERT_EQ(Dump(dib.get(), 0, &bytes), 0);
  EXPECT_EQ(FileLe32(bytes, 30), 1u);
  EXPECT_EQ(bytes.substr(54 + 1024), rle);
  EXPECT_EQ(FileLe32(bytes, 2), bytes.size());
  Owned back(Load(bytes));
  ASSERT_NE(back.get(), 0u);
  EXPECT_EQ(Indices(back.get()), (std::vector<uint32_t>{1, 1, 1, 2, 2, 2}));
  tiv::HandleLock lk(dib.get());
  EXPECT_EQ(lk.header()->biCompression, 1u) << "the DIB is left unchanged";
}

TEST_F(BmpWriteTest, AbortIsAskedBeforeEachChunkOfAnUncompressedSave) {
  Owned big(tt::MakeDib(1000, 500, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x + y); }));
  // The same 1,500,000 bytes as in the read test, thus 23 chunks and 24 questions.
  const int chunks = (1000 * 3 * 500 + 65535) / 65536;
  Script({1, 0});
  EXPECT_EQ(Dump(big.get(), 0, nullptr), 0);
  EXPECT_EQ(tt::AbortQuestions(), 1 + chunks);
  // The fourth question is the one before the third chunk, so the save stops after two chunks. An
  // aborted save is reported with the same code as a failed write.
  Script({0, 0, 0, 1});
  EXPECT_EQ(Dump(big.get(), 0, nullptr), TIV_ERR_FILE);
  EXPECT_EQ(tt::AbortQuestions(), 4);
  // The encoders ask only the first, unused question.
  Owned pal(tt::MakeDib(1000, 500, 8, Palette(256), [](int x, int y) { return static_cast<uint32_t>(x * y); }));
  Script({1});
  EXPECT_EQ(Dump(pal.get(), 1, nullptr), 0);
  EXPECT_EQ(tt::AbortQuestions(), 1);
}

TEST_F(BmpWriteTest, SavesAllocateNothing) {
  Owned pal(tt::MakeDib(9, 4, 4, Palette(16), [](int x, int y) { return static_cast<uint32_t>(x + y); }));
  for (int mode : {0, 2}) {
    // By the same count as in the read test, a result of 1 means that no allocation took place:
    // the first run already succeeds. Mode 0 covers the plain copy and mode 2 the RLE4 encoder,
    // which must manage without a buffer from the heap.
    EXPECT_EQ(tt::WalkWriteAllocationFailures([&] { return static_cast<long>(Dump(pal.get(), mode, nullptr)); }, 0), 1);
  }
}

}  // namespace
