// Photoshop document reader.
//
// The walk: the 26-byte header, the colour-mode data and image resources
// (skipped), then the layer and mask section. A document with layers gives
// one slot per layer record (the first record is the bottom layer and goes
// to the last slot); a document without layers gives one slot made from the
// merged image. Every length taken from the file is checked before it is
// used: a channel's data must lie inside the length its table gives, the
// records inside their extra-data length, and nothing is allocated for data
// the file cannot hold.
#include "codecs/psd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/psd_text.h"
#include "core/internal.h"
#include "layers/layered.h"

namespace tiv {

namespace {

constexpr int kMaxLayers = TIV_MAX_LAYERS;
constexpr int kMaxChannels = 24;  // a layer has fewer channels than this
constexpr int64_t kMaxSide = 7168;
constexpr int32_t kResolution = 96;
constexpr size_t kNameChars = 63;
constexpr int kAbortRows = 16;
constexpr int16_t kTransparencyId = -1;
constexpr int16_t kUserMaskId = -2;

// ---- input -----------------------------------------------------------------

// Big-endian reads over the byte source, with the source's size (or -1 for
// a stream that cannot tell it).
struct Input {
  ByteSource &src;
  int64_t size = -1;

  bool Bytes(void *p, size_t n) { return n == 0 || src.Read(p, n); }
  bool U8(uint8_t &v) { return Bytes(&v, 1); }
  bool U16(uint16_t &v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool U32(uint32_t &v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    return true;
  }
  bool I32(int32_t &v) {
    uint32_t u;
    if (!U32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  int64_t Tell() const { return src.Tell(); }
  bool Seek(int64_t pos) { return pos >= 0 && (size < 0 || pos <= size) && src.Seek(pos); }
  bool Skip(uint64_t n) {
    const int64_t here = Tell();
    return here >= 0 && n <= static_cast<uint64_t>(INT64_MAX - here) && Seek(here + static_cast<int64_t>(n));
  }
  // Bytes from pos to the end (everything when the size is unknown).
  uint64_t LeftFrom(int64_t pos) const {
    if (size < 0) return UINT64_MAX;
    return pos >= 0 && pos <= size ? static_cast<uint64_t>(size - pos) : 0;
  }
};

// A work buffer from malloc that never throws.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { std::free(p_); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  // At least n bytes; false (last error -4) when they cannot be had.
  bool Reserve(size_t n) {
    if (n <= cap_) return true;
    void *q = std::realloc(p_, n ? n : 1);
    if (!q) {
      SetOutOfMemory();
      return false;
    }
    p_ = static_cast<uint8_t *>(q);
    cap_ = n;
    return true;
  }
  uint8_t *data() const { return p_; }

 private:
  uint8_t *p_ = nullptr;
  size_t cap_ = 0;
};

// ---- records -----------------------------------------------------------------

struct Rect {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int64_t Width() const { return int64_t{right} - left; }
  int64_t Height() const { return int64_t{bottom} - top; }
  bool Empty() const { return Width() <= 0 || Height() <= 0; }
  bool operator==(const Rect &o) const {
    return top == o.top && left == o.left && bottom == o.bottom && right == o.right;
  }
};

struct Channel {
  int16_t id = 0;
  uint32_t length = 0;
};

// Working state of one layer record.
struct LayerState {
  Rect rect;
  Rect maskRect;          // the layer rectangle when there is no user mask
  bool userMask = false;  // user-mask data with a rectangle and its channel
  int channelCount = 0;
  Channel channels[kMaxChannels];
  int transparency = -1;  // index of the transparency channel in the table
  uint64_t dataLength = 0;
  bool adjustment = false;
};

// A DIB of the reader's own: 96 in both resolution fields, every row filled
// with `fill` (a negative fill leaves the pixels for the caller to write)
// and its padding with 0.
MOXHANDLE NewDib(int64_t width, int64_t height, int bits, int fill) {
  uint64_t row = 0, image = 0, total = 0;
  const uint32_t entries = bits == 8 ? 256 : 0;
  if (width > INT32_MAX || height > INT32_MAX || !DibImageSize(width, height, bits, row, image) ||
      !AddSize(40 + 4 * entries, image, total)) {
    SetOutOfMemory();
    return 0;
  }
  OwnedHandle h;
  HandleLock lock;
  if (!AllocLocked(MOX_MEM_MOVEABLE, total, h, lock)) return 0;
  SetDibHeader(lock.header(), static_cast<int32_t>(width), static_cast<int32_t>(height), bits, image, entries,
               kResolution, kResolution, entries);
  TivRgbQuad *table = DibColors(lock.get());
  for (uint32_t i = 0; i < entries; ++i) table[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
  uint8_t *px = DibPixels(lock.get());
  const size_t used = static_cast<size_t>(width) * static_cast<size_t>(bits / 8);
  if (used == row) {
    if (fill >= 0) std::memset(px, fill, image);
  } else {
    for (int64_t y = 0; y < height; ++y) {
      uint8_t *r = px + static_cast<size_t>(y) * row;
      if (fill >= 0) std::memset(r, fill, used);
      std::memset(r + used, 0, row - used);
    }
  }
  lock.reset();
  return h.release();
}

// Where decoded rows of one channel go: a byte of every pixel of a locked
// DIB whose rows run bottom-up. A channel of another rectangle (the user
// mask) is placed by its offset from the DIB's rectangle and clipped to it;
// a multiplying plane scales what is there by the channel (v * c / 255).
struct Plane {
  uint8_t *base = nullptr;
  size_t stride = 0;  // bytes from one stored row to the next
  int step = 1;       // bytes from one pixel to the next
  int64_t height = 0, width = 0;
  int64_t dy = 0, dx = 0;  // channel row r, column c land on r + dy, c + dx
  bool multiply = false;

  void Put(int64_t r, const uint8_t *src, size_t count) const {
    const int64_t y = r + dy;
    if (y < 0 || y >= height) return;
    const int64_t x0 = std::max<int64_t>(0, dx), x1 = std::min<int64_t>(width, dx + static_cast<int64_t>(count));
    if (x0 >= x1) return;
    uint8_t *d = base + static_cast<size_t>(height - 1 - y) * stride + static_cast<size_t>(x0) * step;
    const uint8_t *c = src + (x0 - dx);
    const size_t n = static_cast<size_t>(x1 - x0);
    if (multiply) {
      for (size_t x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(d[x] * c[x] / 255);
    } else if (step == 1) {
      std::memcpy(d, c, n);
    } else {
      for (size_t x = 0; x < n; ++x) d[x * static_cast<size_t>(step)] = c[x];
    }
  }
};

// The interleaving loop is also built for AVX2 and vectorised at every
// optimisation level, the variant picked at load time. The variant selector
// runs before a sanitizer's run time is ready, so sanitized builds keep the
// plain loop.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TIV_PSD_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize")))
#else
#define TIV_PSD_VECTOR_CLONES
#endif

// Red, green and blue planes of n pixels into B, G, R triples (planes and
// output never overlap, which lets the compiler vectorise the loop).
TIV_PSD_VECTOR_CLONES void InterleaveBgr(const uint8_t *__restrict red, const uint8_t *__restrict green, const uint8_t *__restrict blue,
                   uint8_t *__restrict out, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    out[3 * x] = blue[x];
    out[3 * x + 1] = green[x];
    out[3 * x + 2] = red[x];
  }
}

// Raw rows read at once: a power of two up to the abort rhythm, at most
// about 1 MiB.
int64_t RowsPerRead(size_t width) {
  int64_t n = kAbortRows;
  while (n > 1 && static_cast<uint64_t>(n) * width > (1u << 20)) n /= 2;
  return n;
}

// One channel block (compression word, then PackBits with its row-count
// table or raw rows) of width x height into plane (null: passed over). The
// block must lie within `limit` bytes from the current position.
bool ReadChannelBlock(Input &in, uint64_t limit, int64_t width, int64_t height, const Plane *plane, Buffer &rows,
                      Buffer &packed) {
  uint16_t compression = 0;
  if (limit < 2 || !in.U16(compression)) return false;
  limit -= 2;
  const size_t w = static_cast<size_t>(width);
  if (compression != 1) {
    uint64_t need = 0;
    if (!MulSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height), need) || need > limit) return false;
    const int64_t chunk = RowsPerRead(w);
    if (!rows.Reserve(static_cast<size_t>(chunk) * w)) return false;
    for (int64_t r = 0; r < height; r += chunk) {
      if (r % kAbortRows == 0 && AskAbort()) return false;
      const int64_t n = std::min(chunk, height - r);
      if (!in.Bytes(rows.data(), static_cast<size_t>(n) * w)) return false;
      if (plane)
        for (int64_t k = 0; k < n; ++k) plane->Put(r + k, rows.data() + static_cast<size_t>(k) * w, w);
    }
    return true;
  }
  // PackBits: the row byte counts, then the rows.
  uint64_t tableBytes = 0;
  if (!MulSize(static_cast<uint64_t>(height), 2, tableBytes) || tableBytes > limit) return false;
  limit -= tableBytes;
  Buffer table;
  if (!table.Reserve(static_cast<size_t>(tableBytes)) || !in.Bytes(table.data(), static_cast<size_t>(tableBytes)))
    return false;
  const uint8_t *counts = table.data();
  uint64_t total = 0;
  for (int64_t r = 0; r < height; ++r) total += static_cast<uint64_t>(counts[2 * r] << 8 | counts[2 * r + 1]);
  if (total > limit) return false;
  if (!rows.Reserve(w)) return false;
  for (int64_t r = 0; r < height; r += kAbortRows) {
    if (AskAbort()) return false;
    const int64_t n = std::min<int64_t>(kAbortRows, height - r);
    size_t bytes = 0;
    for (int64_t k = 0; k < n; ++k) bytes += static_cast<size_t>(counts[2 * (r + k)] << 8 | counts[2 * (r + k) + 1]);
    if (!packed.Reserve(bytes) || !in.Bytes(packed.data(), bytes)) return false;
    const uint8_t *p = packed.data();
    for (int64_t k = 0; k < n; ++k) {
      const size_t count = static_cast<size_t>(counts[2 * (r + k)] << 8 | counts[2 * (r + k) + 1]);
      size_t produced = 0;
      if (!UnpackBitsRow(p, count, rows.data(), w, &produced)) return false;
      std::memset(rows.data() + produced, 0, w - produced);  // a short row ends in 0
      p += count;
      if (plane) plane->Put(r + k, rows.data(), w);
    }
  }
  return true;
}

// ---- the record being built ------------------------------------------------

struct Document {
  uint16_t channels = 0;
  int64_t width = 0, height = 0;
  int planes = 0;  // 1 grey, 3 RGB
  int bits = 0;    // 8 or 24
};

bool ReadRect(Input &in, Rect &r) { return in.I32(r.top) && in.I32(r.left) && in.I32(r.bottom) && in.I32(r.right); }

bool IsAdjustmentKey(const char *key) {
  static const char kKeys[][5] = {"levl", "curv", "brit", "blnc", "hue ", "hue2", "selc", "thrs", "nvrt", "post"};
  for (const char *k : kKeys)
    if (std::memcmp(key, k, 4) == 0) return true;
  return false;
}

// A "TySh" block of `length` bytes at the current position: a text record
// for the slot when it parses, none when it does not. False ends the load
// (a short read or out of memory).
bool ReadText(Input &in, uint32_t length, ImageLayer &slot) {
  Buffer block;
  if (!block.Reserve(length) || !in.Bytes(block.data(), length)) return false;
  MOXHANDLE record = 0;
  switch (ParsePsdText(block.data(), length, record)) {
    case PsdTextResult::kParsed:
      slot.text = record;
      slot.kind = TIV_LAYER_TEXT;
      return true;
    case PsdTextResult::kNoText:
      return true;
    case PsdTextResult::kOutOfMemory:
      break;
  }
  return false;
}

// One layer record into its working state and slot. False ends the load.
bool ReadLayerRecord(Input &in, LayerState &s, ImageLayer &slot) {
  if (AskAbort()) return false;
  uint16_t channels = 0;
  if (!ReadRect(in, s.rect) || !in.U16(channels) || channels >= kMaxChannels) return false;
  s.channelCount = channels;
  for (int i = 0; i < s.channelCount; ++i) {
    uint16_t id = 0;
    if (!in.U16(id) || !in.U32(s.channels[i].length)) return false;
    s.channels[i].id = static_cast<int16_t>(id);
    if (s.channels[i].id == kTransparencyId && s.transparency < 0) s.transparency = i;
    s.dataLength += s.channels[i].length;
  }
  uint8_t blend[8], opacity = 0, clipping = 0, flags = 0, filler = 0;
  uint32_t extraLength = 0;
  if (!in.Bytes(blend, sizeof blend) || !in.U8(opacity) || !in.U8(clipping) || !in.U8(flags) || !in.U8(filler) ||
      !in.U32(extraLength))
    return false;
  slot.opacity = opacity * 100 / 255;
  slot.visible = (flags & 2) ? 0 : 1;
  slot.lockTransparency = flags & 1;
  slot.marked = 0;
  slot.layerWord = 0;
  const int64_t extraStart = in.Tell();
  if (extraStart < 0 || extraLength > in.LeftFrom(extraStart)) return false;
  const int64_t extraEnd = extraStart + extraLength;

  // Layer mask data: the user mask's rectangle, the rest passed over.
  uint32_t maskLength = 0;
  if (!in.U32(maskLength)) return false;
  s.maskRect = s.rect;
  bool maskData = false;
  if (maskLength >= 16) {
    Rect m;
    if (!ReadRect(in, m) || !in.Skip(maskLength - 16)) return false;
    if (!m.Empty()) {
      s.maskRect = m;
      maskData = true;
    }
  } else if (!in.Skip(maskLength)) {
    return false;
  }
  // A user mask needs its channel; without one the layer has none.
  if (maskData) {
    for (int i = 0; i < s.channelCount; ++i)
      if (s.channels[i].id == kUserMaskId) s.userMask = true;
    if (!s.userMask) s.maskRect = s.rect;
  }

  uint32_t rangesLength = 0;
  if (!in.U32(rangesLength) || !in.Skip(rangesLength)) return false;

  uint8_t nameLength = 0;
  char name[256];
  if (!in.U8(nameLength) || !in.Bytes(name, nameLength)) return false;
  const size_t padded = (1u + nameLength + 3u) & ~3u;
  if (!in.Skip(padded - 1 - nameLength)) return false;
  const size_t keep = std::min<size_t>(nameLength, kNameChars);
  std::memcpy(slot.name, name, keep);
  slot.name[keep] = '\0';

  // Additional information blocks up to the end of the extra data.
  for (;;) {
    const int64_t here = in.Tell();
    if (here < 0 || here > extraEnd) return false;
    if (extraEnd - here < 12) break;
    char sig[4], key[5] = {};
    uint32_t length = 0;
    if (!in.Bytes(sig, 4)) return false;
    if (std::memcmp(sig, "8BIM", 4) != 0 && std::memcmp(sig, "8B64", 4) != 0) break;
    if (!in.Bytes(key, 4) || !in.U32(length)) return false;
    const int64_t dataStart = in.Tell();
    if (IsAdjustmentKey(key)) s.adjustment = true;
    if (length > static_cast<uint64_t>(extraEnd - dataStart)) break;
    if (std::memcmp(key, "TySh", 4) == 0 && !slot.text) {
      if (!ReadText(in, length, slot)) return false;
      if (!in.Seek(dataStart)) return false;
    }
    if (!in.Seek(dataStart + length)) return false;
  }
  return in.Seek(extraEnd);
}

// Peeks at a channel's compression word and checks that its stated length
// can hold a block of width x height: raw rows, or PackBits' row-count
// table and the rows it counts.
bool ChannelFits(Input &in, int64_t offset, uint32_t length, int64_t width, int64_t height) {
  uint16_t compression = 0;
  if (length < 2 || !in.Seek(offset) || !in.U16(compression)) return false;
  uint64_t need = 0;
  if (compression != 1)
    return MulSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height), need) && need <= length - 2u;
  // PackBits: the row-count table, and the rows it counts.
  if (!MulSize(static_cast<uint64_t>(height), 2, need) || need > length - 2u) return false;
  uint64_t rows = 0;
  uint8_t chunk[512];
  for (uint64_t left = need; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
    if (!in.Bytes(chunk, n)) return false;
    for (size_t k = 0; k < n; k += 2) rows += static_cast<uint64_t>(chunk[k] << 8 | chunk[k + 1]);
    left -= n;
  }
  return rows <= length - 2u - need;
}

// The channel data of one layer, starting at the current position, into
// the slot's image and mask. Colour planes go into their byte of the image;
// the mask is made in place: the transparency without a user mask; with one
// of the layer's rectangle, both multiplied together; with one of another
// rectangle, the user mask where it covers the layer and transparent
// elsewhere (the transparency is then not used). Other channels (further
// masks, spot colours) are passed over.
bool ReadLayerPixels(Input &in, const Document &doc, const LayerState &s, ImageLayer &slot, Buffer &rows,
                     Buffer &packed) {
  if (AskAbort()) return false;
  const int64_t start = in.Tell();
  if (start < 0 || s.dataLength > in.LeftFrom(start)) return false;
  // No mask can be made for an empty layer.
  if (s.rect.Empty()) return false;
  const int64_t w = s.rect.Width(), h = s.rect.Height();
  const bool sameRect = s.maskRect == s.rect;
  const bool useTransparency = s.transparency >= 0 && (!s.userMask || sameRect);

  // Which block goes where; each must fit its stated length before anything
  // is allocated for the layer.
  enum Target { kSkip, kColour, kTransparency, kUserMask };
  Target targets[kMaxChannels];
  int64_t offsets[kMaxChannels];
  int64_t offset = start;
  bool maskSeen = false;
  for (int i = 0; i < s.channelCount; ++i) {
    const Channel &c = s.channels[i];
    Target t = kSkip;
    if (c.id >= 0 && c.id < doc.planes)
      t = kColour;
    else if (i == s.transparency && useTransparency)
      t = kTransparency;
    else if (c.id == kUserMaskId && s.userMask && !maskSeen)
      t = kUserMask, maskSeen = true;
    targets[i] = t;
    offsets[i] = offset;
    offset += c.length;
    if (t == kSkip) continue;
    const bool mask = t == kUserMask;
    if (!ChannelFits(in, offsets[i], c.length, mask ? s.maskRect.Width() : w, mask ? s.maskRect.Height() : h))
      return false;
  }

  // Every image row is written once, from the colour planes of its band
  // (black for planes the layer lacks); without any such channel the image
  // is all black.
  bool banded = false;
  for (int i = 0; i < s.channelCount; ++i) banded = banded || targets[i] == kColour || targets[i] == kTransparency;
  slot.image = NewDib(w, h, doc.bits, banded ? -1 : 0);
  if (!slot.image) return false;
  slot.mask = NewDib(w, h, 8, s.userMask && !sameRect ? 0 : 255);
  if (!slot.mask) return false;
  HandleLock image(slot.image), mask(slot.mask);
  if (!image || !mask) return SetOutOfMemory(), false;
  const size_t imageStride = DibRowSizeUnchecked(static_cast<int32_t>(w), doc.bits);
  const size_t maskStride = DibRowSizeUnchecked(static_cast<int32_t>(w), 8);

  // The colour planes and the transparency go band by band (16 rows of
  // every channel in turn), each channel resuming where its last band ended.
  struct BandChannel {
    int plane;       // colour plane, or doc.planes for the transparency
    bool packed;
    int64_t pos;     // where the channel's next row starts
    Buffer counts;   // PackBits row byte counts, two bytes a row
  };
  BandChannel bands[kMaxChannels];
  int bandCount = 0;
  for (int i = 0; i < s.channelCount; ++i) {
    if (targets[i] != kColour && targets[i] != kTransparency) continue;
    BandChannel &b = bands[bandCount++];
    b.plane = targets[i] == kColour ? s.channels[i].id : doc.planes;
    uint16_t compression = 0;
    if (!in.Seek(offsets[i]) || !in.U16(compression)) return false;
    b.packed = compression == 1;
    if (b.packed) {
      // The table fits (checked above); so must the rows it counts.
      const size_t tableBytes = static_cast<size_t>(h) * 2;
      if (!b.counts.Reserve(tableBytes) || !in.Bytes(b.counts.data(), tableBytes)) return false;
      uint64_t total = 0;
      for (int64_t r = 0; r < h; ++r) total += static_cast<uint64_t>(b.counts.data()[2 * r] << 8 | b.counts.data()[2 * r + 1]);
      if (total > s.channels[i].length - 2u - tableBytes) return false;
    }
    b.pos = in.Tell();
  }
  const size_t uw = static_cast<size_t>(w);
  const size_t bandPlane = static_cast<size_t>(kAbortRows) * uw;
  Buffer band;
  if (!band.Reserve(bandPlane * static_cast<size_t>(doc.planes + 1))) return false;
  std::memset(band.data(), 0, bandPlane * static_cast<size_t>(doc.planes + 1));  // missing planes stay black
  const Plane transparencyPlane{DibPixels(mask.get()), maskStride, 1, h, w, 0, 0, s.userMask};
  uint8_t *const pixels = DibPixels(image.get());
  for (int64_t r = 0; r < h && bandCount > 0; r += kAbortRows) {
    const int64_t n = std::min<int64_t>(kAbortRows, h - r);
    for (int k = 0; k < bandCount; ++k) {
      if (AskAbort()) return false;
      BandChannel &b = bands[k];
      uint8_t *dst = band.data() + static_cast<size_t>(b.plane) * bandPlane;
      if (!in.Seek(b.pos)) return false;
      if (!b.packed) {
        if (!in.Bytes(dst, static_cast<size_t>(n) * uw)) return false;
        b.pos += n * w;
        continue;
      }
      const uint8_t *counts = b.counts.data() + 2 * r;
      size_t bytes = 0;
      for (int64_t j = 0; j < n; ++j) bytes += static_cast<size_t>(counts[2 * j] << 8 | counts[2 * j + 1]);
      if (!packed.Reserve(bytes) || !in.Bytes(packed.data(), bytes)) return false;
      b.pos += static_cast<int64_t>(bytes);
      const uint8_t *p = packed.data();
      for (int64_t j = 0; j < n; ++j) {
        const size_t count = static_cast<size_t>(counts[2 * j] << 8 | counts[2 * j + 1]);
        size_t produced = 0;
        uint8_t *row = dst + static_cast<size_t>(j) * uw;
        if (!UnpackBitsRow(p, count, row, uw, &produced)) return false;
        std::memset(row + produced, 0, uw - produced);  // a short row ends in black
        p += count;
      }
    }
    for (int64_t j = 0; j < n; ++j) {
      const size_t at = static_cast<size_t>(j) * uw;
      uint8_t *d = pixels + static_cast<size_t>(h - 1 - (r + j)) * imageStride;
      if (doc.planes == 3) {
        const uint8_t *red = band.data() + at;
        InterleaveBgr(red, red + bandPlane, red + 2 * bandPlane, d, uw);
      } else {
        std::memcpy(d, band.data() + at, uw);
      }
      if (useTransparency) transparencyPlane.Put(r + j, band.data() + static_cast<size_t>(doc.planes) * bandPlane + at, uw);
    }
  }

  // The user mask, of its own rectangle, placed over the layer's.
  for (int i = 0; i < s.channelCount; ++i) {
    if (targets[i] != kUserMask) continue;
    Plane plane{DibPixels(mask.get()), maskStride, 1, h, w};
    plane.dy = int64_t{s.maskRect.top} - s.rect.top;
    plane.dx = int64_t{s.maskRect.left} - s.rect.left;
    plane.multiply = sameRect;
    if (!in.Seek(offsets[i]) ||
        !ReadChannelBlock(in, s.channels[i].length, s.maskRect.Width(), s.maskRect.Height(), &plane, rows, packed))
      return false;
  }
  return in.Seek(start + static_cast<int64_t>(s.dataLength));
}

// The merged image of a document without layers, at the current position,
// into slot 0 of the record.
bool ReadMergedImage(Input &in, const Document &doc, ImageLayer &slot) {
  uint16_t compression = 0;
  if (!in.U16(compression)) return false;
  const size_t w = static_cast<size_t>(doc.width);
  const int64_t h = doc.height;
  const bool packedRows = compression == 1;
  // Where each colour plane's rows start; all of them must be in the file
  // before the image is made.
  int64_t pos[3] = {};
  Buffer table;
  const int64_t dataStart = in.Tell();
  if (dataStart < 0) return false;
  if (packedRows) {
    // One row-count table for every channel of the file, then the rows.
    if (doc.channels < doc.planes) return false;
    uint64_t entries = 0, tableBytes = 0;
    if (!MulSize(doc.channels, static_cast<uint64_t>(h), entries) || !MulSize(entries, 2, tableBytes) ||
        tableBytes > in.LeftFrom(dataStart))
      return false;
    if (!table.Reserve(static_cast<size_t>(tableBytes)) || !in.Bytes(table.data(), static_cast<size_t>(tableBytes)))
      return false;
    const uint8_t *counts = table.data();
    uint64_t offset = 0;
    for (int p = 0; p < doc.planes; ++p) {
      pos[p] = dataStart + static_cast<int64_t>(tableBytes + offset);
      for (int64_t r = 0; r < h; ++r) {
        const size_t e = static_cast<size_t>(p * h + r);
        offset += static_cast<uint64_t>(counts[2 * e] << 8 | counts[2 * e + 1]);
      }
    }
    if (offset > in.LeftFrom(dataStart + static_cast<int64_t>(tableBytes))) return false;
  } else {
    uint64_t planeBytes = 0, need = 0;
    if (!MulSize(w, static_cast<uint64_t>(h), planeBytes) || !MulSize(planeBytes, doc.planes, need) ||
        need > in.LeftFrom(dataStart))
      return false;
    for (int p = 0; p < doc.planes; ++p) pos[p] = dataStart + static_cast<int64_t>(planeBytes) * p;
  }
  slot.image = NewDib(doc.width, doc.height, doc.bits, -1);  // every row is written below
  if (!slot.image) return false;
  slot.mask = NewDib(doc.width, doc.height, 8, 255);
  if (!slot.mask) return false;
  HandleLock image(slot.image);
  if (!image) return SetOutOfMemory(), false;
  const size_t stride = DibRowSizeUnchecked(static_cast<int32_t>(doc.width), doc.bits);
  // Bands of 16 rows of each plane in turn, interleaved into the image.
  const size_t bandPlane = static_cast<size_t>(kAbortRows) * w;
  Buffer band, packed;
  if (!band.Reserve(bandPlane * static_cast<size_t>(doc.planes))) return false;
  uint8_t *const pixels = DibPixels(image.get());
  for (int64_t r = 0; r < h; r += kAbortRows) {
    const int64_t n = std::min<int64_t>(kAbortRows, h - r);
    for (int p = 0; p < doc.planes; ++p) {
      if (AskAbort()) return false;
      uint8_t *dst = band.data() + static_cast<size_t>(p) * bandPlane;
      if (!in.Seek(pos[p])) return false;
      if (!packedRows) {
        if (!in.Bytes(dst, static_cast<size_t>(n) * w)) return false;
        pos[p] += n * static_cast<int64_t>(w);
        continue;
      }
      const uint8_t *counts = table.data() + 2 * static_cast<size_t>(p * h + r);
      size_t bytes = 0;
      for (int64_t k = 0; k < n; ++k) bytes += static_cast<size_t>(counts[2 * k] << 8 | counts[2 * k + 1]);
      if (!packed.Reserve(bytes) || !in.Bytes(packed.data(), bytes)) return false;
      pos[p] += static_cast<int64_t>(bytes);
      const uint8_t *q = packed.data();
      for (int64_t k = 0; k < n; ++k) {
        const size_t count = static_cast<size_t>(counts[2 * k] << 8 | counts[2 * k + 1]);
        size_t produced = 0;
        uint8_t *row = dst + static_cast<size_t>(k) * w;
        if (!UnpackBitsRow(q, count, row, w, &produced)) return false;
        std::memset(row + produced, 0, w - produced);  // a short row ends in black
        q += count;
      }
    }
    for (int64_t k = 0; k < n; ++k) {
      const uint8_t *src = band.data() + static_cast<size_t>(k) * w;
      uint8_t *d = pixels + static_cast<size_t>(h - 1 - (r + k)) * stride;
      if (doc.planes == 3)
        InterleaveBgr(src, src + bandPlane, src + 2 * bandPlane, d, w);
      else
        std::memcpy(d, src, w);
    }
  }
  return true;
}

// Owns the record under construction; destroys it unless released.
class RecordOwner {
 public:
  ~RecordOwner() {
    lock_.reset();
    if (h_) DestroyLayeredImage(h_);
  }
  bool Make() {
    h_ = AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(LayeredImage));
    if (!h_) return false;
    lock_.lock(h_);
    if (!lock_) return SetOutOfMemory(), false;
    return true;
  }
  LayeredImage &rec() const { return *lock_.as<LayeredImage>(); }
  MOXHANDLE Release() {
    lock_.reset();
    const MOXHANDLE h = h_;
    h_ = 0;
    return h;
  }

