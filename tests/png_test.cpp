// PNG reader and writer: pixels, transparency, resolution, chunks written,
// damaged input, allocation failures and abort.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

using Bytes = std::string;

// `s` has to be signed: the loop ends when it drops from 0 to -8. 3780 is written as 00 00 0E C4.
void PutBe32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}
uint32_t Be32(const Bytes &b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint8_t(b[at + 3]);
}

// The CRC covers the type and the data but not the length, so those two are joined first. The
// chunk is always consistent, which lets the tests plant a fault in the content without also
// tripping the CRC check.
Bytes Chunk(const char *type, const Bytes &data) {
  Bytes c;
  PutBe32(c, static_cast<uint32_t>(data.size()));
  Bytes body = std::string(type, 4) + data;
  c += body;
  PutBe32(c, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size())));
  return c;
}

// Nothing is validated here, so the damage tests can ask for a width of 0 or a depth of 3. The two
// fixed zero bytes are the compression and filter methods, the sole values PNG defines.
Bytes Ihdr(uint32_t w, uint32_t h, int depth, int type, int interlace = 0) {
  Bytes d;
  PutBe32(d, w);
  PutBe32(d, h);
  d += static_cast<char>(depth);
  d += static_cast<char>(type);
  d += '\0';
  d += '\0';
  d += static_cast<char>(interlace);
  return Chunk("IHDR", d);
}

// compressBound gives the largest size the result can have; compress then stores the real size in
// n, and the buffer is cut to it.
Bytes Deflate(const Bytes &raw) {
  uLongf n = compressBound(raw.size());
  Bytes out(n, '\0');
  compress(reinterpret_cast<Bytef *>(&out[0]), &n, reinterpret_cast<const Bytef *>(raw.data()), raw.size());
  out.resize(n);
  return out;
}

const Bytes kSignature("\x89PNG\r\n\x1a\n", 8);

// A non-interlaced 8-bit PNG; rows are given unfiltered, `extra` chunks go
// before IDAT.
Bytes MakePng(uint32_t w, uint32_t h, int type, const std::vector<Bytes> &rows, const Bytes &extra = "") {
  Bytes raw;
  // The zero byte before each row is filter type None, so the row bytes can be stored as they are.
  // The number of rows is not compared with h; DamagedFilesFailQuietly uses that to make a file
  // with too few.
  for (const Bytes &r : rows) raw += '\0' + r;
  return kSignature + Ihdr(w, h, 8, type) + extra + Chunk("IDAT", Deflate(raw)) + Chunk("IEND", "");
}

// Unit 1 means metre and 0 means unknown. Other values are accepted here too, so that the reader
// can be tested with them.
Bytes Phys(uint32_t x, uint32_t y, int unit) {
  Bytes d;
  PutBe32(d, x);
  PutBe32(d, y);
  d += static_cast<char>(unit);
  return Chunk("pHYs", d);
}

MOXHANDLE LoadBytes(const Bytes &png) { return tt::LoadFromBytes(png, TivLoadPng); }

// Saves through the stream form into memory; the file's bytes in *out.
int SaveBytes(MOXHANDLE dib, int interlace, int filter, Bytes *out) {
  FILE *f = tmpfile();
  int r = TivDumpPng(f, dib, interlace, filter);
  // The position after the save is the number of bytes written, so it has to be taken before the
  // rewind. A size of 0, a failed ftell or a short read all leave *out empty.
  long size = ftell(f);
  out->assign(size > 0 ? size : 0, '\0');
  rewind(f);
  if (size > 0 && fread(&(*out)[0], 1, size, f) != static_cast<size_t>(size)) out->clear();
  fclose(f);
  return r;
}

// The length and the CRC are not kept: the length is data.size(), and Chunks does not check the
// CRC.
struct PngChunk {
  std::string type;
  Bytes data;
};
std::vector<PngChunk> Chunks(const Bytes &png) {
  std::vector<PngChunk> list;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t n = Be32(png, at);
    // A chunk that runs past the end of the file ends the list, so substr never returns shortened
    // data as if it were a whole chunk.
    if (at + 12 + n > png.size()) break;
    list.push_back({png.substr(at + 4, 4), png.substr(at + 8, n)});
    at += 12 + n;
  }
  return list;
}

