// KLF layered files: version 3 round trips, text records, the composite and
// flat readers, the version 1.0 fallback, damaged files and allocation
// failures; and the old integer file functions the fallback reads through.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "codecs/klf.h"
#include "layers/layered.h"
#include "platform/oldfiles.h"
#include "support/testing.h"

namespace {

using tiv::Le32;
using tiv::PutLe32;

// Entry i is the grey level i in each of the three low bytes, so index 0x80 gives 0x808080 and the
// top byte stays 0. An 8-bit pixel value is thus its own grey level.
std::vector<uint32_t> GreyRamp() {
  std::vector<uint32_t> p(256);
  for (uint32_t i = 0; i < 256; ++i) p[i] = i * 0x010101u;
  return p;
}

// Smooth pixels (they survive JPEG closely), different per layer.
MOXHANDLE LayerImage(int w, int h, int bits, int seed) {
  // The palette goes in for 8-bit images and stays empty otherwise. With 8 bits the lambda returns
  // a palette index, else a packed colour.
  return tt::MakeDib(w, h, bits, bits == 8 ? GreyRamp() : std::vector<uint32_t>{},
                     [=](int x, int y) -> uint32_t {
                       const uint32_t v = static_cast<uint32_t>(40 + seed * 20 + x * 4 + y * 3);  // below 256
                       // In the colour case the three bytes move differently, so swapped channels
                       // change the picture. For v = 40 they are 40, 120 and 210, packed as
                       // 0x2878D2.
                       return bits == 8 ? v : (v << 16) | ((v / 2 + 100) << 8) | (230 - v / 2);
                     },
                     3780);
}

// Masks with fully transparent, partial and opaque parts.
MOXHANDLE LayerMask(int w, int h, int seed) {
  // Column 0 is tested first, so it is transparent whatever the width. The inner values wrap at
  // 256: x = 10, y = 0, seed = 0 gives 370, stored as 114.
  return tt::MakeDib(w, h, 8, GreyRamp(), [=](int x, int y) -> uint32_t {
    if (x == 0) return 0;
    if (x == w - 1) return 255;
    return static_cast<uint32_t>(x * 37 + y * 11 + seed * 5) & 0xFF;
  });
}

// The members are in the order of the brace lists in the tests. A list that stops at name leaves
// image and mask true; a test clears image to get a layer that has a mask but no pixels.
struct LayerSpec {
  int w, h, x, y, opacity, kind;
  uint32_t marked, visible, lock, word;
  const char *name;
  bool image = true, mask = true;
};

// A record of bits (8 or 24) with the layers, top first.
MOXHANDLE MakeRecord(int w, int h, int bits, const std::vector<LayerSpec> &layers, int active = 0) {
  // The zero fill matters: text handles, the end of each name and the handles of skipped images or
  // masks are not set below and must read as 0. The caller owns the returned record and frees it
  // with DestroyLayeredImage, which takes the layers' handles along.
  MOXHANDLE r = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(LayeredImage));
  auto *p = static_cast<LayeredImage *>(MoxMemLock(r));
  p->width = w;
  p->height = h;
  p->bitCount = static_cast<uint32_t>(bits);
  // The two resolutions differ so that a reader or writer that swaps them is noticed.
  p->xPelsPerMeter = 3780;
  p->yPelsPerMeter = 2835;
  p->activeLayer = active;
  p->layerCount = static_cast<int32_t>(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const LayerSpec &s = layers[i];
    ImageLayer &l = p->layers[i];
    // The slot number is the seed, so two layers of the same size still have different pixels and
    // a mix-up of layers shows in the comparisons.
    if (s.image) l.image = LayerImage(s.w, s.h, bits, static_cast<int>(i));
    if (s.mask) l.mask = LayerMask(s.w, s.h, static_cast<int>(i));
    l.x = s.x;
    l.y = s.y;
    l.opacity = s.opacity;
    l.kind = s.kind;
    l.marked = s.marked;
    l.visible = s.visible;
    l.lockTransparency = s.lock;
    l.layerWord = s.word;
    // Copying one byte less than the field holds keeps the last byte at the 0 from the allocation,
    // so a long name stays terminated.
    std::strncpy(l.name, s.name, sizeof l.name - 1);
  }
  MoxMemUnlock(r);
  return r;
}

// A text description for the layer of slot, with all fields set.
void AttachText(MOXHANDLE record, int slot, const std::string &text) {
  // Rounds the length with its NUL up to a multiple of 1024. The 1515 characters used in
  // TextRecordsSurvive need 1516 bytes and get 2048; the short strings in the other tests get
  // 1024.
  const uint32_t capacity = static_cast<uint32_t>((text.size() + 1 + 1023) / 1024 * 1024);
  MOXHANDLE th = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, capacity);
  std::memcpy(MoxMemLock(th), text.c_str(), text.size() + 1);
  MoxMemUnlock(th);
  MOXHANDLE tr = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(TextLayerRecord));
  auto *t = static_cast<TextLayerRecord *>(MoxMemLock(tr));
  t->recordSize = 176;
  t->textCapacity = capacity;
  t->textHandle = th;
  t->pointSize = 24;
  // The font fields get values that differ from one another and from 0, so a field stored at the
  // wrong offset is seen in the byte checks.
  t->font.lfHeight = -32;
  t->font.lfWeight = 700;
  t->font.lfItalic = 1;
  t->font.lfCharSet = 128;
  t->font.lfPitchAndFamily = 0x22;
  std::strcpy(t->font.lfFaceName, "Arial Narrow");
  t->color = 0x00123456;
  t->styleBits = 0xFFFFFFFF;  // only bits 0-3, 8 and 9 are kept
  // Each word has its own value, 0x1000 to 0x1007, so that a wrong order is noticed too.
  for (int k = 0; k < 8; ++k) t->layoutWords[k] = 0x1000u + static_cast<uint32_t>(k);
  t->lineAdvance = 29;
  t->scale = 1000;
  t->reserved = 0xCAFE;
  const double tr6[6] = {1.5, 0.25, -0.25, 1.5, 12.75, 3.5};
  std::memcpy(t->transform, tr6, sizeof tr6);
  MoxMemUnlock(tr);
  auto *p = static_cast<LayeredImage *>(MoxMemLock(record));
  // From here the record owns the description and the text inside it. Callers free just the
  // record, and the slot must not already hold a description, as its handle would be overwritten.
  p->layers[slot].text = tr;
  MoxMemUnlock(record);
}

// Bytes of a record written at quality after prefix bytes of other data.
std::string Dump(MOXHANDLE record, int quality, size_t prefix = 0, int *result = nullptr) {
  FILE *f = std::tmpfile();
  std::string junk(prefix, 'j');
  // Leaves the stream at position prefix, not 0, so the writer has to work from the current
  // position and must not touch what lies before it.
  std::fwrite(junk.data(), 1, junk.size(), f);
  const int r = TivDumpKlfAsImage(f, record, quality);
  if (result) *result = r;
  EXPECT_EQ(r, 0);
  // Taken before the seek, as it is the position where the writer stopped. If that is not the end
  // of the file, the comparison below fails.
  const long end = std::ftell(f);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(end, std::ftell(f)) << "the writer leaves the stream after the document";
  const long size = std::ftell(f);
  std::string bytes = tt::StreamBytes(f);
  EXPECT_EQ(bytes.size(), static_cast<size_t>(size));
  std::fclose(f);
  // The prefix is still in front, so callers skip that many bytes to reach the document.
  return bytes;
}

