// The own TIFF reader and writer on small files built here: directory rules,
// colour tables, the LZW switch, damaged data, the writer's fixed layout,
// allocation failures, abort and the dispatch rows.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/tiff.h"
#include "dispatch/formats.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "support/testing.h"

namespace {

using TiffTest = tt::LeakCheckedTest;
using Owned = tiv::OwnedHandle;

// ---- a small TIFF builder ----------------------------------------------------

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  uint32_t value;        // inline value (a SHORT goes in the first two bytes)
  std::string data = {};  // when set: stored after the directory, value = its offset
};

struct Built {
  bool mm = false;
  std::string bytes;
  void Put16(size_t at, uint32_t v) {
    bytes[at] = static_cast<char>(mm ? v >> 8 : v);
    bytes[at + 1] = static_cast<char>(mm ? v : v >> 8);
  }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (mm ? 24 - 8 * i : 8 * i));
  }
};

std::string U16s(bool mm, const std::vector<uint32_t> &v) {
  std::string s;
  for (uint32_t x : v) {
    s += static_cast<char>(mm ? x >> 8 : x);
    s += static_cast<char>(mm ? x : x >> 8);
  }
  return s;
}

// Header, one directory at 8, the entries' out-of-line data, then `pixels`
// (StripOffsets entries with value 0xFFFFFFFF point at them).
std::string BuildTiff(bool mm, std::vector<Entry> entries, const std::string &pixels) {
  Built b;
  b.mm = mm;
  const size_t dirSize = 2 + 12 * entries.size() + 4;
  b.bytes.assign(8 + dirSize, '\0');
  b.bytes[0] = b.bytes[1] = mm ? 'M' : 'I';
  b.Put16(2, 42);
  b.Put32(4, 8);
  b.Put16(8, static_cast<uint32_t>(entries.size()));
  for (Entry &e : entries)
    if (!e.data.empty()) {
      e.value = static_cast<uint32_t>(b.bytes.size());
      b.bytes += e.data;
    }
  const uint32_t pixelPos = static_cast<uint32_t>(b.bytes.size());
  b.bytes += pixels;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 10 + 12 * i;
    const Entry &e = entries[i];
    b.Put16(at, e.tag);
    b.Put16(at + 2, e.type);
    b.Put32(at + 4, e.count);
    const uint32_t v = e.value == 0xFFFFFFFF ? pixelPos : e.value;
    if (e.type == 3 && e.count == 1 && e.data.empty())
      b.Put16(at + 8, v);
    else
      b.Put32(at + 8, v);
  }
  return b.bytes;
}

Entry Short(uint16_t tag, uint32_t v) { return {tag, 3, 1, v}; }
Entry Long(uint16_t tag, uint32_t v) { return {tag, 4, 1, v}; }

// A w x h image of one sample per pixel at `bits`, uncompressed.
std::vector<Entry> Basic(uint32_t w, uint32_t h, uint32_t bits, uint32_t photometric, uint32_t bytes) {
  return {Short(256, w), Short(257, h), Short(258, bits), Short(259, 1), Short(262, photometric),
          Long(273, 0xFFFFFFFF), Short(277, 1), Long(279, bytes)};
}

MOXHANDLE LoadStream(const std::string &bytes, MOXHANDLE *low = nullptr) {
  return tt::LoadFromBytes(bytes, [&](FILE *f) { return tiv::LoadTif48Bit(f, low); });
}

MOXHANDLE LoadMem(const std::string &bytes) { return TivLoadMemTif(bytes.data(), static_cast<int>(bytes.size())); }

// LZW data of some bytes, by our encoder.
std::string Lzw(const std::string &plain) {
  std::vector<uint8_t> block(tiv::LzwEncoderSize());
  std::string out;
  auto put = [](const uint8_t *b, size_t n, void *ctx) {
    static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(b), n);
    return true;
  };
  tiv::LzwEncoder *e = tiv::LzwEncodeBegin(block.data(), put, &out);
  tiv::LzwEncodeBytes(e, reinterpret_cast<const uint8_t *>(plain.data()), plain.size());
  uint64_t total = 0;
  EXPECT_TRUE(tiv::LzwEncodeEnd(e, &total));
  EXPECT_EQ(total, out.size());
  return out;
}

// Codes of `width` bits packed most significant bit first.
std::string PackCodes(const std::vector<std::pair<unsigned, unsigned>> &codes) {
  std::string s;
  uint32_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc = acc << width | code;
    bits += static_cast<int>(width);
    while (bits >= 8) s += static_cast<char>(acc >> (bits -= 8));
  }
  if (bits) s += static_cast<char>(acc << (8 - bits));
  return s;
}

struct LzwOff {
  LzwOff() { TivDisableLzw(1); }
  ~LzwOff() { tiv_test::ResetFormatTable(); }
};

// ---- reader --------------------------------------------------------------------

