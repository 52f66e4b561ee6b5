// GIF87a/89a: one frame as a palette image, one frame on its logical screen,
// every frame as a list, and the writer for 1-, 4- and 8-bit images.
//
// A reader takes the whole file into one block and parses from there; frames
// are decoded row by row, each row packed into its place in the DIB at the
// frame's depth (de-interlaced and flipped) as soon as it is complete.
#include <cstdlib>
#include <cstring>

#include "codecs/gif.h"
#include "core/file_target.h"
#include "core/bytesource.h"
#include "core/dib_view.h"
#include "core/internal.h"
#include "core/lzw_switch.h"
#include "pixel/dib.h"
#include "pixel/scale.h"

namespace tiv {
namespace {

constexpr size_t kHeaderSize = 13;

struct GifScreen {
  uint32_t width = 0, height = 0;
  bool hasBackground = false;
  uint32_t background = 0;  // COLORREF
};

struct GraphicControl {
  bool transparent = false;
  uint8_t transparentIndex = 0;
  uint8_t disposal = 0;
  uint16_t delay = 0;
};

struct Descriptor {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  const uint8_t *table = nullptr;  // RGB triples, local or global
  int tableBits = 0;               // entries = 2^tableBits
};

// The file block and the parse position.
struct GifParse {
  const uint8_t *data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  const uint8_t *globalTable = nullptr;
  int globalBits = 0;
};

// Reads the whole source from its start into a new block.
MOXHANDLE ReadWholeSource(ByteSource &src, size_t &size) {
  size = 0;
  src.Seek(0);
  int64_t known = src.Size();
  uint64_t capacity = known > 0 ? static_cast<uint64_t>(known) : 64 * 1024;
  if (capacity > kMaxBlock) capacity = kMaxBlock;
  OwnedHandle block(AllocOrFail(MOX_MEM_MOVEABLE, capacity));
  if (!block) return 0;
  for (;;) {
    {
      HandleLock lock(block.get());
      if (!lock) {
        SetOutOfMemory();
        return 0;
      }
      size += src.ReadSome(lock.bytes() + size, static_cast<size_t>(capacity - size));
    }
    // A stream of known size is read in one go; others grow the block.
    if (known >= 0 || size < capacity || capacity == kMaxBlock) break;
    uint64_t grown = capacity * 2 > kMaxBlock ? kMaxBlock : capacity * 2;
    MOXHANDLE h = MoxMemReAlloc(block.get(), static_cast<uint32_t>(grown), MOX_MEM_MOVEABLE);
    if (!h) {
      SetOutOfMemory();
      return 0;
    }
    block.release();
    block.reset(h);
    capacity = grown;
  }
  return block.release();
}

// Checks the signature and logical screen; positions the parse after the
// global colour table.
bool ParseHeader(GifParse &g, GifScreen &screen) {
  if (g.size < kHeaderSize) return false;
  if (std::memcmp(g.data, "GIF87a", 6) != 0 && std::memcmp(g.data, "GIF89a", 6) != 0) return false;
  screen.width = Le16(g.data + 6);
  screen.height = Le16(g.data + 8);
  const uint8_t flags = g.data[10];
  g.pos = kHeaderSize;
  if (flags & 0x80) {
    g.globalBits = (flags & 7) + 1;
    const size_t entries = size_t{1} << g.globalBits;
    g.globalTable = g.data + kHeaderSize;
    g.pos += 3 * entries;  // may lie past the end: then no frame is found
    const uint8_t bg = g.data[11];
    if (bg < entries && kHeaderSize + 3 * (bg + size_t{1}) <= g.size) {
      const uint8_t *c = g.globalTable + 3 * bg;
      screen.hasBackground = true;
      screen.background = c[0] | (c[1] << 8) | (c[2] << 16);
    }
    if (g.pos > g.size) g.globalTable = nullptr;
  }
  return true;
}

// From p at a sub-block length byte: the position after the 0-length block.
size_t SkipSubBlocks(const GifParse &g, size_t p) {
  while (p < g.size) {
    const uint8_t n = g.data[p++];
    if (n == 0) return p;
    p = n < g.size - p ? p + n : g.size;
  }
  return g.size;
}

// Finds the next image descriptor; false when the stream holds no further
// image. Extensions are walked sub-block by sub-block up to their
// terminator, so multi-block application data (XMP, ICC) and comments with
// any content are passed over whole.
bool FindNextImage(GifParse &g, GraphicControl &gce, Descriptor &d) {
  gce = GraphicControl();
  while (g.pos < g.size) {
    const uint8_t b = g.data[g.pos];
    if (b == 0x3B) return false;
    if (b == 0x21) {
      if (g.size - g.pos < 2) return false;
      const uint8_t label = g.data[g.pos + 1];
      const size_t block = g.pos + 2;
      if (label == 0xF9) {
        if (block < g.size && g.data[block] >= 4 && g.size - block >= 5) {
          const uint8_t *f = g.data + block + 1;
          gce.transparent = f[0] & 1;
          gce.disposal = (f[0] >> 2) & 7;
          gce.delay = Le16(f + 1);
          gce.transparentIndex = f[3];
        }
      } else if (label != 0x01 && label != 0xFF && label != 0xFE) {
        return false;
      }
      g.pos = SkipSubBlocks(g, block);
      continue;
    }
    if (b == 0x2C) {
      if (g.size - g.pos < 10) return false;
      const uint8_t *p = g.data + g.pos;
      d.left = Le16(p + 1);
      d.top = Le16(p + 3);
      d.width = Le16(p + 5);
      d.height = Le16(p + 7);
      d.interlaced = (p[9] & 0x40) != 0;
      g.pos += 10;
      if (p[9] & 0x80) {
        d.tableBits = (p[9] & 7) + 1;
        const size_t bytes = 3 * (size_t{1} << d.tableBits);
        if (g.size - g.pos < bytes) return false;
        d.table = g.data + g.pos;
        g.pos += bytes;
      } else {
        d.table = g.globalTable;
        d.tableBits = g.globalBits;
      }
      return true;
    }
    ++g.pos;
  }
  return false;
}

int DepthForTableBits(int b) { return b <= 1 ? 1 : b <= 4 ? 4 : 8; }

enum class FrameStatus { kOk, kBadData, kAborted, kNoImageMemory, kNoWorkMemory };

// Builds the frame image and decodes its pixels from g.pos; on success g.pos
// moves past the bytes the decoder consumed.
FrameStatus DecodeFrame(GifParse &g, const Descriptor &d, const GraphicControl &gce, MOXHANDLE &frame) {
  frame = 0;
  if (d.width == 0 || d.height == 0) return FrameStatus::kBadData;
  const int depth = DepthForTableBits(d.tableBits);
  const uint32_t entries = 1u << d.tableBits;
  uint64_t stride, image;
  if (!DibImageSize(d.width, d.height, depth, stride, image)) {
    SetOutOfMemory();  // no block can hold the pixels
    return FrameStatus::kNoWorkMemory;
  }
  // 4-bit consumers take 16 table entries whatever the count says; spare
  // bytes keep such reads inside the block for smaller tables.
  const uint64_t spare = depth == 4 && entries < 16 ? 4 * (16 - entries) : 0;
  OwnedHandle dib(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 40 + 4 * entries + image + spare));
  if (!dib) return FrameStatus::kNoImageMemory;
  // One row of work memory: the decoder hands over each row as it
  // completes and it goes straight to its place in the image.
  OwnedHandle work;
  HandleLock workLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE, d.width, work, workLock)) return FrameStatus::kNoWorkMemory;
  HandleLock dibLock(dib.get());
  if (!dibLock) {
    SetOutOfMemory();
    return FrameStatus::kNoWorkMemory;
  }
  SetDibHeader(dibLock.header(), d.width, d.height, depth, image, entries, 0, 0);
  TivRgbQuad *colors = DibColors(dibLock.get());
  for (uint32_t i = 0; i < entries; ++i) colors[i] = {d.table[3 * i + 2], d.table[3 * i + 1], d.table[3 * i], 0};

  struct Placer {
    uint8_t *pixels;
    uint64_t stride;
    uint32_t w, h;
    int depth;
    bool interlaced;
  } place{DibPixels(dibLock.get()), stride, d.width, d.height, depth, d.interlaced != 0};
  auto putRow = [](void *ctx, uint32_t s, const uint8_t *src) {
    const Placer &p = *static_cast<const Placer *>(ctx);
    const uint32_t y = p.interlaced ? GifInterlacedImageRow(s, p.h) : s;
    uint8_t *dst = p.pixels + static_cast<size_t>(p.h - 1 - y) * p.stride;
    const uint32_t w = p.w;
    const uint8_t mask = static_cast<uint8_t>((1u << p.depth) - 1);
    if (p.depth == 8) {
      std::memcpy(dst, src, w);
    } else if (p.depth == 4) {
      uint32_t x = 0;
      for (; x + 1 < w; x += 2) *dst++ = static_cast<uint8_t>(((src[x] & mask) << 4) | (src[x + 1] & mask));
      if (x < w) *dst = static_cast<uint8_t>((src[x] & mask) << 4);
    } else {
      for (uint32_t x = 0; x < w; x += 8) {
        uint8_t v = 0;
        for (uint32_t k = 0; k < 8 && x + k < w; ++k) v |= static_cast<uint8_t>((src[x + k] & 1) << (7 - k));
        *dst++ = v;
      }
    }
  };

  // Pixels the data never reached show the transparent index, else index 0.
  const uint8_t fill = gce.transparent ? gce.transparentIndex : 0;
  GifDecodeResult r = GifDecodeLzwRows(g.data + g.pos, g.size - g.pos, d.width, d.height, fill, workLock.bytes(),
                                       GifRowSink{putRow, &place});
  if (r.status == GifDecodeStatus::kAborted) return FrameStatus::kAborted;
  if (r.status != GifDecodeStatus::kOk) return FrameStatus::kBadData;
  g.pos += r.consumed;

  // Rows never reached; the zero-filled block already holds index 0.
  const uint8_t f = fill & static_cast<uint8_t>((1u << depth) - 1);
  if (f) {
    const uint32_t reached = static_cast<uint32_t>((r.produced + d.width - 1) / d.width);
    const uint8_t byte = depth == 8 ? f : depth == 4 ? static_cast<uint8_t>((f << 4) | f) : 0xFF;
    for (uint32_t s = reached; s < d.height; ++s) {
      const uint32_t y = d.interlaced ? GifInterlacedImageRow(s, d.height) : s;
      std::memset(place.pixels + static_cast<size_t>(d.height - 1 - y) * stride, byte,
                  (static_cast<size_t>(d.width) * depth + 7) / 8);
    }
  }
  dibLock.reset();
  frame = dib.release();
  return FrameStatus::kOk;
}

