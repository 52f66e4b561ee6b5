// PCX, Targa and WBMP files cut at half their data (a download that
// stopped) load with the rows they hold, each equal to ImageMagick's decode
// of the whole file, and the rest black.
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

using CutFilesInteropTest = tt::LeakCheckedTest;
using Owned = tiv::OwnedHandle;

TEST_F(CutFilesInteropTest, HalfTheDataGivesTheRowsItHolds) {
  tt::RequireTool("convert");
  const std::string dir = tt::TempDir();
  const int w = 41, h = 30;
  uint32_t seed = 11;
  Owned colour(tt::MakeDib(w, h, 24, {}, [&](int x, int y) {
    seed = seed * 1664525u + 1013904223u;
    return x < 5 ? 0x204080u + static_cast<uint32_t>(y) : seed >> 8;
  }));
  std::vector<uint32_t> ramp;
  for (uint32_t i = 0; i < 256; ++i) ramp.push_back(i * 0x010101u);
  Owned grey(tt::MakeDib(w, h, 8, ramp, [&](int x, int y) { return ((x * 5 + y * 3) % 11) < 5 ? 255u : 0u; }));

  const struct Case {
    const char *name;
    MOXHANDLE dib;
    std::string ext;
    int compress;        // Targa: run-length
    size_t headerBytes;  // bytes before the pixel data
    bool topFirst;       // file rows run from the top
  } cases[] = {
      {"PCX 24-bit", colour.get(), "pcx", 0, 128, true},
      {"Targa 24-bit", colour.get(), "tga", 0, 18, false},
      {"Targa 24-bit run-length", colour.get(), "tga", 1, 18, false},
      {"WBMP", grey.get(), "wbmp", 0, 4, true},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = dir + "/w" + std::to_string(i) + "." + c.ext;
    const std::string cut = dir + "/c" + std::to_string(i) + "." + c.ext;
    ++i;
    TivOptions opts = {};
    opts.word[2] = c.compress;
    ASSERT_EQ(TivSaveFile(c.dib, tt::NameBuffer(whole), 0, &opts), 0);
    const std::string bytes = tt::ReadFileBytes(whole);
    ASSERT_GT(bytes.size(), c.headerBytes);
    tt::WriteFileBytes(cut, bytes.substr(0, c.headerBytes + (bytes.size() - c.headerBytes) / 2));
    tt::Raster peer;
    ASSERT_TRUE(tt::MagickToPpm(whole, whole + ".ppm", c.ext == "tga" ? "-auto-orient" : ""));
    ASSERT_TRUE(tt::ReadPnm(whole + ".ppm", peer));
    ASSERT_EQ(tt::CompareDib(c.dib, peer), "") << "the whole file as the peer reads it";

    Owned dib(TivOpenFile(tt::NameBuffer(cut), 0, nullptr));
    ASSERT_TRUE(dib);
    const tt::DibInfo info = tt::GetInfo(dib.get());
    ASSERT_EQ(info.width, w);
    ASSERT_EQ(info.height, h);
    // In file order: whole rows equal to the peer's, one row the cut runs
    // through, then black rows.
    auto imageRow = [&](int fileRow) { return c.topFirst ? fileRow : h - 1 - fileRow; };
    auto rowEquals = [&](int y) {
      for (int x = 0; x < w; ++x)
        if (tt::DibColor(dib.get(), x, y) != peer.at(x, y)) return false;
      return true;
    };
    int present = 0;
    while (present < h && rowEquals(imageRow(present))) ++present;
    EXPECT_GE(present, h * 2 / 5);
    EXPECT_LE(present, h * 3 / 5);
    for (int f = present + 1; f < h; ++f)
      for (int x = 0; x < w; ++x) EXPECT_EQ(tt::DibColor(dib.get(), x, imageRow(f)), 0u) << "file row " << f;
  }
}

}  // namespace
