// KLF version 3: reading and writing a LayeredImage on a stream, and the
// file-name wrappers with their version 1.0 fallback.
//
// Offsets in the file are relative to the position where the KLF data
// starts, so a KLF document may sit inside a larger stream. Every offset and
// length taken from the file is checked against the end of the stream before
// it is used, so a damaged file fails without reading past its end or asking
// for more memory than its own size can justify.
#include "codecs/klf.h"

#include <algorithm>
#include <cstring>

#include "codecs/bmp.h"
#include "core/file_target.h"
#include "core/internal.h"
#include "jpeg/jpeg.h"
#include "layers/layered.h"
#include "pixel/dib.h"

namespace tiv {
namespace {

constexpr int32_t kDefaultResolution = 7874;
constexpr uint32_t kStyleMask = 0x30Fu;
constexpr uint32_t kInfoSize = 40;
constexpr uint32_t kInfoSizeGrey = 1064;  // header and a 256-entry colour table

bool ValidBitCount(uint32_t bits) { return bits == 8 || bits == 24 || bits == 16 || bits == 48; }

// Depth of the layer images of a record: 48 and 16 carry 8-bit samples.
int LayerImageBits(uint32_t bitCount) {
  if (bitCount == 48) return 24;
  if (bitCount == 16) return 8;
  return static_cast<int>(bitCount);
}

uint64_t Le64(const uint8_t *p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }
double LeDouble(const uint8_t *p) {
  const uint64_t bits = Le64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
void PutLeDouble(uint8_t *p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  PutLe32(p, static_cast<uint32_t>(bits));
  PutLe32(p + 4, static_cast<uint32_t>(bits >> 32));
}

struct DibSize {
  int width = 0, height = 0, bits = 0;
  int32_t resolution = 0;
};

bool GetDibSize(MOXHANDLE dib, DibSize &s) {
  HandleLock lock(dib);
  if (!lock || MoxMemSize(dib) < sizeof(TivBitmapInfoHeader)) return false;
  s.width = lock.header()->biWidth;
  s.height = lock.header()->biHeight;
  s.bits = lock.header()->biBitCount;
  s.resolution = lock.header()->biXPelsPerMeter;
  return true;
}

// ---- reading ---------------------------------------------------------------

// The stream with the start of the KLF data and the bytes available from it.
struct KlfInput {
  FILE *f = nullptr;
  int64_t start = 0;
  uint64_t size = 0;

  bool Open(FILE *stream) {
    f = stream;
    start = static_cast<int64_t>(std::ftell(f));
    if (start < 0 || std::fseek(f, 0, SEEK_END) != 0) return false;
    const int64_t end = static_cast<int64_t>(std::ftell(f));
    if (end < start || std::fseek(f, static_cast<long>(start), SEEK_SET) != 0) return false;
    size = static_cast<uint64_t>(end - start);
    return true;
  }
  // Moves to start + rel when need bytes from there lie inside the stream.
  bool SeekTo(uint64_t rel, uint64_t need) {
    if (rel > size || need > size - rel) return false;
    return std::fseek(f, static_cast<long>(start + static_cast<int64_t>(rel)), SEEK_SET) == 0;
  }
  bool Read(void *p, size_t n) { return n == 0 || std::fread(p, 1, n, f) == n; }
  // Bytes from the current position to the end.
  uint64_t Left() const {
    const int64_t here = static_cast<int64_t>(std::ftell(f));
    if (here < start || static_cast<uint64_t>(here - start) > size) return 0;
    return size - static_cast<uint64_t>(here - start);
  }
};

// Reads the 16-byte record header at rel; false when it is not inside the
// stream. The stream is left at the record's content.
bool ReadRecordHeader(KlfInput &in, uint32_t rel, uint32_t &type) {
  uint8_t h[kKlfRecordHeaderSize];
  if (!in.SeekTo(rel, sizeof h) || !in.Read(h, sizeof h)) return false;
  type = Le32(h + 4);
  return true;
}

// One embedded image at the stream's position: BMP or JPEG by record type.
MOXHANDLE LoadEmbeddedImage(FILE *f, uint32_t type) {
  if (type == kKlfRecordBmp) return LoadBmpStream(f, 0, 0);
  if (type == kKlfRecordJpeg) return LoadJpgStreamThumbnail(f, 0, 0);
  return 0;
}

// The name record at rel into name (at most 255 characters and the NUL).
bool ReadName(KlfInput &in, uint32_t rel, char *name) {
  uint8_t h[8];
  if (!in.SeekTo(rel, sizeof h) || !in.Read(h, sizeof h)) return false;
  const uint32_t length = Le32(h);  // counts the NUL; 0 is an empty name, not -1 bytes
  const size_t n = length == 0 ? 0 : std::min<uint32_t>(length, TIV_LAYER_NAME_SIZE) - 1;
  if (!in.Read(name, n)) return false;
  name[n] = '\0';
  return true;
}

// The text record at rel into a new TextLayerRecord for layer (whose image,
// of imageHeight rows, is already loaded).
bool ReadText(KlfInput &in, uint32_t rel, const LayeredImage &rec, ImageLayer &layer, int imageHeight) {
  uint32_t type = 0;
  if (!ReadRecordHeader(in, rel, type) || type != kKlfRecordText) return false;
  uint8_t d[kKlfTextDescriptionSize + 8];
  if (!in.Read(d, sizeof d)) return false;
  const uint32_t length = Le32(d + kKlfTextDescriptionSize);
  // The string carries its NUL, so an empty length is damage; a length past
  // the end of the stream cannot be read and is not allocated for.
  if (length == 0 || length > in.Left()) return false;
  uint64_t capacity = 0;
  if (!AddSize(length, 1023, capacity)) return false;
  capacity &= ~uint64_t{1023};
  OwnedHandle text(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, capacity));
  if (!text) return false;
  {
    HandleLock t(text.get());
    if (!t || !in.Read(t.bytes(), length)) return false;
    t.bytes()[length - 1] = '\0';
  }
  OwnedHandle record(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(TextLayerRecord)));
  if (!record) return false;
  HandleLock r(record.get());
  if (!r) return false;
  TextLayerRecord &t = *r.as<TextLayerRecord>();
  t.recordSize = sizeof(TextLayerRecord);
  t.textCapacity = static_cast<uint32_t>(capacity);
  t.pointSize = static_cast<int32_t>(Le32(d + 8));
  std::memcpy(&t.font, d + 12, sizeof t.font);
  t.color = Le32(d + 72);
  t.styleBits = Le32(d + 76) & kStyleMask;
  for (int k = 0; k < 8; ++k) t.layoutWords[k] = Le32(d + 80 + 4 * k);
  t.lineAdvance = static_cast<int32_t>(Le32(d + 112));
  t.scale = static_cast<int32_t>(Le32(d + 116));
  t.reserved = Le32(d + 120);
  if (Le32(d + 176) == 1) {
    // No transform stored: upright text at the layer's top-left corner.
    t.transform[0] = 1;
    t.transform[1] = 0;
    t.transform[2] = 0;
    t.transform[3] = 1;
    t.transform[4] = static_cast<double>(int64_t{rec.height} - imageHeight - layer.y);
    t.transform[5] = layer.x;
  } else {
    for (int k = 0; k < 6; ++k) t.transform[k] = LeDouble(d + 128 + 8 * k);
  }
  t.textHandle = text.release();
  r.reset();
  layer.text = record.release();
  return true;
}

// Loads one layer from its table entry. Every handle made goes into the
// slot at once, so destroying the record frees it on any later failure.
bool ReadLayer(KlfInput &in, const uint8_t *e, LayeredImage &rec, ImageLayer &layer) {
  layer.kind = static_cast<int32_t>(Le32(e + 4));
  const uint32_t flags = Le32(e + 12);
  layer.marked = flags & 1u;
  layer.visible = (flags >> 1) & 1u;
  layer.lockTransparency = (flags >> 2) & 1u;
  layer.x = static_cast<int32_t>(Le32(e + 16));
  layer.y = static_cast<int32_t>(Le32(e + 20));
  layer.opacity = static_cast<int32_t>(Le32(e + 24));
  layer.layerWord = Le32(e + 40);
  if (!ReadName(in, Le32(e + 8), layer.name)) return false;

  const int bits = LayerImageBits(rec.bitCount);
  DibSize image, mask;
  uint32_t type = 0;
  // Offset 0 finds the file header, whose version word is no image type.
  if (!ReadRecordHeader(in, Le32(e + 28), type)) return false;
  if (type == kKlfRecordBmp || type == kKlfRecordJpeg) {
    layer.image = LoadEmbeddedImage(in.f, type);
    if (!layer.image || !GetDibSize(layer.image, image) || image.bits != bits) return false;
  }
  if (!ReadRecordHeader(in, Le32(e + 32), type)) return false;
  if (type == kKlfRecordBmp) {
    layer.mask = LoadEmbeddedImage(in.f, type);
    if (!layer.mask || !GetDibSize(layer.mask, mask) || mask.bits != 8) return false;
    // Compositing walks image and mask with one set of coordinates.
    if (layer.image && (mask.width != image.width || mask.height != image.height)) return false;
  }
  if (!layer.mask) return false;
  if (!layer.image) {
    layer.image = CreateBlankDib(mask.width, mask.height, rec.bitCount <= 16 ? 8 : 24, mask.resolution, 0x00FFFFFF);
    if (!layer.image) return false;
    image = mask;
  }
  const uint32_t textRel = Le32(e + 36);
  if (layer.kind == TIV_LAYER_TEXT && textRel != 0) return ReadText(in, textRel, rec, layer, image.height);
  return true;
}

// An 8-bit record means grey levels, but files exist whose 8-bit layers carry
// a coloured palette (written from palette images before those were stored
// as 24 bits). Such a record becomes a 24-bit one, every layer image
// expanded, so that it is never shown as grey. False when memory runs out.
bool KeepLayerColours(LayeredImage &rec) {
  if (rec.bitCount != 8) return true;
  bool coloured = false;
  for (int i = 0; i < rec.layerCount && !coloured; ++i)
    coloured = ClassifyDib(rec.layers[i].image) == kDibColor8;
  if (!coloured) return true;
  for (int i = 0; i < rec.layerCount; ++i) {
    ImageLayer &layer = rec.layers[i];
    MOXHANDLE wide = Expand8To24(layer.image);
    if (!wide) return false;
    MoxMemFree(layer.image);
    layer.image = wide;
  }
  rec.bitCount = 24;
  rec.infoSize = kInfoSize;
  return true;
}

// Fills the locked record from the header and the layers; false on any
// failure (the handles loaded so far are in the record's slots).
bool ReadLayers(KlfInput &in, const uint8_t *h, LayeredImage &rec) {
  rec.width = static_cast<int32_t>(Le32(h + 8));
  rec.height = static_cast<int32_t>(Le32(h + 12));
  rec.bitCount = Le32(h + 16);
  // A canvas that is empty, negative or larger than any image the document
  // could flatten to is not a document.
  if (!CanvasFits(rec.width, rec.height, rec.bitCount)) return false;
  rec.xPelsPerMeter = static_cast<int32_t>(Le32(h + 20));
  rec.yPelsPerMeter = static_cast<int32_t>(Le32(h + 24));
  if (rec.xPelsPerMeter < 1) rec.xPelsPerMeter = rec.yPelsPerMeter = kDefaultResolution;
  const int32_t count = static_cast<int32_t>(Le32(h + 28));
  if (count <= 0) return false;
  rec.layerCount = std::min(count, TIV_MAX_LAYERS);
  const int32_t active = static_cast<int32_t>(Le32(h + 32));
  rec.activeLayer = active >= 0 && active < rec.layerCount ? active : 0;
  rec.infoSize = rec.bitCount == 8 ? kInfoSizeGrey : kInfoSize;

  // The whole announced table must be there; only the entries used are read.
  uint8_t table[TIV_MAX_LAYERS * kKlfEntrySize];
  uint64_t tableBytes = 0;
  const size_t used = static_cast<size_t>(rec.layerCount) * kKlfEntrySize;
  if (!MulSize(static_cast<uint64_t>(count), kKlfEntrySize, tableBytes) || !in.SeekTo(kKlfHeaderSize, tableBytes) ||
      !in.Read(table, used))
    return false;
  for (int i = 0; i < rec.layerCount; ++i)
    if (!ReadLayer(in, table + static_cast<size_t>(i) * kKlfEntrySize, rec, rec.layers[i])) return false;
  return KeepLayerColours(rec);
}

bool ReadHeader(KlfInput &in, uint8_t *h) {
  return in.SeekTo(0, kKlfHeaderSize) && in.Read(h, kKlfHeaderSize) && Le32(h) == kKlfMagic &&
         Le32(h + 4) == kKlfVersion;
}

MOXHANDLE LoadKlfRecord(FILE *f) {
  AskAbort();  // asked for the host's sake; the read is not stopped here
  KlfInput in;
  uint8_t h[kKlfHeaderSize];
  if (!f || !in.Open(f) || !ReadHeader(in, h) || !ValidBitCount(Le32(h + 16))) return 0;
  OwnedHandle record(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(LayeredImage)));
  if (!record) return 0;
  bool ok;
  {
    HandleLock lock(record.get());
    ok = lock && ReadLayers(in, h, *lock.as<LayeredImage>());
  }
  if (!ok) {
    DestroyLayeredImage(record.release());
    return 0;
  }
  return record.release();
}

