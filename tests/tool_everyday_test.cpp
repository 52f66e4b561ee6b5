// The tool as people use it beside ImageMagick: filtered thumbnails and
// sheets, EXIF orientation, standard streams and content sniffing.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/testing.h"

namespace {

// Both paths start from macros the build defines. They are kept unquoted, so each command line
// passes them through tt::Quote before the shell sees them.
const std::string kTool = std::string(TIV_BINARY_DIR) + "/tools/tiv";
const std::string kSamples = std::string(TIV_SOURCE_DIR) + "/samples";

struct Result {
  // The tool's exit code as the shell reports it. The tests below tell kinds of failure apart by
  // its exact value, not just by zero or non-zero.
  int status;
  std::string out;  // stdout and stderr together
};

// Runs the tool through the shell and returns its exit code and text. args is raw shell text, so
// callers quote their own paths and may add pipes and redirections. env is pasted in front of
// another assignment, so it must be a complete NAME=value followed by a space. The 2>&1 comes
// last, so when args holds a pipe it applies to the pipe's last command, whose status is also the
// one returned.
Result Tiv(const std::string &args, const std::string &env = "") {
  Result r;
  r.status = tt::RunCommand(env + "TIV_MODULE_PATH=" + tt::Quote(std::string(TIV_COMPONENT_DIR)) + " " + tt::Quote(kTool) +
                                " " + args + " 2>&1",
                            &r.out);
  return r;
}

// An image file as ImageMagick decodes it.
tt::Raster Decoded(const std::string &path, const std::string &options = "") {
  tt::Raster r;
  // One folder serves all calls, and decoded.ppm is overwritten each time. That works because the
  // pixels are in memory before the function returns, so two calls within one expression do not
  // disturb each other.
  static const std::string dir = tt::TempDir();
  const std::string ppm = dir + "/decoded.ppm";
  // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and cannot be used
  // in a function that returns a raster. A caller therefore goes on after a failure here.
  EXPECT_TRUE(tt::MagickToPpm(path, ppm, options)) << path;
  EXPECT_TRUE(tt::ReadPnm(ppm, r)) << path;
  return r;
}

// Channel 0 is the lowest byte, so for 0xFF0000 channel 2 gives 255 and channels 0 and 1 give 0.
// The int result lets callers subtract without unsigned wrap-around.
int Channel(uint32_t c, int k) { return static_cast<int>((c >> (8 * k)) & 0xFF); }

// Mean absolute difference per channel of two rasters of one size.
double MeanDifference(const tt::Raster &a, const tt::Raster &b) {
  // These two only report the sizes that differ. The check after them is what keeps the loop from
  // reading past the shorter raster.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // 255 is the largest mean possible, so a size mismatch or an empty raster also fails the
  // caller's limit. Leaving early for an empty raster avoids the division by zero at the end.
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i)
    for (int k = 0; k < 3; ++k) sum += std::abs(Channel(a.rgb[i], k) - Channel(b.rgb[i], k));
  // The mean is over channels, not pixels: two pixels that differ by 6 in a single channel give 6
  // / (3 * 2) = 1.0. A small area that is badly wrong can therefore hide in a large picture.
  return sum / (3.0 * a.rgb.size());
}

// Writes a 24-bit BMP through the library.
void WriteBmp(const std::string &path, int w, int h, const std::function<uint32_t(int, int)> &value) {
  MOXHANDLE dib = tt::MakeDib(w, h, 24, {}, value);
  // ASSERT works here because the function returns void, but it leaves only this helper. The
  // calling test carries on and fails later, when it needs the file.
  ASSERT_TRUE(dib != 0);
  // EXPECT, so that a failed save still reaches the line that frees the bitmap.
  EXPECT_EQ(TivSaveFile(dib, const_cast<char *>(path.c_str()), TIV_FMT_BMP, nullptr), 0);
  MoxMemFree(dib);
}

