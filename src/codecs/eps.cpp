// EPS writer: a fixed comment header, a small program that draws the image
// at one point per pixel with `image` (grey) or `colorimage` (colour), the
// pixels as upper-case hex digits with a line break after every 60, and the
// trailer. Write-only; reached through TivDumpEps, TivDumpEpsFile and the
// save dispatch.
#include "codecs/eps.h"

#include <algorithm>
#include <cstring>

#include "core/dib_view.h"
#include "core/file_target.h"
#include "core/internal.h"
#include "pixel/dib.h"

namespace tiv {

namespace {

// Two digits per byte value, high nibble first.
struct HexPairs {
  char text[512];
};
constexpr HexPairs MakeHexPairs() {
  HexPairs p{};
  const char digits[] = "0123456789ABCDEF";
  for (int v = 0; v < 256; ++v) {
    p.text[2 * v] = digits[v >> 4];
    p.text[2 * v + 1] = digits[v & 15];
  }
  return p;
}
constexpr HexPairs kHex = MakeHexPairs();

// Bytes per text line: 60 digits.
constexpr int kLineBytes = 30;
// Pixels turned into bytes at a time before they become digits.
constexpr size_t kChunkPixels = 1024;

bool WriteAll(FILE *f, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }
bool WriteText(FILE *f, const char *s) { return WriteAll(f, s, std::strlen(s)); }

// Appends the digits of bytes to the output buffer; the line counter runs on
// from call to call (and so across rows).
class HexWriter {
 public:
  explicit HexWriter(uint8_t *buf) : buf_(buf) {}
  void Put(const uint8_t *p, size_t n) {
    uint8_t *out = buf_ + used_;
    while (n > 0) {
      const size_t k = std::min(n, static_cast<size_t>(kLineBytes - column_));
      for (size_t i = 0; i < k; ++i, out += 2) std::memcpy(out, kHex.text + 2 * p[i], 2);
      p += k;
      n -= k;
      column_ += static_cast<int>(k);
      if (column_ == kLineBytes) {
        *out++ = '\r';
        *out++ = '\n';
        column_ = 0;
      }
    }
    used_ = static_cast<size_t>(out - buf_);
  }
  size_t used() const { return used_; }
  void Clear() { used_ = 0; }

 private:
  uint8_t *buf_;
  size_t used_ = 0;
  int column_ = 0;
};

// Frees a block on every path; the last error is left alone (no path here
// sets it).
struct Block {
  MOXHANDLE h = 0;
  uint8_t *p = nullptr;
  ~Block() {
    if (p) MoxMemUnlock(h);
    if (h) MoxMemFree(h);
  }
};

}  // namespace

int DumpEps(FILE *f, MOXHANDLE dib) {
  if (!f || !dib) return TIV_ERR_FAIL;
  // 16- and 32-bit DIBs, which the library never passes here, are refused,
  // as are rows that are not plain rows. A palette DIB's table holds
  // biClrUsed entries, or the full 2^bits when it says 0; the pixels follow
  // it.
  DibRules rules;
  rules.depths = DibDepth(1) | DibDepth(4) | DibDepth(8) | DibDepth(24);
  rules.table = DibTable::kFullWhenZero;
  DibView v;
  if (v.Open(dib, rules) != DibFault::kNone) return TIV_ERR_FAIL;
  const int bits = v.bits;
  const int width = v.width, height = v.height;
  const uint64_t stride = v.rowSize;
  const uint64_t entries = bits < 24 ? v.entries : 0;
  const TivRgbQuad *table = v.colors;
  const uint8_t *pixels = v.pixels;

  // Component tables of the first 256 entries; indices past them are black.
  uint8_t red[256] = {}, green[256] = {}, blue[256] = {};
  const int used = static_cast<int>(std::min<uint64_t>(entries, 256));
  for (int i = 0; i < used; ++i) {
    red[i] = table[i].rgbRed;
    green[i] = table[i].rgbGreen;
    blue[i] = table[i].rgbBlue;
  }
  const bool grey = bits == 8 && entries == 256 && IsGreyRamp(table);

  char line[96];
  if (!WriteText(f, "%!PS-Adobe-3.0 EPSF-3.0\r\n") || !WriteText(f, "%%Creator: Moxelan Kelvanorium Version 2.0\r\n") ||
      !WriteText(f, "%%Pages: 1\r\n"))
    return TIV_ERR_FAIL;
  std::snprintf(line, sizeof line, "%%%%BoundingBox: 0 0 %d %d\r\n", width, height);
  if (!WriteText(f, line)) return TIV_ERR_FAIL;
  if (!grey && !WriteText(f, "%%LanguageLevel: 2\r\n")) return TIV_ERR_FAIL;
  if (!WriteText(f, "%%EndComments\r\n") || !WriteText(f, "%%EndProlog\r\n") || !WriteText(f, "%%Page: 1 1\r\n"))
    return TIV_ERR_FAIL;
  std::snprintf(line, sizeof line, "/picstr %d string def\r\n", 192);
  if (!WriteText(f, line) || !WriteText(f, "gsave\r\n")) return TIV_ERR_FAIL;
  std::snprintf(line, sizeof line, "/cols %d def\r\n", width);
  if (!WriteText(f, line)) return TIV_ERR_FAIL;
  std::snprintf(line, sizeof line, "/rows %d def\r\n", height);
  if (!WriteText(f, line) || !WriteText(f, "72 65536 mul 4718592 div dup\r\n") ||
      !WriteText(f, "cols mul exch rows mul scale\r\n"))
    return TIV_ERR_FAIL;
  std::snprintf(line, sizeof line, "cols rows %d\r\n", 8);
  if (!WriteText(f, line) || !WriteText(f, "[cols 0 0 rows neg 0 rows]\r\n") ||
      !WriteText(f, "{ currentfile picstr readhexstring pop }\r\n") ||
      !WriteText(f, grey ? "image\r\n" : "false 3\r\ncolorimage\r\n"))
    return TIV_ERR_FAIL;

  // The buffer always has room for one more row of colour digits with
  // their line ends when it is not flushed.
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t reserve = 6 * (w + w / 10 + 10);
  const uint64_t bufferSize = std::max<uint64_t>(32000, reserve);
  Block buffer;
  if (bufferSize > kMaxBlock) return TIV_ERR_FAIL;
  buffer.h = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, static_cast<uint32_t>(bufferSize));
  if (!buffer.h) return TIV_ERR_FAIL;
  buffer.p = static_cast<uint8_t *>(MoxMemLock(buffer.h));
  if (!buffer.p) return TIV_ERR_FAIL;

