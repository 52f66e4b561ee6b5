// Windows metafiles (WMF) converted to enhanced metafiles, record by record.
//
// Without a reference device or picture description the picture fills the
// reference device, the virtual screen: the records play in the anisotropic
// mapping mode with the viewport the whole screen, so the metafile's window
// (its SetWindowExt) is stretched over the frame. Object slots follow the
// WMF rule (each new object takes the lowest free slot); regions stay with
// the converter and become clip rectangles or filled rectangles. Records
// that cannot be converted are counted in the metafile's report.
#include <cstring>
#include <new>

#include "metafile/metafile_internal.h"

namespace tiv_metafile {
namespace {

using win::RECTL;

constexpr uint32_t kWmfMark = 0x10000;  // report keys of WMF functions

class Out {
 public:
  void Record(uint32_t type, std::initializer_list<uint32_t> words) { Record(type, words, nullptr, 0); }
  void Record(uint32_t type, std::initializer_list<uint32_t> words, const void *tail, size_t tailBytes) {
    const size_t padded = (tailBytes + 3) & ~size_t(3);
    const uint32_t size = static_cast<uint32_t>(8 + 4 * words.size() + padded);
    Put(type);
    Put(size);
    for (uint32_t w : words) Put(w);
    const size_t at = bytes.size();
    bytes.resize(at + padded, 0);
    if (tailBytes) std::memcpy(bytes.data() + at, tail, tailBytes);
  }
  void Put(uint32_t v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    bytes.insert(bytes.end(), b, b + 4);
  }
  std::vector<uint8_t> bytes;
};

struct Slot {
  enum Kind { Free, Object, Region } kind = Free;
  std::vector<RECTL> rects;  // a region's rectangles (logical units)
};

class Converter {
 public:
  Converter(const uint8_t *b, size_t n) : b_(b), n_(n) {}
  bool Run(PlaybackReport *report);
  std::vector<uint8_t> Result() { return std::move(out_.bytes); }

 private:
  uint16_t W(size_t rec, size_t i) const { return static_cast<uint16_t>(b_[rec + 6 + 2 * i] | (b_[rec + 7 + 2 * i] << 8)); }
  int16_t S(size_t rec, size_t i) const { return static_cast<int16_t>(W(rec, i)); }
  uint32_t D(size_t rec, size_t i) const { return W(rec, i) | (uint32_t(W(rec, i + 1)) << 16); }
  int NewSlot(Slot::Kind kind) {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].kind == Slot::Free) {
        slots_[i].kind = kind;
        slots_[i].rects.clear();
        return static_cast<int>(i);
      }
    return -1;
  }
  bool Convert(size_t rec, uint16_t func, size_t params);
  void Dib(uint32_t type, std::initializer_list<uint32_t> before, const uint8_t *dib, size_t dibBytes, uint32_t usage,
           int x, int y, int w, int h, int xs, int ys, int ws, int hs, uint32_t rop);

  // A region as the clip: the clip goes, then its bounding box clips.
  bool ClipTo(const std::vector<RECTL> &rects) {
    out_.Record(75, {0, 5});
    if (rects.empty()) {
      out_.Record(30, {0, 0, 0, 0});
      return true;
    }
    RECTL box = rects[0];
    for (const RECTL &r : rects) {
      box.left = std::min(box.left, r.left);
      box.top = std::min(box.top, r.top);
      box.right = std::max(box.right, r.right);
      box.bottom = std::max(box.bottom, r.bottom);
    }
    out_.Record(30, {uint32_t(box.left), uint32_t(box.top), uint32_t(box.right), uint32_t(box.bottom)});
    return rects.size() == 1;
  }

  const uint8_t *b_;
  size_t n_;
  Out out_;
  std::vector<Slot> slots_;
  int winOrg_[2] = {0, 0}, vpOrg_[2] = {0, 0};
};

