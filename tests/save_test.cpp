// The save dispatch: the front (extensions, ids), the BMP depth table, the
// layered save (single layer or flattened) and ownership of every image.
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/codec_table.h"
#include "dispatch/formats.h"
#include "core/internal.h"
#include "dispatch/save.h"
#include "jpeg/jpeg.h"
#include "layers/layered.h"
#include "pixel/dib.h"
#include "pixel/reduce.h"
#include "support/testing.h"

namespace {

using SaveTest = tt::LeakCheckedTest;
using tiv::HandleLock;
using tiv::OwnedHandle;

using Name = tt::NameBuffer;

// Builds n entries of 0xRRGGBB. Blue is 255 - i, so no two entries match and a wrong index shows
// up as a wrong colour. Entry 1 has red 37, green 91 and blue 254, which is 0x255BFE. n must not
// exceed 256, or 255 - i turns negative and its sign bits spill over the other channels.
std::vector<uint32_t> ColourTable(int n) {
  std::vector<uint32_t> t;
  for (int i = 0; i < n; ++i)
    t.push_back((static_cast<uint32_t>(i * 37 % 256) << 16) | ((i * 91 % 256) << 8) | (255 - i));
  return t;
}

// The multiplication puts i into all three channels, so 128 becomes 0x808080 and an index equals
// its own grey level. Tests use this table where an 8-bit image has to count as grey, unlike the
// images from ColourTable.
std::vector<uint32_t> GreyTable() {
  std::vector<uint32_t> t;
  for (uint32_t i = 0; i < 256; ++i) t.push_back(i * 0x010101u);
  return t;
}

// The caller owns the returned DIB. The width of 11 makes 24-bit rows 33 bytes long, padded to 36,
// so row padding gets exercised too. The 24-bit sums outgrow their channels (x * 23 + y * 41
// reaches 435), hence the final mask to 24 bits. Palette indices wrap at the palette size, but at
// 8 bits they stop at 30 + 25 = 55.
MOXHANDLE Source(int bits) {
  std::vector<uint32_t> table = bits == 24 ? std::vector<uint32_t>{} : ColourTable(1 << bits);
  return tt::MakeDib(11, 6, bits, table, [bits](int x, int y) {
    if (bits == 24) return static_cast<uint32_t>((x * 23 + y * 41) << 16 | (x * 61) << 8 | (y * 47 + x * 5)) & 0xFFFFFF;
    return static_cast<uint32_t>(x * 3 + y * 5) % (1u << bits);
  });
}

// Copies the whole memory block, so comparing two results covers header, palette, pixels and row
// padding together. A handle that cannot be locked gives an empty string instead of a failure.
std::string Bytes(MOXHANDLE h) {
  HandleLock lk(h);
  return lk ? std::string(static_cast<const char *>(lk.get()), MoxMemSize(h)) : std::string();
}

// Opening for reading cannot create the file, so the check leaves the folder as the save left it.
bool Exists(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

// "" when the two DIBs have the same depth, size and colours.
std::string SameImage(MOXHANDLE a, MOXHANDLE b) {
  // Pixels are compared through their colours and not their indices, so two images with
  // differently ordered palettes can still match. The text names the first difference found, which
  // makes the failed EXPECT_EQ readable.
  tt::DibInfo ia = tt::GetInfo(a), ib = tt::GetInfo(b);
  if (ia.bits != ib.bits) return "bits " + std::to_string(ia.bits) + " vs " + std::to_string(ib.bits);
  // This has to come before the pixel loop, which uses a's dimensions to read from b.
  if (ia.width != ib.width || ia.height != ib.height) return "size differs";
  for (int y = 0; y < ia.height; ++y)
    for (int x = 0; x < ia.width; ++x)
      if (tt::DibColor(a, x, y) != tt::DibColor(b, x, y)) return "pixel " + std::to_string(x) + "," + std::to_string(y);
  return "";
}

// Word 0 carries the quality, word 3 the target depth, word 6 the palette kind and word 7 the
// dither mode; the remaining words stay zero. Tests that need another quality overwrite word 0
// afterwards.
SaveOptions Options(int depth, int palette, int dither) {
  SaveOptions o{};
  o.word[0] = 90;
  o.word[3] = depth;
  o.word[6] = palette;
  o.word[7] = dither;
  return o;
}

// ---- BMP by the depth table -------------------------------------------------

// What the table makes of a source of `bits` at target `depth`: the
// reduction or expansion it names, the source itself for "as is", or 0.
MOXHANDLE Expected(MOXHANDLE src, int bits, int depth, int palette, int dither, bool &asIs) {
  // The flag tells the caller who owns the result: when it is set, the returned handle is src
  // itself and must not be freed a second time. Otherwise a non-zero result is a new image that
  // the caller has to free.
  asIs = false;
  // Depth 4 is missing on purpose: a 4-bit source is not passed through even to a 4-bit target.
  if (depth == bits && (bits == 1 || bits == 8 || bits == 24)) {
    asIs = true;
    return src;
  }
  if (depth == 1 && bits == 8) return tiv::Reduce8To1(src, dither);
  if (depth == 1 && bits == 24) return tiv::Reduce24To1(src, dither);
  if (depth == 4 && bits == 24) return tiv::Reduce24To4(src, palette, dither);
  if (depth == 8 && bits == 24) return tiv::Reduce24To8(src, palette, dither);
  if (depth == 24 && bits == 8) return tiv::Expand8To24(src);
  // Reached for instance by 8 to 4, 1 to 8 and any 4-bit source. The save has to refuse these.
  return 0;
}

TEST_F(SaveTest, BmpFollowsTheDepthTable) {
  const std::string dir = tt::TempDir();
  // The loops make 170 combinations. By the table alone 70 of them can be written (5 from 1 bit,
  // 15 from 8 bits, 50 from 24 bits) and 100 are refused. A reduction that returns 0 for an
  // unusual palette or dither value moves its combination to the refused side, so the limits at
  // the end leave room.
  int written = 0, refused = 0, n = 0;
  for (int bits : {1, 4, 8, 24}) {
    OwnedHandle src(Source(bits));
    // Taken once per source and compared after each save, so a change made by one combination is
    // caught at that combination.
    const std::string before = Bytes(src.get());
    for (int depth : {1, 4, 8, 24, 2, 16, 32}) {
      for (int palette : {0, 1, 2, 3}) {
        for (int dither : {0, 1, 2, 3, 7}) {
          // Palette kinds only matter for 4 and 8 bits from 24.
          if (palette != 0 && !(bits == 24 && (depth == 4 || depth == 8))) continue;
          SCOPED_TRACE("S " + std::to_string(bits) + " T " + std::to_string(depth) + " palette " +
                       std::to_string(palette) + " dither " + std::to_string(dither));
          bool asIs = false;
          OwnedHandle expected;
          MOXHANDLE want = Expected(src.get(), bits, depth, palette, dither, asIs);
          // Only a freshly made image is handed to the owner. In the "as is" case want is the
          // source, which src already owns, and taking it here would free it twice.
          if (!asIs) expected.reset(want);
          // Each combination gets a new number, so a file written earlier cannot be mistaken for
          // the output of a save that should have been refused.
          const std::string path = dir + "/t" + std::to_string(n++) + ".bmp";
          SaveOptions o = Options(depth, palette, dither);
          const int r = TivSaveFile(src.get(), Name(path), 0, &o);
          // A null expectation stands for refusal, whether the table has no entry or the reduction
          // itself returned 0.
          if (!want) {
            EXPECT_EQ(r, -1);
            EXPECT_FALSE(Exists(path)) << "a refused conversion creates no file";
            ++refused;
          } else {
            ASSERT_EQ(r, 0);
            OwnedHandle back(ImgReadDib(0, path.c_str()));
            ASSERT_TRUE(back);
            EXPECT_EQ(SameImage(back.get(), want), "");
            ++written;
          }
          EXPECT_EQ(Bytes(src.get()), before) << "the caller's image changed";
        }
      }
    }
  }
  // Every listed combination of the table was reached both ways.
  EXPECT_GT(written, 40);
  EXPECT_GT(refused, 40);
}

// With no record the target depth is the depth of the source, so 1, 8 and 24 bits come back
// unchanged, while 4 bits runs into the same refusal as an explicit 4 to 4.
TEST_F(SaveTest, BmpWithoutRecordKeepsTheDepth) {
  const std::string dir = tt::TempDir();
  for (int bits : {1, 4, 8, 24}) {
    SCOPED_TRACE(bits);
    OwnedHandle src(Source(bits));
    const std::string path = dir + "/d" + std::to_string(bits) + ".bmp";
    const int r = TivSaveFile(src.get(), Name(path), 0, nullptr);
    if (bits == 4) {
      EXPECT_EQ(r, -1);  // T = S = 4 is not in the table
      continue;
    }
    ASSERT_EQ(r, 0);
    OwnedHandle back(ImgReadDib(0, path.c_str()));
    EXPECT_EQ(SameImage(back.get(), src.get()), "");
  }
}

// ---- the front ----------------------------------------------------------------

TEST_F(SaveTest, FrontAppendsExtensionsAndTakesTheGivenId) {
  // No dot in the folder (extensions are looked for in the whole name).
  const std::string dir = tt::DotlessTempDir();
  ASSERT_EQ(dir.find('.'), std::string::npos);
  OwnedHandle src(Source(24));
  struct Case {
    const char *name;
    int format;
    int result;
    const char *after;
    const char *magic;  // file start, or null when no file
  } cases[] = {
      {"out", 0, -1, "out", nullptr},  // nothing to take the format from
      {"out", 2, 0, "out.bmp", "BM"},
      {"out", 64, 0, "out.png", "\x89PNG"},
      {"other", 4, 0, "other.jpg", "\xFF\xD8"},
      {"named.png", 2, 0, "named.png", "BM"},  // a given id wins over the extension
      {"x.xyz", 0, -1, "x.xyz", nullptr},
      {"x.psd", 0, -1, "x.psd", nullptr},
      {"y", 3, -1, "y", nullptr},  // no such id: no extension either
      {"z", -1, -1, "z", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.format));
    // The save writes the appended extension into the caller's own buffer, so the name has to be a
    // writable object that can be inspected after the call.
    Name name(dir + "/" + c.name);
    EXPECT_EQ(TivSaveFile(src.get(), name, c.format, nullptr), c.result);
    // Checked for the refused cases as well: a save that finds no writer must leave the name as it
    // was given.
    EXPECT_EQ(std::string(name.text), dir + "/" + c.after);
    const std::string path = dir + "/" + c.after;
    if (c.magic) {
      // The first bytes show which writer ran, independently of the name. This is how "named.png"
      // with id 2 is seen to hold a BMP.
      EXPECT_EQ(tt::ReadFileBytes(path).substr(0, std::strlen(c.magic)), c.magic);
    } else {
      EXPECT_FALSE(Exists(path));
    }
  }
  // Formats that are read only, or not at all, and missing arguments.
  for (int format : {TIV_FMT_PSD, TIV_FMT_PCD, TIV_FMT_WMF, TIV_FMT_EMF, TIV_FMT_NEF, 3, 1 << 20}) {
    // The extension names no format, so the outcome rests on the id that is passed.
    const std::string path = dir + "/ro.img";
    EXPECT_EQ(TivSaveFile(src.get(), Name(path), format, nullptr), -1) << format;
    EXPECT_FALSE(Exists(path));
  }
  // Each of these calls lacks just one thing: where the image is missing the name still gives a
  // format, and where the name is missing the id does. The refusal therefore comes from the
  // missing argument and not from an unknown format.
  EXPECT_EQ(TivSaveFile(0, Name(dir + "/n.bmp"), 0, nullptr), -1);
  EXPECT_EQ(TivSaveFile(src.get(), nullptr, 2, nullptr), -1);
  EXPECT_EQ(TivSaveFileAsImage(0, Name(dir + "/n.bmp"), 0, nullptr), -1);
  EXPECT_FALSE(Exists(dir + "/n.bmp"));
}

// ---- GIF --------------------------------------------------------------------

TEST_F(SaveTest, GifDefaultsAndConversions) {
  const std::string dir = tt::TempDir();
  OwnedHandle colour(Source(24)), palette(Source(8)), four(Source(4)), mono(Source(1));
  struct Case {
    const char *label;
    MOXHANDLE src;
    bool record;
    int depth, palette, dither;
    MOXHANDLE (*expect)(MOXHANDLE, int, int);  // null: written as it is
    int result;
  } cases[] = {
      // Without a record: adaptive palette with error diffusion.
      {"24 no record", colour.get(), false, 0, 0, 0, tiv::Reduce24To8, 0},
      {"8 no record", palette.get(), false, 0, 0, 0, nullptr, 0},
      {"4 no record", four.get(), false, 0, 0, 0, nullptr, -1},  // T = S = 4 needs 24 bits
      {"1 no record", mono.get(), false, 0, 0, 0, nullptr, -1},  // T = 8 from 1 bit
      {"24 to 4 standard", colour.get(), true, 4, 1, 2, tiv::Reduce24To4, 0},
      {"24 to 8 cube", colour.get(), true, 8, 2, 0, tiv::Reduce24To8, 0},
      {"24 at 24", colour.get(), true, 24, 0, 1, nullptr, -1},
      {"8 to 4", palette.get(), true, 4, 0, 1, nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // c is a reference into the array, so subtracting the array start gives the case number, and
    // each case gets its own file.
    const std::string path = dir + "/g" + std::to_string(&c - cases) + ".gif";
    SaveOptions o = Options(c.depth, c.palette, c.dither);
    // The options are built for every row, but rows without a record pass null, and then the zeros
    // in their depth, palette and dither columns play no part.
    EXPECT_EQ(TivSaveFile(c.src, Name(path), 0, c.record ? &o : nullptr), c.result);
    if (c.result != 0) {
      EXPECT_FALSE(Exists(path));
      continue;
    }
    OwnedHandle back(TivLoadGifFile(path.c_str(), 1));
    ASSERT_TRUE(back);
    // For rows without a record the reference uses palette 0 and dither 1, the defaults being
    // tested. If the row names no conversion, want stays empty and the source itself is the
    // reference, without being owned twice.
    OwnedHandle want(c.expect ? c.expect(c.src, c.record ? c.palette : 0, c.record ? c.dither : 1) : 0);
    const MOXHANDLE ref = want ? want.get() : c.src;
    // Only colours are compared, not depths, so the test does not depend on the depth the GIF
    // reader chooses for a 4-bit result.
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 11; ++x) ASSERT_EQ(tt::DibColor(back.get(), x, y), tt::DibColor(ref, x, y)) << x << "," << y;
  }
  // The simplified save to a GIF name uses the GIF defaults, whatever its case.
  ASSERT_EQ(ImgSaveFile(colour.get(), (dir + "/OUT.GIF").c_str()), 1);
  // The reference passes the id and a null record, which fixes format and defaults. Identical
  // bytes then show that the simplified save arrived at the same settings from the upper-case
  // extension.
  ASSERT_EQ(TivSaveFile(colour.get(), Name(dir + "/ref.gif"), TIV_FMT_GIF, nullptr), 0);
  EXPECT_EQ(tt::ReadFileBytes(dir + "/OUT.GIF"), tt::ReadFileBytes(dir + "/ref.gif"));

  // Layered: a 24-bit record goes to 8 bits; a target of 24 counts as 8.
  MOXHANDLE rec = tiv::BuildLayeredImage(Source(24));
  ASSERT_EQ(TivSaveFileAsImage(rec, Name(dir + "/l.gif"), 0, nullptr), 0);
  // Palette 0 and dither 1 equal the defaults, so only the depth differs from a save without a
  // record and the two files must match byte for byte. The same depth of 24 is refused above when
  // a plain DIB is saved to GIF.
  SaveOptions at24 = Options(24, 0, 1);
  ASSERT_EQ(TivSaveFileAsImage(rec, Name(dir + "/l24.gif"), 0, &at24), 0);
  EXPECT_EQ(tt::ReadFileBytes(dir + "/l.gif"), tt::ReadFileBytes(dir + "/ref.gif"));
  EXPECT_EQ(tt::ReadFileBytes(dir + "/l24.gif"), tt::ReadFileBytes(dir + "/ref.gif"));
  tiv::DestroyLayeredImage(rec);
}

// ---- layered saves ------------------------------------------------------------

// A one-layer record around a copy of a 24-bit source.
MOXHANDLE OneLayer(int bits = 24) {
  // The grey pattern peaks at 10 * 20 + 5 = 205 and so fits a byte without wrapping. Any depth
  // other than 8 falls back to the 24-bit source.
  MOXHANDLE dib = bits == 8 ? tt::MakeDib(11, 6, 8, GreyTable(), [](int x, int y) { return x * 20 + y; }) : Source(24);
  MOXHANDLE rec = tiv::BuildLayeredImage(dib);
  // On success the record holds the DIB and frees it when destroyed. On failure nobody else owns
  // it, so it is freed here.
  if (!rec) MoxMemFree(dib);
  return rec;
}

// Runs f on the record in place while it is locked. The lock is not checked, so the handle must be
// a valid record.
template <class F>
void Edit(MOXHANDLE record, F f) {
  HandleLock lk(record);
  f(*lk.as<LayeredImage>());
}

// Returns a copy of the structure, but the image and mask handles in it still belong to the
// record. They must not be freed through the copy, nor used once the record is destroyed.
LayeredImage Read(MOXHANDLE record) {
  LayeredImage r{};
  HandleLock lk(record);
  std::memcpy(&r, lk.get(), sizeof r);
  return r;
}

// With LZW switched off GIF is gone from the table and its codec refuses,
// whether the id comes from the name or from the caller.
TEST_F(SaveTest, LzwOffRefusesGifBothWays) {
  const std::string dir = tt::TempDir();
  OwnedHandle palette(Source(8));
  // Written while GIF is still enabled, so a valid file exists and the failed opens below can only
  // come from the switch.
  ASSERT_EQ(TivSaveFile(palette.get(), Name(dir + "/before.gif"), 0, nullptr), 0);
  // The switch changes state shared by the whole process. Up to the reset below the checks are
  // EXPECT and not ASSERT, so a failing one cannot leave the test early with GIF still off for the
  // tests that follow.
  TivDisableLzw(1);
  EXPECT_EQ(TivOpenFile(Name(dir + "/before.gif"), 0, nullptr), 0u);
  EXPECT_EQ(TivOpenFileThumbnail(Name(dir + "/before.gif"), 10, 10, 0, 0), 0u);
  // The first save leads to GIF through its extension, the second through the id while the
  // extension says nothing.
  EXPECT_EQ(TivSaveFile(palette.get(), Name(dir + "/a.gif"), 0, nullptr), -1);
  EXPECT_EQ(TivSaveFile(palette.get(), Name(dir + "/b.img"), TIV_FMT_GIF, nullptr), -1);
  MOXHANDLE rec = OneLayer();
  EXPECT_EQ(TivSaveFileAsImage(rec, Name(dir + "/c.img"), TIV_FMT_GIF, nullptr), -1);
  tiv::DestroyLayeredImage(rec);
  tiv_test::ResetFormatTable();
  for (const char *file : {"/a.gif", "/b.img", "/c.img"}) EXPECT_FALSE(Exists(dir + file)) << file;
}

TEST_F(SaveTest, SingleLayerPassesThroughOtherwiseFlattened) {
  const std::string dir = tt::TempDir();
  struct Case {
    const char *label;
    void (*edit)(LayeredImage &);
    bool single;
    int result = 0;
  } cases[] = {
      {"plain", [](LayeredImage &) {}, true},
      {"opacity 50", [](LayeredImage &r) { r.layers[0].opacity = 50; }, false},
      {"moved", [](LayeredImage &r) { r.layers[0].x = 1; }, false},
      {"hidden", [](LayeredImage &r) { r.layers[0].visible = 0; }, false},
      {"mask-only kind", [](LayeredImage &r) { r.layers[0].kind = 1; }, false, -1},  // nothing to flatten
      {"canvas wider", [](LayeredImage &r) { r.width += 1; }, false},
      {"one mask byte 254",
       [](LayeredImage &r) {
         // One mask byte just below 255 is enough to rule out the pass-through, so the check has
         // to look at the mask's contents and not merely at whether a mask exists.
         HandleLock m(r.layers[0].mask);
         tiv::DibPixels(m.get())[3] = 254;
       },
       false},
      {"no layers", [](LayeredImage &r) { r.layerCount = 0; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    MOXHANDLE rec = OneLayer();
    ASSERT_NE(rec, 0u);
    Edit(rec, c.edit);
    // Taken after the edit, since the save has to preserve the edited state.
    const LayeredImage before = Read(rec);
    const std::string imageBefore = Bytes(before.layers[0].image);
    const MOXHANDLE single = tiv::SingleLayerImage(rec);
    // The result is the handle stored in the layer and not a copy, so whoever receives it must not
    // free it.
    EXPECT_EQ(single, c.single ? before.layers[0].image : 0u);

    // Counted right before the save and compared right after, so the record's own handles cancel
    // out and a leaked flattened image would show as a difference.
    const long live = tiv_test::LiveHandles();
    const std::string path = dir + "/l" + std::to_string(&c - cases) + ".bmp";
    EXPECT_EQ(TivSaveFileAsImage(rec, Name(path), 0, nullptr), c.result);
    EXPECT_EQ(tiv_test::LiveHandles(), live);
    // Also tried after a refused save: no readable file can exist then, so the handle has to be
    // null.
    OwnedHandle back(ImgReadDib(0, path.c_str()));
    if (c.result != 0) {
      EXPECT_FALSE(back);
    } else if (c.single) {
      EXPECT_EQ(SameImage(back.get(), before.layers[0].image), "");
    } else {
      // Flattened again independently of the save. For the record with no layers this is still an
      // image, which is why that case succeeds while the mask-only layer is refused.
      OwnedHandle flat(tiv::FlattenLayeredImage(rec));
      EXPECT_EQ(SameImage(back.get(), flat.get()), "");
    }
    // The record and its images are untouched.
    const LayeredImage after = Read(rec);
    // The raw comparison includes the handles, so an image swapped for an equal copy would be
    // noticed as well.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(Bytes(before.layers[0].image), imageBefore);
    Edit(rec, [](LayeredImage &r) { r.layerCount = 1; });  // so that every handle goes
    tiv::DestroyLayeredImage(rec);
  }
}

TEST_F(SaveTest, LayeredDepthsAndTargets) {
  const std::string dir = tt::TempDir();
  // A 16-bit-sample record: 48 bits, two layers.
  const int w = 5, h = 3;
  MOXHANDLE deep = 0;
  {
    // Five pixels of 6 bytes make 30 bytes, padded to a 32-byte row. Three rows take 96 bytes, and
    // with the 40-byte header the block is 136 bytes long.
    const uint32_t row = tiv::DibRowSizeUnchecked(w, 48);
    OwnedHandle dib(MoxMemAlloc(0x42, 40 + row * h));
    {
      HandleLock lk(dib.get());
      auto *bi = lk.header();
      *bi = TivBitmapInfoHeader{40, w, h, 1, 48, 0, row * h, 3780, 3780, 0, 0};
      // The factor makes neighbouring bytes differ, so the two bytes of a 16-bit sample are not
      // equal. Values wrap at 256: the last byte, i = 95, is 1235 and is stored as 211.
      for (uint32_t i = 0; i < row * h; ++i) lk.bytes()[40 + i] = static_cast<uint8_t>(i * 13);
    }
    // Splitting a 48-bit image creates new layer images, so the record does not take over the
    // source and dib still frees it at the end of this block. A 24-bit image would be held by the
    // record itself.
    deep = tiv::BuildLayeredImage(dib.get());
  }
  ASSERT_NE(deep, 0u);
  ASSERT_EQ(Read(deep).layerCount, 2);
  EXPECT_EQ(TivSaveFileAsImage(deep, Name(dir + "/deep.bmp"), 0, nullptr), -1);  // T = 48
  EXPECT_FALSE(Exists(dir + "/deep.bmp"));
  EXPECT_EQ(TivSaveFileAsImage(deep, Name(dir + "/deep.gif"), 0, nullptr), -1);
  EXPECT_FALSE(Exists(dir + "/deep.gif"));
  // JPEG renders the two layers itself.
  ASSERT_EQ(TivSaveFileAsImage(deep, Name(dir + "/deep.jpg"), 0, nullptr), 0);
  // 90 is the quality used when no record is given, so the reference needs it spelled out to
  // match.
  ASSERT_EQ(tiv::DumpJpgFileAsImage((dir + "/ref.jpg").c_str(), deep, 90, 0), 0);
  EXPECT_EQ(tt::ReadFileBytes(dir + "/deep.jpg"), tt::ReadFileBytes(dir + "/ref.jpg"));
  ASSERT_EQ(TivSaveFileAsImage(deep, Name(dir + "/deep.png"), 0, nullptr), 0);
  {
    // PNG gets the flattened 24-bit image, so the same record that BMP and GIF refuse can be saved
    // here.
    OwnedHandle back(TivLoadPngFile((dir + "/deep.png").c_str()));
    OwnedHandle flat(tiv::FlattenLayeredImage(deep));
    EXPECT_EQ(SameImage(back.get(), flat.get()), "");
    EXPECT_EQ(tt::GetInfo(back.get()).bits, 24);
  }
  tiv::DestroyLayeredImage(deep);

  // Grey records stay 8-bit; a record's target depth comes from word 3.
  MOXHANDLE grey = OneLayer(8);
  ASSERT_EQ(TivSaveFileAsImage(grey, Name(dir + "/g.bmp"), 0, nullptr), 0);
  {
    OwnedHandle back(ImgReadDib(0, (dir + "/g.bmp").c_str()));
    EXPECT_EQ(SameImage(back.get(), Read(grey).layers[0].image), "");
  }
  // One record suits three targets differently: unchanged at its own 8 bits, reduced at 1, refused
  // at 4.
  SaveOptions mono = Options(1, 0, 0);
  ASSERT_EQ(TivSaveFileAsImage(grey, Name(dir + "/m.bmp"), 0, &mono), 0);
  {
    OwnedHandle back(ImgReadDib(0, (dir + "/m.bmp").c_str()));
    // The layer's handle is borrowed from the record, which stays alive until the end of the test.
    // Only the reduced image is owned here.
    OwnedHandle want(tiv::Reduce8To1(Read(grey).layers[0].image, 0));
    EXPECT_EQ(SameImage(back.get(), want.get()), "");
  }
  SaveOptions four = Options(4, 1, 0);
  EXPECT_EQ(TivSaveFileAsImage(grey, Name(dir + "/f.bmp"), 0, &four), -1);  // 4 bits need 24
  tiv::DestroyLayeredImage(grey);
}

// JPEG writes a plain single layer directly and renders anything else in
// bands; both must give the bytes of the JPEG writer's own entry.
TEST_F(SaveTest, LayeredJpegDirectOrRendered) {
  const std::string dir = tt::TempDir();
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "single layer" : "opacity 70");
    MOXHANDLE rec = OneLayer();
    // Any opacity below 100 is enough to keep the layer from being written directly.
    if (!plain) Edit(rec, [](LayeredImage &r) { r.layers[0].opacity = 70; });
    SaveOptions o = Options(0, 0, 0);
    // Differs from the default of 90, so the files match only if word 0 really reaches the JPEG
    // writer.
    o.word[0] = 55;
    const long live = tiv_test::LiveHandles();
    ASSERT_EQ(TivSaveFileAsImage(rec, Name(dir + "/a.jpg"), 0, &o), 0);
    EXPECT_EQ(tiv_test::LiveHandles(), live);
    const std::string ref = dir + "/ref.jpg";
    // Each path has its own reference: the plain record is compared with a save of its layer's
    // DIB, the blended one with the writer's rendering of the full record.
    if (plain)
      ASSERT_EQ(TivDumpJpgFile(ref.c_str(), Read(rec).layers[0].image, 55, 0), 0);
    else
      ASSERT_EQ(tiv::DumpJpgFileAsImage(ref.c_str(), rec, 55, 0), 0);
    EXPECT_EQ(tt::ReadFileBytes(dir + "/a.jpg"), tt::ReadFileBytes(ref));
    tiv::DestroyLayeredImage(rec);
  }
}

// Impossible layer counts are refused, but a layer lying partly or wholly outside the canvas is
// not damage: it is clipped, and the save succeeds even if nothing of it is visible.
TEST_F(SaveTest, DamagedRecordsGiveCodesAndLeakNothing) {
  const std::string dir = tt::TempDir();
  struct Case {
    const char *label;
    void (*edit)(LayeredImage &);
    int result;
  } cases[] = {
      {"101 layers", [](LayeredImage &r) { r.layerCount = 101; }, -1},
      {"negative count", [](LayeredImage &r) { r.layerCount = -3; }, -1},
      {"layer outside the canvas", [](LayeredImage &r) { r.layers[0].x = 1000; }, 0},
      {"layer half outside", [](LayeredImage &r) { r.layers[0].y = -2; }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    MOXHANDLE rec = OneLayer();
    Edit(rec, c.edit);
    const long live = tiv_test::LiveHandles();
    // BMP and PNG both run on the same record, and the handle count is compared after the pair, so
    // a leak on either path is caught.
    EXPECT_EQ(TivSaveFileAsImage(rec, Name(dir + "/bad.bmp"), 0, nullptr), c.result);
    EXPECT_EQ(TivSaveFileAsImage(rec, Name(dir + "/bad.png"), 0, nullptr), c.result);
    EXPECT_EQ(tiv_test::LiveHandles(), live);
    // The true count goes back in before the record is destroyed. Otherwise the cleanup would work
    // from a count of 101 or -3 instead of the one layer that exists.
    Edit(rec, [](LayeredImage &r) { r.layerCount = 1; });
    tiv::DestroyLayeredImage(rec);
  }
  // A block too small for a record.
  OwnedHandle small(MoxMemAlloc(0x42, 64));
  EXPECT_EQ(TivSaveFileAsImage(small.get(), Name(dir + "/s.bmp"), 0, nullptr), -1);
}

// ---- saving a DIB through a layered writer ------------------------------------

struct WriterSeen {
  // What the fake writer saw. It lives at file scope because the writer is passed as a plain
  // function pointer, which cannot carry test state. The result field goes the other way: the test
  // sets it and the writer returns it.
  int calls = 0, layers = 0, quality = 0;
  MOXHANDLE image0 = 0, image1 = 0;
  int result = 0;
} g_writer;

// Stores handle values for later comparison only. It frees nothing, since the record and its
// images belong to the function that calls the writer.
int TIV_CALL FakeLayeredWriter(const char *, MOXHANDLE record, int quality) {
  ++g_writer.calls;
  g_writer.quality = quality;
  LayeredImage r = Read(record);
  g_writer.layers = r.layerCount;
  g_writer.image0 = r.layers[0].image;
  g_writer.image1 = r.layers[1].image;
  return g_writer.result;
}

// Makes a 4 by 3 image of 16-bit samples with its resolution set to 0. At 48 bits a row takes 24
// bytes and the block 40 + 72 = 112. At 16 bits room for 256 palette entries follows the header,
// so the block is 40 + 1024 + 24 = 1088 bytes.
MOXHANDLE DeepDib(int bits) {
  const int w = 4, h = 3;
  const uint32_t entries = bits == 16 ? 256 : 0;
  const uint32_t row = tiv::DibRowSizeUnchecked(w, bits);
  MOXHANDLE dib = MoxMemAlloc(0x42, 40 + 4 * entries + row * h);
  HandleLock lk(dib);
  *lk.header() = TivBitmapInfoHeader{40, w, h, 1, static_cast<uint16_t>(bits), 0, row * h, 0, 0, entries, entries};
  return dib;
}

// The two kinds of record need different cleanup. Where the caller's DIB is itself the layer, it
// has to survive the record; where the image was split, the two new images have to go with it. The
// handle count and the final lock check both directions.
TEST_F(SaveTest, DibThroughLayeredWriterFreesOnlyWhatItMade) {
  struct Case {
    const char *label;
    MOXHANDLE (*make)();
    int layers;
    bool lent;  // the record holds the caller's DIB
  } cases[] = {
      {"24-bit", [] { return Source(24); }, 1, true},
      {"8-bit grey", [] { return tt::MakeDib(4, 3, 8, GreyTable(), [](int x, int) { return x; }); }, 1, true},
      {"48-bit", [] { return DeepDib(48); }, 2, false},
      {"16-bit grey", [] { return DeepDib(16); }, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    OwnedHandle dib(c.make());
    const long live = tiv_test::LiveHandles();
    // Cleared for each case, so that the call count of 1 applies to this save alone.
    g_writer = WriterSeen{};
    // The fake fails on purpose: cleanup has to happen on the error path too, and the code has to
    // come back unchanged.
    g_writer.result = -3;
    tiv::SaveArgs args;
    args.fileName = "unused.klf";
    args.quality = 77;
    EXPECT_EQ(tiv::SaveDibAsLayers(args, dib.get(), FakeLayeredWriter), -3);  // the writer's code
    EXPECT_EQ(g_writer.calls, 1);
    EXPECT_EQ(g_writer.quality, 77);
    EXPECT_EQ(g_writer.layers, c.layers);
    // Comparing handles, not contents, tells whether the layer is the caller's DIB or a new image.
    EXPECT_EQ(g_writer.image0 == dib.get(), c.lent);
    // The split images went with the record; the caller's DIB is still there.
    EXPECT_EQ(tiv_test::LiveHandles(), live);
    HandleLock lk(dib.get());
    ASSERT_TRUE(lk);
    // The missing resolution is filled in on the caller's DIB, even where the record holds split
    // images instead. 7874 pixels per metre is about 200 per inch.
    EXPECT_EQ(lk.header()->biXPelsPerMeter, 7874);  // a record needs a resolution
  }
}

TEST_F(SaveTest, KlfKeepsLayersAndTheCallersImage) {
  const std::string dir = tt::TempDir();
  SaveOptions lossless = Options(0, 0, 0);
  lossless.word[0] = 100;  // layer images stored as BMP
  struct Case {
    const char *label;
    MOXHANDLE (*make)();
    int layers;
  } cases[] = {
      {"24-bit", [] { return Source(24); }, 1},
      {"48-bit", [] { return DeepDib(48); }, 2},
      {"16-bit grey", [] { return DeepDib(16); }, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    OwnedHandle dib(c.make());
    const long live = tiv_test::LiveHandles();
    const std::string path = dir + "/d.klf";
    ASSERT_EQ(TivSaveFile(dib.get(), Name(path), 0, &lossless), 0);
    EXPECT_EQ(tiv_test::LiveHandles(), live) << "the record's own images were leaked";
    ASSERT_NE(tt::GetInfo(dib.get()).width, 0);  // still the caller's
    MOXHANDLE back = TivOpenFileAsImage(Name(path), 0, nullptr);
    ASSERT_NE(back, 0u);
    LayeredImage rec = Read(back);
    EXPECT_EQ(rec.layerCount, c.layers);
    // Only the one-layer record holds an image that can be compared with the source directly; a
    // 48-bit source comes back as two split images.
    if (c.layers == 1) { EXPECT_EQ(SameImage(rec.layers[0].image, dib.get()), ""); }
    tiv::DestroyLayeredImage(back);
  }
  // A record goes to the KLF writer as it is.
  MOXHANDLE rec = OneLayer();
  Edit(rec, [](LayeredImage &r) { r.layers[0].opacity = 30; });
  ASSERT_EQ(TivSaveFileAsImage(rec, Name(dir + "/r.klf"), 0, &lossless), 0);
  MOXHANDLE back = TivOpenFileAsImage(Name(dir + "/r.klf"), 0, nullptr);
  ASSERT_NE(back, 0u);
  // An opacity of 30 surviving the round trip shows that the record was stored as layers.
  // Flattening would have blended it into the pixels.
  EXPECT_EQ(Read(back).layers[0].opacity, 30);
  EXPECT_EQ(SameImage(Read(back).layers[0].image, Read(rec).layers[0].image), "");
  tiv::DestroyLayeredImage(back);
  tiv::DestroyLayeredImage(rec);
}

// A coloured 8-bit image is stored in colour and comes back in colour by
// every reading route; a grey one stays an 8-bit record.
TEST_F(SaveTest, KlfKeepsThePaletteImagesColours) {
  const std::string dir = tt::TempDir();
  // Four flat quarters of saturated colours, so that JPEG keeps them closely.
  const int w = 32, h = 32;
  // The index is the column half plus twice the row half, so (20, 5) gives 1 and (20, 20) gives 3.
  // Four palette entries are enough for the four quarters.
  auto quarters = [&] {
    return tt::MakeDib(w, h, 8, {0xE01010, 0x10C020, 0x2020E0, 0xF0E020},
                       [](int x, int y) { return static_cast<uint32_t>(x / 16 + 2 * (y / 16)); });
  };
  OwnedHandle colour(quarters());
  // Guards the premise: if the image were classified as grey, the test would no longer exercise
  // the colour path.
  ASSERT_EQ(tiv::ClassifyDib(colour.get()), tiv::kDibColor8);
  // The palette image is expected back as 24-bit, so its expanded form is the reference for each
  // reading route.
  OwnedHandle wide(tiv::Expand8To24(colour.get()));
  // Quality 100 stores the layers as BMP and must be exact; 90 goes through JPEG and is compared
  // with a tolerance.
  for (int quality : {100, 90}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    SaveOptions o = Options(0, 0, 0);
    o.word[0] = quality;
    const std::string path = dir + "/c" + std::to_string(quality) + ".klf";
    ASSERT_EQ(TivSaveFile(colour.get(), Name(path), 0, &o), 0);
    OwnedHandle flat(TivLoadKlfFile(path.c_str(), 0xFFFFFF)), opened(TivOpenFile(Name(path), 0, nullptr));
    MOXHANDLE record = TivOpenFileAsImage(Name(path), 0, nullptr);
    ASSERT_TRUE(flat.get() && opened.get() && record);
    EXPECT_EQ(Read(record).bitCount, 24u);
    // The third handle is the record's own layer, borrowed for the loop, so the record may only be
    // destroyed after it.
    for (MOXHANDLE back : {flat.get(), opened.get(), Read(record).layers[0].image}) {
      ASSERT_EQ(tt::GetInfo(back).bits, 24);
      if (quality == 100) {
        EXPECT_EQ(SameImage(back, wide.get()), "");
        continue;
      }
      // JPEG: the middle of each quarter keeps its colour closely (a grey
      // rendering would be far off); edges bleed through chroma smoothing.
      for (int q = 0; q < 4; ++q) {
        // Samples the centre of each quarter, 8 pixels from the nearest border: quarter 3 is read
        // at (24, 24).
        const int x = 16 * (q % 2) + 8, y = 16 * (q / 2) + 8;
        const uint32_t a = tt::DibColor(back, x, y), b = tt::DibColor(wide.get(), x, y);
        // Shifts of 0, 8 and 16 pick out blue, green and red. A tolerance of 12 is narrow enough
        // to expose lost colour: 0xE01010 has red 224, while its grey rendering would be about 78
        // in each channel.
        for (int k = 0; k < 24; k += 8)
          EXPECT_NEAR(static_cast<int>((a >> k) & 255), static_cast<int>((b >> k) & 255), 12) << q << " " << k;
      }
    }
    tiv::DestroyLayeredImage(record);
  }
  // An 8-bit record whose layer carries a coloured palette (as files written
  // from palette images before hold) is read as a 24-bit record.
  {
    // Building the record directly keeps the palette image at 8 bits, and writing it with the
    // record function below skips the widening that a save of the plain DIB performs. That yields
    // a file with a coloured palette inside an 8-bit record.
    MOXHANDLE old = tiv::BuildLayeredImage(quarters());
    ASSERT_NE(old, 0u);
    ASSERT_EQ(Read(old).bitCount, 8u);
    ASSERT_EQ(TivDumpKlfFileAsImage((dir + "/old.klf").c_str(), old, 100), 0);
    tiv::DestroyLayeredImage(old);
    OwnedHandle flat(TivLoadKlfFile((dir + "/old.klf").c_str(), 0xFFFFFF));
    MOXHANDLE record = TivOpenFileAsImage(Name(dir + "/old.klf"), 0, nullptr);
    ASSERT_TRUE(flat.get() && record);
    EXPECT_EQ(Read(record).bitCount, 24u);
    EXPECT_EQ(SameImage(flat.get(), wide.get()), "");
    EXPECT_EQ(SameImage(Read(record).layers[0].image, wide.get()), "");
    tiv::DestroyLayeredImage(record);
  }
  OwnedHandle grey(tt::MakeDib(11, 6, 8, GreyTable(), [](int x, int y) { return static_cast<uint32_t>(x * 20 + y); }));
  SaveOptions lossless = Options(0, 0, 0);
  lossless.word[0] = 100;
  ASSERT_EQ(TivSaveFile(grey.get(), Name(dir + "/g.klf"), 0, &lossless), 0);
  MOXHANDLE record = TivOpenFileAsImage(Name(dir + "/g.klf"), 0, nullptr);
  ASSERT_NE(record, 0u);
  // Shows that the widening depends on the colours and not on the depth: the grey palette image
  // keeps its 8 bits.
  EXPECT_EQ(Read(record).bitCount, 8u);
  EXPECT_EQ(SameImage(Read(record).layers[0].image, grey.get()), "");
  tiv::DestroyLayeredImage(record);
}

// A record whose layers the embedded writers refuse is refused before
// anything is written: no file is created, an existing one is kept, and the
// stream form writes nothing.
TEST_F(SaveTest, RefusedKlfSavesWriteNothing) {
  const std::string dir = tt::TempDir();
  OwnedHandle colour(Source(8));
  MOXHANDLE rec = OneLayer();
  // The old image is freed before its handle is overwritten, and release() passes the new one to
  // the record. Each image thus has one owner, and destroying the record frees the replacement.
  Edit(rec, [&](LayeredImage &r) {
    MoxMemFree(r.layers[0].image);
    r.layers[0].image = colour.release();  // a palette image JPEG cannot take
  });
  const std::string fresh = dir + "/none.klf", kept = dir + "/kept.klf";
  // Text that is not an image makes it obvious if the refused save truncated or replaced the file.
  tt::WriteFileBytes(kept, "keep me");
  for (const std::string &path : {fresh, kept}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(TivDumpKlfFileAsImage(path.c_str(), rec, 90), TIV_ERR_FILE);
    // Without a record the quality is 90, so this goes through the same JPEG refusal as the direct
    // call above it, and the dispatch has to hand the writer's code on unchanged.
    EXPECT_EQ(TivSaveFileAsImage(rec, Name(path), 0, nullptr), TIV_ERR_FILE);
  }
  EXPECT_FALSE(Exists(fresh));
  EXPECT_EQ(tt::ReadFileBytes(kept), "keep me");
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(TivDumpKlfAsImage(f, rec, 90), TIV_ERR_FILE);
  // The position is still at the start, so not even a header was written before the refusal.
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
  // The same record is written at quality 100 (BMP takes any palette).
  EXPECT_EQ(TivDumpKlfFileAsImage(fresh.c_str(), rec, 100), 0);
  tiv::DestroyLayeredImage(rec);
}

// ---- ownership across every writer ----------------------------------------------

// Every byte of a record and of the images it points at.
std::string RecordBytes(MOXHANDLE record) {
  std::string all = Bytes(record);
  const LayeredImage r = Read(record);
  // Bounded by the slot count as well as by the layer count, so a damaged count cannot read past
  // the array. A missing image or mask adds an empty string.
  for (int i = 0; i < r.layerCount && i < TIV_LAYER_SLOTS; ++i)
    all += Bytes(r.layers[i].image) + Bytes(r.layers[i].mask);
  return all;
}

TEST_F(SaveTest, CallersImagesAndRecordsStayAsTheyWere) {
  const std::string dir = tt::TempDir();
  // A resolution of its own, so that building a record around a DIB has
  // nothing to fill in.
  auto withResolution = [](int bits) {
    std::vector<uint32_t> table = bits == 24 ? std::vector<uint32_t>{} : ColourTable(1 << bits);
    // For 24 bits the limit clears the top byte; for palette images it keeps the index inside the
    // table. At 8 bits the pixel (1, 0) is 0x0A0B0C modulo 256, which is 12.
    const uint32_t mod = bits == 24 ? 0x1000000u : 1u << bits;
    return tt::MakeDib(11, 6, bits, table, [mod](int x, int y) { return (x * 0x0A0B0Cu + y * 3) % mod; }, 3780);
  };
  OwnedHandle sources[] = {OwnedHandle(withResolution(24)), OwnedHandle(withResolution(8)),
                           OwnedHandle(withResolution(1))};
  const char *files[] = {"o.bmp", "o.gif", "o.jpg", "o.png", "o.klf"};
  SaveOptions lossy = Options(8, 0, 1);
  // There are 60 saves: three DIBs and three records, each with five files and with or without
  // options. The final check demands at least 41 successes, so the loops cannot pass merely
  // because nearly everything was refused.
  int saved = 0;
  for (OwnedHandle &src : sources) {
    const std::string before = Bytes(src.get());
    for (const char *file : files)
      for (SaveOptions *o : {static_cast<SaveOptions *>(nullptr), &lossy}) {
        SCOPED_TRACE(std::string(file) + " bits " + std::to_string(tt::GetInfo(src.get()).bits) + (o ? " record" : ""));
        const long live = tiv_test::LiveHandles();
        // The result is counted and not asserted, because some pairs are rightly refused, such as
        // a 1-bit image to GIF. The source must be unchanged and nothing leaked either way.
        saved += TivSaveFile(src.get(), Name(dir + "/" + file), 0, o) == 0;
        EXPECT_EQ(tiv_test::LiveHandles(), live);
        EXPECT_EQ(Bytes(src.get()), before);
      }
  }
  // Layered: a plain single layer (handed to the writer itself), a blended
  // one (flattened) and a two-layer record.
  for (int variant = 0; variant < 3; ++variant) {
    MOXHANDLE rec = OneLayer();
    if (variant == 1) Edit(rec, [](LayeredImage &r) { r.layers[0].opacity = 50; });
    if (variant == 2) {
      // Builds the second layer by taking it from another complete record, which supplies both its
      // image and its mask.
      OwnedHandle second(tiv::BuildLayeredImage(withResolution(24)));
      Edit(rec, [&](LayeredImage &r) {
        HandleLock other(second.get());
        // Copying the slot copies its handles, so for a moment both records refer to the same
        // image and mask. Setting the donor's count to 0 below ends that; without it they would be
        // freed twice.
        r.layers[1] = other.as<LayeredImage>()->layers[0];
        r.layers[1].x = 3;
        r.layerCount = 2;
        other.as<LayeredImage>()->layerCount = 0;  // its layer moved over
      });
      // The donor is handed to the record's own destroy function and released from its owner
      // first, so that the block is freed once.
      tiv::DestroyLayeredImage(second.release());
    }
    const std::string before = RecordBytes(rec);
    for (const char *file : files)
      for (SaveOptions *o : {static_cast<SaveOptions *>(nullptr), &lossy}) {
        SCOPED_TRACE(std::string(file) + " layered " + std::to_string(variant) + (o ? " record" : ""));
        const long live = tiv_test::LiveHandles();
        saved += TivSaveFileAsImage(rec, Name(dir + "/" + file), 0, o) == 0;
        EXPECT_EQ(tiv_test::LiveHandles(), live);
        EXPECT_EQ(RecordBytes(rec), before);
      }
    tiv::DestroyLayeredImage(rec);
  }
  EXPECT_GT(saved, 40);  // most of these saves write a file
}

// ---- the simplified functions -------------------------------------------------

TEST_F(SaveTest, SimplifiedSaves) {
  const std::string dir = tt::TempDir();
  OwnedHandle colour(Source(24)), palette(Source(8));
  // The simplified functions return 1 for success and 0 for failure, the reverse of the Tiv
  // functions, where 0 means success.
  ASSERT_EQ(ImgSaveFile(colour.get(), (dir + "/c.bmp").c_str()), 1);
  ASSERT_EQ(ImgSaveFile(palette.get(), (dir + "/p.BMP").c_str()), 1);
  for (auto [file, src] : {std::pair{"/c.bmp", colour.get()}, std::pair{"/p.BMP", palette.get()}}) {
    OwnedHandle back(ImgReadDib(0, (dir + file).c_str()));
    EXPECT_EQ(SameImage(back.get(), src), "") << file;
  }
  // JPEG at the quality setting.
  ImgSetJpgQuality(40);
  ASSERT_EQ(ImgSaveFile(colour.get(), (dir + "/q.jpg").c_str()), 1);
  ASSERT_EQ(TivDumpJpgFile((dir + "/direct.jpg").c_str(), colour.get(), 40, 0), 0);
  // The quality setting is process-wide, so it is put back to 90 for the tests that follow.
  ImgSetJpgQuality(90);
  EXPECT_EQ(tt::ReadFileBytes(dir + "/q.jpg"), tt::ReadFileBytes(dir + "/direct.jpg"));

  EXPECT_EQ(ImgSaveFile(0, (dir + "/n.bmp").c_str()), 0);
  // There is no id argument here to supply a format, so a name without an extension is refused and
  // nothing is appended to it.
  EXPECT_EQ(ImgSaveFile(colour.get(), (dir + "/noext").c_str()), 0);
  EXPECT_FALSE(Exists(dir + "/noext.bmp"));

  ASSERT_EQ(ImgSaveDib((dir + "/s.bmp").c_str(), palette.get()), 1);
  OwnedHandle back(ImgReadDib(0, (dir + "/s.bmp").c_str()));
  EXPECT_EQ(SameImage(back.get(), palette.get()), "");
  EXPECT_EQ(ImgSaveDib((dir + "/z.bmp").c_str(), 0), 0);
}

// What a stand-in writer was handed.
struct WriteSeen {
  // Kept at file scope for the same reason as the fake layered writer's state. The name is stored
  // as its own string, so it can be compared after the save has returned.
  int calls = 0;
  std::string name;
  tiv::SaveArgs args;
} g_seen;

// Writes no file and reports 0, which the simplified save has to turn into 1.
int SeenWrite(const tiv::SaveArgs &a, MOXHANDLE) {
  ++g_seen.calls;
  g_seen.name = a.fileName;
  g_seen.args = a;
  return 0;
}

TEST_F(SaveTest, SimplifiedSaveFillsItsRecordFromTheSettings) {
  OwnedHandle colour(Source(24)), palette(Source(8));
  // Both settings differ from the defaults of 90 and 0, so the values the writer receives show
  // whether they came from the settings or from a save without a record.
  ImgSetJpgQuality(33);
  ImgSetCompressMode(1);
  struct Case {
    int id;
    tiv::SaveConversion conversion;
    const char *name;
    MOXHANDLE dib;
    bool record;  // the settings' record, else the defaults of a save without one
    int depth;
  } cases[] = {
      {TIV_FMT_JPEG, tiv::SaveConversion::kNone, "out.jpg", colour.get(), true, 24},
      {TIV_FMT_BMP, tiv::SaveConversion::kNone, "OUT.Bmp", palette.get(), true, 8},
      {TIV_FMT_GIF, tiv::SaveConversion::kGif, "OUT.GIF", palette.get(), false, 8},
      {TIV_FMT_PCX, tiv::SaveConversion::kNone, "out.PcX", colour.get(), false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the writer for this id with the recorder, while the conversion column keeps the
    // kind given in the table of cases.
    const tiv::CodecEntry stand{
        c.id, nullptr, nullptr, nullptr, tiv::ThumbScale::kNever, c.conversion, SeenWrite, nullptr, nullptr};
    tiv_test::OverrideCodec(&stand);
    g_seen = WriteSeen{};
    const int r = ImgSaveFile(c.dib, c.name);
    // Removed before the first assertion: stand is a local of this loop pass, and a failing ASSERT
    // would otherwise leave the override pointing at it.
    tiv_test::OverrideCodec(nullptr);
    ASSERT_EQ(r, 1);
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.name, c.name);
    const tiv::SaveArgs &a = g_seen.args;
    if (c.id == TIV_FMT_PCX) continue;  // the PCX writer takes no options
    EXPECT_EQ(a.haveRecord, c.record);
    EXPECT_EQ(a.depth, c.depth);
    // The GIF row shows the other side: it gets no record, so it sees 90, no compression, palette
    // 0 and dither 1 in spite of the settings made above.
    EXPECT_EQ(a.quality, c.record ? 33 : 90);
    EXPECT_EQ(a.compress, c.record ? 1 : 0);
    EXPECT_EQ(a.paletteKind, c.record ? 1 : 0);  // fixed palettes
    EXPECT_EQ(a.dither, c.record ? 0 : 1);       // no dithering
    EXPECT_EQ(a.interlace, 0);
    EXPECT_EQ(a.transparency, 0);
    EXPECT_EQ(a.transparentColour, 0u);
  }
  // Both settings outlive the test, so the defaults are restored for the others.
  ImgSetJpgQuality(90);
  ImgSetCompressMode(0);
}

// ---- fault injection --------------------------------------------------------

TEST_F(SaveTest, AllocationFailuresFreeEveryIntermediate) {
  const std::string dir = tt::TempDir();
  OwnedHandle src(Source(24)), deep(DeepDib(48));
  MOXHANDLE rec = OneLayer();
  Edit(rec, [](LayeredImage &r) { r.layers[0].opacity = 60; });  // flattened first
  // Compared once at the end, after all the failed runs, to show that none of them altered the
  // caller's image.
  const std::string srcBytes = Bytes(src.get());
  SaveOptions lossless = Options(0, 0, 0);
  lossless.word[0] = 100;
  struct Case {
    const char *label;
    MOXHANDLE image;  // a DIB, or the record for layered saves
    bool layered;
    const char *file;
    SaveOptions options;
  } cases[] = {
      {"24 to 8 adaptive", src.get(), false, "f.bmp", Options(8, 0, 1)},
      {"24 to 4 adaptive", src.get(), false, "f.bmp", Options(4, 0, 2)},
      {"24 to 1 dot diffusion", src.get(), false, "f.bmp", Options(1, 0, 2)},
      {"layered to 8 cube", rec, true, "f.bmp", Options(8, 1, 1)},
      {"layered to 24", rec, true, "f.bmp", Options(24, 0, 0)},
      {"layered to GIF", rec, true, "f.gif", Options(8, 0, 1)},
      {"48-bit DIB to KLF", deep.get(), false, "f.klf", lossless},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The first function performs one save, the second judges its result, knowing whether an
    // allocation was made to fail. The last has nothing to release, because a save returns a plain
    // code and not a handle.
    tt::WalkAllocationFailures(
        [&]() -> long {
          // Clears the error from the run before, so that a -4 found afterwards belongs to this
          // run.
          TivSetLastError(0);
          // A fresh buffer for each run, so no run depends on what an earlier one left in the
          // name.
          Name name(dir + "/" + c.file);
          return c.layered ? TivSaveFileAsImage(c.image, name, 0, &c.options)
                           : TivSaveFile(c.image, name, 0, &c.options);
        },
        [&](long r, bool injected) {
          // A failed allocation has to surface twice, as a non-zero result and as the last error.
          // A run in which nothing failed must succeed, which shows that the earlier failures left
          // nothing broken behind.
          if (injected) {
            EXPECT_NE(r, 0);
            EXPECT_EQ(TivGetLastError(), -4);
          } else {
            EXPECT_EQ(r, 0);
          }
        },
        [](long) {});
  }
  EXPECT_EQ(Bytes(src.get()), srcBytes);
  tiv::DestroyLayeredImage(rec);
}

}  // namespace
