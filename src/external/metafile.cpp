// WMF and EMF files rasterised by playing them into an off-screen bitmap of
// the GDI layer at the virtual screen's resolution, and the EMF coverage
// mask from two playbacks over different backgrounds.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/internal.h"
#include "external/metafile.h"
#include "metafile/metafile.h"
#include "platform/gdi.h"
#include "platform/modules.h"
#include "tiv.h"

namespace tiv {
namespace {

using namespace win;

// Scales a placeable header's extent, in 254ths of an inch, to pixels. PlaceableSide applies it
// for the EMF and the WMF paths alike, so both size such a file the same way.
constexpr double kPlaceableFactor = 0.3785011355034065;

using Placeable = tiv_metafile::PlaceableHeader;
HENHMETAFILE ReadWmf(const char *fileName, Placeable *placeable) {
  return tiv_metafile::ReadWindowsMetafile(fileName, placeable);
}

// What the last load on this thread could not draw (for the tool's report).
thread_local tiv_metafile::PlaybackReport t_lastReport;

// Must run while the metafile is still open, since the report is looked up by its handle. It is
// called from a destructor, where an escaping exception would end the process, so a failed
// allocation just leaves the earlier report in place.
void KeepReport(HENHMETAFILE mf) {
  try {
    tiv_metafile::PlaybackReport r;
    if (tiv_metafile::GetPlaybackReport(mf, &r)) t_lastReport = std::move(r);
  } catch (const std::bad_alloc &) {
  }
}

// unitsPerInch must not be 0, which both callers test first. Multiplying before the integer
// division keeps fractions of an inch: 0 to 1440 at 1440 units gives 254, then 254 * 0.3785 =
// 96.1, cut to 96. Reversed edges give a negative side.
int PlaceableSide(int from, int to, unsigned unitsPerInch) {
  const int inner = (to - from) * 254 / static_cast<int>(unitsPerInch);
  return static_cast<int>(inner * kPlaceableFactor);
}

// Opens a metafile for the EMF paths: an enhanced metafile, else a WMF
// converted. The frame from the placeable header when it gives units per
// inch, else from the enhanced header's frame on the screen's pixels.
HENHMETAFILE OpenEnhanced(const char *fileName, int *width, int *height) {
  *width = *height = 0;
  if (!fileName || !*fileName) return 0;
  // An ordinary WMF is not accepted here, so a zero handle leads to the converting reader below.
  // On success the caller owns the handle; the failure exits further down delete it themselves.
  HENHMETAFILE mf = GetEnhMetaFileA(fileName);
  if (!mf) {
    Placeable p;
    mf = ReadWmf(fileName, &p);
    if (!mf) return 0;
    if (p.unitsPerInch != 0) {
      *width = PlaceableSide(p.left, p.right, p.unitsPerInch);
      *height = PlaceableSide(p.top, p.bottom, p.unitsPerInch);
      return mf;
    }
  }
  ENHMETAHEADER header{};
  header.nSize = 100;
  if (GetEnhMetaFileHeader(mf, 100, &header) == 0) {
    DeleteEnhMetaFile(mf);
    return 0;
  }
  const HDC screen = GetDC(0);
  const int64_t hres = GetDeviceCaps(screen, HORZRES), vres = GetDeviceCaps(screen, VERTRES);
  const int64_t hmm = GetDeviceCaps(screen, HORZSIZE), vmm = GetDeviceCaps(screen, VERTSIZE);
  ReleaseDC(0, screen);
  // Both values are divisors below, so a screen that reports no physical size ends the load.
  if (hmm <= 0 || vmm <= 0) {
    DeleteEnhMetaFile(mf);
    return 0;
  }
  // The frame is in hundredths of a millimetre and the screen size in millimetres, hence the
  // factor 100. On a screen of 1920 pixels over 480 mm, a right edge of 21000 becomes 21000 * 1920
  // / 48000 = 840. The products need 64 bits, and each edge is truncated separately before the
  // subtraction.
  const int64_t l = header.rclFrame.left * hres / (hmm * 100), t = header.rclFrame.top * vres / (vmm * 100);
  const int64_t r = header.rclFrame.right * hres / (hmm * 100), b = header.rclFrame.bottom * vres / (vmm * 100);
  const int64_t w = r - l, h = b - t;
  *width = w > INT32_MAX ? INT32_MAX : (w < INT32_MIN ? INT32_MIN : static_cast<int>(w));
  *height = h > INT32_MAX ? INT32_MAX : (h < INT32_MIN ? INT32_MIN : static_cast<int>(h));
  return mf;
}

// Our platform layer has no OpenGL component: loading it fails, and the
// metafile is played with GDI alone. Both libraries are released again.
void TryOpenGl() {
  const uint32_t gl = LoadLibraryA("opengl32.dll");
  const uint32_t glu = LoadLibraryA("glu32.dll");
  if (glu) FreeLibrary(glu);
  if (gl) FreeLibrary(gl);
}

// Before a delete-object record frees the object selected in the context,
// the matching stock object is selected; every record is then played.
int PlayRecord(HDC dc, HANDLETABLE *table, const ENHMETARECORD *record, int handles, intptr_t) {
  // Type, size and the first parameter take 4 bytes each, so a record shorter than 12 bytes holds
  // no index to read.
  if (record->iType == EMR_DELETEOBJECT && record->nSize >= 12) {
    const uint32_t index = record->dParm[0];
    // Entry 0 of the handle table is the metafile itself, and the upper bound keeps a damaged
    // index inside the table.
    if (index > 0 && index < static_cast<uint32_t>(handles)) {
      const HGDIOBJ object = table->objectHandle[index];
      if (object) {
        switch (GetObjectType(object)) {
          case OBJ_BRUSH:
            // GDI does not delete a pen or brush that is still selected, so the handle would
            // outlive the playback.
            if (GetCurrentObject(dc, OBJ_BRUSH) == object) SelectObject(dc, GetStockObject(WHITE_BRUSH));
            break;
          case OBJ_PEN:
          // Extended pens occupy the same slot of the context as plain ones, so both are looked up
          // as OBJ_PEN.
          case OBJ_EXTPEN:
            if (GetCurrentObject(dc, OBJ_PEN) == object) SelectObject(dc, GetStockObject(BLACK_PEN));
            break;
          case OBJ_FONT:
            if (GetCurrentObject(dc, OBJ_FONT) == object) SelectObject(dc, GetStockObject(SYSTEM_FONT));
            break;
          case OBJ_PAL:
            // SelectObject does not accept palettes; they need their own call.
            if (GetCurrentObject(dc, OBJ_PAL) == object) SelectPalette(dc, GetStockObject(DEFAULT_PALETTE), 0);
            break;
          default: break;
        }
      }
    }
  }
  PlayEnhMetaFileRecord(dc, table, record, static_cast<unsigned>(handles));
  // A zero would stop the enumeration, so a record that fails to play does not keep the later ones
  // from being drawn.
  return 1;
}

// Playback scales the picture's frame to rect. The result of the enumeration is not passed on, so
// callers capture whatever was drawn.
void PlayInto(HDC dc, HENHMETAFILE mf, const RECT &rect) {
  ENHMETAHEADER header{};
  if (GetEnhMetaFileHeader(mf, sizeof header, &header) && header.bOpenGL) TryOpenGl();
  EnumEnhMetaFile(dc, mf, PlayRecord, 0, &rect);
}

// Dots per inch to dots per metre, with half the divisor added for rounding: 96 gives 960127 / 254
// = 3780. Capture uses the horizontal value for both axes.
int Resolution(HDC dc) { return (GetDeviceCaps(dc, LOGPIXELSX) * 10000 + 127) / 254; }

// The bitmap as a new DIB handle. `wmf`: every depth above 8 bits is
// captured as 16 bits; otherwise 16 stays 16 and the rest becomes 24.
MOXHANDLE Capture(HDC dc, HBITMAP bitmap, bool wmf) {
  BITMAP bm{};
  if (GetObjectA(bitmap, sizeof bm, &bm) == 0) return 0;
  const int depth = bm.bmPlanes * bm.bmBitsPixel;
  int bits;
  if (depth == 1)
    bits = 1;
  else if (depth <= 4)
    bits = 4;
  else if (depth <= 8)
    bits = 8;
  else
    bits = wmf ? 16 : (depth == 16 ? 16 : 24);
  uint64_t rowSize, imageSize;
  if (!DibImageSize(bm.bmWidth, bm.bmHeight, bits, rowSize, imageSize)) {
    SetOutOfMemory();
    return 0;
  }
  // 2, 16 or 256 colours for 1, 4 or 8 bits; the deeper formats carry no colour table.
  const uint32_t entries = bits <= 8 ? (1u << bits) : 0;
  OwnedHandle owner;
  // Declared after owner and so destroyed before it: on an early return the block is unlocked
  // before it is freed.
  HandleLock lock;
  if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 40 + uint64_t(entries) * 4 + imageSize + 10, owner, lock)) return 0;
  auto *info = lock.as<BITMAPINFO>();
  SetDibHeader(reinterpret_cast<TivBitmapInfoHeader *>(info), bm.bmWidth, bm.bmHeight, bits, imageSize, 0, 0, 0);
  const HGDIOBJ previous = SelectPalette(dc, GetStockObject(DEFAULT_PALETTE), 0);
  RealizePalette(dc);
  uint8_t *pixels = reinterpret_cast<uint8_t *>(info) + 40 + entries * 4;
  // Converts to the depth set in the header and, up to 8 bits, also writes the colour table
  // between header and pixels. The positive height asks for bottom-up rows.
  const int rows = GetDIBits(dc, bitmap, 0, static_cast<unsigned>(bm.bmHeight), pixels, info, DIB_RGB_COLORS);
  if (previous) SelectPalette(dc, previous, 0);
  if (rows == 0) return 0;
  info->bmiHeader.biClrUsed = entries;
  info->bmiHeader.biXPelsPerMeter = info->bmiHeader.biYPelsPerMeter = Resolution(dc);
  lock.reset();
  return owner.release();
}

