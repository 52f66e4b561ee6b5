// Tiny files that claim huge images: each open holds at most its result and
// a few rows (measured with the memory layer's own peak counter), and a
// canvas no image can be made of is refused.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/bmp.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "pixel/scale.h"
#include "support/testing.h"

namespace {

using Bytes = std::string;

void Le16(Bytes &b, uint32_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
void Le32(Bytes &b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}

// A GIF of w x h with a 256-entry grey ramp whose LZW data gives only
// `pixels` (9-bit codes: clear, the literals, end); with a transparent index
// (0 ... 255) the pixels never reached show it.
Bytes TinyGif(uint32_t w, uint32_t h, const std::vector<uint8_t> &pixels, int transparent = -1) {
  Bytes b = "GIF89a";
  Le16(b, w);
  Le16(b, h);
  b += static_cast<char>(0xF7);  // global table of 256 entries
  b += '\0';
  b += '\0';
  for (int i = 0; i < 256; ++i) b += std::string(3, static_cast<char>(i));
  if (transparent >= 0) b += std::string("\x21\xF9\x04\x01\0\0", 6) + static_cast<char>(transparent) + '\0';
  b += ',';
  Le16(b, 0);
  Le16(b, 0);
  Le16(b, w);
  Le16(b, h);
  b += '\0';
  b += static_cast<char>(8);  // minimum code size
  std::vector<uint32_t> codes{256};
  for (uint8_t p : pixels) codes.push_back(p);
  codes.push_back(257);
  Bytes data;
  uint64_t acc = 0;
  unsigned bits = 0, size = 9;
  uint32_t next = 258;
  for (size_t i = 0; i < codes.size(); ++i) {
    acc |= static_cast<uint64_t>(codes[i]) << bits;
    bits += size;
    while (bits >= 8) {
      data += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
    // Each literal after the first defines a code, as the decoder counts.
    if (i >= 2 && i + 1 < codes.size() && ++next == 512) size = 10;
  }
  if (bits) data += static_cast<char>(acc & 0xFF);
  b += static_cast<char>(data.size());
  b += data;
  b += '\0';
  b += ';';
  return b;
}

// A run-length BMP (8 bits RLE8 or 4 bits RLE4) of w x h with a grey table
// and the given run-length data.
Bytes RleBmp(int w, int h, int bits, const Bytes &data) {
  const uint32_t colours = 1u << bits;
  Bytes b = "BM";
  Le32(b, 14 + 40 + 4 * colours + static_cast<uint32_t>(data.size()));
  Le32(b, 0);
  Le32(b, 14 + 40 + 4 * colours);
  Le32(b, 40);
  Le32(b, static_cast<uint32_t>(w));
  Le32(b, static_cast<uint32_t>(h));
  Le16(b, 1);
  Le16(b, static_cast<uint32_t>(bits));
  Le32(b, bits == 8 ? 1 : 2);
  Le32(b, static_cast<uint32_t>(data.size()));
  Le32(b, 2835);
  Le32(b, 2835);
  Le32(b, colours);
  Le32(b, 0);
  for (uint32_t i = 0; i < colours; ++i) {
    const char v = static_cast<char>(bits == 8 ? i : i * 17);
    b += v;
    b += v;
    b += v;
    b += '\0';
  }
  return b + data;
}

Bytes Rle(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b += static_cast<char>(v);
  return b;
}

uint64_t DibBytes(MOXHANDLE dib) { return dib ? MoxMemSize(dib) : 0; }

// Starts a peak measurement; Used() is what was held on top of the blocks
// alive at the start.
struct Peak {
  uint64_t start;
  Peak() {
    tiv_test::ResetPeakBytes();
    start = tiv_test::PeakBytes();
  }
  uint64_t Used() const { return tiv_test::PeakBytes() - start; }
};

class BoundedMemoryTest : public tt::LeakCheckedTest {};

TEST_F(BoundedMemoryTest, GifFrameDecodesStraightIntoTheImage) {
  const uint32_t w = 2000, h = 1500;
  const std::string path = tt::TempDir() + "/tiny.gif";
  tt::WriteFileBytes(path, TinyGif(w, h, {10, 20, 30, 40}));
  ASSERT_LT(tt::ReadFileBytes(path).size(), 1000u);
  tt::NameBuffer name(path);
  const uint64_t rows = 16ull * w;

  // The frame (one byte per pixel) and the 24-bit image the reader expands
  // it to; no work block of its own.
  Peak flatPeak;
  tiv::OwnedHandle flat(TivOpenFile(name, 0, nullptr));
  ASSERT_TRUE(flat);
  EXPECT_LE(flatPeak.Used(), DibBytes(flat.get()) + static_cast<uint64_t>(w) * h + 1024 + rows);
  EXPECT_EQ(tt::GetInfo(flat.get()).bits, 24);
  for (uint32_t x = 0; x < 6; ++x)
    EXPECT_EQ(tt::DibPixel(flat.get(), x, 0), x < 4 ? 0x0A0A0Au * (x + 1) : 0) << x;
  EXPECT_EQ(tt::DibPixel(flat.get(), w - 1, h - 1), 0u);

  // The layered open holds the image and its mask, nothing more.
  // The layered open adds only the mask (and the record) to that.
  Peak layeredPeak;
  tiv::OwnedHandle layered(TivOpenFileAsImage(name, 0, nullptr));
  ASSERT_TRUE(layered);
  EXPECT_LE(layeredPeak.Used(), DibBytes(flat.get()) + static_cast<uint64_t>(w) * h + 2048 + sizeof(LayeredImage) + rows);
  tiv::HandleLock lk(layered.get());
  const LayeredImage *rec = lk.as<LayeredImage>();
  ASSERT_EQ(rec->layerCount, 1);
  EXPECT_EQ(tt::DibPixel(rec->layers[0].image, 2, 0), 0x1E1E1Eu);
  EXPECT_EQ(tt::DibPixel(rec->layers[0].mask, w - 1, h - 1), 255u);
  lk.reset();
  EXPECT_EQ(tiv::DestroyLayeredImage(layered.release()), 0);
}

TEST_F(BoundedMemoryTest, RunLengthBmpThumbnailsKeepOnlyTheSampledRows) {
  struct Case {
    const char *name;
    int bits;
    Bytes data;
  } cases[] = {
      // Bottom row: 5 x 200; next row 3 x 64; a delta 100 rows up and 40
      // across; 4 x 128 there; end of bitmap (the rest stays 0).
      {"rle8", 8, Rle({5, 200, 0, 0, 3, 64, 0, 0, 0, 2, 40, 100, 4, 128, 0, 1})},
      // The same in nibbles: runs alternate their two values.
      {"rle4", 4, Rle({6, 0xC3, 0, 0, 0, 2, 41, 120, 4, 0x9F, 0, 1})},
  };
  const std::string dir = tt::TempDir();
  const int w = 3000, h = 2000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".bmp";
    tt::WriteFileBytes(path, RleBmp(w, h, c.bits, c.data));
    tt::NameBuffer name(path);

    Peak peak;
    tiv::OwnedHandle thumb(TivOpenFileThumbnail(name, 160, 120, 0, 0));
    ASSERT_TRUE(thumb);
    // The box (before and after its expansion), one stored source row and
    // the row and column tables.
    EXPECT_LE(peak.Used(), 2 * DibBytes(thumb.get()) + 4 * static_cast<uint64_t>(w) + 4096);
    int outW = 0, outH = 0;
    ASSERT_TRUE(tiv::BmpBoxSize(w, h, 160, 120, outW, outH));
    EXPECT_EQ(tt::GetInfo(thumb.get()).width, outW);
    EXPECT_EQ(tt::GetInfo(thumb.get()).height, outH);

    // The same pixels as sampling the full image (bottom-up rows).
    tiv::OwnedHandle full(TivLoadBmpFileThumbnail(path.c_str(), 0, 0));
    ASSERT_TRUE(full);
    tiv::OwnedHandle direct(tiv::LoadBmpFileSampled(path.c_str(), 160, 120));
    ASSERT_TRUE(direct);
    int differ = 0;
    for (int y = 0; y < outH; ++y) {
      const int sy = (outH / 2 + y * h) / outH;
      for (int x = 0; x < outW; ++x)
        differ += tt::DibPixel(direct.get(), x, outH - 1 - y) !=
                  tt::DibPixel(full.get(), (outW / 2 + x * w) / outW, h - 1 - sy);
    }
    EXPECT_EQ(differ, 0);
    EXPECT_NE(tt::DibPixel(direct.get(), 0, outH - 1), 0u) << "the bottom row's run is sampled";
  }
}

TEST_F(BoundedMemoryTest, KlfCanvasMustBeAnImage) {
  const std::string dir = tt::TempDir();
  tiv::OwnedHandle dib(tt::MakeDib(30, 20, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 8 + y); }));
  const std::string good = dir + "/good.klf";
  tt::NameBuffer goodName(good);
  ASSERT_EQ(TivSaveFile(dib.get(), goodName, TIV_FMT_KLF, nullptr), 0);
  const Bytes bytes = tt::ReadFileBytes(good);
  ASSERT_GT(bytes.size(), 16u);
  struct Case {
    int32_t width, height;
    bool opens;
  } cases[] = {
      {0, 0, false},        {-30, 20, false},  {30, -20, false}, {1, INT32_MAX, false},
      {30000, 30000, false},  // 2.7 GB of 24-bit pixels: past the block limit
      {40, 25, true},         // a canvas larger than its layer is a document
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Bytes patched = bytes;
    Bytes side;
    Le32(side, static_cast<uint32_t>(c.width));
    Le32(side, static_cast<uint32_t>(c.height));
    patched.replace(8, 8, side);
    const std::string path = dir + "/canvas.klf";
    tt::WriteFileBytes(path, patched);
    tt::NameBuffer name(path);
    Peak peak;
    tiv::OwnedHandle image(TivOpenFileAsImage(name, 0, nullptr)), flat(TivOpenFile(name, 0, nullptr)),
        thumb(TivOpenFileThumbnail(name, 16, 16, 0, 0));
    EXPECT_EQ(static_cast<bool>(image), c.opens);
    EXPECT_EQ(static_cast<bool>(flat), c.opens);
    EXPECT_EQ(static_cast<bool>(thumb), c.opens);
    if (!c.opens) { EXPECT_LE(peak.Used(), 64u * 1024) << "refused before any canvas-sized block"; }
    if (image) {
      tiv::HandleLock lk(image.get());
      EXPECT_EQ(lk.as<LayeredImage>()->width, c.width);
      lk.reset();
      tiv::DestroyLayeredImage(image.release());
    }
  }
}