// Splits a packed DIB into its header (with table or masks) and its bits.
bool SplitDib(const uint8_t *dib, size_t size, uint32_t usage, size_t *headerBytes, int *width, int *height) {
  if (size < 12) return false;
  uint32_t hs;
  std::memcpy(&hs, dib, 4);
  size_t table = 0;
  int bits;
  if (hs == 12) {
    uint16_t w, h, b;
    std::memcpy(&w, dib + 4, 2);
    std::memcpy(&h, dib + 6, 2);
    std::memcpy(&b, dib + 10, 2);
    *width = w;
    *height = h;
    bits = b;
    if (bits <= 8) table = (size_t(1) << bits) * (usage == win::DIB_PAL_COLORS ? 2 : 3);
  } else {
    if (hs < 40 || size < 40) return false;
    win::BITMAPINFOHEADER h;
    std::memcpy(&h, dib, 40);
    *width = h.biWidth;
    *height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    bits = h.biBitCount;
    if (bits <= 8 && bits > 0) {
      const uint32_t n = h.biClrUsed && h.biClrUsed < (1u << bits) ? h.biClrUsed : (1u << bits);
      table = size_t(n) * (usage == win::DIB_PAL_COLORS ? 2 : 4);
    }
    if (h.biCompression == win::BI_BITFIELDS && hs == 40) table = 12;
  }
  if (hs + table > size) return false;
  *headerBytes = hs + table;
  return true;
}

void Converter::Dib(uint32_t type, std::initializer_list<uint32_t>, const uint8_t *dib, size_t dibBytes,
                    uint32_t usage, int x, int y, int w, int h, int xs, int ys, int ws, int hs, uint32_t rop) {
  (void)type;
  size_t head;
  int dw, dh;
  if (!SplitDib(dib, dibBytes, usage, &head, &dw, &dh)) return;
  // EMR_STRETCHDIBITS: the source box counts its rows from the DIB's bottom.
  const int ysBottom = dh - ys - hs;
  const uint32_t offBmi = 80, cbBmi = static_cast<uint32_t>(head);
  const uint32_t offBits = offBmi + ((cbBmi + 3) & ~3u), cbBits = static_cast<uint32_t>(dibBytes - head);
  std::vector<uint8_t> tail(((cbBmi + 3) & ~3u) + cbBits, 0);
  std::memcpy(tail.data(), dib, head);
  std::memcpy(tail.data() + ((cbBmi + 3) & ~3u), dib + head, cbBits);
  out_.Record(81, {0, 0, 0, 0, uint32_t(x), uint32_t(y), uint32_t(xs), uint32_t(ysBottom), uint32_t(ws), uint32_t(hs),
                   offBmi, cbBmi, offBits, cbBits, usage, rop, uint32_t(w), uint32_t(h)},
              tail.data(), tail.size());
}

