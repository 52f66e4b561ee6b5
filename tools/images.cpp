// Image helpers on the public DIB layout: blank sheets, pixel colours,
// fitting and sampling, and freeing layered records.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "tool.h"

namespace tivtool {

uint32_t RowBytes(int width, int bits) { return static_cast<uint32_t>((static_cast<uint64_t>(width) * bits + 31) / 32 * 4); }

MOXHANDLE NewDib24(int w, int h, uint8_t fill) {
  if (w < 1 || h < 1) return 0;
  uint32_t row = RowBytes(w, 24);
  // DIB sizes stay below 2 GiB; a huge sheet is refused, not wrapped around.
  if (static_cast<uint64_t>(row) * static_cast<uint64_t>(h) > 0x7FFFFFFFu - 40) return 0;
  MOXHANDLE d = MoxMemAlloc(MOX_MEM_MOVEABLE, 40 + row * static_cast<uint32_t>(h));
  if (!d) return 0;
  Locked l(d);
  if (!l.p) {
    MoxMemFree(d);
    return 0;
  }
  TivBitmapInfoHeader *bi = l.hdr();
  memset(bi, 0, 40);
  bi->biSize = 40;
  bi->biWidth = w;
  bi->biHeight = h;
  bi->biPlanes = 1;
  bi->biBitCount = 24;
  bi->biSizeImage = row * static_cast<uint32_t>(h);
  bi->biXPelsPerMeter = bi->biYPelsPerMeter = 3780;
  memset(l.p + 40, fill, bi->biSizeImage);
  return d;
}


// Colour of pixel (x, y from the top) as 0x00RRGGBB for 1/4/8/24-bit DIBs.
uint32_t PixelRgb(const uint8_t *dib, int x, int y) {
  const auto *bi = reinterpret_cast<const TivBitmapInfoHeader *>(dib);
  const uint8_t *table = dib + bi->biSize;
  const uint8_t *px = table + 4 * bi->biClrUsed;
  const uint8_t *row = px + static_cast<size_t>(bi->biHeight - 1 - y) * RowBytes(bi->biWidth, bi->biBitCount);
  unsigned idx;
  switch (bi->biBitCount) {
    case 24:
      return (row[3 * x + 2] << 16) | (row[3 * x + 1] << 8) | row[3 * x];
    case 8:
      idx = row[x];
      break;
    case 4:
      idx = (x & 1) ? (row[x / 2] & 15) : (row[x / 2] >> 4);
      break;
    case 1:
      idx = (row[x / 8] >> (7 - x % 8)) & 1;
      break;
    default:
      return 0;
  }
  if (idx >= bi->biClrUsed) return 0;
  return (table[4 * idx + 2] << 16) | (table[4 * idx + 1] << 8) | table[4 * idx];
}


// The size of (w, h) shrunk to fit the box with its shape kept, the short
// side rounded to the nearest pixel; unchanged when it already fits.
void FitInBox(int w, int h, int bw, int bh, int &tw, int &th) {
  tw = w;
  th = h;
  if (w <= bw && h <= bh) return;
  if (static_cast<long>(w) * bh > static_cast<long>(h) * bw) {
    tw = bw;
    th = std::max(1, static_cast<int>((2L * h * bw + w) / (2L * w)));
  } else {
    th = bh;
    tw = std::max(1, static_cast<int>((2L * w * bh + h) / (2L * h)));
  }
}


// A 24-bit copy of a 1/4/8/24-bit DIB sampled to (tw, th), nearest neighbour.
MOXHANDLE Resample24(MOXHANDLE src, int tw, int th) {
  Locked s(src);
  if (!s.p) return 0;
  MOXHANDLE out = NewDib24(tw, th, 0);
  if (!out) return 0;
  Locked o(out);
  if (!o.p) {
    MoxMemFree(out);
    return 0;
  }
  const TivBitmapInfoHeader *sb = s.hdr();
  o.hdr()->biXPelsPerMeter = sb->biXPelsPerMeter;
  o.hdr()->biYPelsPerMeter = sb->biYPelsPerMeter;
  const uint32_t row = RowBytes(tw, 24);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      uint32_t c = PixelRgb(s.p, static_cast<int>(static_cast<long>(x) * sb->biWidth / tw),
                            static_cast<int>(static_cast<long>(y) * sb->biHeight / th));
      uint8_t *p = o.p + 40 + static_cast<size_t>(th - 1 - y) * row + 3 * x;
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
    }
  return out;
}


// Frees a layered record the way its layout requires: every used slot's
// image, mask, text record and the text's handle, the extra handles, then the
// record itself. No destroy function is exported.
void FreeLayered(MOXHANDLE record) {
  if (!record) return;
  auto *li = static_cast<LayeredImage *>(MoxMemLock(record));
  if (li) {
    int count = std::clamp<int>(li->layerCount, 0, 101);
    for (int i = 0; i < count; ++i) {
      ImageLayer &l = li->layers[i];
      if (l.image) MoxMemFree(l.image);
      if (l.mask) MoxMemFree(l.mask);
      if (l.text) {
        auto *t = static_cast<TextLayerRecord *>(MoxMemLock(l.text));
        if (t) {
          if (t->textHandle) MoxMemFree(t->textHandle);
          MoxMemUnlock(l.text);
        }
        MoxMemFree(l.text);
      }
    }
    if (li->extraHandle1) MoxMemFree(li->extraHandle1);
    if (li->extraHandle2) MoxMemFree(li->extraHandle2);
    MoxMemUnlock(record);
  }
  MoxMemFree(record);
}

bool FileExists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tivtool
