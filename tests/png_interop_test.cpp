// PNG against real peers: files written by Pillow and ImageMagick load with
// the pixels netpbm's raw decode gives after our rules (high byte of 16-bit
// samples, gamma for a 2.2 display unless sRGB, alpha over white); files we
// write pass pngcheck and load in Pillow with our pixels.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

// Writes the fixtures: Pillow for the kinds it writes, ImageMagick for the
// low-depth grey, 16-bit colour and interlaced ones.
const char kPillowScript[] = R"PY(
import struct, sys
from PIL import Image, PngImagePlugin
out = sys.argv[1]
W, H = 17, 11
base = Image.new('RGB', (W, H))
base.putdata([((x*37 + y*11) % 256, (x*13 + y*29) % 256, (x*y*7) % 256) for y in range(H) for x in range(W)])
rgba = base.convert('RGBA')
rgba.putalpha(Image.frombytes('L', (W, H), bytes(((x*15 + y*20) % 256) for y in range(H) for x in range(W))))
base.save(out + '/base.ppm')
rgba.save(out + '/base_rgba.png')
def chunks(*pairs):
    info = PngImagePlugin.PngInfo()
    for cid, data in pairs:
        info.add(cid, data)
    return info
def gama(v):
    return (b'gAMA', struct.pack('>I', v))
grey = base.convert('L')
base.convert('1').save(out + '/p_grey1.png')
grey.save(out + '/p_grey8.png')
grey.save(out + '/p_grey8_trns.png', transparency=grey.getpixel((0, 0)))
Image.frombytes('I;16', (W, H), b''.join(struct.pack('<H', (v*257 + i*3) & 0xFFFF)
                for i, v in enumerate(grey.getdata()))).save(out + '/p_grey16.png')
rgba.convert('LA').save(out + '/p_la8.png')
base.save(out + '/p_rgb8.png')
base.save(out + '/p_rgb8_trns.png', transparency=base.getpixel((0, 0)))
rgba.save(out + '/p_rgba8.png')
for bits in (1, 2, 4):
    base.quantize(1 << bits).save(out + '/p_pal%d.png' % bits, bits=bits)
pal = base.quantize(200)
pal.save(out + '/p_pal8_trns.png', transparency=bytes((i*7) % 256 for i in range(200)))
base.save(out + '/p_rgb8_gamma1.png', pnginfo=chunks(gama(100000)))
base.save(out + '/p_rgb8_gamma045.png', pnginfo=chunks(gama(45455)))
rgba.save(out + '/p_rgba8_gamma1.png', pnginfo=chunks(gama(100000)))
pal.save(out + '/p_pal8_gamma1.png', pnginfo=chunks(gama(100000)))
base.save(out + '/p_rgb8_srgb.png', pnginfo=chunks((b'sRGB', b'\x00'), gama(100000)))
base.save(out + '/p_rgb8_phys.png', dpi=(300, 150))
)PY";

// Every command runs with the temporary directory as its working directory, so the names are
// relative. The inputs base.ppm and base_rgba.png come from the Pillow script, which therefore has
// to run first. Each output name must match a `file` entry in kCases plus ".png".
const char *kMagickCommands[] = {
    "base.ppm -colorspace Gray -define png:bit-depth=2 -define png:color-type=0 m_grey2.png",
    "base.ppm -colorspace Gray -depth 4 -transparent 'gray(0)' -define png:bit-depth=4 -define png:color-type=0 "
    "m_grey4_trns.png",
    "base.ppm -depth 16 PNG48:m_rgb16.png",
    "base_rgba.png -depth 16 PNG64:m_rgba16.png",
    "base_rgba.png -colorspace Gray -depth 16 -define png:color-type=4 m_la16.png",
    "base.ppm -interlace PNG PNG24:m_rgb8_adam7.png",
    "base_rgba.png -interlace PNG PNG32:m_rgba8_adam7.png",
    "base.ppm -colors 12 -transparent 'srgb(0,0,0)' -interlace PNG PNG8:m_pal8_adam7_trns.png",
    "base.ppm -colorspace Gray -depth 16 -interlace PNG m_grey16_adam7.png",
    "base.ppm -units PixelsPerCentimeter -density 40x20 PNG24:m_rgb8_phys.png",
};