// The position at is where the reader finds the stream, so a document behind other data can be
// loaded without cutting the string.
MOXHANDLE ReadBytes(const std::string &bytes, MOXHANDLE(TIV_CALL *reader)(FILE *), size_t at = 0) {
  return tt::LoadFromBytes(bytes, reader, at);
}
MOXHANDLE LoadRecord(const std::string &bytes, size_t at = 0) { return ReadBytes(bytes, TivLoadKlfAsImage, at); }

// Width, height, bits and the pixel bytes of each row without padding.
std::string Pixels(MOXHANDLE dib) {
  tiv::HandleLock l(dib);
  // A missing image becomes a text that no real image can give, so comparing it with an existing
  // one fails instead of reading through a null pointer.
  if (!l) return "none";
  const TivBitmapInfoHeader *bi = l.header();
  std::string s = std::to_string(bi->biWidth) + "x" + std::to_string(bi->biHeight) + "x" +
                  std::to_string(bi->biBitCount) + ":";
  // Rows are stored with padding to 4 bytes, whose content is not compared. A 24-bit row of 7
  // pixels takes 24 bytes, of which the loop appends 21.
  const uint32_t row = tiv::DibRowSizeUnchecked(bi->biWidth, bi->biBitCount);
  const uint8_t *px = tiv::DibPixels(l.get());
  for (int y = 0; y < bi->biHeight; ++y)
    s.append(reinterpret_cast<const char *>(px) + static_cast<size_t>(y) * row,
             static_cast<size_t>(bi->biWidth) * bi->biBitCount / 8);
  return s;
}

// Largest difference of two equally shaped images' pixel bytes, or 999.
int MaxDifference(MOXHANDLE a, MOXHANDLE b) {
  const std::string pa = Pixels(a), pb = Pixels(b);
  const size_t colon = pa.find(':');
  // The text up to the colon holds width, height and depth. Images of different shape must not be
  // compared byte by byte, and 999 lies above any byte difference, so every limit check fails.
  if (pa.size() != pb.size() || pa.compare(0, colon, pb, 0, colon) != 0) return 999;
  int most = 0;
  // Starting at the colon itself is harmless, because it is equal in both strings and adds a
  // difference of 0.
  for (size_t i = colon; i < pa.size(); ++i)
    most = std::max(most, std::abs(static_cast<uint8_t>(pa[i]) - static_cast<uint8_t>(pb[i])));
  return most;
}

// Keeps a record locked for as long as the object lives and gives read access through the arrow.
// The tests put it in an inner block so that the lock is gone before the record is destroyed.
struct Locked {
  explicit Locked(MOXHANDLE h) : lock(h) {}
  tiv::HandleLock lock;
  const LayeredImage *operator->() const { return lock.as<LayeredImage>(); }
};

// Together the layers cover the cases the table entry has to carry: negative positions, sizes
// other than the canvas, hidden and locked layers, a word using the high bit, and an empty name.
// The order is top first, and each call returns a fresh list that a test may change.
std::vector<LayerSpec> SampleLayers() {
  return {
      {12, 9, 3, -2, 80, TIV_LAYER_NORMAL, 1, 1, 0, 7, "Top layer"},
      {20, 16, 0, 0, 100, TIV_LAYER_MASK_ONLY, 0, 1, 1, 0, "Mask only"},
      {7, 5, -3, 11, 35, TIV_LAYER_FLOATING, 1, 0, 1, 0xDEADBEEF, ""},
      {20, 16, 0, 0, 100, TIV_LAYER_NORMAL, 0, 1, 0, 0, "Background"},
  };
}

class KlfTest : public tt::LeakCheckedTest {
 protected:
  // The handle count is checked before the base class runs its own leak check. The base call must
  // stay, or the memory check of the fixture is lost.
  void TearDown() override {
    EXPECT_EQ(tiv_platform::OpenOldFileCount(), 0) << "old file handles left open";
    tt::LeakCheckedTest::TearDown();
  }
};

// ---- version 3 round trips --------------------------------------------------

