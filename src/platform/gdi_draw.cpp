// Lines, shapes, paths and text of the GDI layer, drawn with cairo on the
// selected bitmap without anti-aliasing.
//
// Coordinates follow GDI: logical points go through the context's mapping
// to device points that are rounded to whole pixels; a pixel (x, y) covers
// [x, x + 1) x [y, y + 1). Fills cover the pixels whose centres lie inside;
// one-pixel pens run through pixel centres. Rectangles, ellipses and the
// other box shapes exclude their right and bottom edge.
#include <cairo-ft.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/gdi.h"
#include "platform/gdi_internal.h"

namespace win::gdi {

namespace {

// A COLORREF keeps red in its low byte, so 0x0000FF is pure red. Dividing by 255 maps 0 to 0.0 and
// 255 to 1.0, the range cairo expects.
void SetColour(cairo_t *cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// 8 x 8 hatch tiles, one byte per row, bit 7 the leftmost pixel.
const uint8_t kHatch[6][8] = {
    {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00},  // horizontal
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // forward diagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // backward diagonal
    {0x08, 0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
};

// Reorders a COLORREF into cairo's 32-bit pixel layout, with red in bits 16 to 23: 0x0000FF (red)
// becomes 0xFF0000. The top byte stays 0, so a caller writing ARGB32 pixels must add the alpha
// itself.
uint32_t Xrgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

}  // namespace

// Also runs after Begin has returned false, hence the null tests. It frees a context that Begin
// created in an error state as well, which is why Begin does not destroy cr on that route.
Canvas::~Canvas() {
  if (cr) cairo_destroy(cr);
  if (bitmap && bitmap->surface) cairo_surface_mark_dirty(bitmap->surface);
}

// Prepares a cairo context on the bitmap selected in d, clipped to ClipRegion. False means there
// is nothing to draw on: no bitmap or surface, an empty clip, or a cairo failure. Many callers
// report that as success, since drawing outside the visible area is not an error. Use cr and
// extents only after true.
bool Canvas::Begin(DC &d) {
  dc = &d;
  bitmap = GetAs<Bitmap>(d.bitmap, Kind::Bitmap);
  if (!bitmap || !bitmap->surface) return false;
  cairo_region_t *clip = ClipRegion(d, bitmap->width, bitmap->height);
  if (!clip) return false;
  const int n = cairo_region_num_rectangles(clip);
  if (n == 0) {
    cairo_region_destroy(clip);
    return false;
  }
  // cairo_create returns an error object rather than null, so the status has to be asked for. The
  // failed context stays in cr for the destructor.
  cr = cairo_create(bitmap->surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(clip);
    return false;
  }
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // The rectangles of a region do not overlap, so adding them to one path and clipping once gives
  // exactly the region. cairo_clip also clears the path, so callers start with an empty one.
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(clip, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
  cairo_region_get_extents(clip, &extents);
  cairo_clip(cr);
  cairo_region_destroy(clip);
  return true;
}

// Returns a new region that the caller must destroy, or null on failure. It starts from the whole
// bitmap and cuts it down by the two clip regions, where a null one sets no limit. A 100 x 50
// bitmap with a clip from x = 80 to 200 leaves a region 20 pixels wide.
cairo_region_t *ClipRegion(const DC &d, int width, int height) {
  cairo_rectangle_int_t all{0, 0, width, height};
  cairo_region_t *r = cairo_region_create_rectangle(&all);
  if (cairo_region_status(r) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(r);
    return nullptr;
  }
  if (d.state.clip) cairo_region_intersect(r, d.state.clip);
  if (d.metaClip) cairo_region_intersect(r, d.metaClip);
  // A failed intersection leaves the region in an error state that later calls keep, so one test
  // after both is enough.
  if (cairo_region_status(r) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(r);
    return nullptr;
  }
  return r;
}

// Makes the brush the source of cr; false for a null brush or a bad handle, and the caller then
// skips the fill. The handle is a parameter rather than d.state.brush so that FillRect and FillRgn
// can pass a brush that is not selected. The text and background colours, background mode and
// brush origin still come from d.
bool SetBrushSource(DC &d, cairo_t *cr, HGDIOBJ brushHandle) {
  auto b = GetAs<Brush>(brushHandle, Kind::Brush);
  if (!b || b->style == BS_NULL) return false;
  if (b->style == BS_SOLID) {
    SetColour(cr, b->colour);
    return true;
  }
  cairo_surface_t *tile = nullptr;
  if (b->style == BS_HATCHED && b->hatch <= HS_DIAGCROSS) {
    tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    if (cairo_surface_status(tile) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(tile);
      return false;
    }
    uint32_t *px = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(tile));
    // The stride is in bytes and px counts 32-bit pixels, hence the division by 4.
    const int stride = cairo_image_surface_get_stride(tile) / 4;
    const uint32_t fg = 0xFF000000u | Xrgb(b->colour);
    // In transparent mode the gaps of the hatch get alpha 0, so what was on the bitmap shows
    // through. That is why this tile is ARGB32 while the monochrome one below needs no alpha.
    const uint32_t bg = d.state.bkMode == OPAQUE ? 0xFF000000u | Xrgb(d.state.bkColour) : 0;
    // 0x80 >> x picks the bit for column x, starting from the left. Row 2 of the forward diagonal
    // is 0x20, so only x = 2 takes the brush colour there.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) px[y * stride + x] = (kHatch[b->hatch][y] & (0x80 >> x)) ? fg : bg;
    cairo_surface_mark_dirty(tile);
  } else if (b->monoPattern && b->monoWidth > 0 && b->monoHeight > 0) {
    tile = cairo_image_surface_create(CAIRO_FORMAT_RGB24, b->monoWidth, b->monoHeight);
    if (cairo_surface_status(tile) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(tile);
      return false;
    }
    uint32_t *px = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(tile));
    const int stride = cairo_image_surface_get_stride(tile) / 4;
    // A monochrome pattern has no colours of its own: set cells take the background colour and
    // clear cells the text colour. Both are read at each use, so one brush looks different after
    // the context's colours change. The tile is opaque whatever the background mode is.
    const uint32_t fg = Xrgb(d.state.textColour), bg = Xrgb(d.state.bkColour);
    for (int y = 0; y < b->monoHeight; ++y)
      for (int x = 0; x < b->monoWidth; ++x)
        px[y * stride + x] = b->monoBits[size_t(y) * b->monoWidth + x] ? bg : fg;
    cairo_surface_mark_dirty(tile);
  } else if (b->pattern) {
    // The extra reference balances the destroy below, which would otherwise release the brush's
    // own surface.
    tile = cairo_surface_reference(b->pattern);
  } else {
    // Reached when the hatch index is out of range or the brush has no pattern data; it then fills
    // with its plain colour.
    SetColour(cr, b->colour);
    return true;
  }
  // The pattern takes its own reference to the tile, so ours can be dropped at once.
  cairo_pattern_t *p = cairo_pattern_create_for_surface(tile);
  cairo_surface_destroy(tile);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  cairo_matrix_t m;
  // A pattern matrix maps from the drawing to the tile, so the origin is subtracted. With
  // brushOrg.x = 3, pixel 3 samples tile column 0, and pixel 11 gives 8, which repeats as column 0
  // of an 8-pixel tile.
  cairo_matrix_init_translate(&m, -d.state.brushOrg.x, -d.state.brushOrg.y);
  cairo_pattern_set_matrix(p, &m);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
  return true;
}

// Pen set-up; false for a null pen. `offset` receives the shift that puts an
// odd-width pen through pixel centres.
bool SetPen(DC &d, cairo_t *cr, double *offset) {
  auto p = GetAs<Pen>(d.state.pen, Kind::Pen);
  if (!p || (p->style & PS_STYLE_MASK) == PS_NULL) return false;
  const uint32_t style = p->style & PS_STYLE_MASK;
  // A plain pen wider than 1 counts as geometric too: its width follows the mapping, and its
  // dashes grow with it. Other pens stay one device pixel wide at any scale.
  const bool geometric = (p->style & PS_TYPE_MASK) == PS_GEOMETRIC || (!p->extended && p->width > 1);
  double width = 1;
  if (geometric) {
    const cairo_matrix_t m = DeviceMatrix(d);
    // The root of the determinant's size is the mean scale of the mapping, unaffected by rotation
    // or mirroring. A mapping of 2 across and 8 down gives 4, so a pen of width 3 becomes 12
    // pixels wide.
    const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    width = std::max(1.0, std::round(p->width * scale));
  } else if (p->extended || p->width <= 1) {
    width = 1;
  }
  COLORREF colour = p->colour;
  // These raster operations come down to a change of pen colour: R2_NOTCOPYPEN turns 0x0000FF into
  // 0xFFFF00. R2_NOP does not get this far, since Draw and UsePath test for it before calling.
  switch (d.state.rop2) {
    case R2_BLACK: colour = 0; break;
    case R2_WHITE: colour = 0xFFFFFF; break;
    case R2_NOTCOPYPEN: colour = ~colour & 0xFFFFFF; break;
    default: break;
  }
  SetColour(cr, colour);
  cairo_set_line_width(cr, width);
  // Decides the shift. A pen 3 wide on coordinate 10 is centred on 10.5 and covers 9 to 12, which
  // is three whole pixels. A pen 2 wide is centred on 10 and covers 9 to 11, whole pixels without
  // a shift.
  const int iw = static_cast<int>(width);
  *offset = (iw % 2) ? 0.5 : 0.0;
  cairo_line_cap_t cap = CAIRO_LINE_CAP_ROUND;
  cairo_line_join_t join = CAIRO_LINE_JOIN_ROUND;
  if (p->extended || geometric) {
    switch (p->style & PS_ENDCAP_MASK) {
      case PS_ENDCAP_SQUARE: cap = CAIRO_LINE_CAP_SQUARE; break;
      case PS_ENDCAP_FLAT: cap = CAIRO_LINE_CAP_BUTT; break;
      default: cap = CAIRO_LINE_CAP_ROUND;
    }
    switch (p->style & PS_JOIN_MASK) {
      case PS_JOIN_BEVEL: join = CAIRO_LINE_JOIN_BEVEL; break;
      case PS_JOIN_MITER: join = CAIRO_LINE_JOIN_MITER; break;
      default: join = CAIRO_LINE_JOIN_ROUND;
    }
  }
  // Overrides the caps and joins chosen above: on a one-pixel line a round or square cap would
  // only lengthen the line past its end.
  if (iw <= 1) {
    cap = CAIRO_LINE_CAP_BUTT;
    join = CAIRO_LINE_JOIN_MITER;
  }
  cairo_set_line_cap(cr, cap);
  cairo_set_line_join(cr, join);
  cairo_set_miter_limit(cr, d.state.miterLimit);
  // Sixteen entries match the limit on user styles in ExtCreatePen and the buffer Draw uses to
  // read the dashes back. Raise all three together.
  double dashes[16];
  int n = 0;
  const double unit = geometric ? width : 1.0;
  switch (style) {
    case PS_DASH: dashes[0] = 18; dashes[1] = 6; n = 2; break;
    case PS_DOT: dashes[0] = 3; dashes[1] = 3; n = 2; break;
    case PS_DASHDOT: dashes[0] = 9; dashes[1] = 6; dashes[2] = 3; dashes[3] = 6; n = 4; break;
    case PS_DASHDOTDOT:
      dashes[0] = 9; dashes[1] = 3; dashes[2] = 3; dashes[3] = 3; dashes[4] = 3; dashes[5] = 3; n = 6;
      break;
    case PS_ALTERNATE: dashes[0] = 1; dashes[1] = 1; n = 2; break;
    case PS_USERSTYLE: {
      bool any = false;
      for (size_t i = 0; i < p->userStyle.size() && n < 16; ++i) {
        // width / p->width recovers the scale of the mapping. A pen of width 2 drawn 6 pixels wide
        // has factor 3, so an entry of 4 becomes 12 pixels. The outer max keeps entries from
        // shrinking when the mapping reduces.
        dashes[n++] = p->userStyle[i] * (geometric ? std::max(1.0, width / std::max(1, p->width)) : 1.0);
        if (p->userStyle[i]) any = true;
      }
      // Cairo puts the context in an error state when all dashes are zero, so such a style becomes
      // a solid line with n = 0. An odd list is made even by repeating its last entry: 5, 3, 2
      // becomes 5, 3, 2, 2.
      if (!any || n % 2) n = any && n < 16 ? (dashes[n] = dashes[n - 1], n + 1) : 0;
      break;
    }
    default: break;
  }
  // The built-in patterns are written for a pen 3 units wide and scaled to the real width. With a
  // width of 6, PS_DASH goes from 18 and 6 to 36 and 12. User styles were scaled in their own case
  // above.
  if (style != PS_USERSTYLE && geometric)
    for (int i = 0; i < n; ++i) dashes[i] *= unit / 3.0;
  // With n = 0 this selects a solid line.
  cairo_set_dash(cr, dashes, n, 0);
  if (d.state.bkMode == OPAQUE && n > 0) {
    // Gaps of styled lines show the background colour: the caller strokes
    // twice (RequiresBackgroundStroke).
  }
  return true;
}

}  // namespace win::gdi

namespace win {

using namespace gdi;

namespace {

struct Pt {
  double x, y;
};

// Maps one logical point to whole device pixels. The clamp comes first so that extreme mappings
// give large but bounded values. Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
Pt Device(const cairo_matrix_t &m, double x, double y) {
  cairo_matrix_transform_point(&m, &x, &y);
  auto clampR = [](double v) { return std::round(std::clamp(v, -1e7, 1e7)); };
  return {clampR(x), clampR(y)};
}

// A shape's outline emitted into a cairo context with a shift (0 for fills,
// 0.5 for one-pixel strokes).
using Emit = void (*)(cairo_t *cr, const void *shape, double off);

// Draws a shape: fill (when `fill`) with the brush, then the outline with
// the pen. Inside a path bracket the figures join the path instead.
bool Draw(HDC h, const void *shape, Emit emit, bool fill, bool stroke) {
  // The shared route of the polygon, Bézier and box functions: record into an open path, or else
  // fill and then stroke. The outline comes second so that it lies on top of the fill. The shape
  // is emitted afresh for each because the two use different shifts.
  auto dc = GetDc(h);
  if (!dc) return false;
  // The shift is 0 here because the pen that will draw the path is not known yet; UsePath adds it
  // when stroking. The fill and stroke flags do not matter while recording, nor do the brush and
  // pen now selected.
  if (dc->pathOpen) {
    if (dc->pathRecorder) emit(dc->pathRecorder, shape, 0);
    return true;
  }
  if (dc->state.rop2 == R2_NOP) return true;
  Canvas c;
  if (!c.Begin(*dc)) return true;  // nothing visible
  cairo_set_fill_rule(c.cr, dc->state.polyFillMode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  if (fill && SetBrushSource(*dc, c.cr, dc->state.brush)) {
    cairo_new_path(c.cr);
    emit(c.cr, shape, 0);
    cairo_fill(c.cr);
  }
  double off = 0.5;
  // SetPen replaces off with 0 for pens of even width. A null pen returns false and leaves just
  // the fill.
  if (stroke && SetPen(*dc, c.cr, &off)) {
    cairo_new_path(c.cr);
    emit(c.cr, shape, off);
    if (dc->state.bkMode == OPAQUE) {
      double dashes[16];
      const int n = cairo_get_dash_count(c.cr);
      if (n > 0 && n <= 16) {
        // Gaps of a styled pen show the background colour.
        double offset0;
        cairo_get_dash(c.cr, dashes, &offset0);
        // Strokes in two passes: first a solid line in the background colour, then the dashes over
        // it. The pen's source is referenced first because SetColour makes the context drop it,
        // and stroke_preserve keeps the path for the second pass.
        cairo_pattern_t *src = cairo_pattern_reference(cairo_get_source(c.cr));
        cairo_set_dash(c.cr, nullptr, 0, 0);
        SetColour(c.cr, dc->state.bkColour);
        cairo_stroke_preserve(c.cr);
        cairo_set_source(c.cr, src);
        cairo_pattern_destroy(src);
        cairo_set_dash(c.cr, dashes, n, offset0);
      }
    }
    cairo_stroke(c.cr);
  }
  return true;
}

// ---- shapes ---------------------------------------------------------------------

struct PolyShape {
  // With counts set, the figures lie back to back here: counts of 3 and 4 mean points 0 to 2, then
  // 3 to 6.
  const POINT *points;
  const int *counts;  // null: one figure of `figures` points
  int figures;
  bool closed;
  cairo_matrix_t m;
  bool startAtCurrent;  // the ...To forms begin at the current position
  // In device pixels, unlike points, which still go through m.
  Pt current;
};

// The ...To forms begin at the current position: inside a path bracket they
// go on with the figure under way when it ends there, rather than starting
// a new one (which would leave the figure open and fill nothing).
void StartAtCurrent(cairo_t *cr, double x, double y) {
  // On a fresh canvas there is no current point, so the move always happens. The comparison has a
  // small tolerance instead of asking for exact equality.
  if (cairo_has_current_point(cr)) {
    double cx, cy;
    cairo_get_current_point(cr, &cx, &cy);
    if (std::fabs(cx - x) < 1e-6 && std::fabs(cy - y) < 1e-6) return;
  }
  cairo_move_to(cr, x, y);
}

void EmitPoly(cairo_t *cr, const void *s, double off) {
  const PolyShape &p = *static_cast<const PolyShape *>(s);
  const POINT *pts = p.points;
  const int figures = p.counts ? p.figures : 1;
  for (int f = 0; f < figures; ++f) {
    // Without counts, figures holds the number of points, not of figures. LineTo passes 1: a
    // single point, joined to the current position.
    const int n = p.counts ? p.counts[f] : p.figures;
    if (n <= 0) continue;
    int i = 0;
    // Here i stays 0, because the first point is already the end of a line. In the other branch
    // the first point is the start, and lines begin with the second.
    if (p.startAtCurrent) {
      StartAtCurrent(cr, p.current.x + off, p.current.y + off);
    } else {
      const Pt a = Device(p.m, pts[0].x, pts[0].y);
      cairo_move_to(cr, a.x + off, a.y + off);
      i = 1;
    }
    for (; i < n; ++i) {
      const Pt a = Device(p.m, pts[i].x, pts[i].y);
      cairo_line_to(cr, a.x + off, a.y + off);
    }
    if (p.closed) cairo_close_path(cr);
    pts += n;
  }
}

struct BezierShape {
  const POINT *points;
  uint32_t count;
  cairo_matrix_t m;
  bool startAtCurrent;
  Pt current;
};

// Cubic curves in which each one starts where the last ended. Seven points without a start at the
// current position make one starting point and two curves; six points with it also make two.
void EmitBezier(cairo_t *cr, const void *s, double off) {
  const BezierShape &b = *static_cast<const BezierShape *>(s);
  uint32_t i = 0;
  if (b.startAtCurrent) {
    StartAtCurrent(cr, b.current.x + off, b.current.y + off);
  } else {
    const Pt a = Device(b.m, b.points[0].x, b.points[0].y);
    cairo_move_to(cr, a.x + off, a.y + off);
    i = 1;
  }
  // The test needs three whole points, so a left-over one or two would be ignored rather than read
  // past the end.
  for (; i + 3 <= b.count; i += 3) {
    const Pt p1 = Device(b.m, b.points[i].x, b.points[i].y);
    const Pt p2 = Device(b.m, b.points[i + 1].x, b.points[i + 1].y);
    const Pt p3 = Device(b.m, b.points[i + 2].x, b.points[i + 2].y);
    cairo_curve_to(cr, p1.x + off, p1.y + off, p2.x + off, p2.y + off, p3.x + off, p3.y + off);
  }
}

// Rect, Round and Ellipse are closed outlines made from the box alone, plus rw and rh for Round.
// The other four also use a1, a2 and clockwise and share ArcPath, differing in how they start and
// whether they close.
enum class BoxKind { Rect, Round, Ellipse, Arc, Chord, Pie, ArcTo };

struct BoxShape {
  BoxKind kind;
  double l, t, r, b;   // device box, right and bottom excluded already
  double rw, rh;       // rounded corners (device)
  // Angles on the unit circle before it is stretched to the ellipse, not angles measured on the
  // ellipse itself.
  double a1, a2;       // arc angles (device, radians)
  bool clockwise;      // on the device
  bool continueFromCurrent;
  Pt current;
};

// Adds part of an ellipse by drawing on a unit circle under a scaled matrix. Cairo transforms
// points as they are added, so restoring the matrix afterwards keeps the arc's shape and leaves
// the pen unstretched. The 1e-6 minimum is there because a scale of zero would put the context in
// an error state.
void ArcPath(cairo_t *cr, const BoxShape &s, double off) {
  const double cx = (s.l + s.r) / 2 + off, cy = (s.t + s.b) / 2 + off;
  const double rx = std::max((s.r - s.l) / 2, 1e-6), ry = std::max((s.b - s.t) / 2, 1e-6);
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  double a2 = s.a2;
  // With y pointing down, growing angles run clockwise on the device. For a1 = 0 and a2 = -π/2 the
  // clockwise case raises a2 to 3π/2 and draws 270 degrees; the other draws 90. Equal angles give
  // a whole turn either way, which AngleArc relies on for full circles.
  if (s.clockwise) {
    while (a2 <= s.a1) a2 += 2 * M_PI;
    cairo_arc(cr, 0, 0, 1, s.a1, a2);
  } else {
    while (a2 >= s.a1) a2 -= 2 * M_PI;
    cairo_arc_negative(cr, 0, 0, 1, s.a1, a2);
  }
  cairo_restore(cr);
}

void EmitBox(cairo_t *cr, const void *v, double off) {
  const BoxShape &s = *static_cast<const BoxShape *>(v);
  switch (s.kind) {
    case BoxKind::Rect:
      cairo_move_to(cr, s.l + off, s.t + off);
      cairo_line_to(cr, s.r + off, s.t + off);
      cairo_line_to(cr, s.r + off, s.b + off);
      cairo_line_to(cr, s.l + off, s.b + off);
      cairo_close_path(cr);
      break;
    case BoxKind::Round: {
      // rw and rh are full corner ellipse sizes, so half is the radius, held to half the box. In a
      // box 20 wide, rw = 50 gives rx = 10, not 25, and neighbouring corners meet without
      // crossing.
      const double rx = std::min(s.rw / 2, (s.r - s.l) / 2), ry = std::min(s.rh / 2, (s.b - s.t) / 2);
      // No corner to draw, so the shape is emitted as a plain rectangle. This also keeps a zero
      // scale out of the corner code.
      if (rx <= 0 || ry <= 0) {
        BoxShape r = s;
        r.kind = BoxKind::Rect;
        EmitBox(cr, &r, off);
        break;
      }
      const double l = s.l + off, t = s.t + off, r = s.r + off, b = s.b + off;
      // Without a new sub-path cairo would draw a line from the end of an earlier figure to the
      // first corner, which can happen inside a path bracket.
      cairo_new_sub_path(cr);
      // Adds a quarter turn clockwise from a0. The calls go round from the top right corner, and
      // cairo joins each arc to the previous one with a straight line, which forms the sides.
      auto corner = [&](double cx, double cy, double a0) {
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc(cr, 0, 0, 1, a0, a0 + M_PI / 2);
        cairo_restore(cr);
      };
      corner(r - rx, t + ry, -M_PI / 2);
      corner(r - rx, b - ry, 0);
      corner(l + rx, b - ry, M_PI / 2);
      corner(l + rx, t + ry, M_PI);
      cairo_close_path(cr);
      break;
    }
    case BoxKind::Ellipse: {
      const double cx = (s.l + s.r) / 2 + off, cy = (s.t + s.b) / 2 + off;
      const double rx = std::max((s.r - s.l) / 2, 1e-6), ry = std::max((s.b - s.t) / 2, 1e-6);
      cairo_new_sub_path(cr);
      cairo_save(cr);
      cairo_translate(cr, cx, cy);
      cairo_scale(cr, rx, ry);
      cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
      cairo_restore(cr);
      cairo_close_path(cr);
      break;
    }
    case BoxKind::Arc:
      cairo_new_sub_path(cr);
      ArcPath(cr, s, off);
      break;
    case BoxKind::ArcTo:
      if (s.continueFromCurrent) cairo_move_to(cr, s.current.x + off, s.current.y + off);
      ArcPath(cr, s, off);  // cairo joins the arc's start to the current point
      break;
    case BoxKind::Chord:
      cairo_new_sub_path(cr);
      ArcPath(cr, s, off);
      cairo_close_path(cr);
      break;
    case BoxKind::Pie:
      // Starting at the centre lets cairo draw the first radius as the join to the arc; closing
      // the path draws the second one back.
      cairo_move_to(cr, (s.l + s.r) / 2 + off, (s.t + s.b) / 2 + off);
      ArcPath(cr, s, off);
      cairo_close_path(cr);
      break;
  }
}

// The device box of a logical box: corners through the mapping, ordered,
// with the right and bottom edge excluded.
void DeviceBox(const DC &dc, int l, int t, int r, int b, BoxShape *s) {
  // Taking minimum and maximum keeps the box ordered under mirrored mappings. Unscaled, 10 to 30
  // gives l = 10 and r = 29. A one-pixel pen then runs from 10.5 to 29.5 and touches pixels 10 to
  // 29, while the fill covers 10 to 28 and leaves the last column to the outline.
  const cairo_matrix_t m = DeviceMatrix(dc);
  const Pt a = Device(m, l, t), c = Device(m, r, b);
  s->l = std::min(a.x, c.x);
  s->r = std::max(a.x, c.x) - 1;
  s->t = std::min(a.y, c.y);
  s->b = std::max(a.y, c.y) - 1;
  // An empty box would come out reversed after the subtraction: 10 to 10 gives r = 9. It is
  // collapsed to a single point instead.
  if (s->r < s->l) s->r = s->l;
  if (s->b < s->t) s->b = s->t;
}

// Common code of Arc, ArcTo, Chord and Pie. The two extra points need not lie on the ellipse; just
// their direction from the centre counts.
bool ArcShape(HDC h, BoxKind kind, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  auto dc = GetDc(h);
  if (!dc) return false;
  BoxShape s{};
  s.kind = kind;
  DeviceBox(*dc, l, t, r, b, &s);
  const cairo_matrix_t m = DeviceMatrix(*dc);
  const Pt ps = Device(m, xs, ys), pe = Device(m, xe, ye);
  const double cx = (s.l + s.r) / 2, cy = (s.t + s.b) / 2;
  const double rx = std::max((s.r - s.l) / 2, 1e-6), ry = std::max((s.b - s.t) / 2, 1e-6);
  // Dividing by the radii undoes the stretching, so the angles fit ArcPath's unit circle. With
  // radii 20 and 10, a point 20 right and 10 below the centre gives atan2(1, 1), 45 degrees.
  s.a1 = std::atan2((ps.y - cy) / ry, (ps.x - cx) / rx);
  s.a2 = std::atan2((pe.y - cy) / ry, (pe.x - cx) / rx);
  bool ccw = dc->state.arcDirection == AD_COUNTERCLOCKWISE;
  // A negative determinant means that the mapping mirrors. In advanced mode the arc direction is a
  // logical one, so it is turned round for the device.
  if (m.xx * m.yy - m.xy * m.yx < 0 && dc->state.graphicsMode == GM_ADVANCED) ccw = !ccw;
  s.clockwise = !ccw;
  if (kind == BoxKind::ArcTo) {
    s.continueFromCurrent = true;
    // Rounded just as BeginPath rounds its starting point, so both give the same device pixel.
    s.current = {std::round(dc->state.currentX), std::round(dc->state.currentY)};
  }
  const bool filled = kind == BoxKind::Chord || kind == BoxKind::Pie;
  if (!Draw(h, &s, EmitBox, filled, true)) return false;
  if (kind == BoxKind::ArcTo) {
    // The new position is the arc's end on the ellipse, not the point passed in. It is also moved
    // while a path is being recorded, since Draw returns true there.
    const double ex = cx + rx * std::cos(s.a2), ey = cy + ry * std::sin(s.a2);
    cairo_matrix_t inv = m;
    // The position is kept twice, as a logical point and in device pixels. If the mapping cannot
    // be inverted, the logical one keeps its old value and just the device one moves.
    if (cairo_matrix_invert(&inv) == CAIRO_STATUS_SUCCESS) {
      double lx = ex, ly = ey;
      cairo_matrix_transform_point(&inv, &lx, &ly);
      // The clamp to 2e9 keeps the value within 32 bits before the conversion.
      dc->state.current = {static_cast<int32_t>(std::lround(std::clamp(lx, -2e9, 2e9))),
                           static_cast<int32_t>(std::lround(std::clamp(ly, -2e9, 2e9)))};
    }
    dc->state.currentX = ex;
    dc->state.currentY = ey;
  }
  return true;
}

// Stores the position in logical units and in device pixels together. Later drawing starts from
// the device pair, so setting the logical point alone would leave the next line starting at the
// old place.
void SetCurrent(DC &dc, const POINT &p) {
  dc.state.current = p;
  const cairo_matrix_t m = DeviceMatrix(dc);
  const Pt d = Device(m, p.x, p.y);
  dc.state.currentX = d.x;
  dc.state.currentY = d.y;
}

// Bundles the arguments for EmitPoly. When counts is null, pass the number of points as figures.
// The starting point is read from the context here, so callers must move the current position
// after this call.
bool PolyDraw(HDC h, const POINT *points, const int *counts, int figures, bool closed, bool fill, bool fromCurrent) {
  auto dc = GetDc(h);
  if (!dc) return false;
  PolyShape s{points, counts, figures, closed, DeviceMatrix(*dc), fromCurrent,
              {std::round(dc->state.currentX), std::round(dc->state.currentY)}};
  return Draw(h, &s, EmitPoly, fill, true);
}

}  // namespace

// Shades triangles or rectangles whose corners are indices into v. Indices are tested as the loop
// reaches them, so a bad one returns 0 with the earlier elements already drawn.
int GradientFill(HDC h, const TRIVERTEX *v, uint32_t nv, const void *mesh, uint32_t count, uint32_t mode) {
  auto dc = GetDc(h);
  if (!dc || !v || (count && !mesh) || mode > GRADIENT_FILL_TRIANGLE) return 0;
  Canvas c;
  if (!c.Begin(*dc)) return 1;  // nothing visible
  const cairo_matrix_t m = DeviceMatrix(*dc);
  // Colour channels are 16 bits wide and just the high byte is used: 0xFF00 gives 255 and so 1.0.
  auto stop = [](cairo_pattern_t *p, double at, const TRIVERTEX &t) {
    cairo_pattern_add_color_stop_rgb(p, at, (t.red >> 8) / 255.0, (t.green >> 8) / 255.0, (t.blue >> 8) / 255.0);
  };
  for (uint32_t i = 0; i < count; ++i) {
    cairo_pattern_t *p = nullptr;
    cairo_new_path(c.cr);
    if (mode == GRADIENT_FILL_TRIANGLE) {
      const GRADIENT_TRIANGLE &g = static_cast<const GRADIENT_TRIANGLE *>(mesh)[i];
      // Tested before the pattern is created, so returning here leaves nothing to free.
      if (g.vertex1 >= nv || g.vertex2 >= nv || g.vertex3 >= nv) return 0;
      const TRIVERTEX *corner[3] = {&v[g.vertex1], &v[g.vertex2], &v[g.vertex3]};
      p = cairo_pattern_create_mesh();
      cairo_mesh_pattern_begin_patch(p);
      for (int k = 0; k < 3; ++k) {
        const Pt d = Device(m, corner[k]->x, corner[k]->y);
        if (k == 0)
          cairo_mesh_pattern_move_to(p, d.x, d.y);
        else
          cairo_mesh_pattern_line_to(p, d.x, d.y);
        // The same triangle also becomes the context's path, so the fill decides which pixels are
        // touched and the mesh supplies just their colours.
        k == 0 ? cairo_move_to(c.cr, d.x, d.y) : cairo_line_to(c.cr, d.x, d.y);
      }
      cairo_close_path(c.cr);
      for (int k = 0; k < 3; ++k)
        cairo_mesh_pattern_set_corner_color_rgb(p, k, (corner[k]->red >> 8) / 255.0, (corner[k]->green >> 8) / 255.0,
                                                (corner[k]->blue >> 8) / 255.0);
      cairo_mesh_pattern_end_patch(p);
    } else {
      const GRADIENT_RECT &g = static_cast<const GRADIENT_RECT *>(mesh)[i];
      if (g.upperLeft >= nv || g.lowerRight >= nv) return 0;
      // The two vertices may come in any order. The gradient runs from a to b wherever they lie,
      // while the rectangle below is built from minimum and size, so each colour stays on its own
      // side.
      const TRIVERTEX &a = v[g.upperLeft], &b = v[g.lowerRight];
      const Pt p0 = Device(m, a.x, a.y), p1 = Device(m, b.x, b.y);
      p = mode == GRADIENT_FILL_RECT_H ? cairo_pattern_create_linear(p0.x, 0, p1.x, 0)
                                       : cairo_pattern_create_linear(0, p0.y, 0, p1.y);
      stop(p, 0, a);
      stop(p, 1, b);
      // The rectangle's corners in device pixels (any world transform's
      // rotation is not followed: the shading runs along the device axes).
      cairo_rectangle(c.cr, std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::fabs(p1.x - p0.x), std::fabs(p1.y - p0.y));
    }
    // Errors from the calls above collect in the pattern, so one test here covers them. The
    // pattern is destroyed before either way out.
    const bool ok = cairo_pattern_status(p) == CAIRO_STATUS_SUCCESS;
    if (ok) {
      cairo_set_source(c.cr, p);
      cairo_fill(c.cr);
    }
    cairo_pattern_destroy(p);
    if (!ok) return 0;
  }
  return 1;
}

int LineTo(HDC h, int x, int y) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  const POINT p{x, y};
  PolyDraw(h, &p, nullptr, 1, false, false, true);
  // Must follow the drawing, which starts at the old position. It also happens when nothing was
  // visible or a path is being recorded, so the next LineTo goes on from here.
  SetCurrent(*dc, p);
  return 1;
}

int Polyline(HDC h, const POINT *points, int count) {
  if (!points || count < 2) return 0;
  return PolyDraw(h, points, nullptr, count, false, false, false) ? 1 : 0;
}

int PolylineTo(HDC h, const POINT *points, int count) {
  auto dc = GetDc(h);
  if (!dc || !points || count < 1) return 0;
  PolyDraw(h, points, nullptr, count, false, false, true);
  SetCurrent(*dc, points[count - 1]);
  return 1;
}

int Polygon(HDC h, const POINT *points, int count) {
  if (!points || count < 2) return 0;
  return PolyDraw(h, points, nullptr, count, true, true, false) ? 1 : 0;
}

int PolyPolygon(HDC h, const POINT *points, const int *counts, int polygons) {
  if (!points || !counts || polygons < 1) return 0;
  // All counts are tested before anything is drawn. The figures then go into one path, so the fill
  // mode works across them: in alternate mode a square inside another leaves a hole.
  for (int i = 0; i < polygons; ++i)
    if (counts[i] < 2) return 0;
  return PolyDraw(h, points, counts, polygons, true, true, false) ? 1 : 0;
}

int PolyPolyline(HDC h, const POINT *points, const uint32_t *counts, uint32_t lines) {
  if (!points || !counts || lines < 1) return 0;
  const POINT *p = points;
  for (uint32_t i = 0; i < lines; ++i) {
    // The upper bound keeps the cast to int from turning negative. Lines before a bad count have
    // already been drawn when this returns 0.
    if (counts[i] < 2 || counts[i] > 0x7FFFFFFF) return 0;
    Polyline(h, p, static_cast<int>(counts[i]));
    p += counts[i];
  }
  return 1;
}

int PolyBezier(HDC h, const POINT *points, uint32_t count) {
  auto dc = GetDc(h);
  // One starting point plus three for each curve: 4, 7, 10 and so on.
  if (!dc || !points || count < 4 || (count - 1) % 3) return 0;
  BezierShape s{points, count, DeviceMatrix(*dc), false, {0, 0}};
  return Draw(h, &s, EmitBezier, false, true) ? 1 : 0;
}

int PolyBezierTo(HDC h, const POINT *points, uint32_t count) {
  auto dc = GetDc(h);
  // The current position is the starting point, so the count is a plain multiple of three.
  if (!dc || !points || count < 3 || count % 3) return 0;
  BezierShape s{points, count, DeviceMatrix(*dc), true,
                {std::round(dc->state.currentX), std::round(dc->state.currentY)}};
  Draw(h, &s, EmitBezier, false, true);
  SetCurrent(*dc, points[count - 1]);
  return 1;
}

int Rectangle(HDC h, int l, int t, int r, int b) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  BoxShape s{};
  s.kind = BoxKind::Rect;
  DeviceBox(*dc, l, t, r, b, &s);
  return Draw(h, &s, EmitBox, true, true) ? 1 : 0;
}

int RoundRect(HDC h, int l, int t, int r, int b, int w, int hh) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  BoxShape s{};
  s.kind = BoxKind::Round;
  DeviceBox(*dc, l, t, r, b, &s);
  const cairo_matrix_t m = DeviceMatrix(*dc);
  double dw = w, dh = hh;
  // transform_distance leaves out the mapping's translation, which must not affect a size. The
  // absolute values below take care of mirrored axes.
  cairo_matrix_transform_distance(&m, &dw, &dh);
  s.rw = std::fabs(dw);
  s.rh = std::fabs(dh);
  return Draw(h, &s, EmitBox, true, true) ? 1 : 0;
}

