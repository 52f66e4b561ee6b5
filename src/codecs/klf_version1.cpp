// KLF version 1.0: the older fixed-layout layered file, read by file name
// through the old integer file functions.
//
// Layer images are packed DIBs stored as they are and masks are run-length
// streams of packed DIBs, so each is checked to be a whole DIB of the depth
// and size the record needs before the record takes it.
#include <algorithm>
#include <cstring>

#include "codecs/klf.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "pixel/dib.h"
#include "platform/oldfiles.h"

namespace tiv {
namespace {

constexpr uint32_t kInfoSize = 40;
constexpr uint32_t kInfoSizeGrey = 1064;

// Closes an old file handle on destruction.
class OldFile {
 public:
  explicit OldFile(win::HFILE h) : h_(h) {}
  ~OldFile() {
    if (h_ != win::HFILE_ERROR) win::_lclose(h_);
  }
  OldFile(const OldFile &) = delete;
  OldFile &operator=(const OldFile &) = delete;
  win::HFILE get() const { return h_; }

 private:
  win::HFILE h_;
};

bool ReadAt(win::HFILE h, uint32_t offset, void *buffer, uint32_t size) {
  if (offset > 0x7FFFFFFFu) return false;
  const int32_t at = static_cast<int32_t>(offset);
  return win::_llseek(h, at, win::FILE_BEGIN) == at && win::_lread(h, buffer, size) == size;
}

// A block of size bytes at offset lies inside a file of fileSize bytes.
bool InsideFile(uint32_t offset, uint32_t size, int32_t fileSize) {
  return fileSize >= 0 && offset <= static_cast<uint32_t>(fileSize) &&
         size <= static_cast<uint32_t>(fileSize) - offset;
}

// True when block holds a whole uncompressed DIB of bits per pixel; gives
// its width and height.
bool WholeDib(MOXHANDLE dib, int bits, int &width, int &height) {
  HandleLock lock(dib);
  const uint64_t block = MoxMemSize(dib);
  if (!lock || block < sizeof(TivBitmapInfoHeader)) return false;
  const TivBitmapInfoHeader *bi = lock.header();
  uint64_t row = 0, pixels = 0, table = 0, total = 0;
  if (bi->biSize != sizeof(TivBitmapInfoHeader) || bi->biBitCount != bits || bi->biCompression != 0 ||
      !DibImageSize(bi->biWidth, bi->biHeight, bits, row, pixels) || !MulSize(bi->biClrUsed, 4, table) ||
      !AddSize(table, sizeof(TivBitmapInfoHeader), total) || !AddSize(total, pixels, total) || total > block)
    return false;
  width = bi->biWidth;
  height = bi->biHeight;
  return true;
}

// Pairs (count, value): a count above 0 repeats value, count 0 is followed
// by value literal bytes. Output beyond out's size is dropped.
void DecodeMaskRuns(const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize) {
  size_t i = 0, o = 0;
  while (i + 2 <= inSize && o < outSize) {
    const uint8_t count = in[i], value = in[i + 1];
    i += 2;
    if (count) {
      const size_t n = std::min<size_t>(count, outSize - o);
      std::memset(out + o, value, n);
      o += n;
    } else {
      const size_t n = std::min({static_cast<size_t>(value), inSize - i, outSize - o});
      std::memcpy(out + o, in + i, n);
      o += n;
      i += value;
    }
  }
}

// The run-length stream is decoded with the same 16 spare bytes the files'
// writer allowed for.
constexpr uint32_t kMaskSpare = 16;

struct Version1Layers {
  OwnedHandle image[kKlf1Slots];
  OwnedHandle mask[kKlf1Slots];
};

// Loads the image and mask of layer i as the directory entry d gives them.
bool LoadLayerData(win::HFILE h, int32_t fileSize, const uint8_t *d, int imageBits, OwnedHandle &scratch,
                   uint32_t &scratchSize, OwnedHandle &image, OwnedHandle &mask) {
  const uint32_t imageAt = Le32(d), imageSize = Le32(d + 4);
  const uint32_t maskAt = Le32(d + 8), maskSize = Le32(d + 12);
  int iw = 0, ih = 0;
  if (imageAt != 0) {
    if (!InsideFile(imageAt, imageSize, fileSize) || imageSize < sizeof(TivBitmapInfoHeader)) return false;
    image.reset(AllocOrFail(MOX_MEM_MOVEABLE, imageSize));
    if (!image) return false;
    {
      HandleLock lock(image.get());
      if (!lock || !ReadAt(h, imageAt, lock.get(), imageSize)) return false;
    }
    if (!WholeDib(image.get(), imageBits, iw, ih)) return false;
  }
  // Every layer has a mask; its stream starts with the unpacked size.
  if (maskAt == 0 || maskSize < 4 || !InsideFile(maskAt, maskSize, fileSize)) return false;
  if (maskSize > scratchSize) {
    scratch.reset(AllocOrFail(MOX_MEM_MOVEABLE, maskSize));
    scratchSize = scratch ? maskSize : 0;
    if (!scratch) return false;
  }
  HandleLock s(scratch.get());
  if (!s || !ReadAt(h, maskAt, s.get(), maskSize)) return false;
  const uint32_t unpacked = Le32(s.bytes());
  // Each pair of stream bytes yields at most 255 bytes: a larger size is
  // damage, not a reason to allocate.
  const uint64_t most = static_cast<uint64_t>((maskSize - 4) / 2) * 255;
  uint64_t room = 0;
  if (unpacked < sizeof(TivBitmapInfoHeader) || unpacked > most || !AddSize(unpacked, kMaskSpare, room)) return false;
  mask.reset(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, room));
  if (!mask) return false;
  {
    HandleLock m(mask.get());
    if (!m) return false;
    DecodeMaskRuns(s.bytes() + 4, maskSize - 4, m.bytes(), static_cast<size_t>(room));
  }
  int mw = 0, mh = 0;
  if (!WholeDib(mask.get(), 8, mw, mh)) return false;
  if (image) return mw == iw && mh == ih;
  // A layer stored without pixels is shown white, as in version 3 files.
  image.reset(CreateBlankDib(mw, mh, imageBits, 0, 0x00FFFFFF));
  return static_cast<bool>(image);
}

}  // namespace

