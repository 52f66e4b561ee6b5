// The GDI handle table, stock objects, device contexts, object selection and
// the fixed virtual screen.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/gdi.h"
#include "platform/gdi_internal.h"

namespace win::gdi {
namespace {

// Keeps GDI objects in one locked table and hands out integer handles for them, then builds device
// contexts, stock objects and the create, select, query and delete calls on top. Callers pass a
// handle, `Get` turns it into a shared pointer under `g_mutex`, and work goes on with the lock
// released, so an object outlives its removal while someone still uses it. Each object's
// `selected` count records how many contexts hold it and decides whether it may be deleted. Stock
// objects must exist before a context is made, so `NewDc` and `GetStockObject` both call
// `EnsureStock` first.
struct Slot {
  std::shared_ptr<Object> object;
  uint8_t generation = 1;
};

// Handle layout: (slot + 1) << 8 | generation, never 0; a stale handle does
// not name the object that reuses its slot.
std::mutex g_mutex;
std::vector<Slot> g_slots;
// Indexes of emptied slots, reused last in, first out before the table grows.
std::vector<uint32_t> g_free;
// Counts table entries whose `stock` flag is clear; it changes only in `InsertLocked` and
// `RemoveLocked`, under `g_mutex`.
long g_liveNonStock = 0;

// Indexed by stock object number and read without a lock, so a reader must first see
// `g_stockReady` true.
HGDIOBJ g_stock[DC_PEN + 1] = {};
std::mutex g_stockMutex;  // one maker at a time; a failed attempt is retried by the next caller
std::atomic<bool> g_stockReady{false};

// The caller holds `g_mutex`, and `stock` must already be set because the live count depends on
// it. The first slot at generation 1 yields (0 + 1) << 8 | 1 = 0x101. Returns 0 when the table is
// full.
HGDIOBJ InsertLocked(std::shared_ptr<Object> object) {
  uint32_t slot;
  if (!g_free.empty()) {
    slot = g_free.back();
    g_free.pop_back();
  } else {
    // The slot number plus one has to fit the upper 24 bits of the handle. At this limit the
    // largest index is 0xFFFFFD, stored as 0xFFFFFE.
    if (g_slots.size() >= 0xFFFFFE) return 0;
    g_slots.emplace_back();
    slot = static_cast<uint32_t>(g_slots.size() - 1);
  }
  Slot &s = g_slots[slot];
  if (!object->stock) ++g_liveNonStock;
  s.object = std::move(object);
  return ((slot + 1) << 8) | s.generation;
}

// The pointer aims into the `g_slots` vector, so it holds only while the lock is held and no slot
// is added. Zero, out-of-range, emptied and outdated handles all give null.
Slot *FindLocked(HGDIOBJ h) {
  if (h == 0) return nullptr;
  const uint32_t slot = h >> 8;
  if (slot == 0 || slot > g_slots.size()) return nullptr;
  Slot &s = g_slots[slot - 1];
  if (!s.object || s.generation != (h & 0xFF)) return nullptr;
  return &s;
}

// Takes the object out of the table; the caller drops the last reference
// outside the lock.
std::shared_ptr<Object> RemoveLocked(HGDIOBJ h) {
  Slot *s = FindLocked(h);
  if (!s) return nullptr;
  std::shared_ptr<Object> o = std::move(s->object);
  s->object.reset();
  // Moving the generation on makes the old handle fail in `FindLocked`: after 0x101 is removed,
  // the same slot next gives 0x102. The value after 255 is 1, since 0 is skipped.
  s->generation = static_cast<uint8_t>(s->generation + 1);
  if (s->generation == 0) s->generation = 1;
  // The slot index is recovered from the pointer's distance to the start of the vector.
  g_free.push_back(static_cast<uint32_t>(s - g_slots.data()));
  if (!o->stock) --g_liveNonStock;
  return o;
}

// A negative width is taken by magnitude, and the top byte of the colour is dropped so that only
// the three colour bytes remain.
std::shared_ptr<Pen> MakePen(uint32_t style, int width, COLORREF colour) {
  auto p = std::make_shared<Pen>();
  p->style = style;
  p->width = width < 0 ? -width : width;
  p->colour = colour & 0xFFFFFF;
  return p;
}
std::shared_ptr<Brush> MakeBrush(uint32_t style, COLORREF colour, uint32_t hatch) {
  auto b = std::make_shared<Brush>();
  b->style = style;
  b->colour = colour & 0xFFFFFF;
  b->hatch = hatch;
  return b;
}
// May throw `std::bad_alloc`, which callers turn into a 0 handle. The face name is cut at its last
// byte because a caller's array may be filled with no terminator, and this happens before
// `MatchFont` reads it.
std::shared_ptr<Font> MakeFont(const LOGFONTA &lf) {
  auto f = std::make_shared<Font>();
  f->logFont = lf;
  f->logFont.lfFaceName[LF_FACESIZE - 1] = 0;
  MatchFont(f->logFont, *f);
  return f;
}
LOGFONTA StockLogFont(int height, int weight, uint8_t pitchFamily, const char *face) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfPitchAndFamily = pitchFamily;
  // The structure starts zeroed and the last byte is never written, so the name stays terminated
  // even when it is cut.
  std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return lf;
}

// The 20 reserved colours of the default palette.
const PALETTEENTRY kDefaultPalette[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},   {0, 0, 128, 0},
    {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0}, {192, 220, 192, 0}, {166, 202, 240, 0},
    {255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},
    {255, 255, 0, 0},   {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0}};