  HexWriter hex(buffer.p);
  uint8_t chunk[3 * kChunkPixels];
  for (int r = 0; r < height; ++r) {
    if (r % 16 == 0) {
      if (AskAbort()) return TIV_ERR_FAIL;  // no trailer; buffered digits dropped
      ReportProgress(static_cast<int>(static_cast<int64_t>(r) * 100 / height), 1);
    }
    const uint8_t *row = pixels + static_cast<size_t>(height - 1 - r) * stride;
    if (grey) {
      hex.Put(row, static_cast<size_t>(width));
    } else {
      for (size_t x0 = 0; x0 < w; x0 += kChunkPixels) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkPixels, w - x0));
        uint8_t *c = chunk;
        if (bits == 24) {
          const uint8_t *s = row + 3 * x0;
          for (size_t i = 0; i < n; ++i, s += 3, c += 3) {
            c[0] = s[2];
            c[1] = s[1];
            c[2] = s[0];
          }
        } else {
          for (size_t i = 0; i < n; ++i, c += 3) {
            const size_t x = x0 + i;
            unsigned v;
            if (bits == 8) v = row[x];
            else if (bits == 4) v = (x & 1) ? row[x >> 1] & 15u : row[x >> 1] >> 4;
            else v = (row[x >> 3] >> (7 - (x & 7))) & 1u;
            c[0] = red[v];
            c[1] = green[v];
            c[2] = blue[v];
          }
        }
        hex.Put(chunk, 3 * n);
      }
    }
    if (r == height - 1 || bufferSize - hex.used() <= reserve) {
      if (!WriteAll(f, buffer.p, hex.used())) return TIV_ERR_FAIL;
      hex.Clear();
    }
  }
  if (!WriteText(f, "\r\ngrestore\r\nshowpage\r\n")) return TIV_ERR_FAIL;
  return TIV_OK;
}

}  // namespace tiv

extern "C" {

TIV_API int TIV_CALL TivDumpEps(FILE *stream, MOXHANDLE dib) { return tiv::DumpEps(stream, dib); }

TIV_API int TIV_CALL TivDumpEpsFile(const char *fileName, MOXHANDLE dib) {
  if (!dib) return TIV_ERR_FAIL;  // before creating a file for nothing
  if (!fileName) return TIV_ERR_FILE;
  // Data still buffered can fail on close; that is a failed write (-1).
  return tiv::WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FAIL}, [&](FILE *f) { return tiv::DumpEps(f, dib); });
}

}  // extern "C"