bool Converter::Convert(size_t rec, uint16_t func, size_t params) {
  auto need = [&](size_t n) { return params >= n; };
  switch (func) {
    case 0x0000: return true;  // end
    case 0x0102: if (!need(1)) return false; out_.Record(18, {W(rec, 0)}); return true;  // SETBKMODE
    case 0x0103: if (!need(1)) return false; out_.Record(17, {W(rec, 0)}); return true;  // SETMAPMODE
    case 0x0104: if (!need(1)) return false; out_.Record(20, {W(rec, 0)}); return true;  // SETROP2
    case 0x0105: return true;                                                           // SETRELABS
    case 0x0106: if (!need(1)) return false; out_.Record(19, {W(rec, 0)}); return true;  // SETPOLYFILLMODE
    case 0x0107: if (!need(1)) return false; out_.Record(21, {W(rec, 0)}); return true;  // SETSTRETCHBLTMODE
    case 0x0108: return true;  // SETTEXTCHAREXTRA (no enhanced record)
    case 0x0201: if (!need(2)) return false; out_.Record(25, {D(rec, 0)}); return true;  // SETBKCOLOR
    case 0x0209: if (!need(2)) return false; out_.Record(24, {D(rec, 0)}); return true;  // SETTEXTCOLOR
    case 0x020A: if (!need(2)) return false; out_.Record(120, {uint32_t(S(rec, 1)), uint32_t(S(rec, 0))}); return true;
    case 0x020B:
      if (!need(2)) return false;
      winOrg_[0] = S(rec, 1);
      winOrg_[1] = S(rec, 0);
      out_.Record(10, {uint32_t(winOrg_[0]), uint32_t(winOrg_[1])});
      return true;
    case 0x020C: if (!need(2)) return false; out_.Record(9, {uint32_t(S(rec, 1)), uint32_t(S(rec, 0))}); return true;
    case 0x020D:
      if (!need(2)) return false;
      vpOrg_[0] = S(rec, 1);
      vpOrg_[1] = S(rec, 0);
      out_.Record(12, {uint32_t(vpOrg_[0]), uint32_t(vpOrg_[1])});
      return true;
    case 0x020E: if (!need(2)) return false; out_.Record(11, {uint32_t(S(rec, 1)), uint32_t(S(rec, 0))}); return true;
    case 0x020F:  // OFFSETWINDOWORG
    case 0x0211: {  // OFFSETVIEWPORTORG
      if (!need(2)) return false;
      // No enhanced record offsets an origin: the new origin is set (the
      // converter follows the origins the records set; SaveDC and RestoreDC
      // around an offset are not followed).
      const int dy = S(rec, 0), dx = S(rec, 1);
      if (func == 0x020F) {
        winOrg_[0] += dx;
        winOrg_[1] += dy;
        out_.Record(10, {uint32_t(winOrg_[0]), uint32_t(winOrg_[1])});
      } else {
        vpOrg_[0] += dx;
        vpOrg_[1] += dy;
        out_.Record(12, {uint32_t(vpOrg_[0]), uint32_t(vpOrg_[1])});
      }
      return true;
    }
    case 0x0410:
    case 0x0412:
      if (!need(4)) return false;
      out_.Record(func == 0x0410 ? 32 : 31,
                  {uint32_t(S(rec, 3)), uint32_t(S(rec, 2)), uint32_t(S(rec, 1)), uint32_t(S(rec, 0))});
      return true;
    case 0x0213: if (!need(2)) return false; out_.Record(54, {uint32_t(S(rec, 1)), uint32_t(S(rec, 0))}); return true;
    case 0x0214: if (!need(2)) return false; out_.Record(27, {uint32_t(S(rec, 1)), uint32_t(S(rec, 0))}); return true;
    case 0x0220: if (!need(2)) return false; out_.Record(26, {uint32_t(S(rec, 1)), uint32_t(S(rec, 0))}); return true;
    case 0x0415:
    case 0x0416:
    case 0x0418:
    case 0x041B:
      if (!need(4)) return false;
      out_.Record(func == 0x0415 ? 29 : func == 0x0416 ? 30 : func == 0x0418 ? 42 : 43,
                  {uint32_t(S(rec, 3)), uint32_t(S(rec, 2)), uint32_t(S(rec, 1)), uint32_t(S(rec, 0))});
      return true;
    case 0x061C:  // ROUNDRECT
      if (!need(6)) return false;
      out_.Record(44, {uint32_t(S(rec, 5)), uint32_t(S(rec, 4)), uint32_t(S(rec, 3)), uint32_t(S(rec, 2)),
                       uint32_t(S(rec, 1)), uint32_t(S(rec, 0))});
      return true;
    case 0x0817:
    case 0x081A:
    case 0x0830:  // ARC, PIE, CHORD
      if (!need(8)) return false;
      out_.Record(func == 0x0817 ? 45 : func == 0x081A ? 47 : 46,
                  {uint32_t(S(rec, 7)), uint32_t(S(rec, 6)), uint32_t(S(rec, 5)), uint32_t(S(rec, 4)),
                   uint32_t(S(rec, 3)), uint32_t(S(rec, 2)), uint32_t(S(rec, 1)), uint32_t(S(rec, 0))});
      return true;
    case 0x041F:  // SETPIXEL
      if (!need(4)) return false;
      out_.Record(15, {uint32_t(S(rec, 3)), uint32_t(S(rec, 2)), D(rec, 0)});
      return true;
    case 0x0324:
    case 0x0325: {  // POLYGON, POLYLINE
      if (!need(1)) return false;
      const uint16_t count = W(rec, 0);
      if (params < 1 + size_t(count) * 2) return false;
      std::vector<uint8_t> pts(size_t(count) * 4);
      if (count) std::memcpy(pts.data(), b_ + rec + 8, pts.size());
      out_.Record(func == 0x0324 ? 86 : 87, {0, 0, 0, 0, count}, pts.data(), pts.size());
      return true;
    }
    case 0x0538: {  // POLYPOLYGON
      if (!need(1)) return false;
      const uint16_t polys = W(rec, 0);
      if (params < 1 + size_t(polys)) return false;
      size_t total = 0;
      for (uint16_t i = 0; i < polys; ++i) total += W(rec, 1 + i);
      if (params < 1 + size_t(polys) + total * 2) return false;
      std::vector<uint8_t> tail(size_t(polys) * 4 + total * 4);
      for (uint16_t i = 0; i < polys; ++i) {
        const uint32_t c = W(rec, 1 + i);
        std::memcpy(tail.data() + 4 * i, &c, 4);
      }
      if (total) std::memcpy(tail.data() + size_t(polys) * 4, b_ + rec + 6 + 2 * (1 + size_t(polys)), total * 4);
      out_.Record(91, {0, 0, 0, 0, polys, uint32_t(total)}, tail.data(), tail.size());
      return true;
    }
    case 0x0521:  // TEXTOUT: count, string, y, x
    case 0x0A32: {  // EXTTEXTOUT: y, x, count, options, [rect], string, [dx]
      int x, y;
      uint32_t count, options = 0;
      int32_t rc[4] = {0, 0, 0, 0};
      size_t strAt;  // in words from the first parameter
      if (func == 0x0521) {
        if (!need(1)) return false;
        count = W(rec, 0);
        const size_t words = (count + 1) / 2;
        if (params < 1 + words + 2) return false;
        strAt = 1;
        y = S(rec, 1 + words);
        x = S(rec, 2 + words);
      } else {
        if (!need(4)) return false;
        y = S(rec, 0);
        x = S(rec, 1);
        count = W(rec, 2);
        options = W(rec, 3);
        strAt = 4;
        if (options & (win::ETO_OPAQUE | win::ETO_CLIPPED)) {
          if (!need(8)) return false;
          for (int k = 0; k < 4; ++k) rc[k] = S(rec, 4 + k);
          strAt = 8;
        }
        if (params < strAt + (count + 1) / 2) return false;
      }
      const uint8_t *str = b_ + rec + 6 + 2 * strAt;
      std::vector<int32_t> dx;
      const size_t dxAt = strAt + (count + 1) / 2;
      if (func == 0x0A32 && params >= dxAt + count && count) {
        dx.resize(count);
        for (uint32_t k = 0; k < count; ++k) dx[k] = S(rec, dxAt + k);
      }
      // EMR_EXTTEXTOUTA: bounds, graphics mode, scales, then the text block.
      const uint32_t offString = 76, strBytes = (count + 3) & ~3u;
      const uint32_t offDx = dx.empty() ? 0 : offString + strBytes;
      std::vector<uint8_t> tail(strBytes + dx.size() * 4, 0);
      if (count) std::memcpy(tail.data(), str, count);
      if (!dx.empty()) std::memcpy(tail.data() + strBytes, dx.data(), dx.size() * 4);
      const float one = 1.0f;
      uint32_t oneBits;
      std::memcpy(&oneBits, &one, 4);
      out_.Record(83, {0, 0, 0, 0, 1, oneBits, oneBits, uint32_t(x), uint32_t(y), count, offString,
                       options & (win::ETO_OPAQUE | win::ETO_CLIPPED | win::ETO_GLYPH_INDEX), uint32_t(rc[0]),
                       uint32_t(rc[1]), uint32_t(rc[2]), uint32_t(rc[3]), offDx},
                  tail.data(), tail.size());
      return true;
    }
    case 0x012E: if (!need(1)) return false; out_.Record(22, {W(rec, 0)}); return true;  // SETTEXTALIGN
    case 0x001E: out_.Record(33, {}); return true;                                     // SAVEDC
    case 0x0127: if (!need(1)) return false; out_.Record(34, {uint32_t(S(rec, 0))}); return true;
    case 0x0035: out_.Record(52, {}); return true;  // REALIZEPALETTE
    case 0x0037:
    case 0x0139:
    case 0x0436:
    case 0x0231:
    case 0x0149:
    case 0x0626:
      return true;  // palette changes, mapper flags, layout, escapes: nothing to draw
    case 0x012D: {  // SELECTOBJECT
      if (!need(1)) return false;
      const uint16_t i = W(rec, 0);
      if (i >= slots_.size()) return false;
      if (slots_[i].kind == Slot::Object) {
        out_.Record(37, {uint32_t(i) + 1});
        return true;
      }
      if (slots_[i].kind == Slot::Region) return ClipTo(slots_[i].rects);
      return false;
    }
    case 0x012C: {  // SELECTCLIPREGION
      if (!need(1)) return false;
      const uint16_t i = W(rec, 0);
      if (i >= slots_.size() || slots_[i].kind != Slot::Region) {
        out_.Record(75, {0, 5});  // no region: the clip goes
        return true;
      }
      return ClipTo(slots_[i].rects);
    }
    case 0x0234: {  // SELECTPALETTE
      if (!need(1)) return false;
      const uint16_t i = W(rec, 0);
      if (i >= slots_.size() || slots_[i].kind != Slot::Object) return false;
      out_.Record(48, {uint32_t(i) + 1});
      return true;
    }
    case 0x01F0: {  // DELETEOBJECT
      if (!need(1)) return false;
      const uint16_t i = W(rec, 0);
      if (i >= slots_.size() || slots_[i].kind == Slot::Free) return false;
      if (slots_[i].kind == Slot::Object) out_.Record(40, {uint32_t(i) + 1});
      slots_[i].kind = Slot::Free;
      slots_[i].rects.clear();
      return true;
    }
    case 0x02FA: {  // CREATEPENINDIRECT: style, width (x, y), colour
      const int slot = NewSlot(Slot::Object);
      if (slot < 0) return false;
      if (!need(5)) {
        slots_[slot].kind = Slot::Free;
        return false;
      }
      out_.Record(38, {uint32_t(slot) + 1, W(rec, 0), uint32_t(S(rec, 1)), 0, D(rec, 3)});
      return true;
    }
    case 0x02FC: {  // CREATEBRUSHINDIRECT: style, colour, hatch
      const int slot = NewSlot(Slot::Object);
      if (slot < 0) return false;
      if (!need(4)) {
        slots_[slot].kind = Slot::Free;
        return false;
      }
      out_.Record(39, {uint32_t(slot) + 1, W(rec, 0), D(rec, 1), W(rec, 3)});
      return true;
    }
    case 0x02FB: {  // CREATEFONTINDIRECT
      const int slot = NewSlot(Slot::Object);
      if (slot < 0) return false;
      if (!need(9)) {
        slots_[slot].kind = Slot::Free;
        return false;
      }
      // LOGFONTW: five numbers, eight bytes, a 32-character face name.
      std::vector<uint8_t> lf(92, 0);
      const int32_t nums[5] = {S(rec, 0), S(rec, 1), S(rec, 2), S(rec, 3), S(rec, 4)};
      std::memcpy(lf.data(), nums, 20);
      std::memcpy(lf.data() + 20, b_ + rec + 6 + 10, 8);
      const size_t faceBytes = std::min<size_t>(32, params * 2 > 18 ? params * 2 - 18 : 0);
      const uint8_t *face = b_ + rec + 6 + 18;
      for (size_t k = 0; k < faceBytes && face[k]; ++k) {
        const uint8_t c = face[k];
        lf[28 + 2 * k] = c;  // Latin-1 as UTF-16
      }
      out_.Record(82, {uint32_t(slot) + 1}, lf.data(), lf.size());
      return true;
    }
    case 0x0142: {  // DIBCREATEPATTERNBRUSH: style, usage, DIB
      const int slot = NewSlot(Slot::Object);
      if (slot < 0) return false;
      if (!need(2) || params * 2 < 4 + 40) {
        slots_[slot].kind = Slot::Free;
        return false;
      }
      const uint16_t style = W(rec, 0);
      const uint32_t usage = style == win::BS_PATTERN ? win::DIB_RGB_COLORS : W(rec, 1);
      const uint8_t *dib = b_ + rec + 10;
      const size_t dibBytes = params * 2 - 4;
      size_t head;
      int dw, dh;
      if (!SplitDib(dib, dibBytes, usage, &head, &dw, &dh)) {
        // A slot is still taken, as the WMF expects; a solid black brush stands in.
        out_.Record(39, {uint32_t(slot) + 1, win::BS_SOLID, 0, 0});
        return false;
      }
      const uint32_t offBmi = 32, cbBmi = static_cast<uint32_t>(head);
      const uint32_t padded = (cbBmi + 3) & ~3u;
      const uint32_t offBits = offBmi + padded, cbBits = static_cast<uint32_t>(dibBytes - head);
      std::vector<uint8_t> tail(padded + cbBits, 0);
      std::memcpy(tail.data(), dib, head);
      std::memcpy(tail.data() + padded, dib + head, cbBits);
      out_.Record(94, {uint32_t(slot) + 1, usage, offBmi, cbBmi, offBits, cbBits}, tail.data(), tail.size());
      return true;
    }
    case 0x00F7: {  // CREATEPALETTE
      const int slot = NewSlot(Slot::Object);
      if (slot < 0) return false;
      if (!need(2) || params < 2 + size_t(W(rec, 1)) * 2 || W(rec, 1) == 0) {
        slots_[slot].kind = Slot::Free;
        return false;
      }
      const uint16_t count = W(rec, 1);
      std::vector<uint8_t> tail(4 + size_t(count) * 4);
      const uint16_t version = 0x300;
      std::memcpy(tail.data(), &version, 2);
      std::memcpy(tail.data() + 2, &count, 2);
      std::memcpy(tail.data() + 4, b_ + rec + 10, size_t(count) * 4);
      out_.Record(49, {uint32_t(slot) + 1}, tail.data(), tail.size());
      return true;
    }
    case 0x01F9: {  // CREATEPATTERNBRUSH (device-dependent bitmap): a slot, drawn grey
      const int slot = NewSlot(Slot::Object);
      if (slot < 0) return false;
      out_.Record(39, {uint32_t(slot) + 1, win::BS_SOLID, 0x808080, 0});
      return false;
    }
    case 0x06FF: {  // CREATEREGION
      const int slot = NewSlot(Slot::Region);
      if (slot < 0) return false;
      // Header: next, type, count (2 words), size, scans, max scan, box (4).
      if (!need(11)) return true;
      const uint16_t scans = W(rec, 6);
      size_t at = 11;
      for (uint16_t s = 0; s < scans; ++s) {
        if (params < at + 3) break;
        const uint16_t count = W(rec, at), top = W(rec, at + 1), bottom = W(rec, at + 2);
        if (params < at + 3 + size_t(count) + 1) break;
        for (uint16_t k = 0; k + 1 < count; k += 2)
          slots_[slot].rects.push_back({S(rec, at + 3 + k), int16_t(top), S(rec, at + 4 + k), int16_t(bottom)});
        at += 3 + count + 1;
      }
      if (scans == 0) {
        // An empty region's box.
        const RECTL box{S(rec, 7), S(rec, 8), S(rec, 9), S(rec, 10)};
        if (box.right > box.left && box.bottom > box.top) slots_[slot].rects.push_back(box);
      }
      return true;
    }
    case 0x0228:  // FILLREGION: region, brush
    case 0x0429:  // FRAMEREGION: region, brush, height, width
    case 0x012A:  // INVERTREGION
    case 0x012B: {  // PAINTREGION
      if (!need(1)) return false;
      const uint16_t r = W(rec, 0);
      if (r >= slots_.size() || slots_[r].kind != Slot::Region) return false;
      const auto &rects = slots_[r].rects;
      std::vector<uint8_t> data(32 + rects.size() * 16, 0);
      const uint32_t hdr[4] = {32, 1, static_cast<uint32_t>(rects.size()), static_cast<uint32_t>(rects.size() * 16)};
      std::memcpy(data.data(), hdr, 16);
      if (!rects.empty()) std::memcpy(data.data() + 32, rects.data(), rects.size() * 16);
      const uint32_t bytes = static_cast<uint32_t>(data.size());
      if (func == 0x0228 || func == 0x0429) {
        if (!need(2)) return false;
        const uint16_t brush = W(rec, 1);
        if (brush >= slots_.size() || slots_[brush].kind != Slot::Object) return false;
        if (func == 0x0228)
          out_.Record(71, {0, 0, 0, 0, bytes, uint32_t(brush) + 1}, data.data(), data.size());
        else if (need(4))
          out_.Record(72, {0, 0, 0, 0, bytes, uint32_t(brush) + 1, uint32_t(S(rec, 3)), uint32_t(S(rec, 2))},
                      data.data(), data.size());
        else
          return false;
      } else {
        out_.Record(func == 0x012A ? 73 : 74, {0, 0, 0, 0, bytes}, data.data(), data.size());
      }
      return true;
    }
    case 0x061D:  // PATBLT: rop, height, width, y, x
      if (!need(6)) return false;
      out_.Record(76, {0, 0, 0, 0, uint32_t(S(rec, 5)), uint32_t(S(rec, 4)), uint32_t(S(rec, 3)), uint32_t(S(rec, 2)),
                       D(rec, 0), 0, 0, 0x3F800000, 0, 0, 0x3F800000, 0, 0, 0, 0, 0, 0, 0, 0});
      return true;
    case 0x0940:    // DIBBITBLT: rop, ySrc, xSrc, [reserved], height, width, yDest, xDest, DIB
    case 0x0B41: {  // DIBSTRETCHBLT: rop, hSrc, wSrc, ySrc, xSrc, [reserved], hDest, wDest, yDest, xDest, DIB
      const bool stretch = func == 0x0B41;
      const size_t noBitmapParams = stretch ? 11 : 9;  // with the reserved word
      if (params == noBitmapParams) {
        // No source: a pattern operation.
        const size_t d = stretch ? 6 : 4;
        out_.Record(76, {0, 0, 0, 0, uint32_t(S(rec, d + 3)), uint32_t(S(rec, d + 2)), uint32_t(S(rec, d + 1)),
                         uint32_t(S(rec, d)), D(rec, 0), 0, 0, 0x3F800000, 0, 0, 0x3F800000, 0, 0, 0, 0, 0, 0, 0, 0});
        return true;
      }
      const size_t fixed = stretch ? 10 : 8;
      if (params <= fixed) return false;
      const uint32_t rop = D(rec, 0);
      int hs, ws, ys, xs, h, w, y, x;
      if (stretch) {
        hs = S(rec, 2); ws = S(rec, 3); ys = S(rec, 4); xs = S(rec, 5);
        h = S(rec, 6); w = S(rec, 7); y = S(rec, 8); x = S(rec, 9);
      } else {
        ys = S(rec, 2); xs = S(rec, 3); h = S(rec, 4); w = S(rec, 5); y = S(rec, 6); x = S(rec, 7);
        hs = h;
        ws = w;
      }
      Dib(81, {}, b_ + rec + 6 + 2 * fixed, (params - fixed) * 2, win::DIB_RGB_COLORS, x, y, w, h, xs, ys, ws, hs, rop);
      return true;
    }
    case 0x0F43: {  // STRETCHDIB: rop, usage, hSrc, wSrc, ySrc, xSrc, hDest, wDest, yDest, xDest, DIB
      if (params <= 11) return false;
      const uint32_t rop = D(rec, 0), usage = W(rec, 2);
      const int hs = S(rec, 3), ws = S(rec, 4), ys = S(rec, 5), xs = S(rec, 6);
      const int h = S(rec, 7), w = S(rec, 8), y = S(rec, 9), x = S(rec, 10);
      // STRETCHDIB's source box already counts from the DIB's bottom.
      size_t head;
      int dw, dh;
      const uint8_t *dib = b_ + rec + 6 + 22;
      const size_t dibBytes = (params - 11) * 2;
      if (!SplitDib(dib, dibBytes, usage, &head, &dw, &dh)) return false;
      Dib(81, {}, dib, dibBytes, usage, x, y, w, h, xs, dh - ys - hs, ws, hs, rop);
      return true;
    }
    case 0x0D33: {  // SETDIBTODEV: usage, scans, start, yDib, xDib, height, width, yDest, xDest, DIB
      if (params <= 9) return false;
      const uint32_t usage = W(rec, 0), scans = W(rec, 1), start = W(rec, 2);
      const int ys = S(rec, 3), xs = S(rec, 4), h = S(rec, 5), w = S(rec, 6), y = S(rec, 7), x = S(rec, 8);
      const uint8_t *dib = b_ + rec + 6 + 18;
      const size_t dibBytes = (params - 9) * 2;
      size_t head;
      int dw, dh;
      if (!SplitDib(dib, dibBytes, usage, &head, &dw, &dh)) return false;
      const uint32_t offBmi = 76, cbBmi = static_cast<uint32_t>(head), padded = (cbBmi + 3) & ~3u;
      const uint32_t offBits = offBmi + padded, cbBits = static_cast<uint32_t>(dibBytes - head);
      std::vector<uint8_t> tail(padded + cbBits, 0);
      std::memcpy(tail.data(), dib, head);
      std::memcpy(tail.data() + padded, dib + head, cbBits);
      out_.Record(80, {0, 0, 0, 0, uint32_t(x), uint32_t(y), uint32_t(xs), uint32_t(ys), uint32_t(w), uint32_t(h),
                       offBmi, cbBmi, offBits, cbBits, usage, start, scans},
                  tail.data(), tail.size());
      return true;
    }
    default:
      return false;
  }
}

