// WBMP reader and writer: type 0 only (uncompressed black and white), read
// into an 8-bit grey DIB and written from 8- or 24-bit images reduced to one
// bit per pixel.
#include "codecs/wbmp.h"

#include <algorithm>
#include <cstring>

#include "core/file_target.h"
#include "core/dib_view.h"
#include "core/internal.h"
#include "core/short_data.h"
#include "pixel/dib.h"
#include "pixel/reduce.h"

namespace tiv {

namespace {

// A multi-byte integer of at most three groups. A third byte that still
// asks for more would describe a side we cannot hold; taking the value so
// far would misread the rest of the header as pixels, so it is refused.
bool ReadInt(ByteSource &src, uint32_t &value) {
  value = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t b;
    if (!src.Read(&b, 1)) return false;
    value = value * 128 + (b & 127u);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// One file row into one 8-bit DIB row: bit 7 first, 1 white.
void ExpandRow(const uint8_t *in, uint8_t *out, uint32_t width) {
  const uint32_t whole = width / 8;
  for (uint32_t i = 0; i < whole; ++i) {
    const uint8_t b = in[i];
    for (int k = 0; k < 8; ++k) out[8 * i + k] = (b >> (7 - k)) & 1 ? 255 : 0;
  }
  for (uint32_t x = whole * 8; x < width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
}

bool WriteAll(FILE *f, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

}  // namespace

int EncodeWbmpInt(uint32_t value, uint8_t out[3]) {
  const int n = value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : 3;
  for (int i = 0; i < n; ++i) {
    const uint8_t group = static_cast<uint8_t>((value >> (7 * (n - 1 - i))) & 127u);
    out[i] = static_cast<uint8_t>(i < n - 1 ? group | 0x80 : group);
  }
  return n;
}

MOXHANDLE LoadWbmp(ByteSource &src) {
  uint8_t head[2];
  if (!src.Seek(0) || !src.Read(head, 2) || head[0] != 0 || head[1] != 0) return 0;
  uint32_t width, height;
  if (!ReadInt(src, width) || !ReadInt(src, height)) return 0;
  if (width < 1 || height < 1) return 0;

  // The rows are stored plainly: a file cut short loads with the rows it
  // holds, as long as it holds enough of them to be worth the image.
  const uint32_t rowBytes = (width + 7) / 8;
  const uint64_t need = static_cast<uint64_t>(rowBytes) * height;  // < 2^39
  const int64_t size = src.Size();
  const int64_t here = src.Tell();
  if (size >= 0 && (here < 0 || here > size ||
                    !ShortDataWorthAnImage(static_cast<uint64_t>(size - here), need, rowBytes)))
    return 0;

  OwnedHandle result(CreateBlankDib(static_cast<int>(width), static_cast<int>(height), 8, 0, 0));
  if (!result) return 0;
  OwnedHandle rowOwner;
  HandleLock rowLock;  // after its owner: unlocked before it is freed
  if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, rowBytes, rowOwner, rowLock)) return 0;
  HandleLock lk(result.get());
  if (!lk) {
    SetOutOfMemory();
    return 0;
  }
  uint8_t *pixels = DibPixels(lk.get());
  const uint64_t stride = DibRowSizeUnchecked(static_cast<int32_t>(width), 8);
  uint8_t *row = rowLock.bytes();
  // File rows run top first, the DIB's bottom first.
  for (uint32_t y = 0; y < height; ++y) {
    const int answer = AskAbort();
    if (answer > 0) return 0;
    if (answer < 0) break;  // a negative answer keeps what was read
    if (!src.Read(row, rowBytes)) break;  // rows not read stay black
    ExpandRow(row, pixels + (height - 1 - y) * stride, width);
  }
  lk.reset();
  return result.release();
}

MOXHANDLE LoadWbmpFile(const char *fileName) {
  if (!fileName) return 0;
  OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  ByteSource src = ByteSource::FromFile(f.get());
  return LoadWbmp(src);
}

int DumpWbmp(FILE *f, MOXHANDLE dib, int ditherCode) {
  if (!f || !dib) return TIV_ERR_MISSING;
  // A side the reader cannot take back (none, or more than three groups) is
  // not written at all rather than written wrongly. The rules are the
  // reductions' own, so what passes here reduces.
  int bits, width, height;
  {
    DibRules rules;
    rules.depths = DibDepth(8) | DibDepth(24);
    rules.rows = DibRows::kAsRows;
    rules.table = DibTable::kNoneAbove8;
    rules.maxSide = static_cast<int32_t>(kWbmpMaxSide);
    DibView v;
    if (v.Open(dib, rules) != DibFault::kNone) return TIV_ERR_KIND;
    bits = v.bits;
    width = v.width;
    height = v.height;
  }

  OwnedHandle mono(bits == 8 ? Reduce8To1(dib, ditherCode) : Reduce24To1(dib, ditherCode));
  if (!mono) return TIV_ERR_KIND;
  HandleLock ml(mono.get());
  if (!ml) return TIV_ERR_KIND;

  uint8_t head[8] = {0, 0};
  size_t n = 2;
  n += static_cast<size_t>(EncodeWbmpInt(static_cast<uint32_t>(width), head + n));
  n += static_cast<size_t>(EncodeWbmpInt(static_cast<uint32_t>(height), head + n));
  if (!WriteAll(f, head, n)) return TIV_ERR_FILE;

  const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
  const size_t stride = DibRowSizeUnchecked(width, 1);
  const uint8_t *pixels = DibPixels(ml.get());
  // The unused low bits of a row's last byte go out as 0 whatever the
  // reduction left there.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
  uint8_t buf[4096];
  for (int y = height - 1; y >= 0; --y) {
    const uint8_t *row = pixels + static_cast<size_t>(y) * stride;
    for (size_t done = 0; done < rowBytes;) {
      const size_t k = std::min(sizeof buf, rowBytes - done);
      std::memcpy(buf, row + done, k);
      if (done + k == rowBytes) buf[k - 1] &= lastMask;
      if (!WriteAll(f, buf, k)) return TIV_ERR_FILE;
      done += k;
    }
  }
  return TIV_OK;
}

int DumpWbmpFile(const char *fileName, MOXHANDLE dib, int ditherCode) {
  if (!fileName || !dib) return TIV_ERR_MISSING;
  return WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FILE}, [&](FILE *f) { return DumpWbmp(f, dib, ditherCode); });
}

}  // namespace tiv
