// Images with no more colours than the palette holds keep every pixel when
// they are saved through the adaptive reduction: as GIF, as 8-bit BMP and as
// palette PNG, read back by Pillow, ImageMagick and netpbm; and a 64-colour GIF opened
// as 24 bits and saved as GIF again keeps its colours.
#include <string>
#include <vector>

#include "core/internal.h"
#include "pixel/reduce.h"
#include "support/testing.h"

namespace {

using PaletteInteropTest = tt::LeakCheckedTest;
using Owned = tiv::OwnedHandle;

// Saves `dib` (24 bits) as GIF with the defaults, as 8-bit BMP through the
// adaptive palette, and as palette PNG of its adaptive reduction; each file
// must read in both peers with the source's pixels.
void ExpectKeptByEveryPeer(MOXHANDLE dib, const std::string &dir, const std::string &stem) {
  ASSERT_EQ(tt::GetInfo(dib).bits, 24);
  const std::string gif = dir + "/" + stem + ".gif", bmp = dir + "/" + stem + ".bmp", png = dir + "/" + stem + ".png";
  ASSERT_EQ(TivSaveFile(dib, tt::NameBuffer(gif), 0, nullptr), 0);
  SaveOptions o{};
  o.word[3] = 8;  // depth
  o.word[6] = 0;  // adaptive palette
  o.word[7] = 1;  // error diffusion
  ASSERT_EQ(TivSaveFile(dib, tt::NameBuffer(bmp), 0, &o), 0);
  Owned reduced(tiv::Reduce24To8(dib, 0, 1));
  ASSERT_NE(reduced.get(), 0u);
  ASSERT_EQ(TivSaveFile(reduced.get(), tt::NameBuffer(png), 0, nullptr), 0);
  // The PNG is a palette PNG (colour type 3), not RGB.
  const std::string pngBytes = tt::ReadFileBytes(png);
  ASSERT_GT(pngBytes.size(), 26u);
  EXPECT_EQ(pngBytes[25], 3);
  // So is the BMP: 8 bits.
  EXPECT_EQ(tiv::Le16(reinterpret_cast<const uint8_t *>(tt::ReadFileBytes(bmp).data()) + 28), 8);

  const std::vector<std::string> files = {gif, bmp, png};
  std::vector<std::pair<std::string, std::string>> pillow;
  for (const std::string &f : files) pillow.push_back({f, f + ".pil.ppm"});
  const std::vector<std::string> ok = tt::PillowToPpm(pillow);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    tt::Raster pil, magick;
    ASSERT_EQ(ok[i], "ok");
    ASSERT_TRUE(tt::ReadPnm(pillow[i].second, pil));
    EXPECT_EQ(tt::CompareDib(dib, pil), "") << "Pillow";
    ASSERT_TRUE(tt::MagickToPpm(files[i], files[i] + ".im.ppm"));
    ASSERT_TRUE(tt::ReadPnm(files[i] + ".im.ppm", magick));
    EXPECT_EQ(tt::CompareDib(dib, magick), "") << "ImageMagick";
    // netpbm's own reader of each format as a third.
    const std::string tool = tt::RequireTool(i == 0 ? "giftopnm" : i == 1 ? "bmptopnm" : "pngtopnm");
    const std::string ppmtoppm = tt::RequireTool("ppmtoppm");
    ASSERT_FALSE(tool.empty() || ppmtoppm.empty());
    const std::string nb = files[i] + ".nb.ppm";
    ASSERT_EQ(tt::RunCommand(tool + " " + tt::Quote(files[i]) + " 2>/dev/null | " + ppmtoppm + " > " + tt::Quote(nb) +
                             " 2>/dev/null"),
              0);
    tt::Raster netpbm;
    ASSERT_TRUE(tt::ReadPnm(nb, netpbm));
    EXPECT_EQ(tt::CompareDib(dib, netpbm), "") << "netpbm";
  }
}

