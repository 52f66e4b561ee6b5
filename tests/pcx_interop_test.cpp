// PCX against real peers: files written by ImageMagick and Pillow load with
// the pixels of the peer's own decode; files we write load in Pillow,
// netpbm and ImageMagick with our pixels (grey 8-bit files included); the collected real-world samples decode like Pillow or
// fail cleanly.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

using PcxInteropTest = tt::LeakCheckedTest;
using Owned = tiv::OwnedHandle;

using tt::PillowToPpm;

bool MagickToPpm(const std::string &pcx, const std::string &ppm) {
  const bool ok = tt::MagickToPpm(pcx, ppm);
  if (!ok) ADD_FAILURE() << "convert could not decode " << pcx;
  return ok;
}

std::string SourcePpm(const std::string &dir) { return tt::SourcePpm(dir, 200); }

TEST_F(PcxInteropTest, PeerWrittenFilesLoadWithThePeersPixels) {
  const std::string dir = tt::TempDir();
  const struct Variant {
    tt::PeerWrite write;
    int planes, bits;
  } variants[] = {
      {{"IM 24-bit", true, "PCX:"}, 3, 8},
      {{"IM palette", true, "-colors 200 -type Palette PCX:"}, 1, 8},
      // ImageMagick writes grey and two-colour pictures as three planes too.
      {{"IM grey", true, "-colorspace Gray -type Grayscale PCX:"}, 3, 8},
      {{"IM mono", true, "-monochrome PCX:"}, 3, 8},
      {{"Pillow 1-bit", false, "im.convert('1')"}, 1, 1},
      {{"Pillow grey", false, "im.convert('L')"}, 1, 8},
      {{"Pillow palette", false, "im.quantize(100)"}, 1, 8},
      {{"Pillow 24-bit", false, "im"}, 3, 8},
  };
  std::vector<tt::PeerWrite> writes;
  for (const Variant &v : variants) writes.push_back(v.write);
  tt::ForEachPeerWrittenFile(dir, SourcePpm(dir), "pcx", writes,
                             [&](size_t k, const std::string &pcx, const tt::Raster &peer) {
                               const std::string bytes = tt::ReadFileBytes(pcx);
                               ASSERT_GT(bytes.size(), 128u);
                               EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(bytes[65])), variants[k].planes);
                               EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(bytes[3])), variants[k].bits);
                               Owned dib(TivLoadPcxFile(pcx.c_str()));
                               ASSERT_TRUE(dib);
                               EXPECT_EQ(tt::CompareDib(dib.get(), peer), "");
                             });
}

TEST_F(PcxInteropTest, OurFilesLoadInThePeersWithOurPixels) {
  const std::string dir = tt::TempDir();
  const std::string pcxtoppm = tt::RequireTool("pcxtoppm");
  ASSERT_FALSE(pcxtoppm.empty());
  struct Kind {
    const char *name;
    int bits;
    bool grey;
  };
  const Kind kinds[] = {{"1", 1, false}, {"4", 4, false}, {"8", 8, false}, {"grey", 8, true}, {"24", 24, false}};
  std::vector<Owned> dibs;
  std::vector<std::string> names;
  std::vector<tt::OurFile> ours;
  for (const Kind &k : kinds) {
    for (int width : {37, 40}) {
      // Tall enough that Pillow, which looks for the closing palette
      // block 769 bytes before the end, can open a grey file.
      const int height = 40;
      const int colors = k.bits == 24 ? 0 : 1 << k.bits;
      std::vector<uint32_t> palette;
      for (int c = 0; c < colors; ++c)
        palette.push_back(k.grey ? static_cast<uint32_t>(c) * 0x010101u
                          : k.bits == 1 ? (c ? 0xFFFFFFu : 0u)
                                        : static_cast<uint32_t>((c * 97 + 13) % 256) << 16 |
                                              static_cast<uint32_t>((c * 31) % 256) << 8 |
                                              static_cast<uint32_t>(255 - c));
      uint32_t seed = static_cast<uint32_t>(width + k.bits);
      MOXHANDLE dib = tt::MakeDib(width, height, k.bits, palette, [&](int x, int y) -> uint32_t {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t v = x < 10 ? static_cast<uint32_t>(y) : (x > 30 && y % 2) ? 0xC8C8C8u : seed >> 8;
        return k.bits == 24 ? v & 0xFFFFFF : v % colors;
      });
      const std::string path = dir + "/ours_" + k.name + "_" + std::to_string(width) + ".pcx";
      ASSERT_EQ(TivDumpPcxFile(path.c_str(), dib), 0);
      dibs.emplace_back(dib);
      names.push_back(path);
      // ImageMagick 6 shows a clear bit of a one-plane 1-bit file as white
      // whatever the header says; Pillow, netpbm and the format read it as
      // black.
      ours.push_back({path, dib, k.bits != 1});
    }
  }
  tt::ExpectPeersShowOurPixels(ours);
  for (size_t i = 0; i < dibs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::string out;
    ASSERT_EQ(tt::RunCommand(pcxtoppm + " " + tt::Quote(names[i]) + " 2>&1 > " + tt::Quote(names[i] + ".pbm.ppm"), &out), 0)
        << out;
    tt::Raster netpbm;
    ASSERT_TRUE(tt::ReadPnm(names[i] + ".pbm.ppm", netpbm));
    EXPECT_EQ(tt::CompareDib(dibs[i].get(), netpbm), "") << "netpbm";
  }
}