TEST_F(TiffTest, ColourTablesFollowPhotometricAndByteOrder) {
  // Motorola palette file: ColorMap values v * 256 give the colours v.
  std::vector<uint32_t> map(3 * 256, 0);
  for (uint32_t i = 0; i < 256; ++i) map[i] = i << 8, map[256 + i] = (255 - i) << 8, map[512 + i] = (i / 2) << 8;
  std::vector<Entry> e = Basic(3, 2, 8, 3, 6);
  e.push_back({320, 3, 768, 0, U16s(true, map)});
  const std::string pal = BuildTiff(true, e, std::string("\x01\x02\x03\x04\x05\xff", 6));
  for (int memory = 0; memory < 2; ++memory) {
    Owned dib(memory ? LoadMem(pal) : LoadStream(pal));
    ASSERT_TRUE(dib);
    EXPECT_EQ(tt::GetInfo(dib.get()).clrUsed, 256u);
    EXPECT_EQ(tt::DibColor(dib.get(), 0, 0), 0x01FE00u);
    EXPECT_EQ(tt::DibColor(dib.get(), 2, 1), 0xFF007Fu);
  }
  // 1 bit: photometric 0 is white first, others black first.
  for (uint32_t ph : {0u, 1u, 2u}) {
    Owned dib(LoadMem(BuildTiff(false, Basic(8, 1, 1, ph, 1), std::string("\x80", 1))));
    ASSERT_TRUE(dib);
    EXPECT_EQ(tt::TableEntry(dib.get(), 0), ph == 0 ? 0xFFFFFFu : 0u) << ph;
    EXPECT_EQ(tt::TableEntry(dib.get(), 1), ph == 0 ? 0u : 0xFFFFFFu) << ph;
  }
  // ... except a 1-bit palette file, which keeps its two colours.
  std::vector<Entry> bilevel = Basic(8, 1, 1, 3, 1);
  bilevel.push_back({320, 3, 6, 0, U16s(false, {0x1200, 0xFF00, 0x3400, 0x0000, 0xFFFF, 0x8000})});
  Owned two(LoadMem(BuildTiff(false, bilevel, std::string("\x80", 1))));
  ASSERT_TRUE(two);
  EXPECT_EQ(tt::GetInfo(two.get()).clrUsed, 2u);
  EXPECT_EQ(tt::TableEntry(two.get(), 0), 0x1234FFu);
  EXPECT_EQ(tt::TableEntry(two.get(), 1), 0xFF0080u);
  // Grey ramps: 16 entries i * 17, 256 entries i.
  Owned g4(LoadMem(BuildTiff(false, Basic(2, 1, 4, 1, 1), "\x1f")));
  ASSERT_TRUE(g4);
  EXPECT_EQ(tt::GetInfo(g4.get()).clrUsed, 16u);
  EXPECT_EQ(tt::TableEntry(g4.get(), 15), 0xFFFFFFu);
  EXPECT_EQ(tt::TableEntry(g4.get(), 1), 0x111111u);
  Owned g8(LoadMem(BuildTiff(false, Basic(1, 1, 8, 1, 1), "\x7f")));
  ASSERT_TRUE(g8);
  EXPECT_EQ(tt::GetInfo(g8.get()).clrUsed, 256u);
  EXPECT_EQ(tt::DibColor(g8.get(), 0, 0), 0x7F7F7Fu);
  // An 8-bit palette file without its ColorMap is not the own reader's.
  EXPECT_EQ(LoadMem(BuildTiff(false, Basic(1, 1, 8, 3, 1), "\x01")), 0u);
}