// Decompresses a complete zlib stream of unknown output size, up to 64 KiB per turn. The loop ends
// at the end of the stream or at an error, and what was decoded until then is returned;
// FilterBytes notices missing data by its size check.
Bytes Inflate(const Bytes &z) {
  Bytes out;
  z_stream s{};
  inflateInit(&s);
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  char buf[65536];
  int r;
  do {
    s.next_out = reinterpret_cast<Bytef *>(buf);
    s.avail_out = sizeof buf;
    r = inflate(&s, Z_NO_FLUSH);
    // avail_out is the unused rest of the buffer, so the difference is what this turn produced.
    out.append(buf, sizeof buf - s.avail_out);
  } while (r == Z_OK);
  inflateEnd(&s);
  return out;
}

// The filter byte of every stored row, Adam7 passes taken into account.
std::vector<int> FilterBytes(const Bytes &png, int channels) {
  Bytes idat;
  uint32_t w = 0, h = 0;
  int interlace = 0;
  for (const PngChunk &c : Chunks(png)) {
    if (c.type == "IHDR") {
      w = Be32(c.data, 0);
      h = Be32(c.data, 4);
      interlace = c.data[12];
    }
    // The IDAT chunks of a file form a single zlib stream that may be split anywhere, so they are
    // joined before inflating.
    if (c.type == "IDAT") idat += c.data;
  }
  const Bytes raw = Inflate(idat);
  // First column, first row, column step and row step of the seven Adam7 passes.
  static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1}, dx[7] = {8, 8, 4, 4, 2, 2, 1},
                   dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<int> filters;
  size_t at = 0;
  for (int p = 0; p < (interlace ? 7 : 1); ++p) {
    // Rounds up the number of columns and rows a pass takes. For a width of 21, the second pass
    // starts at column 4 with step 8: (21 + 7 - 4) / 8 = 3, the columns 4, 12 and 20.
    uint32_t pw = interlace ? (w + dx[p] - 1 - x0[p]) / dx[p] : w, ph = interlace ? (h + dy[p] - 1 - y0[p]) / dy[p] : h;
    // A pass with no columns or no rows is absent from the data. Without this check, a
    // 3-pixel-wide image would get filter bytes for its second pass, where pw is 0 but ph need not
    // be.
    if (interlace && (w <= uint32_t(x0[p]) || h <= uint32_t(y0[p]))) continue;
    for (uint32_t y = 0; y < ph && at < raw.size(); ++y) {
      filters.push_back(uint8_t(raw[at]));
      // One filter byte, then one byte per sample, as the depth is 8. Filtering keeps the row
      // length, so rows can be skipped without undoing it.
      at += 1 + pw * channels;
    }
  }
  EXPECT_EQ(at, raw.size()) << "image data size";
  return filters;
}

using PngTest = tt::LeakCheckedTest;