// Runs with `g_stockMutex` held. All objects are built before `g_mutex` is taken, so font matching
// does not hold up the handle table and a failure while building leaves the table untouched.
void MakeStock() {
  try {
    std::vector<std::pair<int, std::shared_ptr<Object>>> made;
    made.emplace_back(WHITE_BRUSH, MakeBrush(BS_SOLID, 0xFFFFFF, 0));
    made.emplace_back(LTGRAY_BRUSH, MakeBrush(BS_SOLID, 0xC0C0C0, 0));
    made.emplace_back(GRAY_BRUSH, MakeBrush(BS_SOLID, 0x808080, 0));
    made.emplace_back(DKGRAY_BRUSH, MakeBrush(BS_SOLID, 0x404040, 0));
    made.emplace_back(BLACK_BRUSH, MakeBrush(BS_SOLID, 0, 0));
    made.emplace_back(NULL_BRUSH, MakeBrush(BS_NULL, 0, 0));
    made.emplace_back(WHITE_PEN, MakePen(PS_SOLID, 0, 0xFFFFFF));
    made.emplace_back(BLACK_PEN, MakePen(PS_SOLID, 0, 0));
    made.emplace_back(NULL_PEN, MakePen(PS_NULL, 0, 0));
    made.emplace_back(OEM_FIXED_FONT, MakeFont(StockLogFont(12, FW_NORMAL, FIXED_PITCH | FF_MODERN, "Terminal")));
    made.emplace_back(ANSI_FIXED_FONT, MakeFont(StockLogFont(12, FW_NORMAL, FIXED_PITCH | FF_MODERN, "Courier")));
    made.emplace_back(ANSI_VAR_FONT, MakeFont(StockLogFont(12, FW_NORMAL, VARIABLE_PITCH | FF_SWISS, "MS Sans Serif")));
    made.emplace_back(SYSTEM_FONT, MakeFont(StockLogFont(16, FW_BOLD, VARIABLE_PITCH | FF_SWISS, "System")));
    made.emplace_back(DEVICE_DEFAULT_FONT, MakeFont(StockLogFont(16, FW_BOLD, VARIABLE_PITCH | FF_SWISS, "System")));
    made.emplace_back(SYSTEM_FIXED_FONT, MakeFont(StockLogFont(16, FW_NORMAL, FIXED_PITCH | FF_MODERN, "Fixedsys")));
    made.emplace_back(DEFAULT_GUI_FONT, MakeFont(StockLogFont(-11, FW_NORMAL, VARIABLE_PITCH | FF_SWISS, "MS Shell Dlg")));
    made.emplace_back(DC_BRUSH, MakeBrush(BS_SOLID, 0xFFFFFF, 0));
    made.emplace_back(DC_PEN, MakePen(PS_SOLID, 0, 0));
    auto pal = std::make_shared<Palette>();
    pal->entries.assign(kDefaultPalette, kDefaultPalette + 20);
    made.emplace_back(DEFAULT_PALETTE, pal);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<HGDIOBJ> inserted;
    inserted.reserve(made.size());
    for (auto &m : made) {
      // Set before insertion so that the object is left out of the live count; `RemoveLocked`
      // reads the same flag, which keeps the count balanced on rollback.
      m.second->stock = true;
      const HGDIOBJ h = InsertLocked(m.second);
      if (!h) {
        // Out of memory: take back what went in, so that a later attempt
        // starts afresh.
        for (HGDIOBJ i : inserted) RemoveLocked(i);
        return;
      }
      inserted.push_back(h);
      g_stock[m.first] = h;
    }
    // Published last, with release order: a thread that reads true with acquire order also sees
    // the filled `g_stock`.
    g_stockReady.store(true, std::memory_order_release);
  } catch (const std::bad_alloc &) {
    // Left unready: every stock request answers 0.
  }
}