TEST_F(TiffTest, DirectoryRules) {
  tiv::TiffImageInfo info;
  tiv::TiffStripInfo si;
  // Only the first 64 of 70 entries are looked at.
  std::vector<Entry> many;
  for (uint16_t t = 0; t < 64; ++t) many.push_back(Short(static_cast<uint16_t>(1000 + t), 1));
  many.push_back(Short(256, 9));
  for (uint16_t t = 0; t < 5; ++t) many.push_back(Short(static_cast<uint16_t>(2000 + t), 1));
  std::string bytes = BuildTiff(false, many, "");
  tiv::ByteSource src = tiv::ByteSource::FromMemory(bytes.data(), bytes.size());
  EXPECT_EQ(tiv::ReadTiffDirectory(src, info, si), 1);
  EXPECT_EQ(info.width, 0);

  // Resolution: centimetres round up to dpi; a zero denominator gives 0.
  const std::string r1 = std::string("\x1e\0\0\0\x01\0\0\0", 8), r0 = std::string("\x48\0\0\0\0\0\0\0", 8);
  std::vector<Entry> e = Basic(1, 1, 8, 1, 1);
  e.push_back({282, 5, 1, 0, r1});
  e.push_back({283, 5, 1, 0, r0});
  e.push_back(Short(296, 3));
  bytes = BuildTiff(false, e, "\x10");
  src = tiv::ByteSource::FromMemory(bytes.data(), bytes.size());
  EXPECT_EQ(tiv::ReadTiffDirectory(src, info, si), 1);
  EXPECT_EQ(info.xDpi, 77);  // (30 * 10000 + 3936) / 3937
  EXPECT_EQ(info.yDpi, 0);
  Owned dib(LoadMem(bytes));
  ASSERT_TRUE(dib);
  EXPECT_EQ(static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib.get()))->biXPelsPerMeter, 77 * 3937 / 100);
  MoxMemUnlock(dib.get());

  // Make "RICOH" and a zero byte sets RICOH mode; other bytes after it do not.
  for (const char *make : {"RICOH\0", "RICOHX"}) {
    std::vector<Entry> m = Basic(1, 1, 8, 1, 1);
    m.push_back({271, 2, 6, 0, std::string(make, 6)});
    bytes = BuildTiff(true, m, "\x10");
    src = tiv::ByteSource::FromMemory(bytes.data(), bytes.size());
    EXPECT_EQ(tiv::ReadTiffDirectory(src, info, si), 2);
    EXPECT_EQ(si.ricoh, make[5] == '\0') << make;
  }
  // Not TIFF, or a directory past the end.
  const std::string junk = "XX*\0\x08\0\0\0";
  src = tiv::ByteSource::FromMemory(junk.data(), junk.size());
  EXPECT_EQ(tiv::ReadTiffDirectory(src, info, si), 0);
  const std::string past = std::string("II*\0\xff\0\0\0", 8);
  src = tiv::ByteSource::FromMemory(past.data(), past.size());
  EXPECT_EQ(tiv::ReadTiffDirectory(src, info, si), 0);
}

// RICOH rows are YCbCr 4:2:2 pairs; grey chroma (128) leaves Y as it is, and
// a red pair carries its colour.
TEST_F(TiffTest, RicohRowsAreConvertedFromYCbCr) {
  std::vector<Entry> e = {Short(256, 4), Short(257, 1), Short(258, 8), Short(259, 1), Short(262, 6),
                          {271, 2, 6, 0, std::string("RICOH\0", 6)}, Long(273, 0xFFFFFFFF), Short(277, 3),
                          Long(279, 8)};
  const std::string file = BuildTiff(false, e, std::string("\x50\x60\x80\x80\x40\x40\x80\xff", 8));
  Owned dib(LoadMem(file));
  ASSERT_TRUE(dib);
  EXPECT_EQ(tt::GetInfo(dib.get()).bits, 24);
  EXPECT_EQ(tt::DibPixel(dib.get(), 0, 0), 0x505050u);
  // Pixel 1 averages its chroma with the pair to its right... from the right
  // end, the left pixel of each pair after the first averages with the pair to
  // its left: pixel 2 takes (128+128)/2 = 128 and (255+128)/2 = 191 for Cr.
  const int crR = static_cast<int>(1.402 * (191 - 128) + 0.5);
  EXPECT_EQ(tt::DibPixel(dib.get(), 2, 0) >> 16, static_cast<uint32_t>(std::min(255, 0x40 + crR)));
  const int crR3 = static_cast<int>(1.402 * 127 + 0.5);
  EXPECT_EQ(tt::DibPixel(dib.get(), 3, 0) >> 16, static_cast<uint32_t>(std::min(255, 0x40 + crR3)));
}

TEST_F(TiffTest, LzwSwitchedOff) {
  const std::string dir = tt::TempDir();
  std::vector<Entry> e = Basic(4, 2, 8, 1, 0);
  e[3] = Short(259, 5);
  const std::string lzw = Lzw("abcdefgh");
  e[7] = Long(279, static_cast<uint32_t>(lzw.size()));
  const std::string file = BuildTiff(false, e, lzw);
  const std::string name = dir + "/l.tif";
  tt::WriteFileBytes(name, file);
  Owned on(LoadMem(file));
  ASSERT_TRUE(on);
  EXPECT_EQ(tt::DibPixel(on.get(), 3, 1), static_cast<uint32_t>('h'));
  Owned dib24(tt::MakeDib(3, 3, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 999 + y); }));
  {
    LzwOff off;
    EXPECT_EQ(LoadStream(file), 1u);
    EXPECT_EQ(LoadMem(file), 0u);
    EXPECT_EQ(TivLoadTifFile(name.c_str()), 0u);
    EXPECT_EQ(TivIsLZWTifFile(name.c_str()), 1);
    EXPECT_EQ(TivIsLZWFile(name.c_str()), 1);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(TivDumpTif(f, dib24.get(), 1), -1);
    EXPECT_EQ(tt::StreamBytes(f), "");  // nothing written
    std::fclose(f);
    EXPECT_EQ(TivDumpTifFile((dir + "/none.tif").c_str(), dib24.get(), 1), -1);
    EXPECT_NE(access((dir + "/none.tif").c_str(), F_OK), 0);  // nor created
    EXPECT_EQ(TivDumpTifFile((dir + "/plain.tif").c_str(), dib24.get(), 0), 0);
    EXPECT_EQ(TivIsLZWTifFile((dir + "/plain.tif").c_str()), 0);
  }
  EXPECT_EQ(TivIsLZWTifFile((dir + "/missing.tif").c_str()), 0);
}

