// Targa against real peers: files written by Pillow, ImageMagick and netpbm load
// with the pixels of the peer's own decode; files we write (1- and 4-bit
// images included) load in ImageMagick, Pillow and netpbm with our pixels; the collected real-world samples decode like Pillow.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

using TgaInteropTest = tt::LeakCheckedTest;
using Owned = tiv::OwnedHandle;

using tt::PillowToPpm;

// ImageMagick keeps a Targa file's row order as an orientation tag; the
// image as the file means it is the one after -auto-orient.
bool MagickToPpm(const std::string &src, const std::string &ppm) { return tt::MagickToPpm(src, ppm, "-auto-orient"); }

// The largest channel difference between a DIB and a raster, or -1 when the
// sizes differ.
int MaxDifference(MOXHANDLE dib, const tt::Raster &r) {
  const tt::DibInfo info = tt::GetInfo(dib);
  // A size mismatch must return before the loop, because r.at does no bounds check of its own. It
  // gives -1 and not 0, so it cannot pass for a perfect match.
  if (info.width != r.width || info.height != r.height) return -1;
  int worst = 0;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const uint32_t a = tt::DibColor(dib, x, y), b = r.at(x, y);
      // Channels are compared one at a time at shifts 0, 8 and 16. For 0x102030 against 0x102131
      // the answer is 1, while subtracting the whole words would give 257.
      for (int s = 0; s < 24; s += 8)
        worst = std::max(worst, std::abs(static_cast<int>((a >> s) & 255) - static_cast<int>((b >> s) & 255)));
    }
  return worst;
}

// 5-bit samples are widened by the peers as c * 255 / 31 (rounded or cut),
// by us as (c << 3) | (c >> 2): they may differ by one level.
int Tolerance(const std::string &file) {
  const std::string bytes = tt::ReadFileBytes(file);
  // Bytes 2, 7 and 16 of the header are read below, so a file shorter than 18 bytes has to leave
  // here, with no tolerance.
  if (bytes.size() < 18) return 0;
  // Masking with 7 drops the run-length flag of 8, so type 10 counts as 2 and type 9 as 1, and
  // both forms of a file get the same tolerance.
  const int type = static_cast<uint8_t>(bytes[2]) & 7, bits = static_cast<uint8_t>(bytes[16]);
  const int mapBits = static_cast<uint8_t>(bytes[7]);
  // For a colour-mapped file the depth of the map entries decides, not the depth of the indices,
  // since the samples that get widened sit in the map. All other kinds must match exactly.
  return (type == 2 && (bits == 15 || bits == 16)) || (type == 1 && (mapBits == 15 || mapBits == 16)) ? 1 : 0;
}

// A 37 x 23 picture with flat areas (runs), gradients and noise.
std::string SourcePpm(const std::string &dir, bool grey) {
  const int w = 37, h = 23;
  std::string s = std::string(grey ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The unsigned arithmetic wraps modulo 2^32, so the noise is the same on every run. The seed
      // moves on for every pixel, also where the noise is not used, and the noise takes its top
      // byte because the low bits of such a generator repeat quickly.
      seed = seed * 1664525u + 1013904223u;
      uint8_t r = 200, g = 30, b = 90;
      // Rows 0 to 8 stay flat, rows 9 to 17 are gradients and rows 18 to 22 are grey noise. The
      // factors fit the size: x * 7 reaches 252 at x = 36 and y * 11 reaches 187 at y = 17, so
      // neither wraps in a byte.
      if (y > 8) r = static_cast<uint8_t>(x * 7), g = static_cast<uint8_t>(y * 11), b = static_cast<uint8_t>(x ^ y);
      if (y > 17) r = g = b = static_cast<uint8_t>(seed >> 24);
      // The grey picture stores the red value alone: 200 in the flat rows, then the x ramp, then
      // the noise.
      if (grey) {
        s += static_cast<char>(r);
      } else {
        s += static_cast<char>(r);
        s += static_cast<char>(g);
        s += static_cast<char>(b);
      }
    }
  const std::string path = dir + (grey ? "/src.pgm" : "/src.ppm");
  tt::WriteFileBytes(path, s);
  return path;
}

