// Device context state: mapping modes, window and viewport, world
// transform, drawing attributes, saved states, regions and clipping.
#include <algorithm>
#include <cmath>
#include <new>

#include "platform/gdi.h"
#include "platform/gdi_internal.h"

namespace win {

using namespace gdi;

namespace {

// Fixed mapping modes set both extents from the screen's size.
void FixedExtents(DcState &s) {
  // The window extent is the screen's size in logical units and the viewport extent its size in
  // pixels, so their ratio is pixels per unit. Twips are 1440 to an inch, hence 1440 / 25.4 to a
  // millimetre.
  double unitsPerMm = 0;
  switch (s.mapMode) {
    case MM_LOMETRIC: unitsPerMm = 10; break;
    case MM_HIMETRIC: unitsPerMm = 100; break;
    case MM_LOENGLISH: unitsPerMm = 100 / 25.4; break;
    case MM_HIENGLISH: unitsPerMm = 1000 / 25.4; break;
    case MM_TWIPS: unitsPerMm = 1440 / 25.4; break;
    // Text, isotropic and anisotropic modes keep the extents they have.
    default: return;
  }
  s.windowExt = {static_cast<int32_t>(std::lround(kScreenWidthMm * unitsPerMm)),
                 static_cast<int32_t>(std::lround(kScreenHeightMm * unitsPerMm))};
  // The negative height makes logical y grow upward in these modes.
  s.viewportExt = {kScreenWidth, -kScreenHeight};
}

// Isotropic mode keeps one scale on both axes: the viewport extent of the
// larger scale shrinks, its sign kept.
void Isotropic(DcState &s) {
  // A zero window extent would divide by zero below.
  if (s.mapMode != MM_ISOTROPIC || s.windowExt.cx == 0 || s.windowExt.cy == 0) return;
  // Pixels per logical unit on each axis, signs dropped. With a 100 x 100 window and a 200 x 100
  // viewport these are 2 and 1, so the viewport width shrinks to 100 * 1 = 100.
  const double sx = std::fabs(double(s.viewportExt.cx) / s.windowExt.cx);
  const double sy = std::fabs(double(s.viewportExt.cy) / s.windowExt.cy);
  if (sx == sy) return;
  if (sx > sy) {
    const double v = std::fabs(double(s.windowExt.cx) * sy);
    // The window's sign enters here and again in the product below, where it cancels out, so the
    // new extent carries the viewport's own sign.
    const int sign = (s.viewportExt.cx < 0) != (s.windowExt.cx < 0) ? -1 : 1;
    s.viewportExt.cx = static_cast<int32_t>(std::lround(v)) * sign * (s.windowExt.cx < 0 ? -1 : 1);
  } else {
    const double v = std::fabs(double(s.windowExt.cy) * sx);
    const int sign = (s.viewportExt.cy < 0) != (s.windowExt.cy < 0) ? -1 : 1;
    s.viewportExt.cy = static_cast<int32_t>(std::lround(v)) * sign * (s.windowExt.cy < 0 ? -1 : 1);
  }
}

// A zero determinant would flatten the plane to a line and could not be inverted. An infinite or
// NaN coefficient makes the determinant non-finite too, so only the offsets need a separate test.
bool ValidXform(const XFORM &x) {
  const double det = double(x.eM11) * x.eM22 - double(x.eM12) * x.eM21;
  return std::isfinite(det) && det != 0 && std::isfinite(x.eDx) && std::isfinite(x.eDy);
}

// Points are row vectors, so order matters: with `a` doubling and `b` shifting by 5, x = 3 goes to
// 11; the other way round it would go to 16.
XFORM Multiply(const XFORM &a, const XFORM &b) {  // a then b
  XFORM r;
  r.eM11 = a.eM11 * b.eM11 + a.eM12 * b.eM21;
  r.eM12 = a.eM11 * b.eM12 + a.eM12 * b.eM22;
  r.eM21 = a.eM21 * b.eM11 + a.eM22 * b.eM21;
  r.eM22 = a.eM21 * b.eM12 + a.eM22 * b.eM22;
  r.eDx = a.eDx * b.eM11 + a.eDy * b.eM21 + b.eDx;
  r.eDy = a.eDx * b.eM12 + a.eDy * b.eM22 + b.eDy;
  return r;
}

// Accepts corners in either order; right and bottom edges lie outside the region. The caller owns
// the result and must check its status, since cairo signals failure that way and not with null.
cairo_region_t *RectRegion(int l, int t, int r, int b) {
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  cairo_rectangle_int_t rect{l, t, r - l, b - t};
  return cairo_region_create_rectangle(&rect);
}

// Logical rectangle to a device rectangle (the bounding box of its corners).
void DeviceRect(const DC &dc, int l, int t, int r, int b, int *out) {
  // All four corners are needed because under a rotation any of them can be the extreme one.
  const cairo_matrix_t m = DeviceMatrix(dc);
  double xs[4] = {double(l), double(r), double(l), double(r)}, ys[4] = {double(t), double(t), double(b), double(b)};
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (int i = 0; i < 4; ++i) {
    double x = xs[i], y = ys[i];
    cairo_matrix_transform_point(&m, &x, &y);
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  // The clamp keeps the conversion within int, and also the later subtraction of two edges, at
  // most 2e8.
  auto clampI = [](double v) { return static_cast<int>(std::lround(std::clamp(v, -1e8, 1e8))); };
  out[0] = clampI(x0);
  out[1] = clampI(y0);
  out[2] = clampI(x1);
  out[3] = clampI(y1);
}

// The whole surface (or a huge box without a bitmap) as a region.
cairo_region_t *Everything(const DC &dc) {
  // The fallback box, 268435456 on a side, reaches beyond the 1e8 at which DeviceRect clamps.
  int w = 1 << 28, h = 1 << 28;
  if (auto b = GetAs<Bitmap>(dc.bitmap, Kind::Bitmap)) {
    w = b->width;
    h = b->height;
  } else if (!dc.memory) {
    w = kScreenWidth;
    h = kScreenHeight;
  }
  return RectRegion(0, 0, w, h);
}

// A null region stands for no clipping, which counts as one plain rectangle.
int RegionKind(const cairo_region_t *r) {
  if (!r) return SIMPLEREGION;
  const int n = cairo_region_num_rectangles(r);
  return n == 0 ? NULLREGION : (n == 1 ? SIMPLEREGION : COMPLEXREGION);
}

// Combines `with` into `*target` (which may be null: everything).
int CombineInto(DC &dc, cairo_region_t **target, const cairo_region_t *with, int mode) {
  if (mode == RGN_COPY) {
    // The copy is made before the old region goes, so a failure leaves the clip as it was.
    cairo_region_t *copy = with ? cairo_region_copy(with) : nullptr;
    if (copy && cairo_region_status(copy) != CAIRO_STATUS_SUCCESS) {
      cairo_region_destroy(copy);
      return ERROR_REGION;
    }
    if (*target) cairo_region_destroy(*target);
    *target = copy;
    return RegionKind(copy);
  }
  if (!with) return ERROR_REGION;
  // The other modes need a real region to work on, so "no clip" is first turned into the whole
  // surface: excluding a 10 x 100 strip from an unclipped 100 x 100 bitmap leaves 90 x 100.
  if (!*target) {
    *target = Everything(dc);
    if (cairo_region_status(*target) != CAIRO_STATUS_SUCCESS) {
      cairo_region_destroy(*target);
      *target = nullptr;
      return ERROR_REGION;
    }
  }
  cairo_status_t st = CAIRO_STATUS_SUCCESS;
  switch (mode) {
    case RGN_AND: st = cairo_region_intersect(*target, with); break;
    case RGN_OR: st = cairo_region_union(*target, with); break;
    case RGN_XOR: st = cairo_region_xor(*target, with); break;
    case RGN_DIFF: st = cairo_region_subtract(*target, with); break;
    default: return ERROR_REGION;
  }
  return st == CAIRO_STATUS_SUCCESS ? RegionKind(*target) : ERROR_REGION;
}

}  // namespace

// Returns the previous mode, or 0 on failure, which no valid mode equals. The mode is set before
// the extents because FixedExtents and Isotropic both read it.
int SetMapMode(HDC h, int mode) {
  auto dc = GetDc(h);
  if (!dc || mode < MM_TEXT || mode > MM_ANISOTROPIC) return 0;
  DcState &s = dc->state;
  const int old = s.mapMode;
  // Selecting the same adjustable mode again leaves its extents alone; the text and fixed modes
  // set theirs anew each time.
  if (mode == old && mode >= MM_ISOTROPIC) return old;
  s.mapMode = mode;
  if (mode == MM_TEXT) {
    s.windowExt = {1, 1};
    s.viewportExt = {1, 1};
  } else if (mode == MM_ISOTROPIC || mode == MM_ANISOTROPIC) {
    // The extents in force stay until the window and viewport are set.
    Isotropic(s);
  } else {
    FixedExtents(s);
  }
  return old;
}

int GetMapMode(HDC h) {
  auto dc = GetDc(h);
  return dc ? dc->state.mapMode : 0;
}

// The window origin is the logical point that the mapping places on the viewport origin, a device
// point.
int SetWindowOrgEx(HDC h, int x, int y, POINT *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.windowOrg;
  dc->state.windowOrg = {x, y};
  return 1;
}
int SetViewportOrgEx(HDC h, int x, int y, POINT *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.viewportOrg;
  dc->state.viewportOrg = {x, y};
  return 1;
}
// Moves the origin relative to where it is, in logical units.
int OffsetWindowOrgEx(HDC h, int x, int y, POINT *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.windowOrg;
  dc->state.windowOrg.x += x;
  dc->state.windowOrg.y += y;
  return 1;
}
// As for the window origin, but in device pixels.
int OffsetViewportOrgEx(HDC h, int x, int y, POINT *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.viewportOrg;
  dc->state.viewportOrg.x += x;
  dc->state.viewportOrg.y += y;
  return 1;
}
// `old` is filled even where the extent is then ignored or refused; ignoring it in a fixed mode
// still counts as success.
int SetWindowExtEx(HDC h, int x, int y, SIZE *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.windowExt;
  if (dc->state.mapMode < MM_ISOTROPIC) return 1;  // fixed modes ignore it
  if (x == 0 || y == 0) return 0;
  dc->state.windowExt = {x, y};
  // In isotropic mode the order of calls matters. From 1 x 1 extents, window 1000 x 500 and then
  // viewport 400 x 300 ends with a viewport of 400 x 200. Viewport first shrinks to 300 x 300, and
  // the window then brings it to 300 x 150.
  Isotropic(dc->state);
  return 1;
}
int SetViewportExtEx(HDC h, int x, int y, SIZE *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.viewportExt;
  if (dc->state.mapMode < MM_ISOTROPIC) return 1;
  // A zero viewport extent would collapse an axis and leave the mapping without an inverse.
  if (x == 0 || y == 0) return 0;
  dc->state.viewportExt = {x, y};
  Isotropic(dc->state);
  return 1;
}
// Multiplies each extent by its own fraction, so 3/2 turns 100 into 150. A fraction that brings
// either extent to 0 is refused, and both stay unchanged.
int ScaleWindowExtEx(HDC h, int xNum, int xDenom, int yNum, int yDenom, SIZE *old) {
  auto dc = GetDc(h);
  if (!dc || xDenom == 0 || yDenom == 0) return 0;
  if (old) *old = dc->state.windowExt;
  if (dc->state.mapMode < MM_ISOTROPIC) return 1;
  const int x = MulDiv(dc->state.windowExt.cx, xNum, xDenom), y = MulDiv(dc->state.windowExt.cy, yNum, yDenom);
  if (x == 0 || y == 0) return 0;
  dc->state.windowExt = {x, y};
  Isotropic(dc->state);
  return 1;
}
int ScaleViewportExtEx(HDC h, int xNum, int xDenom, int yNum, int yDenom, SIZE *old) {
  auto dc = GetDc(h);
  if (!dc || xDenom == 0 || yDenom == 0) return 0;
  if (old) *old = dc->state.viewportExt;
  if (dc->state.mapMode < MM_ISOTROPIC) return 1;
  const int x = MulDiv(dc->state.viewportExt.cx, xNum, xDenom), y = MulDiv(dc->state.viewportExt.cy, yNum, yDenom);
  if (x == 0 || y == 0) return 0;
  dc->state.viewportExt = {x, y};
  // Isotropic mode can undo a one-sided change: with a 1000 x 1000 window, doubling only the width
  // of a 300 x 300 viewport gives 600 x 300, which shrinks back to 300 x 300.
  Isotropic(dc->state);
  return 1;
}

// Switching modes keeps the stored world transform, so going back to advanced mode brings it into
// force again.
int SetGraphicsMode(HDC h, int mode) {
  auto dc = GetDc(h);
  if (!dc || (mode != GM_COMPATIBLE && mode != GM_ADVANCED)) return 0;
  const int old = dc->state.graphicsMode;
  dc->state.graphicsMode = mode;
  return old;
}

// The transform is stored in either graphics mode; one that cannot be inverted is refused and the
// old one stays.
int SetWorldTransform(HDC h, const XFORM *x) {
  auto dc = GetDc(h);
  if (!dc || !x || !ValidXform(*x)) return 0;
  dc->state.world = *x;
  return 1;
}

// The result is built in a local and checked as a whole, since two valid transforms can multiply
// into one that is not.
int ModifyWorldTransform(HDC h, const XFORM *x, uint32_t mode) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  XFORM r;
  switch (mode) {
    case MWT_IDENTITY: r = {1, 0, 0, 1, 0, 0}; break;
    case MWT_LEFTMULTIPLY:
      if (!x) return 0;
      // Left puts `x` before the present transform, right puts it after. With a world that doubles
      // and an `x` that shifts by 5, left gives a shift of 10 and right a shift of 5.
      r = Multiply(*x, dc->state.world);
      break;
    case MWT_RIGHTMULTIPLY:
      if (!x) return 0;
      r = Multiply(dc->state.world, *x);
      break;
    case MWT_SET:
      if (!x) return 0;
      r = *x;
      break;
    default: return 0;
  }
  if (!ValidXform(r)) return 0;
  dc->state.world = r;
  return 1;
}

int GetWorldTransform(HDC h, XFORM *x) {
  auto dc = GetDc(h);
  if (!dc || !x) return 0;
  *x = dc->state.world;
  return 1;
}

// Converts the points in place. A count of zero or less changes nothing and succeeds.
int LPtoDP(HDC h, POINT *points, int count) {
  auto dc = GetDc(h);
  if (!dc || (count > 0 && !points)) return 0;
  const cairo_matrix_t m = DeviceMatrix(*dc);
  for (int i = 0; i < count; ++i) {
    double x = points[i].x, y = points[i].y;
    cairo_matrix_transform_point(&m, &x, &y);
    // The clamp at 2e9 stays inside the 32-bit range, so far-off points stop at the limit instead
    // of overflowing.
    points[i] = {static_cast<int32_t>(std::lround(std::clamp(x, -2e9, 2e9))),
                 static_cast<int32_t>(std::lround(std::clamp(y, -2e9, 2e9)))};
  }
  return 1;
}

COLORREF SetBkColor(HDC h, COLORREF c) {
  auto dc = GetDc(h);
  if (!dc) return CLR_INVALID;
  const COLORREF old = dc->state.bkColour;
  // Dropping the top byte means a stored colour can never equal CLR_INVALID, so the old value
  // returned later isn't taken for a failure.
  dc->state.bkColour = c & 0xFFFFFF;
  return old;
}
int SetBkMode(HDC h, int mode) {
  auto dc = GetDc(h);
  if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  const int old = dc->state.bkMode;
  dc->state.bkMode = mode;
  return old;
}
COLORREF SetTextColor(HDC h, COLORREF c) {
  auto dc = GetDc(h);
  if (!dc) return CLR_INVALID;
  const COLORREF old = dc->state.textColour;
  dc->state.textColour = c & 0xFFFFFF;
  return old;
}
// Any bit pattern is stored as given. Failure is all ones because 0 is a valid alignment.
uint32_t SetTextAlign(HDC h, uint32_t align) {
  auto dc = GetDc(h);
  if (!dc) return 0xFFFFFFFFu;
  const uint32_t old = dc->state.textAlign;
  dc->state.textAlign = align;
  return old;
}
// The range test relies on the codes being consecutive from R2_BLACK to R2_WHITE; 0 lies outside
// and so can mean failure.
int SetROP2(HDC h, int rop) {
  auto dc = GetDc(h);
  if (!dc || rop < R2_BLACK || rop > R2_WHITE) return 0;
  const int old = dc->state.rop2;
  dc->state.rop2 = rop;
  return old;
}
int SetPolyFillMode(HDC h, int mode) {
  auto dc = GetDc(h);
  if (!dc || (mode != ALTERNATE && mode != WINDING)) return 0;
  const int old = dc->state.polyFillMode;
  dc->state.polyFillMode = mode;
  return old;
}
int SetStretchBltMode(HDC h, int mode) {
  auto dc = GetDc(h);
  if (!dc || mode < BLACKONWHITE || mode > HALFTONE) return 0;
  const int old = dc->state.stretchMode;
  dc->state.stretchMode = mode;
  return old;
}
int SetArcDirection(HDC h, int direction) {
  auto dc = GetDc(h);
  if (!dc || (direction != AD_COUNTERCLOCKWISE && direction != AD_CLOCKWISE)) return 0;
  const int old = dc->state.arcDirection;
  dc->state.arcDirection = direction;
  return old;
}
int SetMiterLimit(HDC h, float limit, float *old) {
  auto dc = GetDc(h);
  // Written as a negated comparison so that NaN is refused as well; infinity needs its own test.
  if (!dc || !(limit >= 1.0f) || !std::isfinite(limit)) return 0;
  if (old) *old = dc->state.miterLimit;
  dc->state.miterLimit = limit;
  return 1;
}
int SetBrushOrgEx(HDC h, int x, int y, POINT *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.brushOrg;
  dc->state.brushOrg = {x, y};
  return 1;
}
int SetTextCharacterExtra(HDC h, int extra) {
  auto dc = GetDc(h);
  // Zero and small negative spacings are valid old values, so the lowest int marks failure.
  if (!dc) return static_cast<int>(0x80000000u);
  const int old = dc->state.textCharExtra;
  dc->state.textCharExtra = extra;
  return old;
}
int SetTextJustification(HDC h, int extra, int breaks) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  dc->state.textJustifyExtra = extra;
  dc->state.textJustifyBreaks = breaks;
  return 1;
}
// Keeps the position twice: as logical integers for the caller, and as exact device units under
// the mapping in force now. A later change of mapping doesn't move the device position.
int MoveToEx(HDC h, int x, int y, POINT *old) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (old) *old = dc->state.current;
  dc->state.current = {x, y};
  double dx = x, dy = y;
  const cairo_matrix_t m = DeviceMatrix(*dc);
  cairo_matrix_transform_point(&m, &dx, &dy);
  dc->state.currentX = dx;
  dc->state.currentY = dy;
  // An open path bracket starts a new figure here, at whole pixels, while currentX and currentY
  // keep the fraction.
  if (dc->pathOpen && dc->pathRecorder) cairo_move_to(dc->pathRecorder, std::round(dx), std::round(dy));
  return 1;
}

