// TIFF against real peers: files made by libtiff's tools and ImageMagick load
// through the file-name entry with the pixels libtiff's own decode gives (by
// the rules of the reader that takes them: the own reader, the scanline
// fallback or the RGBA fallback); files we write pass tiffinfo and decode in
// libtiff and Pillow / ImageMagick to our samples, low bytes included; the
// collected real-world files decode the same way or fail cleanly.
#include <dirent.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/tiff.h"
#include "core/internal.h"
#include "support/testing.h"

namespace {

using TiffInteropTest = tt::LeakCheckedTest;
using Owned = tiv::OwnedHandle;
using tt::PillowToPpm;

void Quiet(const char *, const char *, va_list) {}

// Which of our readers a file is meant for; the expected pixels follow that
// reader's rules.
enum class Path { kOwn, kScanline, kRgba };

// Pixels as the library should give them, 0xRRGGBB top row first, from
// libtiff's decode. `low` receives the low bytes of 16-bit samples (grey:
// one byte a pixel in bits 0-7; RGB: 0xRRGGBB of the low bytes).
bool Reference(const std::string &file, Path path, tt::Raster &out, std::vector<uint32_t> *low, std::string &why) {
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);
  TIFF *t = TIFFOpen(file.c_str(), "r");
  if (!t) return why = "libtiff cannot open it", false;
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, ph = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &ph);
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgb.assign(static_cast<size_t>(w) * h, 0);
  if (low) low->assign(out.rgb.size(), 0);
  bool ok = true;
  if (path == Path::kRgba) {
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    // Stopping at the first damaged strip, as the fallback does.
    ok = TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) == 1;
    for (size_t i = 0; i < raster.size(); ++i)
      out.rgb[i] = TIFFGetR(raster[i]) << 16 | TIFFGetG(raster[i]) << 8 | TIFFGetB(raster[i]);
  } else {
    uint32_t table[256] = {};
    const uint32_t colours = bps <= 8 ? 1u << bps : 0;
    if (colours && spp == 1) {
      if (ph == PHOTOMETRIC_PALETTE) {
        uint16_t *r, *g, *b;
        ok = TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) == 1;
        bool wide = false;
        for (uint32_t i = 0; ok && i < colours; ++i) wide = wide || r[i] > 255 || g[i] > 255 || b[i] > 255;
        // The own reader takes the high byte, the fallback scales 16-bit maps.
        auto c = [&](uint16_t v) { return path == Path::kOwn ? v >> 8u : (wide ? v * 255u / 65535u : v); };
        for (uint32_t i = 0; ok && i < colours; ++i) table[i] = c(r[i]) << 16 | c(g[i]) << 8 | c(b[i]);
      } else {
        for (uint32_t i = 0; i < colours; ++i) {
          const uint32_t v = (ph == PHOTOMETRIC_MINISWHITE ? colours - 1 - i : i) * (255 / (colours - 1));
          table[i] = v * 0x010101u;
        }
      }
    }
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(t)));
    for (uint32_t y = 0; ok && y < h; ++y) {
      if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
        ok = false;
        break;
      }
      const uint16_t *s16 = reinterpret_cast<const uint16_t *>(line.data());
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t &p = out.rgb[static_cast<size_t>(y) * w + x];
        uint32_t *lp = low ? &(*low)[static_cast<size_t>(y) * w + x] : nullptr;
        if (bps == 16 && spp == 1) {
          p = (s16[x] >> 8) * 0x010101u;
          if (lp) *lp = s16[x] & 255;
        } else if (bps == 16) {
          const uint16_t *s = s16 + static_cast<size_t>(x) * spp;
          p = static_cast<uint32_t>(s[0] >> 8) << 16 | (s[1] >> 8) << 8 | s[2] >> 8;
          if (lp) *lp = static_cast<uint32_t>(s[0] & 255) << 16 | (s[1] & 255) << 8 | (s[2] & 255);
        } else if (spp == 1) {
          // Samples may straddle a byte boundary (2, 6 bits ...).
          uint32_t index = 0;
          for (uint32_t b = x * bps; b < (x + 1) * bps; ++b) index = index << 1 | ((line[b / 8] >> (7 - b % 8)) & 1);
          p = table[index];
        } else {
          const uint8_t *s = line.data() + static_cast<size_t>(x) * spp;
          if (ph == PHOTOMETRIC_SEPARATED) {
            const unsigned k = 255u - s[3];
            p = ((255u - s[0]) * k / 255) << 16 | ((255u - s[1]) * k / 255) << 8 | ((255u - s[2]) * k / 255);
          } else {
            p = static_cast<uint32_t>(s[0]) << 16 | s[1] << 8 | s[2];  // an extra sample is dropped
          }
        }
      }
    }
  }
  TIFFClose(t);
  if (!ok) why = "libtiff cannot decode it";
  return ok;
}

