// The open dispatch: the front (extensions, existence), normalisation, the
// thumbnail scaler, the layered result and the Photo CD path.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/codec_table.h"
#include "core/internal.h"
#include "dispatch/open.h"
#include "pixel/scale.h"
#include "layers/layered.h"
#include "pixel/dib.h"
#include "platform/modules.h"
#include "platform/windows.h"
#include "codecs/bmp.h"
#include "support/testing.h"

namespace {

using OpenTest = tt::LeakCheckedTest;
using tiv::HandleLock;
using tiv::OwnedHandle;

using Name = tt::NameBuffer;

// Spreads n greys evenly from 0 to 255, and multiplying by 0x010101 copies the level into all
// three colour bytes. With n = 16 the step is 17, so entry 1 is 0x111111 and entry 15 is 0xFFFFFF.
// The division by n - 1 requires n to be at least 2.
std::vector<uint32_t> GreyTable(int n) {
  std::vector<uint32_t> t;
  for (int i = 0; i < n; ++i) t.push_back(static_cast<uint32_t>(i * 255 / (n - 1)) * 0x010101u);
  return t;
}

// Entry 0 is 0x0000FF, pure blue, so this table can't pass for a grey ramp. The low byte 255 - i
// differs for every i up to 255, which makes all entries distinct, so a wrong palette index shows
// up as a wrong colour. Entry 1, for example, is 0x255BFE. n must not exceed 256.
std::vector<uint32_t> ColourTable(int n) {
  std::vector<uint32_t> t;
  for (int i = 0; i < n; ++i)
    t.push_back((static_cast<uint32_t>(i * 37 % 256) << 16) | ((i * 91 % 256) << 8) | (255 - i));
  return t;
}

// Writes a DIB as an uncompressed BMP file and frees it.
void WriteBmp(const std::string &path, MOXHANDLE dib, int mode = 0) {
  // Mode 0 is the default; ThumbnailsPerFormat passes 1 and 2 for its rle8 and rle4 files.
  // ASSERT_EQ returns from this helper only, so the calling test carries on after a failed write.
  ASSERT_EQ(TivDumpBmpFile(path.c_str(), dib, mode), 0) << path;
  MoxMemFree(dib);
}

// Takes over the DIB, so callers can pass a freshly made one without keeping its handle.
void WritePng(const std::string &path, MOXHANDLE dib) {
  ASSERT_EQ(TivDumpPngFile(path.c_str(), dib, 0, 0), 0) << path;
  MoxMemFree(dib);
}

// "" when both images show the same colours, else the first difference.
std::string SameColours(MOXHANDLE a, MOXHANDLE b) {
  // Compares resolved colours rather than stored pixel values, so a palette image and its 24-bit
  // expansion count as equal. The size check has to come first because the loops use the size of a
  // to index b. Returning text lets a failed EXPECT_EQ print the position.
  tt::DibInfo ia = tt::GetInfo(a), ib = tt::GetInfo(b);
  if (ia.width != ib.width || ia.height != ib.height) return "size differs";
  for (int y = 0; y < ia.height; ++y)
    for (int x = 0; x < ia.width; ++x)
      if (tt::DibColor(a, x, y) != tt::DibColor(b, x, y))
        return "pixel " + std::to_string(x) + "," + std::to_string(y);
  return "";
}

// Copies the record out so that its fields can be read after the lock is gone. A zero handle gives
// an all-zero record, and tests rely on that to read a failed open as width 0. The layer handles
// in the copy still belong to the original image and are valid only until that image is destroyed.
LayeredImage Record(MOXHANDLE h) {
  LayeredImage copy{};
  HandleLock lk(h);
  if (lk) std::memcpy(&copy, lk.get(), sizeof copy);
  return copy;
}

// Gives values 0 to 255, usable directly as 8-bit indices; shallower images reduce it further.
// Pattern(12, 4) is 84 + 12 = 96. The unequal factors make a swap of x and y visible.
uint32_t Pattern(int x, int y) { return static_cast<uint32_t>((x * 7 + y * 3) & 0xFF); }

// ---- normalisation ----------------------------------------------------------

TEST_F(OpenTest, BmpFilesNormaliseByDepthAndTable) {
  // Each row is written once as a BMP and read back through every open function, checking both the
  // depth and the colours. The 4-bit grey row is the one where the two depth columns differ: the
  // plain opens expand it to 24 bits, while the layered open keeps it as 8-bit grey.
  struct Case {
    const char *label;
    int bits;
    std::vector<uint32_t> table;
    int plainBits;  // TivOpenFile, TivOpenFileThumbnail, ImgReadFile
    int imageBits;  // TivOpenFileAsImage
  } cases[] = {
      {"mono black/white", 1, {0x000000, 0xFFFFFF}, 8, 8},
      {"mono coloured", 1, {0xFF0000, 0x0000FF}, 24, 24},
      {"4-bit grey", 4, GreyTable(16), 24, 8},
      {"4-bit colour", 4, ColourTable(16), 24, 24},
      {"8-bit grey ramp", 8, GreyTable(256), 8, 8},
      {"8-bit colour", 8, ColourTable(256), 24, 24},
      {"24-bit", 24, {}, 24, 24},
  };
  const std::string dir = tt::TempDir();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Limits pattern values to the palette size: at 4 bits the value 96 becomes index 96 % 16 = 0.
    // The 24-bit value goes unused, since that branch masks its own result.
    const int mod = c.bits == 24 ? 0x1000000 : (1 << c.bits);
    // A width of 13 leaves padding at the end of the row at every tested depth, for example 39
    // bytes padded to 40 at 24 bits and 2 padded to 4 at 1 bit. A reader with a wrong row stride
    // would therefore shift the picture and fail the colour comparison.
    OwnedHandle src(tt::MakeDib(13, 5, c.bits, c.table, [&](int x, int y) {
      return c.bits == 24 ? (x * 0x123457u + y * 0x0A0B0Cu) & 0xFFFFFF : Pattern(x, y) % mod;
    }));
    // c refers into the array, so the pointer difference is the row index and each case gets its
    // own file.
    const std::string path = dir + "/n" + std::to_string(&c - cases) + ".bmp";
    ASSERT_EQ(TivDumpBmpFile(path.c_str(), src.get(), 0), 0);

    // All the opens run while this array is being filled, before any result is checked. ImgReadDib
    // is the odd one out: it must return the stored depth, since it does not normalise.
    struct Opened {
      const char *how;
      MOXHANDLE dib;
      int bits;
    } plain[] = {
        {"TivOpenFile", TivOpenFile(Name(path), 0, nullptr), c.plainBits},
        {"TivOpenFileThumbnail", TivOpenFileThumbnail(Name(path), 1000, 1000, 0, 0), c.plainBits},
        {"ImgReadFile", ImgReadFile(0, Name(path)), c.plainBits},
        {"ImgReadDib", ImgReadDib(0, path.c_str()), c.bits},
    };
    for (const Opened &o : plain) {
      // Each handle gets an owner before the first assertion on it, so a failed check still frees
      // that image.
      OwnedHandle owned(o.dib);
      ASSERT_NE(o.dib, 0u) << o.how;
      EXPECT_EQ(tt::GetInfo(o.dib).bits, o.bits) << o.how;
      EXPECT_EQ(SameColours(o.dib, src.get()), "") << o.how;
    }
    // An 8-bit result has to carry a grey ramp, so that a pixel byte can be read as its grey
    // level. This matters most for the black and white file, whose stored indices 0 and 1 must
    // turn into levels 0 and 255.
    if (c.plainBits == 8) {
      OwnedHandle dib(TivOpenFile(Name(path), 0, nullptr));
      HandleLock lk(dib.get());
      EXPECT_TRUE(tiv::IsGreyRamp(tiv::DibColors(lk.get())));
    }

    OwnedHandle image(TivOpenFileAsImage(Name(path), 0, nullptr));
    ASSERT_NE(image.get(), 0u);
    LayeredImage rec = Record(image.get());
    EXPECT_EQ(rec.layerCount, 1);
    EXPECT_EQ(rec.bitCount, static_cast<uint32_t>(c.imageBits));
    EXPECT_EQ(tt::GetInfo(rec.layers[0].image).bits, c.imageBits);
    EXPECT_EQ(SameColours(rec.layers[0].image, src.get()), "");
    // A layered image is torn down with DestroyLayeredImage because its layers hold further
    // handles. release() comes first so that the OwnedHandle does not free the same handle again.
    EXPECT_EQ(tiv::DestroyLayeredImage(image.release()), 0);
  }
}

