// BMP reader and writer: Windows (40/52/56/108/124-byte headers), OS/2 core
// (12-byte) and OS/2 2.x (64-byte) bitmaps of 1 to 32 bits, RLE8/RLE4 and bit
// fields, with a file header or as a packed DIB on its own; the writer
// produces 40-byte-header files, uncompressed or run-length encoded.
#include "codecs/bmp.h"

#include <algorithm>
#include <cstring>

#include "core/file_target.h"
#include "core/dib_view.h"
#include "core/internal.h"
#include "pixel/dib.h"
#include "platform/stream.h"

namespace tiv {

namespace {

constexpr uint16_t kBmpType = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoSize = 40;
// Uncompressed data moves in about a hundred chunks of at least this size,
// so the abort callback is asked regularly without slowing large images.
constexpr uint64_t kMinChunk = 65536;

// What the reader takes from the file header and the info header.
struct BmpHeader {
  int64_t start = 0;        // stream position of the file header (or of a headerless DIB)
  int64_t infoStart = 0;    // stream position of the info header
  uint32_t dataOffset = 0;  // pixel data, relative to start
  uint32_t infoSize = 0;    // 12, 40, 52, 56, 64, 108 or 124
  int32_t width = 0;
  int32_t height = 0;  // always positive; topDown tells the row order
  bool topDown = false;
  int bits = 0;
  uint32_t compression = 0;
  uint32_t colors = 0;         // colour-table entries to read from the file
  TivBitmapInfoHeader info{};  // the header the result starts from
};

bool ValidInfoBits(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

bool ValidCompression(int bits, uint32_t compression) {
  switch (compression) {
    case 0:
      return true;
    case 1:
      return bits == 8;
    case 2:
      return bits == 4;
    case 3:
      return bits == 16 || bits == 32;
    default:
      return false;
  }
}

// Info header sizes: the OS/2 core header (12), the Windows headers of 40
// bytes and their longer forms (52 and 56: the 40 bytes and the colour or
// alpha masks; 108, 124), and the OS/2 2.x header (64: the 40 bytes first).
bool KnownInfoSize(uint32_t size) {
  return size == 12 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
}

// Where the pixels of a packed DIB without a file header begin: after the
// info header, the masks that follow a 40-byte header for bit fields, and
// the colour table as biClrUsed states it (2^bits entries for palette depths
// when it says 0). False when that does not fit 32 bits.
bool PackedDataOffset(const BmpHeader &h, uint32_t statedColours, uint32_t &offset) {
  const uint64_t entries = statedColours ? statedColours : (h.bits <= 8 ? 1u << h.bits : 0);
  const uint64_t masks = h.infoSize == kInfoSize && h.compression == 3 ? 12 : 0;
  const uint64_t at = h.infoSize + masks + entries * (h.infoSize == 12 ? 3 : 4);
  if (at > UINT32_MAX) return false;
  offset = static_cast<uint32_t>(at);
  return true;
}

bool ReadHeader(ByteSource &src, BmpHeader &h) {
  h.start = src.Tell();
  if (h.start < 0) return false;
  uint8_t fh[kFileHeaderSize] = {};
  const size_t lead = src.ReadSome(fh, sizeof fh);
  bool headerless = false;
  if (lead == sizeof fh && Le16(fh) == kBmpType) {
    h.dataOffset = Le32(fh + 10);
    h.infoStart = h.start + kFileHeaderSize;
  } else if (lead >= 4 && Le16(fh) != kBmpType && KnownInfoSize(Le32(fh))) {
    // A packed DIB as it is stored on its own (".dib"): the info header first.
    headerless = true;
    h.infoStart = h.start;
    if (!src.Seek(h.infoStart)) return false;
  } else {
    return false;
  }

  // A small core-header file can end before 40 bytes of info header, so
  // take what is there and require what the header size needs.
  uint8_t ih[kInfoSize] = {};
  const size_t got = src.ReadSome(ih, sizeof ih);
  if (got < 12) return false;
  h.infoSize = Le32(ih);
  TivBitmapInfoHeader &bi = h.info;
  if (h.infoSize == 12) {
    bi.biSize = kInfoSize;
    bi.biWidth = Le16(ih + 4);
    bi.biHeight = Le16(ih + 6);
    bi.biPlanes = Le16(ih + 8);
    bi.biBitCount = Le16(ih + 10);
    // OS/2 1.x bitmaps have these depths only; anything else would give a
    // DIB no other code understands.
    if (bi.biBitCount != 1 && bi.biBitCount != 4 && bi.biBitCount != 8 && bi.biBitCount != 24) return false;
    bi.biCompression = 0;
    bi.biSizeImage = 0;
    bi.biXPelsPerMeter = bi.biYPelsPerMeter = 0;
    bi.biClrUsed = bi.biClrImportant = bi.biBitCount <= 8 ? 1u << bi.biBitCount : 0;
  } else if (KnownInfoSize(h.infoSize)) {
    if (got < kInfoSize) return false;
    std::memcpy(&bi, ih, kInfoSize);
    if (!ValidInfoBits(bi.biBitCount) || !ValidCompression(bi.biBitCount, bi.biCompression)) return false;
    // OS/2 2.x numbers its own compressions from 3 on (Huffman, RLE24); it
    // has no bit fields.
    if (h.infoSize == 64 && bi.biCompression == 3) return false;
  } else {
    return false;
  }
  const uint32_t statedColours = bi.biClrUsed;

  // Zero sizes are not images; a negative width has no meaning. A negative
  // height marks top-down rows, which are turned bottom-up.
  if (bi.biWidth <= 0 || bi.biHeight == 0 || bi.biHeight == INT32_MIN) return false;
  h.width = bi.biWidth;
  h.topDown = bi.biHeight < 0;
  h.height = h.topDown ? -bi.biHeight : bi.biHeight;
  h.bits = bi.biBitCount;
  h.compression = bi.biCompression;
  if (h.bits <= 8) {
    const uint32_t full = 1u << h.bits;
    if (bi.biClrUsed == 0) bi.biClrUsed = full;
    // A longer table contributes only the entries the depth can index.
    h.colors = std::min(bi.biClrUsed, full);
  }
  if (headerless && !PackedDataOffset(h, h.infoSize == 12 ? 0 : statedColours, h.dataOffset)) return false;
  return true;
}

void FlipRows(uint8_t *pixels, uint64_t rowSize, int height) {
  for (int64_t i = 0, j = height - 1; i < j; ++i, --j)
    std::swap_ranges(pixels + i * rowSize, pixels + (i + 1) * rowSize, pixels + j * rowSize);
}

// Full-size uncompressed data straight into the result, in chunks with an
// abort question before each.
bool ReadStraight(ByteSource &src, uint8_t *dst, uint64_t size) {
  const uint64_t chunk = std::max<uint64_t>(size / 100, kMinChunk);
  for (uint64_t done = 0; done < size;) {
    if (AskAbort()) return false;
    const size_t n = static_cast<size_t>(std::min(chunk, size - done));
    if (!src.Read(dst + done, n)) return false;
    done += n;
  }
  return true;
}

// Sampled rows closer together than this are read in one piece: skipping
// fewer bytes would cost more in calls than in copying.
constexpr uint64_t kMergeGap = 16384;
constexpr uint64_t kSampleWindow = 262144;

// Box read of 8- or 24-bit data: reads only the sampled rows, neighbours
// that lie close together in one read. `own` is a stream of our own, read
// by position (no seek per row); otherwise `src` seeks to each row.
bool SampleRows(ByteSource &src, FILE *own, const BmpHeader &h, uint64_t srcRow, uint8_t *dst, uint64_t dstRow,
                int outW, int outH) {
  const int bpp = h.bits / 8;
  const uint64_t window = own ? std::max(srcRow, std::min<uint64_t>(kSampleWindow, srcRow * h.height)) : srcRow;
  uint64_t workSize;
  if (!AddSize(window, 4 * static_cast<uint64_t>(outW), workSize)) return false;
  OwnedHandle work(AllocOrFail(MOX_MEM_MOVEABLE, workSize));
  if (!work) return false;
  HandleLock wl(work.get());
  if (!wl) {
    SetOutOfMemory();
    return false;
  }
  uint8_t *buf = wl.bytes();
  uint32_t *cols = reinterpret_cast<uint32_t *>(buf + window);  // window is a multiple of 4
  for (int x = 0; x < outW; ++x)
    cols[x] = static_cast<uint32_t>((outW / 2 + static_cast<uint64_t>(x) * h.width) / outW);
  const int64_t base = h.start + h.dataOffset;
  const size_t used = static_cast<size_t>(outW) * bpp;
  // Pixels right of the last sampled column are never looked at. (The caller
  // has made sure the stream holds every sampled row whole.)
  const size_t span = (static_cast<size_t>(cols[outW - 1]) + 1) * bpp;
  auto fileRow = [&](int y) {
    uint64_t sy = (outH / 2 + static_cast<uint64_t>(y) * h.height) / outH;
    return h.topDown ? h.height - 1 - sy : sy;
  };
  for (int y = 0; y < outH;) {
    // The rows y..last of the output come from file rows lo..hi.
    uint64_t lo = fileRow(y), hi = lo;
    int last = y;
    while (own && last + 1 < outH) {
      const uint64_t next = fileRow(last + 1);
      const uint64_t nlo = std::min(lo, next), nhi = std::max(hi, next);
      const uint64_t step = next > fileRow(last) ? next - fileRow(last) : fileRow(last) - next;
      if ((step - 1) * srcRow > kMergeGap || (nhi - nlo + 1) * srcRow > window) break;
      lo = nlo;
      hi = nhi;
      ++last;
    }
    const int64_t at = base + static_cast<int64_t>(lo * srcRow);
    if (own) {
      const size_t n = static_cast<size_t>((hi - lo) * srcRow + span);
      if (tiv_platform::StreamReadAt(own, at, buf, n) != n) return false;
    } else if (!src.Seek(at) || !src.Read(buf, span)) {
      return false;
    }
    for (; y <= last; ++y) {
      const uint8_t *row = buf + static_cast<size_t>((fileRow(y) - lo) * srcRow);
      uint8_t *d = dst + y * dstRow;
      if (bpp == 1) {
        for (int x = 0; x < outW; ++x) d[x] = row[cols[x]];
      } else {
        for (int x = 0; x < outW; ++x) {
          const uint8_t *s = row + 3 * static_cast<size_t>(cols[x]);
          d[3 * x] = s[0];
          d[3 * x + 1] = s[1];
          d[3 * x + 2] = s[2];
        }
      }
      std::memset(d + used, 0, static_cast<size_t>(dstRow - used));
    }
  }
  return true;
}

// 16- and 32-bit rows become 24-bit rows through a small buffer: several
// whole rows per read when they fit (a narrow image would otherwise cost a
// read per row), else one row in pieces.
constexpr size_t kRowBuffer = 16384;

template <int Bpp, class Convert>
bool ReadConverted(ByteSource &src, const BmpHeader &h, uint8_t *dst, uint64_t dstRow, Convert convert) {
  uint8_t buf[kRowBuffer];
  const size_t srcRow = DibRowSizeUnchecked(h.width, 8 * Bpp);
  const size_t used = 3 * static_cast<size_t>(h.width);
  const int rowsPerRead = srcRow <= kRowBuffer ? static_cast<int>(kRowBuffer / srcRow) : 0;
  for (int y = 0; y < h.height;) {
    if (rowsPerRead) {
      const int n = std::min(rowsPerRead, h.height - y);
      if (!src.Read(buf, static_cast<size_t>(n) * srcRow)) return false;
      for (int r = 0; r < n; ++r, ++y) {
        uint8_t *d = dst + y * dstRow;
        convert(buf + static_cast<size_t>(r) * srcRow, d, h.width);
        std::memset(d + used, 0, static_cast<size_t>(dstRow - used));
      }
      continue;
    }
    uint8_t *d = dst + y * dstRow;
    for (int done = 0; done < h.width;) {
      const int n = std::min<int>(h.width - done, static_cast<int>(kRowBuffer / Bpp));
      if (!src.Read(buf, Bpp * static_cast<size_t>(n))) return false;
      convert(buf, d + 3 * static_cast<size_t>(done), n);
      done += n;
    }
    const size_t pad = srcRow - Bpp * static_cast<size_t>(h.width);
    if (pad && !src.Read(buf, pad)) return false;
    std::memset(d + used, 0, static_cast<size_t>(dstRow - used));
    ++y;
  }
  return true;
}

bool Read16(ByteSource &src, const BmpHeader &h, const Mask16 &m, uint8_t *dst, uint64_t dstRow) {
  return ReadConverted<2>(src, h, dst, dstRow,
                          [&m](const uint8_t *s, uint8_t *d, int n) { Expand16Row(s, d, n, m); });
}

bool Read32(ByteSource &src, const BmpHeader &h, uint8_t *dst, uint64_t dstRow) {
  return ReadConverted<4>(src, h, dst, dstRow, [](const uint8_t *s, uint8_t *d, int n) {
    for (int x = 0; x < n; ++x) {
      d[3 * x] = s[4 * x];
      d[3 * x + 1] = s[4 * x + 1];
      d[3 * x + 2] = s[4 * x + 2];
    }
  });
}

// Buffered byte input for the run-length decoders; counts what was consumed
// so that the stream can be left right after the data.
class RleInput {
 public:
  RleInput(ByteSource &src) : src_(src) {}
  bool Byte(uint8_t &b) {
    if (at_ == len_) {
      len_ = src_.ReadSome(buf_, sizeof buf_);
      at_ = 0;
      if (len_ == 0) return false;
    }
    b = buf_[at_++];
    ++consumed_;
    return true;
  }
  uint64_t consumed() const { return consumed_; }

 private:
  ByteSource &src_;
  uint8_t buf_[4096];
  size_t at_ = 0, len_ = 0;
  uint64_t consumed_ = 0;
};

// RLE8 and RLE4 decoding. Runs write through the whole stored row, padding
// included (some writers encode the padding bytes, and for RLE4 of an odd
// width the padding nibble), and run on into the next row; only the end of
// the area cuts them. The target gives the memory of each row as the
// decoder comes to it (Enter, cleared) and hears when it leaves it (Leave),
// so a box read can keep one row at a time.
template <class Target>
bool DecodeRleInto(ByteSource &src, int64_t dataStart, uint64_t rowSize, const BmpHeader &h, bool rle4, Target &t) {
  const uint64_t slots = rle4 ? 2 * rowSize : rowSize;
  const uint64_t width = static_cast<uint64_t>(h.width);
  const uint64_t rows = static_cast<uint64_t>(h.height);
  uint64_t x = 0, y = 0;
  uint64_t curY = ~uint64_t{0};
  uint8_t *row = nullptr;
  auto put = [&](uint8_t v) {
    if (x == slots) {
      x = 0;
      ++y;
    }
    if (y >= rows) return;
    if (y != curY) {
      if (row) t.Leave(curY);
      row = t.Enter(y);
      curY = y;
    }
    if (rle4) {
      uint8_t &b = row[x >> 1];
      b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (v & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (v << 4));
    } else {
      row[x] = v;
    }
    ++x;
  };
  auto done = [&] {
    if (row) t.Leave(curY);
    row = nullptr;
  };

  RleInput in(src);
  for (;;) {
    uint8_t n, b;
    if (!in.Byte(n) || !in.Byte(b)) return false;  // end of file before end of bitmap
    if (n) {
      if (y >= rows) continue;
      if (rle4) {
        const uint8_t hi = b >> 4, lo = b & 0x0F;
        for (int i = 0; i < n; ++i) put((i & 1) ? lo : hi);
      } else {
        for (int i = 0; i < n; ++i) put(b);
      }
      continue;
    }
    if (b == 0) {  // end of line
      x = 0;
      ++y;
    } else if (b == 1) {  // end of bitmap
      done();
      break;
    } else if (b == 2) {  // delta
      uint8_t dx, dy;
      if (!in.Byte(dx) || !in.Byte(dy)) return false;
      // A delta may not move past the row's last pixel.
      if (dx && x + dx > width) return false;
      x += dx;
      y += dy;
    } else if (rle4) {  // absolute run of b pixels, two to a byte
      const int bytes = (b + 1) / 2;
      for (int j = 0; j < bytes; ++j) {
        uint8_t c;
        if (!in.Byte(c)) return false;
        put(c >> 4);
        if (2 * j + 1 < b) put(c & 0x0F);
      }
      uint8_t pad;
      if ((bytes & 1) && !in.Byte(pad)) return false;
    } else {  // absolute run of b pixels
      for (int j = 0; j < b; ++j) {
        uint8_t c;
        if (!in.Byte(c)) return false;
        put(c);
      }
      uint8_t pad;
      if ((b & 1) && !in.Byte(pad)) return false;
    }
  }

  // Writers pad the data so that (size + 2) is a multiple of 4; step over
  // such padding when it is all zero, else leave the stream at the end code.
  uint64_t end = in.consumed();
  const int k = static_cast<int>((4 - (end + 2) % 4) % 4);
  bool zeros = true;
  for (int i = 0; i < k && zeros; ++i) {
    uint8_t c;
    zeros = in.Byte(c) && c == 0;
  }
  if (zeros) end += k;
  src.Seek(dataStart + static_cast<int64_t>(end));
  return true;
}

// The whole image into its pixel area, cleared beforehand.
struct FullRleTarget {
  uint8_t *pixels;
  uint64_t rowSize;
  uint8_t *Enter(uint64_t y) { return pixels + y * rowSize; }
  void Leave(uint64_t) {}
};

// A box read: one stored row at a time, of which the sampled rows give
// their sampled pixels to the (cleared) result; rows never written stay 0.
struct SampledRleTarget {
  uint8_t *row;            // one stored source row
  const uint32_t *cols;    // result column -> source column
  const uint32_t *rowFor;  // result row -> source row, increasing
  uint8_t *dst;
  uint64_t srcRow, dstRow;
  int outW, outH;
  bool rle4;
  int next = 0;  // first result row whose source row may still come
  uint8_t *Enter(uint64_t) {
    std::memset(row, 0, static_cast<size_t>(srcRow));
    return row;
  }
  void Leave(uint64_t y) {
    while (next < outH && rowFor[next] < y) ++next;
    for (int r = next; r < outH && rowFor[r] == y; ++r) {
      uint8_t *d = dst + static_cast<uint64_t>(r) * dstRow;
      if (rle4) {
        for (int x = 0; x < outW; ++x) {
          const uint32_t c = cols[x];
          const uint8_t v = (c & 1) ? row[c >> 1] & 0x0F : row[c >> 1] >> 4;
          d[x >> 1] = static_cast<uint8_t>((x & 1) ? (d[x >> 1] & 0xF0) | v : v << 4);
        }
      } else {
        for (int x = 0; x < outW; ++x) d[x] = row[cols[x]];
      }
    }
  }
};

bool DecodeRle(ByteSource &src, int64_t dataStart, uint8_t *pixels, uint64_t rowSize, const BmpHeader &h, bool rle4) {
  FullRleTarget t{pixels, rowSize};
  return DecodeRleInto(src, dataStart, rowSize, h, rle4, t);
}

// The box read of a run-length file: a work block holds one stored row, the
// column table and the row table.
bool DecodeRleSampled(ByteSource &src, int64_t dataStart, const BmpHeader &h, bool rle4, uint64_t srcRow,
                      uint8_t *dst, uint64_t dstRow, int outW, int outH) {
  uint64_t tables, workSize;
  if (!MulSize(4, static_cast<uint64_t>(outW) + outH, tables) || !AddSize(srcRow, tables, workSize)) return false;
  OwnedHandle work;
  HandleLock wl;
  if (!AllocLocked(MOX_MEM_MOVEABLE, workSize, work, wl)) return false;
  uint32_t *cols = reinterpret_cast<uint32_t *>(wl.bytes() + srcRow);  // srcRow is a multiple of 4
  uint32_t *rowFor = cols + outW;
  for (int x = 0; x < outW; ++x)
    cols[x] = static_cast<uint32_t>((outW / 2 + static_cast<uint64_t>(x) * h.width) / outW);
  for (int y = 0; y < outH; ++y)
    rowFor[y] = static_cast<uint32_t>((outH / 2 + static_cast<uint64_t>(y) * h.height) / outH);
  SampledRleTarget t{wl.bytes(), cols, rowFor, dst, srcRow, dstRow, outW, outH, rle4};
  return DecodeRleInto(src, dataStart, srcRow, h, rle4, t);
}

// Buffered output that counts the bytes written and remembers a failure.
class Output {
 public:
  explicit Output(FILE *f) : f_(f) {}
  void Put(uint8_t b) {
    buf_[n_++] = b;
    if (n_ == sizeof buf_) Flush();
  }
  void Put2(int a, int b) {
    Put(static_cast<uint8_t>(a));
    Put(static_cast<uint8_t>(b));
  }
  void Flush() {
    if (n_ && std::fwrite(buf_, 1, n_, f_) != n_) failed_ = true;
    total_ += n_;
    n_ = 0;
  }
  int64_t count() const { return total_ + static_cast<int64_t>(n_); }
  bool failed() const { return failed_; }

 private:
  FILE *f_;
  uint8_t buf_[4096];
  size_t n_ = 0;
  int64_t total_ = 0;
  bool failed_ = false;
};

// One row of the run-length encoders. Units are pixels for RLE8 and bytes
// (pixel pairs) for RLE4, where counts on the wire are in pixels. For RLE4 of
// an odd width the last byte holds one pixel and the padding nibble: the code
// that ends on it counts one pixel less, and it never ends an absolute run
// (readers that trust the count would otherwise spill into the next row).
void EncodeRow(Output &o, const uint8_t *p, int count, bool rle4, bool oddWidth) {
  const int maxRun = rle4 ? 127 : 255;
  const int unit = rle4 ? 2 : 1;
  const int last = count - 1;
  auto run = [&](int from, int length, uint8_t v) {
    const int trim = (oddWidth && from + length - 1 == last) ? 1 : 0;
    o.Put2(unit * length - trim, v);
  };
  // k pending units: more than 3 as an absolute run, else single runs.
  auto literal = [&](int from, int k) {
    if (k > 3) {
      o.Put2(0, unit * k);
      for (int j = 0; j < k; ++j) o.Put(p[from + j]);
      if (k & 1) o.Put(0);
    } else {
      for (int j = 0; j < k; ++j) run(from + j, 1, p[from + j]);
    }
  };
  auto pending = [&](int from, int k) {
    if (oddWidth && k > 1 && from + k - 1 == last) {
      literal(from, k - 1);
      run(last, 1, p[last]);
    } else {
      literal(from, k);
    }
  };
  int L = 0, R = 0;
  uint8_t V = p[0];
  for (int i = 1; i < count; ++i) {
    if (p[i] == V) {
      if (R == 0 && i - 1 - L > 0) {
        pending(L, i - 1 - L);
        L = i - 1;
      }
      if (++R == maxRun) {
        run(L, maxRun, V);
        L = i;
        R = 0;
      }
    } else {
      if (R > 0) {
        run(L, R + 1, V);
        L = i;
        R = 0;
      }
      if (i - L == maxRun) {
        pending(L, maxRun);
        L = i;
      }
      V = p[i];
    }
  }
  if (R > 0) {
    // Written also when it is a run of index 0: readers that do not clear
    // the row first would otherwise lose it (and some refuse such rows).
    run(L, R + 1, V);
  } else {
    pending(L, count - L);
  }
}

int64_t EncodeRle(FILE *out, const uint8_t *pixels, uint32_t rowSize, int units, int height, bool rle4, bool oddWidth) {
  Output o(out);
  for (int y = 0; y < height; ++y) {
    EncodeRow(o, pixels + static_cast<size_t>(y) * rowSize, units, rle4, oddWidth);
    o.Put2(0, y == height - 1 ? 1 : 0);
  }
  if ((o.count() + 2) % 4 != 0) o.Put2(0, 0);
  o.Flush();
  return o.failed() ? -1 : o.count();
}

bool WriteAll(FILE *f, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

// Opens the view of what the writer is given and checks that it takes it in
// this mode: TIV_OK, or the writer's code for the refusal.
int OpenBmpInput(MOXHANDLE dib, int mode, DibView &v) {
  // The colour table is biClrUsed entries, or the full 2^bits when it says 0;
  // 24-bit pixels follow whatever table biClrUsed states. Already encoded
  // data goes out as it is, with its own compression; plain rows are copied
  // as biSizeImage bytes when that is stated, or read whole by the encoders.
  DibRules rules;
  rules.depths = DibDepth(1) | DibDepth(4) | DibDepth(8) | DibDepth(24);
  rules.rows = DibRows::kPassThrough;
  rules.table = DibTable::kFullWhenZero;
  rules.statedSize = mode == 0;
  const DibFault fault = v.Open(dib, rules);
  if (fault != DibFault::kNone)
    return DibFaultCode(fault, {TIV_ERR_MEMORY, TIV_ERR_FAIL, TIV_ERR_KIND, TIV_ERR_KIND, TIV_ERR_KIND, TIV_ERR_FAIL});
  if (!v.compressed) {
    if (mode < 0 || mode > 2) return TIV_ERR_FAIL;
    if ((mode == 1 && v.bits != 8) || (mode == 2 && v.bits != 4)) return TIV_ERR_KIND;
  }
  return TIV_OK;
}

int DumpBmpStream(FILE *f, MOXHANDLE dib, int mode) {
  if (!f || !dib) return TIV_ERR_MISSING;
  DibView v;
  if (const int refused = OpenBmpInput(dib, mode, v); refused != TIV_OK) return refused;
  const TivBitmapInfoHeader &bi = *v.header;
  const int bits = v.bits;
  const bool precompressed = v.compressed;
  const uint64_t rowSize = v.rowSize, dataSize = v.dataSize;
  const uint64_t entries = bits < 24 ? v.entries : 0;
  const uint8_t *pixels = v.pixels;

  const long start = std::ftell(f);
  if (start < 0) return TIV_ERR_FILE;
  // The file header, the info header and the colour table go out in one
  // write. Rows written as they are give the file's size now; run-length
  // data fill it in once they are out.
  const bool plain = precompressed || mode == 0;
  const uint64_t offset = kFileHeaderSize + kInfoSize + 4 * entries;
  uint8_t head[kFileHeaderSize + kInfoSize + 4 * 256] = {};
  PutLe16(head, kBmpType);
  if (plain) PutLe32(head + 2, static_cast<uint32_t>(offset + dataSize));
  PutLe32(head + 10, static_cast<uint32_t>(offset));
  // Always a 40-byte header: the colour table of a DIB starts at byte 40.
  TivBitmapInfoHeader out = bi;
  out.biSize = kInfoSize;
  out.biCompression = precompressed ? bi.biCompression : static_cast<uint32_t>(mode);
  std::memcpy(head + kFileHeaderSize, &out, kInfoSize);
  const size_t table = static_cast<size_t>(4 * entries);
  if (table <= sizeof head - kFileHeaderSize - kInfoSize) {
    std::memcpy(head + kFileHeaderSize + kInfoSize, v.bytes() + kInfoSize, table);
    if (!WriteAll(f, head, kFileHeaderSize + kInfoSize + table)) return TIV_ERR_FILE;
  } else if (!WriteAll(f, head, kFileHeaderSize + kInfoSize) || !WriteAll(f, v.bytes() + kInfoSize, table)) {
    return TIV_ERR_FILE;
  }

  AskAbort();  // asked before the data; the answer is not used here
  if (plain) {
    const uint64_t chunk = std::max<uint64_t>(dataSize / 100, kMinChunk);
    for (uint64_t done = 0; done < dataSize;) {
      if (AskAbort()) return TIV_ERR_FILE;
      const size_t n = static_cast<size_t>(std::min(chunk, dataSize - done));
      if (!WriteAll(f, pixels + done, n)) return TIV_ERR_FILE;
      done += n;
    }
    return TIV_OK;
  }
  const int64_t written = mode == 1 ? EncodeRle8(f, pixels, static_cast<uint32_t>(rowSize), bi.biWidth, bi.biHeight)
                                    : EncodeRle4(f, pixels, static_cast<uint32_t>(rowSize), bi.biWidth, bi.biHeight);
  if (written < 0) return TIV_ERR_FAIL;

  const long end = std::ftell(f);
  if (end < 0) return TIV_ERR_FILE;
  uint8_t size[4];
  PutLe32(size, static_cast<uint32_t>(offset + static_cast<uint64_t>(written)));
  if (std::fseek(f, start + 2, SEEK_SET) != 0 || !WriteAll(f, size, sizeof size) || std::fseek(f, end, SEEK_SET) != 0)
    return TIV_ERR_FILE;
  return TIV_OK;
}

}  // namespace

bool BmpBoxSize(int width, int height, int boxWidth, int boxHeight, int &outWidth, int &outHeight) {
  if (boxWidth <= 0 || boxHeight <= 0 || boxWidth >= width || boxHeight >= height) return false;
  const int64_t a = static_cast<int64_t>(height) * boxWidth;
  const int64_t b = static_cast<int64_t>(width) * boxHeight;
  if (a <= b) {
    outWidth = boxWidth;
    outHeight = static_cast<int>((a + width / 2) / width);
  } else {
    outHeight = boxHeight;
    outWidth = static_cast<int>((b + height / 2) / height);
  }
  if (outWidth == 0) outWidth = 1;
  if (outHeight == 0) outHeight = 1;
  return true;
}

int64_t EncodeRle8(FILE *out, const uint8_t *pixels, uint32_t rowSize, int width, int height) {
  return EncodeRle(out, pixels, rowSize, width, height, false, false);
}

int64_t EncodeRle4(FILE *out, const uint8_t *pixels, uint32_t rowSize, int width, int height) {
  return EncodeRle(out, pixels, rowSize, (width + 1) / 2, height, true, (width & 1) != 0);
}

namespace {

MOXHANDLE LoadBmpFrom(ByteSource &src, int boxWidth, int boxHeight, bool sampleRle, FILE *own = nullptr) {
  BmpHeader h;
  if (!ReadHeader(src, h)) return 0;
  if (!src.Seek(h.infoStart + h.infoSize)) return 0;

  int outW = h.width, outH = h.height;
  const bool rle = h.compression == 1 || h.compression == 2;
  const bool reduced = ((h.compression == 0 && (h.bits == 8 || h.bits == 24)) || (sampleRle && rle)) &&
                       BmpBoxSize(h.width, h.height, boxWidth, boxHeight, outW, outH);
  const int outBits = h.bits >= 16 ? 24 : h.bits;
  const uint32_t entries = h.bits <= 8 ? 1u << h.bits : 0;
  uint64_t rowSize, imageSize, srcRow;
  if (!DibImageSize(outW, outH, outBits, rowSize, imageSize) || !DibRowSize(h.width, h.bits, srcRow)) return 0;
  const uint64_t srcImage = srcRow * static_cast<uint64_t>(h.height);  // < 2^62, only compared

  // Before allocating, make sure the stream holds the uncompressed data (for
  // a box read up to the last sampled row, whose row buffer is as wide as
  // the image), so that a few bytes cannot claim gigabytes.
  if (h.compression != 1 && h.compression != 2) {
    uint64_t need = srcImage;
    if (reduced) {
      const uint64_t lastRow = h.topDown ? static_cast<uint64_t>(h.height) - 1
                                         : (outH / 2 + static_cast<uint64_t>(outH - 1) * h.height) / outH;
      need = (lastRow + 1) * srcRow;
    }
    const int64_t size = own ? tiv_platform::StreamFileSize(own) : src.Size();
    if (size >= 0 && static_cast<uint64_t>(h.start) + h.dataOffset + need > static_cast<uint64_t>(size)) return 0;
  }

  uint64_t total;
  if (!AddSize(kInfoSize + 4 * static_cast<uint64_t>(entries), imageSize, total) ||
      !AddSize(total, h.compression == 3 ? 16 : 10, total))
    return 0;
  // Run-length data leaves unwritten pixels 0: the block comes cleared
  // (fresh pages, never touched unless written).
  OwnedHandle result(AllocOrFail(rle ? MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT : MOX_MEM_MOVEABLE, total));
  if (!result) return 0;
  HandleLock lk(result.get());
  if (!lk) {
    SetOutOfMemory();
    return 0;
  }
  SetDibHeader(lk.header(), outW, outH, outBits, imageSize, entries, h.info.biXPelsPerMeter, h.info.biYPelsPerMeter,
               h.info.biClrImportant);

  if (h.bits <= 8) {
    uint8_t table[256 * 4];
    const size_t each = h.infoSize == 12 ? 3 : 4;
    if (!src.Read(table, each * h.colors)) return 0;
    TivRgbQuad *colors = DibColors(lk.get());
    for (uint32_t i = 0; i < entries; ++i) {
      if (i < h.colors) {
        const uint8_t *c = table + each * i;
        colors[i] = TivRgbQuad{c[0], c[1], c[2], each == 4 ? c[3] : uint8_t{0}};
      } else {
        colors[i] = TivRgbQuad{0, 0, 0, 0};
      }
    }
  }
  uint32_t masks[3] = {0, 0, 0};
  if (h.compression == 3) {
    uint8_t m[12];
    if (!src.Seek(h.infoStart + kInfoSize) || !src.Read(m, sizeof m)) return 0;
    masks[0] = Le32(m);
    masks[1] = Le32(m + 4);
    masks[2] = Le32(m + 8);
  }

  AskAbort();  // asked before the data; the answer is not used here
  const int64_t dataStart = h.start + h.dataOffset;
  if (!src.Seek(dataStart)) return 0;
  uint8_t *pixels = DibPixels(lk.get());
  bool ok;
  if (h.bits == 16) {
    Mask16 m;
    if (h.compression == 3)
      ok = MakeMask16(masks[0], masks[1], masks[2], m);
    else
      m = Mask555(), ok = true;
    ok = ok && Read16(src, h, m, pixels, rowSize);
  } else if (h.bits == 32) {
    ok = (h.compression == 0 || (masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF)) &&
         Read32(src, h, pixels, rowSize);
  } else if (h.compression == 0) {
    ok = reduced ? SampleRows(src, own, h, srcRow, pixels, rowSize, outW, outH) : ReadStraight(src, pixels, imageSize);
  } else if (rle) {
    ok = reduced ? DecodeRleSampled(src, dataStart, h, h.compression == 2, srcRow, pixels, rowSize, outW, outH)
                 : DecodeRle(src, dataStart, pixels, rowSize, h, h.compression == 2);
  } else {
    ok = false;
  }
  if (!ok) return 0;
  if (h.topDown && !reduced) FlipRows(pixels, rowSize, outH);
  // The slack after the image is the caller's too: it holds no old heap bytes.
  const uint64_t used = static_cast<uint64_t>(pixels - static_cast<uint8_t *>(lk.get())) + imageSize;
  const uint64_t block = MoxMemSize(result.get());
  if (block > used) std::memset(pixels + imageSize, 0, static_cast<size_t>(block - used));
  lk.reset();
  return result.release();
}

}  // namespace

MOXHANDLE LoadBmp(ByteSource &src, int boxWidth, int boxHeight) { return LoadBmpFrom(src, boxWidth, boxHeight, false); }

MOXHANDLE LoadBmpFileSampled(const char *fileName, int boxWidth, int boxHeight) {
  if (!fileName) return 0;
  OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  ByteSource src = ByteSource::FromFile(f.get());
  return LoadBmpFrom(src, boxWidth, boxHeight, true, f.get());
}

// A file opened (unbuffered) by the loader itself: box reads go by position.
MOXHANDLE LoadBmpOwnFile(FILE *f, int boxWidth, int boxHeight) {
  ByteSource src = ByteSource::FromFile(f);
  return LoadBmpFrom(src, boxWidth, boxHeight, false, f);
}

MOXHANDLE LoadBmpStream(FILE *stream, int boxWidth, int boxHeight) {
  if (!stream) return 0;
  ByteSource src = ByteSource::FromFile(stream);
  return LoadBmp(src, boxWidth, boxHeight);
}

int DumpBmp(FILE *stream, MOXHANDLE dib, int compressMode) { return DumpBmpStream(stream, dib, compressMode); }

int BmpWriterRefusal(MOXHANDLE dib, int compressMode) {
  if (!dib) return TIV_ERR_MISSING;
  DibView v;
  return OpenBmpInput(dib, compressMode, v);
}

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadBmpThumbnail(FILE *stream, int boxWidth, int boxHeight) {
  return tiv::LoadBmpStream(stream, boxWidth, boxHeight);
}

TIV_API MOXHANDLE TIV_CALL TivLoadBmpFileThumbnail(const char *fileName, int boxWidth, int boxHeight) {
  if (!fileName) return 0;
  tiv::OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  // Our own stream, read in large pieces or one sampled row per seek: the
  // stream's buffer would only add a copy and a second read for each row.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return tiv::LoadBmpOwnFile(f.get(), boxWidth, boxHeight);
}

TIV_API int TIV_CALL TivGetBmpFileSize(const char *fileName, int *width, int *height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!fileName) return 0;
  tiv::OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  uint8_t b[26];
  if (std::fread(b, 1, sizeof b, f.get()) != sizeof b || tiv::Le16(b) != 0x4D42) return 0;
  const uint32_t infoSize = tiv::Le32(b + 14);
  int32_t w, h;
  if (infoSize == 12) {
    w = tiv::Le16(b + 18);
    h = tiv::Le16(b + 20);
  } else {
    // Every other header (OS/2 2.x headers may be cut short at 16 bytes)
    // starts with the 32-bit fields.
    w = static_cast<int32_t>(tiv::Le32(b + 18));
    h = static_cast<int32_t>(tiv::Le32(b + 22));
    if (h < 0 && h != INT32_MIN) h = -h;  // top-down rows
  }
  if (w <= 0 || h <= 0) return 0;
  if (width) *width = w;
  if (height) *height = h;
  return 1;
}

TIV_API int TIV_CALL TivDumpBmp(FILE *stream, MOXHANDLE dib, int compressMode) {
  return tiv::DumpBmp(stream, dib, compressMode);
}

TIV_API int TIV_CALL TivDumpBmpFile(const char *fileName, MOXHANDLE dib, int compressMode) {
  if (!dib) return TIV_ERR_MISSING;  // before creating a file for nothing
  if (!fileName) return TIV_ERR_FILE;
  return tiv::WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FILE},
                              [&](FILE *f) { return tiv::DumpBmpStream(f, dib, compressMode); });
}

}  // extern "C"
