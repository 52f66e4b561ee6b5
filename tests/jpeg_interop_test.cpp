// JPEG against real peers: files written by cjpeg and ImageMagick decode to
// the pixels djpeg (or, for CMYK samples, Pillow) produces at the same
// scale; files we write decode in djpeg and ImageMagick.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

// Neither side divides by 8, and a 24-bit row of 203 * 3 = 609 bytes is padded to 612. At 1/8 the
// sides round up to 26 x 20.
const int kWidth = 203, kHeight = 157;  // odd sizes: partial MCUs, row padding

// Returns 0xRRGGBB. Red climbs with x and green with y, both up to 253 (202 * 255 / 203), so a
// flipped or shifted image shows. Blue jumps between 30 and 220 in cells of 9 x 7 pixels, which
// puts hard colour edges inside the 8 x 8 blocks.
uint32_t Pattern(int x, int y) {
  uint32_t r = static_cast<uint32_t>(x * 255 / kWidth);
  uint32_t g = static_cast<uint32_t>(y * 255 / kHeight);
  uint32_t b = static_cast<uint32_t>(((x / 9 + y / 7) % 2) ? 220 : 30);
  return r << 16 | g << 8 | b;
}

// Binary PPM: a text header, then three bytes per pixel from the top row down, with no row
// padding. The casts to char keep the low 8 bits, so the shifts need no mask.
void WritePpm(const std::string &path) {
  std::string out = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint32_t c = Pattern(x, y);
      out += static_cast<char>(c >> 16);
      out += static_cast<char>(c >> 8);
      out += static_cast<char>(c);
    }
  tt::WriteFileBytes(path, out);
}

// The redirection is appended to the text, so it applies to the last command in it.
int Shell(const std::string &cmd) { return tt::RunCommand(cmd + " 2>/dev/null"); }

// Wanted box for a reduction by `denom` under the doubling rule.
int Want(int side, int denom) { return denom == 1 ? 0 : (side + denom - 1) / denom; }

// Holds the peer tools' paths and one source image. Files go into dir_, and several names there
// are reused, so a result has to be read before the next call overwrites it.
class JpegInteropTest : public tt::LeakCheckedTest {
 protected:
  void SetUp() override {
    tt::LeakCheckedTest::SetUp();
    djpeg_ = tt::RequireTool("djpeg");
    cjpeg_ = tt::RequireTool("cjpeg");
    convert_ = tt::RequireTool("convert");
    // An empty path counts as a missing tool. The fatal assertion ends SetUp before the source is
    // written, and the test body is then not run.
    ASSERT_FALSE(djpeg_.empty() || cjpeg_.empty() || convert_.empty());
    dir_ = tt::TempDir();
    source_ = dir_ + "/source.ppm";
    WritePpm(source_);
  }
  // djpeg's decode of file at 1/denom.
  tt::Raster Djpeg(const std::string &file, int denom) {
    // EXPECT is used instead of ASSERT because a fatal assertion cannot return from a function
    // with a result. The raster is read into memory at once, as the next call writes the same
    // djpeg.pnm.
    tt::Raster r;
    std::string out = dir_ + "/djpeg.pnm";
    EXPECT_EQ(Shell(tt::Quote(djpeg_) + " -scale 1/" + std::to_string(denom) + " -pnm -outfile " + tt::Quote(out) + " " +
                  tt::Quote(file)),
              0);
    EXPECT_TRUE(tt::ReadPnm(out, r)) << file;
    return r;
  }
  std::string djpeg_, cjpeg_, convert_, dir_, source_;
};