// The -1 defaults are not valid PNG values, so a file in which no IHDR is found fails the colour
// type check instead of passing as grey, which is type 0.
struct FileFacts {
  int width = 0, height = 0, depth = 0, type = -1, interlace = -1;
  bool trns = false, srgb = false;
  double gamma = 0;  // 0: no gAMA chunk
};

// Each byte goes through uint8_t before it is widened. A plain char of 0x80 or more could
// otherwise be sign-extended and overwrite the higher bytes. The caller must make sure that four
// bytes exist at `at`.
uint32_t Be32(const std::string &b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint8_t(b[at + 3]);
}

// Walks the chunk list, starting after the 8-byte signature, without checking any CRC. Chunk data
// begins at `at + 8`, behind the length and the type, so the IHDR fields lie at +8 (width), +12
// (height), +16 (depth), +17 (colour type) and +20 (interlace).
FileFacts Facts(const std::string &png) {
  FileFacts f;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t n = Be32(png, at);
    std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") {
      f.width = int(Be32(png, at + 8));
      f.height = int(Be32(png, at + 12));
      f.depth = uint8_t(png[at + 16]);
      f.type = uint8_t(png[at + 17]);
      f.interlace = uint8_t(png[at + 20]);
    }
    if (type == "tRNS") f.trns = true;
    if (type == "sRGB") f.srgb = true;
    // gAMA holds the exponent times 100000, so a stored 45455 becomes 0.45455.
    if (type == "gAMA") f.gamma = Be32(png, at + 8) / 100000.0;
    // 12 covers the length, type and CRC fields, which n does not count. IHDR has n = 13, so the
    // walk goes from 8 to 33.
    at += 12 + n;
  }
  return f;
}

// A PAM from pngtopam: samples at their own maximum, 1 to 4 per pixel.
struct Pam {
  int width = 0, height = 0, depth = 0;
  unsigned maxval = 0;
  std::vector<unsigned> samples;
};