// Detail finer than a thumbnail pixel averages out to flat grey; the
// library's sampled reduction (--fast) shows it as stripes, which is what
// the filter is for.
TEST(ToolPictureTest, FineDetailThumbnailsToFlatGrey) {
  const std::string dir = tt::TempDir();
  struct Case {
    const char *name;
    int w, h;
    std::function<uint32_t(int, int)> value;
  } cases[] = {
      {"stripes", 301, 203, [](int x, int) { return x % 2 ? 0xFFFFFFu : 0u; }},
      {"rows", 250, 333, [](int, int y) { return y % 2 ? 0xFFFFFFu : 0u; }},
      {"checks", 300, 200, [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFu : 0u; }},
  };
  for (const Case &c : cases) {
    const std::string in = dir + "/" + c.name + ".bmp";
    WriteBmp(in, c.w, c.h, c.value);
    // The empty string is the filtered run and is recognised below by *fast being the terminating
    // zero. Both runs read the same input and differ only in this option and the output name.
    for (const char *fast : {"", " --fast"}) {
      const std::string out = dir + "/" + c.name + (*fast ? "-fast" : "") + ".png";
      Result r = Tiv("thumb " + tt::Quote(in) + " " + tt::Quote(out) + " --box 64x64" + fast);
      ASSERT_EQ(r.status, 0) << r.out;
      tt::Raster t = Decoded(out);
      ASSERT_FALSE(t.rgb.empty());
      // Only the longer side must fill the box: 301x203 becomes 64 wide and 250x333 becomes 64
      // high.
      EXPECT_EQ(std::max(t.width, t.height), 64) << c.name;
      // The bounds start crossed over, so the first channel value sets both of them.
      int lo = 255, hi = 0;
      for (uint32_t px : t.rgb)
        for (int k = 0; k < 3; ++k) {
          lo = std::min(lo, Channel(px, k));
          hi = std::max(hi, Channel(px, k));
        }
      if (*fast) {
        // Sampling picks whole source pixels, so nearly black and nearly white values both survive
        // and the spread stays close to 255. This shows that the pattern really is hard to reduce
        // and that the filtered run is not passing by accident.
        EXPECT_GT(hi - lo, 200) << c.name << ": the sampled reduction was expected to alias";
      } else {
        // Half the pixels are white, so the true average is about 127; for the stripes it is 150
        // white columns of 301, or 127.1. The range 122 to 134 allows for rounding and for the
        // picture's edges, where the filter has fewer pixels to average.
        EXPECT_GE(lo, 122) << c.name;
        EXPECT_LE(hi, 134) << c.name;
      }
    }
  }
}

// A photograph, from JPEG (decoded at a reduced DCT scale) and from PNG
// (decoded whole), within a small mean difference of ImageMagick's thumbnail;
// the box's short side is rounded as ImageMagick rounds it.
TEST(ToolPictureTest, PhotoThumbnailsMatchImageMagick) {
  const std::string convert = tt::RequireTool("convert");
  const std::string dir = tt::TempDir();
  const std::string big = dir + "/big.png";
  // The sample is 320x240, so this makes a 1600x1200 picture. The reduction to the box is then
  // about sixteen times instead of about three.
  ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(kSamples + "/photo.jpg") + " -resize 500% " + tt::Quote(big)), 0);
  const std::string bigJpeg = dir + "/big.jpg";
  ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(big) + " -quality 95 " + tt::Quote(bigJpeg)), 0);
  for (const std::string &in : {kSamples + "/photo.jpg", big, bigJpeg}) {
    // The second box is limited by its height: a 4:3 picture 61 high is 81.33 wide, which has to
    // become 81. A different rounding shows up as a size mismatch in MeanDifference.
    for (const char *box : {"100x100", "97x61"}) {
      const std::string ours = dir + "/ours.bmp", theirs = dir + "/theirs.ppm";
      Result r = Tiv("thumb " + tt::Quote(in) + " " + tt::Quote(ours) + " --box " + box);
      ASSERT_EQ(r.status, 0) << r.out;
      ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(in) + " -thumbnail " + box + " " + tt::Quote(theirs)), 0);
      tt::Raster a = Decoded(ours), b = Decoded(theirs);
      EXPECT_LT(MeanDifference(a, b), 2.0) << in << " " << box;
    }
  }
}