// A file block parsed up to the end of its header.
struct GifFileBlock {
  OwnedHandle block;
  HandleLock lock;
  GifParse parse;
  GifScreen screen;
};

bool OpenBlock(ByteSource &src, GifFileBlock &f) {
  size_t size = 0;
  f.block.reset(ReadWholeSource(src, size));
  if (!f.block) return false;
  f.lock.lock(f.block.get());
  if (!f.lock) {
    SetOutOfMemory();
    return false;
  }
  f.parse.data = f.lock.bytes();
  f.parse.size = size;
  return ParseHeader(f.parse, f.screen);
}

// Reads frame `number` (1 = first). Earlier frames are decoded in full.
MOXHANDLE ReadFrame(FILE *stream, int number, GifScreen *screen, Descriptor *descOut, GraphicControl *gceOut) {
  if (!stream || number < 1 || !LzwEnabled()) return 0;
  ByteSource src = ByteSource::FromFile(stream);
  GifFileBlock f;
  if (!OpenBlock(src, f)) return 0;
  if (screen) *screen = f.screen;
  for (int count = 1;; ++count) {
    Descriptor d;
    GraphicControl gce;
    if (!FindNextImage(f.parse, gce, d)) return 0;
    if (!d.table) return 0;
    MOXHANDLE frame = 0;
    if (DecodeFrame(f.parse, d, gce, frame) != FrameStatus::kOk) return 0;
    if (count == number) {
      if (descOut) *descOut = d;
      if (gceOut) *gceOut = gce;
      return frame;
    }
    MoxMemFree(frame);
  }
}

