// GIF LZW in both directions.
//
// The decoder keeps, for every table code, its prefix code, last pixel, first
// pixel and length, and writes a string backwards straight into the row it
// lands in, so a frame needs one row of work memory, not one byte per
// pixel of the whole image. The encoder keeps its strings (prefix code and
// pixel) in an open-addressed hash table of 8192 slots and clears it when
// the free code reaches 4094.
#include <algorithm>
#include <cstring>

#include "codecs/gif.h"
#include "core/internal.h"

namespace tiv {

namespace {

constexpr uint32_t kMaxCodes = 4096;
constexpr uint32_t kMaxString = 4096;

// Reads codes least significant bit first across data sub-blocks.
struct CodeReader {
  const uint8_t *data;
  size_t size;
  size_t pos;
  size_t blockLeft = 0;
  bool terminated = false;  // the 0-length block has been read
  uint64_t acc = 0;
  unsigned bits = 0;

  void refill() {
    while (bits <= 55) {
      if (blockLeft == 0) {
        if (terminated || pos >= size) return;
        blockLeft = data[pos++];
        if (blockLeft == 0) {
          terminated = true;
          return;
        }
      }
      size_t room = (63 - bits) / 8;
      if (blockLeft >= room && pos + 8 <= size) {
        uint64_t v;
        std::memcpy(&v, data + pos, 8);
        v = Le64(v) & ((uint64_t{1} << (8 * room)) - 1);
        acc |= v << bits;
        bits += static_cast<unsigned>(8 * room);
        pos += room;
        blockLeft -= room;
        continue;
      }
      if (pos >= size) return;
      acc |= static_cast<uint64_t>(data[pos++]) << bits;
      bits += 8;
      --blockLeft;
    }
  }

  static uint64_t Le64(uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
  }

