// Objects behind the GDI handles, shared by the gdi_*.cpp files only.
#pragma once
#include <cairo.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gdi.h"

namespace win::gdi {

enum class Kind : uint8_t { DC, Bitmap, Pen, Brush, Font, Palette, Region };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  bool stock = false;
  std::atomic<int> selected{0};  // device contexts it is selected into
};

struct Bitmap : Object {
  Bitmap() : Object(Kind::Bitmap) {}
  ~Bitmap() override;
  int width = 0, height = 0;
  int bitsPixel = 1;  // 1 (monochrome), the screen's 32, or a DIB section's
  cairo_surface_t *surface = nullptr;  // CAIRO_FORMAT_RGB24, top-down; null for 0 x 0
  // DIB section: its header, colour table and bits (in its own format).
  bool dibSection = false;
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> colours;
  void *bits = nullptr;
  uint32_t *Pixels() const { return surface ? reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(surface)) : nullptr; }
  int Stride() const { return surface ? cairo_image_surface_get_stride(surface) / 4 : 0; }
};

struct Pen : Object {
  Pen() : Object(Kind::Pen) {}
  uint32_t style = PS_SOLID;  // style, end cap, join and type bits
  int width = 0;              // logical units for geometric pens
  COLORREF colour = 0;
  bool extended = false;
  std::vector<uint32_t> userStyle;
  uint32_t brushStyle = BS_SOLID;
  uint32_t hatch = 0;
};

struct Brush : Object {
  Brush() : Object(Kind::Brush) {}
  ~Brush() override;
  uint32_t style = BS_SOLID;
  COLORREF colour = 0;
  uint32_t hatch = 0;
  cairo_surface_t *pattern = nullptr;  // BS_DIBPATTERN: the tile (RGB24)
  bool monoPattern = false;            // a 1-bit tile: 0 bits take the text colour, 1 bits the background
  std::vector<uint8_t> monoBits;       // one byte a pixel, top row first: 1 where the bit is set
  int monoWidth = 0, monoHeight = 0;
};

struct FontData;  // gdi_font.cpp
struct Font : Object {
  Font() : Object(Kind::Font) {}
  LOGFONTA logFont{};
  tiv_platform::FontMatch match;
  std::shared_ptr<const FontData> data;  // the matched face; null when nothing is installed
};

struct Palette : Object {
  Palette() : Object(Kind::Palette) {}
  std::vector<PALETTEENTRY> entries;
};

struct Region : Object {
  Region() : Object(Kind::Region) {}
  ~Region() override;
  cairo_region_t *region = nullptr;
};

// The part of a device context's state that SaveDC keeps.
struct DcState {
  HGDIOBJ pen = 0, brush = 0, font = 0, palette = 0;
  int mapMode = 1;  // MM_TEXT
  int graphicsMode = 1;
  POINT windowOrg{0, 0}, viewportOrg{0, 0};
  SIZE windowExt{1, 1}, viewportExt{1, 1};
  XFORM world{1, 0, 0, 1, 0, 0};
  COLORREF bkColour = 0xFFFFFF, textColour = 0;
  int bkMode = 2;  // OPAQUE
  uint32_t textAlign = 0;
  int rop2 = 13;          // R2_COPYPEN
  int polyFillMode = 1;   // ALTERNATE
  int stretchMode = 1;    // BLACKONWHITE
  int arcDirection = 1;   // AD_COUNTERCLOCKWISE
  float miterLimit = 10.0f;
  POINT brushOrg{0, 0};
  POINT current{0, 0};    // logical units
  double currentX = 0, currentY = 0;  // device units of the current position (exact)
  cairo_region_t *clip = nullptr;     // device pixels; null = whole surface
  int textCharExtra = 0;
  int textJustifyExtra = 0, textJustifyBreaks = 0;
};

struct PathSegment;  // gdi_draw.cpp

struct DC : Object {
  DC() : Object(Kind::DC) {}
  ~DC() override;
  bool memory = true;  // false for the screen's window context
  HGDIOBJ bitmap = 0;
  HGDIOBJ ownBitmap = 0;  // a memory context's initial 1 x 1 monochrome bitmap
  DcState state;
  std::vector<DcState> saved;
  // Path bracket: the figures in device units while recording.
  bool pathOpen = false;
  bool pathValid = false;
  cairo_path_t *path = nullptr;   // completed path (device units)
  cairo_t *pathRecorder = nullptr;  // recording target while the bracket is open
  cairo_surface_t *pathSurface = nullptr;
  // Metafile playback's final transform (device units) applied below the
  // context's own mapping; identity outside playback.
  cairo_matrix_t base;
  bool hasBase = false;
  cairo_region_t *metaClip = nullptr;  // playback's clip below the context's own
};

// ---- handle table ------------------------------------------------------------

HGDIOBJ Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Get(HGDIOBJ handle);
template <class T>
std::shared_ptr<T> GetAs(HGDIOBJ handle, Kind kind) {
  std::shared_ptr<Object> o = Get(handle);
  if (!o || o->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(o);
}
std::shared_ptr<DC> GetDc(HDC handle);
// Every live handle (a snapshot).
std::vector<HGDIOBJ> AllHandles();
// A pattern brush's tile from a packed DIB of `size` bytes; null when bad.
cairo_surface_t *PatternTile(const uint8_t *packed, size_t size, uint32_t usage);

// Stock objects are made once, on first use of any of them.
void EnsureStock();

// Font internals (gdi_font.cpp).
bool MatchFont(const LOGFONTA &lf, Font &font);
// Pixel metrics of a font at an em size in device pixels.
struct FontPixelMetrics {
  double ascent = 0, descent = 0, internalLeading = 0, externalLeading = 0, aveCharWidth = 0, maxCharWidth = 0;
};
bool FontMetricsAt(const Font &font, double emPixels, FontPixelMetrics *out);
// The em size in device pixels for a LOGFONT height measured in device pixels
// (negative: character height, positive: cell height, 0: the default).
double EmPixels(const Font &font, double heightPixels);
// A scaled font of the matched face: em size in device pixels, rotated by
// `angle` radians counter-clockwise, with extra horizontal and vertical
// factors (a mirrored or stretched mapping), hinted and not anti-aliased.
// A new reference; null when there is no face.
cairo_scaled_font_t *ScaledFont(const Font &font, double emPixels, double widthFactor, double angle);

// Logical units to device pixels: the world transform (advanced graphics
// mode), the page mapping of window and viewport, then playback's base.
cairo_matrix_t DeviceMatrix(const DC &dc);
// The vertical and horizontal device pixels of one logical unit.
double VerticalScale(const DC &dc);
double HorizontalScale(const DC &dc);

// Drawing on the bitmap selected into a context, clipped by the context's
// clip and meta regions. Begin is false when nothing can be drawn (no
// bitmap, or an empty clip).
struct Canvas {
  ~Canvas();
  bool Begin(DC &dc);
  DC *dc = nullptr;
  std::shared_ptr<Bitmap> bitmap;
  cairo_t *cr = nullptr;
  cairo_rectangle_int_t extents{0, 0, 0, 0};  // of the clip
};
// The clip of a context within a surface of width x height (a new region);
// null when memory runs out.
cairo_region_t *ClipRegion(const DC &dc, int width, int height);
// Puts the brush as source (false for a null brush or a bad handle).
bool SetBrushSource(DC &dc, cairo_t *cr, HGDIOBJ brush);
// Puts the pen as source, width, caps, joins and dashes (false for a null pen).
bool SetPen(DC &dc, cairo_t *cr, double *offset);

}  // namespace win::gdi
