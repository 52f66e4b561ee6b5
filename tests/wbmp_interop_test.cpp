// WBMP against real peers: files written by ImageMagick and by netpbm's
// pbmtowbmp load with the pixels of the peer's own decode, and files we write
// decode in both peers to the pixels we wrote.
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/wbmp.h"
#include "core/internal.h"
#include "support/testing.h"

namespace {

using WbmpInteropTest = tt::LeakCheckedTest;

// A grey picture (bands, a gradient, noise) as PGM for the peers to start from.
std::string SourcePgm(const std::string &path, int w, int h) {
  std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t seed = 11;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int v = x < w / 4 ? (y % 3 ? 255 : 0) : x < w / 2 ? (x * 255) / w : static_cast<int>(seed >> 24);
      s += static_cast<char>(v);
    }
  tt::WriteFileBytes(path, s);
  return path;
}

// Decodes a WBMP with a peer into a PPM; "" or the peer's complaint.
std::string PeerDecode(const std::string &tool, const std::string &wbmp, const std::string &ppm) {
  std::string cmd;
  if (tool == "magick") {
    cmd = tt::RequireTool("convert") + " " + tt::Quote("wbmp:" + wbmp) + " -depth 8 " + tt::Quote("ppm:" + ppm);
  } else {
    cmd = tt::RequireTool("wbmptopbm") + " " + tt::Quote(wbmp) + " | " + tt::RequireTool("ppmtoppm") + " > " +
          tt::Quote(ppm);
  }
  std::string out;
  if (tt::RunCommand(cmd + " 2>&1", &out) != 0) return tool + " failed: " + out;
  return "";
}

TEST_F(WbmpInteropTest, PeerFilesLoadWithThePeersPixels) {
  const std::string dir = tt::TempDir();
  const std::string convert = tt::RequireTool("convert");
  const std::string pamthreshold = tt::RequireTool("pamthreshold");
  const std::string pamtopnm = tt::RequireTool("pamtopnm");
  const std::string pbmtowbmp = tt::RequireTool("pbmtowbmp");
  ASSERT_FALSE(convert.empty() || pamthreshold.empty() || pamtopnm.empty() || pbmtowbmp.empty());
  // Sides past 127 and 16383 need two and three groups.
  const struct {
    int w, h;
  } sizes[] = {{37, 9}, {300, 130}, {16400, 2}};
  for (const auto &s : sizes) {
    for (const std::string peer : {"magick", "netpbm"}) {
      // ImageMagick's default resource policy refuses sides above 16000.
      if (peer == "magick" && s.w > 16000) continue;
      SCOPED_TRACE(peer + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
      const std::string base = dir + "/" + peer + std::to_string(s.w);
      const std::string pgm = SourcePgm(base + ".pgm", s.w, s.h);
      const std::string wbmp = base + ".wbmp";
      std::string out;
      const std::string cmd =
          peer == "magick" ? convert + " " + tt::Quote(pgm) + " -threshold 50% " + tt::Quote("wbmp:" + wbmp)
                           : pamthreshold + " -simple " + tt::Quote(pgm) + " | " + pamtopnm + " | " + pbmtowbmp +
                                 " > " + tt::Quote(wbmp);
      ASSERT_EQ(tt::RunCommand(cmd + " 2>&1", &out), 0) << out;
      ASSERT_EQ(PeerDecode(peer, wbmp, wbmp + ".ppm"), "");
      tt::Raster ref;
      ASSERT_TRUE(tt::ReadPnm(wbmp + ".ppm", ref));
      tiv::OwnedHandle dib(tiv::LoadWbmpFile(wbmp.c_str()));
      ASSERT_NE(dib.get(), 0u);
      EXPECT_EQ(tt::CompareDib(dib.get(), ref), "");
    }
  }
}

TEST_F(WbmpInteropTest, OurFilesDecodeInBothPeersWithOurPixels) {
  const std::string dir = tt::TempDir();
  for (int width : {1, 37, 40, 300}) {
    const int height = 131;
    uint32_t seed = static_cast<uint32_t>(width);
    tiv::OwnedHandle src(tt::MakeDib(width, height, 24, {}, [&](int x, int y) -> uint32_t {
      seed = seed * 1664525u + 1013904223u;
      return (x + y) % 5 == 0 ? 0xFFFFFFu : (seed >> 8);
    }));
    const std::string wbmp = dir + "/ours" + std::to_string(width) + ".wbmp";
    ASSERT_EQ(tiv::DumpWbmpFile(wbmp.c_str(), src.get(), 0), 0);
    tiv::OwnedHandle ours(tiv::LoadWbmpFile(wbmp.c_str()));
    ASSERT_NE(ours.get(), 0u);
    // White stays white whatever the threshold did to the rest.
    ASSERT_EQ(tt::DibPixel(ours.get(), 0, 0), 255u);
    for (const std::string peer : {"magick", "netpbm"}) {
      SCOPED_TRACE(peer + " " + std::to_string(width));
      const std::string ppm = wbmp + "." + peer + ".ppm";
      ASSERT_EQ(PeerDecode(peer, wbmp, ppm), "");
      tt::Raster r;
      ASSERT_TRUE(tt::ReadPnm(ppm, r));
      EXPECT_EQ(tt::CompareDib(ours.get(), r), "");
    }
  }
}

}  // namespace