TEST_F(TgaInteropTest, PeerFilesLoadWithThePeersPixels) {
  const std::string dir = tt::TempDir();
  const std::string convert = tt::RequireTool("convert");
  const std::string py = tt::RequireTool("/usr/bin/python3");
  const std::string ppmtotga = tt::RequireTool("ppmtotga");
  // Stops here when a tool is missing, before any command is built around an empty name.
  ASSERT_FALSE(convert.empty() || py.empty() || ppmtotga.empty());
  const std::string rgb = SourcePpm(dir, false), grey = SourcePpm(dir, true);
  struct Variant {
    const char *name;
    std::string command;  // writes dir/<name>.tga
  };
  // `mode` and `args` are pasted into the Python source, so `args` has to start with a comma and
  // continue the argument list of save. The two paths travel through sys.argv and need quoting for
  // the shell only.
  auto pil = [&](const std::string &src, const std::string &mode, const std::string &args, const std::string &name) {
    return py + " -c " +
           tt::Quote("from PIL import Image\nimport sys\nim = Image.open(sys.argv[1]).convert('" + mode +
                     "')\nim.save(sys.argv[2]" + args + ")\n") +
           " " + tt::Quote(src) + " " + tt::Quote(dir + "/" + name + ".tga");
  };
  auto im = [&](const std::string &src, const std::string &args, const std::string &name) {
    return convert + " " + tt::Quote(src) + " " + args + " " + tt::Quote(dir + "/" + name + ".tga");
  };
  auto netpbm = [&](const std::string &src, const std::string &args, const std::string &name) {
    // In a subshell, so that its messages stay out of the file.
    return "(" + ppmtotga + " " + args + " " + tt::Quote(src) + " > " + tt::Quote(dir + "/" + name + ".tga") + ")";
  };
  const std::vector<Variant> variants = {
      {"pil_rgb", pil(rgb, "RGB", "", "pil_rgb")},
      {"pil_rgb_rle", pil(rgb, "RGB", ", compression='tga_rle'", "pil_rgb_rle")},
      {"pil_rgba_rle", pil(rgb, "RGBA", ", compression='tga_rle'", "pil_rgba_rle")},
      {"pil_l", pil(grey, "L", "", "pil_l")},
      {"pil_l_rle", pil(grey, "L", ", compression='tga_rle'", "pil_l_rle")},
      {"pil_p", pil(rgb, "P", "", "pil_p")},
      {"pil_p_rle", pil(rgb, "P", ", compression='tga_rle'", "pil_p_rle")},
      {"im_rgb", im(rgb, "", "im_rgb")},
      {"im_rgb_rle", im(rgb, "-compress RLE", "im_rgb_rle")},
      {"im_grey", im(grey, "-type Grayscale", "im_grey")},
      {"im_palette_rle", im(rgb, "-type Palette -compress RLE", "im_palette_rle")},
      {"netpbm_rgb_rle", netpbm(rgb, "-rgb", "netpbm_rgb_rle")},
      {"netpbm_grey", netpbm(grey, "-mono -norle", "netpbm_grey")},
      // A grey colour map: entries of 8 bits.
      {"netpbm_grey_map_rle", netpbm(grey, "-cmap", "netpbm_grey_map_rle")},
  };
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    std::string out;
    // 2>&1 puts the tool's error messages into `out`, so a failed command shows its reason in the
    // test log.
    ASSERT_EQ(tt::RunCommand(v.command + " 2>&1", &out), 0) << out;
    const std::string tga = dir + "/" + v.name + ".tga", ppm = dir + "/" + v.name + ".ppm";
    // ImageMagick's decode is the reference for every variant, whichever tool wrote the file, and
    // the comparison below allows no tolerance.
    ASSERT_TRUE(MagickToPpm(tga, ppm));
    tt::Raster r;
    ASSERT_TRUE(tt::ReadPnm(ppm, r));
    Owned dib(TivLoadTgaFile(tga.c_str()));
    ASSERT_TRUE(dib);
    EXPECT_EQ(tt::CompareDib(dib.get(), r), "");
  }
}