 private:
  MOXHANDLE h_ = 0;
  HandleLock lock_;
};

void FreeSlot(ImageLayer &slot) {
  if (slot.image) MoxMemFree(slot.image);
  if (slot.mask) MoxMemFree(slot.mask);
  if (slot.text) {
    HandleLock t(slot.text);
    if (t && t.as<TextLayerRecord>()->textHandle) MoxMemFree(t.as<TextLayerRecord>()->textHandle);
    t.reset();
    MoxMemFree(slot.text);
  }
  std::memset(&slot, 0, sizeof slot);
}

// Reads the document into `owner`'s record.
bool ReadDocument(Input &in, RecordOwner &owner) {
  if (AskAbort()) return false;
  char signature[4];
  if (!in.Bytes(signature, 4) || std::memcmp(signature, "8BPS", 4) != 0) return false;
  if (!in.Seek(0)) return false;
  uint8_t header[26];
  if (!in.Bytes(header, sizeof header)) return false;
  auto be16 = [&](int at) { return static_cast<uint16_t>(header[at] << 8 | header[at + 1]); };
  auto be32 = [&](int at) { return static_cast<uint32_t>(be16(at)) << 16 | be16(at + 2); };
  Document doc;
  doc.channels = be16(12);
  doc.height = be32(14);
  doc.width = be32(18);
  const uint16_t mode = be16(24);
  if (mode != 1 && mode != 3) return false;
  doc.planes = mode == 1 ? 1 : 3;
  doc.bits = mode == 1 ? 8 : 24;

  uint32_t length = 0;
  if (!in.U32(length) || !in.Skip(length)) return false;  // colour-mode data
  if (!in.U32(length) || !in.Skip(length)) return false;  // image resources
  uint32_t sectionLength = 0;
  if (!in.U32(sectionLength)) return false;
  const int64_t sectionStart = in.Tell();
  int count = 0;
  if (sectionLength != 0) {
    uint32_t infoLength = 0;
    if (!in.U32(infoLength)) return false;
    if (infoLength != 0) {
      uint16_t raw = 0;
      if (!in.U16(raw)) return false;
      count = std::abs(static_cast<int>(static_cast<int16_t>(raw)));
    }
    if (count == 0 && !in.Seek(sectionStart + sectionLength)) return false;
  }
  if (count > kMaxLayers) return false;
  if (doc.width > kMaxSide || doc.height > kMaxSide) return SetOutOfMemory(), false;
  if (!owner.Make()) return false;
  LayeredImage &rec = owner.rec();
  rec.width = static_cast<int32_t>(doc.width);
  rec.height = static_cast<int32_t>(doc.height);
  rec.bitCount = static_cast<uint32_t>(doc.bits);

  if (count == 0) {
    rec.layerCount = 1;
    ImageLayer &slot = rec.layers[0];
    std::memcpy(slot.name, "Background", sizeof "Background");
    slot.visible = 1;
    slot.lockTransparency = 1;
    slot.opacity = 100;
    return ReadMergedImage(in, doc, slot);
  }

  rec.layerCount = count;
  LayerState *states = new (std::nothrow) LayerState[static_cast<size_t>(count)];
  if (!states) return SetOutOfMemory(), false;
  struct Free {
    LayerState *p;
    ~Free() { delete[] p; }
  } freeStates{states};
  for (int k = 0; k < count; ++k)
    if (!ReadLayerRecord(in, states[k], rec.layers[count - 1 - k])) return false;
  // The layers' channel data follow one another: all of it must be in the
  // file before any layer image is made.
  uint64_t total = 0;
  for (int k = 0; k < count; ++k) total += states[k].dataLength;
  if (total > in.LeftFrom(in.Tell())) return false;
  Buffer rows, packed;
  for (int k = 0; k < count; ++k) {
    ImageLayer &slot = rec.layers[count - 1 - k];
    if (!ReadLayerPixels(in, doc, states[k], slot, rows, packed)) return false;
    slot.x = states[k].rect.left;
    slot.y = static_cast<int32_t>(doc.height - states[k].rect.bottom);
  }
  // Adjustment layers leave the record; the rest close up in order.
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    ImageLayer &slot = rec.layers[i];
    if (states[count - 1 - i].adjustment) {
      FreeSlot(slot);
      continue;
    }
    if (kept != i) {
      rec.layers[kept] = slot;
      std::memset(&slot, 0, sizeof slot);
    }
    ++kept;
  }
  rec.layerCount = kept;
  return kept > 0;
}

}  // namespace