MOXHANDLE LoadKlfFlat(FILE *f) {
  KlfInput in;
  uint8_t h[kKlfHeaderSize];
  if (!f || !in.Open(f) || !ReadHeader(in, h)) return 0;
  const uint32_t composite = Le32(h + 36);
  if (composite != 0) {
    uint32_t type = 0;
    if (!ReadRecordHeader(in, composite, type)) return 0;
    return LoadEmbeddedImage(f, type);
  }
  if (!in.SeekTo(0, 0)) return 0;
  MOXHANDLE record = LoadKlfRecord(f);
  if (!record) return 0;
  MOXHANDLE flat = FlattenLayeredImage(record);
  DestroyLayeredImage(record);
  return flat;
}

// ---- writing ---------------------------------------------------------------

struct KlfOutput {
  FILE *f = nullptr;
  int64_t start = 0;

  bool Write(const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }
  bool Zeros(size_t n) {
    static const uint8_t zeros[64] = {};
    while (n) {
      const size_t k = std::min(n, sizeof zeros);
      if (!Write(zeros, k)) return false;
      n -= k;
    }
    return true;
  }
  // Pads to the next offset that is a multiple of 8 from the start and
  // gives that offset; false when it cannot be written or does not fit 32 bits.
  bool Align(uint32_t &rel) {
    const int64_t here = static_cast<int64_t>(std::ftell(f));
    if (here < start) return false;
    const uint64_t at = static_cast<uint64_t>(here - start);
    const uint64_t aligned = (at + 7) & ~uint64_t{7};
    if (aligned > UINT32_MAX || !Zeros(static_cast<size_t>(aligned - at))) return false;
    rel = static_cast<uint32_t>(aligned);
    return true;
  }
};