// Real files from other programs, through every open function, against
// ImageMagick's decode (Pillow misreads the deltas of this RLE4 file).
TEST_F(OpenTest, SampleBmpFilesEndToEnd) {
  const std::string convert = tt::RequireTool("convert");
  ASSERT_FALSE(convert.empty());
  const std::string dir = tt::TempDir();
  struct Case {
    const char *file;
    int plainBits, storedBits;
  } cases[] = {
      {"open/pillow__bmp__g__pal4rle.bmp", 24, 4},  // run-length 4-bit
      {"open/pillow__bmp__g__pal1wb.bmp", 8, 1},    // black and white
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = tt::DataPath(c.file), ppm = dir + "/ref.ppm";
    // The reference is forced to 8 bits per sample, so it can be compared with DIB colours
    // exactly. Both cases reuse ref.ppm, which is safe to overwrite because it is read into memory
    // straight away.
    ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(path) + " -depth 8 " + tt::Quote("ppm:" + ppm)), 0);
    tt::Raster ref;
    ASSERT_TRUE(tt::ReadPnm(ppm, ref));
    // Five independent opens of the same file: three results are compared with the reference
    // directly, the thumbnail with a reduced picture, and the layered one through its first layer.
    OwnedHandle plain(TivOpenFile(Name(path), 0, nullptr)), thumb(TivOpenFileThumbnail(Name(path), 32, 32, 0, 0)),
        simple(ImgReadFile(0, Name(path))), stored(ImgReadDib(0, path.c_str())),
        image(TivOpenFileAsImage(Name(path), 0, nullptr));
    for (MOXHANDLE h : {plain.get(), simple.get()}) {
      EXPECT_EQ(tt::GetInfo(h).bits, c.plainBits);
      EXPECT_EQ(tt::CompareDib(h, ref), "");
    }
    EXPECT_EQ(tt::GetInfo(stored.get()).bits, c.storedBits);
    EXPECT_EQ(tt::CompareDib(stored.get(), ref), "");
    EXPECT_EQ(tt::GetInfo(thumb.get()).width, 32);
    if (c.storedBits == 4) {
      // The run-length file is reduced to the box while it is decoded (rows
      // and columns sampled as the uncompressed box read does).
      int outW = 0, outH = 0;
      // The expected size comes from the reader's own size function, so what this branch really
      // tests is which source pixels are picked.
      ASSERT_TRUE(tiv::BmpBoxSize(ref.width, ref.height, 32, 32, outW, outH));
      tt::Raster sampled;
      sampled.width = outW;
      sampled.height = outH;
      // The output row is flipped to count from the bottom, mapped with rounding, then flipped
      // back for the reference, which counts from the top. For 64 rows reduced to 16, y = 0 gives
      // sy = (8 + 15 * 64) / 16 = 60, which is reference row 3.
      for (int y = 0; y < outH; ++y) {
        // Rows counted from the bottom, as stored.
        const int sy = (outH / 2 + (outH - 1 - y) * ref.height) / outH;
        // Adding half the output width before dividing rounds to the nearest source column. For
        // 127 columns reduced to 32, x = 1 picks (16 + 127) / 32 = 4. ScaleToBox truncates
        // instead, so the two reductions do not choose the same pixels and need separate
        // expectations.
        for (int x = 0; x < outW; ++x)
          sampled.rgb.push_back(ref.at((outW / 2 + x * ref.width) / outW, ref.height - 1 - sy));
      }
      EXPECT_EQ(tt::CompareDib(thumb.get(), sampled), "");
    } else {
      // Bigger than the box and not reducible while reading: scaled afterwards.
      OwnedHandle want(tiv::ScaleToBox(stored.get(), 32, 32));
      EXPECT_EQ(SameColours(thumb.get(), want.get()), "");
    }
    LayeredImage rec = Record(image.get());
    EXPECT_EQ(rec.layerCount, 1);
    EXPECT_EQ(tt::CompareDib(rec.layers[0].image, ref), "");
    if (image) tiv::DestroyLayeredImage(image.release());
  }
  // The black-and-white file opens as grey levels 0 and 255.
  OwnedHandle mono(TivOpenFile(Name(tt::DataPath("open/pillow__bmp__g__pal1wb.bmp")), 0, nullptr));
  HandleLock lk(mono.get());
  ASSERT_TRUE(lk);
  EXPECT_TRUE(tiv::IsGreyRamp(tiv::DibColors(lk.get())));
  // The pixels are read raw here, one byte each at 8 bits, because a colour lookup would hide
  // whether the stored bytes are really 0 and 255.
  const uint8_t *px = tiv::DibPixels(lk.get());
  bool onlyBlackAndWhite = true, both = false;
  for (uint32_t i = 0; i < 127; ++i) {
    onlyBlackAndWhite &= px[i] == 0 || px[i] == 255;
    // Becomes true as soon as a byte differs from the first one. Together with the check above it
    // proves that both levels occur, so an image of one flat level can't pass.
    both |= px[i] != px[0];
  }
  EXPECT_TRUE(onlyBlackAndWhite);
  EXPECT_TRUE(both);
}

// The palette is colour, so the 8-bit GIF must open as 24 bits, and the source has no more than
// 256 colours, so the comparison can be exact.
TEST_F(OpenTest, GifPaletteImagesOpenAsColour) {
  const std::string dir = tt::TempDir();
  OwnedHandle src(tt::MakeDib(9, 4, 8, ColourTable(256), Pattern));
  const std::string path = dir + "/p.gif";
  ASSERT_EQ(TivDumpGifFile(path.c_str(), src.get(), 0, 0, 0), 0);
  // Frames count from 1, so this asks for the first one.
  OpenOptions first{};
  first.word[1] = 1;
  OwnedHandle plain(TivOpenFile(Name(path), 0, &first));
  ASSERT_TRUE(plain);
  EXPECT_EQ(tt::GetInfo(plain.get()).bits, 24);
  EXPECT_EQ(SameColours(plain.get(), src.get()), "");
  // Word 1 picks the frame: this file has no second one.
  OpenOptions second{};
  second.word[1] = 2;
  EXPECT_EQ(TivOpenFile(Name(path), 0, &second), 0u);
  // 9 x 4 in a 3 x 3 box is limited by its width. The height is 4 * 3 = 12 plus half the width, 4,
  // divided by 9, which is 1.
  OwnedHandle thumb(TivOpenFileThumbnail(Name(path), 3, 3, 0, 0));
  EXPECT_EQ(tt::GetInfo(thumb.get()).width, 3);
  EXPECT_EQ(tt::GetInfo(thumb.get()).height, 1);  // (4 + 12) / 9
}

