// EPS writer: the exact header and trailer, the hex digits and their line
// breaks, Ghostscript rendering our files to our pixels (and ImageMagick
// reading their bounding box), failures, the abort and progress rhythm, and
// the save dispatch.
#include <cstdio>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

using Owned = tiv::OwnedHandle;
using EpsTest = tt::LeakCheckedTest;

std::string Dump(MOXHANDLE dib, int *result) {
  FILE *f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (!f) return "";
  *result = TivDumpEps(f, dib);
  std::string s = tt::StreamBytes(f);
  std::fclose(f);
  return s;
}

std::vector<uint32_t> GreyRamp() {
  std::vector<uint32_t> p;
  for (uint32_t i = 0; i < 256; ++i) p.push_back(i * 0x010101u);
  return p;
}

// The lines before the pixel data.
std::string Header(int w, int h, bool grey) {
  std::string s = "%!PS-Adobe-3.0 EPSF-3.0\r\n%%Creator: Moxelan Kelvanorium Version 2.0\r\n%%Pages: 1\r\n";
  s += "%%BoundingBox: 0 0 " + std::to_string(w) + " " + std::to_string(h) + "\r\n";
  if (!grey) s += "%%LanguageLevel: 2\r\n";
  s += "%%EndComments\r\n%%EndProlog\r\n%%Page: 1 1\r\n/picstr 192 string def\r\ngsave\r\n";
  s += "/cols " + std::to_string(w) + " def\r\n/rows " + std::to_string(h) + " def\r\n";
  s += "72 65536 mul 4718592 div dup\r\ncols mul exch rows mul scale\r\ncols rows 8\r\n";
  s += "[cols 0 0 rows neg 0 rows]\r\n{ currentfile picstr readhexstring pop }\r\n";
  s += grey ? "image\r\n" : "false 3\r\ncolorimage\r\n";
  return s;
}

const char kTrailer[] = "\r\ngrestore\r\nshowpage\r\n";

TEST_F(EpsTest, WholeFilesByteForByte) {
  // Colour: pixel (blue 0x10, green 0x20, red 0x30) then white.
  Owned rgb(tt::MakeDib(2, 1, 24, {}, [](int x, int) { return x == 0 ? 0x302010u : 0xFFFFFFu; }));
  int r = -9;
  EXPECT_EQ(Dump(rgb.get(), &r), Header(2, 1, false) + "302010FFFFFF" + kTrailer);
  EXPECT_EQ(r, 0);
  // Grey: one byte per pixel, top row first, no language level.
  Owned grey(tt::MakeDib(3, 2, 8, GreyRamp(), [](int x, int y) { return static_cast<uint32_t>(y * 0xA0 + x); }));
  EXPECT_EQ(Dump(grey.get(), &r), Header(3, 2, true) + "000102A0A1A2" + kTrailer);
  EXPECT_EQ(r, 0);
}

