// Legacy type-tool data: the transform, the font faces, the styles, the
// text lines with their characters, the colour and the anti-alias byte, in
// that order. The record takes the first face and the first style; the
// characters become bytes through the C library's wide-to-multibyte
// conversion, and the font is measured on the screen through the GDI layer.
#include "codecs/psd_text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/internal.h"
#include "platform/gdi.h"

namespace tiv {

namespace {

static_assert(sizeof(TextLayerRecord) == 176, "TextLayerRecord layout");
static_assert(sizeof(TivLogFontA) == sizeof(win::LOGFONTA), "LOGFONTA layout");

// Big-endian reads within the block; every read past its end fails.
struct Reader {
  const uint8_t *p;
  size_t left;

  bool Take(size_t n, const uint8_t *&out) {
    if (n > left) return false;
    out = p;
    p += n;
    left -= n;
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > left) return false;
    p += n;
    left -= static_cast<size_t>(n);
    return true;
  }
  bool U8(uint8_t &v) {
    const uint8_t *b;
    if (!Take(1, b)) return false;
    v = b[0];
    return true;
  }
  bool U16(uint16_t &v) {
    const uint8_t *b;
    if (!Take(2, b)) return false;
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
  }
  bool U32(uint32_t &v) {
    const uint8_t *b;
    if (!Take(4, b)) return false;
    v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    return true;
  }
  bool F64(double &v) {
    const uint8_t *b;
    if (!Take(8, b)) return false;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = u << 8 | b[i];
    std::memcpy(&v, &u, sizeof v);
    return true;
  }
  // One length byte and the text, NUL-terminated into `out` (256 bytes).
  bool Name(char *out) {
    uint8_t n = 0;
    const uint8_t *b;
    if (!U8(n) || !Take(n, b)) return false;
    std::memcpy(out, b, n);
    out[n] = '\0';
    return true;
  }
};

struct Face {
  char fontName[256], familyName[256], styleName[256];
};

// The text bytes, grown as lines are read; freed unless handed on.
class TextBytes {
 public:
  ~TextBytes() { std::free(p_); }
  bool Reserve(size_t more) {
    if (more <= cap_ - n_) return true;
    size_t want = cap_ ? cap_ : 64;
    while (want - n_ < more) want *= 2;
    void *q = std::realloc(p_, want);
    if (!q) return false;
    p_ = static_cast<uint8_t *>(q);
    cap_ = want;
    return true;
  }
  void Put(uint8_t b) { p_[n_++] = b; }
  size_t size() const { return n_; }
  const uint8_t *data() const { return p_; }