TEST_F(OpenTest, KlfFilesOpenFlatOrAsTheirOwnRecord) {
  const std::string dir = tt::TempDir();
  // BuildLayeredImage takes over the new DIB, which is why it is not freed separately here.
  MOXHANDLE made = tiv::BuildLayeredImage(tt::MakeDib(30, 20, 24, {}, [](int x, int y) { return x * 0x080402u + y; }));
  ASSERT_NE(made, 0u);
  {
    HandleLock lk(made);
    // Has to be set before the document is written, because the file is the source for all the
    // opens below. At full opacity the flat open and the thumbnail could not be told apart by
    // their blending.
    lk.as<LayeredImage>()->layers[0].opacity = 50;  // the flat open and the thumbnail differ here
  }
  const std::string path = dir + "/doc.klf";
  ASSERT_EQ(TivDumpKlfFileAsImage(path.c_str(), made, 100), 0);
  tiv::DestroyLayeredImage(made);
  // The same bytes under a log name, so any difference between the two files comes from the name
  // alone.
  tt::WriteFileBytes(dir + "/notes.log", tt::ReadFileBytes(path));

  // Word 1 is 1 going in and must still be 1 afterwards, with the document's single layer.
  OpenOptions options{};
  options.word[1] = 1;
  OwnedHandle image(TivOpenFileAsImage(Name(path), 0, &options));
  ASSERT_TRUE(image);
  EXPECT_EQ(options.word[1], 1);
  LayeredImage rec = Record(image.get());
  EXPECT_EQ(rec.layerCount, 1);
  EXPECT_EQ(rec.layers[0].opacity, 50);

  OwnedHandle flat(TivOpenFile(Name(path), 0, nullptr));
  // The two opens flatten differently: TivOpenFile must match FlattenLayeredImage, while the
  // thumbnail must match the document flattened on white and then scaled. The 30 x 20 document
  // becomes 15 x 10 in the 15 x 15 box.
  OwnedHandle wantFlat(tiv::FlattenLayeredImage(image.get()));
  EXPECT_EQ(SameColours(flat.get(), wantFlat.get()), "");
  OwnedHandle thumb(TivOpenFileThumbnail(Name(path), 15, 15, 0, 0));
  OwnedHandle onWhite(tiv::FlattenOnColour(image.get(), 0xFFFFFF));
  OwnedHandle wantThumb(tiv::ScaleToBox(onWhite.get(), 15, 15));
  EXPECT_EQ(tt::GetInfo(thumb.get()).width, 15);
  EXPECT_EQ(SameColours(thumb.get(), wantThumb.get()), "");
  // Guards the two comparisons above: if both flattenings gave the same picture, an open using the
  // wrong one would go unnoticed.
  EXPECT_NE(SameColours(flat.get(), onWhite.get()), "");  // half-blended vs full strength
  tiv::DestroyLayeredImage(image.release());

  // The host's log name is KLF for the layered open only.
  OwnedHandle logImage(TivOpenFileAsImage(Name(dir + "/notes.log"), 0, nullptr));
  EXPECT_EQ(Record(logImage.get()).layerCount, 1);
  if (logImage) tiv::DestroyLayeredImage(logImage.release());
  // The plain open looks the extension up without the log exception, so the very same bytes give
  // no image here.
  EXPECT_EQ(TivOpenFile(Name(dir + "/notes.log"), 0, nullptr), 0u);
}

// A 16-bit image of two pixels (5-5-5), and headers of depths nobody expands.
MOXHANDLE RawDib(int bits, int width, int height) { return tt::BlankDib(width, height, bits); }

TEST_F(OpenTest, NormaliseExpandsSixteenBitsAndRefusesOtherDepths) {
  MOXHANDLE dib = RawDib(16, 2, 1);
  {
    HandleLock lk(dib);
    // Pixels start at offset 40, right after the header, as a 16-bit image has no palette here.
    // 0x7C00 sets the five red bits and 0x001F the five blue ones. The checks below need 31 to
    // expand to the full 255; a plain shift left by 3 would give 248.
    tiv::PutLe16(lk.bytes() + 40, 0x7C00);  // red
    tiv::PutLe16(lk.bytes() + 42, 0x001F);  // blue
  }
  // NormaliseDib takes the address of the handle because expansion may replace the image. The lock
  // above is therefore closed by its own scope before this call.
  ASSERT_EQ(tiv::NormaliseDib(&dib, false), tiv::Normalised::kDone);
  EXPECT_EQ(tt::GetInfo(dib).bits, 24);
  EXPECT_EQ(tt::DibColor(dib, 0, 0), 0xFF0000u);
  EXPECT_EQ(tt::DibColor(dib, 1, 0), 0x0000FFu);
  MoxMemFree(dib);

  for (int bits : {0, 2, 32}) {
    SCOPED_TRACE(bits);
    // Counted before the image is made, so the later comparison covers the image itself. On
    // refusal NormaliseDib frees the image and clears the caller's handle, so the caller must not
    // free it again.
    const long live = tiv_test::LiveHandles();
    dib = RawDib(bits, 3, 2);
    EXPECT_EQ(tiv::NormaliseDib(&dib, true), tiv::Normalised::kRefused);
    EXPECT_EQ(dib, 0u);
    EXPECT_EQ(tiv_test::LiveHandles(), live);  // the refused image was freed
  }
}

// ---- thumbnails -------------------------------------------------------------

TEST_F(OpenTest, FitToBoxSizes) {
  // A is h * boxW and B is w * boxH. If B is at least A the width takes the box width, otherwise
  // the height takes the box height. The other side is rounded by adding half the divisor, so 375
  // x 250 gives 40187 / 375 = 107. A 10000 x 1 image would get height 5100 / 10000 = 0, which is
  // raised to 1.
  struct Case {
    int w, h, boxW, boxH, outW, outH;
  } cases[] = {
      {1000, 500, 100, 100, 100, 50},  // A = 50000, B = 100000: box width
      {500, 1000, 100, 100, 50, 100},  // B < A: box height
      {50, 40, 100, 100, 50, 40},      // fits: kept
      {375, 250, 160, 120, 160, 107},  // (187 + 40000) / 375
      {200, 50, 100, 100, 100, 25},    // wider only
      {50, 300, 100, 100, 17, 100},    // taller only: (150 + 5000) / 300
      {10000, 1, 100, 100, 100, 1},    // a side below 1 becomes 1
      {1, 10000, 100, 100, 1, 100},
  };
  for (const Case &c : cases) {
    int w = 0, h = 0;
    tiv::FitToBox(c.w, c.h, c.boxW, c.boxH, &w, &h);
    EXPECT_EQ(w, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.outH) << c.w << "x" << c.h;
  }
}