TEST_F(EpsTest, DigitsBreakAfterEverySixtyAcrossRows) {
  const struct {
    int width, height;
  } cases[] = {{61, 1}, {7, 5}, {10, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Owned dib(tt::MakeDib(c.width, c.height, 24, {},
                          [](int x, int y) { return static_cast<uint32_t>(x * 0x010203 + y * 0x300000); }));
    int r = -9;
    const std::string file = Dump(dib.get(), &r);
    ASSERT_EQ(r, 0);
    const std::string head = Header(c.width, c.height, false);
    ASSERT_EQ(file.compare(0, head.size(), head), 0);
    ASSERT_GT(file.size(), head.size() + sizeof kTrailer - 1);
    const std::string body = file.substr(head.size(), file.size() - head.size() - (sizeof kTrailer - 1));
    EXPECT_EQ(file.substr(file.size() - (sizeof kTrailer - 1)), kTrailer);
    // The digits of every pixel in order, then the breaks where they belong.
    std::string digits;
    char pair[3];
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const uint32_t v = tt::DibPixel(dib.get(), x, y);
        for (int s = 16; s >= 0; s -= 8) {
          std::snprintf(pair, sizeof pair, "%02X", (v >> s) & 255);
          digits += pair;
        }
      }
    std::string expect;
    for (size_t i = 0; i < digits.size(); i += 60) {
      expect += digits.substr(i, 60);
      if (i + 60 <= digits.size()) expect += "\r\n";
    }
    EXPECT_EQ(body, expect);
  }
  // 61 x 1: six full lines and one of six digits.
  Owned one(tt::MakeDib(61, 1, 24, {}, [](int, int) { return 0xABCDEFu; }));
  int r = -9;
  const std::string file = Dump(one.get(), &r);
  const std::string head = Header(61, 1, false);
  ASSERT_EQ(r, 0);
  size_t lines = 0;
  for (size_t at = head.size(); (at = file.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 6u + 3u) << "six breaks in the digits, three in the trailer";
  EXPECT_EQ(file.substr(file.size() - 6 - (sizeof kTrailer - 1), 6), "ABCDEF");
}

// Ghostscript at 72 dpi draws one pixel per point: the rendering is our
// image exactly. ImageMagick reads the bounding box as the size.
TEST_F(EpsTest, GhostscriptRendersOurPixels) {
  const std::string gs = tt::RequireTool("gs");
  const std::string identify = tt::RequireTool("identify");
  ASSERT_FALSE(gs.empty() || identify.empty());
  const std::string dir = tt::TempDir();
  std::vector<uint32_t> sixteen, two = {0x2040C0, 0xF0E010}, few;
  for (uint32_t i = 0; i < 16; ++i) sixteen.push_back((i * 0x3B1F0D) & 0xFFFFFF);
  for (uint32_t i = 0; i < 40; ++i) few.push_back((i * 0x2B1D07u) & 0xFFFFFF);
  uint32_t seed = 3;
  auto noise = [&seed](int x, int y) {
    seed = seed * 1664525u + 1013904223u;
    return x < 8 ? 0xC03010u : y < 6 ? static_cast<uint32_t>(x * 0x070503 + y * 0x100000) : seed >> 8;
  };
  struct Case {
    const char *name;
    Owned dib;
  } cases[] = {
      {"photo 24-bit", Owned(tt::MakeDib(53, 31, 24, {}, noise))},
      {"grey ramp", Owned(tt::MakeDib(256, 3, 8, GreyRamp(), [](int x, int y) { return static_cast<uint32_t>((x + 85 * y) % 256); }))},
      {"4-bit width 5", Owned(tt::MakeDib(5, 7, 4, sixteen, [](int x, int y) { return static_cast<uint32_t>((x + 3 * y) % 16); }))},
      {"1-bit width 9", Owned(tt::MakeDib(9, 6, 1, two, [](int x, int y) { return static_cast<uint32_t>((x + y) % 3 == 0); }))},
      {"61x1 colour", Owned(tt::MakeDib(61, 1, 24, {}, [](int x, int) { return static_cast<uint32_t>(x * 0x040302); }))},
      {"8-bit of 40 colours", Owned(tt::MakeDib(17, 9, 8, few, [](int x, int y) { return static_cast<uint32_t>((x * y) % 40); }))},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Owned &dib = c.dib;
    const std::string eps = dir + "/c" + std::to_string(i) + ".eps", ppm = dir + "/c" + std::to_string(i) + ".ppm";
    ++i;
    ASSERT_EQ(TivDumpEpsFile(eps.c_str(), dib.get()), 0);
    std::string out;
    ASSERT_EQ(tt::RunCommand(gs + " -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -dEPSCrop -sOutputFile=" +
                                 tt::Quote(ppm) + " " + tt::Quote(eps) + " 2>&1",
                             &out),
              0)
        << out;
    tt::Raster r;
    ASSERT_TRUE(tt::ReadPnm(ppm, r));
    EXPECT_EQ(tt::CompareDib(dib.get(), r), "");
    const tt::DibInfo info = tt::GetInfo(dib.get());
    // Debian's ImageMagick policy refuses the "EPS" and "PS" coder names;
    // "EPSF" names the same reader and is not refused.
    ASSERT_EQ(tt::RunCommand(identify + " -format '%w %h' " + tt::Quote("EPSF:" + eps) + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, std::to_string(info.width) + " " + std::to_string(info.height));
  }
}

TEST_F(EpsTest, FailuresAndAbort) {
  TivSetLastError(7);
  int r = 0;
  Owned d16(tt::BlankDib(4, 4, 16)), d32(tt::BlankDib(4, 4, 32));
  EXPECT_EQ(Dump(0, &r), "");
  EXPECT_EQ(r, TIV_ERR_FAIL);
  EXPECT_EQ(Dump(d16.get(), &r), "");
  EXPECT_EQ(r, TIV_ERR_FAIL);
  EXPECT_EQ(Dump(d32.get(), &r), "");
  EXPECT_EQ(r, TIV_ERR_FAIL);
  Owned dib(tt::MakeDib(30, 40, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 0x0101 + y); }));
  EXPECT_EQ(TivDumpEps(nullptr, dib.get()), TIV_ERR_FAIL);
  const std::string dir = tt::TempDir();
  EXPECT_EQ(TivDumpEpsFile((dir + "/none.eps").c_str(), 0), TIV_ERR_FAIL);
  EXPECT_EQ(TivDumpEpsFile((dir + "/no/such/dir.eps").c_str(), dib.get()), TIV_ERR_FILE);
  EXPECT_EQ(TivDumpEpsFile(nullptr, dib.get()), TIV_ERR_FILE);

  // A stream that fills up: -1 at once, what fitted stays written.
  char small[300];
  FILE *f = fmemopen(small, sizeof small, "wb");
  ASSERT_NE(f, nullptr);
  setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_EQ(TivDumpEps(f, dib.get()), TIV_ERR_FAIL);
  std::fclose(f);
  EXPECT_EQ(std::string(small, 25), "%!PS-Adobe-3.0 EPSF-3.0\r\n");

  // Abort at the first question, or at the second (row 16): the stream has
  // the header lines only, or no trailer; a file being replaced keeps its
  // old contents. Rows 0, 16 and 32 are asked about, each followed by
  // progress.
  const std::string head = Header(30, 40, false);
  const std::string name = dir + "/abort.eps";
  FILE *stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  tt::ScriptAbort({1});
  EXPECT_EQ(TivDumpEps(stream, dib.get()), TIV_ERR_FAIL);
  EXPECT_EQ(tt::AbortQuestions(), 1);
  EXPECT_EQ(tt::StreamBytes(stream), head);
  std::fclose(stream);
  tt::WriteFileBytes(name, "old");
  tt::ScriptAbort({0, 1});
  EXPECT_EQ(TivDumpEpsFile(name.c_str(), dib.get()), TIV_ERR_FAIL);
  EXPECT_EQ(tt::AbortQuestions(), 2);
  EXPECT_EQ(tt::ReadFileBytes(name), "old");
  static std::vector<int> percents;
  percents.clear();
  SetProgressFunc([](int percent, int flag) {
    EXPECT_EQ(flag, 1);
    percents.push_back(percent);
  });
  tt::ScriptAbort({0});
  EXPECT_EQ(TivDumpEpsFile(name.c_str(), dib.get()), 0);
  EXPECT_EQ(tt::AbortQuestions(), 3);
  EXPECT_EQ(percents, (std::vector<int>{0, 40, 80}));
  SetProgressFunc(nullptr);
  SetAbortFunc(nullptr);
  EXPECT_EQ(TivGetLastError(), 7) << "no path sets the last error";
}