bool UnpackBitsRow(const uint8_t *in, size_t inSize, uint8_t *out, size_t width, size_t *produced) {
  // A packet is at most 128 bytes: with that much room on both sides a
  // whole 128 bytes are copied or set at once (the part past the packet is
  // written over by the packets after it, or lies past what the row makes).
  constexpr size_t kPacket = 128;
  size_t i = 0, o = 0;
  while (i < inSize) {
    const int n = static_cast<int8_t>(in[i++]);
    if (n >= 0) {
      const size_t run = static_cast<size_t>(n) + 1;
      if (run > inSize - i || run > width - o) return false;
      if (inSize - i >= kPacket && width - o >= kPacket)
        std::memcpy(out + o, in + i, kPacket);
      else
        std::memcpy(out + o, in + i, run);
      i += run;
      o += run;
    } else if (n != -128) {
      const size_t run = static_cast<size_t>(1 - n);
      if (i >= inSize || run > width - o) return false;
      if (width - o >= kPacket)
        std::memset(out + o, in[i], kPacket);
      else
        std::memset(out + o, in[i], run);
      ++i;
      o += run;
    }
  }
  if (produced) *produced = o;
  return true;
}

MOXHANDLE LoadPsdAsImage(ByteSource &src) {
  Input in{src, src.Size()};
  RecordOwner owner;
  if (!ReadDocument(in, owner)) return 0;
  return owner.Release();
}

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadPsdAsImage(FILE *stream) {
  if (!stream) return 0;
  tiv::ByteSource src = tiv::ByteSource::FromFile(stream);
  return tiv::LoadPsdAsImage(src);
}

TIV_API MOXHANDLE TIV_CALL TivLoadPsdFileAsImage(const char *fileName) {
  if (!fileName) return 0;
  tiv::OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  return TivLoadPsdAsImage(f.get());
}

TIV_API MOXHANDLE TIV_CALL TivLoadPsdFile(const char *fileName) {
  const MOXHANDLE record = TivLoadPsdFileAsImage(fileName);
  if (!record) return 0;
  const MOXHANDLE flat = tiv::FlattenLayeredImage(record);
  tiv::DestroyLayeredImage(record);
  return flat;
}

TIV_API MOXHANDLE TIV_CALL TivLoadPsd(FILE *stream) {
  (void)stream;
  return 0;
}

}  // extern "C"