int Ellipse(HDC h, int l, int t, int r, int b) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  BoxShape s{};
  s.kind = BoxKind::Ellipse;
  DeviceBox(*dc, l, t, r, b, &s);
  return Draw(h, &s, EmitBox, true, true) ? 1 : 0;
}

int Arc(HDC h, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  return ArcShape(h, BoxKind::Arc, l, t, r, b, xs, ys, xe, ye) ? 1 : 0;
}
int ArcTo(HDC h, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  return ArcShape(h, BoxKind::ArcTo, l, t, r, b, xs, ys, xe, ye) ? 1 : 0;
}
int Chord(HDC h, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  return ArcShape(h, BoxKind::Chord, l, t, r, b, xs, ys, xe, ye) ? 1 : 0;
}
int Pie(HDC h, int l, int t, int r, int b, int xs, int ys, int xe, int ye) {
  return ArcShape(h, BoxKind::Pie, l, t, r, b, xs, ys, xe, ye) ? 1 : 0;
}

// Draws through ArcTo, so a line joins the current position to the arc's start and the position
// ends at the arc's end. Angles are in degrees and run counter-clockwise, hence the minus for y:
// radius 100 at 90 degrees starts at (x, y - 100).
int AngleArc(HDC h, int x, int y, uint32_t radius, float start, float sweep) {
  auto dc = GetDc(h);
  if (!dc || radius > 0x7FFFFFF || !std::isfinite(start) || !std::isfinite(sweep)) return 0;
  const double a1 = start * M_PI / 180, a2 = (start + sweep) * M_PI / 180;
  const int r = static_cast<int>(radius);
  const int xs = x + static_cast<int>(std::lround(r * std::cos(a1)));
  const int ys = y - static_cast<int>(std::lround(r * std::sin(a1)));
  const int xe = x + static_cast<int>(std::lround(r * std::cos(a2)));
  const int ye = y - static_cast<int>(std::lround(r * std::sin(a2)));
  // ArcShape reads the direction from the context, so it is set for this one call and put back
  // afterwards.
  const int old = dc->state.arcDirection;
  dc->state.arcDirection = sweep >= 0 ? AD_COUNTERCLOCKWISE : AD_CLOCKWISE;
  // The extra 1 makes up for the excluded edge: for x = 50 and r = 10, unscaled, the box 40 to 61
  // becomes 40 to 60, centred on 50. From 360 degrees on, start and end are the same point, which
  // ArcPath turns into a full circle.
  const int ok = (std::fabs(sweep) >= 360) ? ArcTo(h, x - r, y - r, x + r + 1, y + r + 1, xs, ys, xs, ys)
                                            : ArcTo(h, x - r, y - r, x + r + 1, y + r + 1, xs, ys, xe, ye);
  dc->state.arcDirection = old;
  return ok;
}