TEST_F(EpsTest, TablesOfZeroEntriesAndIndicesPastTheTable) {
  // An 8-bit DIB stating 0 entries carries the full 256 before its pixels.
  Owned full(tt::MakeDib(2, 1, 8, GreyRamp(), [](int x, int) { return x ? 200u : 7u; }));
  {
    tiv::HandleLock lk(full.get());
    lk.header()->biClrUsed = 0;
  }
  int r = -9;
  EXPECT_EQ(Dump(full.get(), &r), Header(2, 1, true) + "07C8" + kTrailer);
  // Indices past a short table are black.
  Owned shortTable(tt::MakeDib(2, 1, 8, {0x123456}, [](int x, int) { return x ? 5u : 0u; }));
  EXPECT_EQ(Dump(shortTable.get(), &r), Header(2, 1, false) + "123456000000" + kTrailer);
}

TEST_F(EpsTest, SaveDispatchWritesEpsAndNothingOpensIt) {
  const std::string dir = tt::DotlessTempDir();
  Owned dib(tt::MakeDib(5, 4, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 0x112233 + y); }));
  const std::string a = dir + "/a.eps", b = dir + "/b.EPS", c = dir + "/c";
  ASSERT_EQ(TivDumpEpsFile(a.c_str(), dib.get()), 0);
  ASSERT_EQ(TivSaveFile(dib.get(), tt::NameBuffer(b), 0, nullptr), 0);
  tt::NameBuffer named(c);
  ASSERT_EQ(TivSaveFile(dib.get(), named, TIV_FMT_EPS, nullptr), 0);
  EXPECT_EQ(std::string(named.text), c + ".eps");
  EXPECT_EQ(tt::ReadFileBytes(b), tt::ReadFileBytes(a));
  EXPECT_EQ(tt::ReadFileBytes(c + ".eps"), tt::ReadFileBytes(a));
  EXPECT_EQ(TivOpenFile(tt::NameBuffer(a), 0, nullptr), 0u);
  EXPECT_EQ(TivOpenFileThumbnail(tt::NameBuffer(a), 8, 8, 0, 0), 0u);
}

}  // namespace