TEST_F(OpenTest, ScaleToBoxTakesNearestPixelsAtEveryDepth) {
  const std::vector<uint32_t> table = ColourTable(256);
  for (int bits : {1, 4, 8, 24}) {
    SCOPED_TRACE(bits);
    const int w = 37, h = 23;
    // The palette is cut to exactly the number of entries the depth can index: 2, 16 or 256. A
    // 24-bit image gets none.
    const std::vector<uint32_t> entries =
        bits == 24 ? std::vector<uint32_t>{} : std::vector<uint32_t>(table.begin(), table.begin() + (1 << bits));
    // The last argument, 2835, is the resolution in pixels per metre, which the scaler must carry
    // over into the new header.
    OwnedHandle src(tt::MakeDib(w, h, bits, entries,
                                [&](int x, int y) {
                                  return bits == 24 ? (x * 0x030507u + y * 0x110000u) & 0xFFFFFF
                                                    : (Pattern(x, y) + x / 3) % (1u << bits);
                                },
                                2835));
    OwnedHandle out(tiv::ScaleToBox(src.get(), 10, 10));
    ASSERT_TRUE(out);
    tt::DibInfo info = tt::GetInfo(out.get());
    EXPECT_EQ(info.bits, 24);
    EXPECT_EQ(info.width, 10);
    EXPECT_EQ(info.height, 6);  // (18 + 230) / 37
    {
      HandleLock lk(out.get());
      EXPECT_EQ(lk.header()->biXPelsPerMeter, 2835);
      EXPECT_EQ(lk.header()->biClrUsed, 0u);
      // Ten pixels of 3 bytes are 30, padded to 32 per row, so six rows take 192 bytes.
      // biSizeImage counts just those, while the memory block is 40 + 192 + 50 = 282 bytes. Bytes
      // 30 and 31 of each row are the padding tested below.
      EXPECT_EQ(lk.header()->biSizeImage, 32u * 6);
      // 50 spare bytes after the rows; padding and spare bytes are zero.
      ASSERT_EQ(MoxMemSize(out.get()), 40u + 32 * 6 + 50);
      for (int y = 0; y < 6; ++y) EXPECT_EQ(lk.bytes()[40 + 32 * y + 30] | lk.bytes()[40 + 32 * y + 31], 0) << y;
      for (uint32_t i = 40 + 32 * 6; i < 40 + 32 * 6 + 50; ++i) ASSERT_EQ(lk.bytes()[i], 0) << i;
    }
    // Rows are picked in storage order (bottom row first).
    for (int sy = 0; sy < 6; ++sy)
      for (int x = 0; x < 10; ++x) {
        // Source positions are truncated, not rounded: storage row 5 reads row 5 * 23 / 6 = 19,
        // and column 9 reads column 9 * 37 / 10 = 33. DibColor counts rows from the top, so both
        // storage rows are flipped in the comparison, which makes source row 19 into 22 - 19 = 3.
        const int srcStorage = sy * h / 6, srcX = x * w / 10;
        EXPECT_EQ(tt::DibColor(out.get(), x, 5 - sy), tt::DibColor(src.get(), srcX, h - 1 - srcStorage))
            << x << "," << sy;
      }
  }
  // Images that fit are copied, never handed back.
  OwnedHandle small(tt::MakeDib(4, 3, 24, {}, [](int x, int y) { return x * 50 + y; }));
  OwnedHandle copy(tiv::ScaleToBox(small.get(), 100, 100));
  ASSERT_TRUE(copy);
  // Caller and scaler result are freed separately, so returning the same handle would lead to a
  // double free.
  EXPECT_NE(copy.get(), small.get());
  EXPECT_EQ(SameColours(copy.get(), small.get()), "");
}

TEST_F(OpenTest, ThumbnailsPerFormat) {
  const std::string dir = tt::TempDir();
  WritePng(dir + "/wide.png", tt::MakeDib(1000, 500, 24, {}, [](int x, int y) { return x ^ (y << 8); }));
  WritePng(dir + "/small.png", tt::MakeDib(50, 40, 8, ColourTable(256), Pattern));
  WriteBmp(dir + "/plain24.bmp", tt::MakeDib(400, 200, 24, {}, [](int x, int y) { return x + y * 300; }));
  WriteBmp(dir + "/four.bmp", tt::MakeDib(400, 200, 4, ColourTable(16), [](int x, int y) { return (x + y) % 16; }));
  // x / 9 gives stretches of nine equal pixels, so the run-length files contain real runs.
  WriteBmp(dir + "/rle8.bmp", tt::MakeDib(400, 200, 8, ColourTable(256), [](int x, int y) { return (x / 9 + y) % 256; }),
           1);
  WriteBmp(dir + "/rle4.bmp", tt::MakeDib(400, 200, 4, ColourTable(16), [](int x, int y) { return (x / 9 + y) % 16; }),
           2);
  {
    // Far larger than twice the thumbnail box, so the reader has room to reduce it while decoding.
    OwnedHandle big(tt::MakeDib(3000, 2000, 24, {}, [](int x, int y) { return (x / 10) * 0x10101u ^ y; }));
    ASSERT_EQ(TivDumpJpgFile((dir + "/big.jpg").c_str(), big.get(), 75, 0), 0);
    OwnedHandle little(tt::MakeDib(100, 80, 24, {}, [](int x, int) { return x * 0x20202u; }));
    ASSERT_EQ(TivDumpJpgFile((dir + "/little.jpg").c_str(), little.get(), 75, 0), 0);
    OwnedHandle mid(tt::MakeDib(1000, 600, 24, {}, [](int x, int y) { return (x * 7) ^ (y << 9); }));
    ASSERT_EQ(TivDumpJpgFile((dir + "/mid.jpg").c_str(), mid.get(), 75, 0), 0);
  }
  // Every result must be 24 bits, scaled or not. The 400 x 400 row for mid.jpg pins down the
  // reader's target: a 500 x 300 reduction scales to 400 x 240, whereas reading toward the box
  // itself would give 250 x 150, which already fits and would stay that small.
  struct Case {
    const char *file;
    int boxW, boxH, outW, outH;
  } cases[] = {
      {"wide.png", 100, 100, 100, 50},    // scaled afterwards
      {"small.png", 100, 100, 50, 40},    // a 24-bit copy at its own size
      {"big.jpg", 160, 120, 160, 107},    // read toward 320 x 240, then scaled
      {"little.jpg", 160, 120, 100, 80},  // fits: not scaled
      {"mid.jpg", 400, 400, 400, 240},    // read toward 800 x 800 as 500 x 300 (toward the box: 250 x 150)
      // BMP: reduced while reading where the reader can, else fitted afterwards
      {"plain24.bmp", 100, 100, 100, 50},  // reduced while reading
      {"four.bmp", 100, 100, 100, 50},     // 4-bit: read at full size, then scaled
      {"rle8.bmp", 100, 100, 100, 50},
      {"rle4.bmp", 100, 100, 100, 50},
      {"plain24.bmp", 500, 100, 200, 100},  // the box is wider than the image only
      {"plain24.bmp", 50, 500, 50, 25},     // ... or taller only
      {"four.bmp", 500, 300, 400, 200},     // fits: full size, as 24 bits
      {"four.bmp", 0, 0, 400, 200},         // no box: full size
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " into " + std::to_string(c.boxW) + " x " + std::to_string(c.boxH));
    OwnedHandle t(TivOpenFileThumbnail(Name(dir + "/" + c.file), c.boxW, c.boxH, 0, 0));
    ASSERT_TRUE(t);
    tt::DibInfo info = tt::GetInfo(t.get());
    EXPECT_EQ(info.width, c.outW);
    EXPECT_EQ(info.height, c.outH);
    EXPECT_EQ(info.bits, 24);
  }
  // A BMP fitted afterwards is the scaler's picture of the full image.
  for (const char *file : {"four.bmp", "rle8.bmp", "rle4.bmp"}) {
    SCOPED_TRACE(file);
    // Repeats the dispatch by hand, reader first and ScaleToBox second, and expects the same
    // pixels. This catches a thumbnail of the right size made from the wrong source pixels.
    OwnedHandle t(TivOpenFileThumbnail(Name(dir + "/" + file), 100, 100, 0, 0));
    OwnedHandle whole(TivLoadBmpFileThumbnail((dir + "/" + file).c_str(), 100, 100));
    ASSERT_EQ(tt::GetInfo(whole.get()).width, 400);  // the reader itself keeps its full size
    OwnedHandle scaled(tiv::ScaleToBox(whole.get(), 100, 100));
    EXPECT_EQ(SameColours(t.get(), scaled.get()), "");
  }
  // The small PNG keeps its colours in the copy.
  OwnedHandle thumb(TivOpenFileThumbnail(Name(dir + "/small.png"), 100, 100, 0, 0));
  OwnedHandle full(TivOpenFile(Name(dir + "/small.png"), 0, nullptr));
  EXPECT_EQ(SameColours(thumb.get(), full.get()), "");
  // The JPEG thumbnail is the reader's reduction toward twice the box, scaled.
  OwnedHandle jpeg(TivOpenFileThumbnail(Name(dir + "/mid.jpg"), 400, 400, 0, 0));
  // 800 is twice the 400 box. The reader's result must be 500 wide, otherwise the comparison below
  // would no longer exercise the two-step reduction.
  OwnedHandle reduced(TivLoadJpgFileThumbnail((dir + "/mid.jpg").c_str(), 800, 800));
  ASSERT_EQ(tt::GetInfo(reduced.get()).width, 500);
  OwnedHandle scaled(tiv::ScaleToBox(reduced.get(), 400, 400));
  EXPECT_EQ(SameColours(jpeg.get(), scaled.get()), "");
}