// Saved states share the selected objects, so each holds a selection count.
int SaveDC(HDC h) {
  auto dc = GetDc(h);
  if (!dc || dc->saved.size() >= 4096) return 0;
  try {
    DcState copy = dc->state;
    // A plain copy would leave two states owning one clip region, and it would be freed twice.
    if (copy.clip) {
      copy.clip = cairo_region_copy(copy.clip);
      if (cairo_region_status(copy.clip) != CAIRO_STATUS_SUCCESS) {
        cairo_region_destroy(copy.clip);
        return 0;
      }
    }
    dc->saved.push_back(copy);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // Counted only after the push succeeded, so a failed save leaves the counts alone. RestoreDC
  // takes them back.
  for (HGDIOBJ o : {dc->state.pen, dc->state.brush, dc->state.font, dc->state.palette})
    if (auto obj = Get(o)) ++obj->selected;
  return static_cast<int>(dc->saved.size());
}

int RestoreDC(HDC h, int level) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  const int n = static_cast<int>(dc->saved.size());
  // With three levels saved, -1 means level 3 and -3 means level 1. Level 0 is refused by the
  // range test.
  const int target = level < 0 ? n + level + 1 : level;  // the level to bring back (1-based)
  if (target < 1 || target > n) return 0;
  // Levels above the target are brought back and dropped in turn: from three levels, target 2
  // passes through 3, settles on 2 and leaves one saved.
  while (static_cast<int>(dc->saved.size()) >= target) {
    DcState s = dc->saved.back();
    dc->saved.pop_back();
    // The state being left gives up its selection counts. The one taking its place already holds
    // those that SaveDC added.
    for (HGDIOBJ o : {dc->state.pen, dc->state.brush, dc->state.font, dc->state.palette})
      if (auto obj = Get(o)) --obj->selected;
    if (dc->state.clip) cairo_region_destroy(dc->state.clip);
    // The saved clip moves over with the copy, so the context is now its only owner.
    dc->state = s;
  }
  return 1;
}