// Saved kinds: what the chunks say and what comes back.
TEST_F(PngTest, SaveWritesKindChunksAndReloads) {
  std::vector<uint32_t> ramp(256), sixteen(16);
  for (int i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  for (int i = 0; i < 16; ++i) sixteen[i] = (i * 16) << 16 | (255 - i * 9) << 8 | (i * 5);
  // colorType and channels are the expected encoding: 24-bit gives type 2, an 8-bit image with the
  // grey ramp type 0 and one with another palette type 3. filter and interlace are passed to the
  // save.
  struct Case {
    const char *name;
    int bits;
    const std::vector<uint32_t> *palette;
    int colorType, channels, interlace, filter;
  } cases[] = {
      {"rgb", 24, nullptr, 2, 3, 0, 0}, {"rgb paeth", 24, nullptr, 2, 3, 0, 4},   {"rgb adam7 all", 24, nullptr, 2, 3, 1, 9},
      {"grey up", 8, &ramp, 0, 1, 0, 2}, {"palette16 sub", 8, &sixteen, 3, 1, 0, 1}, {"palette16 adam7 avg", 8, &sixteen, 3, 1, 1, 3},
      {"grey adam7 none", 8, &ramp, 0, 1, 1, 0},
  };
  const int w = 13, h = 18;  // odd width: DIB rows padded; height > 16: abort rhythm passes
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MOXHANDLE dib = tt::MakeDib(
        w, h, c.bits, c.palette ? *c.palette : std::vector<uint32_t>{},
        [&](int x, int y) -> uint32_t {
          // Each product stays within one byte, with maxima of 228, 221 and 204, so the channels
          // do not run into each other.
          return c.bits == 24 ? uint32_t(x * 19) << 16 | uint32_t(y * 13) << 8 | uint32_t((x * y) & 0xFF)
                              : uint32_t((x + 3 * y) % (c.palette->size()));
        },
        3780);
    Bytes png;
    ASSERT_EQ(SaveBytes(dib, c.interlace, c.filter, &png), 0);
    std::vector<PngChunk> chunks = Chunks(png);
    ASSERT_GE(chunks.size(), 6u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_EQ(Be32(chunks[0].data, 0), uint32_t(w));
    EXPECT_EQ(chunks[0].data[8], 8);
    EXPECT_EQ(chunks[0].data[9], c.colorType);
    EXPECT_EQ(chunks[0].data[12], c.interlace);
    std::vector<std::string> texts, order;
    for (const PngChunk &k : chunks) {
      order.push_back(k.type);
      if (k.type == "tEXt") texts.push_back(k.data);
      if (k.type == "pHYs") {
        EXPECT_EQ(Be32(k.data, 0), 3780u);
        EXPECT_EQ(Be32(k.data, 4), 3780u);
        EXPECT_EQ(k.data[8], 1);
      }
      if (k.type == "PLTE") {
        // The palette is written with all 256 entries, 3 bytes each, although this one defines
        // just 16; the rest must be black.
        ASSERT_EQ(k.data.size(), 768u);
        for (int i = 0; i < 256; ++i) {
          uint32_t want = i < 16 ? sixteen[i] : 0;
          uint32_t got = uint8_t(k.data[3 * i]) << 16 | uint8_t(k.data[3 * i + 1]) << 8 | uint8_t(k.data[3 * i + 2]);
          EXPECT_EQ(got, want) << "palette entry " << i;
        }
      }
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), "PLTE"), c.colorType == 3 ? 1 : 0);
    EXPECT_EQ(std::count(order.begin(), order.end(), "pHYs"), 1);
    // A tEXt chunk separates keyword and text with a zero byte, so the lengths are given
    // explicitly; without them the strings would end at that byte. Description has an empty text,
    // which leaves 11 letters and the zero. The comparison also fixes the order of the three.
    EXPECT_EQ(texts, (std::vector<std::string>{std::string("Title\0None", 10), std::string("Author\0Unknown", 14),
                                               std::string("Description\0", 12)}));
    // 0 to 4 name a single PNG filter type, which every row must then carry. The case with 9 names
    // none of them, so its rows are not checked.
    if (c.filter <= 4) {
      for (int f : FilterBytes(png, c.channels)) EXPECT_EQ(f, c.filter);
    }

    MOXHANDLE back = LoadBytes(png);
    ASSERT_NE(back, 0u);
    tt::DibInfo info = tt::GetInfo(back);
    // Whatever was saved, the reader returns 24 bits with no colour table. An 8-bit source is
    // therefore compared by colour, not by index.
    EXPECT_EQ(info.bits, 24);
    EXPECT_EQ(info.clrUsed, 0u);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(tt::DibColor(back, x, y), tt::DibColor(dib, x, y)) << x << "," << y;
    {
      tiv::HandleLock lk(back);
      EXPECT_EQ(lk.header()->biXPelsPerMeter, 3780);
      EXPECT_EQ(lk.header()->biSizeImage, 40u * h);  // 13 * 3 = 39, padded to 40
      // 40 bytes of header and 18 rows of 40 bytes make 760, with nothing between or behind them.
      EXPECT_EQ(MoxMemSize(back), 40u + 40u * h);
    }
    MoxMemFree(back);
    MoxMemFree(dib);
  }
}