// A memory context with a DIB section of w x h at `bits` bits selected.
struct Surface {
  HDC screen = 0, dc = 0;
  HBITMAP bitmap = 0;
  HGDIOBJ old = 0;
  // The order matters: the bitmap can only be deleted once the old one is selected back. Each
  // member is tested because Make may have stopped halfway.
  ~Surface() {
    if (dc && old) SelectObject(dc, old);
    if (bitmap) DeleteObject(bitmap);
    if (dc) DeleteDC(dc);
    if (screen) ReleaseDC(0, screen);
  }
  // On failure, whatever was created stays in the members for the destructor, so callers simply
  // return. `bits` counts only for a DIB section.
  bool Make(int w, int h, int bits, bool dibSection) {
    screen = GetDC(0);
    if (!screen) return false;
    dc = CreateCompatibleDC(screen);
    if (!dc) return false;
    if (dibSection) {
      struct {
        BITMAPINFOHEADER h;
        RGBQUAD colours[256];
      } bi{};
      bi.h.biSize = 40;
      bi.h.biWidth = w;
      bi.h.biHeight = h;
      bi.h.biPlanes = 1;
      bi.h.biBitCount = static_cast<uint16_t>(bits);
      bi.h.biCompression = BI_RGB;
      // The 8-bit surface of the mask: red, green and blue levels of 3, 3
      // and 2 bits, so that the two backgrounds stay apart.
      for (int i = 0; i < 256; ++i)
        bi.colours[i] = {static_cast<uint8_t>((i & 3) * 255 / 3), static_cast<uint8_t>(((i >> 2) & 7) * 255 / 7),
                         static_cast<uint8_t>((i >> 5) * 255 / 7), 0};
      void *pixels = nullptr;
      bitmap = CreateDIBSection(dc, reinterpret_cast<const BITMAPINFO *>(&bi), DIB_RGB_COLORS, &pixels, 0, 0);
    } else {
      // Made from the screen and not from dc, because a new memory context holds a monochrome
      // bitmap and would yield another monochrome one.
      bitmap = CreateCompatibleBitmap(screen, w, h);
    }
    if (!bitmap) return false;
    old = SelectObject(dc, bitmap);
    return old != 0;
  }
  // Rectangle draws its outline with the pen, so callers pass a pen of the brush's colour to get
  // an even area. The former objects are selected back, which lets callers delete theirs right
  // afterwards.
  void Fill(HGDIOBJ brush, HGDIOBJ pen, int w, int h) {
    const HGDIOBJ ob = SelectObject(dc, brush), op = SelectObject(dc, pen);
    Rectangle(dc, 0, 0, w, h);
    SelectObject(dc, ob);
    SelectObject(dc, op);
  }
};

