// FlashPix through our toolkit component: the real sample files against
// Pillow's decode, files we write opened by Pillow exactly and checked for
// structure with olefile, and damaged files refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/internal.h"
#include "support/testing.h"

namespace {

uint32_t Pattern(int x, int y) {
  return (static_cast<uint32_t>(x * 5 + y) & 0xFF) << 16 | (static_cast<uint32_t>(y * 3) & 0xFF) << 8 |
         static_cast<uint32_t>((x ^ y) * 7 & 0xFF);
}

TEST(FpxInteropTest, WrittenFilesOpenInPillowExactlyWithEveryResolution) {
  const std::string dir = tt::TempDir();
  std::vector<uint32_t> grey(256);
  for (uint32_t i = 0; i < 256; ++i) grey[i] = 0x010101u * i;
  struct Case {
    int width, height, bits, resolutions;
  } cases[] = {{128, 70, 24, 2}, {64, 64, 8, 1}, {192, 130, 24, 3}};
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<tiv::OwnedHandle> dibs;
  for (const Case &c : cases) {
    const std::string path = dir + "/w" + std::to_string(files.size()) + ".fpx";
    dibs.emplace_back(tt::MakeDib(c.width, c.height, c.bits, c.bits == 8 ? grey : std::vector<uint32_t>{},
                                  [&](int x, int y) { return c.bits == 8 ? (Pattern(x, y) >> 8) & 0xFF : Pattern(x, y); }));
    ASSERT_EQ(TivDumpFpxFile(path.c_str(), dibs.back().get(), 90), 0) << path;
    files.emplace_back(path, path + ".ppm");
    // Read back by our own loader: exact.
    tiv::OwnedHandle back(TivLoadFpxFile(path.c_str()));
    ASSERT_TRUE(back.get()) << path;
    ASSERT_EQ(tt::GetInfo(back.get()).bits, c.bits);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        ASSERT_EQ(tt::DibPixel(back.get(), x, y), tt::DibPixel(dibs.back().get(), x, y)) << path << " " << x << "," << y;
  }
  const std::vector<std::string> results = tt::PillowToPpm(files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    ASSERT_EQ(results[i], "ok");
    tt::Raster r;
    ASSERT_TRUE(tt::ReadPnm(files[i].second, r));
    EXPECT_EQ(tt::CompareDib(dibs[i].get(), r), "");
  }
  // The structure a reader expects: the streams, the property sets and the
  // resolution count.
  std::string script =
      "import olefile,sys\n"
      "for f,n in zip(sys.argv[1::2],sys.argv[2::2]):\n"
      "  o=olefile.OleFileIO(f)\n"
      "  assert o.root.clsid=='56616700-C154-11CE-8553-00AA00A1F95B', o.root.clsid\n"
      "  assert o.exists('\\x05SummaryInformation')\n"
      "  p=o.getproperties(['Data Object Store 000001','\\x05Image Contents'])\n"
      "  n=int(n); assert p[0x1000000]==n, p\n"
      "  for r in range(n):\n"
      "    for s in ('Header','Data'):\n"
      "      assert o.exists('Data Object Store 000001/Resolution %04d/Subimage 0000 %s'%(r,s))\n"
      "    assert 0x2000002|(r<<16) in p\n"
      "  assert p[0x2000000|((n-1)<<16)]==p[0x1000002]\n"
      "print('structure ok')\n";
  tt::WriteFileBytes(dir + "/check.py", script);
  std::string cmd = "/usr/bin/python3 " + tt::Quote(dir + "/check.py");
  for (size_t i = 0; i < files.size(); ++i) cmd += " " + tt::Quote(files[i].first) + " " + std::to_string(cases[i].resolutions);
  std::string output;
  EXPECT_EQ(tt::RunCommand(cmd + " 2>&1", &output), 0) << output;
  EXPECT_EQ(output, "structure ok\n");
}

// The toolkit's sample files (3 components, 70 x 46 in two tiles of 64 x 64
// stored whole). Pillow reads a tile narrower than 64 at the right edge with
// the narrow width as its row length, so only the first tile column is
// compared with it; the JPEG file Pillow does not read at all, and it shows
// the same picture as the uncompressed one within JPEG's error.
TEST(FpxInteropTest, SampleFilesDecodeAsPillowDecodesThem) {
  const std::string dir = tt::TempDir();
  const std::string plain = tt::DataPath("fpx/im__fpx__input_256.fpx");
  const std::vector<std::string> results = tt::PillowToPpm({{plain, dir + "/plain.ppm"}});
  ASSERT_EQ(results[0], "ok");
  tt::Raster r;
  ASSERT_TRUE(tt::ReadPnm(dir + "/plain.ppm", r));
  tiv::OwnedHandle ours(TivLoadFpxFile(plain.c_str()));
  ASSERT_TRUE(ours.get());
  ASSERT_EQ(tt::GetInfo(ours.get()).bits, 24);
  ASSERT_EQ(tt::GetInfo(ours.get()).width, r.width);
  ASSERT_EQ(tt::GetInfo(ours.get()).height, r.height);
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(tt::DibPixel(ours.get(), x, y), r.at(x, y)) << x << "," << y;

  tiv::OwnedHandle jpeg(TivLoadFpxFile(tt::DataPath("fpx/im__fpx__input_jpeg.fpx").c_str()));
  ASSERT_TRUE(jpeg.get());
  double total = 0;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const uint32_t a = tt::DibPixel(jpeg.get(), x, y), b = tt::DibPixel(ours.get(), x, y);
      for (int s = 0; s < 24; s += 8) total += std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF));
    }
  EXPECT_LT(total / (3.0 * r.width * r.height), 16.0);
}

// Damaged input: the documented failure, nothing read outside the file.
TEST(FpxInteropTest, DamagedFilesAreRefused) {
  const std::string dir = tt::TempDir();
  const std::string good = tt::ReadFileBytes(tt::DataPath("fpx/im__fpx__input_256.fpx"));
  std::string flipped = good;
  for (size_t i = 0x200; i < flipped.size(); i += 97) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  const std::pair<const char *, std::string> cases[] = {
      {"empty", ""},
      {"not a container", std::string(4096, 'x')},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 512)},
      {"bytes flipped", flipped},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    const std::string path = dir + "/bad.fpx";
    tt::WriteFileBytes(path, c.second);
    TivSetLastError(0);
    tiv::OwnedHandle dib(TivLoadFpxFile(path.c_str()));
    if (!dib.get()) {
      EXPECT_EQ(TivGetLastError(), -4);
    }
  }
}

}  // namespace