// The first frame reduced into a box as the thumbnail scaler reduces the
// loaded frame (ScaleToBox: 24 bits, nearest pixel): each decoded row the
// box takes is sampled into it at once, the others are dropped, so only the
// box and one row are held. Frames no block could hold are refused, as the
// plain load refuses them.
MOXHANDLE LoadFirstFrameSampled(FILE *stream, int boxWidth, int boxHeight) {
  if (!stream || !LzwEnabled()) return 0;
  ByteSource src = ByteSource::FromFile(stream);
  GifFileBlock f;
  if (!OpenBlock(src, f)) return 0;
  Descriptor d;
  GraphicControl gce;
  if (!FindNextImage(f.parse, gce, d) || !d.table) return 0;
  if (d.width == 0 || d.height == 0) return 0;
  const int depth = DepthForTableBits(d.tableBits);
  const uint32_t entries = 1u << d.tableBits;
  uint64_t stride, image, total;
  if (!DibImageSize(d.width, d.height, depth, stride, image) ||
      !AddSize(40 + 4 * entries + (depth == 4 && entries < 16 ? 4 * (16 - entries) : 0), image, total)) {
    SetOutOfMemory();
    return 0;
  }
  int rw = 0, rh = 0;
  FitToBox(d.width, d.height, boxWidth, boxHeight, &rw, &rh);
  OwnedHandle box(NewBoxImage(rw, rh, 0, 0));
  if (!box) return 0;
  OwnedHandle work;
  HandleLock workLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE, d.width, work, workLock)) return 0;
  HandleLock boxLock(box.get());
  if (!boxLock) {
    SetOutOfMemory();
    return 0;
  }
  struct Sampler {
    uint8_t *pixels;
    uint64_t stride;
    uint32_t w, h;
    int rw, rh;
    uint8_t mask;
    bool interlaced;
    uint32_t usable;
    TivRgbQuad table[256];
    // The box row that takes DIB row m (rows bottom-up), or -1.
    int BoxRowOf(uint32_t m) const {
      const int64_t y = (static_cast<int64_t>(m) * rh + h - 1) / h;
      return y < rh && BoxSourceRow(static_cast<int>(y), static_cast<int>(h), rh) == m ? static_cast<int>(y) : -1;
    }
    uint8_t *RowOfStreamRow(uint32_t s) const {
      const uint32_t y = interlaced ? GifInterlacedImageRow(s, h) : s;
      const int b = BoxRowOf(h - 1 - y);
      return b < 0 ? nullptr : pixels + stride * static_cast<uint64_t>(b);
    }
  } sm{DibPixels(boxLock.get()), DibRowSizeUnchecked(rw, 24), d.width, d.height, rw, rh,
       static_cast<uint8_t>((1u << depth) - 1), d.interlaced != 0, entries < (1u << depth) ? entries : 1u << depth, {}};
  for (uint32_t i = 0; i < entries; ++i) sm.table[i] = {d.table[3 * i + 2], d.table[3 * i + 1], d.table[3 * i], 0};
  // A row of index i (masked to the frame's depth, as the image keeps it).
  auto putIndex = [](const Sampler &p, uint8_t *dst, uint8_t index) {
    const uint8_t v = index & p.mask;
    const TivRgbQuad c = v < p.usable ? p.table[v] : TivRgbQuad{0, 0, 0, 0};
    dst[0] = c.rgbBlue;
    dst[1] = c.rgbGreen;
    dst[2] = c.rgbRed;
  };
  auto putRow = [](void *ctx, uint32_t s, const uint8_t *src) {
    const Sampler &p = *static_cast<const Sampler *>(ctx);
    uint8_t *dst = p.RowOfStreamRow(s);
    if (!dst) return;
    for (int x = 0; x < p.rw; ++x, dst += 3) {
      const uint8_t v = src[(static_cast<int64_t>(x) * p.w) / p.rw] & p.mask;
      const TivRgbQuad c = v < p.usable ? p.table[v] : TivRgbQuad{0, 0, 0, 0};
      dst[0] = c.rgbBlue;
      dst[1] = c.rgbGreen;
      dst[2] = c.rgbRed;
    }
  };
  const uint8_t fill = gce.transparent ? gce.transparentIndex : 0;
  GifDecodeResult r = GifDecodeLzwRows(f.parse.data + f.parse.pos, f.parse.size - f.parse.pos, d.width, d.height,
                                       fill, workLock.bytes(), GifRowSink{putRow, &sm});
  if (r.status != GifDecodeStatus::kOk) return 0;
  // Rows the data never reached hold the fill index.
  const uint32_t reached = static_cast<uint32_t>((r.produced + d.width - 1) / d.width);
  for (uint32_t s = reached; s < d.height; ++s)
    if (uint8_t *dst = sm.RowOfStreamRow(s))
      for (int x = 0; x < rw; ++x) putIndex(sm, dst + 3 * x, fill);
  boxLock.reset();
  return box.release();
}

