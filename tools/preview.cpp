// The picture thumb and sheet show: decoded (JPEG at the smallest DCT scale
// still at least twice the box), reduced with a filter, turned upright.
#include <algorithm>

#include "tool.h"

namespace tivtool {

namespace {

// The decoded image for a box of (bw, bh); (ow, oh) is the size the fit is
// taken from (the file's own size, which a DCT-scaled decode only rounds).
MOXHANDLE Decode(const std::string &path, const Format &f, int bw, int bh, int &ow, int &oh) {
  ow = oh = 0;
  if (f.id == 4 && GetJpgSize(path.c_str(), &ow, &oh) == 0 && ow > 0 && oh > 0) {
    int tw, th;
    FitInBox(ow, oh, bw, bh, tw, th);
    int k = 0;
    while (k < 3 && (ow + (2 << k) - 1) / (2 << k) >= 2 * tw && (oh + (2 << k) - 1) / (2 << k) >= 2 * th) ++k;
    const int d = 1 << k;
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    TivSetLastError(0);
    g_task = "reading " + BaseName(path);
    return TivLoadJpgFileThumbnail(name.data(), (ow + d - 1) / d, (oh + d - 1) / d);
  }
  ow = oh = 0;
  // Metafiles are drawn at the box's size; raw files give their stored
  // previews. Everything else is decoded whole.
  if (f.id == 4096 || f.id == 8192) return OpenThumbnail(path, f, bw, bh);
  if (f.id == 16384) return OpenThumbnail(path, f, 2 * bw, 2 * bh);
  return OpenFlat(path, f, 1);
}

}  // namespace

MOXHANDLE MakeThumbnail(const std::string &path, const Format &f, int bw, int bh, const ThumbStyle &style) {
  const int orientation = style.orient ? ExifOrientation(path) : 1;
  if (orientation >= 5) std::swap(bw, bh);  // fitted before it is turned
  int ow = 0, oh = 0;
  Dib dib(style.fast ? OpenThumbnail(path, f, bw, bh) : Decode(path, f, bw, bh, ow, oh));
  if (!dib.h) return 0;
  int w = 0, h = 0;
  {
    Locked l(dib.h);
    if (!l.p) return 0;
    w = l.hdr()->biWidth;
    h = l.hdr()->biHeight;
  }
  if (ow <= 0) ow = w, oh = h;
  int tw, th;
  FitInBox(ow, oh, bw, bh, tw, th);
  if (tw != w || th != h) {
    // --fast keeps the library's own sampling for what it did not reduce.
    Dib small(style.fast ? Resample24(dib.h, tw, th) : Downscale24(dib.h, tw, th));
    if (!small.h) return 0;
    MoxMemFree(dib.release());
    dib.h = small.release();
  }
  if (orientation > 1) {
    Dib upright(Orient24(dib.h, orientation));
    if (!upright.h) return 0;
    MoxMemFree(dib.release());
    dib.h = upright.release();
  }
  return dib.release();
}

}  // namespace tivtool
