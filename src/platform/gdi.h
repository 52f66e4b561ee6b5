// Graphics device interface of the platform layer.
//
// A table of GDI objects behind 32-bit handles (device contexts, bitmaps,
// pens, brushes, fonts, palettes, regions), a fixed virtual screen of
// 1920 x 1080 pixels at 96 dots per inch, fonts found through fontconfig and
// measured with FreeType, and drawing with cairo on a bitmap's memory,
// without anti-aliasing, as GDI draws. Every function may be called from
// many threads at once for different objects; one device context is used by
// one thread at a time. No function throws: running out of memory gives the
// documented failure value (0, mostly).
//
// Bitmaps keep their pixels as 32-bit words 0x00RRGGBB, top-down; the bits of
// a DIB section (in its own format) are brought up to date by GdiFlush and
// by every GetDIBits of it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace win {

using HGDIOBJ = uint32_t;
using HDC = uint32_t;
using HBITMAP = uint32_t;
using HPEN = uint32_t;
using HBRUSH = uint32_t;
using HFONT = uint32_t;
using HPALETTE = uint32_t;
using HRGN = uint32_t;
using HWND = uint32_t;
using COLORREF = uint32_t;  // 0x00BBGGRR

constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }
constexpr unsigned GetRValue(COLORREF c) { return c & 0xFF; }
constexpr unsigned GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr unsigned GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }
constexpr COLORREF CLR_INVALID = 0xFFFFFFFFu;

struct POINT {
  int32_t x, y;
};
struct POINTS {
  int16_t x, y;
};
struct SIZE {
  int32_t cx, cy;
};
struct RECT {
  int32_t left, top, right, bottom;
};
struct RECTL {
  int32_t left, top, right, bottom;
};
struct XFORM {
  float eM11, eM12, eM21, eM22, eDx, eDy;
};

// ---- object kinds and stock objects ----------------------------------------

constexpr uint32_t OBJ_PEN = 1, OBJ_BRUSH = 2, OBJ_DC = 3, OBJ_PAL = 5, OBJ_FONT = 6, OBJ_BITMAP = 7, OBJ_REGION = 8,
                   OBJ_MEMDC = 10, OBJ_EXTPEN = 11;

constexpr int WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3, BLACK_BRUSH = 4, NULL_BRUSH = 5,
              HOLLOW_BRUSH = 5, WHITE_PEN = 6, BLACK_PEN = 7, NULL_PEN = 8, OEM_FIXED_FONT = 10, ANSI_FIXED_FONT = 11,
              ANSI_VAR_FONT = 12, SYSTEM_FONT = 13, DEVICE_DEFAULT_FONT = 14, DEFAULT_PALETTE = 15,
              SYSTEM_FIXED_FONT = 16, DEFAULT_GUI_FONT = 17, DC_BRUSH = 18, DC_PEN = 19;

// ---- device capabilities and system metrics ---------------------------------

constexpr int HORZSIZE = 4, VERTSIZE = 6, HORZRES = 8, VERTRES = 10, BITSPIXEL = 12, PLANES = 14, NUMCOLORS = 24,
              RASTERCAPS = 38, LOGPIXELSX = 88, LOGPIXELSY = 90, SIZEPALETTE = 104, NUMRESERVED = 106,
              COLORRES = 108, DESKTOPVERTRES = 117, DESKTOPHORZRES = 118;
constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1;

// The virtual screen every device context reports.
constexpr int kScreenWidth = 1920, kScreenHeight = 1080, kScreenDpi = 96;
constexpr int kScreenWidthMm = 508, kScreenHeightMm = 286;  // 1920 / 96 and 1080 / 96 inches
constexpr int kScreenBitsPerPixel = 32;

// ---- fonts ---------------------------------------------------------------------

constexpr int LF_FACESIZE = 32;
constexpr int FW_DONTCARE = 0, FW_THIN = 100, FW_LIGHT = 300, FW_NORMAL = 400, FW_MEDIUM = 500, FW_SEMIBOLD = 600,
              FW_BOLD = 700, FW_HEAVY = 900;