// Fills one device pixel whatever the scale of the mapping. The result is the colour asked for,
// not one read back from the bitmap; with no visible area it is CLR_INVALID.
COLORREF SetPixel(HDC h, int x, int y, COLORREF colour) {
  auto dc = GetDc(h);
  if (!dc) return CLR_INVALID;
  Canvas c;
  if (!c.Begin(*dc)) return CLR_INVALID;
  const Pt p = Device(DeviceMatrix(*dc), x, y);
  SetColour(c.cr, colour);
  cairo_rectangle(c.cr, p.x, p.y, 1, 1);
  cairo_fill(c.cr);
  return colour & 0xFFFFFF;
}

int FillRect(HDC h, const RECT *rect, HBRUSH brush) {
  auto dc = GetDc(h);
  if (!dc || !rect) return 0;
  Canvas c;
  if (!c.Begin(*dc)) return 1;
  if (!SetBrushSource(*dc, c.cr, brush)) return 0;
  const cairo_matrix_t m = DeviceMatrix(*dc);
  const Pt a = Device(m, rect->left, rect->top), b = Device(m, rect->right, rect->bottom);
  // No pen is involved, so unlike DeviceBox nothing is subtracted: 0 to 10 fills pixels 0 to 9.
  // Reversed rectangles are put in order by the minimum and the absolute size.
  cairo_rectangle(c.cr, std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y));
  cairo_fill(c.cr);
  return 1;
}