// ---- regions -----------------------------------------------------------------------

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  // The coordinates are used as they are, with no mapping applied. Running out of memory gives a
  // zero handle.
  try {
    auto r = std::make_shared<Region>();
    r->region = RectRegion(left, top, right, bottom);
    if (cairo_region_status(r->region) != CAIRO_STATUS_SUCCESS) return 0;
    return Insert(r);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}
HRGN CreateRectRgnIndirect(const RECT *rect) {
  return rect ? CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom) : 0;
}

// Works on a copy of `a` and installs it only at the end, so `dest` may be one of the sources and
// keeps its old shape on failure. RGN_COPY doesn't look at `b` at all.
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
  auto d = GetAs<Region>(dest, Kind::Region);
  auto ra = GetAs<Region>(a, Kind::Region);
  if (!d || !ra) return ERROR_REGION;
  cairo_region_t *r = cairo_region_copy(ra->region);
  cairo_status_t st = cairo_region_status(r);
  if (mode != RGN_COPY && st == CAIRO_STATUS_SUCCESS) {
    auto rb = GetAs<Region>(b, Kind::Region);
    if (!rb) {
      cairo_region_destroy(r);
      return ERROR_REGION;
    }
    switch (mode) {
      case RGN_AND: st = cairo_region_intersect(r, rb->region); break;
      case RGN_OR: st = cairo_region_union(r, rb->region); break;
      case RGN_XOR: st = cairo_region_xor(r, rb->region); break;
      case RGN_DIFF: st = cairo_region_subtract(r, rb->region); break;
      // An unknown mode borrows a cairo error status to reach the shared clean-up below.
      default: st = CAIRO_STATUS_INVALID_INDEX;
    }
  }
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(r);
    return ERROR_REGION;
  }
  cairo_region_destroy(d->region);
  d->region = r;
  return RegionKind(r);
}