// Keeps the report before closing the metafile on every way out of a loader, including those that
// fail after the file was opened.
struct MetafileOwner {
  HENHMETAFILE mf;
  ~MetafileOwner() {
    if (mf) {
      KeepReport(mf);
      DeleteEnhMetaFile(mf);
    }
  }
};

MOXHANDLE LoadEmf(const char *fileName) {
  int w = 0, h = 0;
  MetafileOwner mf{OpenEnhanced(fileName, &w, &h)};
  if (!mf.mf) return 0;
  Surface s;
  if (!s.Make(w, h, 24, true)) return 0;
  const HBRUSH brush = CreateSolidBrush(0xE6E6E6);
  const HPEN pen = CreatePen(PS_SOLID, 1, 0xE6E6E6);
  // Either one may have failed alone, so the other still has to be deleted.
  if (!brush || !pen) {
    if (brush) DeleteObject(brush);
    if (pen) DeleteObject(pen);
    return 0;
  }
  s.Fill(brush, pen, w, h);
  DeleteObject(brush);
  DeleteObject(pen);
  PlayInto(s.dc, mf.mf, RECT{0, 0, w, h});
  return Capture(s.dc, s.bitmap, false);
}

// Plays the picture over red, then over black, on one 8-bit surface. Pixels equal in both captures
// were painted by the picture and become 255; those that show the background differ and become 0.
MOXHANDLE LoadEmfMask(const char *fileName) {
  int w = 0, h = 0;
  MetafileOwner mf{OpenEnhanced(fileName, &w, &h)};
  if (!mf.mf) return 0;
  Surface s;
  if (!s.Make(w, h, 8, true)) return 0;
  // Colour values hold red in the lowest byte. Full red is exactly entry 224 of the surface's
  // table (7 << 5) and black is entry 0, so an unpainted pixel differs between the captures.
  const HBRUSH red = CreateSolidBrush(0x0000FF);
  const HPEN redPen = CreatePen(PS_SOLID, 1, 0x0000FF);
  if (!red || !redPen) {
    if (red) DeleteObject(red);
    if (redPen) DeleteObject(redPen);
    return 0;
  }
  s.Fill(red, redPen, w, h);
  DeleteObject(red);
  DeleteObject(redPen);
  PlayInto(s.dc, mf.mf, RECT{0, 0, w, h});
  OwnedHandle first(Capture(s.dc, s.bitmap, false));
  if (!first) return 0;
  // Covers the first playback completely; remains of it would look the same in both captures and
  // count as painted. Stock objects need no deletion.
  s.Fill(GetStockObject(BLACK_BRUSH), GetStockObject(BLACK_PEN), w, h);
  PlayInto(s.dc, mf.mf, RECT{0, 0, w, h});
  OwnedHandle second(Capture(s.dc, s.bitmap, false));
  if (!second) return 0;
  HandleLock a(first.get()), b(second.get());
  if (!a.get() || !b.get()) {
    SetOutOfMemory();
    return 0;
  }
  const TivBitmapInfoHeader *ha = DibHeader(a.get()), *hb = DibHeader(b.get());
  // The loop below indexes both captures with one size, so they must agree in dimensions and have
  // one byte per pixel.
  if (ha->biWidth != hb->biWidth || ha->biHeight != hb->biHeight || ha->biBitCount != 8 || hb->biBitCount != 8)
    return 0;
  uint64_t rowSize, imageSize;
  if (!DibImageSize(ha->biWidth, ha->biHeight, 8, rowSize, imageSize)) return 0;
  OwnedHandle mask;
  HandleLock m;
  if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 40 + 1024 + imageSize, mask, m)) return 0;
  SetDibHeader(DibHeader(m.get()), ha->biWidth, ha->biHeight, 8, imageSize, 256, 72, 72, 256);
  TivRgbQuad *grey = DibColors(m.get());
  for (int i = 0; i < 256; ++i) grey[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
  const uint8_t *pa = DibPixels(a.get()), *pb = DibPixels(b.get());
  uint8_t *out = DibPixels(m.get());
  // Compares colour indexes, not colours, which relies on both captures coming from the same
  // surface. Drawing that mixes with the background, such as an inversion, differs between them
  // and counts as unpainted. The row padding is compared as well.
  for (uint64_t i = 0; i < imageSize; ++i) out[i] = pa[i] == pb[i] ? 255 : 0;
  m.reset();
  return mask.release();
}