bool WriteRecordHeader(KlfOutput &out, uint32_t type) {
  uint8_t h[kKlfRecordHeaderSize] = {};
  PutLe32(h, kKlfRecordHeaderSize);
  PutLe32(h + 4, type);
  return out.Write(h, sizeof h);
}

// u32 length with the NUL, u32 0, the bytes and the NUL.
bool WriteString(KlfOutput &out, const char *s, size_t n) {
  uint8_t h[8] = {};
  PutLe32(h, static_cast<uint32_t>(n + 1));
  return out.Write(h, sizeof h) && out.Write(s, n) && out.Zeros(1);
}

bool WriteText(KlfOutput &out, MOXHANDLE textRecord) {
  HandleLock r(textRecord);
  if (!r || MoxMemSize(textRecord) < sizeof(TextLayerRecord)) return false;
  const TextLayerRecord &t = *r.as<TextLayerRecord>();
  HandleLock text;
  size_t length = 0;
  if (t.textHandle) {
    text.lock(t.textHandle);
    if (!text) return false;
    // The host's buffer need not hold a NUL; never read past its block.
    length = strnlen(static_cast<const char *>(text.get()), MoxMemSize(t.textHandle));
  }
  uint8_t d[kKlfTextDescriptionSize] = {};
  PutLe32(d, sizeof(TextLayerRecord));
  const int64_t stringAt = static_cast<int64_t>(std::ftell(out.f)) + kKlfRecordHeaderSize + kKlfTextDescriptionSize;
  PutLe32(d + 4, static_cast<uint32_t>(stringAt));
  PutLe32(d + 8, static_cast<uint32_t>(t.pointSize));
  std::memcpy(d + 12, &t.font, sizeof t.font);
  PutLe32(d + 72, t.color);
  PutLe32(d + 76, t.styleBits & kStyleMask);
  for (int k = 0; k < 8; ++k) PutLe32(d + 80 + 4 * k, t.layoutWords[k]);
  PutLe32(d + 112, static_cast<uint32_t>(t.lineAdvance));
  PutLe32(d + 116, static_cast<uint32_t>(t.scale));
  PutLe32(d + 120, t.reserved);
  for (int k = 0; k < 6; ++k) PutLeDouble(d + 128 + 8 * k, t.transform[k]);
  return WriteRecordHeader(out, kKlfRecordText) && out.Write(d, sizeof d) &&
         WriteString(out, text ? static_cast<const char *>(text.get()) : "", length);
}