// ---- the front ----------------------------------------------------------------

TEST_F(OpenTest, NamesWithoutExtensionGetTheDefaultOne) {
  // No dot in the folder: an extension is looked for in the whole name, folders included.
  const std::string dir = tt::DotlessTempDir();
  // With a dot in the folder the names would already count as having an extension, and the rows
  // that expect one to be appended could not pass.
  ASSERT_EQ(dir.find('.'), std::string::npos);
  WriteBmp(dir + "/picture.bmp", tt::MakeDib(8, 8, 24, {}, [](int x, int y) { return x * y; }));
  {
    // The JPEG is 16 wide and the BMP 8, so the width alone tells which file was opened.
    OwnedHandle j(tt::MakeDib(16, 8, 24, {}, [](int x, int) { return x * 0x100000u; }));
    ASSERT_EQ(TivDumpJpgFile((dir + "/picture.jpg").c_str(), j.get(), 90, 0), 0);
  }
  struct Case {
    const char *name;
    int defaultFormat;
    const char *after;  // the caller's buffer afterwards
    int width;          // 0: no image
  } cases[] = {
      {"picture", 0, "picture.bmp", 8}, {"picture", 2, "picture.bmp", 8}, {"picture", 4, "picture.jpg", 16},
      {"missing", 0, "missing.bmp", 0},  // appended even though the open fails
      {"picture", 3, "picture", 0},      // an id without a row has no extension
      {"picture", -1, "picture", 0},
      {"sub.d/picture", 0, "sub.d/picture", 0},  // "d/picture" is the extension
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.defaultFormat));
    // The opens write the extension into the caller's buffer, so each one needs its own. With a
    // shared buffer the second call would receive a name that already has its extension and would
    // test nothing.
    Name plain(dir + "/" + c.name), thumb(dir + "/" + c.name), image(dir + "/" + c.name);
    OwnedHandle a(TivOpenFile(plain, c.defaultFormat, nullptr));
    OwnedHandle b(TivOpenFileThumbnail(thumb, 100, 100, c.defaultFormat, 0));
    OwnedHandle r(TivOpenFileAsImage(image, c.defaultFormat, nullptr));
    for (const char *buf : {plain.text, thumb.text, image.text}) EXPECT_EQ(std::string(buf), dir + "/" + c.after);
    // A failed open leaves a zero handle, and the helpers report width 0 for it, so rows with and
    // without an image share these checks.
    EXPECT_EQ(tt::GetInfo(a.get()).width, c.width);
    EXPECT_EQ(tt::GetInfo(b.get()).width, c.width);
    EXPECT_EQ(Record(r.get()).width, c.width);
    if (r) tiv::DestroyLayeredImage(r.release());
  }
  // A null name must give a plain zero result from all five entry points.
  EXPECT_EQ(TivOpenFile(nullptr, 0, nullptr), 0u);
  EXPECT_EQ(TivOpenFileThumbnail(nullptr, 10, 10, 0, 0), 0u);
  EXPECT_EQ(TivOpenFileAsImage(nullptr, 0, nullptr), 0u);
  EXPECT_EQ(ImgReadFile(0, nullptr), 0u);
  EXPECT_EQ(ImgReadDib(0, nullptr), 0u);
}