TEST_F(TiffTest, DeclinedKindsAndDamagedDataFailCleanly) {
  const std::string px(16, '\x11');
  struct Case {
    const char *what;
    std::vector<Entry> entries;
    std::string pixels;
  };
  auto with = [&](std::vector<Entry> e, Entry extra) {
    e.push_back(extra);
    return e;
  };
  std::vector<Entry> packbits = Basic(4, 4, 8, 1, 16);
  packbits[3] = Short(259, 32773);
  std::vector<Entry> offEnd = Basic(4, 4, 8, 1, 16);
  offEnd[5] = Long(273, 100000);
  std::vector<Entry> huge = Basic(4, 4, 8, 1, 16);
  huge[0] = Short(256, 65535);
  huge[1] = Short(257, 65535);
  std::vector<Entry> noStrips = Basic(4, 4, 8, 1, 16);
  noStrips.erase(noStrips.begin() + 5);
  const std::vector<Case> cases = {
      {"PackBits", packbits, px},
      {"tiled", with(Basic(4, 4, 8, 1, 16), Short(322, 16)), px},
      {"planar 2", with(with(Basic(4, 4, 8, 2, 16), Short(284, 2)), Short(277, 3)), px},
      {"predictor 3", [&] {
         auto e = with(Basic(4, 4, 8, 1, 16), Short(317, 3));
         e[3] = Short(259, 5);
         return e;
       }(), Lzw(px)},
      {"YCbCr", Basic(4, 4, 8, 6, 16), px},
      {"strip past the end", offEnd, px},
      {"truncated strip", Basic(4, 4, 8, 1, 16), px.substr(0, 9)},
      {"absurd size", huge, px},
      {"no strips", noStrips, px},
      {"16-bit grey in memory", Basic(2, 2, 16, 1, 8), px.substr(0, 8)},
  };
  for (const Case &c : cases) {
    const std::string file = BuildTiff(false, c.entries, c.pixels);
    EXPECT_EQ(LoadMem(file), 0u) << c.what;
    // The stream form reads 16-bit grey; everything else it declines too.
    Owned s(LoadStream(file));
    EXPECT_EQ(!!s, std::string(c.what) == "16-bit grey in memory") << c.what;
    // Every prefix of the file fails or loads, never reads outside it.
    for (size_t n = 1; n < file.size(); n += 3) {
      Owned p(TivLoadMemTif(file.data(), static_cast<int>(n)));
      std::string copy = file.substr(0, n);
      Owned q(LoadStream(copy));
    }
  }
  EXPECT_EQ(TivLoadMemTif(nullptr, 10), 0u);
  EXPECT_EQ(TivLoadMemTif("II", 0), 0u);
}

// Damaged code streams end the strip: a code above the next free one, a
// string code straight after Clear, and a table filled without a Clear.
TEST_F(TiffTest, BadLzwCodesEndTheStrip) {
  std::vector<std::string> streams = {
      PackCodes({{256, 9}, {65, 9}, {66, 9}, {400, 9}, {67, 9}}),
      PackCodes({{256, 9}, {300, 9}, {65, 9}}),
  };
  std::vector<std::pair<unsigned, unsigned>> full = {{256, 9}, {1, 9}};
  for (unsigned next = 258, width = 9; next < 4200; ++next) {
    full.push_back({next > 4095 ? 4095 : next - 1, width});
    if (next + 1 == (1u << width) && width < 12) ++width;
  }
  streams.push_back(PackCodes(full));
  for (const std::string &lzw : streams) {
    std::vector<Entry> e = Basic(64, 64, 8, 1, static_cast<uint32_t>(lzw.size()));
    e[3] = Short(259, 5);
    Owned dib(LoadMem(BuildTiff(false, e, lzw)));
    ASSERT_TRUE(dib);  // what was decoded stays; the rest is black
  }
  Owned first(LoadMem(BuildTiff(false, [&] {
    auto e = Basic(2, 64, 8, 1, static_cast<uint32_t>(streams[0].size()));
    e[3] = Short(259, 5);
    return e;
  }(), streams[0])));
  EXPECT_EQ(tt::DibPixel(first.get(), 0, 0), 65u);
  EXPECT_EQ(tt::DibPixel(first.get(), 1, 0), 66u);
  EXPECT_EQ(tt::DibPixel(first.get(), 0, 1), 0u);  // nothing after the bad code
}