bool ValidRatio(int32_t v) { return v != 0; }

}  // namespace

// The surface goes before the pixel memory, so a surface laid over `bits` never outlives them.
// `std::free` accepts null.
Bitmap::~Bitmap() {
  if (surface) cairo_surface_destroy(surface);
  std::free(bits);
}
Brush::~Brush() {
  if (pattern) cairo_surface_destroy(pattern);
}
Region::~Region() {
  if (region) cairo_region_destroy(region);
}
// Frees only what the context owns. The `selected` counts of its pens, brushes and the like are
// not touched here, so `ReleaseSelections` has to run beforehand.
DC::~DC() {
  if (state.clip) cairo_region_destroy(state.clip);
  // Each saved state owns a clip reference of its own, so a state being saved needs its own copy
  // or reference of the region; a shared pointer would be released twice.
  for (DcState &s : saved)
    if (s.clip) cairo_region_destroy(s.clip);
  if (metaClip) cairo_region_destroy(metaClip);
  if (path) cairo_path_destroy(path);
  if (pathRecorder) cairo_destroy(pathRecorder);
  if (pathSurface) cairo_surface_destroy(pathSurface);
}

// Takes `g_mutex` itself, so it must not be called with that lock held. Null input, a full table
// and lack of memory all answer 0.
HGDIOBJ Insert(std::shared_ptr<Object> object) {
  if (!object) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    return InsertLocked(std::move(object));
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

// The copy of the shared pointer is made under the lock, so the object stays alive for the caller
// even if another thread removes the handle right after.
std::shared_ptr<Object> Get(HGDIOBJ handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot *s = FindLocked(handle);
  return s ? s->object : nullptr;
}

std::shared_ptr<DC> GetDc(HDC handle) { return GetAs<DC>(handle, Kind::DC); }

// A snapshot, stock objects included. A handle in it may be outdated by the time it is used, so
// look each one up again with `Get`.
std::vector<HGDIOBJ> AllHandles() {
  std::vector<HGDIOBJ> out;
  std::lock_guard<std::mutex> lock(g_mutex);
  out.reserve(g_slots.size());
  for (size_t i = 0; i < g_slots.size(); ++i)
    if (g_slots[i].object) out.push_back(static_cast<HGDIOBJ>(((i + 1) << 8) | g_slots[i].generation));
  return out;
}

// Made on first use; running out of memory while making them leaves them
// unmade for this call only.
void EnsureStock() {
  // Fast path without the mutex once the objects exist.
  if (g_stockReady.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_stockMutex);
  // Checked again because another thread may have finished while this one waited. Relaxed order is
  // enough, as the mutex already orders the two. Here `g_mutex` is taken inside `g_stockMutex`, so
  // never take them the other way round.
  if (!g_stockReady.load(std::memory_order_relaxed)) MakeStock();
}

// Builds the logical-to-device transform as world, then page, then the optional base.
cairo_matrix_t DeviceMatrix(const DC &dc) {
  const DcState &s = dc.state;
  cairo_matrix_t world;
  // The world transform counts only in graphics mode 2; otherwise it is ignored even if set.
  if (s.graphicsMode == 2)
    cairo_matrix_init(&world, s.world.eM11, s.world.eM12, s.world.eM21, s.world.eM22, s.world.eDx, s.world.eDy);
  else
    cairo_matrix_init_identity(&world);
  // A zero window extent would divide by zero, so that axis falls back to a scale of 1.
  const double sx = ValidRatio(s.windowExt.cx) ? double(s.viewportExt.cx) / s.windowExt.cx : 1.0;
  const double sy = ValidRatio(s.windowExt.cy) ? double(s.viewportExt.cy) / s.windowExt.cy : 1.0;
  cairo_matrix_t page;
  // Maps x to (x - windowOrg) * sx + viewportOrg. With window extent 1000, viewport extent 500,
  // window origin 100 and viewport origin 20, sx is 0.5 and the offset 20 - 50 = -30, so x = 300
  // lands on 120.
  cairo_matrix_init(&page, sx, 0, 0, sy, s.viewportOrg.x - s.windowOrg.x * sx, s.viewportOrg.y - s.windowOrg.y * sy);
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &world, &page);  // world first, then page
  if (dc.hasBase) {
    cairo_matrix_t out;
    cairo_matrix_multiply(&out, &m, &dc.base);
    return out;
  }
  return m;
}