// The result of an embedded writer. The layer then fails as a write
// failure; one that ran out of memory still says so in the last error.
bool Embedded(int result) {
  if (result == TIV_ERR_MEMORY) SetOutOfMemory();
  return result == TIV_OK;
}

// Writes the records of one layer and fills its table entry.
bool WriteLayer(KlfOutput &out, const ImageLayer &layer, int quality, uint8_t *e) {
  PutLe32(e, kKlfEntrySize);
  PutLe32(e + 4, static_cast<uint32_t>(layer.kind));
  PutLe32(e + 12, (layer.marked ? 1u : 0u) | (layer.visible ? 2u : 0u) | (layer.lockTransparency ? 4u : 0u));
  PutLe32(e + 16, static_cast<uint32_t>(layer.x));
  PutLe32(e + 20, static_cast<uint32_t>(layer.y));
  PutLe32(e + 24, static_cast<uint32_t>(layer.opacity));
  PutLe32(e + 40, layer.layerWord);

  uint32_t rel = 0;
  if (!out.Align(rel)) return false;
  PutLe32(e + 8, rel);
  if (!WriteString(out, layer.name, strnlen(layer.name, TIV_LAYER_NAME_SIZE - 1))) return false;

  if (layer.image) {
    if (!out.Align(rel)) return false;
    PutLe32(e + 28, rel);
    const bool bmp = quality == 100;
    if (!WriteRecordHeader(out, bmp ? kKlfRecordBmp : kKlfRecordJpeg)) return false;
    if (!Embedded(bmp ? DumpBmp(out.f, layer.image, 0) : DumpJpg(out.f, layer.image, quality, 0))) return false;
  }
  if (layer.mask) {
    if (!out.Align(rel)) return false;
    PutLe32(e + 32, rel);
    if (!WriteRecordHeader(out, kKlfRecordBmp) || !Embedded(DumpBmp(out.f, layer.mask, 1))) return false;
  }
  if (layer.kind == TIV_LAYER_TEXT && layer.text) {
    if (!out.Align(rel)) return false;
    PutLe32(e + 36, rel);
    if (!WriteText(out, layer.text)) return false;
  }
  return true;
}