TEST_F(JpegInteropTest, PeerFilesDecodeLikeDjpegAtEveryScale) {
  // The name does more than label the trace: it becomes the file name, "restart" switches on the
  // marker check, and "grey" anywhere in it makes the test expect 8 bits. Renaming a case can
  // change what is tested.
  struct Case {
    const char *name;
    std::string command;  // writes $OUT from $IN
    // Expected pixels per metre. 72 per inch is 72 / 0.0254 = 2834.6, cut to 2834; 40 per
    // centimetre is 4000; 0 is expected from the files made without a density option.
    int32_t ppm;
    int junk;  // bytes put before the start marker
  } cases[] = {
      {"baseline", cjpeg_ + " -quality 85 -outfile $OUT $IN", 0, 0},
      {"progressive", cjpeg_ + " -progressive -outfile $OUT $IN", 0, 0},
      {"grey", cjpeg_ + " -grayscale -outfile $OUT $IN", 0, 0},
      {"restart", cjpeg_ + " -restart 1 -outfile $OUT $IN", 0, 0},
      {"nosubsampling", cjpeg_ + " -sample 1x1 -outfile $OUT $IN", 0, 0},
      {"dpi", convert_ + " $IN -quality 80 -units PixelsPerInch -density 72 $OUT", 2834, 0},
      {"dpcm", convert_ + " $IN -units PixelsPerCentimeter -density 40 $OUT", 4000, 0},
      {"magick-progressive-grey", convert_ + " $IN -colorspace Gray -interlace JPEG $OUT", 0, 0},
      {"junk", cjpeg_ + " -outfile $OUT $IN", 0, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir_ + "/" + c.name + ".jpg";
    std::string cmd = c.command;
    // One occurrence of each placeholder is replaced. A command lacking $OUT or $IN would make
    // replace throw std::out_of_range, because find then returns npos.
    cmd.replace(cmd.find("$OUT"), 4, tt::Quote(file));
    cmd.replace(cmd.find("$IN"), 3, tt::Quote(source_));
    ASSERT_EQ(Shell(cmd), 0) << cmd;
    // Proves that the peer really wrote restart markers; without them this case would repeat the
    // baseline one. FF D0 cannot turn up by chance in the coded data, where an FF byte is followed
    // by a stuffed zero.
    if (std::string(c.name) == "restart") { ASSERT_NE(tt::ReadFileBytes(file).find("\xFF\xD0"), std::string::npos); }
    std::string loaded = file;
    // Only our loader gets the file with junk in front. djpeg expects the start marker at offset
    // 0, so the reference below is decoded from the clean file.
    if (c.junk) {
      loaded = dir_ + "/with-junk.jpg";
      tt::WriteFileBytes(loaded, std::string(c.junk, 'J') + tt::ReadFileBytes(file));
    }
    for (int denom : {1, 2, 4, 8}) {
      SCOPED_TRACE(denom);
      tt::Raster want = Djpeg(file, denom);
      // The boxes are 0 x 0, 102 x 79, 51 x 40 and 26 x 20. They round up as libjpeg's scaled
      // sizes do, so the denominator stops doubling exactly at denom: at 1/4 the width is still
      // 51, too wide for 26.
      MOXHANDLE dib = TivLoadJpgFileThumbnail(loaded.c_str(), Want(kWidth, denom), Want(kHeight, denom));
      ASSERT_NE(dib, 0u);
      EXPECT_EQ(tt::CompareDib(dib, want), "");
      tiv::HandleLock lk(dib);
      EXPECT_EQ(lk.header()->biBitCount, std::string(c.name).find("grey") != std::string::npos ? 8 : 24);
      EXPECT_EQ(lk.header()->biXPelsPerMeter, c.ppm);
      EXPECT_EQ(lk.header()->biYPelsPerMeter, c.ppm);
      // The lock is released before the block it points into is freed.
      lk.reset();
      MoxMemFree(dib);
    }
  }
}

// Compares against k * c / 255 cut to an integer, worked out here from the raw samples. djpeg's
// own RGB output serves as a second, looser check, since it rounds.
TEST_F(JpegInteropTest, AdobeCmykUsesTheTruncatingConversion) {
  std::string python = tt::RequireTool("/usr/bin/python3");
  ASSERT_FALSE(python.empty());
  std::string file = dir_ + "/cmyk.jpg";
  ASSERT_EQ(Shell(convert_ + " " + tt::Quote(source_) + " -colorspace CMYK " + tt::Quote(file)), 0);
  // The Adobe marker tells a decoder how the four channels are stored. The formula below assumes
  // such a file, so its presence is checked first.
  ASSERT_NE(tt::ReadFileBytes(file).find("Adobe"), std::string::npos);
  // djpeg has no raw CMYK output; Pillow hands out libjpeg's samples (inverted
  // back from Adobe's storage) at the same DCT scale.
  const char *script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]); d = int(sys.argv[2])\n"
      "if d > 1: im.draft('CMYK', (im.size[0] // d, im.size[1] // d))\n"
      "im.load(); assert im.mode == 'CMYK'\n"
      "sys.stdout.write('%d %d\\n' % im.size)\n"
      "open(sys.argv[3], 'wb').write(im.tobytes())\n";
  // The script takes the JPEG, the denominator and the output path. Its draft call names a lower
  // bound for the size, 101 x 78 for 1/2, and it prints the size really decoded; the test takes w
  // and h from that line.
  std::string scriptPath = dir_ + "/cmyk.py";
  tt::WriteFileBytes(scriptPath, script);
  for (int denom : {1, 2, 8}) {
    SCOPED_TRACE(denom);
    std::string raw = dir_ + "/cmyk.raw", size;
    ASSERT_EQ(tt::RunCommand(tt::Quote(python) + " " + tt::Quote(scriptPath) + " " + tt::Quote(file) + " " +
                                 std::to_string(denom) + " " + tt::Quote(raw),
                             &size),
              0);
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &w, &h), 2);
    std::string samples = tt::ReadFileBytes(raw);
    // Four bytes per pixel in the order C, M, Y, K, with no row padding.
    ASSERT_EQ(samples.size(), static_cast<size_t>(w) * h * 4);
    MOXHANDLE dib = TivLoadJpgFileThumbnail(file.c_str(), Want(kWidth, denom), Want(kHeight, denom));
    ASSERT_NE(dib, 0u);
    tt::DibInfo info = tt::GetInfo(dib);
    ASSERT_EQ(info.width, w);
    ASSERT_EQ(info.height, h);
    EXPECT_EQ(info.bits, 24);
    tt::Raster rounded = Djpeg(file, denom);  // djpeg rounds: at most 1 away
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Pixel (2, 1) of a 203 wide image starts at byte (203 + 2) * 4 = 820.
        const uint8_t *s = reinterpret_cast<const uint8_t *>(samples.data()) + (static_cast<size_t>(y) * w + x) * 4;
        // Turns Pillow's ink amounts back into the stored form, where 255 means no ink, so that
        // multiplying by k gives brightness. The name yy keeps clear of the row counter y.
        unsigned c = 255 - s[0], m = 255 - s[1], yy = 255 - s[2], k = 255 - s[3];
        uint32_t want = (c * k / 255) << 16 | (m * k / 255) << 8 | (yy * k / 255);
        uint32_t got = tt::DibColor(dib, x, y);
        ASSERT_EQ(got, want) << x << "," << y;
        uint32_t r = rounded.at(x, y);
        // Walks blue, green and red. Rounding lands on the truncated value or one above it: 200 *
        // 200 / 255 = 156.86 gives 157 in djpeg and 156 here.
        for (int sh = 0; sh < 24; sh += 8) ASSERT_LE(static_cast<int>(r >> sh & 0xFF) - static_cast<int>(got >> sh & 0xFF), 1);
      }
    MoxMemFree(dib);
  }
}