bool IsGreyRampTable(const TivRgbQuad *t) {
  for (int i = 0; i < 256; ++i)
    if (t[i].rgbRed != i || t[i].rgbGreen != i || t[i].rgbBlue != i) return false;
  return true;
}

MOXHANDLE LoadGif(FILE *stream, int number) {
  OwnedHandle frame(ReadFrame(stream, number, nullptr, nullptr, nullptr));
  if (!frame) return 0;
  bool grey;
  {
    HandleLock lock(frame.get());
    if (!lock) {
      SetOutOfMemory();
      return 0;
    }
    const TivBitmapInfoHeader *bi = lock.header();
    grey = bi->biBitCount == 8 && bi->biClrUsed == 256 && IsGreyRampTable(DibColors(lock.get()));
  }
  if (!grey) return frame.release();
  return Expand8To24(frame.get());
}

MOXHANDLE LoadGifOnScreen(FILE *stream, int number) {
  GifScreen screen;
  Descriptor d;
  GraphicControl gce;
  OwnedHandle frame(ReadFrame(stream, number, &screen, &d, &gce));
  if (!frame) return 0;
  if (!screen.hasBackground) return frame.release();
  if (static_cast<uint32_t>(d.left) + d.width > screen.width || static_cast<uint32_t>(d.top) + d.height > screen.height)
    return 0;
  OwnedHandle canvas(CreateBlankDib(static_cast<int>(screen.width), static_cast<int>(screen.height), 24, 1000,
                                    screen.background));
  if (!canvas) return 0;
  HandleLock fl(frame.get()), cl(canvas.get());
  if (!fl || !cl) {
    SetOutOfMemory();
    return 0;
  }
  const TivBitmapInfoHeader *bi = fl.header();
  const uint32_t entries = bi->biClrUsed;
  const TivRgbQuad *table = DibColors(fl.get());
  // Entries past the table read as black.
  uint8_t lut[256][3] = {};
  for (uint32_t i = 0; i < entries && i < 256; ++i) {
    lut[i][0] = table[i].rgbBlue;
    lut[i][1] = table[i].rgbGreen;
    lut[i][2] = table[i].rgbRed;
  }
  // The transparent colour is the table entry at the transparent index; an
  // index past the table makes nothing transparent.
  const bool transparent = gce.transparent && gce.transparentIndex < entries;
  uint8_t key[3] = {};
  if (transparent) std::memcpy(key, lut[gce.transparentIndex], 3);

  const int depth = bi->biBitCount;
  const uint32_t w = d.width, h = d.height;
  const uint32_t fstride = DibRowSizeUnchecked(w, depth);
  const uint32_t cstride = DibRowSizeUnchecked(screen.width, 24);
  const uint8_t *fpix = DibPixels(fl.get());
  uint8_t *cpix = DibPixels(cl.get());
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t *src = fpix + static_cast<size_t>(h - 1 - y) * fstride;
    uint8_t *dst = cpix + static_cast<size_t>(screen.height - 1 - (d.top + y)) * cstride + 3 * static_cast<size_t>(d.left);
    for (uint32_t x = 0; x < w; ++x, dst += 3) {
      uint32_t index;
      if (depth == 8)
        index = src[x];
      else if (depth == 4)
        index = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
      else
        index = (src[x >> 3] >> (7 - (x & 7))) & 1;
      const uint8_t *c = lut[index];
      if (transparent && c[0] == key[0] && c[1] == key[1] && c[2] == key[2]) continue;
      dst[0] = c[0];
      dst[1] = c[1];
      dst[2] = c[2];
    }
  }
  cl.reset();
  return canvas.release();
}