// Length of a logical unit step in y after the transform. Taking the length keeps the result
// positive for flipped axes and right under rotation, where `yy` alone could be 0. A collapsed
// axis gives 1 so that callers can divide by it.
double VerticalScale(const DC &dc) {
  const cairo_matrix_t m = DeviceMatrix(dc);
  const double v = std::hypot(m.xy, m.yy);
  return v > 0 ? v : 1.0;
}
double HorizontalScale(const DC &dc) {
  const cairo_matrix_t m = DeviceMatrix(dc);
  const double v = std::hypot(m.xx, m.yx);
  return v > 0 ? v : 1.0;
}

}  // namespace win::gdi

namespace win {

using namespace gdi;

namespace {

// Work that can fail comes before the `selected` counts are raised, so the early returns have no
// counts to undo; only the final `Insert` needs a rollback.
HDC NewDc(bool memory) {
  EnsureStock();
  try {
    auto dc = std::make_shared<DC>();
    dc->memory = memory;
    cairo_matrix_init_identity(&dc->base);
    dc->state.pen = GetStockObject(BLACK_PEN);
    dc->state.brush = GetStockObject(WHITE_BRUSH);
    dc->state.font = GetStockObject(SYSTEM_FONT);
    dc->state.palette = GetStockObject(DEFAULT_PALETTE);
    if (!dc->state.pen || !dc->state.brush || !dc->state.font || !dc->state.palette) return 0;
    if (memory) {
      // A fresh memory context holds a 1 x 1 monochrome bitmap.
      auto bm = std::make_shared<Bitmap>();
      // The recorded depth is 1 bit although the backing surface is RGB24; queries such as
      // `GetDeviceCaps` report `bitsPixel`, not the surface format.
      bm->width = bm->height = 1;
      bm->bitsPixel = 1;
      bm->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
      if (cairo_surface_status(bm->surface) != CAIRO_STATUS_SUCCESS) return 0;
      bm->Pixels()[0] = 0;
      // Cairo has to be told when pixels were written directly rather than drawn through it.
      cairo_surface_mark_dirty(bm->surface);
      const HGDIOBJ hb = Insert(bm);
      if (!hb) return 0;
      // `ownBitmap` remembers the initial bitmap after another is selected, so that `DeleteDC` can
      // still find it.
      dc->bitmap = dc->ownBitmap = hb;
      bm->selected = 1;
    }
    for (HGDIOBJ h : {dc->state.pen, dc->state.brush, dc->state.font, dc->state.palette})
      if (auto o = Get(h)) ++o->selected;
    const HDC h = Insert(dc);
    if (!h) {
      for (HGDIOBJ o : {dc->state.pen, dc->state.brush, dc->state.font, dc->state.palette})
        if (auto obj = Get(o)) --obj->selected;
      if (dc->bitmap) {
        // Declared outside the locked block so that the table's reference is dropped after
        // `g_mutex` is released.
        std::shared_ptr<Object> b;
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          b = RemoveLocked(dc->bitmap);
        }
      }
    }
    return h;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

// Drops the context's hold on its selected objects (and the private
// monochrome bitmap of a memory context that still holds it).
void ReleaseSelections(DC &dc) {
  auto drop = [](HGDIOBJ h) {
    if (auto o = Get(h)) --o->selected;
  };
  drop(dc.state.pen);
  drop(dc.state.brush);
  drop(dc.state.font);
  drop(dc.state.palette);
  // Every saved state counts as a selection of its own, so an object held by the current state and
  // two saved ones is dropped three times. The bitmap is not part of the state and is dropped
  // once.
  for (const DcState &s : dc.saved) {
    drop(s.pen);
    drop(s.brush);
    drop(s.font);
    drop(s.palette);
  }
  if (auto b = Get(dc.bitmap)) --b->selected;
}

}  // namespace

// Only the whole screen, window 0, has a context.
HDC GetDC(HWND window) {
  if (window != 0) return 0;
  return NewDc(false);
}

int ReleaseDC(HWND window, HDC dc) {
  auto d = GetDc(dc);
  // Memory contexts are refused; they end through `DeleteDC`, which also deals with their initial
  // bitmap.
  if (!d || d->memory) return 0;
  std::shared_ptr<Object> o;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    o = RemoveLocked(dc);
  }
  ReleaseSelections(*d);
  return 1;
}

// The argument is only checked for validity, with 0 accepted; nothing is copied from it into the
// new context.
HDC CreateCompatibleDC(HDC dc) {
  if (dc != 0 && !GetDc(dc)) return 0;
  return NewDc(true);
}

int DeleteDC(HDC dc) {
  auto d = GetDc(dc);
  if (!d) return 0;
  std::shared_ptr<Object> self, own;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    self = RemoveLocked(dc);
  }
  // If another call removed the handle first, stop here, so that the selections are released only
  // once.
  if (!self) return 0;
  ReleaseSelections(*d);
  if (d->ownBitmap) {
    // The initial bitmap goes with its context unless a caller still has it selected elsewhere.
    auto b = Get(d->ownBitmap);
    // Must follow `ReleaseSelections`, which takes away this context's own count. A bitmap still
    // selected in another context stays in the table and then needs its own `DeleteObject`.
    if (b && b->selected == 0) {
      std::lock_guard<std::mutex> lock(g_mutex);
      own = RemoveLocked(d->ownBitmap);
    }
  }
  return 1;
}