// Checks our encoder from three sides: djpeg's pixels against those of a cjpeg file made from the
// same image, ImageMagick's pixels against djpeg's, and the properties identify reports.
TEST_F(JpegInteropTest, OurFilesDecodeInDjpegAndImageMagick) {
  std::vector<uint32_t> ramp(256);
  // Copies the index into all three channels, 0x80 becoming 0x808080, so the 8-bit DIB is a plain
  // grey image.
  for (uint32_t i = 0; i < 256; ++i) ramp[i] = i * 0x010101u;
  struct Case {
    int bits, mode;
    // The name identify prints for the file: "JPEG" for the progressive mode 1, "None" for mode 0.
    const char *interlace;
  } cases[] = {{24, 0, "None"}, {24, 1, "JPEG"}, {8, 0, "None"}, {8, 1, "JPEG"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " mode " + std::to_string(c.mode));
    // 3937 pixels per metre is 99.9998 per inch, which has to come back as 100 in the properties
    // below. The 8-bit image uses the green channel of Pattern as its index.
    MOXHANDLE src = c.bits == 24 ? tt::MakeDib(kWidth, kHeight, 24, {}, Pattern, 3937)
                                 : tt::MakeDib(kWidth, kHeight, 8, ramp, [](int x, int y) { return Pattern(x, y) >> 8 & 0xFF; }, 3937);
    std::string file = dir_ + "/ours.jpg";
    ASSERT_EQ(TivDumpJpgFile(file.c_str(), src, 92, c.mode), 0);
    tt::Raster dj = Djpeg(file, 1);
    ASSERT_EQ(dj.width, kWidth);
    ASSERT_EQ(dj.height, kHeight);
    // cjpeg at the same quality from the same pixels decodes identically:
    // same tables, sampling and row order.
    std::string pnm = dir_ + "/same.pnm", peer = dir_ + "/peer.jpg";
    std::string header = (c.bits == 24 ? "P6\n" : "P5\n") + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    std::string body;
    // The peer's input is read back from the DIB, not computed again, so both encoders start from
    // the same pixels. For 8 bits the three channels are equal and the low byte is the grey value.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint32_t v = tt::DibColor(src, x, y);
        if (c.bits == 24) body += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
        else body += static_cast<char>(v);
      }
    tt::WriteFileBytes(pnm, header + body);
    ASSERT_EQ(Shell(cjpeg_ + " -quality 92" + (c.mode ? " -progressive" : "") + " -outfile " + tt::Quote(peer) + " " +
                    tt::Quote(pnm)),
              0);
    // Pixels are compared instead of file bytes, which differ at least in the density our file
    // carries.
    EXPECT_EQ(dj.rgb, Djpeg(peer, 1).rgb);
    std::string magick = dir_ + "/magick.ppm";
    // Eight bits per sample match djpeg's output. For grey files djpeg writes P5 while PPM is
    // asked for here, so equality also relies on ReadPnm bringing both to one form.
    ASSERT_EQ(Shell(convert_ + " " + tt::Quote(file) + " -depth 8 ppm:" + tt::Quote(magick)), 0);
    tt::Raster im;
    ASSERT_TRUE(tt::ReadPnm(magick, im));
    EXPECT_EQ(im.width, kWidth);
    EXPECT_EQ(im.height, kHeight);
    EXPECT_EQ(im.rgb, dj.rgb);
    std::string props;
    ASSERT_EQ(tt::RunCommand(tt::Quote(tt::RequireTool("identify")) + " -format '%[interlace] %x %U %[colorspace]' " + tt::Quote(file), &props), 0);
    EXPECT_EQ(props, std::string(c.interlace) + " 100 PixelsPerInch " + (c.bits == 8 ? "Gray" : "sRGB"));
    MoxMemFree(src);
  }
}

}  // namespace