TEST_F(TiffTest, StreamAndMemoryFormsAgreeAndAllocationFailuresLeakNothing) {
  // A 16-bit RGB LZW file of our own writer, two strips worth of rows.
  const std::string dir = tt::TempDir();
  Owned hi(tt::MakeDib(33, 20, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 0x10203 + y * 77); }));
  Owned lo(tt::MakeDib(33, 20, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 0x30201 ^ y); }));
  const std::string name = dir + "/w.tif";
  ASSERT_EQ(tiv::DumpTifFile48Bit(name.c_str(), hi.get(), 1, lo.get()), 0);
  const std::string bytes = tt::ReadFileBytes(name);
  MOXHANDLE memLowHandle = 0;
  Owned mem(TivLoadMemTif48Bit(bytes.data(), static_cast<int>(bytes.size()), &memLowHandle));
  Owned memLow(memLowHandle);
  MOXHANDLE streamLowHandle = 0;
  Owned stream(LoadStream(bytes, &streamLowHandle));
  Owned streamLow(streamLowHandle);
  ASSERT_TRUE(mem && memLow && stream && streamLow);
  EXPECT_EQ(tt::StoredRows(mem.get()), tt::StoredRows(hi.get()));
  EXPECT_EQ(tt::StoredRows(memLow.get()), tt::StoredRows(lo.get()));
  EXPECT_EQ(tt::StoredRows(stream.get()), tt::StoredRows(hi.get()));
  EXPECT_EQ(tt::StoredRows(streamLow.get()), tt::StoredRows(lo.get()));

  // Three strips of two rows whose StripByteCounts says it holds two values:
  // the third is read from where it lies, by both forms alike.
  auto u32s = [](std::vector<uint32_t> v) {
    std::string b;
    for (uint32_t x : v)
      for (int i = 0; i < 4; ++i) b += static_cast<char>(x >> (8 * i));
    return b;
  };
  const uint32_t pixelsAt = 8 + 2 + 12 * 8 + 4 + 12 + 12;  // header, directory, the two lists
  std::vector<Entry> e = {Short(256, 2), Short(257, 6), Short(258, 8), Short(259, 1), Short(262, 1),
                          {273, 4, 3, 0, u32s({pixelsAt, pixelsAt + 4, pixelsAt + 8})}, Short(278, 2),
                          {279, 4, 2, 0, u32s({4, 4, 4})}};
  const std::string strips = BuildTiff(false, e, "abcdefghijkl");
  Owned memStrips(LoadMem(strips)), streamStrips(LoadStream(strips));
  ASSERT_TRUE(memStrips && streamStrips);
  EXPECT_EQ(tt::DibPixel(memStrips.get(), 1, 5), static_cast<uint32_t>('l'));
  EXPECT_EQ(tt::StoredRows(memStrips.get()), tt::StoredRows(streamStrips.get()));

  MOXHANDLE slot = 0;
  tt::WalkAllocationFailures(
      [&] {
        TivSetLastError(0);
        return static_cast<long>(TivLoadMemTif48Bit(bytes.data(), static_cast<int>(bytes.size()), &slot));
      },
      [&](long r, bool injected) {
        if (injected) {
          EXPECT_EQ(r, 0);
          EXPECT_EQ(slot, 0u);
          EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY);
        } else {
          EXPECT_NE(r, 0);
        }
      },
      [&](long r) {
        MoxMemFree(static_cast<MOXHANDLE>(r));
        MoxMemFree(slot);
      });
  tt::WalkAllocationFailures(
      [&] {
        TivSetLastError(0);
        return static_cast<long>(tiv::DumpTifFile48Bit((dir + "/f.tif").c_str(), hi.get(), 1, lo.get()));
      },
      [&](long r, bool injected) {
        EXPECT_EQ(r, injected ? -1 : 0);
        if (injected) { EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY); }
      },
      [](long) {});
}

// The library fallback reads PackBits strips by scanline: a strip it cannot
// read in the first third of the rows fails the load, a later one keeps the
// image (the row as the buffer holds it).
TEST_F(TiffTest, FallbackKeepsImagesWithLateDamage) {
  const std::string dir = tt::TempDir();
  const uint32_t w = 4, h = 30;
  auto u32s = [](const std::vector<uint32_t> &v) {
    std::string b;
    for (uint32_t x : v)
      for (int i = 0; i < 4; ++i) b += static_cast<char>(x >> (8 * i));
    return b;
  };
  const uint32_t pixelsAt = 8 + 2 + 12 * 9 + 4 + 4 * h + 4 * h;
  std::string packed;
  for (uint32_t y = 0; y < h; ++y) {
    packed += static_cast<char>(w - 1);  // a literal run of w bytes
    for (uint32_t x = 0; x < w; ++x) packed += static_cast<char>(y * 8 + x);
  }
  for (const uint32_t bad : {h - 1, 2u, 0xFFFFFFFFu}) {
    std::vector<uint32_t> offsets, counts(h, w + 1);
    for (uint32_t y = 0; y < h; ++y) offsets.push_back(y == bad ? 0x7FFFFF00u : pixelsAt + y * (w + 1));
    std::vector<Entry> e = {Short(256, w), Short(257, h), Short(258, 8), Short(259, 32773), Short(262, 1),
                            {273, 4, h, 0, u32s(offsets)}, Short(277, 1), Short(278, 1), {279, 4, h, 0, u32s(counts)}};
    const std::string name = dir + "/p" + std::to_string(bad) + ".tif";
    tt::WriteFileBytes(name, BuildTiff(false, e, packed));
    SCOPED_TRACE(bad);
    Owned dib(TivLoadTifFile(name.c_str()));
    if (bad == 2u) {
      EXPECT_FALSE(dib);
      continue;
    }
    ASSERT_TRUE(dib);
    EXPECT_EQ(tt::GetInfo(dib.get()).bits, 8);
    EXPECT_EQ(tt::DibColor(dib.get(), 3, 0), 0x030303u);  // pixel indices through the grey ramp
    EXPECT_EQ(tt::DibPixel(dib.get(), 1, 28), 28u * 8 + 1);
    if (bad != h - 1) {
      EXPECT_EQ(tt::DibPixel(dib.get(), 2, 29), 29u * 8 + 2);
    }
  }
}