// ---- frame list --------------------------------------------------------------

void FreeFrameList(MOXHANDLE node) {
  while (node) {
    MOXHANDLE image = 0, next = 0;
    {
      HandleLock lock(node);
      if (!lock) return;
      image = lock.as<GifFrameNode>()->image;
      next = lock.as<GifFrameNode>()->next;
    }
    if (image) MoxMemFree(image);
    MoxMemFree(node);
    node = next;
  }
}

MOXHANDLE ReadFrameList(const char *name, int *count) {
  if (!name || !LzwEnabled()) return 0;
  OwnedFile file(std::fopen(name, "rb"));
  if (!file) return 0;
  ByteSource src = ByteSource::FromFile(file.get());
  GifFileBlock f;
  if (!OpenBlock(src, f)) return 0;
  file.reset();

  // Nodes hang behind a zero-filled head that is dropped at the end.
  OwnedHandle head(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(GifFrameNode)));
  if (!head) return 0;
  MOXHANDLE tail = head.get();
  int frames = 0;
  bool started = false;
  bool failed = false;
  for (;;) {
    Descriptor d;
    GraphicControl gce;
    if (!FindNextImage(f.parse, gce, d)) break;
    if (!started && count) *count = 0;
    started = true;
    if (!d.table) {
      failed = true;
      break;
    }
    MOXHANDLE frame = 0;
    FrameStatus st = DecodeFrame(f.parse, d, gce, frame);
    if (st == FrameStatus::kBadData || st == FrameStatus::kNoWorkMemory) break;  // keep what was read
    if (st != FrameStatus::kOk) {
      failed = true;
      break;
    }
    OwnedHandle image(frame);
    OwnedHandle node(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(GifFrameNode)));
    if (!node) {
      failed = true;
      break;
    }
    {
      HandleLock nl(node.get()), tl(tail);
      if (!nl || !tl) {
        SetOutOfMemory();
        failed = true;
        break;
      }
      GifFrameNode *n = nl.as<GifFrameNode>();
      n->image = image.release();
      n->delay = gce.delay;
      n->left = d.left;
      n->top = d.top;
      n->transparent = gce.transparent ? 1 : 0;
      n->transparentIndex = gce.transparentIndex;
      n->disposal = gce.disposal;
      n->next = 0;
      tl.as<GifFrameNode>()->next = node.get();
    }
    tail = node.release();
    ++frames;
    if (count) *count = frames;
  }
  MOXHANDLE first = 0;
  {
    HandleLock hl(head.get());
    if (!hl) {
      SetOutOfMemory();
      failed = true;
    } else {
      first = hl.as<GifFrameNode>()->next;
      hl.as<GifFrameNode>()->next = 0;
    }
  }
  if (failed || frames == 0) {
    FreeFrameList(first);
    if (started && count) *count = 0;
    return 0;
  }
  return first;
}