// Parses the text header line by line, then unpacks the raster into one unsigned per sample, row
// by row with the samples of a pixel side by side. Returns false for a wrong magic, a header
// without an end or a raster shorter than the header promises.
bool ReadPam(const std::string &bytes, Pam &pam) {
  size_t end = bytes.find("ENDHDR\n");
  if (bytes.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return false;
  char key[32];
  long value;
  for (size_t at = 3; at < end;) {
    size_t nl = bytes.find('\n', at);
    // Lines whose second word is not a number, such as a TUPLTYPE line, convert only one field and
    // are skipped.
    if (std::sscanf(bytes.substr(at, nl - at).c_str(), "%31s %ld", key, &value) == 2) {
      std::string k = key;
      if (k == "WIDTH") pam.width = int(value);
      if (k == "HEIGHT") pam.height = int(value);
      if (k == "DEPTH") pam.depth = int(value);
      if (k == "MAXVAL") pam.maxval = unsigned(value);
    }
    at = nl + 1;
  }
  // A maxval above 255 means two bytes per sample, high byte first; this also decides how the loop
  // below reads them.
  const size_t count = size_t(pam.width) * pam.height * pam.depth, size = pam.maxval > 255 ? 2 : 1;
  // 7 is the length of "ENDHDR\n"; the raster starts right behind it.
  const char *p = bytes.data() + end + 7;
  if (bytes.size() < end + 7 + count * size) return false;
  pam.samples.resize(count);
  for (size_t i = 0; i < count; ++i)
    pam.samples[i] = size == 2 ? (uint8_t(p[2 * i]) << 8 | uint8_t(p[2 * i + 1])) : uint8_t(p[i]);
  return true;
}

// The pixel our reader must give: 8-bit sample, gamma, alpha over white.
struct Expected {
  int r, g, b;
  bool gammaCorrected;
};
// The order of the steps matters: samples are reduced to 8 bits, then gamma-corrected, then
// blended over white. Blending first would send the white background through the gamma curve as
// well and change half-transparent pixels.
Expected ExpectedPixel(const Pam &pam, const FileFacts &f, int x, int y) {
  const unsigned *s = &pam.samples[(size_t(y) * pam.width + x) * pam.depth];
  // 16-bit samples keep their high byte, so 0x12FF gives 0x12 with no rounding. Smaller depths are
  // stretched to the full range: with maxval 3, a sample of 2 gives 2 * 255 / 3 = 170.
  auto to8 = [&](unsigned v) { return int(pam.maxval == 65535 ? v >> 8 : v * 255 / pam.maxval); };
  const bool colour = pam.depth >= 3;
  // Grey images have one or two samples per pixel, so the first one is repeated for all three
  // channels; s[1] may be the alpha there.
  int c[3] = {to8(s[0]), to8(colour ? s[1] : s[0]), to8(colour ? s[2] : s[0])};
  const bool hasAlphaSample = pam.depth == 2 || pam.depth == 4;
  // An alpha sample in the PAM is not enough. It is applied for the alpha colour types 4 and 6,
  // and with a tRNS chunk for palette images and for grey below 8 bits. For 8-bit grey and RGB
  // with tRNS, the expected pixel keeps its plain colour.
  const bool alpha = hasAlphaSample && (f.type == 4 || f.type == 6 || ((f.type == 3 || (f.type == 0 && f.depth < 8)) && f.trns));
  // Without gAMA the file counts as made for a 2.2 display: 2.2 * 0.45455 is about 1, so the test
  // below turns correction off.
  const double fileGamma = f.gamma > 0 ? f.gamma : 0.45455;
  // Products within 0.05 of 1 are left alone. A gAMA of 1.0 gives 2.2 and is corrected, unless an
  // sRGB chunk is present, which overrides it.
  const bool gamma = !f.srgb && std::fabs(2.2 * fileGamma - 1) > 0.05;
  for (int &v : c) {
    // With a file gamma of 1.0 the exponent is 1 / 2.2, so 128 becomes 186. Adding 0.5 before
    // floor rounds to the nearest level.
    if (gamma) v = int(std::floor(255 * std::pow(v / 255.0, 1 / (2.2 * fileGamma)) + 0.5));
    if (alpha) {
      int a = to8(s[pam.depth - 1]);
      // This is v * a + 255 * (255 - a), divided by 255 and truncated. For v = 10 and a = 128 it
      // is (-31360 + 65025) / 255 = 132. Alpha 0 gives 255 and alpha 255 gives v, and the
      // numerator never falls below 0.
      v = ((v - 255) * a + 65025) / 255;
    }
  }
  return {c[0], c[1], c[2], gamma};
}

// type, depth and interlace are the IHDR values the peer must have written; ppmX and ppmY are what
// the loaded DIB header must hold, 0 where the file sets no resolution.
struct PeerCase {
  const char *file;
  int type, depth, interlace;
  int32_t ppmX, ppmY;
};

// The resolutions are in pixels per metre: 300 and 150 dpi divided by 0.0254 give 11811 and 5906,
// and 40 and 20 per centimetre give 4000 and 2000.
const PeerCase kCases[] = {
    {"p_grey1", 0, 1, 0, 0, 0},           {"p_grey8", 0, 8, 0, 0, 0},
    {"p_grey8_trns", 0, 8, 0, 0, 0},      {"p_grey16", 0, 16, 0, 0, 0},
    {"p_la8", 4, 8, 0, 0, 0},             {"p_rgb8", 2, 8, 0, 0, 0},
    {"p_rgb8_trns", 2, 8, 0, 0, 0},       {"p_rgba8", 6, 8, 0, 0, 0},
    {"p_pal1", 3, 1, 0, 0, 0},            {"p_pal2", 3, 2, 0, 0, 0},
    {"p_pal4", 3, 4, 0, 0, 0},            {"p_pal8_trns", 3, 8, 0, 0, 0},
    {"p_rgb8_gamma1", 2, 8, 0, 0, 0},     {"p_rgb8_gamma045", 2, 8, 0, 0, 0},
    {"p_rgba8_gamma1", 6, 8, 0, 0, 0},    {"p_pal8_gamma1", 3, 8, 0, 0, 0},
    {"p_rgb8_srgb", 2, 8, 0, 0, 0},       {"p_rgb8_phys", 2, 8, 0, 11811, 5906},
    {"m_grey2", 0, 2, 0, 0, 0},           {"m_grey4_trns", 0, 4, 0, 0, 0},
    {"m_rgb16", 2, 16, 0, 0, 0},          {"m_rgba16", 6, 16, 0, 0, 0},
    {"m_la16", 4, 16, 0, 0, 0},           {"m_rgb8_adam7", 2, 8, 1, 0, 0},
    {"m_rgba8_adam7", 6, 8, 1, 0, 0},     {"m_pal8_adam7_trns", 3, 8, 1, 0, 0},
    {"m_grey16_adam7", 0, 16, 1, 0, 0},   {"m_rgb8_phys", 2, 8, 0, 4000, 2000},
};

using PngInteropTest = tt::LeakCheckedTest;

TEST_F(PngInteropTest, PeerFilesLoadWithTheirPixels) {
  const std::string python = tt::RequireTool("python3"), convert = tt::RequireTool("convert"),
                    pngtopam = tt::RequireTool("pngtopam");
  ASSERT_FALSE(python.empty() || convert.empty() || pngtopam.empty());
  const std::string dir = tt::TempDir();
  tt::WriteFileBytes(dir + "/make.py", kPillowScript);
  ASSERT_EQ(tt::RunCommand("/usr/bin/python3 " + tt::Quote(dir + "/make.py") + " " + tt::Quote(dir)), 0) << "Pillow";
  for (const char *cmd : kMagickCommands)
    ASSERT_EQ(tt::RunCommand("cd " + tt::Quote(dir) + " && " + convert +
                             " -define png:exclude-chunk=date,tIME,bKGD,tEXt,zTXt,iTXt " + cmd),
              0)
        << cmd;

  int gammaFiles = 0, alphaFiles = 0;
  for (const PeerCase &c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir + "/" + c.file + ".png";
    const FileFacts facts = Facts(tt::ReadFileBytes(path));
    // These checks stop the test before any pixel is compared, because another peer version could
    // pick a different encoding and the case would then no longer cover the kind it stands for.
    ASSERT_EQ(facts.type, c.type) << "the peer wrote another colour type";
    ASSERT_EQ(facts.depth, c.depth);
    ASSERT_EQ(facts.interlace, c.interlace);
    std::string pamBytes;
    ASSERT_EQ(tt::RunCommand(pngtopam + " -alphapam " + tt::Quote(path) + " 2>/dev/null", &pamBytes), 0);
    Pam pam;
    ASSERT_TRUE(ReadPam(pamBytes, pam));

    MOXHANDLE dib = TivLoadPngFile(path.c_str());
    ASSERT_NE(dib, 0u);
    tt::DibInfo info = tt::GetInfo(dib);
    EXPECT_EQ(info.bits, 24);
    ASSERT_EQ(info.width, pam.width);
    ASSERT_EQ(info.height, pam.height);
    {
      // The block limits the lock to the two header checks, so it is gone before the pixels are
      // read and the handle is freed.
      tiv::HandleLock lk(dib);
      EXPECT_EQ(lk.header()->biXPelsPerMeter, c.ppmX);
      EXPECT_EQ(lk.header()->biYPelsPerMeter, c.ppmY);
    }
    int mismatches = 0;
    bool corrected = false;
    for (int y = 0; y < pam.height; ++y)
      for (int x = 0; x < pam.width; ++x) {
        const Expected e = ExpectedPixel(pam, facts, x, y);
        // The flag depends on the file's facts and not on the pixel, so the value left by the last
        // pixel holds for the whole file.
        corrected = e.gammaCorrected;
        const uint32_t got = tt::DibColor(dib, x, y);
        const int r = got >> 16, g = (got >> 8) & 0xFF, b = got & 0xFF;
        // libpng's gamma tables carry fixed-point exponents: one level of slack.
        const int slack = e.gammaCorrected ? 1 : 0;
        if (std::abs(r - e.r) > slack || std::abs(g - e.g) > slack || std::abs(b - e.b) > slack) {
          // All mismatches are counted, but just the first three are printed, so a wholly wrong
          // image does not flood the log.
          if (++mismatches <= 3)
            ADD_FAILURE() << "pixel (" << x << "," << y << ") got " << r << "," << g << "," << b << " want " << e.r << ","
                          << e.g << "," << e.b;
        }
      }
    EXPECT_EQ(mismatches, 0);
    gammaFiles += corrected;
    // Grey and RGB files of 8 bits or more are left out even if their PAM has an alpha sample,
    // since ExpectedPixel does not blend them.
    alphaFiles += (pam.depth == 2 || pam.depth == 4) && (facts.type >= 3 || facts.depth < 8);
    MoxMemFree(dib);
  }
  // These are p_rgb8_gamma1, p_rgba8_gamma1 and p_pal8_gamma1. p_rgb8_srgb also has gAMA 1.0, but
  // its sRGB chunk wins. The exact count catches a peer that drops the chunk, in which case the
  // pixel checks alone would still pass.
  EXPECT_EQ(gammaFiles, 3) << "the gAMA 1.0 files without sRGB";
  EXPECT_GE(alphaFiles, 7);
}

TEST_F(PngInteropTest, OurFilesPassPngcheckAndLoadInPillow) {
  const std::string pngcheck = tt::RequireTool("pngcheck"), python = tt::RequireTool("python3");
  ASSERT_FALSE(pngcheck.empty() || python.empty());
  const std::string dir = tt::TempDir();
  std::vector<uint32_t> ramp(256), colours(40);
  for (int i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  // No channel overflows into its neighbour: the last entry, i = 39, is 234, 60, 1521 % 256 = 241.
  for (int i = 0; i < 40; ++i) colours[i] = uint32_t(i * 6) << 16 | uint32_t(255 - i * 5) << 8 | uint32_t(i * i % 256);
  struct Case {
    const char *name;
    int bits;
    const std::vector<uint32_t> *palette;
    int interlace, filter;
  } cases[] = {
      {"rgb", 24, nullptr, 0, 5},        {"rgb_adam7_none", 24, nullptr, 1, 0}, {"grey_paeth", 8, &ramp, 0, 4},
      {"grey_adam7", 8, &ramp, 1, 1},    {"palette_up", 8, &colours, 0, 2},     {"palette_adam7_avg", 8, &colours, 1, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MOXHANDLE dib = tt::MakeDib(
        23, 19, c.bits, c.palette ? *c.palette : std::vector<uint32_t>{},
        [&](int x, int y) -> uint32_t {
          // For palette images the value is an index, kept below the palette size by the modulo;
          // for 24 bits it is the colour itself, packed as 0xRRGGBB.
          return c.bits == 24 ? uint32_t(x * 11) << 16 | uint32_t(y * 13) << 8 | uint32_t((x ^ y) * 7 & 0xFF)
                              : uint32_t((x * 7 + y * 3) % c.palette->size());
        },
        2835);
    const std::string png = dir + "/" + c.name + ".png", ppm = dir + "/" + c.name + ".ppm";
    ASSERT_EQ(TivDumpPngFile(png.c_str(), dib, c.interlace, c.filter), 0);
    std::string report;
    EXPECT_EQ(tt::RunCommand(pngcheck + " -v " + tt::Quote(png) + " 2>&1", &report), 0) << report;
    // The leading comma and space are needed: "interlaced" alone would also be found inside
    // "non-interlaced".
    EXPECT_NE(report.find(c.interlace ? ", interlaced" : ", non-interlaced"), std::string::npos) << report;
    // Converting to RGB resolves palette and grey files, so every case can be compared as colours
    // and not as indices.
    ASSERT_EQ(tt::RunCommand("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                             "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])\" " +
                             tt::Quote(png) + " " + tt::Quote(ppm)),
              0);
    tt::Raster raster;
    ASSERT_TRUE(tt::ReadPnm(ppm, raster));
    EXPECT_EQ(tt::CompareDib(dib, raster), "");
    MoxMemFree(dib);
  }
}

}  // namespace