TEST_F(PngTest, SaveRefusesOtherKindsAndHandlesOddHeaders) {
  // `four` and `mono` have bit counts the writer refuses, while `rgb` is a good image for the bad
  // stream, the bad interlace method and the damaged header further down.
  MOXHANDLE four = tt::MakeDib(4, 4, 4, std::vector<uint32_t>(16), [](int, int) { return 1u; });
  MOXHANDLE mono = tt::MakeDib(4, 4, 1, {0, 0xFFFFFF}, [](int, int) { return 1u; });
  MOXHANDLE rgb = tt::MakeDib(4, 4, 24, {}, [](int, int) { return 1u; });
  Bytes png;
  EXPECT_EQ(SaveBytes(four, 0, 0, &png), -1);
  EXPECT_EQ(SaveBytes(mono, 0, 0, &png), -1);
  EXPECT_EQ(SaveBytes(0, 0, 0, &png), -1);
  EXPECT_EQ(TivDumpPng(nullptr, rgb, 0, 0), -1);
  EXPECT_EQ(SaveBytes(rgb, 7, 0, &png), -1);  // libpng refuses the interlace method
  // pHYs is written even for 0, and a negative resolution (outside PNG's range) as 0.
  for (int32_t ppm : {0, -5}) {
    MOXHANDLE d = tt::MakeDib(2, 2, 24, {}, [](int, int) { return 7u; }, ppm);
    ASSERT_EQ(SaveBytes(d, 0, 0, &png), 0);
    std::string phys;
    for (const PngChunk &k : Chunks(png))
      if (k.type == "pHYs") phys = k.data;
    // Two 4-byte zeros and unit 1, metre. The length 8 is explicit because the string consists of
    // zero bytes.
    EXPECT_EQ(phys, std::string(8, '\0') + '\x01') << ppm;
    MoxMemFree(d);
  }
  {
    // A header promising more rows than the block holds.
    tiv::HandleLock lk(rgb);
    // 400 rows of 12 bytes need 4800 bytes, but the block holds 48. The writer has to compare the
    // header with the block size, or it would read far beyond the pixels.
    lk.header()->biHeight = 400;
  }
  EXPECT_EQ(SaveBytes(rgb, 0, 0, &png), -1);
  // The image is checked before any file is made: a refused image wins over
  // a folder that does not exist; a good one meets the file error.
  EXPECT_EQ(TivDumpPngFile((tt::TempDir() + "/no/such/dir/x.png").c_str(), four, 0, 0), -1);
  {
    tiv::OwnedHandle good(tt::MakeDib(2, 2, 24, {}, [](int, int) { return 0x123456u; }));
    // -3 is the file error, as opposed to the -1 for a refused image above.
    EXPECT_EQ(TivDumpPngFile((tt::TempDir() + "/no/such/dir/x.png").c_str(), good.get(), 0, 0), -3);
  }
  MoxMemFree(four);
  MoxMemFree(mono);
  MoxMemFree(rgb);
}

TEST_F(PngTest, FileFormsRoundTripInBothMemoryModes) {
  const std::string path = tt::TempDir() + "/round.png";
  for (int huge : {0, 1}) {
    SCOPED_TRACE(huge);
    TivSetHugeMemory(huge);
    for (int alpha : {0, 1}) {
      MOXHANDLE dib = tt::MakeDib(3, 2, 24, {}, [](int x, int y) { return uint32_t(0x102030 * (x + 1) + y); });
      ASSERT_EQ(TivDumpPngFile(path.c_str(), dib, 1, 0), 0);
      if (alpha) {
        // The same pixels, opaque, through the alpha path.
        Bytes rgba;
        std::vector<Bytes> rows(2);
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 3; ++x) {
            uint32_t c = tt::DibColor(dib, x, y);
            // The masks are not needed, since the conversion to char keeps the low byte. Alpha
            // 0xff must leave the colour exactly as it was.
            rows[y] += {char(c >> 16), char(c >> 8), char(c), '\xff'};
          }
        // Replaces the file just written by the save, so the load below takes the alpha path while
        // the expected pixels stay those of `dib`.
        tt::WriteFileBytes(path, MakePng(3, 2, 6, rows));
      }
      MOXHANDLE back = TivLoadPngFile(path.c_str());
      ASSERT_NE(back, 0u);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(tt::DibColor(back, x, y), tt::DibColor(dib, x, y));
      MoxMemFree(back);
      MoxMemFree(dib);
    }
  }
  EXPECT_EQ(TivLoadPngFile((path + ".missing").c_str()), 0u);
}