 private:
  uint8_t *p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

// A character that converts to one byte is that byte; any other is written
// as its low byte and its high byte, each with bit 7 set.
void PutCharacter(TextBytes &text, uint16_t c) {
  char mb[MB_LEN_MAX];
  std::mbstate_t state{};
  if (std::wcrtomb(mb, static_cast<wchar_t>(c), &state) == 1) {
    text.Put(static_cast<uint8_t>(mb[0]));
    return;
  }
  text.Put(static_cast<uint8_t>((c & 0xFF) | 0x80));
  text.Put(static_cast<uint8_t>((c >> 8) | 0x80));
}

// The screen's vertical resolution and the metrics of the font on a
// screen-compatible device context. False only when the device context or
// the font cannot be made (out of memory); a font that cannot be measured
// (no face installed at all) leaves the metrics 0.
bool MeasureFont(TivLogFontA &font, int32_t size, win::TEXTMETRICA &metrics) {
  const win::HDC screen = win::GetDC(0);
  if (!screen) return false;
  const int dpi = win::GetDeviceCaps(screen, win::LOGPIXELSY);
  win::ReleaseDC(0, screen);
  font.lfHeight = -win::MulDiv(size, dpi, 96);
  const win::HDC dc = win::CreateCompatibleDC(0);
  if (!dc) return false;
  win::LOGFONTA lf;
  std::memcpy(&lf, &font, sizeof lf);
  const win::HFONT handle = win::CreateFontIndirectA(&lf);
  if (!handle) {
    win::DeleteDC(dc);
    return false;
  }
  const win::HGDIOBJ old = win::SelectObject(dc, handle);
  std::memset(&metrics, 0, sizeof metrics);
  if (old && !win::GetTextMetricsA(dc, &metrics)) std::memset(&metrics, 0, sizeof metrics);
  if (old) win::SelectObject(dc, old);
  win::DeleteDC(dc);
  win::DeleteObject(handle);
  return old != 0;
}

}  // namespace

PsdTextResult ParsePsdText(const uint8_t *data, size_t size, MOXHANDLE &record) {
  record = 0;
  Reader in{data, size};
  const PsdTextResult kNo = PsdTextResult::kNoText;

  uint16_t version = 0;
  double xx, xy, yx, yy, tx, ty;
  if (!in.U16(version) || !in.F64(xx) || !in.F64(xy) || !in.F64(yx) || !in.F64(yy) || !in.F64(tx) || !in.F64(ty))
    return kNo;

  // Font faces: only the first is used, the others are passed over.
  uint16_t fontVersion = 0, faces = 0;
  if (!in.U16(fontVersion) || !in.U16(faces) || faces == 0) return kNo;
  Face first;
  for (uint32_t i = 0; i < faces; ++i) {
    Face scratch;
    Face &f = i == 0 ? first : scratch;
    uint16_t mark = 0, script = 0;
    uint32_t type = 0, axes = 0;
    if (!in.U16(mark) || !in.U32(type) || !in.Name(f.fontName) || !in.Name(f.familyName) || !in.Name(f.styleName) ||
        !in.U16(script) || !in.U32(axes) || !in.Skip(uint64_t{axes} * 4))
      return kNo;
  }

  // Styles: the first gives the size.
  uint16_t styles = 0;
  if (!in.U16(styles) || styles == 0) return kNo;
  uint32_t firstSize = 0;
  for (uint32_t i = 0; i < styles; ++i) {
    uint16_t mark = 0, faceMark = 0;
    uint32_t sizeFixed = 0, tracking, kerning, leading, baseline;
    uint8_t autoKern = 0, extra = 0, rotate = 0;
    if (!in.U16(mark) || !in.U16(faceMark) || !in.U32(sizeFixed) || !in.U32(tracking) || !in.U32(kerning) ||
        !in.U32(leading) || !in.U32(baseline) || !in.U8(autoKern) || (fontVersion <= 5 && !in.U8(extra)) ||
        !in.U8(rotate))
      return kNo;
    if (i == 0) firstSize = sizeFixed;
  }

  // Text: every line's characters, one after another.
  uint16_t scaling = 0, lines = 0;
  uint32_t type = 0, characters = 0, horizontal, vertical, selStart, selEnd;
  if (!in.U32(type) || !in.U16(scaling) || !in.U32(characters) || !in.U32(horizontal) || !in.U32(vertical) ||
      !in.U32(selStart) || !in.U32(selEnd) || !in.U16(lines))
    return kNo;
  TextBytes text;
  for (uint32_t l = 0; l < lines; ++l) {
    uint32_t count = 0;
    uint16_t orientation = 0, alignment = 0;
    if (!in.U32(count) || !in.U16(orientation) || !in.U16(alignment)) return kNo;
    // Four bytes a character: a line cannot claim more than the block holds.
    if (count > in.left / 4) return kNo;
    if (!text.Reserve(size_t{count} * 2)) return SetOutOfMemory(), PsdTextResult::kOutOfMemory;
    for (uint32_t c = 0; c < count; ++c) {
      uint16_t ch = 0, style = 0;
      in.U16(ch);
      in.U16(style);
      PutCharacter(text, ch);
    }
  }
  uint16_t space = 0, component[4];
  uint8_t antiAlias = 0;
  if (!in.U16(space) || !in.U16(component[0]) || !in.U16(component[1]) || !in.U16(component[2]) ||
      !in.U16(component[3]) || !in.U8(antiAlias))
    return kNo;

  TextLayerRecord r{};
  r.recordSize = sizeof(TextLayerRecord);
  const int32_t points = static_cast<int32_t>(firstSize) >> 16;
  r.pointSize = points;
  TivLogFontA &font = r.font;
  if (std::strstr(first.fontName, "Light"))
    font.lfWeight = 300;
  else if (std::strstr(first.fontName, "Bold") || std::strstr(first.styleName, "Bold"))
    font.lfWeight = 700;
  else
    font.lfWeight = 400;
  font.lfItalic = std::strstr(first.styleName, "Italic") ? 1 : 0;
  font.lfPitchAndFamily = 0x20;
  const size_t faceLength = std::min(std::strlen(first.familyName), sizeof font.lfFaceName - 1);
  std::memcpy(font.lfFaceName, first.familyName, faceLength);
  r.color = space != 0 ? 0xFFFFFFu
                       : static_cast<TIVCOLORREF>(component[0] >> 8 | (component[1] >> 8) << 8 | (component[2] >> 8) << 16);
  r.styleBits = (antiAlias & 1u) << 8;
  win::TEXTMETRICA metrics;
  if (!MeasureFont(font, points, metrics)) return SetOutOfMemory(), PsdTextResult::kOutOfMemory;
  r.lineAdvance = 2 * font.lfHeight - metrics.tmExternalLeading + metrics.tmHeight;
  r.scale = 1000;
  r.transform[0] = yy;
  r.transform[1] = yx;
  r.transform[2] = xy;
  r.transform[3] = xx;
  r.transform[4] = ty;
  r.transform[5] = tx;

  const uint64_t bytes = uint64_t{text.size()} + 1;
  OwnedHandle textHandle(AllocOrFail(MOX_MEM_MOVEABLE, bytes));
  if (!textHandle) return PsdTextResult::kOutOfMemory;
  {
    HandleLock l(textHandle.get());
    if (!l) return SetOutOfMemory(), PsdTextResult::kOutOfMemory;
    if (text.size()) std::memcpy(l.bytes(), text.data(), text.size());
    l.bytes()[text.size()] = '\0';
  }
  r.textCapacity = static_cast<uint32_t>(bytes);
  OwnedHandle out(AllocOrFail(MOX_MEM_MOVEABLE, sizeof r));
  if (!out) return PsdTextResult::kOutOfMemory;
  HandleLock l(out.get());
  if (!l) return SetOutOfMemory(), PsdTextResult::kOutOfMemory;
  r.textHandle = textHandle.release();
  std::memcpy(l.get(), &r, sizeof r);
  l.reset();
  record = out.release();
  return PsdTextResult::kParsed;
}

}  // namespace tiv