// Orientation 6 (turn 90 degrees clockwise) makes a landscape JPEG a
// portrait thumbnail in thumb and sheet; --no-auto-orient keeps it stored.
TEST(ToolPictureTest, ExifOrientationTurnsThumbnailsUpright) {
  const std::string exiftool = tt::RequireTool("exiftool"), convert = tt::RequireTool("convert");
  const std::string dir = tt::TempDir();
  const std::string in = dir + "/turned.jpg";
  // Works on a copy, because exiftool is told to rewrite the file in place and the sample must
  // stay as it is.
  tt::WriteFileBytes(in, tt::ReadFileBytes(kSamples + "/photo.jpg"));
  // With -n exiftool takes 6 as the stored number; without it, the value would have to be given as
  // its descriptive text.
  ASSERT_EQ(tt::RunCommand(exiftool + " -q -overwrite_original -n -Orientation=6 " + tt::Quote(in)), 0);
  Result r = Tiv("thumb " + tt::Quote(in) + " " + tt::Quote(dir + "/t.bmp") + " --box 100x100");
  ASSERT_EQ(r.status, 0) << r.out;
  tt::Raster ours = Decoded(dir + "/t.bmp");
  // The stored 320x240 picture is 240x320 when upright, which fits a 100x100 box as 75x100.
  // Without the turn it would be 100x75, as the --no-auto-orient run below expects.
  EXPECT_EQ(ours.width, 75);
  EXPECT_EQ(ours.height, 100);
  ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(in) + " -auto-orient -thumbnail 100x100 " +
                           tt::Quote(dir + "/im.ppm")),
            0);
  EXPECT_LT(MeanDifference(ours, Decoded(dir + "/im.ppm")), 2.0);
  r = Tiv("thumb " + tt::Quote(in) + " " + tt::Quote(dir + "/s.bmp") + " --box 100x100 --no-auto-orient");
  ASSERT_EQ(r.status, 0) << r.out;
  tt::Raster stored = Decoded(dir + "/s.bmp");
  EXPECT_EQ(stored.width, 100);
  EXPECT_EQ(stored.height, 75);
  // convert is asked for the turn explicitly, whereas thumb above turned the picture without any
  // option.
  r = Tiv("convert " + tt::Quote(in) + " " + tt::Quote(dir + "/c.bmp") + " --auto-orient");
  ASSERT_EQ(r.status, 0) << r.out;
  tt::Raster full = Decoded(dir + "/c.bmp"), fullIm = Decoded(in, "-auto-orient");
  EXPECT_EQ(full.width, 240);
  EXPECT_LT(MeanDifference(full, fullIm), 1.5);
  // The sheet's cell holds the upright thumbnail: its frame is 75 wide.
  r = Tiv("sheet " + tt::Quote(in) + " -o " + tt::Quote(dir + "/sheet.bmp") + " --box 100x100");
  ASSERT_EQ(r.status, 0) << r.out;
  tt::Raster sheet = Decoded(dir + "/sheet.bmp");
  // The width is one 100-pixel cell plus 8 pixels on each side.
  ASSERT_EQ(sheet.width, 116);
  // Half-way down the cell, clear of the frame's corners, so the samples below cross only its left
  // and right edges.
  const int y = 8 + 50;
  // A thumbnail 75 wide is centred in the 100-wide cell with (100 - 75) / 2 = 12 pixels before it,
  // so it covers x = 20 to 94. The frame must then lie exactly at 19 and 95. A thumbnail left as
  // stored would be 100 wide and cover both of those positions.
  EXPECT_EQ(sheet.at(8 + 12 - 1, y), 0xA0A0A0u);
  EXPECT_EQ(sheet.at(8 + 12 + 75, y), 0xA0A0A0u);
  EXPECT_NE(sheet.at(8 + 12, y), 0xF0F0F0u);
}