// A small layer on a large canvas: the flattened open holds the canvas image
// and one mask row beside the record, the thumbnail only the box and a row.
TEST_F(BoundedMemoryTest, KlfCanvasFlattensWithoutACanvasSizedMask) {
  const std::string dir = tt::TempDir();
  tiv::OwnedHandle dib(tt::MakeDib(30, 20, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x * 8 + y); }));
  const std::string path = dir + "/canvas.klf";
  tt::NameBuffer name(path);
  ASSERT_EQ(TivSaveFile(dib.get(), name, TIV_FMT_KLF, nullptr), 0);
  Bytes bytes = tt::ReadFileBytes(path);
  const uint32_t w = 3000, h = 2000;
  Bytes side;
  Le32(side, w);
  Le32(side, h);
  bytes.replace(8, 8, side);
  tt::WriteFileBytes(path, bytes);
  const uint64_t layer = 64 * 1024;  // the record, its layer and mask, the reader's blocks

  Peak flatPeak;
  tiv::OwnedHandle flat(TivOpenFile(name, 0, nullptr));
  ASSERT_TRUE(flat);
  EXPECT_LE(flatPeak.Used(), DibBytes(flat.get()) + layer + 16ull * w);
  EXPECT_EQ(tt::GetInfo(flat.get()).width, static_cast<int>(w));
  EXPECT_NE(tt::DibPixel(flat.get(), 3, h - 3), 0xFFFFFFu) << "the layer at the bottom left";
  EXPECT_EQ(tt::DibPixel(flat.get(), w - 1, 0), 0xFFFFFFu) << "white beyond it";

  Peak thumbPeak;
  tiv::OwnedHandle thumb(TivOpenFileThumbnail(name, 160, 120, 0, 0));
  ASSERT_TRUE(thumb);
  EXPECT_LE(thumbPeak.Used(), 2 * DibBytes(thumb.get()) + layer + 16ull * w);
  EXPECT_EQ(tt::GetInfo(thumb.get()).width, 160);
  EXPECT_EQ(tt::GetInfo(thumb.get()).height, 107);
  EXPECT_NE(tt::DibPixel(thumb.get(), 0, 106), 0xFFFFFFu);
  EXPECT_EQ(tt::DibPixel(thumb.get(), 159, 0), 0xFFFFFFu);
}