  // Skips what is left of the image data after end-of-information: the rest
  // of the current sub-block and any further ones up to the terminator.
  size_t finish() {
    if (terminated) return pos;
    pos = blockLeft < size - pos ? pos + blockLeft : size;
    while (pos < size) {
      uint8_t n = data[pos++];
      if (n == 0) break;
      pos = n < size - pos ? pos + n : size;
    }
    return pos;
  }
};

}  // namespace

GifDecodeResult GifDecodeLzwRows(const uint8_t *data, size_t size, uint32_t width, uint32_t height, uint8_t fill,
                                 uint8_t *rowBuffer, const GifRowSink &sink) {
  GifDecodeResult r;
  const uint64_t total = static_cast<uint64_t>(width) * height;
  if (size == 0) {  // the data ends before the minimum code size
    r.status = GifDecodeStatus::kOk;
    return r;
  }
  const unsigned minSize = data[0];
  if (minSize >= 12) {
    r.consumed = 1;
    return r;
  }
  const uint32_t clear = 1u << minSize, eoi = clear + 1;

  // Each code's string is its prefix code's string and one more pixel.
  uint16_t prefix[kMaxCodes];
  uint8_t suffix[kMaxCodes];
  uint8_t first[kMaxCodes];
  uint16_t length[kMaxCodes];
  for (uint32_t c = 0; c < clear; ++c) {
    prefix[c] = 0;
    suffix[c] = first[c] = static_cast<uint8_t>(c);
    length[c] = 1;
  }
  uint8_t stack[kMaxString];

  CodeReader in{data, size, 1};
  unsigned codeSize = minSize + 1;
  uint32_t codeMask = (1u << codeSize) - 1;
  uint32_t freeCode = clear + 2;
  uint32_t prev = 0;
  bool havePrev = false;
  uint32_t col = 0;  // pixels in the current row
  uint32_t row = 0;  // rows completed
  GifDecodeStatus status = GifDecodeStatus::kOk;

  // A full row: ask and report every 16 rows counted from the bottom, then
  // hand it on. False when the abort callback said stop.
  auto finishRow = [&]() -> bool {
    if ((height - row) % 16 == 0) {
      if (AskAbort()) return false;
      ReportProgress(static_cast<int>(static_cast<uint64_t>(row) * 100 / height), 0);
    }
    sink.row(sink.ctx, row, rowBuffer);
    ++row;
    col = 0;
    return true;
  };
  auto aborted = [&] {
    r.status = GifDecodeStatus::kAborted;
    r.consumed = in.pos;
    r.produced = total;
    return r;
  };

  for (;;) {
    if (in.bits < codeSize) {
      in.refill();
      if (in.bits < codeSize) break;  // terminator or end of the data
    }
    const uint32_t code = static_cast<uint32_t>(in.acc) & codeMask;
    in.acc >>= codeSize;
    in.bits -= codeSize;

    if (code == clear) {
      codeSize = minSize + 1;
      codeMask = (1u << codeSize) - 1;
      freeCode = clear + 2;
      havePrev = false;
      continue;
    }
    if (code == eoi) {
      in.finish();
      break;
    }

    // The string of this code, and its first pixel for the next entry.
    uint32_t c = code, tail = 0;
    bool extra = false;  // the code being defined: prev's string + its first pixel
    if (code < clear) {
    } else if (code < freeCode) {
    } else if (code == freeCode && havePrev) {
      c = prev;
      tail = first[prev];
      extra = true;
    } else {
      status = GifDecodeStatus::kBadData;
      break;
    }
    const uint32_t len = length[c] + (extra ? 1u : 0u);
    if (len > kMaxString) {
      status = GifDecodeStatus::kBadData;
      break;
    }

    if (row < height) {
      if (col + len <= width) {
        // The whole string lands in this row: written backwards in place.
        uint8_t *out = rowBuffer + col;
        uint32_t k = len;
        if (extra) out[--k] = static_cast<uint8_t>(tail);
        for (uint32_t s = c; k > 0; s = prefix[s]) out[--k] = suffix[s];
        col += len;
        if (col == width && !finishRow()) return aborted();
      } else {
        uint32_t k = len;
        if (extra) stack[--k] = static_cast<uint8_t>(tail);
        for (uint32_t s = c; k > 0; s = prefix[s]) stack[--k] = suffix[s];
        for (uint32_t done = 0; done < len && row < height;) {
          const uint32_t n = std::min(len - done, width - col);
          std::memcpy(rowBuffer + col, stack + done, n);
          done += n;
          col += n;
          if (col == width && !finishRow()) return aborted();
        }
      }
    }

    // A full table stays as it is until the encoder sends a clear: encoders
    // may defer the clear while the table still serves them well.
    if (havePrev && freeCode < kMaxCodes) {
      prefix[freeCode] = static_cast<uint16_t>(prev);
      suffix[freeCode] = first[code < freeCode ? code : prev];
      first[freeCode] = first[prev];
      length[freeCode] = static_cast<uint16_t>(length[prev] + 1);
      ++freeCode;
      if (freeCode > codeMask && codeSize < 12) {
        ++codeSize;
        codeMask = (1u << codeSize) - 1;
      }
    }
    havePrev = true;
    prev = code;
  }
  r.status = status;
  r.consumed = in.pos;
  r.produced = static_cast<uint64_t>(row) * width + col;
  // The row the data ended in is completed with the fill index.
  if (status == GifDecodeStatus::kOk && row < height && col > 0) {
    std::memset(rowBuffer + col, fill, width - col);
    if (!finishRow()) return aborted();
  }
  return r;
}

// ---- encoder ----------------------------------------------------------------

namespace {

constexpr uint16_t kNone = 0xFFFF;
constexpr uint32_t kClearAt = 4094;

// The string table: each used slot holds (prefix << 8 | pixel) << 12 | code.
// Prefixes stay below 4094, so an all-ones slot is never a string.
struct StringTable {
  static constexpr uint32_t kSlots = 8192;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  uint32_t slot[kSlots];

  void clear() { std::memset(slot, 0xFF, sizeof slot); }
  static uint32_t Start(uint32_t key) { return (key * 0x9E3779B1u) >> 19; }
  // The code of prefix + pixel, or kNone with `at` left at the free slot.
  uint32_t find(uint32_t key, uint32_t &at) const {
    uint32_t i = Start(key);
    for (;;) {
      const uint32_t v = slot[i];
      if (v == kEmpty) {
        at = i;
        return kNone;
      }
      if ((v >> 12) == key) return v & 0xFFF;
      i = (i + 1) & (kSlots - 1);
    }
  }
};

// Collects codes into 255-byte sub-blocks and the sub-blocks into a larger
// buffer for the stream.
struct CodeWriter {
  FILE *out;
  uint64_t acc = 0;
  unsigned bits = 0;
  uint8_t buf[64 * 256];
  size_t used = 0;       // bytes in buf, the open sub-block included
  size_t blockStart = 0;  // offset of the open sub-block's length byte
  bool failed = false;