// ---- writer ---------------------------------------------------------------------

struct RowFetch {
  const uint8_t *pixels;
  uint32_t stride, width, height;
  int depth;
  bool interlaced;
};

void FetchRow(void *ctx, uint32_t index, uint8_t *row) {
  const RowFetch &f = *static_cast<const RowFetch *>(ctx);
  const uint32_t y = f.interlaced ? GifInterlacedImageRow(index, f.height) : index;
  const uint8_t *src = f.pixels + static_cast<size_t>(f.height - 1 - y) * f.stride;
  if (f.depth == 8) {
    std::memcpy(row, src, f.width);
  } else if (f.depth == 4) {
    for (uint32_t x = 0; x < f.width; ++x) row[x] = (src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
  } else {
    for (uint32_t x = 0; x < f.width; ++x) row[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
  }
}

// The index written as transparent for the COLORREF colour.
uint8_t TransparentIndex(const TivBitmapInfoHeader *bi, const TivRgbQuad *table, uint32_t entries, uint32_t colour) {
  const int r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  if (bi->biBitCount == 8 && bi->biClrUsed == 256 && IsGreyRampTable(table))
    return static_cast<uint8_t>(static_cast<int>(0.3 * r + 0.59 * g + 0.11 * b + 0.5));
  uint32_t best = 0, bestDistance = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t dist = static_cast<uint32_t>(std::abs(table[i].rgbRed - r) + std::abs(table[i].rgbGreen - g) +
                                                std::abs(table[i].rgbBlue - b));
    if (dist < bestDistance) {
      bestDistance = dist;
      best = i;
    }
  }
  return static_cast<uint8_t>(best);
}

bool Put(FILE *f, const void *p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

// Opens and checks the image before anything is written: 0, or the failure
// code. The sides are the file's 16-bit fields.
int OpenDumpImage(MOXHANDLE dib, DibView &v) {
  if (!dib) return TIV_ERR_FAIL;
  DibRules rules;
  rules.depths = DibDepth(1) | DibDepth(4) | DibDepth(8);
  rules.exactHeader = true;
  rules.rows = DibRows::kAsRows;
  rules.maxSide = 0xFFFF;
  const DibFault fault = v.Open(dib, rules);
  if (fault == DibFault::kLock) SetOutOfMemory();
  return DibFaultCode(fault, {TIV_ERR_MEMORY, TIV_ERR_FAIL, TIV_ERR_MISSING, TIV_ERR_FAIL, TIV_ERR_FAIL, TIV_ERR_FAIL});
}

int DumpGif(FILE *out, const DibView &v, int interlace, int transparent, uint32_t colour) {
  const TivBitmapInfoHeader *bi = v.header;
  const int depth = v.bits;
  const uint32_t k = 1u << depth;
  const uint32_t w = static_cast<uint32_t>(v.width), h = static_cast<uint32_t>(v.height);
  const TivRgbQuad *table = v.colors;
  const uint32_t used = v.entries;

  uint8_t head[13];
  std::memcpy(head, transparent ? "GIF89a" : "GIF87a", 6);
  PutLe16(head + 6, static_cast<uint16_t>(w));
  PutLe16(head + 8, static_cast<uint16_t>(h));
  head[10] = depth == 1 ? 0x80 : depth == 4 ? 0xB3 : 0xF7;
  head[11] = 0;
  head[12] = 0;
  if (!Put(out, head, sizeof head)) return TIV_ERR_FILE;

  uint8_t palette[3 * 256] = {};
  for (uint32_t i = 0; i < k && i < used; ++i) {
    palette[3 * i] = table[i].rgbRed;
    palette[3 * i + 1] = table[i].rgbGreen;
    palette[3 * i + 2] = table[i].rgbBlue;
  }
  if (!Put(out, palette, 3 * k)) return TIV_ERR_FILE;

  // Only the entries the file carries can be the transparent one.
  const uint8_t index = TransparentIndex(bi, table, used < k ? used : k, colour);
  const uint8_t gce[8] = {0x21, 0xF9, 0x04, static_cast<uint8_t>(transparent ? 1 : 0), 0, 0, index, 0};
  if (!Put(out, gce, sizeof gce)) return TIV_ERR_FILE;

  uint8_t desc[11] = {0x2C, 0, 0, 0, 0};
  PutLe16(desc + 5, static_cast<uint16_t>(w));
  PutLe16(desc + 7, static_cast<uint16_t>(h));
  desc[9] = interlace ? 0x40 : 0;
  const int minCode = depth == 1 ? 2 : depth;
  desc[10] = static_cast<uint8_t>(minCode);
  if (!Put(out, desc, sizeof desc)) return TIV_ERR_FILE;

  RowFetch fetch{v.pixels, static_cast<uint32_t>(v.rowSize), w, h, depth, interlace != 0};
  GifRowSource rows{FetchRow, &fetch, w, h, fetch.stride};
  int rc = GifEncodeLzw(out, minCode, rows);
  if (rc != TIV_OK) return rc;
  const uint8_t trailer = 0x3B;
  if (!Put(out, &trailer, 1) || std::fflush(out) != 0) return TIV_ERR_FAIL;
  return TIV_OK;
}

}  // namespace

MOXHANDLE LoadGifSampled(FILE *stream, int boxWidth, int boxHeight) {
  try {
    return LoadFirstFrameSampled(stream, boxWidth, boxHeight);
  } catch (...) {
    return 0;
  }
}

MOXHANDLE LoadGifFileSampled(const char *name, int boxWidth, int boxHeight) {
  if (!name || !LzwEnabled()) return 0;
  OwnedFile file(std::fopen(name, "rb"));
  if (!file) return 0;
  try {
    return LoadFirstFrameSampled(file.get(), boxWidth, boxHeight);
  } catch (...) {
    return 0;
  }
}

}  // namespace tiv