namespace {
// Region rectangles are used as device pixels, without the context's mapping. With invert set, the
// brush is not looked at.
bool RegionPaint(HDC h, HRGN region, HGDIOBJ brush, bool invert) {
  auto dc = GetDc(h);
  auto r = GetAs<Region>(region, Kind::Region);
  if (!dc || !r) return false;
  Canvas c;
  if (!c.Begin(*dc)) return true;
  if (invert) {
    // The difference with white is 1 minus the old value in each channel, so 0x30 becomes 0xCF,
    // and a second call restores the pixels.
    cairo_set_operator(c.cr, CAIRO_OPERATOR_DIFFERENCE);
    cairo_set_source_rgb(c.cr, 1, 1, 1);
  } else if (!SetBrushSource(*dc, c.cr, brush)) {
    return false;
  }
  const int n = cairo_region_num_rectangles(r->region);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t e;
    cairo_region_get_rectangle(r->region, i, &e);
    cairo_rectangle(c.cr, e.x, e.y, e.width, e.height);
  }
  cairo_fill(c.cr);
  return true;
}
}  // namespace

int FillRgn(HDC h, HRGN region, HBRUSH brush) { return RegionPaint(h, region, brush, false) ? 1 : 0; }
int PaintRgn(HDC h, HRGN region) {
  auto dc = GetDc(h);
  return dc && RegionPaint(h, region, dc->state.brush, false) ? 1 : 0;
}
int InvertRgn(HDC h, HRGN region) { return RegionPaint(h, region, 0, true) ? 1 : 0; }