TEST_F(TgaInteropTest, OurFilesLoadInThePeersWithOurPixels) {
  const std::string dir = tt::TempDir();
  std::vector<uint32_t> ramp, colours;
  for (uint32_t i = 0; i < 256; ++i) ramp.push_back(0x010101u * i);
  // The mask keeps entries within 24 bits: from i = 6 on the product is larger, and 6 * 0x2B1D07 =
  // 0x102AE2A becomes 0x02AE2A.
  for (uint32_t i = 0; i < 40; ++i) colours.push_back((i * 0x2B1D07u) & 0xFFFFFF);
  // Results stay below 40, the size of `colours`. The grey case multiplies by 6, at most 234 and
  // so inside the ramp, and the 4-bit cases reduce the value again to fit tables of 16 and 4
  // entries.
  auto value = [](int x, int y) { return static_cast<uint32_t>(y < 5 ? 3 : (x * 3 + y * 5) % 40); };
  struct Case {
    const char *name;
    MOXHANDLE dib;
  };
  // The odd widths matter: 33 pixels of 24 bits take 99 bytes, which a DIB row pads to 100 while a
  // Targa row has no padding. Padding copied into the file would shift the rows that follow.
  const std::vector<Case> cases = {
      {"rgb", tt::MakeDib(33, 21, 24, {}, [](int x, int y) { return y < 6 ? 0x80FF20u : 0x030507u * (x + 3 * y); })},
      {"grey", tt::MakeDib(33, 21, 8, ramp, [&](int x, int y) { return value(x, y) * 6; })},
      {"colour", tt::MakeDib(33, 21, 8, colours, value)},
      // 1- and 4-bit images are written at 8 bits, which every peer reads.
      {"mono", tt::MakeDib(33, 21, 1, {0xFFFFFF, 0}, [](int x, int y) { return (x * y + x) % 3 == 0 ? 1u : 0u; })},
      {"two colours", tt::MakeDib(35, 21, 1, {0x123456, 0xF0C020}, [](int x, int y) { return (x + y) % 3 == 0 ? 1u : 0u; })},
      {"4-bit", tt::MakeDib(33, 21, 4, std::vector<uint32_t>(colours.begin(), colours.begin() + 16),
                            [&](int x, int y) { return value(x, y) % 16; })},
      {"4-bit grey", tt::MakeDib(31, 21, 4, {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF},
                                 [&](int x, int y) { return value(x, y) % 4; })},
  };
  const std::string tgatoppm = tt::RequireTool("tgatoppm");
  ASSERT_FALSE(tgatoppm.empty());
  std::vector<tt::OurFile> ours;
  for (const Case &c : cases)
    for (int compress : {0, 1}) {
      const std::string base = dir + "/" + c.name + (compress ? "_rle" : "");
      ASSERT_EQ(TivDumpTgaFile((base + ".tga").c_str(), c.dib, compress), 0);
      // Pillow and ImageMagick are run after the loop on the whole list; netpbm is run here for
      // each file. The list borrows the DIB handles, so they must stay alive until that later
      // check is done.
      ours.push_back({base + ".tga", c.dib});
      SCOPED_TRACE(base);
      std::string out;
      // The order of the redirections counts: 2>&1 first ties the messages to the captured output,
      // then > sends only the picture to the file. Quoting is needed because some case names
      // contain a space.
      ASSERT_EQ(tt::RunCommand(tgatoppm + " " + tt::Quote(base + ".tga") + " 2>&1 > " + tt::Quote(base + ".pbm.ppm"), &out), 0)
          << out;
      tt::Raster n;
      ASSERT_TRUE(tt::ReadPnm(base + ".pbm.ppm", n));
      EXPECT_EQ(tt::CompareDib(c.dib, n), "") << "netpbm";
    }
  // ImageMagick keeps the row order as an orientation tag.
  tt::ExpectPeersShowOurPixels(ours, "-auto-orient");
  // The table holds plain handles, each shared by two entries of `ours`, so they are freed once
  // per case and only after the last comparison.
  for (const Case &c : cases) MoxMemFree(c.dib);
}

TEST_F(TgaInteropTest, SamplesDecodeLikePillow) {
  const std::string dir = tt::TempDir();
  std::vector<std::string> files;
  // A folder that cannot be opened leaves the list empty, which the count check below turns into a
  // failure.
  if (DIR *d = opendir(TIV_TEST_DATA "/tga")) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      std::string lower = n;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // The length test keeps the start of substr from wrapping below zero and also skips a file
      // named just ".tga". The original spelling is stored, since the lower-case copy may not
      // exist on a case-sensitive file system.
      if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".tga") files.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no particular order; sorting makes the run and its traces repeatable.
  std::sort(files.begin(), files.end());
  // Without a minimum count, an empty or incomplete sample folder would let the loop below pass
  // without testing much.
  ASSERT_GE(files.size(), 10u);
  std::vector<std::pair<std::string, std::string>> decode;
  for (const std::string &f : files) decode.push_back({tt::DataPath("tga/" + f), dir + "/" + f + ".ppm"});
  // All samples go through one Pillow run, and answer i belongs to files[i] and decode[i].
  const std::vector<std::string> answers = PillowToPpm(decode);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_EQ(answers[i], "ok");
    tt::Raster r;
    ASSERT_TRUE(tt::ReadPnm(decode[i].second, r));
    Owned dib(TivLoadTgaFile(decode[i].first.c_str()));
    ASSERT_TRUE(dib);
    const int diff = MaxDifference(dib.get(), r);
    // The lower bound needs its own check, because the -1 of a size mismatch would satisfy the
    // upper one.
    EXPECT_GE(diff, 0) << "size differs";
    EXPECT_LE(diff, Tolerance(decode[i].first));
  }
}

}  // namespace