TEST_F(KlfTest, RoundTripKeepsLayersMasksAndFields) {
  // active is written as it is, while activeBack is what the reader should return. With four
  // layers the valid slots are 0 to 3, so both 4 and -1 come back as 0.
  struct Case {
    int bits, quality;
    size_t prefix;  // other data before the document in the same stream
    int active, activeBack;
  } cases[] = {
      {24, 100, 0, 2, 2}, {8, 100, 13, 1, 1}, {24, 90, 5, 4, 0}, {8, 60, 0, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + " quality " + std::to_string(c.quality));
    const std::vector<LayerSpec> specs = SampleLayers();
    MOXHANDLE rec = MakeRecord(20, 16, c.bits, specs, c.active);
    const std::string bytes = Dump(rec, c.quality, c.prefix);
    const std::string doc = bytes.substr(c.prefix);
    // An assertion that ends the test, since the offsets read below mean nothing if the document
    // does not start here.
    ASSERT_EQ(Le32(reinterpret_cast<const uint8_t *>(doc.data())), tiv::kKlfMagic);
    // Every record offset is a multiple of 8 from the document's start, and
    // layer images are BMP only at quality 100.
    const auto *d = reinterpret_cast<const uint8_t *>(doc.data());
    // Field 36 is the offset of the composite image, which FlatReadersAndFileForms sets by hand.
    // The writer leaves it 0.
    for (int field : {36, 40, 44}) EXPECT_EQ(Le32(d + field), 0u) << "header field " << field;
    EXPECT_EQ(Le32(d + 28), specs.size());
    // The writer does not correct an active layer that is out of range; the correction is seen in
    // the loaded record further down.
    EXPECT_EQ(static_cast<int32_t>(Le32(d + 32)), c.active);
    for (size_t i = 0; i < specs.size(); ++i) {
      SCOPED_TRACE("layer " + std::to_string(i));
      const LayerSpec &s = specs[i];
      // The table follows the 48-byte header with 48 bytes per layer, so entry 0 starts at 48 and
      // entry 3 at 192.
      const uint8_t *e = d + 48 * (i + 1);
      // The fields are the offsets of the name, image, mask and text records. A text offset of 0
      // means there is none, and it passes this check as well.
      for (int field : {8, 28, 32, 36}) EXPECT_EQ(Le32(e + field) % 8, 0u) << "field " << field;
      // The table entry field by field, so that reader and writer cannot
      // agree on a wrong layout.
      EXPECT_EQ(Le32(e), 48u);
      EXPECT_EQ(Le32(e + 4), static_cast<uint32_t>(s.kind));
      // The three flags share one word: marked is bit 0, visible bit 1 and lock bit 2. The third
      // sample layer is marked, hidden and locked, which gives 1 + 0 + 4 = 5.
      EXPECT_EQ(Le32(e + 12), s.marked | s.visible << 1 | s.lock << 2);
      EXPECT_EQ(static_cast<int32_t>(Le32(e + 16)), s.x);
      EXPECT_EQ(static_cast<int32_t>(Le32(e + 20)), s.y);
      EXPECT_EQ(static_cast<int32_t>(Le32(e + 24)), s.opacity);
      EXPECT_EQ(Le32(e + 36), 0u) << "no text record";
      EXPECT_EQ(Le32(e + 40), s.word);
      EXPECT_EQ(Le32(e + 44), 0u);
      // A name record is a length that counts the NUL, a zero word and then the characters. An
      // empty name therefore has length 1, not 0.
      const uint8_t *name = d + Le32(e + 8);
      EXPECT_EQ(Le32(name), std::strlen(s.name) + 1);
      EXPECT_EQ(Le32(name + 4), 0u);
      // Both strings are built with an explicit length so that the NUL takes part in the
      // comparison; without it the constructor would stop in front of it.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(name) + 8, std::strlen(s.name) + 1),
                std::string(s.name, std::strlen(s.name) + 1));
      // Record headers {16, type, 0, 0}; images are BMP only at quality 100,
      // uncompressed, and masks are run-length BMPs.
      const uint8_t *image = d + Le32(e + 28), *mask = d + Le32(e + 32);
      EXPECT_EQ(Le32(image), 16u);
      EXPECT_EQ(Le32(image + 4), c.quality == 100 ? 1u : 2u);
      EXPECT_EQ(Le32(image + 8) | Le32(image + 12), 0u);
      // Behind the record header of 16 bytes come the BMP file header of 14 and the info header,
      // where biCompression is at offset 16. The value 0 is uncompressed.
      if (c.quality == 100) { EXPECT_EQ(Le32(image + 16 + 14 + 16), 0u) << "biCompression"; }
      EXPECT_EQ(Le32(mask), 16u);
      EXPECT_EQ(Le32(mask + 4), 1u);
      EXPECT_EQ(Le32(mask + 8) | Le32(mask + 12), 0u);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(mask) + 16, 2), "BM");
      // The value 1 is run-length coding with 8 bits per pixel. The masks use it at every quality,
      // which is why they can be compared exactly after loading.
      EXPECT_EQ(Le32(mask + 16 + 14 + 16), 1u) << "biCompression of the mask";
    }

    MOXHANDLE back = LoadRecord(bytes, c.prefix);
    ASSERT_NE(back, 0u);
    {
      Locked a(rec), b(back);
      EXPECT_EQ(b->width, 20);
      EXPECT_EQ(b->height, 16);
      EXPECT_EQ(b->bitCount, static_cast<uint32_t>(c.bits));
      EXPECT_EQ(b->xPelsPerMeter, 3780);
      EXPECT_EQ(b->yPelsPerMeter, 2835);
      // The info size counts the header and the palette: 40 + 256 * 4 = 1064 for 8 bits and 40
      // without a palette.
      EXPECT_EQ(b->infoSize, c.bits == 8 ? 1064u : 40u);
      EXPECT_EQ(b->activeLayer, c.activeBack);
      // Stops the test on a mismatch, because the loop below indexes both records with the same
      // count.
      ASSERT_EQ(b->layerCount, a->layerCount);
      for (int i = 0; i < a->layerCount; ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        const ImageLayer &la = a->layers[i], &lb = b->layers[i];
        EXPECT_STREQ(lb.name, la.name);
        EXPECT_EQ(lb.x, la.x);
        EXPECT_EQ(lb.y, la.y);
        EXPECT_EQ(lb.opacity, la.opacity);
        EXPECT_EQ(lb.kind, la.kind);
        EXPECT_EQ(lb.marked, la.marked);
        EXPECT_EQ(lb.visible, la.visible);
        EXPECT_EQ(lb.lockTransparency, la.lockTransparency);
        EXPECT_EQ(lb.layerWord, la.layerWord);
        EXPECT_EQ(lb.text, 0u);
        EXPECT_EQ(Pixels(lb.mask), Pixels(la.mask)) << "masks are exact at any quality";
        // At quality 100 the images are stored as BMP and must match to the byte. Below that they
        // went through JPEG, so each pixel byte may be off by up to 24.
        if (c.quality == 100)
          EXPECT_EQ(Pixels(lb.image), Pixels(la.image));
        else
          EXPECT_LE(MaxDifference(lb.image, la.image), 24);
      }
    }
    // Both locks ended with the block above, so the records can be destroyed here.
    tiv::DestroyLayeredImage(back);
    tiv::DestroyLayeredImage(rec);
  }
}

// 16-bit samples as a high-byte and a hidden low-byte layer.
MOXHANDLE Sixteen(int w, int h, int bits) {
  const uint32_t row = tiv::DibRowSizeUnchecked(w, bits);
  MOXHANDLE d = tt::BlankDib(w, h, bits, 0, 5000);
  auto *p = static_cast<uint8_t *>(MoxMemLock(d));
  // Each row has w * bits / 16 samples: 27 for a 48-bit image 9 pixels wide and 9 for a 16-bit
  // one. The factor 4099 moves both bytes of a sample: in row 0, sample 1 is 0x1010 and sample 2
  // is 0x2013. Larger sums are cut to 16 bits.
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * bits / 16; ++i)
      tiv::PutLe16(p + 40 + y * row + 2 * i, static_cast<uint16_t>(i * 4099 + y * 257 + 13));
  MoxMemUnlock(d);
  return d;
}

TEST_F(KlfTest, SixteenBitRecordsKeepBothLayersAtQuality100) {
  for (int bits : {48, 16}) {
    SCOPED_TRACE(bits);
    MOXHANDLE dib = Sixteen(9, 7, bits);
    // The record does not replace the source image, so the test frees both at the end.
    MOXHANDLE rec = tiv::BuildLayeredImage(dib);
    ASSERT_NE(rec, 0u);
    MOXHANDLE back = LoadRecord(Dump(rec, 100));
    ASSERT_NE(back, 0u);
    {
      Locked a(rec), b(back);
      EXPECT_EQ(b->bitCount, static_cast<uint32_t>(bits));
      ASSERT_EQ(b->layerCount, 2);
      // Slot 0 is the visible layer with the high bytes and slot 1 the hidden one with the low
      // bytes. If the flags were lost, the low bytes would show up in the flattened picture.
      EXPECT_EQ(b->layers[0].visible, 1u);
      EXPECT_EQ(b->layers[1].visible, 0u);
      for (int i = 0; i < 2; ++i) {
        // Splitting the samples into bytes halves the depth, so the record says 48 or 16 while its
        // layers are 24-bit or 8-bit images.
        EXPECT_EQ(tt::GetInfo(b->layers[i].image).bits, bits == 48 ? 24 : 8);
        EXPECT_EQ(Pixels(b->layers[i].image), Pixels(a->layers[i].image));
        EXPECT_EQ(Pixels(b->layers[i].mask), Pixels(a->layers[i].mask));
      }
    }
    tiv::DestroyLayeredImage(back);
    tiv::DestroyLayeredImage(rec);
    MoxMemFree(dib);
  }
}

