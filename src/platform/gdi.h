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

}  // namespace tiv_platform