TEST_F(TiffTest, AbortStopsLzwLoadsButNotUncompressedOnes) {
  Owned img(tt::MakeDib(40, 40, 8, [] {
    std::vector<uint32_t> p(256);
    for (uint32_t i = 0; i < 256; ++i) p[i] = i * 0x010101u;
    return p;
  }(), [](int x, int y) { return static_cast<uint32_t>(x + y); }));
  for (int compress = 0; compress < 2; ++compress) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(TivDumpTif(f, img.get(), compress), 0);
    const std::string bytes = tt::StreamBytes(f);
    std::fclose(f);
    tt::ScriptAbort({0, 0, 1});
    Owned dib(LoadMem(bytes));
    EXPECT_EQ(!!dib, compress == 0) << compress;
    tt::ScriptAbort({});
  }
}

// ---- writer ----------------------------------------------------------------------

uint16_t Le16At(const std::string &s, size_t at) { return tiv::Le16(reinterpret_cast<const uint8_t *>(s.data()) + at); }
uint32_t Le32At(const std::string &s, size_t at) { return tiv::Le32(reinterpret_cast<const uint8_t *>(s.data()) + at); }

// The value of a directory entry of our fixed 16-entry directory.
uint32_t EntryValue(const std::string &s, uint16_t tag, uint32_t *count = nullptr) {
  for (int i = 0; i < 16; ++i) {
    const size_t at = 10 + 12 * static_cast<size_t>(i);
    if (Le16At(s, at) != tag) continue;
    if (count) *count = Le32At(s, at + 4);
    return Le16At(s, at + 2) == 3 && Le32At(s, at + 4) == 1 ? Le16At(s, at + 8) : Le32At(s, at + 8);
  }
  return 0xDEADBEEF;
}

std::string Dump(MOXHANDLE dib, int compress, MOXHANDLE low = 0) {
  FILE *f = std::tmpfile();
  if (!f) return "";
  const int r = tiv::DumpTif(f, dib, compress, low);
  std::string s = r == 0 ? tt::StreamBytes(f) : "";
  std::fclose(f);
  return s;
}