// The caller supplies the lock because the returned reference points into the locked block. It
// stays valid only while that lock is held.
const TextLayerRecord &TextOf(const LayeredImage *r, int slot, tiv::HandleLock &lock) {
  lock.lock(r->layers[slot].text);
  return *lock.as<TextLayerRecord>();
}

TEST_F(KlfTest, TextRecordsSurvive) {
  std::vector<LayerSpec> specs = SampleLayers();
  specs[0].kind = TIV_LAYER_TEXT;
  specs[3].kind = TIV_LAYER_TEXT;  // a text layer without a description
  MOXHANDLE rec = MakeRecord(20, 16, 24, specs);
  const std::string text(1500, 'k');
  AttachText(rec, 0, "Hello, layers! " + text);
  // With a prefix of 0 an absolute position and one relative to the document would be the same
  // number, and a mix-up of the two would go unnoticed.
  const size_t prefix = 5;  // the string position in the description is absolute
  std::string bytes = Dump(rec, 100, prefix);
  // Points into bytes, and the patch near the end of the test writes through it. The string must
  // not be resized or reassigned in between.
  auto *doc = reinterpret_cast<uint8_t *>(bytes.data()) + prefix;
  // The table entry of layer 0 starts at 48 and holds its text offset at 36. The offset counts
  // from the document's start, not from the start of the stream.
  const uint32_t textAt = Le32(doc + 48 + 36);
  {
    // The description byte by byte, so that reader and writer cannot agree
    // on a wrong layout.
    const uint8_t *r = doc + textAt;
    EXPECT_EQ(Le32(r), 16u);
    EXPECT_EQ(Le32(r + 4), 3u);
    const uint8_t *t = r + 16;
    EXPECT_EQ(Le32(t), 176u);
    // The stored position skips the prefix, the 16-byte record header and the 184-byte
    // description, so it points at the length word in front of the string.
    EXPECT_EQ(Le32(t + 4), prefix + textAt + 16 + 184);
    EXPECT_EQ(Le32(t + 8), 24u);
    EXPECT_EQ(static_cast<int32_t>(Le32(t + 12)), -32) << "lfHeight";
    EXPECT_EQ(Le32(t + 12 + 16), 700u) << "lfWeight";
    EXPECT_EQ(t[12 + 20], 1) << "lfItalic";
    EXPECT_EQ(t[12 + 23], 128) << "lfCharSet";
    EXPECT_EQ(t[12 + 27], 0x22) << "lfPitchAndFamily";
    EXPECT_STREQ(reinterpret_cast<const char *>(t + 12 + 28), "Arial Narrow");
    EXPECT_EQ(Le32(t + 72), 0x00123456u);
    // Of the 32 bits set in AttachText just 0 to 3, 8 and 9 are written: 0x00F + 0x100 + 0x200 =
    // 0x30F.
    EXPECT_EQ(Le32(t + 76), 0x30Fu);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(Le32(t + 80 + 4 * k), 0x1000u + k);
    EXPECT_EQ(Le32(t + 112), 29u);
    EXPECT_EQ(Le32(t + 116), 1000u);
    EXPECT_EQ(Le32(t + 120), 0xCAFEu);
    EXPECT_EQ(Le32(t + 124), 0u);
    const double want[6] = {1.5, 0.25, -0.25, 1.5, 12.75, 3.5};
    EXPECT_EQ(std::memcmp(t + 128, want, sizeof want), 0) << "transform as little-endian doubles";
    EXPECT_EQ(Le32(t + 176), 0u);
    EXPECT_EQ(Le32(t + 180), 0u);
    // The length is 15 for the greeting, 1500 for the repeated letter and 1 for the NUL, so 1516
    // in all.
    EXPECT_EQ(Le32(t + 184), 15 + text.size() + 1) << "string length with its NUL";
    EXPECT_EQ(Le32(t + 188), 0u);
  }
  MOXHANDLE back = LoadRecord(bytes, prefix);
  ASSERT_NE(back, 0u);
  {
    Locked a(rec), b(back);
    tiv::HandleLock la, lb;
    const TextLayerRecord &ta = TextOf(a.lock.as<LayeredImage>(), 0, la);
    const TextLayerRecord &tb = TextOf(b.lock.as<LayeredImage>(), 0, lb);
    EXPECT_EQ(tb.recordSize, 176u);
    // The file stores the length 1516, and the reader rounds the block for it up to 2048 bytes,
    // the same capacity that AttachText chose.
    EXPECT_EQ(tb.textCapacity, 2048u);
    EXPECT_EQ(tb.pointSize, ta.pointSize);
    EXPECT_EQ(std::memcmp(&tb.font, &ta.font, sizeof ta.font), 0);
    EXPECT_EQ(tb.color, ta.color);
    EXPECT_EQ(tb.styleBits, 0x30Fu);
    EXPECT_EQ(std::memcmp(tb.layoutWords, ta.layoutWords, sizeof ta.layoutWords), 0);
    EXPECT_EQ(tb.lineAdvance, ta.lineAdvance);
    EXPECT_EQ(tb.scale, ta.scale);
    EXPECT_EQ(tb.reserved, ta.reserved);
    EXPECT_EQ(std::memcmp(tb.transform, ta.transform, sizeof ta.transform), 0);
    tiv::HandleLock s(tb.textHandle);
    EXPECT_EQ(MoxMemSize(tb.textHandle), 2048u);
    EXPECT_EQ(std::string(s.as<char>()), "Hello, layers! " + text);
    // A text layer without a description and a layer of another kind both load with a text handle
    // of 0.
    EXPECT_EQ(b->layers[3].text, 0u);
    EXPECT_EQ(b->layers[1].text, 0u);
  }
  tiv::DestroyLayeredImage(back);

  // A description without a transform places upright text at the layer's
  // top-left corner.
  PutLe32(doc + textAt + 16 + 176, 1);
  back = LoadRecord(bytes, prefix);
  ASSERT_NE(back, 0u);
  {
    Locked b(back);
    tiv::HandleLock lb;
    const TextLayerRecord &tb = TextOf(b.lock.as<LayeredImage>(), 0, lb);
    // The layer's y counts upwards from the bottom of the canvas. With canvas height 16, layer
    // height 9 and y = -2, the layer's top is 16 - 9 + 2 = 9 rows below the canvas top. The
    // vertical offset comes before the horizontal one, which is x = 3.
    const double want[6] = {1, 0, 0, 1, 16 - 9 - (-2), 3};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(tb.transform[k], want[k]) << k;
  }
  tiv::DestroyLayeredImage(back);
  tiv::DestroyLayeredImage(rec);
}