int OffsetRgn(HRGN region, int x, int y) {
  auto r = GetAs<Region>(region, Kind::Region);
  if (!r) return ERROR_REGION;
  cairo_region_translate(r->region, x, y);
  return RegionKind(r->region);
}

int GetRgnBox(HRGN region, RECT *box) {
  auto r = GetAs<Region>(region, Kind::Region);
  if (!r || !box) return ERROR_REGION;
  cairo_rectangle_int_t e;
  cairo_region_get_extents(r->region, &e);
  *box = {e.x, e.y, e.x + e.width, e.y + e.height};
  return RegionKind(r->region);
}

int SelectClipRgn(HDC h, HRGN region) { return ExtSelectClipRgn(h, region, RGN_COPY); }

// The region is taken as device pixels and copied, so the caller may delete its handle afterwards.
int ExtSelectClipRgn(HDC h, HRGN region, int mode) {
  auto dc = GetDc(h);
  if (!dc) return ERROR_REGION;
  // No region with RGN_COPY removes the clip; with another mode there is nothing to combine.
  if (!region) {
    if (mode != RGN_COPY) return ERROR_REGION;
    return CombineInto(*dc, &dc->state.clip, nullptr, RGN_COPY) == ERROR_REGION ? ERROR_REGION : SIMPLEREGION;
  }
  auto r = GetAs<Region>(region, Kind::Region);
  if (!r) return ERROR_REGION;
  return CombineInto(*dc, &dc->state.clip, r->region, mode);
}