int GetDeviceCaps(HDC dc, int index) {
  auto d = GetDc(dc);
  if (!d) return 0;
  int bits = kScreenBitsPerPixel;
  // A memory context reports the depth of the bitmap selected into it, while the size and
  // resolution answers stay those of the screen.
  if (d->memory) {
    if (auto b = GetAs<Bitmap>(d->bitmap, Kind::Bitmap)) bits = b->bitsPixel;
  }
  switch (index) {
    case HORZSIZE: return kScreenWidthMm;
    case VERTSIZE: return kScreenHeightMm;
    case HORZRES:
    case DESKTOPHORZRES: return kScreenWidth;
    case VERTRES:
    case DESKTOPVERTRES: return kScreenHeight;
    case BITSPIXEL: return bits;
    case PLANES: return 1;
    // A 1-bit bitmap gives 2 and an 8-bit one 256; deeper formats answer -1.
    case NUMCOLORS: return bits <= 8 ? (1 << bits) : -1;
    case LOGPIXELSX:
    case LOGPIXELSY: return kScreenDpi;
    case RASTERCAPS: return 0x0001 | 0x0008 | 0x0800 | 0x0200 | 0x2000 | 0x0080;  // bitblt, bitmap64, dibtodev, stretchblt, stretchdib, bandings off
    case SIZEPALETTE: return 0;
    case NUMRESERVED: return 20;
    case COLORRES: return 24;
    default: return 0;
  }
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return kScreenWidth;
    case SM_CYSCREEN: return kScreenHeight;
    default: return 0;
  }
}

HGDIOBJ GetStockObject(int index) {
  EnsureStock();
  // Index 9 is within the range but names no stock object.
  if (index < 0 || index > DC_PEN || index == 9) return 0;
  return g_stockReady.load(std::memory_order_acquire) ? g_stock[index] : 0;
}

// The casts rely on `kind` matching the real type of the object.
uint32_t GetObjectType(HGDIOBJ object) {
  auto o = Get(object);
  if (!o) return 0;
  switch (o->kind) {
    case Kind::DC: return static_cast<DC &>(*o).memory ? OBJ_MEMDC : OBJ_DC;
    case Kind::Bitmap: return OBJ_BITMAP;
    case Kind::Pen: return static_cast<Pen &>(*o).extended ? OBJ_EXTPEN : OBJ_PEN;
    case Kind::Brush: return OBJ_BRUSH;
    case Kind::Font: return OBJ_FONT;
    case Kind::Palette: return OBJ_PAL;
    case Kind::Region: return OBJ_REGION;
  }
  return 0;
}