TEST_F(KlfTest, FlatReadersAndFileForms) {
  MOXHANDLE rec = MakeRecord(20, 16, 24, SampleLayers());
  const std::string bytes = Dump(rec, 100);

  // Without a composite the flat reader flattens over white.
  MOXHANDLE layered = LoadRecord(bytes);
  // The expected picture is made from the loaded record, so the flat reader is compared with the
  // other reader plus the flattening step.
  MOXHANDLE want = tiv::FlattenLayeredImage(layered);
  MOXHANDLE flat = ReadBytes(bytes, TivLoadKlf);
  ASSERT_NE(flat, 0u);
  EXPECT_EQ(Pixels(flat), Pixels(want));
  MoxMemFree(flat);

  // With one it returns that image: point it at the top layer's image.
  std::string composite = bytes;
  // Copies the image offset from the table entry of layer 0, at 48 + 28, into the header's
  // composite field at 36. Both count from the document's start, so the value needs no change.
  PutLe32(reinterpret_cast<uint8_t *>(composite.data()) + 36,
          Le32(reinterpret_cast<const uint8_t *>(bytes.data()) + 48 + 28));
  flat = ReadBytes(composite, TivLoadKlf);
  {
    Locked l(layered);
    EXPECT_EQ(Pixels(flat), Pixels(l->layers[0].image));
  }
  MoxMemFree(flat);

  const std::string dir = tt::TempDir();
  const std::string name = dir + "/doc.klf";
  ASSERT_EQ(TivDumpKlfFileAsImage(name.c_str(), rec, 100), 0);
  // The file form must give the same bytes as the stream form, because the checks on the layout
  // are made on the stream form alone.
  EXPECT_EQ(tt::ReadFileBytes(name), bytes);
  MOXHANDLE fromFile = TivLoadKlfFileAsImage(name.c_str());
  ASSERT_NE(fromFile, 0u);
  tiv::DestroyLayeredImage(fromFile);
  flat = TivLoadKlfFile(name.c_str(), 0x000000FF);
  EXPECT_EQ(Pixels(flat), Pixels(want)) << "the colour is only for version 1.0 files";
  MoxMemFree(flat);

  EXPECT_EQ(TivDumpKlfFileAsImage(nullptr, rec, 100), TIV_ERR_MISSING);
  EXPECT_EQ(TivDumpKlfFileAsImage(name.c_str(), 0, 100), TIV_ERR_MISSING);
  EXPECT_EQ(TivDumpKlfFileAsImage((dir + "/no/such/dir.klf").c_str(), rec, 100), TIV_ERR_FILE);
  EXPECT_EQ(TivDumpKlfAsImage(nullptr, rec, 100), TIV_ERR_MISSING);
  FILE *scratch = std::tmpfile();
  // The stream is valid here, so the error comes from the record handle 0. The file form above
  // reports the same handle as missing instead.
  EXPECT_EQ(TivDumpKlfAsImage(scratch, 0, 100), TIV_ERR_FAIL) << "a record that cannot be locked";
  std::fclose(scratch);
  EXPECT_EQ(TivLoadKlfFileAsImage((dir + "/missing.klf").c_str()), 0u);
  EXPECT_EQ(TivLoadKlfFile(nullptr, 0), 0u);

  // A write failure (a read-only stream) is -3.
  FILE *ro = std::fopen(name.c_str(), "rb");
  EXPECT_EQ(TivDumpKlfAsImage(ro, rec, 100), TIV_ERR_FILE);
  std::fclose(ro);

  MoxMemFree(want);
  tiv::DestroyLayeredImage(layered);
  tiv::DestroyLayeredImage(rec);
}

TEST_F(KlfTest, ReaderEdgeCases) {
  // More than 100 announced layers load the first 100.
  std::vector<LayerSpec> many(100, LayerSpec{2, 2, 0, 0, 100, 0, 0, 1, 0, 0, "L"});
  MOXHANDLE rec = MakeRecord(4, 4, 8, many);
  std::string bytes = Dump(rec, 100);
  // Only the count in the header changes. The table still has 100 entries, and the reader must
  // stop there rather than take name and pixel data for 20 more.
  PutLe32(reinterpret_cast<uint8_t *>(bytes.data()) + 28, 120);
  MOXHANDLE back = LoadRecord(bytes);
  ASSERT_NE(back, 0u);
  // The temporary lock lasts until the end of this statement, so the record is unlocked again
  // before it is destroyed.
  EXPECT_EQ(Locked(back)->layerCount, 100);
  tiv::DestroyLayeredImage(back);
  tiv::DestroyLayeredImage(rec);

  // A layer stored with a mask but no image reads back white; an empty name
  // record (length 0) gives an empty name.
  std::vector<LayerSpec> specs = SampleLayers();
  // This layer keeps its mask of 20 by 16, from which the size of the white image is taken, while
  // the depth comes from the record.
  specs[1].image = false;
  rec = MakeRecord(20, 16, 24, specs);
  bytes = Dump(rec, 100);
  auto *doc = reinterpret_cast<uint8_t *>(bytes.data());
  // The inner read finds the name record of layer 0, and the write clears its length word. The
  // characters behind it stay in the file but must not be used.
  PutLe32(doc + Le32(doc + 48 + 8), 0);
  back = LoadRecord(bytes);
  ASSERT_NE(back, 0u);
  {
    Locked b(back);
    EXPECT_STREQ(b->layers[0].name, "");
    const tt::DibInfo info = tt::GetInfo(b->layers[1].image);
    EXPECT_EQ(info.width, 20);
    EXPECT_EQ(info.height, 16);
    EXPECT_EQ(info.bits, 24);
    EXPECT_EQ(tt::DibPixel(b->layers[1].image, 5, 5), 0x00FFFFFFu);
  }
  tiv::DestroyLayeredImage(back);
  tiv::DestroyLayeredImage(rec);

  // A record without layers is written but not read back.
  rec = MakeRecord(4, 4, 24, {});
  // Dump checks that writing succeeds, so the 0 comes from the reader, which refuses a layer count
  // of 0.
  EXPECT_EQ(LoadRecord(Dump(rec, 100)), 0u);
  tiv::DestroyLayeredImage(rec);
}

// ---- damaged version 3 files -------------------------------------------------