TEST_F(OpenTest, UnknownAndUnreadableFormatsGiveNothing) {
  const std::string dir = tt::TempDir();
  OwnedHandle bmp(tt::MakeDib(4, 4, 24, {}, [](int x, int) { return x; }));
  // Real BMP bytes under names whose format is unknown or not read.
  for (const char *name : {"doc.eps", "x.xyz", "notes.log", "x.wmf", "archive.tar.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    ASSERT_EQ(TivDumpBmpFile(path.c_str(), bmp.get(), 0), 0);
    EXPECT_EQ(TivOpenFile(Name(path), 0, nullptr), 0u);
    EXPECT_EQ(TivOpenFileThumbnail(Name(path), 10, 10, 0, 0), 0u);
    EXPECT_EQ(ImgReadFile(0, Name(path)), 0u);
    // The layered open treats the log name as KLF, a format it does read, so that pair is left out
    // of this table.
    if (std::string(name) != "notes.log") { EXPECT_EQ(TivOpenFileAsImage(Name(path), 0, nullptr), 0u); }
  }
}

// ---- stand-in codecs --------------------------------------------------------

// What the stand-in loaders hand out; built before the call so that fault
// injection reaches only the dispatch's own allocations and the copies.
struct Stand {
  // The fixture owns these images and the loaders return copies, because the dispatch takes over
  // whatever it is given. The exception is layered, which is handed out itself and then cleared.
  MOXHANDLE dib = 0, lowByte = 0, mask = 0, layered = 0;
  int calls = 0;
  std::string name;
} g_stand;

// Zero in gives zero out without an error, meaning there was nothing to copy. A failed allocation
// also gives zero but sets the last error to -4, the value the fault tests look for.
MOXHANDLE CopyOf(MOXHANDLE h) {
  if (!h) return 0;
  const uint32_t size = MoxMemSize(h);
  MOXHANDLE c = MoxMemAlloc(2, size);
  if (!c) {
    TivSetLastError(-4);  // as a loader does
    return 0;
  }
  HandleLock from(h), to(c);
  std::memcpy(to.get(), from.get(), size);
  return c;
}

MOXHANDLE StandOpen(const tiv::OpenArgs &a) {
  ++g_stand.calls;
  g_stand.name = a.fileName;
  return CopyOf(g_stand.dib);
}

// Returns either a finished layered image or a DIB with an optional low-byte image and mask. On
// true the caller owns everything in out; on false out holds no handles.
bool StandOpenAsImage(const tiv::OpenArgs &a, tiv::LoadedImage &out) {
  ++g_stand.calls;
  g_stand.name = a.fileName;
  if (g_stand.layered) {
    out.layered = g_stand.layered;
    // Without this TearDown would destroy an image that the test already owns.
    g_stand.layered = 0;  // handed over
    return true;
  }
  out.dib = CopyOf(g_stand.dib);
  if (!out.dib) return false;
  if (g_stand.lowByte) out.lowByte = CopyOf(g_stand.lowByte);
  if (g_stand.mask) out.mask = CopyOf(g_stand.mask);
  // An image that was never requested is also zero in out, so each one counts as failed only if
  // its source exists. Whatever was copied by then is freed, and out is cleared so that the
  // dispatch can't pick up freed handles.
  if ((g_stand.lowByte && !out.lowByte) || (g_stand.mask && !out.mask)) {
    if (out.lowByte) MoxMemFree(out.lowByte);
    if (out.mask) MoxMemFree(out.mask);
    MoxMemFree(out.dib);
    out = {};
    return false;
  }
  return true;
}

class OpenStandInTest : public tt::LeakCheckedTest {
 protected:
  void SetUp() override {
    g_stand = Stand{};
    dir_ = tt::TempDir();
    tt::LeakCheckedTest::SetUp();
  }
  void TearDown() override {
    // The override points to a local of the test body, which is gone by now, so it is removed
    // first. The images are then freed before the base class's TearDown runs.
    tiv_test::OverrideCodec(nullptr);
    for (MOXHANDLE h : {g_stand.dib, g_stand.lowByte, g_stand.mask})
      if (h) MoxMemFree(h);
    if (g_stand.layered) tiv::DestroyLayeredImage(g_stand.layered);
    g_stand = Stand{};
    tt::LeakCheckedTest::TearDown();
  }
  // An existing file of the given name (the loaders never read it).
  std::string File(const char *name) {
    // The file has to exist because the dispatch checks that before it calls a loader. One byte is
    // enough as its content doesn't matter.
    std::string path = dir_ + "/" + name;
    tt::WriteFileBytes(path, "x");
    return path;
  }
  std::string dir_;
};

TEST_F(OpenStandInTest, LowByteImageBecomesAHiddenSecondLayer) {
  const tiv::CodecEntry tiff{TIV_FMT_TIFF, StandOpen, StandOpenAsImage, nullptr, tiv::ThumbScale::kAlways,
                             tiv::SaveConversion::kNone, nullptr, nullptr, nullptr};
  tiv_test::OverrideCodec(&tiff);
  const std::string path = File("deep.tif");
  for (int bits : {24, 8}) {
    SCOPED_TRACE(bits);
    // The base holds the high bytes and lowByte the low ones, so the record reports twice the
    // depth: 48 for 24 bits and 16 for 8. The second pattern swaps x and y, so exchanged layers
    // fail the comparison. The resolution 3937 is looked for again in the generated mask.
    g_stand.dib = tt::MakeDib(6, 4, bits, bits == 8 ? GreyTable(256) : std::vector<uint32_t>{}, Pattern, 3937);
    g_stand.lowByte = tt::MakeDib(6, 4, bits, bits == 8 ? GreyTable(256) : std::vector<uint32_t>{},
                                  [](int x, int y) { return Pattern(y, x); }, 3937);
    OpenOptions options{};
    // Gives every word its own value, from 100 to 112, so a write to a wrong word shows. Word 1 is
    // then set to 1 to request the first frame.
    for (int i = 0; i < 13; ++i) options.word[i] = 100 + i;
    options.word[1] = 1;
    OwnedHandle image(TivOpenFileAsImage(Name(path), 0, &options));
    ASSERT_TRUE(image);
    LayeredImage rec = Record(image.get());
    EXPECT_EQ(rec.layerCount, 2);
    EXPECT_EQ(rec.bitCount, bits == 24 ? 48u : 16u);
    EXPECT_STREQ(rec.layers[1].name, "Layer0Ext");
    EXPECT_EQ(rec.layers[1].visible, 0u);
    EXPECT_EQ(rec.layers[1].opacity, 100);
    EXPECT_EQ(rec.layers[1].kind, 0);
    EXPECT_EQ(rec.layers[0].visible, 1u);
    EXPECT_EQ(SameColours(rec.layers[1].image, g_stand.lowByte), "");
    EXPECT_EQ(SameColours(rec.layers[0].image, g_stand.dib), "");
    tt::DibInfo mask = tt::GetInfo(rec.layers[1].mask);
    EXPECT_EQ(mask.bits, 8);
    EXPECT_EQ(mask.width, 6);
    // The corner pixel at 5,3 shows that the generated mask is white out to the far edge.
    EXPECT_EQ(tt::DibPixel(rec.layers[1].mask, 5, 3), 255u);
    {
      HandleLock lk(rec.layers[1].mask);
      EXPECT_EQ(lk.header()->biXPelsPerMeter, 3937);
    }
    // Written back: word 1 counts the layers; the others are as passed.
    EXPECT_EQ(options.word[1], 2);
    for (int i = 0; i < 13; ++i)
      if (i != 1) { EXPECT_EQ(options.word[i], 100 + i) << i; }
    tiv::DestroyLayeredImage(image.release());

    // The plain open takes no low-byte image.
    OwnedHandle flat(TivOpenFile(Name(path), 0, nullptr));
    EXPECT_EQ(tt::GetInfo(flat.get()).bits, bits);
    // The next pass stores new images in the same fields, so these must be freed here. Zeroing the
    // fields keeps TearDown from freeing the last pair twice.
    MoxMemFree(g_stand.dib);
    MoxMemFree(g_stand.lowByte);
    g_stand.dib = g_stand.lowByte = 0;
  }
}

TEST_F(OpenStandInTest, CoverageMaskReplacesTheWhiteMask) {
  const tiv::CodecEntry emf{TIV_FMT_EMF, StandOpen, StandOpenAsImage, nullptr, tiv::ThumbScale::kNever,
                            tiv::SaveConversion::kNone, nullptr, nullptr, nullptr};
  tiv_test::OverrideCodec(&emf);
  g_stand.dib = tt::MakeDib(5, 3, 24, {}, [](int x, int) { return 0xE6E6E6u + x; });
  // Only column 2 is covered. Testing it together with its neighbour tells this mask from an
  // all-white one and from an all-black one.
  g_stand.mask = tt::MakeDib(5, 3, 8, GreyTable(256), [](int x, int) { return x == 2 ? 255u : 0u; });
  OpenOptions options{};
  options.word[1] = 1;
  OwnedHandle image(TivOpenFileAsImage(Name(File("drawing.emf")), 0, &options));
  ASSERT_TRUE(image);
  LayeredImage rec = Record(image.get());
  EXPECT_EQ(rec.layerCount, 1);
  EXPECT_EQ(rec.bitCount, 24u);
  EXPECT_EQ(tt::DibPixel(rec.layers[0].mask, 2, 1), 255u);
  EXPECT_EQ(tt::DibPixel(rec.layers[0].mask, 1, 1), 0u);
  EXPECT_EQ(options.word[1], 1);
  tiv::DestroyLayeredImage(image.release());
}

// A loader that returns a finished layered image bypasses building a record, so both the handle
// and the options must come back untouched. The upper-case LOG name also shows that letter case
// does not matter in the extension.
TEST_F(OpenStandInTest, LayeredDocumentsComeBackAsTheyAre) {
  const tiv::CodecEntry klf{TIV_FMT_KLF, StandOpen, StandOpenAsImage, nullptr, tiv::ThumbScale::kAlways,
                            tiv::SaveConversion::kNone, nullptr, nullptr, nullptr};
  tiv_test::OverrideCodec(&klf);
  // The layered open reads "log" files as KLF; the plain open does not.
  for (const char *name : {"doc.klf", "notes.LOG"}) {
    SCOPED_TRACE(name);
    g_stand.layered = tiv::BuildLayeredImage(tt::MakeDib(3, 3, 24, {}, Pattern));
    // Kept aside because the loader clears g_stand.layered as it hands the image over. The test
    // then compares and destroys through this copy of the handle.
    const MOXHANDLE expected = g_stand.layered;
    OpenOptions options{};
    // 7 would be overwritten by a layer count of 1 if the options were written back.
    options.word[1] = 7;
    options.word[8] = -1;
    const std::string path = File(name);
    EXPECT_EQ(TivOpenFileAsImage(Name(path), 0, &options), expected);
    EXPECT_EQ(options.word[1], 7);  // not written back
    EXPECT_EQ(options.word[8], -1);
    tiv::DestroyLayeredImage(expected);
  }
  // The count must stay 0, which shows that the plain open rejects the log name before it reaches
  // any loader.
  g_stand.calls = 0;
  EXPECT_EQ(TivOpenFile(Name(File("other.log")), 0, nullptr), 0u);
  EXPECT_EQ(g_stand.calls, 0);
}

TEST_F(OpenStandInTest, RefusedDepthsAreFreed) {
  const tiv::CodecEntry tga{TIV_FMT_TGA, StandOpen, nullptr, nullptr, tiv::ThumbScale::kAlways,
                            tiv::SaveConversion::kNone, nullptr, nullptr, nullptr};
  tiv_test::OverrideCodec(&tga);
  const std::string path = File("a.tga");
  for (int bits : {32, 2, 0}) {
    SCOPED_TRACE(bits);
    // Each of the three opens gets its own copy of this image and must free it on refusal; the
    // fixture's original is freed here.
    g_stand.dib = RawDib(bits, 4, 4);
    EXPECT_EQ(TivOpenFile(Name(path), 0, nullptr), 0u);
    EXPECT_EQ(TivOpenFileThumbnail(Name(path), 2, 2, 0, 0), 0u);
    EXPECT_EQ(TivOpenFileAsImage(Name(path), 0, nullptr), 0u);
    MoxMemFree(g_stand.dib);
    g_stand.dib = 0;
  }
  // 16-bit images are expanded before the scaler, which reads 24 bits.
  g_stand.dib = RawDib(16, 4, 4);
  // A 4 x 4 image in a 2 x 2 box forces the scaler to run, so expansion must have happened before
  // it.
  OwnedHandle thumb(TivOpenFileThumbnail(Name(path), 2, 2, 0, 0));
  EXPECT_EQ(tt::GetInfo(thumb.get()).bits, 24);
  EXPECT_EQ(tt::GetInfo(thumb.get()).width, 2);
}

// The Photo CD loader's arguments.
struct PcdCall {
  // The starting values are ones that no case expects, so a loader that was not called, or not
  // given an argument, stands out.
  int calls = 0, format = -99, resolution = -99, mode = -99;
  long modules = -1;  // resource modules held during the call
} g_pcd;

MOXHANDLE PcdLoader(const char *, int format, int resolution, int mode) {
  ++g_pcd.calls;
  g_pcd.format = format;
  g_pcd.resolution = resolution;
  g_pcd.mode = mode;
  // The module count has to be taken inside the call, since the library is released again before
  // the open returns.
  g_pcd.modules = tiv_platform::LoadedModuleCount();
  return tt::MakeDib(4, 2, 24, {}, Pattern);
}
// A codec entry takes a function with OpenArgs alone, so these two wrappers supply the recording
// loader as the second argument.
MOXHANDLE PcdOpen(const tiv::OpenArgs &a) { return tiv::OpenPhotoCd(a, PcdLoader); }
MOXHANDLE PcdThumbnail(const tiv::OpenArgs &a) { return tiv::OpenPhotoCdThumbnail(a, PcdLoader); }

TEST_F(OpenStandInTest, PhotoCdSelectionsAndMode) {
  const tiv::CodecEntry pcd{TIV_FMT_PCD, PcdOpen, nullptr, PcdThumbnail, tiv::ThumbScale::kAlways,
                            tiv::SaveConversion::kNone, nullptr, nullptr, nullptr};
  tiv_test::OverrideCodec(&pcd);
  const std::string path = File("img0001.pcd");
  // The baseline for both module checks: more than this during the load, exactly this afterwards.
  const long modulesBefore = tiv_platform::LoadedModuleCount();
  const win::HWND window = win::CreateWindowA("STATIC", "owner", 0, 0, 0, 10, 10, 0, 1);
  ASSERT_NE(window, 0u);
  // The selections are shared state that outlives a single open, so the test starts from known
  // values.
  tiv::PhotoCdFormatSelection() = 0;
  tiv::PhotoCdResolutionSelection() = 2;

  // The row order matters. The first row leaves the selections at 1 and 4, and the second, which
  // passes no options, expects to find exactly those along with mode 2. A mode of -1 asks the
  // user: without a window the given values are used as they are, with one the dialog appears, and
  // both end in mode 0.
  struct Case {
    const char *label;
    bool record;
    int mode, format, resolution, owner;
    int wantMode, wantFormat, wantResolution, wantWord8;
  } cases[] = {
      {"record", true, 5, 1, 4, 0, 5, 1, 4, 5},
      {"no record keeps the selections", false, 0, 0, 0, 0, 2, 1, 4, 0},
      {"ask without a window", true, -1, 0, 3, 0, 0, 0, 3, 0},
      {"ask with a window", true, -1, 1, 1, static_cast<int>(window), 0, 1, 1, 0},
  };
  // With a window the options dialog opens; its user confirms what it shows.
  static int dialogs;
  // The driver is a plain function pointer, so its lambda can't capture and the counter must be
  // static. Being static it would also survive a repeated run, hence the reset.
  dialogs = 0;
  tiv_platform::SetDialogDriver(
      [](win::HWND d, void *) {
        ++dialogs;
        win::SendMessageA(d, win::WM_COMMAND, win::IDOK, 0);
      },
      nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    for (bool asImage : {false, true}) {
      // The counter runs across all cases, so each open is judged by the difference: one dialog if
      // a window was given, none otherwise.
      const int dialogsBefore = dialogs;
      OpenOptions options{};
      options.word[1] = 1;
      options.word[8] = c.mode;
      options.word[9] = c.format;
      options.word[10] = c.resolution;
      options.word[12] = c.owner;
      g_pcd = PcdCall{};
      MOXHANDLE h = asImage ? TivOpenFileAsImage(Name(path), 0, c.record ? &options : nullptr)
                            : TivOpenFile(Name(path), 0, c.record ? &options : nullptr);
      ASSERT_NE(h, 0u);
      EXPECT_EQ(g_pcd.calls, 1);
      EXPECT_EQ(dialogs - dialogsBefore, c.owner ? 1 : 0);
      EXPECT_EQ(g_pcd.mode, c.wantMode);
      EXPECT_EQ(g_pcd.format, c.wantFormat);
      EXPECT_EQ(g_pcd.resolution, c.wantResolution);
      EXPECT_GT(g_pcd.modules, modulesBefore);  // the resource library is held while loading
      EXPECT_EQ(tiv_platform::LoadedModuleCount(), modulesBefore);
      // Each open also stores what it used back into the selections, which is how a later open
      // without options finds them.
      EXPECT_EQ(tiv::PhotoCdFormatSelection().load(), c.wantFormat);
      EXPECT_EQ(tiv::PhotoCdResolutionSelection().load(), c.wantResolution);
      if (asImage && c.record) { EXPECT_EQ(options.word[8], c.wantWord8); }
      if (!asImage && c.record) { EXPECT_EQ(options.word[8], c.mode); }  // the plain open writes nothing back
      if (asImage)
        tiv::DestroyLayeredImage(h);
      else
        MoxMemFree(h);
    }
  }
  // The driver is removed so that later tests don't get their dialogs confirmed.
  tiv_platform::SetDialogDriver(nullptr, nullptr);
  g_pcd = PcdCall{};
  // The last row left both selections at 1, so the zeros seen here show that the thumbnail ignores
  // them. The simplified open below is checked in the same way.
  OwnedHandle thumb(TivOpenFileThumbnail(Name(path), 2, 2, 0, 0));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(g_pcd.format, 0);
  EXPECT_EQ(g_pcd.resolution, 0);
  EXPECT_EQ(g_pcd.mode, 3);
  EXPECT_EQ(tt::GetInfo(thumb.get()).width, 2);
  // The simplified open passes mode 3 and zero selections.
  g_pcd = PcdCall{};
  OwnedHandle simple(ImgReadFile(0, Name(path)));
  ASSERT_TRUE(simple);
  EXPECT_EQ(g_pcd.mode, 3);
  EXPECT_EQ(g_pcd.format, 0);
  EXPECT_EQ(g_pcd.resolution, 0);
  win::DestroyWindow(window);
}

// The JPEG thumbnail rule on a loader's result: scaled only when wider or
// taller than the box, the width read from the low 16 bits of its field.
TEST_F(OpenStandInTest, ThumbnailScaledOnlyWhenLarger) {
  const tiv::CodecEntry jpeg{TIV_FMT_JPEG, StandOpen, nullptr, nullptr, tiv::ThumbScale::kWhenLarger,
                             tiv::SaveConversion::kNone, nullptr, nullptr, nullptr};
  tiv_test::OverrideCodec(&jpeg);
  const std::string path = File("a.jpg");
  // In the taller row 31 * 30 = 930 exceeds 30 * 30 = 900, so the height becomes 30 and the width
  // (15 + 900) / 31 = 29. In the last row the full width field is 65556, which would exceed the
  // box, but its low 16 bits are 20 and fit.
  struct Case {
    int width, height;
    int32_t storedWidth;  // biWidth as the loader wrote it
    int outW, outH;
  } cases[] = {
      {30, 20, 30, 30, 20},                      // fits: the loader's image as it is
      {40, 20, 40, 30, 15},                      // wider: scaled
      {30, 31, 30, 29, 30},                      // taller: scaled
      {20, 10, 0x10000 + 20, 0x10000 + 20, 10},  // only the low 16 bits count: kept
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.storedWidth);
    g_stand.dib = tt::MakeDib(c.width, c.height, 24, {}, Pattern);
    {
      HandleLock lk(g_stand.dib);
      // Changes only the header field; the pixels and the block keep the size they were made with.
      lk.header()->biWidth = c.storedWidth;
    }
    OwnedHandle thumb(TivOpenFileThumbnail(Name(path), 30, 30, 0, 0));
    ASSERT_TRUE(thumb);
    HandleLock lk(thumb.get());
    EXPECT_EQ(lk.header()->biWidth, c.outW);
    EXPECT_EQ(lk.header()->biHeight, c.outH);
    if (c.outW == c.storedWidth) { EXPECT_EQ(MoxMemSize(thumb.get()), MoxMemSize(g_stand.dib)); }  // no scaler copy
    lk.reset();
    MoxMemFree(g_stand.dib);
    g_stand.dib = 0;
  }
}