HGDIOBJ GetCurrentObject(HDC dc, uint32_t kind) {
  auto d = GetDc(dc);
  if (!d) return 0;
  switch (kind) {
    case OBJ_PEN:
    case OBJ_EXTPEN: return d->state.pen;
    case OBJ_BRUSH: return d->state.brush;
    case OBJ_FONT: return d->state.font;
    case OBJ_PAL: return d->state.palette;
    case OBJ_BITMAP: return d->bitmap;
    default: return 0;
  }
}

// Returns the previous handle for most kinds, but a complexity code for a region. A 0 result
// leaves the context unchanged.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto d = GetDc(dc);
  auto o = Get(object);
  if (!d || !o) return 0;
  HGDIOBJ *slot = nullptr;
  switch (o->kind) {
    case Kind::Pen: slot = &d->state.pen; break;
    case Kind::Brush: slot = &d->state.brush; break;
    case Kind::Font: slot = &d->state.font; break;
    case Kind::Palette: slot = &d->state.palette; break;
    case Kind::Bitmap: {
      if (!d->memory) return 0;
      auto &b = static_cast<Bitmap &>(*o);
      // A bitmap lives in one memory context at a time.
      if (object != d->bitmap && b.selected > 0) return 0;
      slot = &d->bitmap;
      break;
    }
    case Kind::Region: {
      auto &r = static_cast<Region &>(*o);
      // The context keeps its own copy, so the region is not counted as selected and may be
      // deleted at once. The old clip is released only after the copy succeeds.
      cairo_region_t *copy = cairo_region_copy(r.region);
      if (cairo_region_status(copy) != CAIRO_STATUS_SUCCESS) {
        cairo_region_destroy(copy);
        return 0;
      }
      if (d->state.clip) cairo_region_destroy(d->state.clip);
      d->state.clip = copy;
      const int n = cairo_region_num_rectangles(copy);
      return n == 0 ? 1 : (n == 1 ? 2 : 3);  // NULLREGION, SIMPLEREGION, COMPLEXREGION
    }
    case Kind::DC: return 0;
  }
  const HGDIOBJ previous = *slot;
  // Reselecting the current object leaves the counts alone.
  if (previous == object) return previous;
  ++o->selected;
  if (auto p = Get(previous)) --p->selected;
  *slot = object;
  return previous;
}

// Stock objects report success but stay in the table. An object still selected in a context, or
// held by a saved state, is refused, so select something else first.
int DeleteObject(HGDIOBJ object) {
  auto o = Get(object);
  if (!o || o->kind == Kind::DC) return 0;
  if (o->stock) return 1;
  if (o->selected > 0) return 0;
  std::shared_ptr<Object> removed;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    removed = RemoveLocked(object);
  }
  // Of two calls racing on one handle, only the one that took it out of the table reports success.
  return removed ? 1 : 0;
}