TEST_F(TiffTest, WriterLayouts) {
  std::vector<uint32_t> ramp(256), pal(5, 0x123456);
  for (uint32_t i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  Owned rgb(tt::MakeDib(5, 3, 24, {}, [](int x, int y) { return static_cast<uint32_t>(0x102030 * (x + 1) + y); }, 300));
  Owned low(tt::MakeDib(5, 3, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x ^ y); }, 300));
  Owned grey(tt::MakeDib(5, 3, 8, ramp, [](int x, int y) { return static_cast<uint32_t>(x * y); }));
  Owned palette(tt::MakeDib(5, 3, 8, pal, [](int x, int) { return static_cast<uint32_t>(x); }));

  std::vector<uint8_t> pixelsBefore(static_cast<uint8_t *>(MoxMemLock(rgb.get())),
                                    static_cast<uint8_t *>(MoxMemLock(rgb.get())) + MoxMemSize(rgb.get()));
  MoxMemUnlock(rgb.get());
  MoxMemUnlock(rgb.get());
  const std::string s24 = Dump(rgb.get(), 0);
  ASSERT_EQ(s24.size(), 244u + 45);
  EXPECT_EQ(s24.substr(0, 10), std::string("II*\0\x08\0\0\0\x10\0", 10));
  EXPECT_EQ(Le16At(s24, 238), 8);
  EXPECT_EQ(Le16At(s24, 242), 8);
  EXPECT_EQ(EntryValue(s24, 273), 244u);
  EXPECT_EQ(EntryValue(s24, 279), 45u);
  EXPECT_EQ(EntryValue(s24, 262), 2u);
  EXPECT_EQ(EntryValue(s24, 263), 1u);
  EXPECT_EQ(Le32At(s24, 206), 8u);  // 300 pixels per metre: (30000 + 1968) / 3937
  EXPECT_EQ(s24.substr(222, 16), std::string("Kelvanorium\0\0\0\0\0", 16));
  EXPECT_EQ(static_cast<uint8_t>(s24[244]), 0x10);  // red first in the file
  const uint8_t *after = static_cast<uint8_t *>(MoxMemLock(rgb.get()));
  EXPECT_EQ(std::memcmp(after, pixelsBefore.data(), pixelsBefore.size()), 0);  // the caller's image is unchanged
  MoxMemUnlock(rgb.get());

  const std::string s48 = Dump(rgb.get(), 0, low.get());
  EXPECT_EQ(Le16At(s48, 238), 16);
  EXPECT_EQ(EntryValue(s48, 279), 6u * 5 * 3);
  EXPECT_EQ(static_cast<uint8_t>(s48[245]), 0x10);  // low byte then high byte

  const std::string sGrey = Dump(grey.get(), 0);
  EXPECT_EQ(EntryValue(sGrey, 262), 1u);
  EXPECT_EQ(EntryValue(sGrey, 273), 238u);
  EXPECT_EQ(EntryValue(sGrey, 258), 8u);
  const std::string sGrey16 = Dump(grey.get(), 0, grey.get());
  EXPECT_EQ(EntryValue(sGrey16, 258), 16u);

  // Palette: a ColorMap of every index the depth reaches, c * 256 values.
  const std::string sPal = Dump(palette.get(), 0);
  uint32_t count = 0;
  EXPECT_EQ(EntryValue(sPal, 262), 3u);
  EXPECT_EQ(EntryValue(sPal, 320, &count), 238u);
  EXPECT_EQ(count, 768u);
  EXPECT_EQ(EntryValue(sPal, 263), 0xDEADBEEFu);
  EXPECT_EQ(Le16At(sPal, 238), 0x1200);
  EXPECT_EQ(Le16At(sPal, 238 + 512), 0x3400);
  EXPECT_EQ(Le16At(sPal, 238 + 2 * 5), 0);
  EXPECT_EQ(EntryValue(sPal, 273), 238u + 6 * 256);

  // 1 bit: the bits as they are, their meaning in the photometric kind:
  // black first 1, white first 0 (not inverted), other colours a palette.
  struct OneBit {
    std::vector<uint32_t> table;
    uint32_t photometric, dataAt;
  };
  for (const OneBit &c : std::vector<OneBit>{{{0, 0xFFFFFF}, 1, 238}, {{0xFFFFFF, 0}, 0, 238},
                                             {{0xFF0000, 0x0080FF}, 3, 250}}) {
    Owned bits(tt::MakeDib(5, 3, 1, c.table, [](int x, int) { return static_cast<uint32_t>(x & 1); }));
    const std::string s1 = Dump(bits.get(), 0);
    SCOPED_TRACE(c.photometric);
    EXPECT_EQ(EntryValue(s1, 262), c.photometric);
    EXPECT_EQ(EntryValue(s1, 273), c.dataAt);
    EXPECT_EQ(static_cast<uint8_t>(s1[c.dataAt]), 0x50);
    Owned back(LoadMem(s1));
    ASSERT_TRUE(back);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(tt::TableEntry(back.get(), i), c.table[i]);
  }

  // Refused: 16- and 32-bit images, indexed images without a table.
  Owned d16(tt::BlankDib(4, 4, 16)), d32(tt::BlankDib(4, 4, 32)), bare(tt::BlankDib(4, 4, 8, 0));
  for (MOXHANDLE d : {d16.get(), d32.get(), bare.get()}) EXPECT_EQ(Dump(d, 0), "");
  EXPECT_EQ(TivDumpTif(nullptr, rgb.get(), 0), -1);
  EXPECT_EQ(TivDumpTifFile("/nonexistent-dir/x.tif", rgb.get(), 0), -1);
}

