// PCX reader and writer: layouts and colour tables built in code, the exact
// run-length bytes, round trips of every depth, damaged input, allocation
// failures, the abort rhythm and the open and save dispatch.
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "codecs/pcx.h"
#include "core/bytesource.h"
#include "core/internal.h"
#include "support/testing.h"

namespace {

using Owned = tiv::OwnedHandle;
using Bytes = std::vector<uint8_t>;

// A PCX file described field by field; `data` is the run-length data as it
// stands in the file.
struct PcxFile {
  int manufacturer = 10;
  int width = 4, height = 2;
  int xmin = 0, ymin = 0;
  int bits = 8, planes = 1, bpl = 4;
  int paletteInfo = 1;
  int xdpi = 0, ydpi = 0;
  std::vector<uint32_t> headerPalette;  // 0xRRGGBB, up to 16
  Bytes data;
  bool trailing = false;  // a 769-byte block after the data
  int marker = 12;
  std::vector<uint32_t> trailingPalette;  // up to 256
};

std::string Build(const PcxFile &p) {
  uint8_t h[128] = {};
  h[0] = static_cast<uint8_t>(p.manufacturer);
  h[1] = 5;
  h[2] = 1;
  h[3] = static_cast<uint8_t>(p.bits);
  tiv::PutLe16(h + 4, static_cast<uint16_t>(p.xmin));
  tiv::PutLe16(h + 6, static_cast<uint16_t>(p.ymin));
  tiv::PutLe16(h + 8, static_cast<uint16_t>(p.xmin + p.width - 1));
  tiv::PutLe16(h + 10, static_cast<uint16_t>(p.ymin + p.height - 1));
  tiv::PutLe16(h + 12, static_cast<uint16_t>(p.xdpi));
  tiv::PutLe16(h + 14, static_cast<uint16_t>(p.ydpi));
  for (size_t i = 0; i < p.headerPalette.size(); ++i) {
    h[16 + 3 * i] = static_cast<uint8_t>(p.headerPalette[i] >> 16);
    h[17 + 3 * i] = static_cast<uint8_t>(p.headerPalette[i] >> 8);
    h[18 + 3 * i] = static_cast<uint8_t>(p.headerPalette[i]);
  }
  h[65] = static_cast<uint8_t>(p.planes);
  tiv::PutLe16(h + 66, static_cast<uint16_t>(p.bpl));
  tiv::PutLe16(h + 68, static_cast<uint16_t>(p.paletteInfo));
  std::string s(reinterpret_cast<const char *>(h), sizeof h);
  s.append(p.data.begin(), p.data.end());
  if (p.trailing) {
    s += static_cast<char>(p.marker);
    for (int i = 0; i < 256; ++i) {
      const uint32_t c = i < static_cast<int>(p.trailingPalette.size()) ? p.trailingPalette[i] : 0;
      s += static_cast<char>(c >> 16);
      s += static_cast<char>(c >> 8);
      s += static_cast<char>(c);
    }
  }
  return s;
}

// Loads through the stream form (the fuzz target holds the memory form to
// the same results).
MOXHANDLE Load(const std::string &bytes, long *endPos = nullptr) { return tt::LoadFromBytes(bytes, TivLoadPcx, 0, endPos); }

// Writes to a temporary stream; returns the code and fills the bytes.
int Dump(MOXHANDLE dib, std::string *out) {
  FILE *f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  const int r = TivDumpPcx(f, dib);
  if (out) *out = tt::StreamBytes(f);
  std::fclose(f);
  return r;
}

void Script(std::vector<int> answers) { tt::ScriptAbort(std::move(answers)); }

std::vector<uint32_t> ColourPalette(int n) {
  std::vector<uint32_t> p;
  for (int c = 0; c < n; ++c)
    p.push_back(static_cast<uint32_t>((c * 97 + 13) % 256) << 16 | static_cast<uint32_t>((c * 31) % 256) << 8 |
                static_cast<uint32_t>(255 - c));
  return p;
}

std::vector<uint32_t> GreyPalette() {
  std::vector<uint32_t> p;
  for (uint32_t i = 0; i < 256; ++i) p.push_back(i * 0x010101u);
  return p;
}

using PcxReadTest = tt::LeakCheckedTest;
using PcxWriteTest = tt::LeakCheckedTest;

// ---- reading ---------------------------------------------------------------

TEST_F(PcxReadTest, LayoutsBecomeTheirDibForms) {
  const std::vector<uint32_t> pal16 = ColourPalette(16);
  const struct Case {
    const char *name;
    PcxFile file;
    int bits;
    std::vector<std::vector<uint32_t>> top;  // expected values, top row first
  } cases[] = {
      // 8 pixels of 1 bit: 0xA5 then a run of two 0x0F bytes for the rows.
      {"1x1", {.width = 8, .height = 2, .bits = 1, .planes = 1, .bpl = 2, .data = {0xA5, 0x00, 0xC2, 0x0F}}, 1,
       {{1, 0, 1, 0, 0, 1, 0, 1}, {0, 0, 0, 0, 1, 1, 1, 1}}},
      {"1x4 packed",
       {.width = 3, .height = 1, .bits = 4, .planes = 1, .bpl = 2, .headerPalette = pal16, .data = {0x12, 0x30}},
       4,
       {{1, 2, 3}}},
      // Planes 0..3 of one 8-pixel line: pixel x has value x (bit k from plane k).
      {"4x1 planes",
       {.width = 8, .height = 1, .bits = 1, .planes = 4, .bpl = 1, .headerPalette = pal16, .data = {0x55, 0x33, 0x0F, 0x00}},
       4,
       {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"1x8 odd width",
       {.width = 3, .height = 2, .bits = 8, .planes = 1, .bpl = 3, .data = {7, 8, 9, 0xC3, 200}, .trailing = true,
        .trailingPalette = ColourPalette(256)},
       8,
       {{7, 8, 9}, {200, 200, 200}}},
      {"3x8", {.width = 2, .height = 1, .bits = 8, .planes = 3, .bpl = 2, .data = {0x10, 0x20, 0x30, 0x40, 0xC2, 0x50}},
       24,
       {{0x103050, 0x204050}}},
      // A fourth byte plane (alpha) is passed over.
      {"4x8", {.width = 2, .height = 2, .bits = 8, .planes = 4, .bpl = 2,
               .data = {0x10, 0x20, 0x30, 0x40, 0xC2, 0x50, 0xC2, 0xFF, 1, 2, 3, 4, 5, 6, 0, 0x80}},
       24,
       {{0x103050, 0x204050}, {0x010305, 0x020406}}},
      // Two bits per pixel (CGA): pixels 0..3, then 3..0, as 4-bit pixels.
      {"1x2", {.width = 5, .height = 2, .bits = 2, .planes = 1, .bpl = 2, .headerPalette = pal16,
               .data = {0x1B, 0x40, 0xC1, 0xE4, 0xC1, 0xC0}},
       4,
       {{0, 1, 2, 3, 1}, {3, 2, 1, 0, 3}}},
      // Three and two bit planes: pixel x has value x modulo 8 or 4.
      {"3x1 planes",
       {.width = 9, .height = 1, .bits = 1, .planes = 3, .bpl = 2, .headerPalette = pal16,
        .data = {0x55, 0x00, 0x33, 0x00, 0x0F, 0x00}},
       4,
       {{0, 1, 2, 3, 4, 5, 6, 7, 0}}},
      {"2x1 planes",
       {.width = 8, .height = 1, .bits = 1, .planes = 2, .bpl = 1, .headerPalette = pal16, .data = {0x55, 0x33}},
       4,
       {{0, 1, 2, 3, 0, 1, 2, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Owned dib(Load(Build(c.file)));
    ASSERT_TRUE(dib);
    const tt::DibInfo info = tt::GetInfo(dib.get());
    EXPECT_EQ(info.bits, c.bits);
    EXPECT_EQ(info.width, c.file.width);
    EXPECT_EQ(info.height, c.file.height);
    for (size_t y = 0; y < c.top.size(); ++y)
      for (size_t x = 0; x < c.top[y].size(); ++x)
        EXPECT_EQ(tt::DibPixel(dib.get(), static_cast<int>(x), static_cast<int>(y)), c.top[y][x]) << x << "," << y;
    // The colours the file has: 16, or 4 and 8 for two bits and for two or
    // three planes, from the header.
    if (c.bits == 4) {
      const uint32_t colours = 1u << (c.file.bits * c.file.planes);
      EXPECT_EQ(info.clrUsed, colours);
      for (uint32_t i = 0; i < colours; ++i) EXPECT_EQ(tt::TableEntry(dib.get(), static_cast<int>(i)), pal16[i]);
    }
    if (c.bits == 8) {
      for (int i = 0; i < 256; ++i) EXPECT_EQ(tt::TableEntry(dib.get(), i), ColourPalette(256)[i]);
    }
  }
}

TEST_F(PcxReadTest, HeaderFieldsAndColourTables) {
  // A 1-bit file with a red and yellow header palette is black and white;
  // 300 dpi is 11811 pixels per metre; x/y min are honoured.
  PcxFile mono{.width = 8, .height = 1, .xmin = 5, .ymin = 7, .bits = 1, .bpl = 2, .xdpi = 300, .ydpi = 72,
               .headerPalette = {0xFF0000, 0xFFFF00}, .data = {0xF0, 0}};
  Owned dib(Load(Build(mono)));
  ASSERT_TRUE(dib);
  {
    tiv::HandleLock lk(dib.get());
    tt::ExpectDibHeader(lk.header(), 8, 1, 1, 4, 11811, 2834, 2);
  }
  EXPECT_EQ(tt::TableEntry(dib.get(), 0), 0x000000u);
  EXPECT_EQ(tt::TableEntry(dib.get(), 1), 0xFFFFFFu);

  // Palette information 2: the grey ramp even with a colour block at the end.
  PcxFile grey{.width = 2, .height = 1, .bits = 8, .bpl = 2, .paletteInfo = 2, .data = {3, 0xC1, 250}, .trailing = true,
               .trailingPalette = ColourPalette(256)};
  Owned g(Load(Build(grey)));
  ASSERT_TRUE(g);
  EXPECT_EQ(tt::GetInfo(g.get()).clrUsed, 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(tt::TableEntry(g.get(), i), static_cast<uint32_t>(i) * 0x010101u);
  EXPECT_EQ(tt::DibPixel(g.get(), 1, 0), 250u);

  // A grey 16-colour file spans black to white.
  PcxFile grey4{.width = 2, .height = 1, .bits = 4, .bpl = 1, .paletteInfo = 2, .data = {0x0F}};
  Owned g4(Load(Build(grey4)));
  ASSERT_TRUE(g4);
  EXPECT_EQ(tt::TableEntry(g4.get(), 0), 0u);
  EXPECT_EQ(tt::TableEntry(g4.get(), 15), 0xFFFFFFu);
  EXPECT_EQ(tt::TableEntry(g4.get(), 1), 0x111111u);

  // Without the marker the last 768 bytes still give the table, and count
  // as data too.
  PcxFile noMarker{.width = 1, .height = 1, .bits = 8, .bpl = 1, .data = {9}, .trailing = true, .marker = 0,
                   .trailingPalette = ColourPalette(256)};
  Owned nm(Load(Build(noMarker)));
  ASSERT_TRUE(nm);
  EXPECT_EQ(tt::TableEntry(nm.get(), 255), ColourPalette(256)[255]);
  EXPECT_EQ(tt::DibPixel(nm.get(), 0, 0), 9u);
}

TEST_F(PcxReadTest, RunsAndShortDataStayInsideTheImage) {
  // A run reaching past the line is cut at its end; the next line starts
  // with the next byte.
  PcxFile over{.width = 4, .height = 2, .bits = 8, .bpl = 4, .data = {0xFF, 1, 2, 3, 4, 5}, .trailing = true};
  Owned a(Load(Build(over)));
  ASSERT_TRUE(a);
  EXPECT_EQ(tt::DibIndices(a.get()), (std::vector<uint8_t>{1, 1, 1, 1, 2, 3, 4, 5}));

  // Bytes per line wider than the DIB row, and narrower than the width.
  PcxFile wide{.width = 2, .height = 2, .bits = 8, .bpl = 6, .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
               .trailing = true};
  Owned w(Load(Build(wide)));
  ASSERT_TRUE(w);
  EXPECT_EQ(tt::DibIndices(w.get()), (std::vector<uint8_t>{1, 2, 7, 8}));
  PcxFile narrow{.width = 5, .height = 1, .bits = 8, .planes = 3, .bpl = 2, .data = {1, 2, 3, 4, 5, 6}};
  Owned n(Load(Build(narrow)));
  ASSERT_TRUE(n);
  EXPECT_EQ(tt::DibPixel(n.get(), 1, 0), 0x020406u);
  EXPECT_EQ(tt::DibPixel(n.get(), 2, 0), 0u);

  // Data that ends early: the decoded rows are kept, the rest is black,
  // for every layout.
  for (int layout = 0; layout < 2; ++layout) {
    PcxFile shortFile = layout == 0 ? PcxFile{.width = 2, .height = 3, .bits = 8, .planes = 3, .bpl = 2,
                                              .data = {1, 2, 3, 4, 5, 6, 7}}
                                    : PcxFile{.width = 8, .height = 3, .bits = 1, .planes = 1, .bpl = 2,
                                              .data = {0x7F, 0x7F, 0x70}};
    SCOPED_TRACE(layout);
    Owned s(Load(Build(shortFile)));
    ASSERT_TRUE(s);
    if (layout == 0) {
      EXPECT_EQ(tt::DibPixel(s.get(), 0, 0), 0x010305u);
      EXPECT_EQ(tt::DibPixel(s.get(), 0, 1), 0x070000u);
      EXPECT_EQ(tt::DibPixel(s.get(), 1, 2), 0u);
    } else {
      EXPECT_EQ(tt::DibPixel(s.get(), 1, 1), 1u);
      EXPECT_EQ(tt::DibPixel(s.get(), 4, 1), 0u);
      EXPECT_EQ(tt::DibPixel(s.get(), 0, 2), 0u);
    }
  }
}

TEST_F(PcxReadTest, StreamIsLeftAfterTheDataUsed) {
  PcxFile f{.width = 4, .height = 1, .bits = 8, .bpl = 4, .data = {0xC4, 7}, .trailing = true};
  long end = -1;
  Owned dib(Load(Build(f), &end));
  ASSERT_TRUE(dib);
  EXPECT_EQ(end, 130);
}

TEST_F(PcxReadTest, BadInputFailsCleanly) {
  const PcxFile good{.width = 3, .height = 2, .bits = 8, .planes = 3, .bpl = 4, .data = {0xC8, 9, 0xC8, 10, 0xC8, 11}};
  struct Case {
    const char *name;
    PcxFile file;
  };
  std::vector<Case> cases;
  auto with = [&](const char *name, auto change) {
    PcxFile f = good;
    change(f);
    cases.push_back({name, f});
  };
  with("manufacturer", [](PcxFile &f) { f.manufacturer = 11; });
  with("5 planes of 1 bit", [](PcxFile &f) { f.planes = 5, f.bits = 1; });
  with("1 plane of 3 bits", [](PcxFile &f) { f.planes = 1, f.bits = 3; });
  with("2 planes of 8 bits", [](PcxFile &f) { f.planes = 2; });
  with("zero width", [](PcxFile &f) { f.width = 0; });
  with("zero bytes per line", [](PcxFile &f) { f.bpl = 0; });
  with("huge area for the data", [](PcxFile &f) { f.width = 60000, f.height = 60000, f.bpl = 60000; });
  with("no data", [](PcxFile &f) { f.data.clear(); });
  with("8 bits without room for a table", [](PcxFile &f) { f.planes = 1; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(Build(c.file)), 0u);
  }
  // Cut at every length: none within the header or before the data could
  // hold one line (a count and its value here), else an image of the size.
  const std::string bytes = Build(good);
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    Owned dib(Load(bytes.substr(0, n)));
    EXPECT_EQ(static_cast<bool>(dib), n >= 130);
    if (dib) { EXPECT_EQ(tt::GetInfo(dib.get()).width, 3); }
  }
  EXPECT_EQ(TivLoadPcx(nullptr), 0u);
  EXPECT_EQ(TivLoadPcxFile(nullptr), 0u);
  EXPECT_EQ(TivLoadPcxFile((tt::TempDir() + "/missing.pcx").c_str()), 0u);
}

TEST_F(PcxReadTest, AllocationFailuresAreReported) {
  const std::string bytes = Build({.width = 40, .height = 20, .bits = 8, .planes = 3, .bpl = 40,
                                   .data = Bytes(100, 0xFF) /* runs of 63 bytes of 255 */});
  EXPECT_EQ(tt::WalkDibAllocationFailures([&] { return Load(bytes); }), 4) << "allocations: data, image, line";
}

TEST_F(PcxReadTest, AbortIsAskedEverySixteenRows) {
  // 40 rows: DIB rows 32, 16 and 0 are asked about.
  const std::string bytes =
      Build({.width = 4, .height = 40, .bits = 8, .bpl = 4, .data = Bytes(160, 0), .trailing = true});
  for (const auto &[answers, expectImage, asked] :
       std::vector<std::tuple<std::vector<int>, bool, int>>{{{0}, true, 3}, {{0, 1}, false, 2}}) {
    Script(answers);
    Owned dib(Load(bytes));
    EXPECT_EQ(static_cast<bool>(dib), expectImage);
    EXPECT_EQ(tt::AbortQuestions(), asked);
  }
  SetAbortFunc(nullptr);
}

// ---- writing ---------------------------------------------------------------

TEST_F(PcxWriteTest, RunLengthBytes) {
  const struct {
    Bytes line, expect;
  } cases[] = {
      {Bytes(64, 5), {255, 5, 5}},
      {Bytes(64, 200), {255, 200, 193, 200}},
      {{200}, {193, 200}},
      {{1, 2, 2, 191, 192}, {1, 194, 2, 191, 193, 192}},
      {Bytes(126, 0), {255, 0, 255, 0}},
  };
  for (const auto &c : cases) {
    Bytes out(2 * c.line.size());
    out.resize(tiv::EncodePcxLine(c.line.data(), c.line.size(), out.data()));
    EXPECT_EQ(out, c.expect);
  }
}

TEST_F(PcxWriteTest, RoundTripsEveryDepth) {
  const struct Kind {
    const char *name;
    int bits;
    bool grey;
    int planes, planeBits, paletteInfo;
    bool trailing;
  } kinds[] = {
      {"1-bit", 1, false, 1, 1, 1, false},   {"4-bit", 4, false, 4, 1, 1, false},
      {"8-bit", 8, false, 1, 8, 1, true},    {"grey 8-bit", 8, true, 1, 8, 2, true},
      {"24-bit", 24, false, 3, 8, 1, false},
  };
  for (const Kind &k : kinds) {
    for (int width : {1, 3, 37, 64}) {
      SCOPED_TRACE(std::string(k.name) + " width " + std::to_string(width));
      const int height = 19;
      const int colors = k.bits == 24 ? 0 : 1 << k.bits;
      const std::vector<uint32_t> palette =
          k.grey ? GreyPalette() : k.bits == 1 ? std::vector<uint32_t>{0, 0xFFFFFF} : ColourPalette(colors);
      uint32_t seed = static_cast<uint32_t>(width * 7 + k.bits);
      Owned dib(tt::MakeDib(width, height, k.bits, palette, [&](int x, int y) -> uint32_t {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t v = x < width / 2 ? static_cast<uint32_t>(y * 13) : seed >> 8;
        return k.bits == 24 ? v & 0xFFFFFF : v % colors;
      }, 11811));
      std::string bytes;
      ASSERT_EQ(Dump(dib.get(), &bytes), 0);
      const auto *h = reinterpret_cast<const uint8_t *>(bytes.data());
      ASSERT_GT(bytes.size(), 128u);
      EXPECT_EQ(h[0], 10);
      EXPECT_EQ(h[1], 5);
      EXPECT_EQ(h[3], k.planeBits);
      EXPECT_EQ(h[65], k.planes);
      EXPECT_EQ(tiv::Le16(h + 8), width - 1);
      EXPECT_EQ(tiv::Le16(h + 10), height - 1);
      EXPECT_EQ(tiv::Le16(h + 12), 300);
      EXPECT_EQ(tiv::Le16(h + 66), (width * k.planeBits + 7) / 8);
      EXPECT_EQ(tiv::Le16(h + 68), k.paletteInfo);
      EXPECT_EQ(bytes.size() > 769 && h[bytes.size() - 769] == 12, k.trailing);
      if (k.trailing) {  // the palette block holds the table (the ramp for grey)
        for (int i = 0; i < 256; ++i)
          EXPECT_EQ(static_cast<uint32_t>(h[bytes.size() - 768 + 3 * i]) << 16 |
                        static_cast<uint32_t>(h[bytes.size() - 767 + 3 * i]) << 8 | h[bytes.size() - 766 + 3 * i],
                    palette[i])
              << i;
      }
      Owned back(Load(bytes));
      ASSERT_TRUE(back);
      EXPECT_EQ(tt::StoredRows(back.get()), tt::StoredRows(dib.get()));
      for (int i = 0; i < colors; ++i) EXPECT_EQ(tt::TableEntry(back.get(), i), palette[i]) << i;
    }
  }
}

TEST_F(PcxWriteTest, HeaderDetails) {
  // Resolutions round up from pixels per metre.
  for (const auto &[ppm, dpi] : std::vector<std::pair<int, int>>{{11811, 300}, {2835, 73}, {0, 0}, {1, 1}}) {
    Owned dib(tt::MakeDib(3, 1, 24, {}, [](int, int) { return 0u; }, ppm));
    std::string bytes;
    ASSERT_EQ(Dump(dib.get(), &bytes), 0);
    EXPECT_EQ(tiv::Le16(reinterpret_cast<const uint8_t *>(bytes.data()) + 12), dpi) << ppm;
    EXPECT_EQ(tiv::Le16(reinterpret_cast<const uint8_t *>(bytes.data()) + 66), 3) << "odd bytes per line";
  }
  // A 4-bit image's table goes into the header; a 1-bit header is black
  // and white, and an inverted 1-bit table keeps its look.
  Owned four(tt::MakeDib(2, 1, 4, ColourPalette(16), [](int x, int) { return static_cast<uint32_t>(x); }));
  std::string bytes;
  ASSERT_EQ(Dump(four.get(), &bytes), 0);
  EXPECT_EQ(static_cast<uint8_t>(bytes[16 + 3 * 15]), ColourPalette(16)[15] >> 16);
  Owned inverted(tt::MakeDib(8, 1, 1, {0xFFFFFF, 0}, [](int x, int) { return x < 3 ? 1u : 0u; }));
  ASSERT_EQ(Dump(inverted.get(), &bytes), 0);
  EXPECT_EQ(static_cast<uint8_t>(bytes[19]), 255);
  Owned back(Load(bytes));
  ASSERT_TRUE(back);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(tt::DibColor(back.get(), x, 0), tt::DibColor(inverted.get(), x, 0)) << x;
}

TEST_F(PcxWriteTest, RefusedInputs) {
  Owned d16(tt::BlankDib(4, 4, 16));
  Owned d32(tt::BlankDib(4, 4, 32));
  Owned wide(tt::BlankDib(65536, 1, 8, 256));
  EXPECT_EQ(Dump(0, nullptr), TIV_ERR_MISSING);
  EXPECT_EQ(Dump(d16.get(), nullptr), TIV_ERR_FAIL);
  EXPECT_EQ(Dump(d32.get(), nullptr), TIV_ERR_FAIL);
  EXPECT_EQ(Dump(wide.get(), nullptr), TIV_ERR_FAIL);
  Owned ok(tt::MakeDib(2, 2, 8, GreyPalette(), [](int, int) { return 1u; }));
  EXPECT_EQ(TivDumpPcx(nullptr, ok.get()), TIV_ERR_FILE);
  const std::string dir = tt::TempDir();
  EXPECT_EQ(TivDumpPcxFile((dir + "/none.pcx").c_str(), 0), TIV_ERR_MISSING);
  EXPECT_EQ(tt::ReadFileBytes(dir + "/none.pcx"), "");
  EXPECT_EQ(TivDumpPcxFile((dir + "/no/such/dir.pcx").c_str(), ok.get()), TIV_ERR_FILE);
  // A full stream fails the write.
  char small[64];
  FILE *f = fmemopen(small, sizeof small, "wb");
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_EQ(TivDumpPcx(f, ok.get()), TIV_ERR_FILE);
  std::fclose(f);
}

TEST_F(PcxWriteTest, AllocationFailureAndAbort) {
  Owned dib(tt::MakeDib(9, 40, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 40 + y); }));
  EXPECT_EQ(tt::WalkWriteAllocationFailures([&] { return static_cast<long>(Dump(dib.get(), nullptr)); }, TIV_ERR_MEMORY),
            2) << "one work block";
  // Rows 39..0: asked for every row not a multiple of 16 (37 times).
  Script({0});
  EXPECT_EQ(Dump(dib.get(), nullptr), 0);
  EXPECT_EQ(tt::AbortQuestions(), 37);
  Script({0, 0, 1});
  EXPECT_EQ(Dump(dib.get(), nullptr), TIV_ERR_FAIL);
  EXPECT_EQ(tt::AbortQuestions(), 3);
  SetAbortFunc(nullptr);
}

// ---- file names and dispatch -----------------------------------------------

TEST_F(PcxWriteTest, FileFormsAndDispatch) {
  const std::string dir = tt::TempDir();
  Owned dib(tt::MakeDib(5, 3, 8, ColourPalette(256), [](int x, int y) { return static_cast<uint32_t>(x + 10 * y); }));
  const std::string a = dir + "/a.pcx", b = dir + "/b.PCX", c = dir + "/c.pcx";
  ASSERT_EQ(TivDumpPcxFile(a.c_str(), dib.get()), 0);
  ASSERT_EQ(TivSaveFile(dib.get(), tt::NameBuffer(b), TIV_FMT_PCX, nullptr), 0);
  ASSERT_EQ(ImgSaveFile(dib.get(), c.c_str()), 1);
  EXPECT_EQ(tt::ReadFileBytes(a), tt::ReadFileBytes(b));
  EXPECT_EQ(tt::ReadFileBytes(a), tt::ReadFileBytes(c));
  Owned direct(TivLoadPcxFile(a.c_str()));
  ASSERT_TRUE(direct);
  EXPECT_EQ(tt::GetInfo(direct.get()).bits, 8);
  // The open dispatch makes a colour 8-bit image 24-bit.
  Owned opened(TivOpenFile(tt::NameBuffer(b), 0, nullptr));
  ASSERT_TRUE(opened);
  EXPECT_EQ(tt::GetInfo(opened.get()).bits, 24);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(tt::DibPixel(opened.get(), x, y), tt::DibColor(dib.get(), x, y));
  Owned thumb(TivOpenFileThumbnail(tt::NameBuffer(a), 2, 2, 0, 0));
  EXPECT_TRUE(thumb);
}

}  // namespace