constexpr uint8_t ANSI_CHARSET = 0, DEFAULT_CHARSET = 1, SYMBOL_CHARSET = 2, OEM_CHARSET = 255;
constexpr uint8_t DEFAULT_PITCH = 0, FIXED_PITCH = 1, VARIABLE_PITCH = 2;
constexpr uint8_t FF_DONTCARE = 0x00, FF_ROMAN = 0x10, FF_SWISS = 0x20, FF_MODERN = 0x30, FF_SCRIPT = 0x40,
                  FF_DECORATIVE = 0x50;
constexpr uint8_t TMPF_FIXED_PITCH = 0x01, TMPF_VECTOR = 0x02, TMPF_TRUETYPE = 0x04, TMPF_DEVICE = 0x08;

struct LOGFONTA {
  int32_t lfHeight;
  int32_t lfWidth;
  int32_t lfEscapement;   // tenths of a degree, counter-clockwise
  int32_t lfOrientation;
  int32_t lfWeight;
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  char lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTA) == 60, "LOGFONTA layout");

struct TEXTMETRICA {
  int32_t tmHeight;
  int32_t tmAscent;
  int32_t tmDescent;
  int32_t tmInternalLeading;
  int32_t tmExternalLeading;
  int32_t tmAveCharWidth;
  int32_t tmMaxCharWidth;
  int32_t tmWeight;
  int32_t tmOverhang;
  int32_t tmDigitizedAspectX;
  int32_t tmDigitizedAspectY;
  uint8_t tmFirstChar;
  uint8_t tmLastChar;
  uint8_t tmDefaultChar;
  uint8_t tmBreakChar;
  uint8_t tmItalic;
  uint8_t tmUnderlined;
  uint8_t tmStruckOut;
  uint8_t tmPitchAndFamily;
  uint8_t tmCharSet;
};
static_assert(sizeof(TEXTMETRICA) == 56, "TEXTMETRICA layout");

// ---- pens, brushes, palettes ------------------------------------------------

constexpr uint32_t PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_DASHDOT = 3, PS_DASHDOTDOT = 4, PS_NULL = 5,
                   PS_INSIDEFRAME = 6, PS_USERSTYLE = 7, PS_ALTERNATE = 8, PS_STYLE_MASK = 0xF;
constexpr uint32_t PS_ENDCAP_ROUND = 0x000, PS_ENDCAP_SQUARE = 0x100, PS_ENDCAP_FLAT = 0x200,
                   PS_ENDCAP_MASK = 0xF00;
constexpr uint32_t PS_JOIN_ROUND = 0x0000, PS_JOIN_BEVEL = 0x1000, PS_JOIN_MITER = 0x2000, PS_JOIN_MASK = 0xF000;
constexpr uint32_t PS_COSMETIC = 0x00000, PS_GEOMETRIC = 0x10000, PS_TYPE_MASK = 0xF0000;

constexpr uint32_t BS_SOLID = 0, BS_NULL = 1, BS_HOLLOW = 1, BS_HATCHED = 2, BS_PATTERN = 3, BS_DIBPATTERN = 5,
                   BS_DIBPATTERNPT = 6;
constexpr uint32_t HS_HORIZONTAL = 0, HS_VERTICAL = 1, HS_FDIAGONAL = 2, HS_BDIAGONAL = 3, HS_CROSS = 4,
                   HS_DIAGCROSS = 5;

struct LOGPEN {
  uint32_t lopnStyle;
  POINT lopnWidth;  // x is the width
  COLORREF lopnColor;
};
struct LOGBRUSH {
  uint32_t lbStyle;
  COLORREF lbColor;
  uintptr_t lbHatch;
};
struct PALETTEENTRY {
  uint8_t peRed, peGreen, peBlue, peFlags;
};
struct LOGPALETTE {
  uint16_t palVersion;
  uint16_t palNumEntries;
  PALETTEENTRY palPalEntry[1];
};

// ---- bitmaps ----------------------------------------------------------------------

struct BITMAP {
  int32_t bmType;
  int32_t bmWidth;
  int32_t bmHeight;
  int32_t bmWidthBytes;
  uint16_t bmPlanes;
  uint16_t bmBitsPixel;
  void *bmBits;
};

struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER layout");
struct RGBQUAD {
  uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

constexpr uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3;
constexpr uint32_t DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1;

// ---- device contexts ---------------------------------------------------------------

// The screen's window device context (window 0 only; nothing else is a
// window with a surface). Released with ReleaseDC.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
// A memory device context of the screen's format with a 1 x 1 monochrome
// bitmap selected, as a fresh one has. `dc` may be 0 or any device context.
HDC CreateCompatibleDC(HDC dc);
int DeleteDC(HDC dc);

int GetDeviceCaps(HDC dc, int index);
int GetSystemMetrics(int index);

// ---- objects -----------------------------------------------------------------------

HGDIOBJ GetStockObject(int index);
// The previously selected object of the same kind; 0 on failure. Selecting a
// region sets the clip region (a copy) and answers the region kind.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Stock objects are never deleted (nonzero is answered). An object still
// selected into a device context is not deleted: 0.
int DeleteObject(HGDIOBJ object);
uint32_t GetObjectType(HGDIOBJ object);
HGDIOBJ GetCurrentObject(HDC dc, uint32_t kind);
// Copies the object's description (BITMAP, LOGPEN, LOGBRUSH, LOGFONTA,
// a palette's entry count as uint16_t); the bytes copied, 0 on failure.
int GetObjectA(HGDIOBJ object, int size, void *buffer);

HPEN CreatePen(int style, int width, COLORREF colour);
HBRUSH CreateSolidBrush(COLORREF colour);
HBRUSH CreateHatchBrush(int hatch, COLORREF colour);
HBRUSH CreateBrushIndirect(const LOGBRUSH *brush);
HPALETTE CreatePalette(const LOGPALETTE *palette);

HFONT CreateFontIndirectA(const LOGFONTA *font);
// Metrics of the font selected into the device context, in its logical
// units (the mapping's vertical scale applied to the font's pixel metrics).
int GetTextMetricsA(HDC dc, TEXTMETRICA *metrics);
int GetTextFaceA(HDC dc, int size, char *name);
int GetTextExtentPoint32A(HDC dc, const char *text, int count, SIZE *size);

// ---- mapping, attributes and saved states ---------------------------------------

constexpr int MM_TEXT = 1, MM_LOMETRIC = 2, MM_HIMETRIC = 3, MM_LOENGLISH = 4, MM_HIENGLISH = 5, MM_TWIPS = 6,
              MM_ISOTROPIC = 7, MM_ANISOTROPIC = 8;
constexpr int GM_COMPATIBLE = 1, GM_ADVANCED = 2;
constexpr uint32_t MWT_IDENTITY = 1, MWT_LEFTMULTIPLY = 2, MWT_RIGHTMULTIPLY = 3, MWT_SET = 4;
constexpr int TRANSPARENT = 1, OPAQUE = 2;
constexpr int ALTERNATE = 1, WINDING = 2;
constexpr int BLACKONWHITE = 1, WHITEONBLACK = 2, COLORONCOLOR = 3, HALFTONE = 4;
constexpr int AD_COUNTERCLOCKWISE = 1, AD_CLOCKWISE = 2;
constexpr int R2_BLACK = 1, R2_NOTMERGEPEN = 2, R2_MASKNOTPEN = 3, R2_NOTCOPYPEN = 4, R2_MASKPENNOT = 5, R2_NOT = 6,
              R2_XORPEN = 7, R2_NOTMASKPEN = 8, R2_MASKPEN = 9, R2_NOTXORPEN = 10, R2_NOP = 11, R2_MERGENOTPEN = 12,
              R2_COPYPEN = 13, R2_MERGEPENNOT = 14, R2_MERGEPEN = 15, R2_WHITE = 16;
constexpr uint32_t TA_NOUPDATECP = 0, TA_UPDATECP = 1, TA_LEFT = 0, TA_RIGHT = 2, TA_CENTER = 6, TA_TOP = 0,
                   TA_BOTTOM = 8, TA_BASELINE = 24, TA_RTLREADING = 256;

int SetMapMode(HDC dc, int mode);
int GetMapMode(HDC dc);
int SetWindowOrgEx(HDC dc, int x, int y, POINT *old);
int SetViewportOrgEx(HDC dc, int x, int y, POINT *old);
int SetWindowExtEx(HDC dc, int x, int y, SIZE *old);
int SetViewportExtEx(HDC dc, int x, int y, SIZE *old);
int OffsetWindowOrgEx(HDC dc, int x, int y, POINT *old);
int OffsetViewportOrgEx(HDC dc, int x, int y, POINT *old);
int ScaleWindowExtEx(HDC dc, int xNum, int xDenom, int yNum, int yDenom, SIZE *old);
int ScaleViewportExtEx(HDC dc, int xNum, int xDenom, int yNum, int yDenom, SIZE *old);
int SetGraphicsMode(HDC dc, int mode);
int SetWorldTransform(HDC dc, const XFORM *xform);
int ModifyWorldTransform(HDC dc, const XFORM *xform, uint32_t mode);
int GetWorldTransform(HDC dc, XFORM *xform);
// Logical to device points (whole pixels, rounded), in place.
int LPtoDP(HDC dc, POINT *points, int count);

COLORREF SetBkColor(HDC dc, COLORREF colour);
int SetBkMode(HDC dc, int mode);
COLORREF SetTextColor(HDC dc, COLORREF colour);
uint32_t SetTextAlign(HDC dc, uint32_t align);
int SetROP2(HDC dc, int rop);
int SetPolyFillMode(HDC dc, int mode);
int SetStretchBltMode(HDC dc, int mode);
int SetArcDirection(HDC dc, int direction);
int SetMiterLimit(HDC dc, float limit, float *old);
int SetBrushOrgEx(HDC dc, int x, int y, POINT *old);
int SetTextCharacterExtra(HDC dc, int extra);
int SetTextJustification(HDC dc, int extra, int breaks);
int MoveToEx(HDC dc, int x, int y, POINT *old);
// The new level, 0 on failure; RestoreDC takes a level or -n (n levels back).
int SaveDC(HDC dc);
int RestoreDC(HDC dc, int saved);

// ---- regions and clipping -----------------------------------------------------

constexpr int RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5;
constexpr int ERROR_REGION = 0, NULLREGION = 1, SIMPLEREGION = 2, COMPLEXREGION = 3;

HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT *rect);
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode);
int OffsetRgn(HRGN region, int x, int y);
int GetRgnBox(HRGN region, RECT *box);
// Clip regions are in device pixels; a null region with RGN_COPY removes the clip.
int SelectClipRgn(HDC dc, HRGN region);
int ExtSelectClipRgn(HDC dc, HRGN region, int mode);
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom);
int OffsetClipRgn(HDC dc, int x, int y);
int GetClipBox(HDC dc, RECT *box);
// Moves the clip region into the meta region (both clip what is drawn).
int SetMetaRgn(HDC dc);