using namespace tiv;

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadGif(FILE *stream, int frame) {
  try {
    return LoadGif(stream, frame);
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivLoadGifFile(const char *name, int frame) {
  if (!name || frame < 1 || !LzwEnabled()) return 0;
  OwnedFile file(std::fopen(name, "rb"));
  if (!file) return 0;
  return TivLoadGif(file.get(), frame);
}

TIV_API MOXHANDLE TIV_CALL TivLoadGifG(FILE *stream, int frame) {
  try {
    return LoadGifOnScreen(stream, frame);
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivLoadGifFileG(const char *name, int frame) {
  if (!name || frame < 1 || !LzwEnabled()) return 0;
  OwnedFile file(std::fopen(name, "rb"));
  if (!file) return 0;
  return TivLoadGifG(file.get(), frame);
}

TIV_API MOXHANDLE TIV_CALL TIVReadActiveGIFFile(const char *name, int *count) {
  try {
    return ReadFrameList(name, count);
  } catch (...) {
    return 0;
  }
}

TIV_API void TIV_CALL FreeGifHead(MOXHANDLE head) { FreeFrameList(head); }

TIV_API int TIV_CALL TivDumpGif(FILE *stream, MOXHANDLE dib, int interlace, int transparent, TIVCOLORREF colour) {
  if (!LzwEnabled() || !stream) return TIV_ERR_FAIL;
  DibView v;
  int rc = OpenDumpImage(dib, v);
  if (rc != TIV_OK) return rc;
  try {
    return DumpGif(stream, v, interlace, transparent, colour);
  } catch (...) {
    return TIV_ERR_FAIL;
  }
}

TIV_API int TIV_CALL TivDumpGifFile(const char *name, MOXHANDLE dib, int interlace, int transparent,
                                    TIVCOLORREF colour) {
  if (!LzwEnabled() || !name) return TIV_ERR_FAIL;
  int rc;
  {
    DibView v;  // checked before the file is created
    rc = OpenDumpImage(dib, v);
  }
  if (rc != TIV_OK) return rc;
  return WriteFileTarget(name, {TIV_ERR_FILE, TIV_ERR_FILE},
                         [&](FILE *file) { return TivDumpGif(file, dib, interlace, transparent, colour); });
}

}  // extern "C"