// The save dispatch writes Adam7-interlaced files with filter None only.
TEST_F(PngTest, DispatchSavesInterlacedWithoutFilters) {
  MOXHANDLE dib = tt::MakeDib(21, 19, 24, {}, [](int x, int y) { return uint32_t(x * 12) << 16 | uint32_t(y * 7) << 8 | uint32_t(x ^ y); });
  const std::string path = tt::TempDir() + "/dispatch.png";
  // The name is passed as a writable char pointer, so the path is copied into a buffer of its own
  // with a closing zero.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  ASSERT_EQ(TivSaveFile(dib, name.data(), 64, nullptr), 0);
  const Bytes png = tt::ReadFileBytes(path);
  // The signature takes 8 bytes and the IHDR chunk 25, so this guards the index 28 used below.
  ASSERT_GT(png.size(), 33u);
  // 8 bytes of signature, 8 of chunk length and type, then offset 12 within the IHDR data.
  EXPECT_EQ(png[8 + 8 + 12], 1) << "interlace method";
  const std::vector<int> filters = FilterBytes(png, 3);
  EXPECT_EQ(filters.size(), 37u);  // rows of the seven passes of a 21 x 19 image: 3, 3, 2, 5, 5, 10, 9
  for (int f : filters) EXPECT_EQ(f, 0);
  MOXHANDLE back = TivLoadPngFile(path.c_str());
  EXPECT_NE(back, 0u);
  // The EXPECT above does not end the test on a failed load, so the loop itself checks `back`
  // before reading pixels.
  for (int y = 0; back && y < 19; ++y)
    for (int x = 0; x < 21; ++x) ASSERT_EQ(tt::DibColor(back, x, y), tt::DibColor(dib, x, y)) << x << "," << y;
  MoxMemFree(back);
  MoxMemFree(dib);
}