// ---- lines, shapes and paths -----------------------------------------------------

int LineTo(HDC dc, int x, int y);
int Polyline(HDC dc, const POINT *points, int count);
int PolylineTo(HDC dc, const POINT *points, int count);
int Polygon(HDC dc, const POINT *points, int count);
int PolyPolygon(HDC dc, const POINT *points, const int *counts, int polygons);
int PolyPolyline(HDC dc, const POINT *points, const uint32_t *counts, uint32_t lines);
int PolyBezier(HDC dc, const POINT *points, uint32_t count);
int PolyBezierTo(HDC dc, const POINT *points, uint32_t count);
int Rectangle(HDC dc, int left, int top, int right, int bottom);
// Colours of 16 bits a channel (the high byte counts).
struct TRIVERTEX {
  int32_t x, y;
  uint16_t red, green, blue, alpha;
};
struct GRADIENT_RECT {
  uint32_t upperLeft, lowerRight;
};
struct GRADIENT_TRIANGLE {
  uint32_t vertex1, vertex2, vertex3;
};
constexpr uint32_t GRADIENT_FILL_RECT_H = 0, GRADIENT_FILL_RECT_V = 1, GRADIENT_FILL_TRIANGLE = 2;
// Rectangles shaded from the colour of one corner to the other (across or
// down), or triangles shaded between their corners. `mesh` holds `count`
// GRADIENT_RECT or GRADIENT_TRIANGLE entries indexing `vertices`.
int GradientFill(HDC dc, const TRIVERTEX *vertices, uint32_t vertexCount, const void *mesh, uint32_t count,
                 uint32_t mode);
int RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height);
int Ellipse(HDC dc, int left, int top, int right, int bottom);
int Arc(HDC dc, int left, int top, int right, int bottom, int xStart, int yStart, int xEnd, int yEnd);
int ArcTo(HDC dc, int left, int top, int right, int bottom, int xStart, int yStart, int xEnd, int yEnd);
int Chord(HDC dc, int left, int top, int right, int bottom, int xStart, int yStart, int xEnd, int yEnd);
int Pie(HDC dc, int left, int top, int right, int bottom, int xStart, int yStart, int xEnd, int yEnd);
int AngleArc(HDC dc, int x, int y, uint32_t radius, float start, float sweep);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour);
int FillRect(HDC dc, const RECT *rect, HBRUSH brush);
int FillRgn(HDC dc, HRGN region, HBRUSH brush);
int PaintRgn(HDC dc, HRGN region);
int InvertRgn(HDC dc, HRGN region);
int FrameRgn(HDC dc, HRGN region, HBRUSH brush, int width, int height);

int BeginPath(HDC dc);
int EndPath(HDC dc);
int CloseFigure(HDC dc);
int AbortPath(HDC dc);
int FillPath(HDC dc);
int StrokePath(HDC dc);
int StrokeAndFillPath(HDC dc);
int FlattenPath(HDC dc);
int WidenPath(HDC dc);
int SelectClipPath(HDC dc, int mode);

struct LOGBRUSH32 {
  uint32_t lbStyle;
  COLORREF lbColor;
  uint32_t lbHatch;
};
// A geometric or cosmetic pen with end cap, join and user dashes.
HPEN ExtCreatePen(uint32_t style, uint32_t width, const LOGBRUSH *brush, uint32_t styleCount, const uint32_t *styles);
// A brush tiled from a packed DIB (header, colour table, bits of `size` bytes in all).
HBRUSH CreateDIBPatternBrushPt(const void *packedDib, uint32_t usage);
HBRUSH CreateDIBPatternBrushSized(const void *packedDib, uint32_t size, uint32_t usage);

// ---- text -------------------------------------------------------------------------

constexpr uint32_t ETO_OPAQUE = 0x0002, ETO_CLIPPED = 0x0004, ETO_GLYPH_INDEX = 0x0010, ETO_RTLREADING = 0x0080,
                   ETO_PDY = 0x2000;
// `dx`: advances in logical units (pairs of x and y with ETO_PDY), or null.
int ExtTextOutW(HDC dc, int x, int y, uint32_t options, const RECT *rect, const uint16_t *text, uint32_t count,
                const int *dx);
int ExtTextOutA(HDC dc, int x, int y, uint32_t options, const RECT *rect, const char *text, uint32_t count,
                const int *dx);
int TextOutA(HDC dc, int x, int y, const char *text, int count);

// ---- bitmaps and raster operations ---------------------------------------------------

constexpr uint32_t SRCCOPY = 0x00CC0020, SRCPAINT = 0x00EE0086, SRCAND = 0x008800C6, SRCINVERT = 0x00660046,
                   SRCERASE = 0x00440328, NOTSRCCOPY = 0x00330008, NOTSRCERASE = 0x001100A6,
                   MERGECOPY = 0x00C000CA, MERGEPAINT = 0x00BB0226, PATCOPY = 0x00F00021, PATPAINT = 0x00FB0A09,
                   PATINVERT = 0x005A0049, DSTINVERT = 0x00550009, BLACKNESS = 0x00000042, WHITENESS = 0x00FF0062;
constexpr uint8_t AC_SRC_OVER = 0, AC_SRC_ALPHA = 1;
struct BLENDFUNCTION {
  uint8_t BlendOp, BlendFlags, SourceConstantAlpha, AlphaFormat;
};

// A bitmap of the device context's format (the screen's 32 bits for the
// screen and memory contexts holding a colour bitmap; 1 bit otherwise).
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HBITMAP CreateBitmap(int width, int height, unsigned planes, unsigned bitsPerPixel, const void *bits);
// A DIB section of 1, 4, 8, 16, 24 or 32 bits (BI_RGB or BI_BITFIELDS),
// white-less: its pixels start as zero bits. `bits` receives its bits.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO *info, uint32_t usage, void **bits, uint32_t section,
                         uint32_t offset);
