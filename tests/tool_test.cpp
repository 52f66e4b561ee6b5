// The tiv command-line tool on the bundled samples: each command, the
// messages and exit codes of the common mistakes, batch runs and aborts.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/nef_writer.h"
#include "support/testing.h"

namespace {

// Runs the built command-line program as a child process on sample pictures and on files made in
// temporary folders, then judges it by exit code, printed text and the files it leaves. Tests that
// need just a finished run go through Tiv(), which builds one shell command and returns status and
// output together. Results are often checked by a second run, such as "info" on a file that
// "convert" has just written, or by outside readers. The tests on interruption and on finding
// components start the program themselves, because they need its process id or an environment that
// Tiv() would change.
const std::string kTool = std::string(TIV_BINARY_DIR) + "/tools/tiv";
const std::string kSamples = std::string(TIV_SOURCE_DIR) + "/samples";

struct Result {
  int status;
  std::string out;  // stdout and stderr together
};

// Both arguments are pasted into the command line as they stand. Callers must quote paths in args
// themselves, and env must be shell assignments ending in a space, or the last one would run into
// TIV_MODULE_PATH.
Result Tiv(const std::string &args, const std::string &env = "") {
  Result r;
  r.status = tt::RunCommand(env + "TIV_MODULE_PATH=" + tt::Quote(std::string(TIV_COMPONENT_DIR)) + " " +
                                tt::Quote(kTool) + " " + args + " 2>&1",
                            &r.out);
  return r;
}

// Follows symbolic links and is true for folders as well as files.
bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Uses ls -A so that names starting with a dot are listed too; the checks for leftover ".tiv-"
// temporaries depend on that. The names come in the sorted order of ls, so two folders can be
// compared list against list.
std::vector<std::string> List(const std::string &dir) {
  std::string out;
  tt::RunCommand("ls -A " + tt::Quote(dir), &out);
  std::vector<std::string> names;
  size_t start = 0;
  // Runs one step past the end so that a last name without a newline is still taken. With
  // "a\nb\n", "a" is cut at i = 1 and "b" at i = 3; at i = 4 start is 4 too, so no empty name is
  // added.
  for (size_t i = 0; i <= out.size(); ++i)
    if (i == out.size() || out[i] == '\n') {
      if (i > start) names.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  return names;
}

TEST(ToolTest, InfoDescribesFilesFramesAndLayers) {
  Result r = Tiv("info " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(kSamples + "/anim.gif"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("format: BMP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("size: 301x171"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth: 24"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frames: 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("96x72 at (0,0) delay 0.20 s disposal 0 (unspecified) opaque"), std::string::npos) << r.out;
  // The depth the file stores, besides the one it opens as.
  r = Tiv("info --colours " + tt::Quote(kSamples + "/mono.bmp") + " " + tt::Quote(kSamples + "/grey.png"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("depth: 1 bit, palette of 2 (opens as 8-bit grey)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth: 8 bits per sample, grey (opens as 24-bit colour)"), std::string::npos) << r.out;
  r = Tiv("info " + tt::Quote(kSamples + "/layer.klf"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("layers: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("normal   at (0,0) 301x171 opacity 100% visible"), std::string::npos) << r.out;
}

// Raw files: the decoded picture, then what the browse library reports of
// the raw image and of the images the file stores; failures say which side
// refused.
TEST(ToolTest, InfoAsksTheRawBrowseLibrary) {
  const std::string dir = tt::TempDir();
  tt::NefSpec spec;
  spec.model = "NIKON D3";  // crops 4 columns: the reported size is the processed one
  ASSERT_TRUE(tt::WriteNefFile(dir + "/d3.nef", spec));
  Result r = Tiv("info " + tt::Quote(dir + "/d3.nef"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The resolution is 300 pixels per inch turned into metres: 300 / 0.0254 = 11811.
  for (const char *line : {"size: 92x64", "resolution: 11811 x 11811 pixels per metre",
                           "raw image: 92x64, 16 bits per sample, RGB", "stored images: 3",
                           "1  32x24 8 bits per sample, RGB", "2  64x40 8 bits per sample, RGB",
                           "3  92x64 16 bits per sample, RGB"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The env of the last case points the search for the browse library at the temporary folder,
  // which holds only the test's raw file, so the same file that was read above now fails. Its
  // trailing space is needed by Tiv().
  struct Case {
    std::string file, env, message;
  } cases[] = {
      {tt::DataPath("nef/exiftool__Nikon.nef"), "", "cannot read as NEF: not a raw file the browse library reads"},
      {tt::DataPath("nef/mdx__nef__Issue_247-1.nef"), "", "named as NEF but holds a JPEG image"},
      {dir + "/d3.nef", "TIV_COMMON_FILES_DIR=" + tt::Quote(dir) + " ",
       "cannot read as NEF: the raw-camera browse library is not installed"},
  };
  for (const Case &c : cases) {
    r = Tiv("info --strict " + tt::Quote(c.file), c.env);
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

// A raw file kept at 16 bits per sample: the layered open's high and low
// bytes make a 48-bit TIFF whose samples are LibRaw's own, as two outside
// readers see them.
TEST(ToolTest, ConvertWritesRawFilesAs48BitTiff) {
  const std::string dcraw = tt::RequireTool("dcraw_emu"), tiffinfo = tt::RequireTool("tiffinfo"),
                    tifftopnm = tt::RequireTool("tifftopnm"), magick = tt::RequireTool("convert");
  const std::string dir = tt::TempDir();
  tt::NefSpec spec;
  spec.model = "NIKON D3";
  spec.bits = 14;
  ASSERT_TRUE(tt::WriteNefFile(dir + "/d3.nef", spec));
  Result r = Tiv("convert --layered --depth 48 " + tt::Quote(dir + "/d3.nef") + " " + tt::Quote(dir + "/d3.tif"));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string info;
  ASSERT_EQ(tt::RunCommand(tiffinfo + " " + tt::Quote(dir + "/d3.tif") + " 2>/dev/null", &info), 0);
  for (const char *line : {"Image Width: 92 Image Length: 64", "Bits/Sample: 16", "Samples/Pixel: 3"})
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  // Writes d3.nef.ppm beside the input as the reference: camera white balance (-w), sRGB (-o 1),
  // no automatic brightening (-W) and 16-bit samples (-6). Other settings would give other
  // samples, and the byte comparisons below would fail.
  ASSERT_EQ(tt::RunCommand(dcraw + " -w -o 1 -W -6 " + tt::Quote(dir + "/d3.nef")), 0);
  const std::string want = tt::ReadFileBytes(dir + "/d3.nef.ppm");
  // rfind with position 0 can match only at the start, so this is a prefix test. The maximum of
  // 65535 proves that the reference has two bytes per sample; an 8-bit reference would make the
  // comparisons meaningless.
  ASSERT_EQ(want.rfind("P6\n92 64\n65535\n", 0), 0u);
  ASSERT_EQ(tt::RunCommand(magick + " " + tt::Quote(dir + "/d3.tif") + " -depth 16 " + tt::Quote("ppm:" + dir + "/magick.ppm") +
                           " 2>/dev/null"),
            0);
  // The whole files are compared, header included, so size, maximum value and each sample must
  // agree. The bare == keeps a failure from printing two binary files.
  EXPECT_TRUE(tt::ReadFileBytes(dir + "/magick.ppm") == want) << "ImageMagick reads other samples";
  ASSERT_EQ(tt::RunCommand(tifftopnm + " -byrow " + tt::Quote(dir + "/d3.tif") + " 2>/dev/null >" +
                           tt::Quote(dir + "/netpbm.ppm")),
            0);
  EXPECT_TRUE(tt::ReadFileBytes(dir + "/netpbm.ppm") == want) << "netpbm reads other samples";
}

TEST(ToolTest, ConvertThumbAndSheetWritePictures) {
  std::string dir = tt::TempDir();
  Result r = Tiv("convert " + tt::Quote(kSamples + "/photo.jpg") + " " + tt::Quote(dir + "/p.bmp") + " --depth 8 --palette cube216 --dither ordered");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("info " + tt::Quote(dir + "/p.bmp"));
  EXPECT_NE(r.out.find("size: 320x240"), std::string::npos) << r.out;
  // The 301x171 picture is fitted into the box with its shape kept: the width becomes 100 and the
  // height 100 * 171 / 301 = 56.8, rounded to 57.
  r = Tiv("thumb " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/t.bmp") + " --box 100x100");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("info " + tt::Quote(dir + "/t.bmp"));
  EXPECT_NE(r.out.find("size: 100x57"), std::string::npos) << r.out;
  // Run-length BMP files are reduced by the library while they are decoded
  // (the reader's box rounding: 257 x 130 gives 160 x 81).
  r = Tiv("thumb " + tt::Quote(kSamples + "/palette-rle8.bmp") + " " + tt::Quote(dir + "/rle.png") + " --box 160x120");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("info " + tt::Quote(dir + "/rle.png"));
  EXPECT_NE(r.out.find("size: 160x81"), std::string::npos) << r.out;
  // "none" at one bit is the plain threshold.
  r = Tiv("convert " + tt::Quote(kSamples + "/photo.jpg") + " " + tt::Quote(dir + "/bw.bmp") + " --depth 1 --dither none");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(Tiv("info " + tt::Quote(dir + "/bw.bmp")).out.find("depth: 1 bit, palette of 2"), std::string::npos);
  r = Tiv("sheet " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(kSamples + "/mono.bmp") + " -o " +
          tt::Quote(dir + "/sheet.bmp") + " --box 80x60 --columns 2");
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("info " + tt::Quote(dir + "/sheet.bmp"));
  EXPECT_NE(r.out.find("size: 192x88"), std::string::npos) << r.out;  // 2 x (80 + 16), 60 + 16 + 12
  // EPS is written (here as a batch target) but never read.
  ASSERT_EQ(mkdir((dir + "/eps").c_str(), 0755), 0);
  r = Tiv("convert " + tt::Quote(kSamples + "/rgb24.bmp") + " --out-dir " + tt::Quote(dir + "/eps") + " --to eps -q");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string eps = tt::ReadFileBytes(dir + "/eps/rgb24.eps");
  EXPECT_EQ(eps.rfind("%!PS-Adobe-3.0 EPSF-3.0\r\n", 0), 0u);
  EXPECT_NE(eps.find("%%BoundingBox: 0 0 301 171\r\n"), std::string::npos);
  // Looks at the top folder, where the single-file outputs above were written. List() shows dot
  // names, so a temporary that was not renamed or removed would be seen here.
  for (auto &name : List(dir)) EXPECT_EQ(name.rfind(".tiv-", 0), std::string::npos) << "temporary left: " << name;
  struct stat st;
  ASSERT_EQ(stat((dir + "/sheet.bmp").c_str(), &st), 0);
  // umask() can be read only by setting it, so it is set to 0 for a moment and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The output must have the mode that an ordinarily created file would get: with a umask of 022
  // that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "output keeps the temporary's private mode";
}

// Adaptive output takes the optimised palette unless --palette adaptive asks
// for the median cut: the default and "best" give the same file, the median
// cut another one.
TEST(ToolTest, OptimisedPaletteIsTheDefault) {
  std::string dir = tt::TempDir();
  const std::string photo = tt::Quote(kSamples + "/photo.jpg");
  for (const std::string ext : {"gif", "bmp --depth 4"}) {
    // The first three characters are the file extension and the rest are extra options: "bmp
    // --depth 4" gives "bmp" and " --depth 4", while "gif" gives an empty rest. A new entry needs
    // a three-letter extension.
    const std::string e = ext.substr(0, 3), more = ext.substr(3);
    ASSERT_EQ(Tiv("convert " + photo + " " + tt::Quote(dir + "/d." + e) + more).status, 0) << ext;
    ASSERT_EQ(Tiv("convert " + photo + " " + tt::Quote(dir + "/b." + e) + more + " --palette best").status, 0) << ext;
    ASSERT_EQ(Tiv("convert " + photo + " " + tt::Quote(dir + "/a." + e) + more + " --palette adaptive").status, 0) << ext;
    const std::string d = tt::ReadFileBytes(dir + "/d." + e);
    // Without this check, two outputs that both read back as empty would count as equal below.
    EXPECT_FALSE(d.empty()) << ext;
    EXPECT_EQ(d, tt::ReadFileBytes(dir + "/b." + e)) << ext;
    EXPECT_NE(d, tt::ReadFileBytes(dir + "/a." + e)) << ext;
  }
}

// --transparent RRGGBB reaches the GIF writer as a 0x00BBGGRR colour: the
// file's transparent index is the palette entry of that colour.
TEST(ToolTest, TransparentColourReachesTheGif) {
  std::string dir = tt::TempDir();
  // One colour for each of the four columns, written as 0xRRGGBB. The loop asks for the first
  // three in turn; white is in the picture but is never made transparent. Pure red and pure blue
  // would change places if the byte order were mixed up, which is what the test is after.
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  MOXHANDLE dib = tt::MakeDib(4, 2, 24, {}, [&](int x, int) { return colours[x]; });
  ASSERT_EQ(TivDumpBmpFile((dir + "/four.bmp").c_str(), dib, 0), 0);
  MoxMemFree(dib);
  for (int k = 0; k < 3; ++k) {
    // Six hexadecimal digits and the closing zero need seven bytes.
    char rgb[8];
    snprintf(rgb, sizeof rgb, "%06X", colours[k]);
    SCOPED_TRACE(rgb);
    Result r = Tiv("convert " + tt::Quote(dir + "/four.bmp") + " " + tt::Quote(dir + "/t.gif") + " --transparent " + rgb);
    ASSERT_EQ(r.status, 0) << r.out;
    int count = 0;
    MOXHANDLE head = TIVReadActiveGIFFile((dir + "/t.gif").c_str(), &count);
    ASSERT_NE(head, 0u);
    auto *node = static_cast<GifFrameNode *>(MoxMemLock(head));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->transparent, 1);
    const uint8_t *image = static_cast<const uint8_t *>(MoxMemLock(node->image));
    // The frame is a packed DIB: a 40-byte header, then palette entries of four bytes each in the
    // order blue, green, red, reserved. Index 2, for example, starts at byte 48.
    const uint8_t *entry = image + 40 + 4 * node->transparentIndex;
    // Puts the entry back together as 0xRRGGBB to match the table: for red the bytes 00 00 FF give
    // 0xFF0000.
    EXPECT_EQ(uint32_t(entry[2]) << 16 | uint32_t(entry[1]) << 8 | entry[0], colours[k]);
    // Both locks are given back, the inner image before the node that refers to it, before the
    // list is freed. The node pointer must not be used after that.
    MoxMemUnlock(node->image);
    MoxMemUnlock(head);
    FreeGifHead(head);
  }
}

TEST(ToolTest, JpegPrivateBlockAndHeaderSize) {
  std::string dir = tt::TempDir();
  std::string jpg = dir + "/p.jpg";
  ASSERT_EQ(Tiv("convert " + tt::Quote(kSamples + "/photo.jpg") + " " + tt::Quote(jpg) + " --progressive --quality 80").status, 0);
  Result r = Tiv("info " + tt::Quote(jpg));
  EXPECT_NE(r.out.find("header size: 320x240"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("private block: none"), std::string::npos) << r.out;
  // Asking for a block that is not there is an error, not an empty success. This has to run before
  // "marker set" adds one.
  EXPECT_EQ(Tiv("marker get " + tt::Quote(jpg)).status, 5);
  // The explicit length keeps the zero byte in the middle, where a plain C string would stop: 6 +
  // 1 + 7 + 1 = 15 bytes. The last byte, FF, is also the one that starts a JPEG marker, so the
  // block must be carried by its length and not by its content.
  std::string payload("secret\0payload\xff", 15);
  tt::WriteFileBytes(dir + "/data.bin", payload);
  r = Tiv("marker set " + tt::Quote(jpg) + " " + tt::Quote(dir + "/data.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  r = Tiv("marker get " + tt::Quote(jpg) + " " + tt::Quote(dir + "/back.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tt::ReadFileBytes(dir + "/back.bin"), payload);
  r = Tiv("info " + tt::Quote(jpg));
  EXPECT_NE(r.out.find("private block: 15 bytes"), std::string::npos) << r.out;
  // Progressive output really is progressive (start-of-frame 2).
  std::string bytes = tt::ReadFileBytes(jpg);
  // Inside coded picture data an FF byte is followed by 00 or a restart marker, so the pair FF C2
  // cannot come from there.
  EXPECT_NE(bytes.find("\xff\xc2"), std::string::npos);
}

TEST(ToolTest, MistakesGiveClearMessagesAndCodes) {
  std::string dir = tt::TempDir();
  tt::WriteFileBytes(dir + "/notes.xyz", "hello");
  tt::WriteFileBytes(dir + "/page.eps", "%!PS-Adobe-3.0 EPSF-3.0\r\n");
  tt::WriteFileBytes(dir + "/empty.bmp", "");
  // 300 bytes are enough for the headers but not for one row of pixels, which takes 301 * 3 = 903
  // bytes, padded to 904. So the size can still be reported although the picture cannot be
  // decoded.
  tt::WriteFileBytes(dir + "/cut.bmp", tt::ReadFileBytes(kSamples + "/rgb24.bmp").substr(0, 300));
  tt::WriteFileBytes(dir + "/png-inside.bmp", tt::ReadFileBytes(kSamples + "/grey.png"));
  // A folder with a picture's name serves two cases: as an input it gives status 2, as an output
  // status 6.
  ASSERT_EQ(mkdir((dir + "/folder.bmp").c_str(), 0755), 0);
  const std::string rgb = tt::Quote(kSamples + "/rgb24.bmp");
  // The expected codes follow the kind of mistake: 1 for the command line itself, 2 for an input
  // path that is missing or a folder, 3 for an unknown format, 4 for a request the format or
  // picture does not allow, 5 for contents that cannot be read as asked, and 6 for an output place
  // that cannot be written. Scripts may rely on these numbers, so a new case should fit one of
  // these groups.
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"convert " + tt::Quote(dir + "/missing.bmp") + " " + tt::Quote(dir + "/o.bmp"), 2, "no such file"},
      {"convert " + tt::Quote(dir + "/notes.xyz") + " " + tt::Quote(dir + "/o.bmp"), 3, "unknown format"},
      {"convert " + tt::Quote(dir + "/page.eps") + " " + tt::Quote(dir + "/o.bmp"), 4,
       "EPS files are written, not read: tiv cannot use one as an input"},
      {"convert " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/o.zzz"), 3, "unknown output format"},
      {"convert " + tt::Quote(kSamples + "/mono.bmp") + " " + tt::Quote(dir + "/o.bmp") + " --depth 4", 4,
       "cannot be made from a 8-bit image"},
      {"convert " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/o.png") + " --quality 80", 4,
       "means nothing for PNG"},
      {"convert " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(dir + "/o.bmp") + " --dither dot --depth 8", 4,
       "--dither dot means nothing"},
      {"frobnicate", 1, "unknown command"},
      {"convert " + tt::Quote(dir + "/folder.bmp") + " " + tt::Quote(dir + "/o.png"), 2, "is a folder"},
      {"info " + tt::Quote(dir + "/empty.bmp"), 5, "empty file"},
      {"convert " + tt::Quote(dir + "/cut.bmp") + " " + tt::Quote(dir + "/o.png"), 5,
       "the BMP header reads (301x171) but the image cannot be read"},
      {"convert --strict " + tt::Quote(dir + "/png-inside.bmp") + " " + tt::Quote(dir + "/o.png"), 5, "holds a PNG image"},
      {"convert " + tt::Quote(kSamples + "/anim.gif") + " " + tt::Quote(dir + "/o.png") + " --frame 4", 5,
       "--frame 4 is past the last frame (the file has 3)"},
      {"convert " + rgb + " " + tt::Quote(dir + "/none/o.png"), 6, "the folder " + dir + "/none does not exist"},
      {"convert " + rgb + " " + tt::Quote(dir + "/notes.xyz/o.png"), 6, "notes.xyz is not a folder"},
      {"convert " + rgb + " /proc/tiv-test.png", 6, "cannot write into the folder /proc"},
      {"convert " + rgb + " " + tt::Quote(dir + "/folder.bmp"), 6, "a folder of that name is in the way"},
      {"convert " + rgb + " " + tt::Quote(dir + "/o.png") + " --box 3x3", 1, "--box is not an option of 'tiv convert'"},
  };
  for (auto &c : cases) {
    Result r = Tiv(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  // The failing runs above name these two files as their outputs again and again, so one check
  // after the loop shows that none of them left a file behind.
  EXPECT_FALSE(Exists(dir + "/o.bmp"));
  EXPECT_FALSE(Exists(dir + "/o.png"));
  EXPECT_EQ(Tiv("--help").status, 0);
  EXPECT_NE(Tiv("convert --help").out.find("--palette"), std::string::npos);
}

TEST(ToolTest, HelpManPageAndParserShareTheCommandTable) {
  const std::string man = Tiv("--man").out;
  for (const char *cmd : {"info", "convert", "thumb", "sheet", "marker", "formats"}) {
    Result help = Tiv(std::string(cmd) + " --help");
    ASSERT_EQ(help.status, 0) << cmd;
    // "help convert" and "convert --help" must print the same text, byte for byte.
    EXPECT_EQ(Tiv(std::string("help ") + cmd).out, help.out) << cmd;
    // Every line of the help is in the man page, as roff.
    size_t start = 0;
    // Takes the help line by line; text after the last newline would not be looked at. An empty
    // line is found anywhere, so it passes without proving anything.
    for (size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line, roff = help.out.substr(start, end - start);
      // Here roff holds the plain help text and line the escaped one: each "-" becomes "\-", so
      // "-q, --quiet" is searched for as "\-q, \-\-quiet".
      for (char c : roff) line += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(man.find(line), std::string::npos) << cmd << ": " << line;
    }
    EXPECT_NE(help.out.find("-q, --quiet"), std::string::npos) << cmd;
  }
  // The test does not create the files named here. Status 1, rather than the 2 of a missing input,
  // shows that the options are judged before a file is looked for.
  struct Case {
    std::string args, message;
  } cases[] = {
      {"convert a.bmp b.png --compress=1", "option --compress takes no value"},
      {"thumb a.bmp b.png --box", "option --box needs a value"},
      {"info a.bmp --frob", "unknown option --frob"},
      {"marker get a.jpg -o x", "option -o is not an option of 'tiv marker'"},
  };
  for (const Case &c : cases) {
    Result r = Tiv(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  // Options and their values in any order, the last of a repeated one wins.
  std::string dir = tt::TempDir();
  // Mixes both spellings, "--box 8x8" and "--box=40x30", with options before, between and after
  // the file names. The later box counts: 40 wide and 40 * 171 / 301 = 22.7, rounded to 23 high.
  Result r = Tiv("thumb --box 8x8 " + tt::Quote(kSamples + "/rgb24.bmp") + " -q --box=40x30 " + tt::Quote(dir + "/t.bmp"));
  ASSERT_EQ(r.status, 0) << r.out;
  Result info = Tiv("info " + tt::Quote(dir + "/t.bmp"));
  EXPECT_NE(info.out.find("size: 40x23"), std::string::npos) << info.out;
}

TEST(ToolTest, ParallelBatchMatchesSerial) {
  std::string serial = tt::TempDir(), parallel = tt::TempDir();
  std::string inputs;
  // The names must differ before the dot, since all the outputs get the same extension; that is
  // why six files are expected below.
  for (auto n : {"rgb24.bmp", "mono.bmp", "palette-rle8.bmp", "photo.jpg", "plasma64.gif", "grey.png"})
    inputs += " " + tt::Quote(kSamples + "/" + n);
  Result a = Tiv("convert" + inputs + " --out-dir " + tt::Quote(serial) + " --to bmp -q");
  Result b = Tiv("convert" + inputs + " --out-dir " + tt::Quote(parallel) + " --to bmp -j 3 -q");
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  auto names = List(serial);
  // List() counts dot files too, so a leftover temporary would raise this number.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(names, List(parallel));
  for (auto &n : names) EXPECT_EQ(tt::ReadFileBytes(serial + "/" + n), tt::ReadFileBytes(parallel + "/" + n)) << n;

  // Two inputs with one output name: refused before anything is written.
  std::string clash = tt::TempDir(), out = tt::TempDir();
  // Same name before the dot as the sample but from another folder and with another extension, so
  // both inputs would become rgb24.gif.
  tt::WriteFileBytes(clash + "/rgb24.png", tt::ReadFileBytes(kSamples + "/grey.png"));
  Result c = Tiv("convert " + tt::Quote(kSamples + "/rgb24.bmp") + " " + tt::Quote(clash + "/rgb24.png") + " --out-dir " +
                 tt::Quote(out) + " --to gif -j 2");
  EXPECT_EQ(c.status, 1) << c.out;
  EXPECT_NE(c.out.find("would both be written to " + out + "/rgb24.gif"), std::string::npos) << c.out;
  EXPECT_TRUE(List(out).empty());
}

TEST(ToolTest, InterruptLeavesNoPartialOutput) {
  std::string dir = tt::TempDir();
  // A large image so that the save is still running when the signal comes.
  std::string big = dir + "/big.bmp";
  // 4000 x 4000 pixels at 24 bits are 48 million bytes. The fixed seed makes the picture the same
  // on each run.
  ASSERT_EQ(tt::RunCommand("convert -size 4000x4000 -seed 3 plasma:fractal BMP3:" + tt::Quote(big)), 0);
  std::string out = dir + "/big-out.bmp";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The program is started by exec without a shell, so pid is the tool itself and the signal below
  // reaches it directly.
  if (pid == 0) {
    setenv("TIV_MODULE_PATH", (std::string(TIV_COMPONENT_DIR)).c_str(), 1);
    execl(kTool.c_str(), "tiv", "convert", big.c_str(), out.c_str(), "--depth", "8", "-q", (char *)nullptr);
    // Reached only if exec fails. _exit ends the child without running the exit handlers it
    // inherited from the test program; the parent then sees a run that ended too early.
    _exit(127);
  }
  // Interrupt once the save has begun: its temporary file is there.
  int st = 0;
  bool started = false, ended = false;
  // Polls with a sleep of at least a millisecond, so it gives up only after a minute or more. It
  // stops as soon as the temporary shows up or the child ends.
  for (int i = 0; i < 60000 && !started && !ended; ++i) {
    for (auto &name : List(dir)) started = started || name.rfind(".tiv-", 0) == 0;
    if (!started) {
      // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended and
      // been collected.
      ended = waitpid(pid, &st, WNOHANG) == pid;
      usleep(1000);
    }
  }
  // Must come before kill: a child already collected no longer owns its pid, and the signal could
  // hit another process.
  ASSERT_FALSE(ended) << "the run ended before its save began";
  // Sent even if no temporary was ever seen, so that the child is stopped and collected before the
  // next check can leave the test.
  kill(pid, SIGINT);
  waitpid(pid, &st, 0);
  ASSERT_TRUE(started);
  // The tool has to catch the signal, clean up and exit by itself; being killed by the signal
  // would fail here. The status 130 is the shell's convention of 128 plus the signal number, 2 for
  // SIGINT.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 130);
  EXPECT_FALSE(Exists(out)) << "interrupted run left its output";
  for (auto &name : List(dir)) EXPECT_EQ(name.rfind(".tiv-", 0), std::string::npos) << "temporary left: " << name;
}

TEST(ToolTest, BuildTreeToolFindsComponentsByItself) {
  // The layer name comes from the resource library ("Layer 0"); without it
  // the fallback would be "Layer-0".
  std::string log;
  // Does not use Tiv(), which would set TIV_MODULE_PATH; env -u also removes one inherited from
  // the caller, so the tool must find its components alone.
  ASSERT_EQ(tt::RunCommand("env -u TIV_MODULE_PATH " + tt::Quote(kTool) + " info " + tt::Quote(kSamples + "/layer.klf") +
                               " 2>&1",
                           &log),
            0)
      << log;
  EXPECT_NE(log.find("Layer 0"), std::string::npos) << log;
}

TEST(ToolTest, InstalledTreeServesPkgConfigAndCMake) {
#ifdef TIV_SANITIZED
  // A sanitized library needs its runtime in the program too.
  const std::string extra = " -fsanitize=address,undefined";
#else
  const std::string extra;
#endif
  // A folder one level below the temporary one, so that prefix + "/.." is scratch space outside
  // the installed tree. Such paths resolve only once the install step has created the prefix.
  std::string prefix = tt::TempDir() + "/prefix";
  std::string log;
  ASSERT_EQ(tt::RunCommand("cmake --install " + tt::Quote(TIV_BINARY_DIR) + " --prefix " + tt::Quote(prefix) + " 2>&1", &log), 0)
      << log;
  EXPECT_TRUE(Exists(prefix + "/bin/tiv"));
  EXPECT_TRUE(Exists(prefix + "/include/tiv.h"));
  std::string src = prefix + "/../hello.c";
  // Written in C to show that the installed header compiles without C++. The program prints what
  // ImgGetSupportSaveFileList returns, expected to be 10 in each of the three builds below, and
  // exits with 0 only if the JPEG quality starts at 90 and reading with null arguments gives
  // nothing.
  tt::WriteFileBytes(src,
                     "#include <tiv.h>\n#include <stdio.h>\nint main(void){char b[64];"
                     "printf(\"%d\\n\", ImgGetSupportSaveFileList(b));"
                     "return ImgGetJpgQuality()==90 && !ImgReadFile(0, NULL)?0:1;}\n");
  // Names both places where the .pc file can land, since the library folder may be plain lib or
  // the multiarch one.
  const std::string pkg = "PKG_CONFIG_PATH=" + tt::Quote(prefix + "/lib/pkgconfig") + ":" +
                          tt::Quote(prefix + "/lib/x86_64-linux-gnu/pkgconfig") + " pkg-config ";
  // $(...) is left unquoted on purpose so that the shell splits the flags into separate words. The
  // rpath lets the program start without LD_LIBRARY_PATH.
  std::string cmd = "cc" + extra + " " + tt::Quote(src) + " -o " + tt::Quote(prefix + "/../hello") + " $(" + pkg +
                    "--cflags --libs tiv) -Wl,-rpath," + tt::Quote(prefix + "/lib") + " 2>&1";
  ASSERT_EQ(tt::RunCommand(cmd, &log), 0) << log;
  ASSERT_EQ(tt::RunCommand(tt::Quote(prefix + "/../hello"), &log), 0) << log;
  EXPECT_EQ(log, "10\n");
  // The static library with the private libraries pkg-config names (a C
  // program needs the C++ runtime named for it).
  cmd = "cc" + extra + " " + tt::Quote(src) + " -o " + tt::Quote(prefix + "/../hello-static") + " $(" + pkg +
        "--cflags tiv) " + tt::Quote(prefix + "/lib/libtiv.a") + " $(" + pkg + "--static --libs-only-l tiv | sed 's/-ltiv //') 2>&1";
  ASSERT_EQ(tt::RunCommand(cmd, &log), 0) << log;
  ASSERT_EQ(tt::RunCommand(tt::Quote(prefix + "/../hello-static"), &log), 0) << log;
  EXPECT_EQ(log, "10\n");
  // The installed tool finds the components in their folder beside the
  // library by itself; none is left loose in lib/.
  EXPECT_TRUE(Exists(prefix + "/share/man/man1/tiv.1"));
  EXPECT_TRUE(Exists(prefix + "/lib/tiv/Res_Dll.so"));
  EXPECT_FALSE(Exists(prefix + "/lib/Res_Dll.so"));
  ASSERT_EQ(tt::RunCommand("env -u TIV_MODULE_PATH " + tt::Quote(prefix + "/bin/tiv") + " info " +
                               tt::Quote(kSamples + "/layer.klf") + " 2>&1",
                           &log),
            0)
      << log;
  EXPECT_NE(log.find("Layer 0"), std::string::npos) << log;

  // Placed beside hello.c, so that the ../hello.c in the project file is the same source as in the
  // builds above.
  std::string proj = prefix + "/../cmproj";
  tt::RunCommand("mkdir -p " + tt::Quote(proj));
  tt::WriteFileBytes(proj + "/CMakeLists.txt",
                     "cmake_minimum_required(VERSION 3.20)\nproject(hello C)\nfind_package(tiv REQUIRED)\n"
                     "add_executable(hello ../hello.c)\ntarget_link_libraries(hello PRIVATE tiv::tiv)\n");
  // The configure step's output is thrown away and only the build's is kept, so an empty log on
  // failure points to the configure step. CMake uses the C flags for linking too, which brings in
  // the sanitizer runtime when extra names it.
  ASSERT_EQ(tt::RunCommand("cmake -S " + tt::Quote(proj) + " -B " + tt::Quote(proj + "/b") + " -DCMAKE_PREFIX_PATH=" +
                               tt::Quote(prefix) + " -DCMAKE_C_FLAGS='" + extra + "' >/dev/null 2>&1 && cmake --build " + tt::Quote(proj + "/b") + " 2>&1",
                           &log),
            0)
      << log;
  ASSERT_EQ(tt::RunCommand("LD_LIBRARY_PATH=" + tt::Quote(prefix + "/lib") + " " + tt::Quote(proj + "/b/hello"), &log), 0) << log;
  EXPECT_EQ(log, "10\n");
}

}  // namespace