// "-" reads standard input and writes standard output, through pipes.
TEST(ToolStreamTest, DashIsStandardInputAndOutput) {
  const std::string dir = tt::TempDir();
  const std::string photo = kSamples + "/photo.jpg";
  // Standard output has no extension to choose a writer by, hence --format. Going through cat
  // makes the output a real pipe, which cannot be sought in. The status is cat's, so the byte
  // comparison below is what shows that the conversion worked.
  Result r = Tiv("convert " + tt::Quote(photo) + " - --format png | cat > " + tt::Quote(dir + "/out.png"));
  ASSERT_EQ(r.status, 0) << r.out;
  Result direct = Tiv("convert " + tt::Quote(photo) + " " + tt::Quote(dir + "/direct.png"));
  ASSERT_EQ(direct.status, 0) << direct.out;
  EXPECT_EQ(tt::ReadFileBytes(dir + "/out.png"), tt::ReadFileBytes(dir + "/direct.png"));
  // Two empty files would also compare equal, so this keeps the comparison above from passing on
  // nothing.
  EXPECT_FALSE(tt::ReadFileBytes(dir + "/out.png").empty());
  r = Tiv("convert - - --format bmp < " + tt::Quote(dir + "/direct.png") + " | cat > " + tt::Quote(dir + "/both.bmp"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_LT(MeanDifference(Decoded(dir + "/both.bmp"), Decoded(photo)), 1.0);
  r = Tiv("info - < " + tt::Quote(photo));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("standard input\n  format: JPEG"), std::string::npos) << r.out;
  tt::WriteFileBytes(dir + "/words", "plain text, no picture");
  // Each failure has its own exit code: 1 for a command line that leaves the format open, 5 for
  // input with no bytes and 3 for content that matches no known format. The messages name the
  // source as standard input, since there is no path to show.
  struct Case {
    std::string args;
    int status;
    const char *message;
  } cases[] = {
      {"convert " + tt::Quote(photo) + " -", 1, "writing to standard output needs --format"},
      {"convert - " + tt::Quote(dir + "/x.png") + " < /dev/null", 5, "standard input: empty"},
      {"convert - " + tt::Quote(dir + "/x.png") + " < " + tt::Quote(dir + "/words"), 3,
       "standard input: the format cannot be told from its content"},
  };
  for (const Case &c : cases) {
    r = Tiv(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  EXPECT_FALSE(tt::RunCommand("test -e " + tt::Quote(dir + "/-")) == 0) << "a file named - was made";
}

// A file opens as what its signature says: misnamed with a warning (which
// --quiet silences), without an extension silently; --strict refuses.
TEST(ToolStreamTest, ContentSniffingAndStrict) {
  const std::string dir = tt::TempDir();
  // The same PNG bytes are stored under a wrong extension and under none. Any difference in
  // behaviour below comes from the name alone.
  tt::WriteFileBytes(dir + "/grey.jpg", tt::ReadFileBytes(kSamples + "/grey.png"));
  tt::WriteFileBytes(dir + "/grey", tt::ReadFileBytes(kSamples + "/grey.png"));
  Result r = Tiv("convert " + tt::Quote(dir + "/grey.jpg") + " " + tt::Quote(dir + "/a.bmp"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: " + dir + "/grey.jpg: named as JPEG but holds a PNG image; opened as PNG"),
            std::string::npos)
      << r.out;
  EXPECT_LT(MeanDifference(Decoded(dir + "/a.bmp"), Decoded(kSamples + "/grey.png")), 0.5);
  r = Tiv("convert -q " + tt::Quote(dir + "/grey.jpg") + " " + tt::Quote(dir + "/b.bmp"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The whole output must be empty, not merely free of the warning.
  EXPECT_EQ(r.out, "");
  r = Tiv("info " + tt::Quote(dir + "/grey"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("format: PNG"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  r = Tiv("convert --strict " + tt::Quote(dir + "/grey.jpg") + " " + tt::Quote(dir + "/c.bmp"));
  // With --strict the name decides. A .jpg holding PNG data fails as unreadable with 5, while the
  // file without an extension further down gives nothing to decide by and fails with 3.
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_NE(r.out.find("named as JPEG but holds a PNG image (the reader is chosen by the extension)"), std::string::npos)
      << r.out;
  r = Tiv("info --strict " + tt::Quote(dir + "/grey"));
  EXPECT_EQ(r.status, 3) << r.out;
  // No temporary is left behind in the temporary folder given.
  ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0700), 0);
  // TMPDIR points at a fresh empty folder, so whatever the tool leaves there is its own. The
  // trailing space separates this assignment from the one Tiv adds after it.
  r = Tiv("convert " + tt::Quote(dir + "/grey.jpg") + " - --format bmp > /dev/null", "TMPDIR=" + tt::Quote(dir + "/tmp") + " ");
  ASSERT_EQ(r.status, 0) << r.out;
  // rmdir refuses a folder that is not empty, so its success proves that nothing was left, hidden
  // files included.
  EXPECT_EQ(tt::RunCommand("rmdir " + tt::Quote(dir + "/tmp")), 0) << "temporaries left";
}

// PNG as people expect it: not interlaced, adaptive filters (within 1.1
// times ImageMagick's size for a photograph), Adam7 when asked, a palette
// image with --depth 8.
TEST(ToolPngTest, PlainPngSizeInterlaceAndPalette) {
  const std::string convert = tt::RequireTool("convert");
  const std::string dir = tt::TempDir();
  const std::string photo = kSamples + "/photo.jpg";
  ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(photo) + " " + tt::Quote(dir + "/im.png")), 0);
  struct Case {
    const char *name, *options;
    // The values as the PNG header stores them: colour type 2 is true colour and 3 is palette, and
    // interlace 1 is Adam7.
    int colourType, interlace;
  } cases[] = {
      {"plain", "", 2, 0},
      {"adam7", " --interlace", 2, 1},
      {"palette", " --depth 8 --dither diffusion", 3, 0},
  };
  for (const Case &c : cases) {
    const std::string out = dir + "/" + c.name + ".png";
    Result r = Tiv("convert " + tt::Quote(photo) + " " + tt::Quote(out) + c.options);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string png = tt::ReadFileBytes(out);
    // The highest offset read below is 28, and this guards the indexing.
    ASSERT_GT(png.size(), 29u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // A PNG starts with an 8-byte signature, then the header chunk's length at 8, its name at 12,
    // width at 16, height at 20 and bit depth at 24. That puts the colour type at 25 and the
    // interlace method at 28.
    EXPECT_EQ(static_cast<int>(png[25]), c.colourType) << c.name;
    EXPECT_EQ(static_cast<int>(png[28]), c.interlace) << c.name;
    // True-colour PNG loses nothing, so 0.01 demands practically equal pixels. A photograph cut to
    // a palette and dithered cannot come that close and is allowed 8.
    EXPECT_LT(MeanDifference(Decoded(out), Decoded(photo)), c.colourType == 3 ? 8.0 : 0.01) << c.name;
  }
  const double ours = static_cast<double>(tt::ReadFileBytes(dir + "/plain.png").size());
  const double theirs = static_cast<double>(tt::ReadFileBytes(dir + "/im.png").size());
  EXPECT_LT(ours, 1.1 * theirs) << ours << " bytes against ImageMagick's " << theirs;
  Result r = Tiv("convert " + tt::Quote(photo) + " " + tt::Quote(dir + "/x.png") + " --depth 4");
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("--depth 4 is not a PNG depth"), std::string::npos) << r.out;
}

// info --json: one object per file that parses, whose header facts match
// ImageMagick's and the samples' known depths; headers alone are read, so a
// file whose header promises more than it holds still shows its facts, and
// fails only when --colours decodes it.
TEST(ToolInfoTest, JsonFromHeadersMatchesTheFiles) {
  const std::string identify = tt::RequireTool("identify");
  struct Case {
    const char *file;
    // Bits for a whole pixel, not for a sample: the 64 of gradient-alpha.png is four channels of
    // 16 bits.
    int bits;
    bool alpha;
  } cases[] = {
      {"mono.bmp", 1, false},          {"rgb24.bmp", 24, false},          {"palette-rle8.bmp", 8, false},
      {"grey.png", 8, false},          {"gradient-alpha.png", 64, true},  {"photo.jpg", 24, false},
      {"plasma-palette.pcx", 8, false}, {"plasma-mono.wbmp", 1, false},   {"plasma64.gif", 6, false},
      {"anim.gif", 5, false},
  };
  std::string args;
  for (const Case &c : cases) args += " " + tt::Quote(kSamples + "/" + c.file);
  Result r = Tiv("info --json" + args);
  ASSERT_EQ(r.status, 0) << r.out;
  // at walks through the output one line per file, in the order the files were given. Standard
  // error is in the same text, so a stray warning would break the parsing or the final length
  // check.
  size_t at = 0;
  for (const Case &c : cases) {
    const size_t end = r.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << r.out;
    // The last argument turns exceptions off, so bad text gives a discarded value that the
    // assertion below can report together with the output.
    nlohmann::json j = nlohmann::json::parse(r.out.substr(at, end - at), nullptr, false);
    at = end + 1;
    ASSERT_FALSE(j.is_discarded()) << c.file << "\n" << r.out;
    std::string size;
    // identify prints one line per frame, and head keeps the first so that an animated GIF
    // compares like the others.
    ASSERT_EQ(tt::RunCommand(identify + " -format '%w %h\\n' " + tt::Quote(kSamples + "/" + c.file) + " | head -1", &size),
              0);
    EXPECT_EQ(std::to_string(j.value("width", 0)) + " " + std::to_string(j.value("height", 0)) + "\n", size) << c.file;
    EXPECT_EQ(j.value("file", ""), kSamples + "/" + c.file);
    EXPECT_EQ(j.value("bits_per_pixel", 0), c.bits) << c.file;
    // The default is the opposite of the expected value, so a missing key fails instead of passing
    // as false.
    EXPECT_EQ(j.value("alpha", !c.alpha), c.alpha) << c.file;
    EXPECT_EQ(j.count("colours"), 0u) << c.file;
  }
  // After the last object nothing may remain in the output.
  EXPECT_EQ(at, r.out.size()) << r.out;
  r = Tiv("info --json " + tt::Quote(kSamples + "/anim.gif"));
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("frames", 0), 3) << r.out;
  r = Tiv("info --json --colours " + tt::Quote(kSamples + "/plasma-palette.pcx"));
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("colours", 0), 64) << r.out;

  // A 30000 x 30000 PNG cut short after its header.
  const std::string dir = tt::TempDir();
  // 33 bytes are the 8-byte signature and the complete header chunk: 4 for its length, 4 for its
  // name, 13 of data and 4 of checksum. No picture data follows.
  std::string png = tt::ReadFileBytes(kSamples + "/grey.png").substr(0, 33);
  // Width and height are big-endian at offsets 16 and 20, and 0x7530 is 30000. The explicit length
  // 8 is needed because the string starts with a zero byte. The chunk's checksum keeps its old
  // value, so info has to report the size without insisting on it.
  png.replace(16, 8, std::string("\0\0\x75\x30\0\0\x75\x30", 8));
  tt::WriteFileBytes(dir + "/huge.png", png);
  r = Tiv("info " + tt::Quote(dir + "/huge.png"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("size: 30000x30000\n  depth: 8 bits per sample, grey"), std::string::npos) << r.out;
  r = Tiv("info --colours " + tt::Quote(dir + "/huge.png"));
  EXPECT_EQ(r.status, 5) << r.out;
}

// What a flat conversion leaves out is said once per file, and --quiet
// silences it; EXIF survives JPEG to JPEG and PNG (exiftool reads it back)
// unless --strip.
TEST(ToolDroppedTest, WarnsOnceAndCarriesMetadata) {
  const std::string exiftool = tt::RequireTool("exiftool");
  const std::string dir = tt::TempDir();
  const std::string tagged = dir + "/tagged.jpg";
  tt::WriteFileBytes(tagged, tt::ReadFileBytes(kSamples + "/photo.jpg"));
  ASSERT_EQ(tt::RunCommand(exiftool + " -q -overwrite_original -Artist=Tester -Make=TivCam " + tt::Quote(tagged)), 0);
  struct Case {
    std::string in;
    const char *out;
    // The exact set of warnings expected. An empty list means that the conversion must not warn at
    // all.
    std::vector<std::string> warnings;
  } cases[] = {
      {kSamples + "/anim.gif", "a.png", {"only the first of 3 frames is kept"}},
      {kSamples + "/gradient-alpha.png", "g.bmp", {"alpha is not kept", "16-bit samples are reduced to 8 bits"}},
      {kSamples + "/layer.klf", "l.bmp", {"layers are flattened into one picture"}},
      {tagged, "t.bmp", {"its metadata (EXIF) is not carried into BMP"}},
      {tagged, "t.jpg", {}},
      {kSamples + "/rgb24.bmp", "r.png", {}},
  };
  for (const Case &c : cases) {
    Result r = Tiv("convert " + tt::Quote(c.in) + " " + tt::Quote(dir + "/" + c.out));
    ASSERT_EQ(r.status, 0) << r.out;
    size_t count = 0;
    // Stepping at by one moves past the match just found; without it the same warning would be
    // found for ever.
    for (size_t at = 0; (at = r.out.find("warning:", at)) != std::string::npos; ++at) ++count;
    // The count catches warnings that nobody listed, and the loop below then checks the listed
    // ones by their text.
    EXPECT_EQ(count, c.warnings.size()) << c.in << "\n" << r.out;
    for (const std::string &w : c.warnings) {
      const size_t first = r.out.find(w);
      EXPECT_NE(first, std::string::npos) << w << "\n" << r.out;
      // If the text was not found at all, first + 1 wraps to 0 and this search finds nothing
      // either, so only the missing warning is reported.
      EXPECT_EQ(r.out.find(w, first + 1), std::string::npos) << "said twice: " << w;
    }
    r = Tiv("convert -q " + tt::Quote(c.in) + " " + tt::Quote(dir + "/q-" + c.out));
    EXPECT_EQ(r.out, "") << c.in;
  }
  for (const char *out : {"carried.jpg", "carried.png", "stripped.jpg"}) {
    // rfind with position 0 can match only at the start, so this asks whether the name begins with
    // "stripped".
    const bool strip = std::string(out).rfind("stripped", 0) == 0;
    Result r = Tiv("convert " + tt::Quote(tagged) + " " + tt::Quote(dir + "/" + out) + (strip ? " --strip" : ""));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string tags;
    // With -s3 exiftool prints bare values, one per line, and nothing for a tag that is absent. A
    // stripped file therefore gives an empty string.
    ASSERT_EQ(tt::RunCommand(exiftool + " -s3 -Artist -Make " + tt::Quote(dir + "/" + out), &tags), 0);
    EXPECT_EQ(tags, strip ? "" : "Tester\nTivCam\n") << out;
  }
}

// The format list says what this build reads and writes; a format it does
// not support has an exit code of its own, apart from a damaged file.
TEST(ToolFormatsTest, UnsupportedIsNotDamaged) {
  Result r = Tiv("formats");
  ASSERT_EQ(r.status, 0) << r.out;
  // The column spacing is part of the match, so changing the table's layout means changing these
  // lines too.
  for (const char *line : {"WBMP   wbmp                     yes   yes", "FPX    fpx                      -     -",
                           "PSD    psd                      yes   -", "EPS    eps                      -     yes"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  const std::string dir = tt::TempDir();
  // substr(0, 0) makes the file empty, so only its extension can say FPX. The expected code is 7
  // and not the 5 that a damaged file gets.
  tt::WriteFileBytes(dir + "/x.fpx", tt::ReadFileBytes(kSamples + "/photo.jpg").substr(0, 0));
  // 300 bytes keep the JPEG signature but not the picture, so the format is recognised and the
  // failure is about the data.
  tt::WriteFileBytes(dir + "/cut.jpg", tt::ReadFileBytes(kSamples + "/photo.jpg").substr(0, 300));
  struct Case {
    std::string args;
    int status;
    const char *message;
  } cases[] = {
      {"info " + tt::Quote(dir + "/x.fpx"), 7, "FPX is not supported by this build"},
      {"convert " + tt::Quote(kSamples + "/photo.jpg") + " " + tt::Quote(dir + "/o.psd"), 7,
       "writing PSD is not supported by this build"},
      {"convert " + tt::Quote(dir + "/cut.jpg") + " " + tt::Quote(dir + "/o.png"), 5, "damaged or cut short"},
  };
  for (const Case &c : cases) {
    r = Tiv(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  r = Tiv("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("tiv ", 0), 0u) << r.out;
  EXPECT_GT(r.out.size(), 6u) << r.out;
}

// A batch says what it did: a failure, a skip and the summary; a clash, an
// output folder that is a file and an option the target never uses stop it
// before anything is written, leaving no empty folder.
TEST(ToolBatchTest, ReportsFailuresSkipsAndClashes) {
  const std::string dir = tt::TempDir();
  // These two are already quoted and go into the command lines as they are; quoting them again
  // would break the paths.
  const std::string good = tt::Quote(kSamples + "/rgb24.bmp"), other = tt::Quote(kSamples + "/mono.bmp");
  tt::WriteFileBytes(dir + "/cut.jpg", tt::ReadFileBytes(kSamples + "/photo.jpg").substr(0, 300));
  const std::string out = dir + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // This file stands in the way of mono.bmp's output. Its content is no PNG, so any overwriting
  // shows when it is read back.
  tt::WriteFileBytes(out + "/mono.png", "kept");
  // One worker and two must give the same exit code, messages and counts. The checks search for
  // each message separately and do not depend on the order in which jobs finish.
  for (const char *jobs : {"", " -j 2"}) {
    Result r = Tiv("convert " + good + " " + other + " " + tt::Quote(dir + "/cut.jpg") + " --out-dir " + tt::Quote(out) +
                   " --to png --no-clobber" + jobs);
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_NE(r.out.find("mono.bmp: skipped, " + out + "/mono.png exists"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cut.jpg: cannot read as JPEG"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tiv: 1 written, 1 skipped, 1 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(tt::ReadFileBytes(out + "/mono.png"), "kept");
    EXPECT_TRUE(tt::RunCommand("test -s " + tt::Quote(out + "/rgb24.png")) == 0);
    // Clears the way for the second round, where --no-clobber would otherwise skip this file too
    // and change the summary to 0 written, 2 skipped.
    ASSERT_EQ(unlink((out + "/rgb24.png").c_str()), 0);
  }
  tt::WriteFileBytes(dir + "/afile", "x");
  // The first case names an input that was never created: the clash follows from the output names
  // alone and is reported before any file is opened. The last one passes the early checks and
  // fails on its only input, and it must leave no folder either.
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"convert " + good + " " + tt::Quote(dir + "/sub/rgb24.gif") + " --out-dir " + tt::Quote(dir + "/new") + " --to png",
       1, "would both be written to " + dir + "/new/rgb24.png"},
      {"convert " + good + " --out-dir " + tt::Quote(dir + "/afile") + " --to png", 6, dir + "/afile: not a folder"},
      {"convert " + good + " " + other + " --out-dir " + tt::Quote(dir + "/new") + " --to png --quality 5", 4,
       "option --quality means nothing for PNG output"},
      {"convert " + tt::Quote(dir + "/cut.jpg") + " --out-dir " + tt::Quote(dir + "/new") + " --to png", 5,
       "0 written, 0 skipped, 1 failed"},
  };
  for (const Case &c : cases) {
    Result r = Tiv(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    const size_t first = r.out.find(c.message);
    EXPECT_NE(first, std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find(c.message, first + 1), std::string::npos) << "said twice\n" << r.out;
    // No case may leave the folder behind, which also means that each case starts without it.
    EXPECT_FALSE(tt::RunCommand("test -e " + tt::Quote(dir + "/new")) == 0) << "folder left: " << c.args;
  }
}

// --resize as ImageMagick's geometry, then --rotate; the pixels follow
// ImageMagick's -resize and -rotate.
TEST(ToolResizeTest, GeometryAndRotation) {
  const std::string convert = tt::RequireTool("convert");
  const std::string dir = tt::TempDir();
  const std::string photo = kSamples + "/photo.jpg";
  struct Case {
    // An empty string leaves that option out, for the tool and for ImageMagick alike.
    const char *resize, *rotate;
    int width, height;
  } cases[] = {
      {"100x100", "", 100, 75}, {"100x100!", "", 100, 100}, {"50%", "", 160, 120},
      {"640x1000", "", 640, 480}, {"100x100", "90", 75, 100}, {"", "270", 240, 320},
  };
  for (const Case &c : cases) {
    std::string opts = std::string(*c.resize ? " --resize " + tt::Quote(c.resize) : "") +
                       (*c.rotate ? std::string(" --rotate ") + c.rotate : "");
    Result r = Tiv("convert " + tt::Quote(photo) + " " + tt::Quote(dir + "/o.bmp") + opts);
    ASSERT_EQ(r.status, 0) << opts << "\n" << r.out;
    tt::Raster ours = Decoded(dir + "/o.bmp");
    EXPECT_EQ(ours.width, c.width) << opts;
    EXPECT_EQ(ours.height, c.height) << opts;
    // The options are built in the same order as the tool's, because ImageMagick applies its
    // operations in the order given.
    std::string im = std::string(*c.resize ? " -resize " + tt::Quote(c.resize) : "") +
                     (*c.rotate ? std::string(" -rotate ") + c.rotate : "");
    ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(photo) + im + " " + tt::Quote(dir + "/im.ppm")), 0);
    EXPECT_LT(MeanDifference(ours, Decoded(dir + "/im.ppm")), 2.5) << opts;
  }
  Result r = Tiv("convert " + tt::Quote(photo) + " " + tt::Quote(dir + "/o.bmp") + " --rotate 45");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("--rotate takes 90, 180 or 270"), std::string::npos) << r.out;
}

// --compress for BMP: RLE8 at 8 bits and RLE4 at 4 bits; ImageMagick reads
// the same pixels as from the plain file of that depth.
TEST(ToolBmpTest, CompressWritesRunLengths) {
  tt::RequireTool("convert");
  const std::string dir = tt::TempDir();
  const std::string src = dir + "/bands.bmp";
  // Long runs on the left, single pixels (absolute runs) on the right, an odd width.
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00, 0x00FFFF, 0x808080};
  // Each row is one run of 40 equal pixels, then 21 pixels in which neighbours always differ. The
  // width of 61 leaves the last byte of a 4-bit row half used.
  WriteBmp(src, 61, 17, [&](int x, int y) { return x < 40 ? colours[y % 8] : colours[(x + y) % 8]; });
  struct Case {
    const char *depth;
    // Compression as the BMP header stores it: 1 is RLE8 and 2 is RLE4, each valid only with its
    // own bit depth.
    int compression, bits;
  } cases[] = {{"8", 1, 8}, {"4", 2, 4}};
  for (const Case &c : cases) {
    const std::string plain = dir + "/plain" + c.depth + ".bmp", rle = dir + "/rle" + c.depth + ".bmp";
    ASSERT_EQ(Tiv("convert " + tt::Quote(src) + " " + tt::Quote(plain) + " --depth " + c.depth).status, 0);
    Result r = Tiv("convert " + tt::Quote(src) + " " + tt::Quote(rle) + " --depth " + c.depth + " --compress");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bytes = tt::ReadFileBytes(rle);
    ASSERT_GT(bytes.size(), 34u);
    // After the 14-byte file header, the bit count lies 14 bytes into the info header, at 28, and
    // the compression 16 bytes in, at 30. Both are little-endian, so the low byte is enough for
    // such small values.
    EXPECT_EQ(static_cast<uint8_t>(bytes[28]), c.bits) << c.depth;
    EXPECT_EQ(static_cast<uint8_t>(bytes[30]), c.compression) << c.depth;
    tt::Raster ours = Decoded(rle), reference = Decoded(plain);
    EXPECT_EQ(ours.width, 61);
    EXPECT_EQ(MeanDifference(ours, reference), 0) << c.depth;
    // Compares with the source colours, since the two files could agree and both be wrong. In an
    // upside-down picture this place would hold row 13 and therefore colours[5].
    EXPECT_EQ(ours.at(0, 3), colours[3]) << c.depth;
  }
  // Refused before anything is written: a depth RLE cannot take, layers
  // for a format without them.
  struct Refusal {
    // The source has 24 bits and no --depth is given, so --compress has no run-length form to use.
    const char *out, *options, *message;
  } refusals[] = {
      {"no.bmp", " --compress", "--compress for BMP needs 8 or 4 bits"},
      {"no.png", " --layered", "--layered means nothing for PNG output"},
      {"no.bmp", " --layered", "--layered means nothing for BMP output"},
  };
  for (const Refusal &f : refusals) {
    Result r = Tiv("convert " + tt::Quote(src) + " " + tt::Quote(dir + "/" + f.out) + f.options);
    EXPECT_EQ(r.status, 4) << f.options << "\n" << r.out;
    EXPECT_NE(r.out.find(f.message), std::string::npos) << r.out;
    struct stat st;
    // stat has to fail: a refused conversion must not leave even an empty output file.
    EXPECT_NE(stat((dir + "/" + f.out).c_str(), &st), 0) << f.out;
  }
}

}  // namespace