// Rows of the bitmap in the format of `info` (1, 4, 8, 16, 24 or 32 bits,
// BI_RGB); with null bits only the header is completed. The number of rows
// copied, 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, unsigned start, unsigned lines, void *bits, BITMAPINFO *info, uint32_t usage);
// Brings every DIB section's bits up to date with what was drawn.
int GdiFlush();
HPALETTE SelectPalette(HDC dc, HPALETTE palette, int background);
unsigned RealizePalette(HDC dc);

int PatBlt(HDC dc, int x, int y, int width, int height, uint32_t rop);
int BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, uint32_t rop);
int StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, int wSrc, int hSrc,
               uint32_t rop);
int AlphaBlend(HDC dest, int x, int y, int width, int height, HDC source, int xSrc, int ySrc, int wSrc, int hSrc,
               BLENDFUNCTION blend);
int StretchDIBits(HDC dc, int x, int y, int width, int height, int xSrc, int ySrc, int wSrc, int hSrc,
                  const void *bits, const BITMAPINFO *info, uint32_t usage, uint32_t rop);
int SetDIBitsToDevice(HDC dc, int x, int y, uint32_t width, uint32_t height, int xSrc, int ySrc, unsigned startScan,
                      unsigned lines, const void *bits, const BITMAPINFO *info, uint32_t usage);

int MulDiv(int number, int numerator, int denominator);

}  // namespace win

namespace tiv_platform {

// How a font request was met: the face asked for and the family drawn with.
// `substituted` is set when the installed family differs from the request
// (an empty request is not a substitution).
struct FontMatch {
  std::string requested;
  std::string family;
  bool substituted = false;
};
// The match of a font object; false for a handle that is not a font.
bool GetFontMatch(win::HFONT font, FontMatch *match);

// Live objects that are not stock objects (for leak checks in tests).
long LiveGdiObjects();

// StretchDIBits and SetDIBitsToDevice of a DIB whose header (with its
// colour table or masks) and bits are `infoSize` and `bitsSize` bytes long:
// nothing is read outside them. StretchDibChecked blends instead of the
// raster operation when `blend` is set (per-pixel alpha of 32-bit sources
// with AC_SRC_ALPHA). The number of scan lines, 0 on failure.
int StretchDibChecked(win::HDC dc, int x, int y, int width, int height, int xSrc, int ySrc, int wSrc, int hSrc,
                      const void *info, uint32_t infoSize, const void *bits, uint32_t bitsSize, uint32_t usage,
                      uint32_t rop, const win::BLENDFUNCTION *blend);
int SetDibToDeviceChecked(win::HDC dc, int x, int y, uint32_t width, uint32_t height, int xSrc, int ySrc,
                          unsigned startScan, unsigned lines, const void *info, uint32_t infoSize, const void *bits,
                          uint32_t bitsSize, uint32_t usage);
// Metafile playback below the context's own mapping: logical units go
// through the context's mapping, then `base` (device to device). The clip
// in force becomes the meta region. EndPlayback drops both.
void BeginPlayback(win::HDC dc, const win::XFORM &base);
void EndPlayback(win::HDC dc);
// Rectangles in the playing device's units (a recorded clip region),
// brought through the playback's base and combined into the clip.
int SelectPlaybackClip(win::HDC dc, const win::RECTL *rects, uint32_t count, int mode);
// A brush from a 1-bit DIB (header `info` of `infoSize` bytes, rows `bits`
// of `bitsSize` bytes) drawn in the context's colours: 0 bits in the text
// colour, 1 bits in the background colour. 0 when the DIB is not 1-bit or
// does not fit its bytes.
win::HBRUSH CreateMonoPatternBrush(const void *info, uint32_t infoSize, const void *bits, uint32_t bitsSize);
// How many states of the context SaveDC holds (the level the next RestoreDC(-1) brings back).
int SavedLevels(win::HDC dc);
// Bitmaps and DIB sections larger than this many bytes (at 4 bytes a pixel)
// are refused; 0 restores the default of 1 GiB. Fuzz targets lower it.
void LimitBitmapBytes(uint64_t bytes);

}  // namespace tiv_platform