// The first difference between a DIB and the expected raster, or "".
std::string Differs(MOXHANDLE dib, const tt::Raster &r) { return tt::CompareDib(dib, r); }

std::string RunTool(const std::string &cmd) {
  std::string out;
  const int rc = tt::RunCommand(cmd + " 2>&1", &out);
  return rc == 0 ? std::string() : "'" + cmd + "' failed: " + out;
}

// Which reader takes a file, from the reader's own answer: the matrix states
// what it expects and this checks it.
Path TakenBy(const std::string &file) {
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return Path::kRgba;
  Owned own(TivLoadTif(f));
  std::fclose(f);
  if (own.get() == 1) own.release();
  if (own) return Path::kOwn;
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);
  TIFF *t = TIFFOpen(file.c_str(), "r");
  if (!t) return Path::kRgba;
  uint16_t bps = 1, spp = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  const bool tiled = TIFFIsTiled(t);
  TIFFClose(t);
  return spp == 1 && bps < 9 && !tiled ? Path::kScanline : Path::kRgba;
}

const char *Name(Path p) { return p == Path::kOwn ? "own" : (p == Path::kScanline ? "scanline" : "rgba"); }

TEST_F(TiffInteropTest, PeerFilesLoadWithLibtiffsPixels) {
  const std::string convert = tt::RequireTool("convert");
  const std::string tiffcp = tt::RequireTool("tiffcp");
  ASSERT_FALSE(convert.empty() || tiffcp.empty());
  const std::string dir = tt::TempDir();
  const std::string src = tt::SourcePpm(dir, 40);
  const std::string im = convert + " " + tt::Quote(src) + " ";
  struct Case {
    std::string name;
    std::string make;  // command; "@" stands for the output file
    Path path;
  };
  const std::string rgb = dir + "/rgb.tif", bilevel = dir + "/bilevel.tif", grey = dir + "/grey.tif";
  ASSERT_EQ(RunTool(im + "-depth 8 -compress None " + tt::Quote(rgb)), "");
  ASSERT_EQ(RunTool(im + "-type Bilevel -depth 1 -compress None " + tt::Quote(bilevel)), "");
  ASSERT_EQ(RunTool(im + "-colorspace Gray -depth 8 -compress None " + tt::Quote(grey)), "");
  const std::vector<Case> cases = {
      // libtiff's tools: compressions, strips, tiles, planes
      {"none", tiffcp + " -c none " + rgb + " @", Path::kOwn},
      {"lzw", tiffcp + " -c lzw " + rgb + " @", Path::kOwn},
      {"lzw-pred2", tiffcp + " -c lzw:2 " + rgb + " @", Path::kOwn},
      {"lzw-pred2-grey", tiffcp + " -c lzw:2 " + grey + " @", Path::kOwn},
      {"lzw-strips", tiffcp + " -c lzw -r 2 " + rgb + " @", Path::kOwn},
      {"multi-strip", tiffcp + " -c none -r 3 " + rgb + " @", Path::kOwn},
      {"packbits", tiffcp + " -c packbits " + rgb + " @", Path::kRgba},
      {"packbits-grey", tiffcp + " -c packbits " + grey + " @", Path::kScanline},
      {"deflate", tiffcp + " -c zip " + rgb + " @", Path::kRgba},
      {"jpeg", tiffcp + " -c jpeg " + rgb + " @", Path::kRgba},
      {"g3", tiffcp + " -c g3 " + bilevel + " @", Path::kScanline},
      {"g4", tiffcp + " -c g4 " + bilevel + " @", Path::kScanline},
      {"tiled", tiffcp + " -c lzw -t -w 16 -l 16 " + rgb + " @", Path::kRgba},
      {"tiled-grey", tiffcp + " -t -w 16 -l 16 " + grey + " @", Path::kRgba},
      {"planar", tiffcp + " -p separate " + rgb + " @", Path::kRgba},
      // ImageMagick: kinds, depths, byte orders, units
      {"palette8", im + "-colors 200 -type Palette -depth 8 -compress None @", Path::kOwn},
      {"palette4", im + "-colors 12 -type Palette -depth 4 -compress None @", Path::kOwn},
      {"palette4-packbits", tiffcp + " -c packbits " + dir + "/palette4.tif @", Path::kScanline},
      {"palette8-lzw", im + "-colors 200 -type Palette -depth 8 -compress LZW @", Path::kOwn},
      {"grey1", im + "-type Bilevel -depth 1 -compress None @", Path::kOwn},
      {"grey4", im + "-colorspace Gray -depth 4 -compress None @", Path::kOwn},
      {"grey8", im + "-colorspace Gray -depth 8 -compress None @", Path::kOwn},
      {"grey16", im + "-colorspace Gray -depth 16 -compress None @", Path::kOwn},
      // ImageMagick adds the predictor to 16-bit LZW: left to libtiff.
      {"grey16-lzw-pred2", im + "-colorspace Gray -depth 16 -compress LZW @", Path::kRgba},
      {"grey16-lzw", tiffcp + " -c lzw " + dir + "/grey16.tif @", Path::kOwn},
      {"rgb16", im + "-depth 16 -compress None @", Path::kOwn},
      {"rgb16-msb", im + "-depth 16 -endian MSB -compress None @", Path::kOwn},
      {"rgb16-lzw", tiffcp + " -c lzw " + dir + "/rgb16.tif @", Path::kOwn},
      {"rgb8-msb", im + "-depth 8 -endian MSB -compress LZW @", Path::kOwn},
      {"rgb8-lsb", im + "-depth 8 -endian LSB -compress None @", Path::kOwn},
      {"rgba", im + "-alpha set -channel A -evaluate set 60% +channel -depth 8 -compress None @", Path::kOwn},
      {"rgba-lzw", im + "-alpha set -channel A -evaluate set 30% +channel -depth 8 -compress LZW @", Path::kOwn},
      {"cmyk", im + "-colorspace CMYK -depth 8 -compress None @", Path::kOwn},
      {"cmyk-lzw", im + "-colorspace CMYK -depth 8 -compress LZW @", Path::kOwn},
      {"white-is-zero", im + "-colorspace Gray -depth 8 -define quantum:polarity=min-is-white -compress None @",
       Path::kScanline},
      {"white-is-zero-1", im + "-type Bilevel -depth 1 -define quantum:polarity=min-is-white -compress None @",
       Path::kOwn},
      {"centimetres", im + "-depth 8 -units PixelsPerCentimeter -density 30 -compress None @", Path::kOwn},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + c.name + ".tif";
    std::string cmd = c.make;
    cmd.replace(cmd.find('@'), 1, tt::Quote(file));
    ASSERT_EQ(RunTool(cmd), "");
    EXPECT_STREQ(Name(TakenBy(file)), Name(c.path));
    tt::Raster want;
    std::vector<uint32_t> wantLow;
    std::string why;
    ASSERT_TRUE(Reference(file, c.path, want, &wantLow, why)) << why;
    Owned dib(TivLoadTifFile(file.c_str()));
    ASSERT_TRUE(dib);
    EXPECT_EQ(Differs(dib.get(), want), "");

    // The layered open's entry hands only some compressions to libtiff.
    if (c.path != Path::kOwn) {
      TIFF *t = TIFFOpen(file.c_str(), "r");
      ASSERT_NE(t, nullptr);
      uint16_t compression = 1;
      TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
      TIFFClose(t);
      MOXHANDLE lowHandle = 0;
      Owned layered(tiv::LoadTifFile48Bit(file.c_str(), &lowHandle));
      EXPECT_EQ(lowHandle, 0u);
      const bool listed = compression == 1 || compression == 3 || compression == 4 || compression == 32773;
      EXPECT_EQ(!!layered, listed) << compression;
      if (layered) { EXPECT_EQ(Differs(layered.get(), want), ""); }
    }
    // 16-bit samples: the low bytes come with the stream form's 48-bit entry.
    if (c.name.find("16") != std::string::npos && c.path == Path::kOwn) {
      FILE *f = std::fopen(file.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      MOXHANDLE lowHandle = 0;
      Owned main(tiv::LoadTif48Bit(f, &lowHandle));
      std::fclose(f);
      Owned low(lowHandle);
      ASSERT_TRUE(main && low);
      EXPECT_EQ(Differs(main.get(), want), "");
      for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
          ASSERT_EQ(tt::DibPixel(low.get(), x, y), wantLow[static_cast<size_t>(y) * want.width + x]) << x << "," << y;
        }
    }
  }
  // The scanline fallback gives 4-bit palettes one pixel a byte, 16 colours.
  Owned p4(TivLoadTifFile((dir + "/palette4-packbits.tif").c_str()));
  ASSERT_TRUE(p4);
  EXPECT_EQ(tt::GetInfo(p4.get()).bits, 8);
  EXPECT_EQ(tt::GetInfo(p4.get()).clrUsed, 16u);
  // The centimetre file's 30 dots per centimetre are 77 dpi (rounded up).
  Owned cm(TivLoadTifFile((dir + "/centimetres.tif").c_str()));
  ASSERT_TRUE(cm);
  EXPECT_EQ(static_cast<const TivBitmapInfoHeader *>(MoxMemLock(cm.get()))->biXPelsPerMeter, 77 * 3937 / 100);
  MoxMemUnlock(cm.get());
}