TEST_F(KlfTest, DamagedFilesFailCleanly) {
  // The text record of the bottom layer is the last record: a file cut
  // anywhere loses data that the reader needs.
  std::vector<LayerSpec> specs = SampleLayers();
  specs[3].kind = TIV_LAYER_TEXT;
  MOXHANDLE rec = MakeRecord(20, 16, 24, specs);
  AttachText(rec, 3, "text");
  const std::string good = Dump(rec, 100);
  // The record is not needed any more, as the damage is done to copies of its bytes.
  tiv::DestroyLayeredImage(rec);
  const auto *g = reinterpret_cast<const uint8_t *>(good.data());
  const uint32_t size = static_cast<uint32_t>(good.size());
  const uint32_t e0 = 48, e1 = 96, e3 = 192;  // table entries of layers 0, 1 and 3
  const uint32_t text = Le32(g + e3 + 36);
  // Offset of the mask record of layer 1. The patches below use it both to damage that record and
  // to offer it as an image.
  const uint32_t mask1 = Le32(g + e1 + 32);

  // Every truncation fails, for both stream readers.
  for (size_t n = 0; n < good.size(); ++n) {
    const std::string cut = good.substr(0, n);
    MOXHANDLE h = LoadRecord(cut);
    EXPECT_EQ(h, 0u) << "cut at " << n;
    // Frees a result that should not exist, so a failed check is not followed by a leak report as
    // well.
    if (h) tiv::DestroyLayeredImage(h);
    h = ReadBytes(cut, TivLoadKlf);
    EXPECT_EQ(h, 0u) << "cut at " << n;
    if (h) MoxMemFree(h);
  }

  struct Patch {
    const char *what;
    uint32_t at, value;
  } patches[] = {
      {"magic", 0, 0x4D4B4C47},
      {"version", 4, 2},
      {"bit count", 16, 32},
      {"layer count 0", 28, 0},
      {"negative layer count", 28, 0xFFFFFFFF},
      {"layer count past the file", 28, 0x7FFFFFFF},
      {"24-bit images in an 8-bit record", 16, 8},
      {"16-bit record of 24-bit images", 16, 16},
      {"name offset past the end", e0 + 8, size},
      {"name offset far past the end", e0 + 8, 0xFFFFFFF8},
      {"image offset past the end", e0 + 28, size - 8},
      {"image record holding an 8-bit mask", e1 + 28, mask1},
      {"mask offset 0", e1 + 32, 0},
      {"mask record of an unknown type", mask1 + 4, 7},
      {"mask is a JPEG record", mask1 + 4, 2},
      {"mask width differs from the image", mask1 + 16 + 18, 19},
      {"text offset past the end", e3 + 36, size},
      {"text record type", text + 4, 1},
      {"text length 0", text + 16 + 184, 0},
      {"text length past the end", text + 16 + 184, 0x7FFFFFF0},
  };
  // Each patch overwrites four bytes in a fresh copy, so one fault is tested at a time. For
  // example the mask width sits at mask1 + 16 + 14 + 4, behind the record and file headers, and
  // becomes 19 where the image has 20.
  for (const Patch &p : patches) {
    std::string bad = good;
    PutLe32(reinterpret_cast<uint8_t *>(bad.data()) + p.at, p.value);
    MOXHANDLE h = LoadRecord(bad);
    EXPECT_EQ(h, 0u) << p.what;
    if (h) tiv::DestroyLayeredImage(h);
  }
}

// ---- version 1.0 ---------------------------------------------------------------

// Run-length stream of the version 1.0 masks: runs of 2 or more as (count,
// value), the rest as literal groups (0, n, bytes).
std::string EncodeRuns(const uint8_t *p, size_t n) {
  // Traced on the bytes 5 5 5 7 8 8, the result is 03 05, then 00 01 07, then 02 08. Empty input
  // gives an empty stream.
  std::string out;
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 255 && p[i + run] == p[i]) ++run;
    // A run has a count of at least 2, so a count byte of 0 is free to mark a literal group. The
    // limit of 255 keeps the count in one byte.
    if (run >= 2) {
      out += static_cast<char>(run);
      out += static_cast<char>(p[i]);
      i += run;
      continue;
    }
    // The byte at i starts no run, so it belongs to the group at once. The loop ends the group in
    // front of the next equal pair, which then becomes a run of its own.
    size_t lit = 1;
    while (i + lit < n && lit < 255 && !(i + lit + 1 < n && p[i + lit] == p[i + lit + 1])) ++lit;
    out += '\0';
    out += static_cast<char>(lit);
    out.append(reinterpret_cast<const char *>(p + i), lit);
    i += lit;
  }
  return out;
}

std::string Block(MOXHANDLE h) {
  tiv::HandleLock l(h);
  // Takes the whole memory block, header and palette included, since version 1.0 stores images
  // that way. The length is given explicitly because the data contains zero bytes.
  return std::string(l.as<char>(), MoxMemSize(h));
}

struct V1Layer {
  MOXHANDLE image, mask;  // the test keeps ownership
  int x, y, opacity, kind;
  uint32_t marked, visible, lock, word;
  std::string name;
};

// A version 1.0 file with the layers' data after the fixed part.
std::string BuildV1(int w, int h, int bits, int announced, uint32_t active, const std::vector<V1Layer> &layers) {
  // The fixed part starts as zeros, so table entries without a layer, and the image or mask fields
  // of a missing one, read as offset 0 and size 0.
  std::string f(tiv::kKlf1DataStart, '\0');
  auto *b = reinterpret_cast<uint8_t *>(f.data());
  std::memcpy(b, "KLF-1.0!", 8);
  tiv::PutLe16(b + 520, static_cast<uint16_t>(w));
  tiv::PutLe16(b + 522, static_cast<uint16_t>(h));
  tiv::PutLe16(b + 524, static_cast<uint16_t>(bits));
  // The announced count is separate from the list, so a test can write a header that promises more
  // layers than there are.
  PutLe32(b + 528, static_cast<uint32_t>(announced));
  PutLe32(b + 532, active);
  std::memcpy(b + tiv::kKlf1MagicAt, tiv::kKlf1Magic, sizeof tiv::kKlf1Magic);
  std::string data;
  for (size_t i = 0; i < layers.size(); ++i) {
    const V1Layer &l = layers[i];
    // The table has 16 bytes per layer: image offset and size, then mask offset and size. It
    // starts at 8, so 32 entries end at 8 + 32 * 16 = 520, just where the width is stored.
    uint8_t *d = b + 8 + 16 * i;
    if (l.image) {
      const std::string img = Block(l.image);
      // Offsets count from the start of the file. The data is appended after the fixed part at the
      // end, so its length so far is added to the size of that part.
      PutLe32(d, static_cast<uint32_t>(f.size() + data.size()));
      PutLe32(d + 4, static_cast<uint32_t>(img.size()));
      data += img;
    }
    if (l.mask) {
      const std::string m = Block(l.mask);
      // A packed mask begins with a word for its unpacked size, followed by the runs. The size
      // stored in the table includes these four bytes.
      std::string packed(4, '\0');
      PutLe32(reinterpret_cast<uint8_t *>(packed.data()), static_cast<uint32_t>(m.size()));
      packed += EncodeRuns(reinterpret_cast<const uint8_t *>(m.data()), m.size());
      PutLe32(d + 8, static_cast<uint32_t>(f.size() + data.size()));
      PutLe32(d + 12, static_cast<uint32_t>(packed.size()));
      data += packed;
    }
    uint8_t *s = b + 536 + 296 * i;
    PutLe32(s + 8, static_cast<uint32_t>(l.x));
    PutLe32(s + 12, static_cast<uint32_t>(l.y));
    // The field has 256 bytes. A longer name fills it completely and leaves no NUL, so the reader
    // has to end the name itself.
    std::memcpy(s + 16, l.name.data(), std::min<size_t>(l.name.size(), 256));
    PutLe32(s + 272, l.marked);
    PutLe32(s + 276, l.visible);
    PutLe32(s + 280, l.lock);
    PutLe32(s + 284, l.word);
    PutLe32(s + 288, static_cast<uint32_t>(l.opacity));
    PutLe32(s + 292, static_cast<uint32_t>(l.kind));
  }
  return f + data;
}