// The rectangle is in logical units and is mapped first. Under a rotation the clip becomes the
// bounding box of the turned rectangle.
int IntersectClipRect(HDC h, int left, int top, int right, int bottom) {
  auto dc = GetDc(h);
  if (!dc) return ERROR_REGION;
  int d[4];
  DeviceRect(*dc, left, top, right, bottom, d);
  cairo_region_t *r = RectRegion(d[0], d[1], d[2], d[3]);
  const int k = CombineInto(*dc, &dc->state.clip, r, RGN_AND);
  cairo_region_destroy(r);
  return k;
}

// An unclipped context starts from its whole surface, so the excluded part is cut out of that.
int ExcludeClipRect(HDC h, int left, int top, int right, int bottom) {
  auto dc = GetDc(h);
  if (!dc) return ERROR_REGION;
  int d[4];
  DeviceRect(*dc, left, top, right, bottom, d);
  cairo_region_t *r = RectRegion(d[0], d[1], d[2], d[3]);
  const int k = CombineInto(*dc, &dc->state.clip, r, RGN_DIFF);
  cairo_region_destroy(r);
  return k;
}

int OffsetClipRgn(HDC h, int x, int y) {
  auto dc = GetDc(h);
  if (!dc) return ERROR_REGION;
  if (!dc->state.clip) return SIMPLEREGION;
  const cairo_matrix_t m = DeviceMatrix(*dc);
  double dx = x, dy = y;
  // A distance takes the scale and rotation but not the origins: at scale 2, an offset of 3 moves
  // the clip 6 pixels.
  cairo_matrix_transform_distance(&m, &dx, &dy);
  cairo_region_translate(dc->state.clip, static_cast<int>(std::lround(dx)), static_cast<int>(std::lround(dy)));
  return RegionKind(dc->state.clip);
}

