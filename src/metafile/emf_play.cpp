// Enumeration and playback of enhanced metafile records.
//
// Records are read through a bounds-checked view of the record: a record
// whose contents do not fit its size is skipped and counted, never read
// past. The playback's transform maps the picture frame onto the target
// rectangle below the context's own mapping, which the records set.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "metafile/metafile_internal.h"

namespace tiv_metafile {
namespace {

thread_local Playback *t_playback = nullptr;

// Record types.
enum : uint32_t {
  EMR_POLYBEZIER = 2, EMR_POLYGON = 3, EMR_POLYLINE = 4, EMR_POLYBEZIERTO = 5, EMR_POLYLINETO = 6,
  EMR_POLYPOLYLINE = 7, EMR_POLYPOLYGON = 8, EMR_SETWINDOWEXTEX = 9, EMR_SETWINDOWORGEX = 10,
  EMR_SETVIEWPORTEXTEX = 11, EMR_SETVIEWPORTORGEX = 12, EMR_SETBRUSHORGEX = 13, EMR_SETPIXELV = 15,
  EMR_SETMAPPERFLAGS = 16, EMR_SETMAPMODE = 17, EMR_SETBKMODE = 18, EMR_SETPOLYFILLMODE = 19, EMR_SETROP2 = 20,
  EMR_SETSTRETCHBLTMODE = 21, EMR_SETTEXTALIGN = 22, EMR_SETCOLORADJUSTMENT = 23, EMR_SETTEXTCOLOR = 24,
  EMR_SETBKCOLOR = 25, EMR_OFFSETCLIPRGN = 26, EMR_MOVETOEX = 27, EMR_SETMETARGN = 28, EMR_EXCLUDECLIPRECT = 29,
  EMR_INTERSECTCLIPRECT = 30, EMR_SCALEVIEWPORTEXTEX = 31, EMR_SCALEWINDOWEXTEX = 32, EMR_SAVEDC = 33,
  EMR_RESTOREDC = 34, EMR_SETWORLDTRANSFORM = 35, EMR_MODIFYWORLDTRANSFORM = 36, EMR_SELECTOBJECT = 37,
  EMR_CREATEPEN = 38, EMR_CREATEBRUSHINDIRECT = 39, EMR_ANGLEARC = 41, EMR_ELLIPSE = 42,
  EMR_RECTANGLE = 43, EMR_ROUNDRECT = 44, EMR_ARC = 45, EMR_CHORD = 46, EMR_PIE = 47, EMR_SELECTPALETTE = 48,
  EMR_CREATEPALETTE = 49, EMR_SETPALETTEENTRIES = 50, EMR_RESIZEPALETTE = 51, EMR_REALIZEPALETTE = 52,
  EMR_EXTFLOODFILL = 53, EMR_LINETO = 54, EMR_ARCTO = 55, EMR_POLYDRAW = 56, EMR_SETARCDIRECTION = 57,
  EMR_SETMITERLIMIT = 58, EMR_BEGINPATH = 59, EMR_ENDPATH = 60, EMR_CLOSEFIGURE = 61, EMR_FILLPATH = 62,
  EMR_STROKEANDFILLPATH = 63, EMR_STROKEPATH = 64, EMR_FLATTENPATH = 65, EMR_WIDENPATH = 66,
  EMR_SELECTCLIPPATH = 67, EMR_ABORTPATH = 68, EMR_FILLRGN = 71, EMR_FRAMERGN = 72,
  EMR_INVERTRGN = 73, EMR_PAINTRGN = 74, EMR_EXTSELECTCLIPRGN = 75, EMR_BITBLT = 76, EMR_STRETCHBLT = 77,
  EMR_MASKBLT = 78, EMR_PLGBLT = 79, EMR_SETDIBITSTODEVICE = 80, EMR_STRETCHDIBITS = 81,
  EMR_EXTCREATEFONTINDIRECTW = 82, EMR_EXTTEXTOUTA = 83, EMR_EXTTEXTOUTW = 84, EMR_POLYBEZIER16 = 85,
  EMR_POLYGON16 = 86, EMR_POLYLINE16 = 87, EMR_POLYBEZIERTO16 = 88, EMR_POLYLINETO16 = 89,
  EMR_POLYPOLYLINE16 = 90, EMR_POLYPOLYGON16 = 91, EMR_POLYDRAW16 = 92, EMR_CREATEMONOBRUSH = 93,
  EMR_CREATEDIBPATTERNBRUSHPT = 94, EMR_EXTCREATEPEN = 95, EMR_POLYTEXTOUTA = 96, EMR_POLYTEXTOUTW = 97,
  EMR_SETICMMODE = 98, EMR_CREATECOLORSPACE = 99, EMR_SETCOLORSPACE = 100, EMR_DELETECOLORSPACE = 101,
  EMR_GLSRECORD = 102, EMR_GLSBOUNDEDRECORD = 103, EMR_PIXELFORMAT = 104, EMR_DRAWESCAPE = 105,
  EMR_EXTESCAPE = 106, EMR_SMALLTEXTOUT = 108, EMR_FORCEUFIMAPPING = 109, EMR_NAMEDESCAPE = 110,
  EMR_COLORCORRECTPALETTE = 111, EMR_SETICMPROFILEA = 112, EMR_SETICMPROFILEW = 113, EMR_ALPHABLEND = 114,
  EMR_SETLAYOUT = 115, EMR_TRANSPARENTBLT = 116, EMR_GRADIENTFILL = 118, EMR_SETLINKEDUFIS = 119,
  EMR_SETTEXTJUSTIFICATION = 120, EMR_COLORMATCHTOTARGETW = 121, EMR_CREATECOLORSPACEW = 122,
};

// A bounds-checked view of one record.
class Rec {
 public:
  Rec(const win::ENHMETARECORD *r)
      : p_(reinterpret_cast<const uint8_t *>(r)), size_(r->nSize), type_(r->iType) {}
  uint32_t type() const { return type_; }
  uint32_t size() const { return size_; }
  bool Has(size_t off, size_t n) const { return off <= size_ && n <= size_ - off; }
  int32_t I(size_t off) {
    if (!Has(off, 4)) {
      bad_ = true;
      return 0;
    }
    int32_t v;
    std::memcpy(&v, p_ + off, 4);
    return v;
  }
  uint32_t U(size_t off) { return static_cast<uint32_t>(I(off)); }
  float F(size_t off) {
    const uint32_t u = U(off);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  int16_t S(size_t off) {
    if (!Has(off, 2)) {
      bad_ = true;
      return 0;
    }
    int16_t v;
    std::memcpy(&v, p_ + off, 2);
    return v;
  }
  const uint8_t *Ptr(size_t off, size_t n) {
    if (!Has(off, n)) {
      bad_ = true;
      return nullptr;
    }
    return p_ + off;
  }
  bool bad() const { return bad_; }

 private:
  const uint8_t *p_;
  uint32_t size_;
  uint32_t type_;
  bool bad_ = false;
};

void Count(uint32_t type) {
  if (Playback *pb = t_playback) {
    try {
      ++pb->report.skippedByType[type];
    } catch (const std::bad_alloc &) {
    }
  }
}

// Points of the 32-bit (8 bytes each) or 16-bit (4 bytes) forms at `off`.
bool Points(Rec &r, size_t off, uint32_t count, bool small, std::vector<win::POINT> &out) {
  const size_t each = small ? 4 : 8;
  if (count > (r.size() / each) || !r.Has(off, size_t(count) * each)) return false;
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (small)
      out[i] = {r.S(off + 4 * i), r.S(off + 4 * i + 2)};
    else
      out[i] = {r.I(off + 8 * i), r.I(off + 8 * i + 4)};
  }
  return !r.bad();
}

win::HGDIOBJ Object(win::HANDLETABLE *table, unsigned handles, uint32_t index) {
  if (index & 0x80000000u) return win::GetStockObject(static_cast<int>(index & 0x7FFFFFFF));
  if (index == 0 || index >= handles || !table) return 0;
  return table->objectHandle[index];
}

// Puts a new object into its slot; the slot's old object is deleted.
bool Store(win::HANDLETABLE *table, unsigned handles, uint32_t index, win::HGDIOBJ object) {
  if (!object) return false;
  if (!table || index == 0 || index >= handles || (index & 0x80000000u)) {
    win::DeleteObject(object);
    return false;
  }
  const win::HGDIOBJ old = table->objectHandle[index];
  // An object still selected cannot be deleted yet; it goes when playback ends.
  if (old && !win::DeleteObject(old)) {
    Playback *pb = t_playback;
    bool kept = false;
    try {
      if (pb) pb->orphans.push_back(old), kept = true;
    } catch (const std::bad_alloc &) {
    }
    if (!kept) {
      win::DeleteObject(object);
      return false;
    }
  }
  table->objectHandle[index] = object;
  return true;
}

void NoteFont(win::HFONT font) {
  Playback *pb = t_playback;
  if (!pb || !font) return;
  tiv_platform::FontMatch match;
  if (!tiv_platform::GetFontMatch(font, &match) || !match.substituted) return;
  try {
    for (const auto &f : pb->report.fontSubstitutions)
      if (f.first == match.requested) return;
    pb->report.fontSubstitutions.emplace_back(match.requested, match.family);
  } catch (const std::bad_alloc &) {
  }
}

// UTF-16 face name to the UTF-8 that fontconfig reads.
void FaceName(const uint8_t *w, size_t chars, char *out, size_t outSize) {
  size_t n = 0;
  for (size_t i = 0; i < chars; ++i) {
    const uint32_t c = w[2 * i] | (w[2 * i + 1] << 8);
    if (c == 0) break;
    char buf[3];
    size_t k = 0;
    if (c < 0x80) {
      buf[k++] = static_cast<char>(c);
    } else if (c < 0x800) {
      buf[k++] = static_cast<char>(0xC0 | (c >> 6));
      buf[k++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      buf[k++] = static_cast<char>(0xE0 | (c >> 12));
      buf[k++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[k++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (n + k >= outSize) break;
    std::memcpy(out + n, buf, k);
    n += k;
  }
  out[n] = 0;
}

// A region's rectangles (RGNDATA at `off`, `bytes` long).
bool RegionRects(Rec &r, size_t off, uint32_t bytes, std::vector<win::RECTL> &out) {
  if (bytes < 32 || !r.Has(off, bytes)) return false;
  const uint32_t headerSize = r.U(off), count = r.U(off + 8);
  if (headerSize < 32 || headerSize > bytes || count > (bytes - headerSize) / 16) return false;
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t o = off + headerSize + 16 * i;
    out[i] = {r.I(o), r.I(o + 4), r.I(o + 8), r.I(o + 12)};
  }
  return !r.bad();
}

// A region in logical units as a region object in device units.
win::HRGN LogicalRegion(win::HDC dc, const std::vector<win::RECTL> &rects) {
  win::HRGN all = win::CreateRectRgn(0, 0, 0, 0);
  if (!all) return 0;
  for (const win::RECTL &rc : rects) {
    win::POINT p[2] = {{rc.left, rc.top}, {rc.right, rc.bottom}};
    win::LPtoDP(dc, p, 2);
    win::HRGN one = win::CreateRectRgn(p[0].x, p[0].y, p[1].x, p[1].y);
    if (one) {
      win::CombineRgn(all, all, one, win::RGN_OR);
      win::DeleteObject(one);
    }
  }
  return all;
}

// A bitmap of the record: header at offBmi (cbBmi bytes), bits at offBits.
struct Dib {
  const uint8_t *info = nullptr, *bits = nullptr;
  uint32_t infoSize = 0, bitsSize = 0;
};
bool RecordDib(Rec &r, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits, uint32_t cbBits, Dib *d) {
  if (cbBmi < 12 || !r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return false;
  d->info = r.Ptr(offBmi, cbBmi);
  d->infoSize = cbBmi;
  d->bits = r.Ptr(offBits, cbBits);
  d->bitsSize = cbBits;
  return d->info && d->bits;
}

bool Text(win::HDC dc, Rec &r, size_t at, bool wide) {
  // EMRTEXT: reference point, count, string offset, options, rectangle, advances offset.
  const int32_t x = r.I(at), y = r.I(at + 4);
  const uint32_t chars = r.U(at + 8), offString = r.U(at + 12), options = r.U(at + 16);
  const win::RECT rc{r.I(at + 20), r.I(at + 24), r.I(at + 28), r.I(at + 32)};
  const uint32_t offDx = r.U(at + 36);
  if (r.bad() || chars > r.size()) return false;
  const size_t charBytes = size_t(chars) * (wide ? 2 : 1);
  const uint8_t *s = chars ? r.Ptr(offString, charBytes) : nullptr;
  if (chars && !s) return false;
  std::vector<int> dx;
  const size_t dxCount = (options & win::ETO_PDY) ? size_t(chars) * 2 : chars;
  if (offDx && chars && r.Has(offDx, dxCount * 4)) {
    dx.resize(dxCount);
    for (size_t i = 0; i < dxCount; ++i) dx[i] = r.I(offDx + 4 * i);
  }
  const uint32_t drawn = options & (win::ETO_OPAQUE | win::ETO_CLIPPED | win::ETO_GLYPH_INDEX | win::ETO_PDY);
  const win::RECT *rect = (options & (win::ETO_OPAQUE | win::ETO_CLIPPED)) ? &rc : nullptr;
  if (wide) {
    std::vector<uint16_t> w(chars);
    for (uint32_t i = 0; i < chars; ++i) w[i] = static_cast<uint16_t>(s[2 * i] | (s[2 * i + 1] << 8));
    return win::ExtTextOutW(dc, x, y, drawn, rect, w.data(), chars, dx.empty() ? nullptr : dx.data()) != 0;
  }
  return win::ExtTextOutA(dc, x, y, drawn, rect, reinterpret_cast<const char *>(s), chars,
                          dx.empty() ? nullptr : dx.data()) != 0;
}

// Plays one record; false when it was not played (malformed or not supported).
bool Play(win::HDC dc, win::HANDLETABLE *table, unsigned handles, Rec &r) {
  using namespace win;
  std::vector<POINT> pts;
  const uint32_t t = r.type();
  switch (t) {
    case EMR_HEADER:
    case EMR_EOF:
      return true;
    case EMR_POLYBEZIER:
    case EMR_POLYGON:
    case EMR_POLYLINE:
    case EMR_POLYBEZIERTO:
    case EMR_POLYLINETO:
    case EMR_POLYBEZIER16:
    case EMR_POLYGON16:
    case EMR_POLYLINE16:
    case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16: {
      const bool small = t >= EMR_POLYBEZIER16;
      const uint32_t count = r.U(24);
      if (r.bad() || !Points(r, 28, count, small, pts)) return false;
      const int n = static_cast<int>(count);
      switch (small ? t - EMR_POLYBEZIER16 + EMR_POLYBEZIER : t) {
        case EMR_POLYBEZIER: return PolyBezier(dc, pts.data(), count) != 0 || count == 0;
        case EMR_POLYGON: return Polygon(dc, pts.data(), n) != 0 || count < 2;
        case EMR_POLYLINE: return Polyline(dc, pts.data(), n) != 0 || count < 2;
        case EMR_POLYBEZIERTO: return PolyBezierTo(dc, pts.data(), count) != 0 || count == 0;
        default: return PolylineTo(dc, pts.data(), n) != 0 || count == 0;
      }
    }
    case EMR_POLYPOLYLINE:
    case EMR_POLYPOLYGON:
    case EMR_POLYPOLYLINE16:
    case EMR_POLYPOLYGON16: {
      const bool small = t >= EMR_POLYPOLYLINE16;
      const uint32_t polys = r.U(24), total = r.U(28);
      if (r.bad() || polys > r.size() / 4 || !r.Has(32, size_t(polys) * 4)) return false;
      std::vector<uint32_t> counts(polys);
      uint64_t sum = 0;
      for (uint32_t i = 0; i < polys; ++i) sum += counts[i] = r.U(32 + 4 * i);
      if (sum != total || !Points(r, 32 + size_t(polys) * 4, total, small, pts)) return false;
      if (polys == 0) return true;
      if (t == EMR_POLYPOLYLINE || t == EMR_POLYPOLYLINE16) return PolyPolyline(dc, pts.data(), counts.data(), polys) != 0;
      std::vector<int> ic(counts.begin(), counts.end());
      for (int c : ic)
        if (c < 2) return false;
      return PolyPolygon(dc, pts.data(), ic.data(), static_cast<int>(polys)) != 0;
    }
    case EMR_SETWINDOWEXTEX: return SetWindowExtEx(dc, r.I(8), r.I(12), nullptr) || true;
    case EMR_SETWINDOWORGEX: return SetWindowOrgEx(dc, r.I(8), r.I(12), nullptr) && !r.bad();
    case EMR_SETVIEWPORTEXTEX: return SetViewportExtEx(dc, r.I(8), r.I(12), nullptr) || true;
    case EMR_SETVIEWPORTORGEX: return SetViewportOrgEx(dc, r.I(8), r.I(12), nullptr) && !r.bad();
    case EMR_SETBRUSHORGEX: return SetBrushOrgEx(dc, r.I(8), r.I(12), nullptr) && !r.bad();
    case EMR_SETPIXELV: return SetPixel(dc, r.I(8), r.I(12), r.U(16)) != CLR_INVALID || !r.bad();
    case EMR_SETMAPMODE: return SetMapMode(dc, r.I(8)) != 0;
    case EMR_SETBKMODE: return SetBkMode(dc, r.I(8)) != 0;
    case EMR_SETPOLYFILLMODE: return SetPolyFillMode(dc, r.I(8)) != 0;
    case EMR_SETROP2: return SetROP2(dc, r.I(8)) != 0;
    case EMR_SETSTRETCHBLTMODE: return SetStretchBltMode(dc, r.I(8)) != 0;
    case EMR_SETTEXTALIGN: SetTextAlign(dc, r.U(8)); return !r.bad();
    case EMR_SETTEXTCOLOR: SetTextColor(dc, r.U(8)); return !r.bad();
    case EMR_SETBKCOLOR: SetBkColor(dc, r.U(8)); return !r.bad();
    case EMR_OFFSETCLIPRGN: OffsetClipRgn(dc, r.I(8), r.I(12)); return !r.bad();
    case EMR_MOVETOEX: return MoveToEx(dc, r.I(8), r.I(12), nullptr) && !r.bad();
    case EMR_SETMETARGN: SetMetaRgn(dc); return true;
    case EMR_EXCLUDECLIPRECT: ExcludeClipRect(dc, r.I(8), r.I(12), r.I(16), r.I(20)); return !r.bad();
    case EMR_INTERSECTCLIPRECT: IntersectClipRect(dc, r.I(8), r.I(12), r.I(16), r.I(20)); return !r.bad();
    case EMR_SCALEVIEWPORTEXTEX: return ScaleViewportExtEx(dc, r.I(8), r.I(12), r.I(16), r.I(20), nullptr) || true;
    case EMR_SCALEWINDOWEXTEX: return ScaleWindowExtEx(dc, r.I(8), r.I(12), r.I(16), r.I(20), nullptr) || true;
    case EMR_SAVEDC: return SaveDC(dc) != 0;
    case EMR_RESTOREDC: {
      // Records may restore only what they saved, never the playback's own save.
      const int n = r.I(8);
      if (r.bad() || n == 0) return false;
      if (Playback *pb = t_playback) {
        const int level = tiv_platform::SavedLevels(dc);
        const int target = n < 0 ? level + 1 + n : n;
        if (target <= pb->savedLevel || target > level) return false;
      }
      return RestoreDC(dc, n) != 0;
    }
    case EMR_SETWORLDTRANSFORM: {
      const XFORM x{r.F(8), r.F(12), r.F(16), r.F(20), r.F(24), r.F(28)};
      return !r.bad() && SetWorldTransform(dc, &x);
    }
    case EMR_MODIFYWORLDTRANSFORM: {
      const XFORM x{r.F(8), r.F(12), r.F(16), r.F(20), r.F(24), r.F(28)};
      return !r.bad() && ModifyWorldTransform(dc, &x, r.U(32));
    }
    case EMR_SELECTOBJECT: {
      const HGDIOBJ o = Object(table, handles, r.U(8));
      return !r.bad() && o && SelectObject(dc, o);
    }
    case EMR_DELETEOBJECT: {
      const uint32_t i = r.U(8);
      if (r.bad() || i == 0 || i >= handles || !table) return false;
      if (table->objectHandle[i] && DeleteObject(table->objectHandle[i])) table->objectHandle[i] = 0;
      return true;
    }
    case EMR_CREATEPEN: {
      const uint32_t i = r.U(8), style = r.U(12);
      const int width = r.I(16);
      const COLORREF colour = r.U(24);
      if (r.bad()) return false;
      // Styles a plain pen does not have draw solid rather than not at all.
      const uint32_t s = (style & PS_STYLE_MASK) > PS_INSIDEFRAME ? PS_SOLID : (style & PS_STYLE_MASK);
      return Store(table, handles, i, CreatePen(static_cast<int>(s), width, colour));
    }
    case EMR_CREATEBRUSHINDIRECT: {
      const uint32_t i = r.U(8);
      LOGBRUSH lb{r.U(12), r.U(16), r.U(20)};
      if (r.bad()) return false;
      if (lb.lbStyle != BS_SOLID && lb.lbStyle != BS_HATCHED && lb.lbStyle != BS_NULL) lb.lbStyle = BS_SOLID;
      return Store(table, handles, i, CreateBrushIndirect(&lb));
    }
    case EMR_EXTCREATEPEN: {
      const uint32_t i = r.U(8), offBmi = r.U(12), cbBmi = r.U(16), offBits = r.U(20), cbBits = r.U(24);
      const uint32_t style = r.U(28), width = r.U(32), brushStyle = r.U(36), colour = r.U(40), hatch = r.U(44),
                     entries = r.U(48);
      if (r.bad() || entries > 16 || !r.Has(52, size_t(entries) * 4)) return false;
      std::vector<uint32_t> dashes(entries);
      for (uint32_t k = 0; k < entries; ++k) dashes[k] = r.U(52 + 4 * k);
      (void)offBmi, (void)cbBmi, (void)offBits, (void)cbBits;
      // Pattern-brush pens draw in the brush's colour.
      LOGBRUSH lb{brushStyle == BS_NULL ? BS_NULL : BS_SOLID, colour, hatch};
      uint32_t st = style;
      if ((st & PS_STYLE_MASK) == PS_USERSTYLE && entries == 0) st = (st & ~PS_STYLE_MASK) | PS_SOLID;
      return Store(table, handles, i, ExtCreatePen(st, width, &lb, entries, dashes.empty() ? nullptr : dashes.data()));
    }
    case EMR_CREATEMONOBRUSH:
    case EMR_CREATEDIBPATTERNBRUSHPT: {
      const uint32_t i = r.U(8), usage = r.U(12), offBmi = r.U(16), cbBmi = r.U(20), offBits = r.U(24),
                     cbBits = r.U(28);
      Dib d;
      if (r.bad() || !RecordDib(r, offBmi, cbBmi, offBits, cbBits, &d)) return false;
      // A monochrome brush draws in the text and background colours in force.
      // (A bitmap of more bits than one draws in its own colours.)
      if (t == EMR_CREATEMONOBRUSH) {
        if (const HBRUSH mono = tiv_platform::CreateMonoPatternBrush(d.info, d.infoSize, d.bits, d.bitsSize))
          return Store(table, handles, i, mono);
      }
      // Header and bits side by side, as the brush wants them.
      std::vector<uint8_t> packed(d.info, d.info + d.infoSize);
      packed.insert(packed.end(), d.bits, d.bits + d.bitsSize);
      HBRUSH b = CreateDIBPatternBrushSized(packed.data(), static_cast<uint32_t>(packed.size()),
                                            t == EMR_CREATEMONOBRUSH ? DIB_RGB_COLORS : usage);
      return Store(table, handles, i, b);
    }
    case EMR_EXTCREATEFONTINDIRECTW: {
      const uint32_t i = r.U(8);
      if (r.bad() || !r.Has(12, 92)) return false;
      LOGFONTA lf{};
      lf.lfHeight = r.I(12);
      lf.lfWidth = r.I(16);
      lf.lfEscapement = r.I(20);
      lf.lfOrientation = r.I(24);
      lf.lfWeight = r.I(28);
      const uint8_t *b = r.Ptr(32, 8);
      lf.lfItalic = b[0];
      lf.lfUnderline = b[1];
      lf.lfStrikeOut = b[2];
      lf.lfCharSet = b[3];
      lf.lfOutPrecision = b[4];
      lf.lfClipPrecision = b[5];
      lf.lfQuality = b[6];
      lf.lfPitchAndFamily = b[7];
      FaceName(r.Ptr(40, 64), 32, lf.lfFaceName, sizeof lf.lfFaceName);
      const HFONT f = CreateFontIndirectA(&lf);
      NoteFont(f);
      return Store(table, handles, i, f);
    }
    case EMR_CREATEPALETTE: {
      const uint32_t i = r.U(8);
      const uint16_t version = static_cast<uint16_t>(r.S(12)), count = static_cast<uint16_t>(r.S(14));
      if (r.bad() || !count || !r.Has(16, size_t(count) * 4)) return false;
      std::vector<uint8_t> buf(4 + size_t(count) * 4);
      std::memcpy(buf.data(), &version, 2);
      std::memcpy(buf.data() + 2, &count, 2);
      std::memcpy(buf.data() + 4, r.Ptr(16, size_t(count) * 4), size_t(count) * 4);
      return Store(table, handles, i, CreatePalette(reinterpret_cast<const LOGPALETTE *>(buf.data())));
    }
    case EMR_SELECTPALETTE: {
      const HGDIOBJ o = Object(table, handles, r.U(8));
      return !r.bad() && o && SelectPalette(dc, o, 0);
    }
    case EMR_REALIZEPALETTE: RealizePalette(dc); return true;
    case EMR_SETPALETTEENTRIES:
    case EMR_RESIZEPALETTE:
      return true;  // palettes do not change colours on a true-colour surface
    case EMR_ANGLEARC:
      return !r.bad() && AngleArc(dc, r.I(8), r.I(12), r.U(16), r.F(20), r.F(24));
    case EMR_ELLIPSE: return Ellipse(dc, r.I(8), r.I(12), r.I(16), r.I(20)) && !r.bad();
    case EMR_RECTANGLE: return Rectangle(dc, r.I(8), r.I(12), r.I(16), r.I(20)) && !r.bad();
    case EMR_ROUNDRECT: return RoundRect(dc, r.I(8), r.I(12), r.I(16), r.I(20), r.I(24), r.I(28)) && !r.bad();
    case EMR_ARC:
    case EMR_CHORD:
    case EMR_PIE:
    case EMR_ARCTO: {
      const int a[8] = {r.I(8), r.I(12), r.I(16), r.I(20), r.I(24), r.I(28), r.I(32), r.I(36)};
      if (r.bad()) return false;
      switch (t) {
        case EMR_ARC: return Arc(dc, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        case EMR_CHORD: return Chord(dc, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        case EMR_PIE: return Pie(dc, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        default: return ArcTo(dc, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
      }
    }
    case EMR_LINETO: return LineTo(dc, r.I(8), r.I(12)) && !r.bad();
    case EMR_SETARCDIRECTION: return SetArcDirection(dc, r.I(8)) != 0;
    case EMR_SETMITERLIMIT: {
      // Written as a float by most producers, as a whole number by some.
      const uint32_t u = r.U(8);
      const float f = (u > 0 && u < 0x10000) ? static_cast<float>(u) : r.F(8);
      return !r.bad() && SetMiterLimit(dc, f, nullptr);
    }
    case EMR_BEGINPATH: return BeginPath(dc) != 0;
    case EMR_ENDPATH: return EndPath(dc) != 0;
    case EMR_CLOSEFIGURE: return CloseFigure(dc) != 0;
    case EMR_FILLPATH: return FillPath(dc) != 0;
    case EMR_STROKEANDFILLPATH: return StrokeAndFillPath(dc) != 0;
    case EMR_STROKEPATH: return StrokePath(dc) != 0;
    case EMR_FLATTENPATH: return FlattenPath(dc) != 0;
    case EMR_WIDENPATH: WidenPath(dc); return true;
    case EMR_SELECTCLIPPATH: return SelectClipPath(dc, r.I(8)) != 0;
    case EMR_ABORTPATH: return AbortPath(dc) != 0;
    case EMR_FILLRGN:
    case EMR_FRAMERGN:
    case EMR_INVERTRGN:
    case EMR_PAINTRGN: {
      const uint32_t bytes = r.U(24);
      const bool withBrush = t == EMR_FILLRGN || t == EMR_FRAMERGN;
      const size_t at = t == EMR_FRAMERGN ? 40 : (withBrush ? 32 : 28);
      std::vector<RECTL> rects;
      if (r.bad() || !RegionRects(r, at, bytes, rects)) return false;
      const HRGN rg = LogicalRegion(dc, rects);
      if (!rg) return false;
      bool ok = false;
      if (t == EMR_FILLRGN) ok = FillRgn(dc, rg, Object(table, handles, r.U(28))) != 0;
      else if (t == EMR_FRAMERGN) ok = FrameRgn(dc, rg, Object(table, handles, r.U(28)), r.I(32), r.I(36)) != 0;
      else if (t == EMR_INVERTRGN) ok = InvertRgn(dc, rg) != 0;
      else ok = PaintRgn(dc, rg) != 0;
      DeleteObject(rg);
      return ok;
    }
    case EMR_EXTSELECTCLIPRGN: {
      const uint32_t bytes = r.U(8);
      const int mode = r.I(12);
      if (r.bad()) return false;
      if (bytes == 0 || mode == RGN_COPY) {
        if (bytes == 0) return ExtSelectClipRgn(dc, 0, RGN_COPY) != ERROR_REGION;
      }
      std::vector<RECTL> rects;
      if (!RegionRects(r, 16, bytes, rects)) return false;
      return tiv_platform::SelectPlaybackClip(dc, rects.data(), static_cast<uint32_t>(rects.size()), mode) !=
             ERROR_REGION;
    }
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
    case EMR_ALPHABLEND:
    case EMR_TRANSPARENTBLT: {
      const int x = r.I(24), y = r.I(28), w = r.I(32), h = r.I(36);
      const uint32_t rop = r.U(40);
      const int xs = r.I(44), ys = r.I(48);
      const float m11 = r.F(52), m22 = r.F(64), mdx = r.F(68), mdy = r.F(72);
      const uint32_t usage = r.U(80), offBmi = r.U(84), cbBmi = r.U(88), offBits = r.U(92), cbBits = r.U(96);
      int ws = w, hs = h;
      if (t != EMR_BITBLT) {
        ws = r.I(100);
        hs = r.I(104);
      }
      if (r.bad()) return false;
      if (t == EMR_TRANSPARENTBLT) return false;
      if (cbBmi == 0) {
        if (t != EMR_BITBLT && t != EMR_STRETCHBLT) return false;
        return PatBlt(dc, x, y, w, h, rop) != 0;
      }
      Dib d;
      if (!RecordDib(r, offBmi, cbBmi, offBits, cbBits, &d)) return false;
      // The source transform: the source rectangle in the bitmap's pixels.
      const double sx = std::isfinite(m11) ? xs * m11 + mdx : xs, sy = std::isfinite(m22) ? ys * m22 + mdy : ys;
      const double sw = std::isfinite(m11) ? ws * m11 : ws, sh = std::isfinite(m22) ? hs * m22 : hs;
      BLENDFUNCTION blend{static_cast<uint8_t>(rop & 0xFF), static_cast<uint8_t>((rop >> 8) & 0xFF),
                          static_cast<uint8_t>((rop >> 16) & 0xFF), static_cast<uint8_t>((rop >> 24) & 0xFF)};
      return tiv_platform::StretchDibChecked(dc, x, y, w, h, static_cast<int>(std::lround(sx)),
                                             static_cast<int>(std::lround(sy)), static_cast<int>(std::lround(sw)),
                                             static_cast<int>(std::lround(sh)), d.info, d.infoSize, d.bits,
                                             d.bitsSize, usage, rop, t == EMR_ALPHABLEND ? &blend : nullptr) != 0;
    }
    case EMR_STRETCHDIBITS: {
      const int x = r.I(24), y = r.I(28), xs = r.I(32), ys = r.I(36), ws = r.I(40), hs = r.I(44);
      const uint32_t offBmi = r.U(48), cbBmi = r.U(52), offBits = r.U(56), cbBits = r.U(60), usage = r.U(64),
                     rop = r.U(68);
      const int w = r.I(72), h = r.I(76);
      if (r.bad()) return false;
      if (cbBmi == 0) return PatBlt(dc, x, y, w, h, rop) != 0;
      Dib d;
      if (!RecordDib(r, offBmi, cbBmi, offBits, cbBits, &d)) return false;
      return tiv_platform::StretchDibChecked(dc, x, y, w, h, xs, ys, ws, hs, d.info, d.infoSize, d.bits, d.bitsSize,
                                             usage, rop, nullptr) != 0;
    }
    case EMR_SETDIBITSTODEVICE: {
      const int x = r.I(24), y = r.I(28), xs = r.I(32), ys = r.I(36), ws = r.I(40), hs = r.I(44);
      const uint32_t offBmi = r.U(48), cbBmi = r.U(52), offBits = r.U(56), cbBits = r.U(60), usage = r.U(64),
                     start = r.U(68), scans = r.U(72);
      Dib d;
      if (r.bad() || ws < 0 || hs < 0 || !RecordDib(r, offBmi, cbBmi, offBits, cbBits, &d)) return false;
      return tiv_platform::SetDibToDeviceChecked(dc, x, y, static_cast<uint32_t>(ws), static_cast<uint32_t>(hs), xs,
                                                 ys, start, scans, d.info, d.infoSize, d.bits, d.bitsSize,
                                                 usage) != 0;
    }
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW:
      return Text(dc, r, 36, t == EMR_EXTTEXTOUTW);
    case EMR_POLYTEXTOUTA:
    case EMR_POLYTEXTOUTW: {
      const uint32_t n = r.U(36);
      if (r.bad() || n > r.size() / 40) return false;
      bool ok = true;
      for (uint32_t k = 0; k < n; ++k) ok = Text(dc, r, 40 + size_t(k) * 40, t == EMR_POLYTEXTOUTW) && ok;
      return ok;
    }
    case EMR_GRADIENTFILL: {
      // Bounds, vertex count, mesh count, mode; the vertices (16 bytes
      // each), then the rectangles (8) or triangles (12).
      const uint32_t nv = r.U(24), nm = r.U(28), mode = r.U(32);
      if (r.bad() || mode > GRADIENT_FILL_TRIANGLE || nv > r.size() / 16) return false;
      const size_t each = mode == GRADIENT_FILL_TRIANGLE ? 12 : 8;
      if (nm > r.size() / each || !r.Has(36, size_t(nv) * 16 + size_t(nm) * each)) return false;
      std::vector<TRIVERTEX> vs(nv);
      for (uint32_t k = 0; k < nv; ++k) {
        const size_t o = 36 + size_t(k) * 16;
        vs[k] = {r.I(o), r.I(o + 4), static_cast<uint16_t>(r.S(o + 8)), static_cast<uint16_t>(r.S(o + 10)),
                 static_cast<uint16_t>(r.S(o + 12)), static_cast<uint16_t>(r.S(o + 14))};
      }
      std::vector<uint32_t> mesh(size_t(nm) * (each / 4));
      for (size_t k = 0; k < mesh.size(); ++k) mesh[k] = r.U(36 + size_t(nv) * 16 + 4 * k);
      if (r.bad()) return false;
      return GradientFill(dc, vs.data(), nv, mesh.data(), nm, mode) != 0 || nm == 0;
    }
    case EMR_SMALLTEXTOUT: {
      // Reference point, count, options, graphics mode, scales, the clip
      // rectangle unless ETO_NO_RECT, then 8-bit characters with
      // ETO_SMALL_CHARS, else 16-bit ones.
      constexpr uint32_t kNoRect = 0x100, kSmallChars = 0x200;
      const int32_t x = r.I(8), y = r.I(12);
      const uint32_t chars = r.U(16), options = r.U(20);
      if (r.bad() || chars > r.size()) return false;
      size_t at = 36;
      RECT rc{};
      if (!(options & kNoRect)) {
        rc = {r.I(36), r.I(40), r.I(44), r.I(48)};
        at = 52;
      }
      const bool small = (options & kSmallChars) != 0;
      const uint8_t *str = chars ? r.Ptr(at, size_t(chars) * (small ? 1 : 2)) : nullptr;
      if (r.bad() || (chars && !str)) return false;
      const uint32_t drawn = options & (ETO_OPAQUE | ETO_CLIPPED | ETO_GLYPH_INDEX);
      const RECT *rect = (options & kNoRect) || !(options & (ETO_OPAQUE | ETO_CLIPPED)) ? nullptr : &rc;
      std::vector<uint16_t> w(chars);
      for (uint32_t k = 0; k < chars; ++k) w[k] = small ? str[k] : static_cast<uint16_t>(str[2 * k] | (str[2 * k + 1] << 8));
      return ExtTextOutW(dc, x, y, drawn, rect, w.data(), chars, nullptr) != 0;
    }
    case EMR_SETTEXTJUSTIFICATION: return SetTextJustification(dc, r.I(8), r.I(12)) && !r.bad();
    // State that does not change what is drawn here.
    case EMR_SETMAPPERFLAGS:
    case EMR_SETCOLORADJUSTMENT:
    case EMR_SETICMMODE:
    case EMR_CREATECOLORSPACE:
    case EMR_SETCOLORSPACE:
    case EMR_DELETECOLORSPACE:
    case EMR_CREATECOLORSPACEW:
    case EMR_COLORCORRECTPALETTE:
    case EMR_SETICMPROFILEA:
    case EMR_SETICMPROFILEW:
    case EMR_COLORMATCHTOTARGETW:
    case EMR_FORCEUFIMAPPING:
    case EMR_SETLINKEDUFIS:
    case EMR_SETLAYOUT:
    case EMR_NAMEDESCAPE:
    case EMR_DRAWESCAPE:
    case EMR_EXTESCAPE:
      return true;
    case EMR_GDICOMMENT: {
      const uint32_t bytes = r.U(8);
      if (!r.bad() && bytes >= 4 && r.Has(12, 4) && r.U(12) == 0x2B464D45u) {  // "EMF+"
        if (Playback *pb = t_playback) ++pb->report.emfPlusRecords;
      }
      return true;
    }
    case EMR_GLSRECORD:
    case EMR_GLSBOUNDEDRECORD:
    case EMR_PIXELFORMAT:
      if (Playback *pb = t_playback) ++pb->report.openGlRecords;
      return true;
    default:
      return false;  // unknown or not supported: counted by the caller
  }
}

}  // namespace

Playback *CurrentPlayback() { return t_playback; }

std::string RecordName(uint32_t type) {
  static const char *const kNames[] = {
      nullptr, "HEADER", "POLYBEZIER", "POLYGON", "POLYLINE", "POLYBEZIERTO", "POLYLINETO", "POLYPOLYLINE",
      "POLYPOLYGON", "SETWINDOWEXTEX", "SETWINDOWORGEX", "SETVIEWPORTEXTEX", "SETVIEWPORTORGEX", "SETBRUSHORGEX",
      "EOF", "SETPIXELV", "SETMAPPERFLAGS", "SETMAPMODE", "SETBKMODE", "SETPOLYFILLMODE", "SETROP2",
      "SETSTRETCHBLTMODE", "SETTEXTALIGN", "SETCOLORADJUSTMENT", "SETTEXTCOLOR", "SETBKCOLOR", "OFFSETCLIPRGN",
      "MOVETOEX", "SETMETARGN", "EXCLUDECLIPRECT", "INTERSECTCLIPRECT", "SCALEVIEWPORTEXTEX", "SCALEWINDOWEXTEX",
      "SAVEDC", "RESTOREDC", "SETWORLDTRANSFORM", "MODIFYWORLDTRANSFORM", "SELECTOBJECT", "CREATEPEN",
      "CREATEBRUSHINDIRECT", "DELETEOBJECT", "ANGLEARC", "ELLIPSE", "RECTANGLE", "ROUNDRECT", "ARC", "CHORD", "PIE",
      "SELECTPALETTE", "CREATEPALETTE", "SETPALETTEENTRIES", "RESIZEPALETTE", "REALIZEPALETTE", "EXTFLOODFILL",
      "LINETO", "ARCTO", "POLYDRAW", "SETARCDIRECTION", "SETMITERLIMIT", "BEGINPATH", "ENDPATH", "CLOSEFIGURE",
      "FILLPATH", "STROKEANDFILLPATH", "STROKEPATH", "FLATTENPATH", "WIDENPATH", "SELECTCLIPPATH", "ABORTPATH",
      nullptr, "GDICOMMENT", "FILLRGN", "FRAMERGN", "INVERTRGN", "PAINTRGN", "EXTSELECTCLIPRGN", "BITBLT",
      "STRETCHBLT", "MASKBLT", "PLGBLT", "SETDIBITSTODEVICE", "STRETCHDIBITS", "EXTCREATEFONTINDIRECTW",
      "EXTTEXTOUTA", "EXTTEXTOUTW", "POLYBEZIER16", "POLYGON16", "POLYLINE16", "POLYBEZIERTO16", "POLYLINETO16",
      "POLYPOLYLINE16", "POLYPOLYGON16", "POLYDRAW16", "CREATEMONOBRUSH", "CREATEDIBPATTERNBRUSHPT",
      "EXTCREATEPEN", "POLYTEXTOUTA", "POLYTEXTOUTW", "SETICMMODE", "CREATECOLORSPACE", "SETCOLORSPACE",
      "DELETECOLORSPACE", "GLSRECORD", "GLSBOUNDEDRECORD", "PIXELFORMAT", "DRAWESCAPE", "EXTESCAPE", nullptr,
      "SMALLTEXTOUT", "FORCEUFIMAPPING", "NAMEDESCAPE", "COLORCORRECTPALETTE", "SETICMPROFILEA", "SETICMPROFILEW",
      "ALPHABLEND", "SETLAYOUT", "TRANSPARENTBLT", nullptr, "GRADIENTFILL", "SETLINKEDUFIS",
      "SETTEXTJUSTIFICATION", "COLORMATCHTOTARGETW", "CREATECOLORSPACEW"};
  if (type & 0x10000) {
    char text[32];
    std::snprintf(text, sizeof text, "WMF record 0x%04X", type & 0xFFFF);
    return text;
  }
  if (type < sizeof kNames / sizeof kNames[0] && kNames[type]) return std::string("EMR_") + kNames[type];
  return "record type " + std::to_string(type);
}

std::vector<std::string> DescribeReport(const PlaybackReport &r) {
  std::vector<std::string> out;
  try {
    if (r.emfPlusRecords)
      out.push_back("EMF+ records not drawn: " + std::to_string(r.emfPlusRecords) + "; drawn from the GDI fallback");
    if (r.openGlRecords)
      out.push_back("OpenGL records not drawn: " + std::to_string(r.openGlRecords) + " (no OpenGL here)");
    for (const auto &s : r.skippedByType)
      out.push_back("records not drawn: " + std::to_string(s.second) + " x " + RecordName(s.first));
    for (const auto &f : r.fontSubstitutions)
      out.push_back("font " + (f.first.empty() ? std::string("(unnamed)") : f.first) + " replaced by " + f.second);
  } catch (const std::bad_alloc &) {
  }
  return out;
}

}  // namespace tiv_metafile

namespace win {

using namespace tiv_metafile;

int PlayEnhMetaFileRecord(HDC dc, HANDLETABLE *table, const ENHMETARECORD *record, unsigned handles) {
  if (!record || record->nSize < 8 || record->nSize % 4) return 0;
  try {
    Rec r(record);
    if (Play(dc, table, handles, r)) return 1;
    Count(record->iType);
    return 0;
  } catch (const std::bad_alloc &) {
    Count(record->iType);
    return 0;
  }
}

int EnumEnhMetaFile(HDC dc, HENHMETAFILE h, ENHMFENUMPROC proc, intptr_t data, const RECT *rect) {
  auto m = Find(h);
  if (!m || !proc) return 0;
  if (dc && !rect) return 0;
  const unsigned handles = std::max<unsigned>(1, m->header.nHandles);
  std::vector<HGDIOBJ> table;
  try {
    table.assign(handles, 0);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  table[0] = h;
  Playback pb;
  Playback *outer = t_playback;
  int saved = 0;
  if (dc) {
    // The frame in the recording device's pixels, mapped onto the rectangle.
    const ENHMETAHEADER &hd = m->header;
    const double mmx = hd.szlMillimeters.cx > 0 ? hd.szlMillimeters.cx : 1;
    const double mmy = hd.szlMillimeters.cy > 0 ? hd.szlMillimeters.cy : 1;
    const double pxx = hd.szlDevice.cx > 0 ? hd.szlDevice.cx : 1;
    const double pxy = hd.szlDevice.cy > 0 ? hd.szlDevice.cy : 1;
    const double fl = hd.rclFrame.left * pxx / (mmx * 100), ft = hd.rclFrame.top * pxy / (mmy * 100);
    const double fr = hd.rclFrame.right * pxx / (mmx * 100), fb = hd.rclFrame.bottom * pxy / (mmy * 100);
    POINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
    LPtoDP(dc, corners, 2);
    const double fw = fr - fl, fh = fb - ft;
    const double sx = fw != 0 ? (corners[1].x - corners[0].x) / fw : 1.0;
    const double sy = fh != 0 ? (corners[1].y - corners[0].y) / fh : 1.0;
    const XFORM base{static_cast<float>(sx), 0, 0, static_cast<float>(sy),
                     static_cast<float>(corners[0].x - fl * sx), static_cast<float>(corners[0].y - ft * sy)};
    saved = SaveDC(dc);
    if (!saved) return 0;
    // Records start from a fresh context state, in the advanced graphics
    // mode: world transforms recorded in the file apply.
    SetMapMode(dc, MM_TEXT);
    SetGraphicsMode(dc, GM_ADVANCED);
    ModifyWorldTransform(dc, nullptr, MWT_IDENTITY);
    SetWindowOrgEx(dc, 0, 0, nullptr);
    SetViewportOrgEx(dc, 0, 0, nullptr);
    SelectObject(dc, GetStockObject(BLACK_PEN));
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    SetBkColor(dc, 0xFFFFFF);
    SetBkMode(dc, OPAQUE);
    SetTextColor(dc, 0);
    SetTextAlign(dc, 0);
    SetROP2(dc, R2_COPYPEN);
    SetPolyFillMode(dc, ALTERNATE);
    SetStretchBltMode(dc, BLACKONWHITE);
    SetArcDirection(dc, AD_COUNTERCLOCKWISE);
    MoveToEx(dc, 0, 0, nullptr);
    tiv_platform::BeginPlayback(dc, base);
    pb.dc = dc;
    pb.metafile = m.get();
    pb.savedLevel = saved;
    t_playback = &pb;
  }
  int result = 1;
  const uint8_t *b = m->bytes.data();
  size_t off = 0;
  while (off + 8 <= m->bytes.size()) {
    const ENHMETARECORD *rec = reinterpret_cast<const ENHMETARECORD *>(b + off);
    uint32_t n;
    std::memcpy(&n, b + off + 4, 4);
    if (!proc(dc, reinterpret_cast<HANDLETABLE *>(table.data()), rec, static_cast<int>(handles), data)) {
      result = 0;
      break;
    }
    off += n;
  }
  if (dc) {
    t_playback = outer;
    tiv_platform::EndPlayback(dc);
    RestoreDC(dc, saved);
    for (unsigned i = 1; i < handles; ++i)
      if (table[i]) DeleteObject(table[i]);
    for (HGDIOBJ o : pb.orphans) DeleteObject(o);
    std::lock_guard<std::mutex> lock(m->reportMutex);
    try {
      PlaybackReport &into = m->report;
      into.emfPlusRecords += pb.report.emfPlusRecords;
      into.openGlRecords += pb.report.openGlRecords;
      for (const auto &s : pb.report.skippedByType) into.skippedByType[s.first] += s.second;
      for (const auto &f : pb.report.fontSubstitutions) {
        bool seen = false;
        for (const auto &g : into.fontSubstitutions) seen = seen || g.first == f.first;
        if (!seen) into.fontSubstitutions.push_back(f);
      }
    } catch (const std::bad_alloc &) {
    }
  }
  return result;
}

namespace {
int PlayAll(HDC dc, HANDLETABLE *table, const ENHMETARECORD *record, int handles, intptr_t) {
  PlayEnhMetaFileRecord(dc, table, record, static_cast<unsigned>(handles));
  return 1;
}
}  // namespace

int PlayEnhMetaFile(HDC dc, HENHMETAFILE h, const RECT *rect) {
  if (!dc || !rect) return 0;
  return EnumEnhMetaFile(dc, h, PlayAll, 0, rect);
}

}  // namespace win