MOXHANDLE LoadKlfVersion1(const char *fileName) {
  if (!fileName) return 0;
  win::OFSTRUCT ofs;
  OldFile file(win::OpenFile(fileName, &ofs, win::OF_READ));
  const win::HFILE h = file.get();
  if (h == win::HFILE_ERROR) return 0;
  const int32_t fileSize = win::_llseek(h, 0, win::FILE_END);
  if (fileSize < 0 || win::_llseek(h, 0, win::FILE_BEGIN) != 0) return 0;

  OwnedHandle fixed(AllocOrFail(MOX_MEM_MOVEABLE, kKlf1DataStart));
  if (!fixed) return 0;
  HandleLock fl(fixed.get());
  if (!fl) return 0;
  uint8_t *b = fl.bytes();
  if (win::_lread(h, b, kKlf1MagicAt) != kKlf1MagicAt ||
      win::_lread(h, b + kKlf1MagicAt, sizeof kKlf1Magic) != sizeof kKlf1Magic ||
      std::memcmp(b + kKlf1MagicAt, kKlf1Magic, sizeof kKlf1Magic) != 0)
    return 0;

  const uint8_t *header = b + kKlf1Header;
  const uint32_t bitCount = Le16(header + 4);
  const int32_t announced = static_cast<int32_t>(Le32(header + 8));
  if (announced <= 0) return 0;
  if (bitCount != 8 && bitCount != 24 && bitCount != 16 && bitCount != 48) return 0;
  // The directory and the descriptions have room for 32 layers.
  const int count = std::min(announced, kKlf1Slots);
  const int imageBits = LayeredOutputBits(bitCount);

  Version1Layers loaded;
  OwnedHandle scratch;
  uint32_t scratchSize = 0;
  for (int i = 0; i < count; ++i)
    if (!LoadLayerData(h, fileSize, b + kKlf1Directory + 16 * i, imageBits, scratch, scratchSize,
                       loaded.image[i], loaded.mask[i]))
      return 0;
  scratch.reset();

  OwnedHandle record(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(LayeredImage)));
  if (!record) return 0;
  {
    HandleLock rl(record.get());
    if (!rl) return 0;
    LayeredImage &rec = *rl.as<LayeredImage>();
    rec.width = Le16(header);
    rec.height = Le16(header + 2);
    rec.bitCount = bitCount;
    if (!CanvasFits(rec.width, rec.height, rec.bitCount)) return 0;  // a 0 side is no document
    rec.infoSize = bitCount == 8 ? kInfoSizeGrey : kInfoSize;
    rec.layerCount = count;
    const int32_t active = static_cast<int32_t>(Le32(header + 12));
    rec.activeLayer = active >= 0 && active < count ? active : 0;
    for (int i = 0; i < count; ++i) {
      const uint8_t *d = b + kKlf1Descriptions + kKlf1DescriptionSize * i;
      ImageLayer &layer = rec.layers[i];
      layer.x = static_cast<int32_t>(Le32(d + 8));
      layer.y = static_cast<int32_t>(Le32(d + 12));
      const char *name = reinterpret_cast<const char *>(d + 16);
      std::memcpy(layer.name, name, strnlen(name, TIV_LAYER_NAME_SIZE - 1));  // the record is zero-filled
      layer.marked = Le32(d + 272);
      layer.visible = Le32(d + 276);
      layer.lockTransparency = Le32(d + 280);
      layer.layerWord = Le32(d + 284);
      layer.opacity = static_cast<int32_t>(Le32(d + 288));
      layer.kind = static_cast<int32_t>(Le32(d + 292));
      layer.image = loaded.image[i].release();
      layer.mask = loaded.mask[i].release();
    }
  }
  return record.release();
}

}  // namespace tiv