int FrameRgn(HDC h, HRGN region, HBRUSH brush, int width, int height) {
  auto r = GetAs<Region>(region, Kind::Region);
  if (!r || width < 0 || height < 0) return 0;
  // The frame: the region minus the region shrunk by the widths.
  cairo_region_t *inner = cairo_region_copy(r->region);
  // This first copy is there for the loops to destroy; they release the old copy before making the
  // next.
  cairo_region_t *shifted = cairo_region_copy(r->region);
  // A pixel stays in inner if the pixels at this distance on both sides are in the region as well.
  // For 0 to 10 with width 2 the copies are -2 to 8 and 2 to 12, so inner is 2 to 8 and the frame
  // is 0 to 2 and 8 to 10.
  for (int dx : {-width, width}) {
    cairo_region_destroy(shifted);
    shifted = cairo_region_copy(r->region);
    cairo_region_translate(shifted, dx, 0);
    cairo_region_intersect(inner, shifted);
  }
  for (int dy : {-height, height}) {
    cairo_region_destroy(shifted);
    shifted = cairo_region_copy(r->region);
    cairo_region_translate(shifted, 0, dy);
    cairo_region_intersect(inner, shifted);
  }
  cairo_region_destroy(shifted);
  cairo_region_t *frame = cairo_region_copy(r->region);
  cairo_region_subtract(frame, inner);
  cairo_region_destroy(inner);
  int ok = 0;
  try {
    // FillRgn takes a handle, so the frame is wrapped in a temporary object for the call. Clearing
    // frame hands its ownership to tmp; the destroy at the end then applies just when creating the
    // object threw.
    auto tmp = std::make_shared<Region>();
    tmp->region = frame;
    frame = nullptr;
    const HRGN t = Insert(tmp);
    if (t) {
      ok = FillRgn(h, t, brush);
      DeleteObject(t);
    }
  } catch (const std::bad_alloc &) {
  }
  if (frame) cairo_region_destroy(frame);
  return ok;
}