// Owns the images and masks that its layers point to and frees them when the test ends. They must
// outlive the comparisons with the loaded record. It must not be copied, as both copies would free
// the same handles.
struct V1Fixture {
  std::vector<MOXHANDLE> owned;
  std::vector<V1Layer> layers;
  ~V1Fixture() {
    for (MOXHANDLE h : owned) MoxMemFree(h);
  }
  void Add(int w, int h, int bits, int x, int y, const std::string &name, bool image = true) {
    // The number of layers so far is the seed, so every layer gets its own pixels. Without an
    // image the mask is still made, as the reader refuses a layer that has none.
    MOXHANDLE img = image ? LayerImage(w, h, bits, static_cast<int>(layers.size())) : 0;
    MOXHANDLE mask = LayerMask(w, h, static_cast<int>(layers.size()));
    if (img) owned.push_back(img);
    owned.push_back(mask);
    layers.push_back({img, mask, x, y, 90, TIV_LAYER_NORMAL, 1, 1, 0, 0x55, name});
  }
};

TEST_F(KlfTest, Version1FilesAreReadByName) {
  V1Fixture fx;
  fx.Add(6, 4, 24, 2, 1, "Upper");
  fx.Add(10, 8, 24, 0, 0, std::string(300, 'n'));  // names are cut to 255 characters
  fx.Add(3, 3, 24, 7, 5, "No pixels", false);
  const std::string dir = tt::TempDir();
  const std::string name = dir + "/old.klf";
  tt::WriteFileBytes(name, BuildV1(10, 8, 24, 3, 1, fx.layers));

  MOXHANDLE rec = TivLoadKlfFileAsImage(name.c_str());
  ASSERT_NE(rec, 0u);
  {
    Locked r(rec);
    EXPECT_EQ(r->width, 10);
    EXPECT_EQ(r->height, 8);
    EXPECT_EQ(r->bitCount, 24u);
    EXPECT_EQ(r->infoSize, 40u);
    EXPECT_EQ(r->xPelsPerMeter, 0);
    EXPECT_EQ(r->layerCount, 3);
    EXPECT_EQ(r->activeLayer, 1);
    // The third layer has no source image to compare with; it is checked on its own below.
    for (int i = 0; i < 2; ++i) {
      const ImageLayer &l = r->layers[i];
      EXPECT_EQ(Pixels(l.image), Pixels(fx.layers[i].image));
      EXPECT_EQ(Pixels(l.mask), Pixels(fx.layers[i].mask));
      EXPECT_EQ(l.x, fx.layers[i].x);
      EXPECT_EQ(l.y, fx.layers[i].y);
      EXPECT_EQ(l.opacity, 90);
      EXPECT_EQ(l.marked, 1u);
      EXPECT_EQ(l.visible, 1u);
      EXPECT_EQ(l.layerWord, 0x55u);
      EXPECT_EQ(l.text, 0u);
    }
    EXPECT_STREQ(r->layers[0].name, "Upper");
    // Of the 300 characters 256 are stored in the file, and the reader keeps 255 to have room for
    // the NUL.
    EXPECT_EQ(std::string(r->layers[1].name), std::string(255, 'n'));
    EXPECT_EQ(tt::DibPixel(r->layers[2].image, 1, 1), 0x00FFFFFFu);
  }

  // The flat file form flattens a version 1.0 file over the given colour:
  // column 0 of every mask is transparent, and no layer covers column 0 of
  // the canvas except the bottom one.
  MOXHANDLE flat = TivLoadKlfFile(name.c_str(), 0x00FF0000);
  MOXHANDLE want = tiv::FlattenOnColour(rec, 0x00FF0000);
  ASSERT_NE(flat, 0u);
  EXPECT_EQ(Pixels(flat), Pixels(want));
  // The colour argument and the pixel value have opposite byte order: the 0xFF in bits 16 to 23 of
  // the argument appears in the lowest byte here.
  EXPECT_EQ(tt::DibPixel(flat, 0, 7), 0x000000FFu);
  MoxMemFree(flat);
  MoxMemFree(want);
  tiv::DestroyLayeredImage(rec);

  // A header announcing 40 layers is cut to the 32 the file has room for.
  V1Fixture many;
  for (int i = 0; i < 32; ++i) many.Add(2, 2, 8, i, 0, "L" + std::to_string(i));
  // The active layer 35 fits the announced 40 but not the 32 that are kept. It is therefore
  // checked against the reduced count and becomes 0.
  tt::WriteFileBytes(name, BuildV1(40, 4, 8, 40, 35, many.layers));
  rec = TivLoadKlfFileAsImage(name.c_str());
  ASSERT_NE(rec, 0u);
  {
    Locked r(rec);
    EXPECT_EQ(r->layerCount, 32);
    EXPECT_EQ(r->activeLayer, 0);
    EXPECT_EQ(r->infoSize, 1064u);
    EXPECT_STREQ(r->layers[31].name, "L31");
    EXPECT_EQ(Pixels(r->layers[31].mask), Pixels(many.layers[31].mask));
  }
  tiv::DestroyLayeredImage(rec);
}

TEST_F(KlfTest, DamagedVersion1FilesFailCleanly) {
  V1Fixture fx;
  fx.Add(6, 4, 24, 2, 1, "Upper");
  fx.Add(10, 8, 24, 0, 0, "Lower");
  const std::string good = BuildV1(10, 8, 24, 2, 0, fx.layers);
  const auto *g = reinterpret_cast<const uint8_t *>(good.data());
  // The second table entry starts at 8 + 16. Its image offset comes first and its mask offset 8
  // bytes later; both count from the start of the file.
  const uint32_t image1 = Le32(g + 8 + 16), mask1 = Le32(g + 8 + 16 + 8);
  const uint32_t size = static_cast<uint32_t>(good.size());
  const std::string name = tt::TempDir() + "/bad.klf";

  struct Patch {
    const char *what;
    uint32_t at, value;
  } patches[] = {
      {"magic", tiv::kKlf1MagicAt, 0x4C454B00},
      {"magic without its NUL", tiv::kKlf1MagicAt + 28, 0x20202030},
      {"layer count 0", 528, 0},
      {"negative layer count", 528, 0x80000000},
      {"bit count 32", 524, 32},
      {"8-bit record of 24-bit images", 524, 8},
      {"no mask", 8 + 16 + 8, 0},
      {"mask size below its size word", 8 + 16 + 12, 3},
      {"mask past the end", 8 + 16 + 8, size - 2},
      {"unpacked mask larger than its runs allow", mask1, 0x7FFFFFF0},
      {"unpacked mask too small for its header", mask1, 20},
      {"image past the end", 8 + 16, size},
      {"image size past the end", 8 + 16 + 4, size},
      {"image of the wrong depth", image1 + 14, 8},
      {"image header size", image1, 12},
      {"image taller than its block", image1 + 8, 4000},
      {"image narrower than its mask", image1 + 4, 9},
  };
  // An image here starts with its info header, with no file header in front, so width, height and
  // depth are at 4, 8 and 14. Setting the width to 9 makes the image narrower than its mask, which
  // is 10 wide.
  for (const Patch &p : patches) {
    std::string bad = good;
    PutLe32(reinterpret_cast<uint8_t *>(bad.data()) + p.at, p.value);
    tt::WriteFileBytes(name, bad);
    MOXHANDLE h = TivLoadKlfFileAsImage(name.c_str());
    EXPECT_EQ(h, 0u) << p.what;
    if (h) tiv::DestroyLayeredImage(h);
    MOXHANDLE d = TivLoadKlfFile(name.c_str(), 0);
    EXPECT_EQ(d, 0u) << p.what;
    if (d) MoxMemFree(d);
  }
  // The cuts range from an empty file to one that lacks just its last byte. That byte belongs to
  // the packed mask of the lower layer, since BuildV1 writes it last.
  for (size_t n : {size_t{0}, size_t{100}, size_t{10037}, good.size() - 1}) {
    tt::WriteFileBytes(name, good.substr(0, n));
    EXPECT_EQ(TivLoadKlfFileAsImage(name.c_str()), 0u) << "cut at " << n;
  }
}