// A thumbnail takes the given width and height as they are, without fitting proportions. Otherwise
// the size comes from the placeable header or, when that has no units per inch, from the whole
// screen.
MOXHANDLE LoadWmf(const char *fileName, bool thumbnail, int width, int height) {
  Placeable p;
  MetafileOwner mf{ReadWmf(fileName, &p)};
  if (!mf.mf) return 0;
  int w = width, h = height;
  if (!thumbnail) {
    w = GetSystemMetrics(SM_CXSCREEN);
    h = GetSystemMetrics(SM_CYSCREEN);
    if (p.unitsPerInch != 0) {
      w = PlaceableSide(p.left, p.right, p.unitsPerInch);
      h = PlaceableSide(p.top, p.bottom, p.unitsPerInch);
    }
  }
  Surface s;
  if (!s.Make(w, h, 0, false)) return 0;
  const HGDIOBJ ob = SelectObject(s.dc, GetStockObject(WHITE_BRUSH));
  PatBlt(s.dc, 0, 0, w, h, PATCOPY);
  const HGDIOBJ op = SelectObject(s.dc, GetStockObject(NULL_PEN));
  Rectangle(s.dc, 0, 0, w, h);
  SelectObject(s.dc, op);
  SelectObject(s.dc, ob);
  const RECT target{0, 0, w, h};
  // Played without PlayRecord, so the handling of selected objects there does not apply to this
  // path.
  PlayEnhMetaFile(s.dc, mf.mf, &target);
  return Capture(s.dc, s.bitmap, true);
}