TEST_F(PaletteInteropTest, FewColoursKeepEveryPixelInEveryPeer) {
  const std::string dir = tt::TempDir();
  {
    SCOPED_TRACE("two colours");
    Owned two(tt::MakeDib(37, 23, 24, {}, [](int x, int y) { return (x * y + x / 3) % 5 ? 0x123456u : 0xFEDCBAu; }));
    ExpectKeptByEveryPeer(two.get(), dir, "two");
  }
  {
    SCOPED_TRACE("256 colours");
    Owned many(tt::MakeDib(32, 24, 24, {}, [](int x, int y) {
      const uint32_t k = static_cast<uint32_t>((y * 32 + x) % 256);
      return ((k * 97 + 5) & 255) << 16 | ((k * 13 + 7) & 255) << 8 | (255 - k);
    }));
    ExpectKeptByEveryPeer(many.get(), dir, "many");
  }
  {
    // A grey PNG opens as 24 bits: its 213 levels go through the reduction.
    SCOPED_TRACE("213 greys from a Pillow PNG");
    const std::string py = tt::RequireTool("/usr/bin/python3");
    ASSERT_FALSE(py.empty());
    const std::string png = dir + "/greys_source.png";
    const std::string code = "from PIL import Image\nim = Image.new('L', (71, 9))\n"
                             "im.putdata([(i * 13 + i // 71) % 213 + 21 for i in range(71 * 9)])\n"
                             "assert len(im.getcolors()) == 213\nim.save('" + png + "')\n";
    std::string out;
    ASSERT_EQ(tt::RunCommand(py + " -c " + tt::Quote(code) + " 2>&1", &out), 0) << out;
    Owned grey(TivOpenFile(tt::NameBuffer(png), 0, nullptr));
    ASSERT_NE(grey.get(), 0u);
    tt::Raster peer;
    ASSERT_TRUE(tt::MagickToPpm(png, png + ".ppm"));
    ASSERT_TRUE(tt::ReadPnm(png + ".ppm", peer));
    ASSERT_EQ(tt::CompareDib(grey.get(), peer), "");
    ExpectKeptByEveryPeer(grey.get(), dir, "greys");
  }
}

TEST_F(PaletteInteropTest, SixtyFourColourGifSavedAgainKeepsItsColours) {
  const std::string dir = tt::TempDir();
  const std::string convert = tt::RequireTool("convert");
  ASSERT_FALSE(convert.empty());
  const std::string src = tt::SourcePpm(dir, 128), gif = dir + "/sixty_four.gif";
  std::string out;
  ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(src) + " -dither None -colors 64 " + tt::Quote(gif) + " 2>&1",
                           &out),
            0)
      << out;
  tt::Raster peer;
  ASSERT_TRUE(tt::MagickToPpm(gif, gif + ".ppm"));
  ASSERT_TRUE(tt::ReadPnm(gif + ".ppm", peer));
  Owned opened(TivOpenFile(tt::NameBuffer(gif), 0, nullptr));
  ASSERT_NE(opened.get(), 0u);
  ASSERT_EQ(tt::GetInfo(opened.get()).bits, 24);
  ASSERT_EQ(tt::CompareDib(opened.get(), peer), "");
  const std::string again = dir + "/again.gif";
  ASSERT_EQ(TivSaveFile(opened.get(), tt::NameBuffer(again), 0, nullptr), 0);
  tt::Raster magick, pil;
  ASSERT_TRUE(tt::MagickToPpm(again, again + ".ppm"));
  ASSERT_TRUE(tt::ReadPnm(again + ".ppm", magick));
  EXPECT_EQ(tt::CompareDib(opened.get(), magick), "");
  ASSERT_EQ(tt::PillowToPpm({{again, again + ".pil.ppm"}})[0], "ok");
  ASSERT_TRUE(tt::ReadPnm(again + ".pil.ppm", pil));
  EXPECT_EQ(tt::CompareDib(opened.get(), pil), "");
}

// Photographs saved through the optimised palette (kind 3) as GIF and BMP at
// 8 and 4 bits show, in both peers, exactly the pixels of the reduction.
TEST_F(PaletteInteropTest, OptimisedPaletteFilesShowTheReduction) {
  const std::string dir = tt::TempDir();
  Owned photo(tt::MakeDib(83, 57, 24, {}, [](int x, int y) {
    const uint32_t n = (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u) >> 27;
    return static_cast<uint32_t>((x * 3 + n) << 16 | (y * 4 + n) << 8 | ((x + y) * 2 + n) % 256);
  }));
  std::vector<Owned> reduced;
  std::vector<tt::OurFile> files;
  for (int bits : {8, 4}) {
    reduced.emplace_back(bits == 8 ? tiv::Reduce24To8(photo.get(), 3, 1) : tiv::Reduce24To4(photo.get(), 3, 1));
    ASSERT_NE(reduced.back().get(), 0u);
    for (const char *ext : {"gif", "bmp"}) {
      const std::string name = dir + "/best" + std::to_string(bits) + "." + ext;
      SaveOptions o{};
      o.word[3] = bits;
      o.word[6] = 3;
      o.word[7] = 1;
      ASSERT_EQ(TivSaveFile(photo.get(), tt::NameBuffer(name), 0, &o), 0) << name;
      files.push_back({name, reduced.back().get()});
    }
  }
  tt::ExpectPeersShowOurPixels(files);
}

}  // namespace