  void open() {
    blockStart = used;
    buf[used++] = 0;
  }
  void flushBuffer() {
    if (used && std::fwrite(buf, 1, used, out) != used) failed = true;
    used = 0;
  }
  void putByte(uint8_t b) {
    buf[used++] = b;
    if (used - blockStart == 256) {  // the sub-block is full
      buf[blockStart] = 255;
      if (used + 256 > sizeof buf) flushBuffer();
      open();
    }
  }
  void put(uint32_t code, unsigned size) {
    acc |= static_cast<uint64_t>(code) << bits;
    bits += size;
    while (bits >= 8) {
      putByte(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  void finish() {
    if (bits) putByte(static_cast<uint8_t>(acc));
    acc = 0;
    bits = 0;
    size_t n = used - blockStart - 1;
    if (n) {
      buf[blockStart] = static_cast<uint8_t>(n);
    } else {
      --used;  // no open sub-block to write
    }
    buf[used++] = 0;
    flushBuffer();
  }
};

}  // namespace

namespace {
// Each write has its own string table and sub-block buffer, in one block
// with the row, so writers on several threads never share them.
struct EncoderWork {
  StringTable table;
  CodeWriter writer;
};
}  // namespace

int GifEncodeLzw(FILE *out, int minCodeSize, const GifRowSource &rows) {
  const uint32_t clear = 1u << minCodeSize, eoi = clear + 1;
  OwnedHandle workHandle;
  HandleLock workLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE, sizeof(EncoderWork) + static_cast<uint64_t>(rows.width) + 8, workHandle, workLock))
    return TIV_ERR_MEMORY;
  EncoderWork &work = *workLock.as<EncoderWork>();
  uint8_t *row = workLock.bytes() + sizeof(EncoderWork);

  CodeWriter &w = work.writer;
  w.out = out;
  w.acc = 0;
  w.bits = 0;
  w.used = 0;
  w.failed = false;
  w.open();

  StringTable &t = work.table;
  const uint8_t pixelMask = static_cast<uint8_t>(clear - 1 > 255 ? 255 : clear - 1);
  t.clear();
  unsigned codeSize = minCodeSize + 1;
  uint32_t freeCode = clear + 2;
  w.put(clear, codeSize);

  uint32_t prefix = kNone;
  uint64_t sinceReport = 0;
  for (uint32_t y = 0; y < rows.height; ++y) {
    if (AskAbort()) return TIV_ERR_FAIL;
    rows.fetch(rows.ctx, y, row);
    uint32_t x = 0;
    if (prefix == kNone) {
      prefix = row[0] & pixelMask;
      x = 1;
    }
    for (; x < rows.width; ++x) {
      const uint8_t pixel = row[x] & pixelMask;
      const uint32_t key = prefix << 8 | pixel;
      uint32_t at = 0;
      const uint32_t found = t.find(key, at);
      if (found != kNone) {
        prefix = found;
        continue;
      }
      // A new string: emit the prefix and define prefix + pixel.
      w.put(prefix, codeSize);
      if (freeCode >= (1u << codeSize) && codeSize < 12) ++codeSize;
      t.slot[at] = key << 12 | freeCode;
      ++freeCode;
      prefix = pixel;
      if (freeCode == kClearAt) {
        w.put(clear, codeSize);
        t.clear();
        codeSize = minCodeSize + 1;
        freeCode = clear + 2;
      }
    }
    if (w.failed) return TIV_ERR_FAIL;
    sinceReport += rows.rowBytes;
    if (sinceReport >= 10000) {
      sinceReport = 0;
      ReportProgress(static_cast<int>(static_cast<uint64_t>(y + 1) * 100 / rows.height), 1);
    }
  }
  if (prefix != kNone) {
    w.put(prefix, codeSize);
    if (freeCode >= (1u << codeSize) && codeSize < 12) ++codeSize;
  }
  w.put(eoi, codeSize);
  w.finish();
  if (w.failed) return TIV_ERR_FAIL;
  ReportProgress(100, 1);
  return TIV_OK;
}

}  // namespace tiv