// Every collected sample either decodes to Pillow's pixels or is refused
// (and Pillow fails on it too, or it has a layout we do not read).
TEST_F(PcxInteropTest, SamplesDecodeLikePillowOrFailCleanly) {
  const std::string folder = tt::DataPath("pcx");
  std::vector<std::string> samples;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      std::string lower = n;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".pcx") samples.push_back(folder + "/" + n);
    }
    closedir(d);
  }
  std::sort(samples.begin(), samples.end());
  ASSERT_GE(samples.size(), 5u) << folder;
  const std::string dir = tt::TempDir();
  std::vector<std::pair<std::string, std::string>> decode;
  for (size_t i = 0; i < samples.size(); ++i) decode.push_back({samples[i], dir + "/" + std::to_string(i) + ".ppm"});
  const std::vector<std::string> pillow = PillowToPpm(decode);
  int decoded = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    Owned dib(TivLoadPcxFile(samples[i].c_str()));
    const std::string bytes = tt::ReadFileBytes(samples[i]);
    const int planes = bytes.size() > 65 ? static_cast<uint8_t>(bytes[65]) : 0;
    const int bits = bytes.size() > 3 ? static_cast<uint8_t>(bytes[3]) : 0;
    const bool readable = (planes == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) ||
                          (planes >= 2 && planes <= 4 && bits == 1) || ((planes == 3 || planes == 4) && bits == 8);
    if (!dib) {
      // Refused: a layout we do not read, or damage Pillow sees too.
      EXPECT_TRUE(!readable || pillow[i] != "ok") << planes << " x " << bits;
      continue;
    }
    EXPECT_TRUE(readable) << planes << " x " << bits;
    // Pillow's decode first; where Pillow cannot read a layout (one plane
    // of 2 or 4 bits, three bit planes) or reads it differently (four bit
    // planes), ImageMagick's.
    tt::Raster peer;
    std::string pillowDiff = "Pillow: " + pillow[i];
    if (pillow[i] == "ok" && tt::ReadPnm(decode[i].second, peer)) pillowDiff = tt::CompareDib(dib.get(), peer);
    if (!pillowDiff.empty()) {
      const std::string im = decode[i].second + ".im.ppm";
      ASSERT_TRUE(MagickToPpm(samples[i], im)) << pillowDiff;
      ASSERT_TRUE(tt::ReadPnm(im, peer));
      EXPECT_EQ(tt::CompareDib(dib.get(), peer), "") << pillowDiff;
    }
    ++decoded;
  }
  EXPECT_GE(decoded, 3);
}

// Two-bit (CGA) files and files of two or three bit planes, made by
// netpbm's writer and the real CGA files collected: each loads with the
// pixels both ImageMagick and netpbm give it.
TEST_F(PcxInteropTest, CgaAndBitPlaneFilesLoadWithThePeersPixels) {
  const std::string dir = tt::TempDir();
  const std::string ppmtopcx = tt::RequireTool("ppmtopcx"), pcxtoppm = tt::RequireTool("pcxtoppm");
  ASSERT_FALSE(ppmtopcx.empty() || pcxtoppm.empty());
  const uint32_t colours[8] = {0xFF0000, 0x0080FF, 0xFAFA0A, 0x141414, 0x00C800, 0xC800C8, 0x5A5A5A, 0xFFFFFF};
  auto picture = [&](int n) {
    const int w = 37, h = 11;
    std::string s = "P6\n37 11\n255\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t c = colours[(x * 3 + y * 5 + (x * y) % 2) % n];
        s += static_cast<char>(c >> 16);
        s += static_cast<char>(c >> 8);
        s += static_cast<char>(c);
      }
    const std::string path = dir + "/c" + std::to_string(n) + ".ppm";
    tt::WriteFileBytes(path, s);
    return path;
  };
  const struct Made {
    const char *name, *options;
    int colours, bits, planes;
  } made[] = {{"packed", "-packed", 4, 2, 1}, {"2 planes", "-planes=2", 4, 1, 2}, {"3 planes", "-planes=3", 8, 1, 3}};
  std::vector<std::string> files;
  for (const Made &m : made) {
    const std::string pcx = dir + "/" + m.options + ".pcx";
    std::string out;
    ASSERT_EQ(tt::RunCommand(ppmtopcx + " " + m.options + " " + tt::Quote(picture(m.colours)) + " 2>/dev/null > " +
                                 tt::Quote(pcx),
                             &out),
              0)
        << m.name;
    const std::string bytes = tt::ReadFileBytes(pcx);
    ASSERT_GT(bytes.size(), 128u) << m.name;
    EXPECT_EQ(static_cast<uint8_t>(bytes[3]), m.bits) << m.name;
    EXPECT_EQ(static_cast<uint8_t>(bytes[65]), m.planes) << m.name;
    files.push_back(pcx);
  }
  for (const char *real : {"kif__CGA_FSD.pcx", "mdx__pcx__CGA_RGBI.PCX", "mdx__pcx__CGA_TST1.PCX"})
    files.push_back(tt::DataPath(std::string("pcx/") + real));
  for (const std::string &f : files) {
    SCOPED_TRACE(f);
    Owned dib(TivLoadPcxFile(f.c_str()));
    ASSERT_TRUE(dib);
    EXPECT_EQ(tt::GetInfo(dib.get()).bits, 4);
    const std::string im = dir + "/im.ppm", pbm = dir + "/pbm.ppm";
    tt::Raster a, b;
    ASSERT_TRUE(MagickToPpm(f, im));
    ASSERT_TRUE(tt::ReadPnm(im, a));
    EXPECT_EQ(tt::CompareDib(dib.get(), a), "") << "ImageMagick";
    std::string out;
    ASSERT_EQ(tt::RunCommand(pcxtoppm + " " + tt::Quote(f) + " 2>&1 > " + tt::Quote(pbm), &out), 0) << out;
    ASSERT_TRUE(tt::ReadPnm(pbm, b));
    EXPECT_EQ(tt::CompareDib(dib.get(), b), "") << "netpbm";
  }
}

}  // namespace