// Our images of every layout, with a low-byte companion for the 16-bit ones.
struct Written {
  std::string name;
  int bits;
  std::vector<uint32_t> palette;
  bool low;
};

std::vector<uint32_t> GreyRamp() {
  std::vector<uint32_t> p(256);
  for (uint32_t i = 0; i < 256; ++i) p[i] = i * 0x010101u;
  return p;
}

// Pixel values within the image's table (colours for 24 bits).
uint32_t Sample(int x, int y, const Written &img, int salt) {
  const uint32_t v = static_cast<uint32_t>(x * 37 + y * 101 + salt * 7 + (x * y) % 13);
  if (img.bits == 24) return (v * 2654435761u) & 0xFFFFFF;
  return v % static_cast<uint32_t>(img.palette.size());
}

TEST_F(TiffInteropTest, OurFilesPassTiffinfoAndDecodeInPeers) {
  const std::string tiffinfo = tt::RequireTool("tiffinfo");
  const std::string convert = tt::RequireTool("convert");
  ASSERT_FALSE(tiffinfo.empty() || convert.empty());
  const std::string dir = tt::TempDir();
  std::vector<uint32_t> pal8(200), pal4(11);
  for (uint32_t i = 0; i < pal8.size(); ++i) pal8[i] = (i * 0x9E3779B1u) & 0xFFFFFF;
  for (uint32_t i = 0; i < pal4.size(); ++i) pal4[i] = (i * 0x85EBCA77u) & 0xFFFFFF;
  const std::vector<Written> images = {
      {"bilevel", 1, {0x000000, 0xFFFFFF}, false}, {"bilevel-white-first", 1, {0xFFFFFF, 0x000000}, false},
      {"bilevel-colours", 1, {0xC02010, 0x3060F0}, false}, {"palette4", 4, pal4, false}, {"palette8", 8, pal8, false},
      {"grey8", 8, GreyRamp(), false},             {"rgb24", 24, {}, false},      {"grey16", 8, GreyRamp(), true},
      {"rgb48", 24, {}, true},
  };
  std::vector<std::pair<std::string, std::string>> pillow;
  std::vector<std::pair<std::string, MOXHANDLE>> pillowWant;
  std::vector<Owned> keep;
  for (const Written &img : images) {
    for (int compress = 0; compress < 2; ++compress) {
      const std::string name = img.name + (compress ? "-lzw" : "");
      SCOPED_TRACE(name);
      const int w = 61, h = 45;  // odd sides: unpadded rows in the file
      keep.emplace_back(tt::MakeDib(w, h, img.bits, img.palette, [&](int x, int y) { return Sample(x, y, img, 0); },
                                    3937));
      MOXHANDLE dib = keep.back().get();
      keep.emplace_back(img.low ? tt::MakeDib(w, h, img.bits, img.palette,
                                              [&](int x, int y) { return Sample(x, y, img, 5); }, 3937)
                                : 0);
      MOXHANDLE low = keep.back().get();
      const std::string file = dir + "/" + name + ".tif";
      ASSERT_EQ(tiv::DumpTifFile48Bit(file.c_str(), dib, compress, low), 0);

      std::string info;
      EXPECT_EQ(tt::RunCommand(tiffinfo + " -D " + tt::Quote(file) + " 2>&1", &info), 0) << info;
      // libtiff remarks on two fixed entries of our directory: a Predictor
      // of 1 in an uncompressed file and the zero padding of DocumentName.
      // Anything else it reports is a fault.
      std::istringstream lines(info);
      for (std::string line; std::getline(lines, line);) {
        const bool known = line.find("tag 317") != std::string::npos || line.find("\"DocumentName\"") != std::string::npos;
        if (!known) { EXPECT_TRUE(line.find("rror") == std::string::npos && line.find("arning") == std::string::npos) << line; }
      }

      // libtiff's decode gives our samples, low bytes included.
      tt::Raster want;
      std::vector<uint32_t> wantLow;
      std::string why;
      ASSERT_TRUE(Reference(file, Path::kOwn, want, &wantLow, why)) << why;
      EXPECT_EQ(Differs(dib, want), "");
      if (low) {
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const uint32_t v = tt::DibPixel(low, x, y);
            ASSERT_EQ(wantLow[static_cast<size_t>(y) * w + x], v) << x << "," << y;
          }
        // ImageMagick, the second reader of 16-bit samples: raw big-endian words.
        const std::string raw = dir + "/" + name + ".raw";
        ASSERT_EQ(RunTool(convert + " " + tt::Quote(file) + " -depth 16 -endian MSB " +
                          (img.bits == 8 ? "gray:" : "rgb:") + tt::Quote(raw)),
                  "");
        const std::string bytes = tt::ReadFileBytes(raw);
        const int channels = img.bits == 8 ? 1 : 3;
        ASSERT_EQ(bytes.size(), static_cast<size_t>(w) * h * channels * 2);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
              const size_t at = 2 * ((static_cast<size_t>(y) * w + x) * channels + c);
              const int shift = 8 * (channels - 1 - c);
              const uint32_t hi = (tt::DibPixel(dib, x, y) >> shift) & 255, lo = (tt::DibPixel(low, x, y) >> shift) & 255;
              ASSERT_EQ(static_cast<uint8_t>(bytes[at]), hi) << x << "," << y << " channel " << c;
              ASSERT_EQ(static_cast<uint8_t>(bytes[at + 1]), lo) << x << "," << y << " channel " << c;
            }
      } else {
        pillow.emplace_back(file, dir + "/" + name + ".ppm");
        pillowWant.emplace_back(name, dib);
      }

      // And our own reader gives the image back.
      MOXHANDLE gotLow = 0;
      FILE *f = std::fopen(file.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      Owned back(tiv::LoadTif48Bit(f, low ? &gotLow : nullptr));
      std::fclose(f);
      Owned backLow(gotLow);
      ASSERT_TRUE(back);
      EXPECT_EQ(Differs(back.get(), want), "");
      if (low) {
        ASSERT_TRUE(backLow);
        EXPECT_EQ(tt::StoredRows(backLow.get()), tt::StoredRows(low));
      }
    }
  }
  // Pillow, the second reader of the 8-bit layouts.
  const std::vector<std::string> results = PillowToPpm(pillow);
  for (size_t i = 0; i < pillow.size(); ++i) {
    SCOPED_TRACE(pillowWant[i].first);
    ASSERT_EQ(results[i], "ok");
    tt::Raster r;
    ASSERT_TRUE(tt::ReadPnm(pillow[i].second, r));
    EXPECT_EQ(Differs(pillowWant[i].second, r), "");
  }
}