// Keeps a failed allocation from crossing the exported C functions. The loader's locals are
// already destroyed when the handler runs, so its surface and metafile are released by then. Other
// exception types pass through.
template <class F>
MOXHANDLE Guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    SetOutOfMemory();
    return 0;
  }
}

}  // namespace

// Returns a copy, which may itself run out of memory; the caller then gets an empty report.
tiv_metafile::PlaybackReport LastMetafileReport() {
  try {
    return t_lastReport;
  } catch (const std::bad_alloc &) {
    return {};
  }
}
void ClearMetafileReport() { t_lastReport = tiv_metafile::PlaybackReport{}; }

}  // namespace tiv

TIV_API MOXHANDLE TIV_CALL TivLoadEMFfile(const char *fileName) {
  return tiv::Guarded([&] { return tiv::LoadEmf(fileName); });
}

// The requested size is ignored: the result has the picture's full size, and scaling is left to
// the caller.
TIV_API MOXHANDLE TIV_CALL TivLoadEMFfileThumbnail(const char *fileName, int, int) { return TivLoadEMFfile(fileName); }

TIV_API MOXHANDLE TIV_CALL TivLoadEMFfileMask(const char *fileName) {
  return tiv::Guarded([&] { return tiv::LoadEmfMask(fileName); });
}

TIV_API MOXHANDLE TIV_CALL TivLoadWMFfile(const char *fileName) {
  return tiv::Guarded([&] { return tiv::LoadWmf(fileName, false, 0, 0); });
}

TIV_API MOXHANDLE TIV_CALL TivLoadWMFfileThumbnail(const char *fileName, int width, int height) {
  return tiv::Guarded([&] { return tiv::LoadWmf(fileName, true, width, height); });
}
