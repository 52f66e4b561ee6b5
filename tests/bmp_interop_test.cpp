// BMP against real peers: files written by ImageMagick and Pillow load with
// the pixels of the peer's own decode; files we write load in both peers with
// our pixels; the collected real-world samples decode like Pillow or fail
// cleanly, each for a stated reason.
#include <dirent.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/internal.h"
#include "support/testing.h"

namespace {

using BmpInteropTest = tt::LeakCheckedTest;

using tt::MagickToPpm;
using tt::PillowToPpm;

std::string SourcePpm(const std::string &dir) { return tt::SourcePpm(dir, 128); }

// Reads four bytes without a length check, so the string must reach at least to at + 4.
uint32_t FileLe32(const std::string &s, size_t at) {
  return tiv::Le32(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

// Compression is reported as 0 for the 12-byte core header, which has no such field.
struct HeaderFacts {
  uint32_t infoSize, bits, compression;
};
// Offsets count from the start of the file, so the info header begins at 14. The core header
// stores 16-bit dimensions, which puts its bit count at 24 instead of 28. A file that is too short
// gives all zeros, which match no expected variant.
HeaderFacts Facts(const std::string &bytes) {
  const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
  // The bit count of the longer headers ends at byte 29.
  if (bytes.size() < 30) return {0, 0, 0};
  const uint32_t size = tiv::Le32(p + 14);
  if (size == 12) return {12, tiv::Le16(p + 24), 0};
  // The compression field takes bytes 30 to 33, which a core file need not have for this purpose;
  // hence the separate check after the core case.
  if (bytes.size() < 34) return {0, 0, 0};
  return {size, tiv::Le16(p + 28), tiv::Le32(p + 30)};
}

// Each row pairs a peer's write command with the header it must produce. The header is checked
// before the pixels, so a peer that starts writing another variant fails here and does not quietly
// test the wrong format. Compression 1 is RLE8 and 3 is bit fields.
TEST_F(BmpInteropTest, PeerWrittenVariantsLoadWithThePeersPixels) {
  const std::string dir = tt::TempDir();
  const struct Variant {
    tt::PeerWrite write;
    HeaderFacts facts;
  } variants[] = {
      {{"IM 1-bit", true, "-monochrome -compress none BMP3:"}, {40, 1, 0}},
      {{"IM 4-bit", true, "-colors 12 -compress none BMP3:"}, {40, 4, 0}},
      {{"IM 8-bit", true, "-colors 200 -compress none BMP3:"}, {40, 8, 0}},
      {{"IM RLE8", true, "-colors 200 -compress RLE BMP3:"}, {40, 8, 1}},
      {{"IM 24-bit", true, "-compress none BMP3:"}, {40, 24, 0}},
      {{"IM OS/2 core 24-bit", true, "BMP2:"}, {12, 24, 0}},
      {{"IM OS/2 core 8-bit", true, "-colors 200 BMP2:"}, {12, 8, 0}},
      {{"IM V5 24-bit", true, "BMP:"}, {124, 24, 0}},
      {{"IM V5 5-6-5", true, "-define bmp:subtype=RGB565 BMP:"}, {124, 16, 3}},
      {{"IM V5 5-5-5", true, "-define bmp:subtype=RGB555 BMP:"}, {124, 16, 3}},
      {{"IM V5 32-bit", true, "-alpha set -channel A -evaluate set 50% +channel BMP:"}, {124, 32, 3}},
      {{"Pillow 1-bit", false, "im.convert('1')"}, {40, 1, 0}},
      {{"Pillow grey 8-bit", false, "im.convert('L')"}, {40, 8, 0}},
      {{"Pillow palette 8-bit", false, "im.quantize(100)"}, {40, 8, 0}},
      {{"Pillow 24-bit", false, "im"}, {40, 24, 0}},
      {{"Pillow 32-bit", false, "im.convert('RGBA')"}, {40, 32, 0}},
  };
  // Built in the order of the table, so the index k in the callback picks the matching row of
  // variants.
  std::vector<tt::PeerWrite> writes;
  for (const Variant &v : variants) writes.push_back(v.write);
  tt::ForEachPeerWrittenFile(dir, SourcePpm(dir), "bmp", writes,
                             [&](size_t k, const std::string &bmp, const tt::Raster &peer) {
                               const HeaderFacts f = Facts(tt::ReadFileBytes(bmp));
                               EXPECT_EQ(f.infoSize, variants[k].facts.infoSize);
                               EXPECT_EQ(f.bits, variants[k].facts.bits);
                               EXPECT_EQ(f.compression, variants[k].facts.compression);
                               MOXHANDLE dib = TivLoadBmpFileThumbnail(bmp.c_str(), 0, 0);
                               // A failed ASSERT inside the lambda returns from the lambda only,
                               // so it does not leave the test function itself.
                               ASSERT_NE(dib, 0u);
                               EXPECT_EQ(tt::CompareDib(dib, peer), "");
                               // Needed for every file, as the fixture checks for leaks.
                               MoxMemFree(dib);
                             });
}

// Decodes a BMP with netpbm's bmptopnm into a binary PPM.
bool NetpbmToPpm(const std::string &bmp, const std::string &ppm) {
  // An empty string means the tool was not found.
  const std::string bmptopnm = tt::RequireTool("bmptopnm"), ppmtoppm = tt::RequireTool("ppmtoppm");
  if (bmptopnm.empty() || ppmtoppm.empty()) return false;
  std::string out;
  // The shell reports only the status of the last command in the pipe, so a failing bmptopnm can
  // go unnoticed there; the check for an empty output file covers that. The ppmtoppm step turns
  // the PBM or PGM that bmptopnm may write into a PPM.
  return tt::RunCommand(bmptopnm + " " + tt::Quote(bmp) + " 2>/dev/null | " +
                            ppmtoppm + " > " + tt::Quote(ppm) + " 2>/dev/null",
                        &out) == 0 &&
         !tt::ReadFileBytes(ppm).empty();
}

// Writes every picture first, lets the peers decode them together, and only then frees the
// handles, because both comparisons need our own pixels as the reference.
TEST_F(BmpInteropTest, OurFilesLoadInEveryPeerWithOurPixels) {
  const std::string dir = tt::TempDir();
  const struct { int bits, mode; } kinds[] = {{1, 0}, {4, 0}, {8, 0}, {24, 0}, {8, 1}, {4, 2}};
  std::vector<MOXHANDLE> dibs;
  std::vector<std::string> names;
  std::vector<tt::OurFile> ours;
  for (const auto &k : kinds) {
    // Two widths to cover row padding to 4 bytes: at 8 bits, 37 pixels need 3 padding bytes and 40
    // need none; at 24 bits, 111 bytes are padded to 112 and 120 stay as they are.
    for (int width : {37, 40}) {
      const int height = 9;
      // 2, 16 or 256 entries; 24-bit pictures have no palette.
      const int colors = k.bits == 24 ? 0 : 1 << k.bits;
      std::vector<uint32_t> palette;
      // The low byte, 255 - c, differs for every entry, so a wrong index always shows up as a
      // wrong colour. Entry 0 is 0x0D00FF and entry 1 is 0x6E1FFE.
      for (int c = 0; c < colors; ++c)
        palette.push_back(static_cast<uint32_t>((c * 97 + 13) % 256) << 16 |
                          static_cast<uint32_t>((c * 31) % 256) << 8 | static_cast<uint32_t>(255 - c));
      // A fixed start value makes each picture the same on every run.
      uint32_t seed = static_cast<uint32_t>(width + k.bits);
      MOXHANDLE dib = tt::MakeDib(width, height, k.bits, palette, [&](int x, int y) -> uint32_t {
        // Advances for every pixel, also where the noise is not used, and wraps modulo 2^32; the
        // noise is its top byte.
        seed = seed * 1664525u + 1013904223u;
        // Flat stretches, a zero tail on every other row (the top row
        // among them), and noise.
        uint32_t v = x < 10 ? static_cast<uint32_t>(y) : (x > 30 && y % 2 == 0) ? 0u : seed >> 24;
        // Spreads the one byte over all three channels for 24-bit, where 0 stays black. Otherwise
        // the value is reduced to a valid palette index; at 24 bits that branch is not taken, so
        // there is no division by zero.
        return k.bits == 24 ? (v * 0x9E3779u) & 0xFFFFFF : v % colors;
      });
      const std::string path =
          dir + "/ours_" + std::to_string(k.bits) + "_" + std::to_string(k.mode) + "_" + std::to_string(width) + ".bmp";
      ASSERT_EQ(TivDumpBmpFile(path.c_str(), dib, k.mode), 0);
      // Kept alive until the last loop, which compares and frees each one.
      dibs.push_back(dib);
      names.push_back(path);
      ours.push_back({path, dib});
    }
  }
  tt::ExpectPeersShowOurPixels(ours);
  for (size_t i = 0; i < dibs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    tt::Raster netpbm;
    // A failed decode is recorded without leaving the loop, so the remaining handles are still
    // compared and freed.
    if (NetpbmToPpm(names[i], names[i] + ".nb.ppm") && tt::ReadPnm(names[i] + ".nb.ppm", netpbm))
      EXPECT_EQ(tt::CompareDib(dibs[i], netpbm), "") << "netpbm";
    else
      ADD_FAILURE() << "bmptopnm could not decode it";
    MoxMemFree(dibs[i]);
  }
}

// The info headers other editors write (52 and 56 bytes: the 40 bytes and
// masks) and packed DIBs saved without a file header, made from files
// ImageMagick wrote: each loads with the peers' pixels of the variant
// (Pillow 9.4 refuses the 52- and 56-byte sizes; both read the ".dib").
TEST_F(BmpInteropTest, LongerHeadersAndHeaderlessDibsLoadWithThePeersPixels) {
  const std::string dir = tt::TempDir();
  const std::string src = SourcePpm(dir);
  const std::string convert = tt::RequireTool("convert");
  ASSERT_FALSE(convert.empty());
  std::vector<std::pair<std::string, std::string>> pillowDecode;
  std::vector<std::string> variants;
  const std::pair<const char *, const char *> kinds[] = {
      {"palette", "-colors 200 -compress none BMP3:"}, {"rgb", "-compress none BMP3:"},
      {"rle", "-colors 200 -compress RLE BMP3:"}};
  for (const auto &[name, how] : kinds) {
    const std::string base = dir + "/" + name + ".bmp";
    std::string out;
    ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(src) + " " + how + tt::Quote(base) + " 2>&1", &out), 0) << out;
    const std::string bytes = tt::ReadFileBytes(base);
    // The edits below cut at byte 54, the 14-byte file header plus 40, and are right only for this
    // header size.
    ASSERT_EQ(Facts(bytes).infoSize, 40u);
    for (uint32_t size : {52u, 56u}) {
      // Masks (zero for palette images) after the 40 bytes; sizes and offset moved on.
      std::string v = bytes.substr(0, 54) + std::string(size - 40, '\0') + bytes.substr(54);
      // Stores the value low byte first, as BMP fields are laid out.
      auto put32 = [&v](size_t at, uint32_t x) {
        for (int k = 0; k < 4; ++k) v[at + k] = static_cast<char>(x >> (8 * k));
      };
      // The three fields that depend on the inserted bytes: file size at 2, pixel offset at 10 and
      // header size at 14. If the pixels began at 54, a 52-byte header moves them to 54 + 52 - 40
      // = 66.
      put32(2, static_cast<uint32_t>(v.size()));
      put32(10, FileLe32(bytes, 10) + size - 40);
      put32(14, size);
      const std::string path = base + "." + std::to_string(size) + ".bmp";
      tt::WriteFileBytes(path, v);
      variants.push_back(path);
    }
    const std::string dib = base + ".dib";
    // Without the 14-byte file header, the file begins with the info header.
    tt::WriteFileBytes(dib, bytes.substr(14));
    variants.push_back(dib);
    // Pillow is asked only about the headerless files, so this list is shorter than variants.
    pillowDecode.push_back({dib, dib + ".pil.ppm"});
  }
  const std::vector<std::string> pillowOk = PillowToPpm(pillowDecode);
  // Index into the Pillow results. It advances only on ".dib" files, which stand in the same order
  // in both lists.
  size_t p = 0;
  for (const std::string &path : variants) {
    SCOPED_TRACE(path);
    // ImageMagick's DIB reader has no run-length support: Pillow's pixels there.
    const bool dib = path.ends_with(".dib"), rle = path.find("/rle.") != std::string::npos;
    tt::Raster ref;
    if (dib) {
      ASSERT_EQ(pillowOk[p], "ok");
      ASSERT_TRUE(tt::ReadPnm(pillowDecode[p++].second, ref));
    }
    // Files with a header are compared with ImageMagick alone, run-length ".dib" files with Pillow
    // alone. For the other ".dib" files both decode, and they must agree before either serves as
    // the reference.
    if (!dib || !rle) {
      tt::Raster magick;
      ASSERT_TRUE(MagickToPpm(path, path + ".ppm"));
      ASSERT_TRUE(tt::ReadPnm(path + ".ppm", magick));
      if (dib) { EXPECT_EQ(magick.rgb, ref.rgb) << "the peers differ"; }
      ref = magick;
    }
    // The same file is loaded twice, by the BMP loader directly and then through TivOpenFile, and
    // both results must match the one reference.
    tiv::OwnedHandle stored(TivLoadBmpFileThumbnail(path.c_str(), 0, 0));
    ASSERT_NE(stored.get(), 0u);
    EXPECT_EQ(tt::CompareDib(stored.get(), ref), "");
    // Through the open dispatch by extension, ".dib" included.
    tiv::OwnedHandle opened(TivOpenFile(tt::NameBuffer(path), 0, nullptr));
    ASSERT_NE(opened.get(), 0u);
    EXPECT_EQ(tt::CompareDib(opened.get(), ref), "");
  }
}

// What a sample gives: Pillow's pixels; ImageMagick's pixels where Pillow is
// known to be wrong; a decode no peer agrees with, by a rule of ours; or a
// clean failure.
enum Outcome { kLikePillow, kLikeMagick, kOwnRule, kFails };

// First makes sure that the table and the sample directory list the same files, then loads each
// sample and checks it as its row demands. The reason in the row goes into the trace, so a failure
// names both the file and what was expected of it.
TEST_F(BmpInteropTest, SamplesDecodeLikePillowOrFailCleanly) {
  const struct {
    const char *file;
    Outcome outcome;
    const char *why;
  } samples[] = {
      {"im__input.bmp", kLikePillow, "RLE8 by ImageMagick, whose runs also cover the row padding"},
      {"im__input.dib", kLikePillow, "a packed DIB without a file header: the info header first"},
      {"oiio__gracehopper.bmp", kLikeMagick, "56-byte info header (masks with alpha), 32-bit; Pillow 9.4 refuses the size"},
      {"pillow__bmp__b__badbitcount.bmp", kFails, "bit count 30000"},
      {"pillow__bmp__b__baddens1.bmp", kLikePillow, "odd resolution fields are carried, not checked"},
      {"pillow__bmp__b__badplanes.bmp", kLikePillow, "the planes field is not checked"},
      {"pillow__bmp__b__pal8badindex.bmp", kOwnRule,
       "indices past the 101-entry table give black (the table is filled up with black); peers show entry 0"},
      {"pillow__bmp__g__pal1wb.bmp", kLikePillow, "1-bit"},
      {"pillow__bmp__g__pal4rle.bmp", kLikeMagick,
       "RLE4 with deltas; Pillow 9.4 reads two bytes too many after a delta"},
      {"pillow__bmp__g__pal8os2.bmp", kLikePillow, "OS/2 core header, 3-byte colour entries"},
      {"pillow__bmp__g__pal8topdown.bmp", kLikePillow, "negative height: top-down rows"},
      {"pillow__bmp__g__pal8v4.bmp", kLikePillow, "108-byte V4 header"},
      {"pillow__bmp__g__pal8v5.bmp", kLikePillow, "124-byte V5 header"},
      {"pillow__bmp__g__pal8w124.bmp", kLikePillow, "width 124: no row padding"},
      {"pillow__bmp__g__pal8w125.bmp", kLikePillow, "width 125: 3 padding bytes"},
      {"pillow__bmp__g__rgb16-565.bmp", kLikeMagick,
       "5-6-5 bit fields; Pillow widens components by shifting alone, we and ImageMagick repeat the top bits"},
      {"pillow__bmp__g__rgb16-565pal.bmp", kLikeMagick,
       "5-6-5 with an unused colour table; component widening as above"},
      {"pillow__bmp__g__rgb24.bmp", kLikePillow, "24-bit"},
      {"pillow__bmp__g__rgb24pal.bmp", kLikePillow, "24-bit with an unused colour table"},
      {"pillow__bmp__g__rgb32.bmp", kLikePillow, "32-bit BGRX"},
      {"pillow__bmp__q__pal8os2sp.bmp", kLikePillow, "OS/2 core header with a short table"},
      {"pillow__bmp__q__pal8os2v2-16.bmp", kFails, "16-byte OS/2 2.x header: not a size the reader accepts"},
      {"pillow__bmp__q__pal8os2v2.bmp", kLikePillow, "64-byte OS/2 2.x header, 252-entry table"},
      {"pillow__bmp__q__pal8rletrns.bmp", kLikeMagick,
       "RLE8 with deltas leaving pixels at index 0; Pillow 9.4 misreads deltas"},
      {"pillow__bmp__q__rgb16-231.bmp", kOwnRule,
       "2-3-1 bit fields: Pillow refuses them, ImageMagick does not widen components"},
      {"pillow__bmp__q__rgb24png.bmp", kFails, "embedded PNG (compression 5)"},
      {"pillow__bmp__q__rgb24prof.bmp", kLikePillow, "V5 header with an ICC profile after the pixels"},
      {"pillow__bmp__q__rgb32-111110.bmp", kFails, "32-bit bit fields other than 8-8-8"},
      {"pillow__bmp__q__rgb32bf-xbgr.bmp", kFails, "32-bit bit fields other than 8-8-8"},
      {"pillow__bmp__q__rgb32fakealpha.bmp", kLikePillow, "32-bit, the fourth byte skipped"},
      {"pillow__bmp__q__rgba16-4444.bmp", kOwnRule,
       "4-4-4 bit fields, alpha dropped: Pillow refuses them, ImageMagick does not widen 4-bit components"},
      {"pillow__bmp__q__rgba32abf.bmp", kFails, "compression 6 (alpha bit fields)"},
      {"pillow__bmp__q__rgba32h56.bmp", kFails, "56-byte info header read, but 32-bit bit fields other than 8-8-8"},
      {"pillow__eps__1.bmp", kLikePillow, "1-bit, V4 header"},
      {"pillow__hopper.bmp", kLikePillow, "24-bit, V5 header"},
      {"pillow__hopper_emboss_more.bmp", kLikePillow, "24-bit"},
      {"pillow__hopper_rle8.bmp", kLikePillow, "RLE8"},
      {"pillow__hopper_rle8_grayscale.bmp", kLikePillow, "RLE8 grey, V4 header"},
      {"pillow__l2rgb_read.bmp", kFails, "3158064 x 48 image in 57 bytes, offset past the end"},
      {"pillow__rgb32bf-rgba.bmp", kFails, "32-bit bit fields other than 8-8-8"},
  };
  // Every committed sample has its line in the table.
  std::set<std::string> listed, present;
  for (const auto &s : samples) listed.insert(s.file);
  if (DIR *d = opendir(TIV_TEST_DATA "/bmp")) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      // The length test leaves out a file whose whole name is just the extension.
      if (n.size() > 4 && (n.ends_with(".bmp") || n.ends_with(".dib"))) present.insert(n);
    }
    closedir(d);
  }
  // Fails in both directions: a sample without a row, or a row without its file. A directory that
  // cannot be opened leaves present empty and fails as well.
  EXPECT_EQ(listed, present);

  const std::string dir = tt::TempDir();
  std::vector<std::pair<std::string, std::string>> decode;
  // In the order of the table, so index i fits samples, decode and the Pillow results alike.
  for (const auto &s : samples)
    decode.push_back({tt::DataPath(std::string("bmp/") + s.file), dir + "/" + s.file + ".ppm"});
  // Pillow runs on every sample in one go, including those it refuses; its status is looked at
  // only for kLikePillow rows.
  const std::vector<std::string> pillow = PillowToPpm(decode);
  for (size_t i = 0; i < std::size(samples); ++i) {
    const auto &s = samples[i];
    SCOPED_TRACE(std::string(s.file) + " (" + s.why + ")");
    // Taken anew for each sample, so that a leaked handle is reported against the file that caused
    // it.
    const long live = tiv_test::LiveHandles();
    // Reset so that the kFails check sees only what this load sets and not a value from before.
    TivSetLastError(0);
    MOXHANDLE dib = TivLoadBmpFileThumbnail(decode[i].first.c_str(), 0, 0);
    switch (s.outcome) {
      case kFails:
        EXPECT_EQ(dib, 0u);
        // A refused file gives no handle and leaves the last error at 0.
        EXPECT_EQ(TivGetLastError(), 0);
        break;
      case kLikePillow:
      case kLikeMagick: {
        ASSERT_NE(dib, 0u);
        // ImageMagick writes to a name of its own, so a file left by Pillow for the same sample
        // cannot be taken for its result.
        const std::string ppm = s.outcome == kLikePillow ? decode[i].second : decode[i].second + ".im.ppm";
        if (s.outcome == kLikePillow)
          ASSERT_EQ(pillow[i], "ok");
        else
          ASSERT_TRUE(MagickToPpm(decode[i].first, ppm));
        tt::Raster ref;
        ASSERT_TRUE(tt::ReadPnm(ppm, ref));
        EXPECT_EQ(tt::CompareDib(dib, ref), "");
        break;
      }
      case kOwnRule: {
        // No peer to compare with: the size must still be the file's.
        ASSERT_NE(dib, 0u);
        int w = 0, h = 0;
        // Asks for the size through a separate call that reads the file, which makes it a check on
        // the decoded picture's dimensions.
        ASSERT_EQ(TivGetBmpFileSize(decode[i].first.c_str(), &w, &h), 1);
        EXPECT_EQ(tt::GetInfo(dib).width, w);
        EXPECT_EQ(tt::GetInfo(dib).height, h);
        break;
      }
    }
    if (dib) MoxMemFree(dib);
    // Holds after a refused file too, so a load that gives up halfway must release what it had
    // allocated.
    EXPECT_EQ(tiv_test::LiveHandles(), live);
  }
}

}  // namespace