int GetClipBox(HDC h, RECT *box) {
  auto dc = GetDc(h);
  if (!dc || !box) return ERROR_REGION;
  // A fresh region is narrowed step by step, so the context's own clip and meta region stay as
  // they are.
  cairo_region_t *all = Everything(*dc);
  if (dc->state.clip) cairo_region_intersect(all, dc->state.clip);
  if (dc->metaClip) cairo_region_intersect(all, dc->metaClip);
  cairo_rectangle_int_t e;
  cairo_region_get_extents(all, &e);
  const int kind = RegionKind(all);
  cairo_region_destroy(all);
  *box = {e.x, e.y, e.x + e.width, e.y + e.height};
  return kind;
}

// Moves the clip into the meta region, which later clip calls can't widen. The result tells the
// kind of the meta region, SIMPLEREGION when there is none.
int SetMetaRgn(HDC h) {
  auto dc = GetDc(h);
  if (!dc) return ERROR_REGION;
  if (dc->state.clip) {
    if (dc->metaClip) {
      cairo_region_intersect(dc->metaClip, dc->state.clip);
      cairo_region_destroy(dc->state.clip);
    } else {
      // Ownership passes to the meta region; clearing the clip afterwards keeps it from being
      // freed twice.
      dc->metaClip = dc->state.clip;
    }
    dc->state.clip = nullptr;
  }
  return RegionKind(dc->metaClip);
}

}  // namespace win