// ---- allocation failures -----------------------------------------------------

TEST_F(KlfTest, AllocationFailuresFailCleanly) {
  std::vector<LayerSpec> specs = SampleLayers();
  // The text layer and the layer without an image make the reader allocate blocks that plain
  // layers do not need, so failures in those places are tried too.
  specs[0].kind = TIV_LAYER_TEXT;
  specs[1].image = false;
  MOXHANDLE rec = MakeRecord(20, 16, 24, specs);
  AttachText(rec, 0, "fault");
  const std::string bytes = Dump(rec, 100);
  V1Fixture fx;
  fx.Add(6, 4, 8, 2, 1, "Upper");
  fx.Add(3, 3, 8, 0, 0, "Blank", false);
  const std::string v1 = tt::TempDir() + "/v1.klf";
  tt::WriteFileBytes(v1, BuildV1(10, 8, 8, 2, 0, fx.layers));

  auto checkLoad = [](long r, bool injected) {
    // A load may survive an injected failure. If it returns 0, though, the reason has to be
    // reported as lack of memory, and without an injected failure it must succeed.
    if (injected && r == 0) { EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY); }
    if (!injected) { EXPECT_NE(r, 0); }
  };
  auto freeRecord = [](long r) {
    if (r) tiv::DestroyLayeredImage(static_cast<MOXHANDLE>(r));
  };
  auto checkDump = [](long r, bool injected) {
    // The writer returns 0 or a negative error, so a positive result is wrong in any case.
    EXPECT_LE(r, 0);
    if (injected && r != 0) { EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY); }
    if (!injected) { EXPECT_EQ(r, 0); }
  };
  // Both operations return a layered record and share freeRecord. The flat reader is walked
  // separately because its result is a single block.
  const std::function<long()> loads[] = {
      [&] { return static_cast<long>(LoadRecord(bytes)); },
      [&] { return static_cast<long>(TivLoadKlfFileAsImage(v1.c_str())); },
  };
  for (const auto &op : loads)
    tt::WalkAllocationFailures(
        [&] {
          // Clears the error before each attempt, so a code left by an earlier one cannot satisfy
          // the check.
          TivSetLastError(0);
          return op();
        },
        checkLoad, freeRecord);
  tt::WalkAllocationFailures(
      [&] {
        TivSetLastError(0);
        return static_cast<long>(ReadBytes(bytes, TivLoadKlf));
      },
      checkLoad, [](long r) { MoxMemFree(static_cast<MOXHANDLE>(r)); });
  // The first quality stores the layer images as BMP and the second as JPEG, so the allocations of
  // both ways are covered.
  for (int quality : {100, 75}) {
    tt::WalkAllocationFailures(
        [&] {
          TivSetLastError(0);
          // Each attempt gets a new stream, so output left by a failed write cannot affect the
          // next one.
          FILE *f = std::tmpfile();
          const int r = TivDumpKlfAsImage(f, rec, quality);
          std::fclose(f);
          return static_cast<long>(r);
        },
        checkDump, [](long) {});
  }
  tiv::DestroyLayeredImage(rec);
}

// ---- the old integer file functions ---------------------------------------------

TEST_F(KlfTest, OldFileFunctions) {
  const std::string name = tt::TempDir() + "/old.bin";
  tt::WriteFileBytes(name, "0123456789");
  win::OFSTRUCT ofs;
  win::HFILE h = win::OpenFile(name.c_str(), &ofs, win::OF_READ);
  ASSERT_NE(h, win::HFILE_ERROR);
  EXPECT_EQ(ofs.nErrCode, 0);
  EXPECT_STREQ(ofs.szPathName, name.c_str());
  EXPECT_EQ(tiv_platform::OpenOldFileCount(), 1);
  // Zero filled, so the four bytes read below are followed by a NUL and can be compared as a
  // string.
  char buf[16] = {};
  EXPECT_EQ(win::_llseek(h, 0, win::FILE_END), 10);
  // The seek starts from 10, the end of the file, so -4 leads to 6. The read of 8 bytes then finds
  // just the four at positions 6 to 9.
  EXPECT_EQ(win::_llseek(h, -4, win::FILE_CURRENT), 6);
  EXPECT_EQ(win::_lread(h, buf, 8), 4u) << "a read stops at the end of the file";
  EXPECT_STREQ(buf, "6789");
  EXPECT_EQ(win::_llseek(h, 2, win::FILE_BEGIN), 2);
  EXPECT_EQ(win::_lread(h, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  // Both a position before the start and an unknown origin are refused with the error value.
  EXPECT_EQ(win::_llseek(h, -1, win::FILE_BEGIN), win::HFILE_ERROR);
  EXPECT_EQ(win::_llseek(h, 0, 7), win::HFILE_ERROR);
  EXPECT_EQ(win::_lclose(h), 0);
  EXPECT_EQ(win::_lclose(h), win::HFILE_ERROR) << "closed twice";

  // Only handles opened here are accepted: a descriptor of the process is
  // neither read nor closed.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(win::_lread(fd, buf, 1), static_cast<uint32_t>(win::HFILE_ERROR));
  EXPECT_EQ(win::_lclose(fd), win::HFILE_ERROR);
  // Closing succeeds, which shows that the refused _lclose above left the descriptor open.
  EXPECT_EQ(::close(fd), 0);

  h = win::_lopen(name.c_str(), win::OF_READ);
  ASSERT_NE(h, win::HFILE_ERROR);
  EXPECT_EQ(win::_lclose(h), 0);
  // OF_EXIST gives 1 for a file that can be opened and keeps nothing open; the count of 0 at the
  // end confirms it. The structure for details may be null.
  EXPECT_EQ(win::OpenFile(name.c_str(), nullptr, win::OF_EXIST), 1);
  EXPECT_EQ(win::OpenFile((name + ".none").c_str(), &ofs, win::OF_READ), win::HFILE_ERROR);
  EXPECT_EQ(ofs.nErrCode, ENOENT);
  EXPECT_EQ(win::_lopen(tt::TempDir().c_str(), win::OF_READ), win::HFILE_ERROR) << "a folder is no file";
  EXPECT_EQ(tiv_platform::OpenOldFileCount(), 0);
}

}  // namespace