// ---- paths ----------------------------------------------------------------------------

int BeginPath(HDC h) {
  // Starts a path bracket and drops any path kept from before. While pathOpen is set, Draw records
  // into pathRecorder. EndPath turns the recording into path and sets pathValid, and filling,
  // stroking or clipping then uses the path up.
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (dc->path) {
    cairo_path_destroy(dc->path);
    dc->path = nullptr;
  }
  dc->pathValid = false;
  if (!dc->pathSurface) {
    // Nothing is painted on this surface. It exists because a cairo context needs a target, and it
    // is kept for later brackets and for FlattenPath.
    dc->pathSurface = cairo_image_surface_create(CAIRO_FORMAT_A1, 1, 1);
    if (cairo_surface_status(dc->pathSurface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(dc->pathSurface);
      dc->pathSurface = nullptr;
      return 0;
    }
  }
  if (dc->pathRecorder) cairo_destroy(dc->pathRecorder);
  dc->pathRecorder = cairo_create(dc->pathSurface);
  if (cairo_status(dc->pathRecorder) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(dc->pathRecorder);
    dc->pathRecorder = nullptr;
    return 0;
  }
  // Gives the recording a current point at the context's position, so a first LineTo finds it
  // through StartAtCurrent and goes on without another move.
  cairo_move_to(dc->pathRecorder, std::round(dc->state.currentX), std::round(dc->state.currentY));
  dc->pathOpen = true;
  return 1;
}

int EndPath(HDC h) {
  auto dc = GetDc(h);
  if (!dc || !dc->pathOpen || !dc->pathRecorder) return 0;
  // The copy has to be made before the recorder is destroyed. Cairo reports a failure in the
  // status of the returned path, which is why pathValid is kept apart from the pointer.
  dc->path = cairo_copy_path(dc->pathRecorder);
  cairo_destroy(dc->pathRecorder);
  dc->pathRecorder = nullptr;
  dc->pathOpen = false;
  dc->pathValid = dc->path && dc->path->status == CAIRO_STATUS_SUCCESS;
  return dc->pathValid ? 1 : 0;
}

int CloseFigure(HDC h) {
  auto dc = GetDc(h);
  if (!dc || !dc->pathOpen || !dc->pathRecorder) return 0;
  // Ends the recorded figure but leaves the context's current position alone. A LineTo that
  // follows from somewhere other than the figure's start therefore begins a new figure.
  cairo_close_path(dc->pathRecorder);
  return 1;
}

// Works in any state, whether a bracket is open, a finished path is waiting or there is neither,
// and returns the context to having no path.
int AbortPath(HDC h) {
  auto dc = GetDc(h);
  if (!dc) return 0;
  if (dc->pathRecorder) cairo_destroy(dc->pathRecorder);
  dc->pathRecorder = nullptr;
  if (dc->path) cairo_path_destroy(dc->path);
  dc->path = nullptr;
  dc->pathOpen = dc->pathValid = false;
  return 1;
}

namespace {

// Needs a finished path and uses it up: the path is also released when nothing was visible or the
// raster operation is R2_NOP, so a second call returns false.
bool UsePath(HDC h, bool fill, bool stroke) {
  auto dc = GetDc(h);
  if (!dc || dc->pathOpen || !dc->pathValid || !dc->path) return false;
  if (dc->state.rop2 != R2_NOP) {
    Canvas c;
    if (c.Begin(*dc)) {
      cairo_set_fill_rule(c.cr,
                          dc->state.polyFillMode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
      if (fill && SetBrushSource(*dc, c.cr, dc->state.brush)) {
        cairo_new_path(c.cr);
        cairo_append_path(c.cr, dc->path);
        cairo_fill(c.cr);
      }
      double off = 0.5;
      if (stroke && SetPen(*dc, c.cr, &off)) {
        cairo_new_path(c.cr);
        // The path was recorded without a pen shift, so the translation adds it now. Points are
        // transformed when they are appended, so the matrix can be reset before the stroke.
        cairo_translate(c.cr, off, off);
        cairo_append_path(c.cr, dc->path);
        cairo_identity_matrix(c.cr);
        cairo_stroke(c.cr);
      }
    }
  }
  cairo_path_destroy(dc->path);
  dc->path = nullptr;
  dc->pathValid = false;
  return true;
}

}  // namespace

int FillPath(HDC h) { return UsePath(h, true, false) ? 1 : 0; }
int StrokePath(HDC h) { return UsePath(h, false, true) ? 1 : 0; }
int StrokeAndFillPath(HDC h) { return UsePath(h, true, true) ? 1 : 0; }

int FlattenPath(HDC h) {
  auto dc = GetDc(h);
  if (!dc || !dc->pathValid || !dc->path || !dc->pathSurface) return 0;
  cairo_t *cr = cairo_create(dc->pathSurface);
  cairo_append_path(cr, dc->path);
  // Replaces the curves with short straight lines. The old path is released after this has
  // succeeded, so a failure leaves it usable.
  cairo_path_t *flat = cairo_copy_path_flat(cr);
  cairo_destroy(cr);
  if (!flat || flat->status != CAIRO_STATUS_SUCCESS) {
    if (flat) cairo_path_destroy(flat);
    return 0;
  }
  cairo_path_destroy(dc->path);
  dc->path = flat;
  return 1;
}

int WidenPath(HDC h) {
  // The outline of the stroke is not built; the path stays as it is and
  // filling it afterwards covers its inside.
  auto dc = GetDc(h);
  return dc && dc->pathValid ? 1 : 0;
}

// Combines the inside of the path with the clip region as mode says. Once the first tests have
// passed, the path is used up, whether or not the clipping succeeds.
int SelectClipPath(HDC h, int mode) {
  auto dc = GetDc(h);
  if (!dc || dc->pathOpen || !dc->pathValid || !dc->path) return 0;
  auto bm = GetAs<Bitmap>(dc->bitmap, Kind::Bitmap);
  const int w = bm ? bm->width : kScreenWidth, hgt = bm ? bm->height : kScreenHeight;
  // The path's inside as a region of whole pixels: rasterised, then runs.
  cairo_surface_t *mask = cairo_image_surface_create(CAIRO_FORMAT_A8, std::max(w, 1), std::max(hgt, 1));
  int result = 0;
  if (cairo_surface_status(mask) == CAIRO_STATUS_SUCCESS) {
    cairo_t *cr = cairo_create(mask);
    // Without anti-aliasing a mask byte is either 0 or fully set, so testing for non-zero below
    // follows the same pixels a fill would cover.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr, dc->state.polyFillMode == WINDING ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_append_path(cr, dc->path);
    cairo_fill(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the memory before the bytes are read directly.
    cairo_surface_flush(mask);
    const uint8_t *px = cairo_image_surface_get_data(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    cairo_region_t *region = cairo_region_create();
    for (int y = 0; y < hgt; ++y) {
      const uint8_t *row = px + size_t(y) * stride;
      int x = 0;
      // Each pass skips empty pixels and then measures a run. A row of 0 0 255 255 255 0 gives x0
      // = 2 and x = 5, so a rectangle 3 wide. Blank pixels at the end leave x equal to x0 and add
      // nothing.
      while (x < w) {
        while (x < w && !row[x]) ++x;
        const int x0 = x;
        while (x < w && row[x]) ++x;
        if (x > x0) {
          cairo_rectangle_int_t r{x0, y, x - x0, 1};
          cairo_region_union_rectangle(region, &r);
        }
      }
    }
    if (cairo_region_status(region) == CAIRO_STATUS_SUCCESS) {
      try {
        auto tmp = std::make_shared<Region>();
        // Ownership moves to tmp and the pointer is cleared, so the destroy further down does not
        // release the region twice.
        tmp->region = region;
        region = nullptr;
        const HRGN t = Insert(tmp);
        if (t) {
          result = ExtSelectClipRgn(h, t, mode) != ERROR_REGION ? 1 : 0;
          DeleteObject(t);
        }
      } catch (const std::bad_alloc &) {
      }
    }
    if (region) cairo_region_destroy(region);
  }
  cairo_surface_destroy(mask);
  cairo_path_destroy(dc->path);
  dc->path = nullptr;
  dc->pathValid = false;
  return result;
}

HPEN ExtCreatePen(uint32_t style, uint32_t width, const LOGBRUSH *brush, uint32_t styleCount, const uint32_t *styles) {
  if (!brush || (style & PS_STYLE_MASK) > PS_ALTERNATE) return 0;
  // A user style needs 1 to 16 entries; SetPen copies them into an array of 16.
  if ((style & PS_STYLE_MASK) == PS_USERSTYLE && (styleCount == 0 || styleCount > 16 || !styles)) return 0;
  // A cosmetic pen is one device pixel wide, whatever width was asked for.
  if ((style & PS_TYPE_MASK) == PS_COSMETIC && width != 1) width = 1;
  try {
    auto p = std::make_shared<Pen>();
    p->extended = true;
    p->style = style;
    p->width = width > 0x7FFFFFF ? 0x7FFFFFF : static_cast<int>(width);
    p->colour = brush->lbColor & 0xFFFFFF;
    p->brushStyle = brush->lbStyle;
    p->hatch = static_cast<uint32_t>(brush->lbHatch);
    // A null brush makes a null pen, for which SetPen returns false and nothing is stroked.
    if (brush->lbStyle == BS_NULL) p->style = (style & ~PS_STYLE_MASK) | PS_NULL;
    if ((style & PS_STYLE_MASK) == PS_USERSTYLE) p->userStyle.assign(styles, styles + styleCount);
    return Insert(p);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

// ---- text -----------------------------------------------------------------------------

namespace {

// Appends one code point as one to four bytes. 0x20AC takes the three-byte branch and gives E2 82
// AC.
void Utf8(uint32_t u, std::string &out) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace

// Works in device pixels: find the glyphs and their advances, place the baseline by the alignment,
// then paint background, glyphs and lines, and last move the current position if asked.
int ExtTextOutW(HDC h, int x, int y, uint32_t options, const RECT *rect, const uint16_t *text, uint32_t count,
                const int *dx) {
  auto dc = GetDc(h);
  if (!dc || (count > 0 && !text) || count > 0x100000) return 0;
  auto font = GetAs<Font>(dc->state.font, Kind::Font);
  if (!font) return 0;
  try {
    const cairo_matrix_t m = DeviceMatrix(*dc);
    const double vs = VerticalScale(*dc), hs = HorizontalScale(*dc);
    const LOGFONTA &lf = font->logFont;
    const double em = EmPixels(*font, lf.lfHeight * vs);
    FontPixelMetrics px;
    const bool haveFace = FontMetricsAt(*font, em, &px);
    double widthFactor = 1;
    // The width factor stretches the font to the requested average width: a wanted width of 8
    // pixels over a natural 6.4 gives 1.25. An lfWidth of 0 keeps the natural width.
    if (lf.lfWidth != 0 && haveFace && px.aveCharWidth > 0) widthFactor = std::fabs(lf.lfWidth) * hs / px.aveCharWidth;
    // lfEscapement is in tenths of a degree, counter-clockwise. 900 gives ux = 0 and uy = -1, so
    // the text runs up the device, and v = (1, 0) puts the descent on its right.
    double angle = lf.lfEscapement / 10.0 * M_PI / 180.0;
    // The escapement turns the baseline on the device; text stays upright
    // on a mirrored vertical axis.
    const double ux = std::cos(angle), uy = -std::sin(angle);  // baseline direction on the device
    const double vx = -uy, vy = ux;                              // toward the descent

    POINT ref{x, y};
    // In this mode x and y are ignored and the text starts at the current position.
    if (dc->state.textAlign & TA_UPDATECP) ref = dc->state.current;
    const Pt origin = Device(m, ref.x, ref.y);

    Canvas c;
    // An invisible canvas does not end the call, because the advances are still needed to move the
    // current position for TA_UPDATECP.
    const bool visible = c.Begin(*dc);
    cairo_scaled_font_t *sf = haveFace ? ScaledFont(*font, em, widthFactor, angle) : nullptr;

    // Glyphs and their advances along the baseline (device pixels).
    std::vector<cairo_glyph_t> glyphs;
    std::vector<double> advance(count, 0.0);
    if (sf && count > 0) {
      if (options & ETO_GLYPH_INDEX) {
        glyphs.resize(count);
        // The text already holds glyph numbers, so no character lookup is done.
        for (uint32_t i = 0; i < count; ++i) glyphs[i] = {text[i], 0, 0};
      } else {
        std::string utf8;
        std::vector<uint32_t> chars;
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t u = text[i];
          if (u >= 0xD800 && u < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
          } else if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;
          }
          Utf8(u, utf8);
          chars.push_back(u);
        }
        cairo_glyph_t *g = nullptr;
        int ng = 0;
        // With g null, cairo allocates the glyph array, which must be released with
        // cairo_glyph_free. On failure glyphs stays empty and no characters are drawn.
        if (cairo_scaled_font_text_to_glyphs(sf, 0, 0, utf8.data(), static_cast<int>(utf8.size()), &g, &ng, nullptr,
                                             nullptr, nullptr) == CAIRO_STATUS_SUCCESS) {
          glyphs.assign(g, g + ng);
          cairo_glyph_free(g);
        }
      }
      // Natural advances (hinted, whole pixels along an unrotated baseline).
      for (size_t i = 0; i < glyphs.size() && i < count; ++i) {
        cairo_text_extents_t e;
        cairo_glyph_t one = glyphs[i];
        one.x = one.y = 0;
        cairo_scaled_font_glyph_extents(sf, &one, 1, &e);
        // Each glyph is measured alone at the origin. On a turned baseline the advance has two
        // parts, and hypot gives its length along the baseline: 6 and -8 give 10.
        advance[i] = std::hypot(e.x_advance, e.y_advance);
      }
    }
    // Advances from the record win, converted to device pixels.
    if (dx) {
      // Given distances replace the natural advances, and the extra character spacing is then left
      // out. With ETO_PDY, dx holds pairs, so the caller must supply twice count values.
      const bool pdy = (options & ETO_PDY) != 0;
      for (uint32_t i = 0; i < count; ++i) {
        double ax = pdy ? dx[2 * i] : dx[i];
        double ay = pdy ? dx[2 * i + 1] : 0;
        cairo_matrix_transform_distance(&m, &ax, &ay);
        advance[i] = std::hypot(ax, ay);
      }
    } else if (dc->state.textCharExtra) {
      for (uint32_t i = 0; i < count; ++i) advance[i] += dc->state.textCharExtra * hs;
    }
    double total = 0;
    for (uint32_t i = 0; i < count; ++i) total += advance[i];

    // Reference point to the baseline's start.
    double shift = 0;
    // TA_CENTER contains the bit of TA_RIGHT, so it serves as the mask for all three cases. With a
    // total of 100, right alignment starts 100 pixels before the reference point and centring 50
    // before it.
    switch (dc->state.textAlign & TA_CENTER) {
      case TA_RIGHT: shift = -total; break;
      case TA_CENTER: shift = -total / 2; break;
      default: break;
    }
    double drop = 0;  // from the reference point down to the baseline
    // Finds how far the baseline lies below the reference point: by the ascent when that point is
    // the top of the cell, and by minus the descent, so above it, when it is the bottom.
    switch (dc->state.textAlign & TA_BASELINE) {
      case TA_BASELINE: drop = 0; break;
      case TA_BOTTOM: drop = -px.descent; break;
      default: drop = px.ascent; break;  // TA_TOP
    }
    const double bx = origin.x + ux * shift + vx * drop, by = origin.y + uy * shift + vy * drop;

    if (visible) {
      const cairo_matrix_t ident = {1, 0, 0, 1, 0, 0};
      (void)ident;
      // The opaque rectangle and the clipping rectangle (logical, as given).
      if (rect && (options & (ETO_OPAQUE | ETO_CLIPPED))) {
        const Pt a = Device(m, rect->left, rect->top), b = Device(m, rect->right, rect->bottom);
        const double l = std::min(a.x, b.x), t = std::min(a.y, b.y), w = std::fabs(b.x - a.x), hh = std::fabs(b.y - a.y);
        if (options & ETO_OPAQUE) {
          SetColour(c.cr, dc->state.bkColour);
          cairo_rectangle(c.cr, l, t, w, hh);
          cairo_fill(c.cr);
        }
        // Narrows the canvas clip for all that follows: cell background, glyphs and lines. The
        // canvas ends with this call, so the clip need not be undone.
        if (options & ETO_CLIPPED) {
          cairo_rectangle(c.cr, l, t, w, hh);
          cairo_clip(c.cr);
        }
      }
      // Opaque background behind the text cell.
      if (dc->state.bkMode == OPAQUE && count > 0 && !(options & ETO_OPAQUE && rect)) {
        // Starts one ascent above the baseline and goes round the cell along u and v, so the
        // background turns with the text. It is left out when the opaque rectangle has already
        // been painted.
        const double ax = bx - vx * px.ascent, ay = by - vy * px.ascent;
        cairo_move_to(c.cr, std::round(ax), std::round(ay));
        cairo_rel_line_to(c.cr, ux * total, uy * total);
        cairo_rel_line_to(c.cr, vx * (px.ascent + px.descent), vy * (px.ascent + px.descent));
        cairo_rel_line_to(c.cr, -ux * total, -uy * total);
        cairo_close_path(c.cr);
        SetColour(c.cr, dc->state.bkColour);
        cairo_fill(c.cr);
      }
      if (sf && !glyphs.empty()) {
        // pos keeps its fraction and just the placed glyph is rounded, so errors do not add up:
        // advances of 6.4 place glyphs at 0, 6, 13 and 19.
        double pos = 0;
        for (size_t i = 0; i < glyphs.size(); ++i) {
          glyphs[i].x = std::round(bx + ux * pos);
          glyphs[i].y = std::round(by + uy * pos);
          // There can be more glyphs than characters; the test keeps the index inside advance.
          pos += i < count ? advance[i] : 0;
        }
        cairo_set_scaled_font(c.cr, sf);
        SetColour(c.cr, dc->state.textColour);
        cairo_show_glyphs(c.cr, glyphs.data(), static_cast<int>(glyphs.size()));
      }
      if ((lf.lfUnderline || lf.lfStrikeOut) && count > 0) {
        const double thick = std::max(1.0, std::round(em / 14));
        SetColour(c.cr, dc->state.textColour);
        cairo_set_line_width(c.cr, thick);
        cairo_set_line_cap(c.cr, CAIRO_LINE_CAP_BUTT);
        // Draws along the whole advance at a distance from the baseline, positive toward the
        // descent. The 0.5 in the calls puts a one-pixel line through pixel centres: a descent of
        // 4 underlines at 2.5, and an ascent of 12 strikes out at -3.5.
        auto line = [&](double below) {
          const double sx = bx + vx * below, sy = by + vy * below;
          cairo_move_to(c.cr, sx, sy);
          cairo_line_to(c.cr, sx + ux * total, sy + uy * total);
          cairo_stroke(c.cr);
        };
        if (lf.lfUnderline) line(std::max(1.0, std::round(px.descent / 2)) + 0.5);
        if (lf.lfStrikeOut) line(-std::round(px.ascent / 3) + 0.5);
      }
    }
    if (sf) cairo_scaled_font_destroy(sf);
    if (dc->state.textAlign & TA_UPDATECP) {
      // The current position moves along the baseline by the text's advance.
      cairo_matrix_t inv = m;
      if (cairo_matrix_invert(&inv) == CAIRO_STATUS_SUCCESS) {
        // The shift terms cancel, leaving the reference point plus the total advance. For
        // right-aligned text the position moves back by the total instead, so a following
        // right-aligned call ends where this one began.
        double ex = origin.x + ux * (total + shift) - ux * shift, ey = origin.y + uy * (total + shift) - uy * shift;
        if ((dc->state.textAlign & TA_CENTER) == TA_RIGHT) {
          ex = origin.x - ux * total;
          ey = origin.y - uy * total;
        }
        double lx = ex, ly = ey;
        cairo_matrix_transform_point(&inv, &lx, &ly);
        dc->state.current = {static_cast<int32_t>(std::lround(std::clamp(lx, -2e9, 2e9))),
                             static_cast<int32_t>(std::lround(std::clamp(ly, -2e9, 2e9)))};
        // The device position keeps its fraction; the line, curve and path functions round it when
        // they read it.
        dc->state.currentX = ex;
        dc->state.currentY = ey;
      }
    }
    return 1;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

// Widens each byte to 16 bits and hands over to ExtTextOutW. Bytes 0x80 to 0x9F go through the
// table, so 0x85 reads entry 5 and becomes 0x2026; the others keep their value. With
// ETO_GLYPH_INDEX the bytes are glyph numbers and pass unchanged.
int ExtTextOutA(HDC h, int x, int y, uint32_t options, const RECT *rect, const char *text, uint32_t count,
                const int *dx) {
  if (count > 0 && !text) return 0;
  static const uint16_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  try {
    std::vector<uint16_t> wide(count);
    for (uint32_t i = 0; i < count; ++i) {
      // Where char is signed, 0xE9 would be negative and widen to 0xFFE9, so it is made unsigned
      // first.
      const uint8_t c = static_cast<uint8_t>(text[i]);
      wide[i] = (options & ETO_GLYPH_INDEX) ? c : ((c >= 0x80 && c < 0xA0) ? kC1[c - 0x80] : c);
    }
    return ExtTextOutW(h, x, y, options, rect, wide.data(), count, dx);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int TextOutA(HDC h, int x, int y, const char *text, int count) {
  // Tested before the cast, which would turn a negative count into a huge one.
  if (count < 0) return 0;
  return ExtTextOutA(h, x, y, 0, nullptr, text, static_cast<uint32_t>(count), nullptr);
}

}  // namespace win