// The collected real files (libtiff's pictures, fax, planar, JPEG, 16-bit
// and damaged files) decode by the rules of the reader that takes them, or
// fail cleanly where libtiff cannot decode them either.
TEST_F(TiffInteropTest, RealFilesDecodeLikeLibtiffOrFailCleanly) {
  const std::string dir = std::string(TIV_TEST_DATA) + "/tiff";
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.find(".tif") != std::string::npos) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 15u);
  int decoded = 0;
  for (const std::string &n : names) {
    SCOPED_TRACE(n);
    const std::string file = dir + "/" + n;
    const Path path = TakenBy(file);
    tt::Raster want;
    std::string why;
    const bool peerDecodes = Reference(file, path, want, nullptr, why);
    Owned dib(TivLoadTifFile(file.c_str()));
    if (peerDecodes) {
      ASSERT_TRUE(dib) << Name(path);
      EXPECT_EQ(Differs(dib.get(), want), "") << Name(path);
      ++decoded;
    } else if (dib) {
      // What we made of a file libtiff rejects must at least be a whole image.
      const tt::DibInfo info = tt::GetInfo(dib.get());
      EXPECT_TRUE(info.width > 0 && info.height > 0 && info.bits > 0);
    }
    // The memory form reads what the stream form reads.
    const std::string bytes = tt::ReadFileBytes(file);
    Owned mem(TivLoadMemTif(bytes.data(), static_cast<int>(bytes.size())));
    FILE *f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Owned own(TivLoadTif(f));
    std::fclose(f);
    if (mem) {
      ASSERT_TRUE(own);
      EXPECT_EQ(tt::StoredRows(mem.get()), tt::StoredRows(own.get()));
    }
  }
  EXPECT_GE(decoded, 12);
}

}  // namespace