// Colour types with alpha are composited over white with integer arithmetic.
TEST_F(PngTest, AlphaIsCompositedOverWhite) {
  // Three pixels of the same colour, 10, 20, 30, with alpha 0, 255 and 128. The length is explicit
  // because the data contains a zero byte.
  Bytes rgba = std::string("\x0a\x14\x1e\x00\x0a\x14\x1e\xff\x0a\x14\x1e\x80", 12);
  MOXHANDLE h = LoadBytes(MakePng(3, 1, 6, {rgba}));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(tt::DibColor(h, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(tt::DibColor(h, 1, 0), 0x0A141Eu);
  // For the first channel, (10 - 255) * 128 + 65025 = 33665, and 33665 / 255 is 132 after
  // truncation.
  EXPECT_EQ(tt::DibColor(h, 2, 0), 0x84898Eu);  // (132, 137, 142)
  MoxMemFree(h);

  // Grey with alpha: 100 at alpha 51 -> (100*51 + 255*204)/255 = 224.
  h = LoadBytes(MakePng(2, 1, 4, {std::string("\x64\x33\x00\xff", 4)}));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(tt::DibColor(h, 0, 0), 224u * 0x010101u);
  EXPECT_EQ(tt::DibColor(h, 1, 0), 0u);
  MoxMemFree(h);

  // Palette with tRNS: entry 1 half transparent, entry 0 opaque.
  Bytes plte = Chunk("PLTE", std::string("\x00\x00\xff\xff\x00\x00", 6)), trns = Chunk("tRNS", std::string("\xff\x40", 2));
  h = LoadBytes(MakePng(2, 1, 3, {std::string("\x00\x01", 2)}, plte + trns));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(tt::DibColor(h, 0, 0), 0x0000FFu);
  // White shows through with weight 255 - 64 = 191; the red channel is 255 in both colours and
  // stays 255.
  const uint32_t g = (255 * 191) / 255;  // the zero channels over white
  EXPECT_EQ(tt::DibColor(h, 1, 0), 0xFF0000u | g << 8 | g);
  MoxMemFree(h);
}

TEST_F(PngTest, ResolutionFromPhys) {
  const Bytes row = std::string("\x01\x02\x03", 3);
  // Values with unit 1 or 0 are taken as they stand, 300 with unit 2 is expected as 72, and an
  // undefined unit 3 gives 0, just like a file without the chunk.
  struct Case {
    Bytes chunk;
    int32_t x, y;
  } cases[] = {
      {Phys(3780, 2835, 1), 3780, 2835}, {Phys(2, 1, 0), 2, 1}, {Phys(300, 300, 2), 72, 72},
      {Phys(300, 300, 3), 0, 0},          {"", 0, 0},
  };
  for (const Case &c : cases) {
    MOXHANDLE h = LoadBytes(MakePng(1, 1, 2, {row}, c.chunk));
    ASSERT_NE(h, 0u);
    tiv::HandleLock lk(h);
    EXPECT_EQ(lk.header()->biXPelsPerMeter, c.x);
    EXPECT_EQ(lk.header()->biYPelsPerMeter, c.y);
    // The lock is dropped by hand because `lk` would otherwise live until the end of the loop
    // body, after the handle is freed.
    lk.reset();
    MoxMemFree(h);
  }
}

// Damaged files give no image, print nothing and leave nothing behind.
TEST_F(PngTest, DamagedFilesFailQuietly) {
  std::vector<Bytes> rows(8, Bytes(24, '\x55'));
  const Bytes good = MakePng(8, 8, 2, rows);
  ASSERT_NE(good.find("IDAT"), std::string::npos);
  // find returns the position of the type field; the chunk itself starts 4 bytes earlier, with its
  // length.
  const size_t idat = good.find("IDAT") - 4;
  // Changes one bit in a copy of the good file. Offset 29 is the first CRC byte of IHDR: 8 of
  // signature, 8 of length and type, 13 of data. For IDAT, idat + 8 + length + 2 falls in the CRC
  // and idat + 12 in the compressed data.
  auto flip = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // The zlib header is valid but the first block has a reserved type. Chunk computes a matching
  // CRC, so the failure must come from the decompression.
  Bytes badZlib = kSignature + Ihdr(8, 8, 8, 2) + Chunk("IDAT", "\x78\x9c\xff\xff\xff\xff garbage") + Chunk("IEND", "");
  // The header promises 8 rows while the data stops after 3.
  Bytes shortData = MakePng(8, 8, 2, std::vector<Bytes>(3, Bytes(24, '\x55')));
  Bytes huge = kSignature + Ihdr(1000000, 1000000, 8, 6) + Chunk("IDAT", Deflate(Bytes(100, '\0'))) + Chunk("IEND", "");
  // A 24-bit DIB of this size needs 30000 rows of 90000 bytes, 2.7 billion, which is more than 2
  // GiB. This is the case that must set the last error to -4.
  Bytes tooBig = kSignature + Ihdr(30000, 30000, 8, 6) + Chunk("IDAT", Deflate(Bytes(100, '\0'))) + Chunk("IEND", "");
  // The DIB would need a mere 3.6 MB, so its size is no reason to refuse it. The 100 bytes of data
  // cover 50 of the 900000 rows, as each takes a filter byte and one sample.
  Bytes tallThin = kSignature + Ihdr(1, 900000, 8, 0) + Chunk("IDAT", Deflate(Bytes(100, '\0'))) + Chunk("IEND", "");
  Bytes zeroWidth = kSignature + Ihdr(0, 8, 8, 2) + Chunk("IDAT", Deflate(Bytes(8, '\0'))) + Chunk("IEND", "");
  Bytes badDepth = kSignature + Ihdr(8, 8, 3, 2) + Chunk("IDAT", Deflate(Bytes(8, '\0'))) + Chunk("IEND", "");
  Bytes noPalette = MakePng(2, 1, 3, {std::string("\x00\x01", 2)});
  struct Case {
    const char *name;
    Bytes data;
  } cases[] = {
      {"empty", ""},
      {"not a png", "GIF89a......"},
      {"signature only", kSignature},
      {"cut in IHDR", good.substr(0, 20)},
      {"cut in IDAT", good.substr(0, idat + 20)},
      {"cut before IEND", good.substr(0, good.size() - 12)},
      {"IHDR crc", flip(29)},
      {"IDAT crc", flip(idat + 8 + Be32(good, idat) + 2)},
      {"IDAT data", flip(idat + 12)},
      {"bad zlib", badZlib},
      {"too few rows", shortData},
      {"huge with tiny data", huge},
      {"DIB over 2 GiB", tooBig},
      {"tall thin with tiny data", tallThin},
      {"zero width", zeroWidth},
      {"bit depth 3", badDepth},
      {"palette without PLTE", noPalette},
  };
  // stderr goes to a file while the cases run: libpng must not print.
  fflush(stderr);
  FILE *capture = tmpfile();
  int saved = dup(2);
  // libpng writes its messages to stderr, so descriptor 2 itself is redirected. The flush before
  // it keeps earlier output out of the capture file.
  dup2(fileno(capture), 2);
  for (const Case &c : cases) {
    // Clears the error of the previous case, so that the -4 checked below has to come from this
    // load.
    TivSetLastError(0);
    EXPECT_EQ(LoadBytes(c.data), 0u) << c.name;
    // Compared after every case and not just at the end of the test, so a leak is reported with
    // the name of the file that caused it.
    EXPECT_EQ(tiv_test::LiveHandles(), liveAtStart_) << c.name;
    if (std::string(c.name) == "DIB over 2 GiB") { EXPECT_EQ(TivGetLastError(), -4); }
  }
  fflush(stderr);
  // Puts the real stderr back, then closes the spare descriptor. The flush before it sends
  // buffered text to the capture file, where it counts.
  dup2(saved, 2);
  close(saved);
  // Descriptor 2 shared its file offset with `capture`, so a position of 0 means that nothing was
  // written.
  EXPECT_EQ(ftell(capture), 0L) << "libpng printed a message";
  fclose(capture);
  // The untouched file does load.
  MOXHANDLE h = LoadBytes(good);
  EXPECT_NE(h, 0u);
  MoxMemFree(h);
}

TEST_F(PngTest, AllocationFailuresFreeEverything) {
  // RGB rows are decoded in place, RGBA rows through a row set.
  for (int type : {2, 6}) {
    SCOPED_TRACE(type);
    std::vector<Bytes> rows;
    for (int y = 0; y < 20; ++y) rows.push_back(Bytes(20 * (type == 6 ? 4 : 3), static_cast<char>(y * 9)));
    const Bytes png = MakePng(20, 20, type, rows);
    tt::WalkDibAllocationFailures([&] { return LoadBytes(png); });
  }

  MOXHANDLE dib = tt::MakeDib(20, 20, 24, {}, [](int x, int y) { return uint32_t(x * y); });
  tt::WalkWriteAllocationFailures(
      [&] {
        Bytes out;
        return static_cast<long>(SaveBytes(dib, 1, 0, &out));
      },
      TIV_ERR_MEMORY);
  MoxMemFree(dib);
}

// The callback has no parameter for the test's own data, so its state is kept in globals. Both
// have to be set before each load or save.
int g_abortCalls = 0, g_abortAt = 0;
// Answers 1 to the g_abortAt-th question only.
int TIV_CALL CountingAbort(int arg) {
  EXPECT_EQ(arg, 1);
  // The count is raised before the comparison, so the first question is number 1 and a g_abortAt
  // of 0 never stops anything.
  return ++g_abortCalls == g_abortAt ? 1 : 0;
}

// The first question of a load and the second of a save are only notices;
// the others stop the operation. A save stopped at its first question has
// not touched the stream.
TEST_F(PngTest, AbortStopsLoadAndSave) {
  std::vector<Bytes> rows(40, Bytes(3 * 5, '\x10'));
  const Bytes png = MakePng(5, 40, 2, rows);
  MOXHANDLE dib = tt::MakeDib(5, 40, 24, {}, [](int, int) { return 0x123456u; });
  TivAbortFunc old = SetAbortFunc(CountingAbort);
  // A full run over 40 rows asks 1 + 40 - 3 = 38 times on load and 2 + 40 - 3 = 39 times on save.
  // A stopped run asks no further question, so its count equals `at`.
  struct Case {
    int at;
    bool ok;
    int calls;
  } loads[] = {{0, true, 1 + 40 - 3}, {1, true, 1 + 40 - 3}, {2, false, 2}, {20, false, 20}},
    saves[] = {{0, true, 2 + 40 - 3}, {1, false, 1}, {2, true, 2 + 40 - 3}, {3, false, 3}};
  for (const Case &c : loads) {
    g_abortCalls = 0;
    g_abortAt = c.at;
    MOXHANDLE h = LoadBytes(png);
    EXPECT_EQ(h != 0, c.ok) << "load, abort at " << c.at;
    EXPECT_EQ(g_abortCalls, c.calls) << "load: start, then the rows other than 0, 16 and 32";
    MoxMemFree(h);
  }
  for (const Case &c : saves) {
    g_abortCalls = 0;
    g_abortAt = c.at;
    Bytes out;
    EXPECT_EQ(SaveBytes(dib, 0, 0, &out), c.ok ? 0 : -1) << "save, abort at " << c.at;
    // A stopped save must leave the stream empty, also when it ends at the third question, after
    // the two asked before the rows.
    EXPECT_EQ(out.empty(), !c.ok);
    EXPECT_EQ(g_abortCalls, c.calls) << "save";
  }
  // The abort function outlives the test, so the previous one is put back for the tests that
  // follow.
  SetAbortFunc(old);
  MoxMemFree(dib);
}

}  // namespace