// GIF thumbnails are sampled while the frame is decoded: the pixels and
// header the scaler gives from the loaded frame, for every depth, interlaced
// or not, rows the data never reached, and every kind of box; a tiny file
// claiming a large frame costs the box and a row.
TEST_F(BoundedMemoryTest, GifThumbnailsSampleRowsWhileDecoding) {
  const std::string dir = tt::TempDir();
  auto noise = [](int bits) {
    return [bits](int x, int y) {
      uint32_t v = static_cast<uint32_t>(x * 2654435761u ^ y * 40503u);
      return (v ^ (v >> 13)) & ((1u << bits) - 1);
    };
  };
  auto palette = [](int bits) {
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < (1u << bits); ++i) p.push_back((i * 0x3B2A19u + 0x102030u) & 0xFFFFFF);
    return p;
  };
  struct Case {
    const char *name;
    int bits, w, h, interlace;
  } written[] = {{"8-bit", 8, 301, 203, 0}, {"8-bit interlaced", 8, 203, 301, 1}, {"4-bit", 4, 97, 61, 1},
                 {"1-bit", 1, 64, 250, 0}};
  std::vector<std::string> files;
  for (const Case &c : written) {
    tiv::OwnedHandle dib(tt::MakeDib(c.w, c.h, c.bits, palette(c.bits), noise(c.bits)));
    files.push_back(dir + "/" + std::to_string(files.size()) + ".gif");
    ASSERT_EQ(TivDumpGifFile(files.back().c_str(), dib.get(), c.interlace, 0, 0), 0) << c.name;
  }
  files.push_back(dir + "/tiny.gif");
  tt::WriteFileBytes(files.back(), TinyGif(2000, 1500, {10, 20, 30, 40}, 7));
  const int boxes[][2] = {{160, 120}, {5, 300}, {1000, 1000}, {0, 0}, {-3, 8}};
  for (const std::string &path : files) {
    tt::NameBuffer name(path);
    tiv::OwnedHandle frame(TivLoadGifFile(path.c_str(), 1));
    ASSERT_TRUE(frame) << path;
    for (const auto &box : boxes) {
      SCOPED_TRACE(path + " into " + std::to_string(box[0]) + "x" + std::to_string(box[1]));
      tiv::OwnedHandle want(tiv::ScaleToBox(frame.get(), box[0], box[1]));
      Peak peak;
      tiv::OwnedHandle got(TivOpenFileThumbnail(name, box[0], box[1], 0, 0));
      ASSERT_TRUE(want && got);
      EXPECT_LE(peak.Used(), DibBytes(got.get()) + tt::ReadFileBytes(path).size() + 2 * 2000 + 4096);
      ASSERT_EQ(MoxMemSize(got.get()), MoxMemSize(want.get()));
      EXPECT_EQ(0, std::memcmp(MoxMemLock(got.get()), MoxMemLock(want.get()), MoxMemSize(want.get())));
      MoxMemUnlock(got.get());
      MoxMemUnlock(want.get());
    }
  }
  // The tiny file: its four pixels at the top left, the transparent index
  // (grey 7) everywhere the data never reached.
  tt::NameBuffer tiny(files.back());
  tiv::OwnedHandle thumb(TivOpenFileThumbnail(tiny, 2000, 1500, 0, 0));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(tt::DibPixel(thumb.get(), 2, 0), 0x1E1E1Eu);
  EXPECT_EQ(tt::DibPixel(thumb.get(), 1999, 1499), 0x070707u);
}

}  // namespace