bool Converter::Run(PlaybackReport *report) {
  if (n_ < 18) return false;
  const uint16_t type = static_cast<uint16_t>(b_[0] | (b_[1] << 8));
  if (type != 1 && type != 2) return false;
  const size_t headerWords = static_cast<size_t>(b_[2] | (b_[3] << 8));
  const uint16_t objects = static_cast<uint16_t>(b_[10] | (b_[11] << 8));
  slots_.resize(objects);
  // The picture fills the reference device: the anisotropic mapping with
  // the whole screen as the viewport, one logical unit a pixel until the
  // metafile sets its window.
  out_.Record(17, {8});
  out_.Record(11, {uint32_t(win::kScreenWidth), uint32_t(win::kScreenHeight)});
  out_.Record(9, {uint32_t(win::kScreenWidth), uint32_t(win::kScreenHeight)});
  size_t off = headerWords >= 9 ? headerWords * 2 : 18;
  while (off + 6 <= n_) {
    const uint32_t words = uint32_t(b_[off]) | (uint32_t(b_[off + 1]) << 8) | (uint32_t(b_[off + 2]) << 16) |
                           (uint32_t(b_[off + 3]) << 24);
    const uint16_t func = static_cast<uint16_t>(b_[off + 4] | (b_[off + 5] << 8));
    if (words < 3 || words > (n_ - off) / 2) break;  // a record past the end ends the metafile
    if (!Convert(off, func, words - 3)) {
      try {
        ++report->skippedByType[kWmfMark | func];
      } catch (const std::bad_alloc &) {
      }
    }
    if (func == 0) break;
    off += size_t(words) * 2;
  }
  out_.Record(14, {0, 16, 20});
  // The header in front.
  Out head;
  const uint32_t total = static_cast<uint32_t>(108 + out_.bytes.size());
  uint32_t records = 1;
  for (size_t p = 0; p + 8 <= out_.bytes.size(); ++records) {
    uint32_t n;
    std::memcpy(&n, out_.bytes.data() + p + 4, 4);
    p += n;
  }
  const uint32_t handles = static_cast<uint32_t>(slots_.size() + 1) & 0xFFFF;
  head.Record(1, {0, 0, uint32_t(win::kScreenWidth - 1), uint32_t(win::kScreenHeight - 1), 0, 0,
                  uint32_t(win::kScreenWidthMm * 100), uint32_t(win::kScreenHeightMm * 100), win::ENHMETA_SIGNATURE,
                  0x10000, total, records, handles, 0, 0, 0, uint32_t(win::kScreenWidth), uint32_t(win::kScreenHeight),
                  uint32_t(win::kScreenWidthMm), uint32_t(win::kScreenHeightMm), 0, 0, 0,
                  uint32_t(win::kScreenWidthMm * 1000), uint32_t(win::kScreenHeightMm * 1000)});
  out_.bytes.insert(out_.bytes.begin(), head.bytes.begin(), head.bytes.end());
  return true;
}

}  // namespace
}  // namespace tiv_metafile

namespace win {

HENHMETAFILE SetWinMetaFileBits(uint32_t size, const uint8_t *bytes, HDC, const void *) {
  if (!bytes || size < 18) return 0;
  try {
    tiv_metafile::Converter c(bytes, size);
    tiv_metafile::PlaybackReport report;
    if (!c.Run(&report)) return 0;
    std::vector<uint8_t> emf = c.Result();
    if (!tiv_metafile::Check(emf.data(), emf.size())) return 0;
    const HENHMETAFILE h = tiv_metafile::Adopt(std::move(emf));
    if (h && !report.Empty()) {
      auto m = tiv_metafile::Find(h);
      std::lock_guard<std::mutex> lock(m->reportMutex);
      m->report = std::move(report);
    }
    return h;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

}  // namespace win