int GetObjectA(HGDIOBJ object, int size, void *buffer) {
  auto o = Get(object);
  if (!o) return 0;
  // A null buffer asks for the needed size. Otherwise at most `size` bytes are written, so a short
  // buffer receives a truncated structure and the return value tells how much.
  auto copy = [&](const void *src, int n) {
    if (!buffer) return n;
    if (size <= 0) return 0;
    const int m = size < n ? size : n;
    std::memcpy(buffer, src, m);
    return m;
  };
  switch (o->kind) {
    case Kind::Bitmap: {
      auto &b = static_cast<Bitmap &>(*o);
      BITMAP bm{};
      bm.bmWidth = b.width;
      bm.bmHeight = b.height;
      // Rows are padded to 16 bits here and to 32 bits for DIB sections below. A 3-pixel row at 24
      // bits is 72 bits, giving 10 bytes here and 12 there.
      bm.bmWidthBytes = ((b.width * b.bitsPixel + 15) / 16) * 2;
      bm.bmPlanes = 1;
      bm.bmBitsPixel = static_cast<uint16_t>(b.bitsPixel);
      // Pixel memory is exposed only for DIB sections; other bitmaps report null.
      bm.bmBits = b.dibSection ? b.bits : nullptr;
      if (b.dibSection) bm.bmWidthBytes = ((b.width * b.bitsPixel + 31) / 32) * 4;
      return copy(&bm, sizeof bm);
    }
    case Kind::Pen: {
      auto &p = static_cast<Pen &>(*o);
      LOGPEN lp{p.style, {p.width, 0}, p.colour};
      return copy(&lp, sizeof lp);
    }
    case Kind::Brush: {
      auto &b = static_cast<Brush &>(*o);
      LOGBRUSH lb{b.style, b.colour, b.hatch};
      return copy(&lb, sizeof lb);
    }
    case Kind::Font: return copy(&static_cast<Font &>(*o).logFont, sizeof(LOGFONTA));
    case Kind::Palette: {
      // A palette answers with its number of entries as a 16-bit value, not with the entries.
      const uint16_t n = static_cast<uint16_t>(static_cast<Palette &>(*o).entries.size());
      return copy(&n, sizeof n);
    }
    default: return 0;
  }
}

HPEN CreatePen(int style, int width, COLORREF colour) {
  const uint32_t s = static_cast<uint32_t>(style);
  // Bits outside the style mask are ignored, both in this check and in the stored pen.
  if ((s & PS_STYLE_MASK) > PS_INSIDEFRAME) return 0;
  try {
    auto p = MakePen(s & PS_STYLE_MASK, width, colour);
    // Plain pens wider than one pixel draw solid whatever their dash style.
    if (p->width > 1 && (s & PS_STYLE_MASK) >= PS_DASH && (s & PS_STYLE_MASK) <= PS_DASHDOTDOT) p->style = PS_SOLID;
    return Insert(p);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HBRUSH CreateSolidBrush(COLORREF colour) {
  try {
    return Insert(MakeBrush(BS_SOLID, colour, 0));
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HBRUSH CreateHatchBrush(int hatch, COLORREF colour) {
  if (hatch < 0 || hatch > static_cast<int>(HS_DIAGCROSS)) return 0;
  try {
    return Insert(MakeBrush(BS_HATCHED, colour, static_cast<uint32_t>(hatch)));
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HBRUSH CreateBrushIndirect(const LOGBRUSH *brush) {
  if (!brush) return 0;
  switch (brush->lbStyle) {
    case BS_SOLID: return CreateSolidBrush(brush->lbColor);
    // The colour and hatch given for a null brush are ignored and stored as 0.
    case BS_NULL:
      try {
        return Insert(MakeBrush(BS_NULL, 0, 0));
      } catch (const std::bad_alloc &) {
        return 0;
      }
    case BS_HATCHED: return CreateHatchBrush(static_cast<int>(brush->lbHatch), brush->lbColor);
    default: return 0;
  }
}

HPALETTE CreatePalette(const LOGPALETTE *palette) {
  // Only version 0x300 with at least one entry is accepted. The caller must supply `palNumEntries`
  // entries behind the header, as that many are read.
  if (!palette || palette->palVersion != 0x300 || palette->palNumEntries == 0) return 0;
  try {
    auto p = std::make_shared<Palette>();
    p->entries.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
    return Insert(p);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HFONT CreateFontIndirectA(const LOGFONTA *font) {
  if (!font) return 0;
  try {
    return Insert(MakeFont(*font));
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

// Answers -1 for a zero denominator or a result beyond 32 bits. Since -1 can also be a true
// quotient, the value alone does not prove failure.
int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  // Two 32-bit factors always fit a 64-bit product, so only the final quotient needs a range
  // check.
  const int64_t p = int64_t(number) * numerator;
  const int64_t d = denominator;
  // Rounded half away from zero.
  int64_t q = (std::llabs(p) + std::llabs(d) / 2) / std::llabs(d);
  if ((p < 0) != (d < 0)) q = -q;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return static_cast<int>(q);
}

}  // namespace win

// Contexts count too, so a fresh memory context adds two: itself and its initial bitmap.
long tiv_platform::LiveGdiObjects() {
  std::lock_guard<std::mutex> lock(win::gdi::g_mutex);
  return win::gdi::g_liveNonStock;
}