TEST_F(TiffTest, LzwStreamStartsWithClearAndCountsItsBytes) {
  Owned img(tt::MakeDib(300, 300, 8, std::vector<uint32_t>(256, 0x808080),
                        [](int x, int y) { return static_cast<uint32_t>((x * 7 + y * 13 + x * y) & 255); }));
  const std::string s = Dump(img.get(), 1);
  ASSERT_FALSE(s.empty());
  const uint32_t offset = EntryValue(s, 273), count = EntryValue(s, 279);
  EXPECT_EQ(offset + count, s.size());
  EXPECT_EQ(static_cast<uint8_t>(s[offset]), 0x80);  // 256 in 9 bits
  EXPECT_EQ(static_cast<uint8_t>(s[offset + 1]) & 0x80, 0);
  EXPECT_EQ(EntryValue(s, 259), 5u);
  // It decodes back to the image, past the switch to 10 bits and beyond.
  Owned back(LoadMem(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(tt::DibIndices(back.get()), tt::DibIndices(img.get()));
}

// ---- dispatch --------------------------------------------------------------------

TEST_F(TiffTest, DispatchKeepsLowBytesAsAHiddenLayer) {
  const std::string dir = tt::TempDir();
  Owned hi(tt::MakeDib(9, 7, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 0x111111 + y); }));
  Owned lo(tt::MakeDib(9, 7, 24, {}, [](int x, int y) { return static_cast<uint32_t>(y * 0x10101 + x); }));
  const std::string src = dir + "/deep.tif";
  ASSERT_EQ(tiv::DumpTifFile48Bit(src.c_str(), hi.get(), 0, lo.get()), 0);

  TivOptions opt = {};
  opt.word[1] = 1;
  tt::NameBuffer name(src);
  Owned rec(TivOpenFileAsImage(name, 0, &opt));
  ASSERT_TRUE(rec);
  {
    const auto *r = static_cast<const LayeredImage *>(MoxMemLock(rec.get()));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->layerCount, 2);
    EXPECT_EQ(r->bitCount, 48u);
    EXPECT_STREQ(r->layers[1].name, "Layer0Ext");
    EXPECT_EQ(r->layers[1].visible, 0u);
    EXPECT_EQ(tt::StoredRows(r->layers[1].image), tt::StoredRows(lo.get()));
    MoxMemUnlock(rec.get());
  }
  EXPECT_EQ(opt.word[1], 2);

  // Saved again with 48 bits asked for, the samples come back whole.
  TivOptions save = {};
  save.word[2] = 1;
  save.word[3] = 48;
  tt::NameBuffer out(dir + "/again.tif");
  ASSERT_EQ(TivSaveFileAsImage(rec.get(), out, 0, &save), 0);
  EXPECT_EQ(TivIsLZWTifFile(out), 1);
  MOXHANDLE lowBack = 0;
  Owned back(tiv::LoadTifFile48Bit(out, &lowBack));
  Owned lowOwned(lowBack);
  ASSERT_TRUE(back && lowOwned);
  EXPECT_EQ(tt::StoredRows(back.get()), tt::StoredRows(hi.get()));
  EXPECT_EQ(tt::StoredRows(lowOwned.get()), tt::StoredRows(lo.get()));
  tiv::DestroyLayeredImage(rec.release());

  // 16-bit grey the same way, saved with 16 asked for.
  std::vector<uint32_t> ramp(256);
  for (uint32_t i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  Owned greyHi(tt::MakeDib(9, 7, 8, ramp, [](int x, int y) { return static_cast<uint32_t>(x * 20 + y); }));
  Owned greyLo(tt::MakeDib(9, 7, 8, ramp, [](int x, int y) { return static_cast<uint32_t>(255 - x - y); }));
  const std::string greySrc = dir + "/grey16.tif";
  ASSERT_EQ(tiv::DumpTifFile48Bit(greySrc.c_str(), greyHi.get(), 0, greyLo.get()), 0);
  TivOptions greyOpt = {};
  greyOpt.word[1] = 1;
  tt::NameBuffer greyName(greySrc);
  Owned greyRec(TivOpenFileAsImage(greyName, 0, &greyOpt));
  ASSERT_TRUE(greyRec);
  TivOptions greySave = {};
  greySave.word[3] = 16;
  tt::NameBuffer greyOut(dir + "/grey16-again.tif");
  ASSERT_EQ(TivSaveFileAsImage(greyRec.get(), greyOut, 0, &greySave), 0);
  MOXHANDLE greyLowBack = 0;
  Owned greyBack(tiv::LoadTifFile48Bit(greyOut, &greyLowBack));
  Owned greyLowOwned(greyLowBack);
  ASSERT_TRUE(greyBack && greyLowOwned);
  EXPECT_EQ(tt::StoredRows(greyBack.get()), tt::StoredRows(greyHi.get()));
  EXPECT_EQ(tt::StoredRows(greyLowOwned.get()), tt::StoredRows(greyLo.get()));
  tiv::DestroyLayeredImage(greyRec.release());

  // The flat open gives the high bytes; the thumbnail is scaled into its box.
  Owned flat(TivOpenFile(name, 0, nullptr));
  ASSERT_TRUE(flat);
  EXPECT_EQ(tt::StoredRows(flat.get()), tt::StoredRows(hi.get()));
  Owned thumb(TivOpenFileThumbnail(name, 3, 3, 0, 0));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(tt::GetInfo(thumb.get()).width, 3);
  // A flat save by extension, LZW asked for by word 2.
  tt::NameBuffer flatOut(dir + "/flat.tif");
  TivOptions fo = {};
  fo.word[2] = 1;
  ASSERT_EQ(TivSaveFile(hi.get(), flatOut, 0, &fo), 0);
  EXPECT_EQ(TivIsLZWTifFile(flatOut), 1);
}

}  // namespace