// Whether the embedded writers take every layer's image (BMP at quality
// 100, else JPEG) and mask (run-length BMP): a record they would refuse is
// refused before anything is written. TIV_OK, else the code of the write.
int CheckRecord(const LayeredImage &rec, int quality) {
  // A count beyond the slots would make the writer read past the record.
  if (rec.layerCount < 0 || rec.layerCount > TIV_MAX_LAYERS) return TIV_ERR_FAIL;
  for (int i = 0; i < rec.layerCount; ++i) {
    const ImageLayer &layer = rec.layers[i];
    if (layer.image &&
        (quality == 100 ? BmpWriterRefusal(layer.image, 0) : JpgWriterRefusal(layer.image, quality)) != TIV_OK)
      return TIV_ERR_FILE;
    if (layer.mask && BmpWriterRefusal(layer.mask, 1) != TIV_OK) return TIV_ERR_FILE;
  }
  return TIV_OK;
}

// CheckRecord of a record handle.
int CheckRecordHandle(MOXHANDLE image, int quality) {
  HandleLock lock(image);
  if (!lock || MoxMemSize(image) < sizeof(LayeredImage)) return TIV_ERR_FAIL;
  return CheckRecord(*lock.as<LayeredImage>(), quality);
}

int DumpKlfRecord(FILE *f, MOXHANDLE image, int quality) {
  if (!f) return TIV_ERR_MISSING;
  HandleLock lock(image);
  if (!lock || MoxMemSize(image) < sizeof(LayeredImage)) return TIV_ERR_FAIL;
  AskAbort();  // asked for the host's sake; the write is not stopped here
  const LayeredImage &rec = *lock.as<LayeredImage>();
  if (const int refused = CheckRecord(rec, quality); refused != TIV_OK) return refused;

  KlfOutput out;
  out.f = f;
  out.start = static_cast<int64_t>(std::ftell(f));
  if (out.start < 0) return TIV_ERR_FILE;
  uint8_t table[TIV_MAX_LAYERS * kKlfEntrySize] = {};
  const size_t tableBytes = static_cast<size_t>(rec.layerCount) * kKlfEntrySize;
  // Header and table are written last; their room is reserved with zeros so
  // that the stream needs no seek past its end.
  if (!out.Zeros(kKlfHeaderSize + tableBytes)) return TIV_ERR_FILE;
  for (int i = 0; i < rec.layerCount; ++i)
    if (!WriteLayer(out, rec.layers[i], quality, table + static_cast<size_t>(i) * kKlfEntrySize)) return TIV_ERR_FILE;

  uint8_t h[kKlfHeaderSize] = {};
  PutLe32(h, kKlfMagic);
  PutLe32(h + 4, kKlfVersion);
  PutLe32(h + 8, static_cast<uint32_t>(rec.width));
  PutLe32(h + 12, static_cast<uint32_t>(rec.height));
  PutLe32(h + 16, rec.bitCount);
  PutLe32(h + 20, static_cast<uint32_t>(rec.xPelsPerMeter));
  PutLe32(h + 24, static_cast<uint32_t>(rec.yPelsPerMeter));
  PutLe32(h + 28, static_cast<uint32_t>(rec.layerCount));
  PutLe32(h + 32, static_cast<uint32_t>(rec.activeLayer));
  const long end = std::ftell(f);
  // The stream is left after the document, where a caller writing more
  // data into the same stream goes on.
  if (end < 0 || std::fseek(f, static_cast<long>(out.start), SEEK_SET) != 0 || !out.Write(h, sizeof h) ||
      !out.Write(table, tableBytes) || std::fseek(f, end, SEEK_SET) != 0)
    return TIV_ERR_FILE;
  return TIV_OK;
}

}  // namespace
}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadKlfAsImage(FILE *stream) {
  try {
    return tiv::LoadKlfRecord(stream);
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivLoadKlf(FILE *stream) {
  try {
    return tiv::LoadKlfFlat(stream);
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivLoadKlfFileAsImage(const char *fileName) {
  if (!fileName) return 0;
  try {
    MOXHANDLE record = 0;
    {
      tiv::OwnedFile f(std::fopen(fileName, "rb"));
      if (f) record = tiv::LoadKlfRecord(f.get());
    }
    return record ? record : tiv::LoadKlfVersion1(fileName);
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivLoadKlfFile(const char *fileName, TIVCOLORREF background) {
  if (!fileName) return 0;
  try {
    MOXHANDLE dib = 0;
    {
      tiv::OwnedFile f(std::fopen(fileName, "rb"));
      if (f) dib = tiv::LoadKlfFlat(f.get());
    }
    if (dib) return dib;
    MOXHANDLE record = tiv::LoadKlfVersion1(fileName);
    if (!record) return 0;
    dib = tiv::FlattenOnColour(record, background);
    tiv::DestroyLayeredImage(record);
    return dib;
  } catch (...) {
    return 0;
  }
}

TIV_API int TIV_CALL TivDumpKlfAsImage(FILE *stream, MOXHANDLE image, int quality) {
  try {
    return tiv::DumpKlfRecord(stream, image, quality);
  } catch (...) {
    return TIV_ERR_FAIL;
  }
}

TIV_API int TIV_CALL TivDumpKlfFileAsImage(const char *fileName, MOXHANDLE image, int quality) {
  if (!fileName || !image) return TIV_ERR_MISSING;
  // A record the writer refuses leaves the file alone (none is created, an
  // existing one is not truncated).
  try {
    if (const int refused = tiv::CheckRecordHandle(image, quality); refused != TIV_OK) return refused;
  } catch (...) {
    return TIV_ERR_FAIL;
  }
  return tiv::WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FILE}, [&](FILE *f) {
    try {
      return tiv::DumpKlfRecord(f, image, quality);
    } catch (...) {
      return TIV_ERR_FAIL;
    }
  });
}

}  // extern "C"