namespace tiv_platform {

using namespace win;
using namespace win::gdi;

// A bad handle gives 0, the same as a context with nothing saved.
int SavedLevels(HDC h) {
  auto dc = GetDc(h);
  return dc ? static_cast<int>(dc->saved.size()) : 0;
}

void BeginPlayback(HDC h, const XFORM &x) {
  auto dc = GetDc(h);
  if (!dc) return;
  cairo_matrix_t m;
  // cairo takes the coefficients in the same order as an XFORM holds them.
  cairo_matrix_init(&m, x.eM11, x.eM12, x.eM21, x.eM22, x.eDx, x.eDy);
  dc->base = m;
  dc->hasBase = true;
  // The clip in force becomes the meta region, so clipping done during playback can only narrow
  // it.
  SetMetaRgn(h);
}

// Takes back what BeginPlayback set. Where a meta region exists, the clip left by playback is
// dropped for it.
void EndPlayback(HDC h) {
  auto dc = GetDc(h);
  if (!dc) return;
  cairo_matrix_init_identity(&dc->base);
  dc->hasBase = false;
  if (dc->metaClip) {
    // The meta region goes back to being the clip.
    if (dc->state.clip) cairo_region_destroy(dc->state.clip);
    dc->state.clip = dc->metaClip;
    dc->metaClip = nullptr;
  }
}

// Joins the rectangles into one region and combines it with the clip. They pass through playback's
// base only, not the context's own mapping. With no rectangles the region is empty, so RGN_COPY
// then clips everything away.
int SelectPlaybackClip(HDC h, const RECTL *rects, uint32_t count, int mode) {
  auto dc = GetDc(h);
  if (!dc || (count && !rects)) return ERROR_REGION;
  cairo_region_t *r = cairo_region_create();
  const cairo_matrix_t m = dc->hasBase ? dc->base : cairo_matrix_t{1, 0, 0, 1, 0, 0};
  for (uint32_t i = 0; i < count; ++i) {
    double xs[2] = {double(rects[i].left), double(rects[i].right)}, ys[2] = {double(rects[i].top), double(rects[i].bottom)};
    // Taking the extremes of the corners copes with swapped edges and with a base that mirrors or
    // rotates.
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (double px : xs)
      for (double py : ys) {
        double tx = px, ty = py;
        cairo_matrix_transform_point(&m, &tx, &ty);
        x0 = std::min(x0, tx);
        y0 = std::min(y0, ty);
        x1 = std::max(x1, tx);
        y1 = std::max(y1, ty);
      }
    auto c = [](double v) { return static_cast<int>(std::lround(std::clamp(v, -1e8, 1e8))); };
    // The size comes from the rounded edges, so neighbours still touch: at scale 1.5, spans 0 to 1
    // and 1 to 2 become 0 to 2 and 2 to 3. Rectangles that round to nothing are skipped.
    cairo_rectangle_int_t e{c(x0), c(y0), c(x1) - c(x0), c(y1) - c(y0)};
    if (e.width > 0 && e.height > 0) cairo_region_union_rectangle(r, &e);
  }
  int k = ERROR_REGION;
  if (cairo_region_status(r) == CAIRO_STATUS_SUCCESS) k = CombineInto(*dc, &dc->state.clip, r, mode);
  cairo_region_destroy(r);
  return k;
}

}  // namespace tiv_platform