// ---- fault injection --------------------------------------------------------

TEST_F(OpenTest, AllocationFailuresOverTheOpenDispatch) {
  const std::string dir = tt::TempDir();
  const std::string four = dir + "/four.bmp", png = dir + "/p.png";
  // A 4-bit colour image needs expanding to 24 bits, which gives the dispatch an allocation of its
  // own that can fail after the file has loaded.
  WriteBmp(four, tt::MakeDib(9, 7, 4, ColourTable(16), [](int x, int y) { return (x + y) % 16; }));
  WritePng(png, tt::MakeDib(30, 20, 24, {}, [](int x, int y) { return x * 0x10203u + y; }));

  // The box decides which path a thumbnail takes: the 9 x 7 BMP fits a side of 10 but must be
  // scaled for the default of 5. An unconverted image is acceptable only where nothing follows the
  // expansion; the scaler and the layered record must not be given one.
  struct Case {
    const char *label;
    std::string path;
    int kind;  // 0 TivOpenFile, 1 thumbnail, 2 layered
    bool unconvertedAllowed;
    int box = 5;  // thumbnail box side
  } cases[] = {
      {"TivOpenFile", four, 0, true},
      {"TivOpenFileThumbnail that fits", four, 1, true, 10},
      {"TivOpenFileThumbnail of a BMP, scaled", four, 1, false},
      {"TivOpenFileAsImage", four, 2, false},
      {"TivOpenFileThumbnail scaled", png, 1, false},
      {"TivOpenFileAsImage png", png, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    int unconverted = 0;
    // The walk takes three functions: one runs the open, one checks its result knowing whether a
    // failure was injected, and one frees the result.
    tt::WalkAllocationFailures(
        [&]() -> long {
          // Clearing the error first makes sure that a -4 seen afterwards comes from this run. The
          // name buffer is also new each time because an open may change it.
          TivSetLastError(0);
          Name name(c.path);
          if (c.kind == 0) return TivOpenFile(name, 0, nullptr);
          if (c.kind == 1) return TivOpenFileThumbnail(name, c.box, c.box, 0, 0);
          return TivOpenFileAsImage(name, 0, nullptr);
        },
        [&](long r, bool injected) {
          if (!injected) {
            ASSERT_NE(r, 0);
            if (c.kind != 2) { EXPECT_EQ(tt::GetInfo(static_cast<MOXHANDLE>(r)).bits, 24); }
            return;
          }
          // The error must be set even when an image still comes back, as that is how a caller
          // learns that the expansion failed.
          EXPECT_EQ(TivGetLastError(), -4);
          if (r == 0) return;
          // A failed expansion hands back the loaded image as it is.
          EXPECT_TRUE(c.unconvertedAllowed) << "result despite a failure";
          EXPECT_EQ(tt::GetInfo(static_cast<MOXHANDLE>(r)).bits, 4);
          // Counted so that the check after the walk can prove this fallback really occurred;
          // otherwise the allowance could hide that it was never reached.
          ++unconverted;
        },
        [&](long r) {
          if (!r) return;
          if (c.kind == 2)
            tiv::DestroyLayeredImage(static_cast<MOXHANDLE>(r));
          else
            MoxMemFree(static_cast<MOXHANDLE>(r));
        });
    if (c.unconvertedAllowed) { EXPECT_GT(unconverted, 0); }
  }
}

TEST_F(OpenStandInTest, AllocationFailuresOverTheLayeredResult) {
  const tiv::CodecEntry tiff{TIV_FMT_TIFF, StandOpen, StandOpenAsImage, nullptr, tiv::ThumbScale::kAlways,
                             tiv::SaveConversion::kNone, nullptr, nullptr, nullptr};
  tiv_test::OverrideCodec(&tiff);
  // The colour palette forces an expansion to 24 bits, which adds one more allocation to fail and
  // brings the base to the depth of the low-byte image.
  g_stand.dib = tt::MakeDib(6, 4, 8, ColourTable(256), Pattern);  // expanded to 24 bits
  g_stand.lowByte = tt::MakeDib(6, 4, 24, {}, Pattern);
  const std::string path = File("deep.tif");
  tt::WalkAllocationFailures(
      [&]() -> long {
        TivSetLastError(0);
        // Made anew for each run because a successful open writes the layer count 2 into word 1,
        // which the next run would pass on as a frame number.
        OpenOptions options{};
        options.word[1] = 1;
        return TivOpenFileAsImage(Name(path), 0, &options);
      },
      [&](long r, bool injected) {
        if (injected) {
          // Here the result is all or nothing: unlike the flat open, a failure at any allocation
          // must give no image, and the pieces built so far must be freed.
          EXPECT_EQ(r, 0);
          EXPECT_EQ(TivGetLastError(), -4);
        } else {
          EXPECT_EQ(Record(static_cast<MOXHANDLE>(r)).layerCount, 2);
        }
      },
      [&](long r) {
        if (r) tiv::DestroyLayeredImage(static_cast<MOXHANDLE>(r));
      });
}

}  // namespace
