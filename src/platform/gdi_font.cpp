// Fonts of the GDI layer: a LOGFONT is matched to an installed face through
// fontconfig (the nearest face when the named one is missing, noted as a
// substitution), measured once with FreeType and drawn through cairo.
#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <strings.h>

#include <cmath>
#include <cstring>
#include <map>
#include <new>

#include "platform/gdi.h"
#include "platform/gdi_internal.h"

namespace win::gdi {

// One installed face, shared by every font object matched to it.
struct FontData {
  // The face stays null until the last steps of LoadFace, so an object dropped by an exception
  // before then has nothing to release.
  ~FontData() {
    if (face) cairo_font_face_destroy(face);
  }
  cairo_font_face_t *face = nullptr;
  // The first family name fontconfig lists for the face; GetTextFaceA reports this one.
  std::string family;
  std::vector<std::string> families;  // every name the face answers to
  // Divisor of the scaling in FontMetricsAt, so LoadFace never stores 0 here.
  double unitsPerEm = 2048;
  // Both count as positive distances from the baseline; their sum is the cell height that EmPixels
  // divides by.
  double winAscent = 0, winDescent = 0;  // font units
  double hheaAscent = 0, hheaDescent = 0, lineGap = 0;
  double aveCharWidth = 0, maxCharWidth = 0;
  bool fixedPitch = false;
};

namespace {

// MatchFont holds it across lookup, matching and loading, so two threads cannot load the same face
// at once.
std::mutex g_fontMutex;          // fontconfig set-up, FreeType library and the caches
FT_Library g_ft = nullptr;
bool g_fcReady = false;
std::map<std::string, std::shared_ptr<const FontData>> g_faces;  // by file and index
// Height is not part of a request, because FontData is in font units and serves every size.
std::map<std::string, std::shared_ptr<const FontData>> g_requests;  // by request
// A full cache evicts nothing: later results are simply not stored, and live on only in the fonts
// that hold them.
constexpr size_t kCacheLimit = 512;

// Folds ASCII letters only, so the result doesn't depend on the locale and bytes above 0x7F pass
// through unchanged.
std::string Lower(const std::string &s) {
  std::string out = s;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads the face's metrics with FreeType and makes its cairo face. Called
// with g_fontMutex held.
std::shared_ptr<const FontData> LoadFace(FcPattern *rendered) {
  // The string belongs to the pattern, which MatchFont destroys only after this call returns.
  FcChar8 *file = nullptr;
  int index = 0;
  if (FcPatternGetString(rendered, FC_FILE, 0, &file) != FcResultMatch || !file) return nullptr;
  FcPatternGetInteger(rendered, FC_INDEX, 0, &index);
  FcBool embolden = FcFalse;
  FcPatternGetBool(rendered, FC_EMBOLDEN, 0, &embolden);
  double matrixSkew = 0;
  FcMatrix *m = nullptr;
  if (FcPatternGetMatrix(rendered, FC_MATRIX, 0, &m) == FcResultMatch && m) matrixSkew = m->xy;
  char skewText[32];
  // Slant and emboldening can be synthesized from one file, so they belong in the key: index 0,
  // emboldened, with skew 0.2 gives "|0|1|0.200". Keyed by file alone, regular and synthetic bold
  // would share one face.
  std::snprintf(skewText, sizeof skewText, "|%d|%d|%.3f", index, embolden ? 1 : 0, matrixSkew);
  const std::string key = std::string(reinterpret_cast<const char *>(file)) + skewText;
  auto it = g_faces.find(key);
  if (it != g_faces.end()) return it->second;

  // The library is opened at the first cache miss and kept. A failure puts the pointer back to
  // null, so the next call tries again.
  if (!g_ft && FT_Init_FreeType(&g_ft) != 0) {
    g_ft = nullptr;
    return nullptr;
  }
  FT_Face ft = nullptr;
  if (FT_New_Face(g_ft, reinterpret_cast<const char *>(file), index, &ft) != 0) return nullptr;
  auto data = std::make_shared<FontData>();
  // Faces without an outline grid report 0, which would later divide by zero.
  data->unitsPerEm = ft->units_per_EM ? ft->units_per_EM : 2048;
  data->hheaAscent = ft->ascender;
  // FreeType counts the descender as negative below the baseline; the sign is turned so that
  // descents add up as heights.
  data->hheaDescent = -ft->descender;
  // FreeType's height is the distance between baselines, so the gap is what remains after the
  // glyph box: 2355 - (1854 + 434) = 67.
  data->lineGap = ft->height - (ft->ascender - ft->descender);
  data->maxCharWidth = ft->bbox.xMax - ft->bbox.xMin;
  data->fixedPitch = FT_IS_FIXED_WIDTH(ft);
  // These tables are owned by the FreeType face and are null when absent, so they must be read
  // before FT_Done_Face.
  const TT_OS2 *os2 = static_cast<const TT_OS2 *>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
  const TT_HoriHeader *hhea = static_cast<const TT_HoriHeader *>(FT_Get_Sfnt_Table(ft, FT_SFNT_HHEA));
  if (hhea) {
    data->hheaAscent = hhea->Ascender;
    data->hheaDescent = -hhea->Descender;
    data->lineGap = hhea->Line_Gap;
  }
  // FreeType marks a missing OS/2 table with version 0xFFFF. Two zero win heights would make an
  // empty cell, so the horizontal header's values stand in for them.
  if (os2 && os2->version != 0xFFFF && (os2->usWinAscent || os2->usWinDescent)) {
    data->winAscent = os2->usWinAscent;
    data->winDescent = os2->usWinDescent;
    data->aveCharWidth = os2->xAvgCharWidth;
  } else {
    data->winAscent = data->hheaAscent;
    data->winDescent = data->hheaDescent;
  }
  // With no usable average, the advance of 'x' is taken, and failing that half an em, so the width
  // is always positive.
  if (data->aveCharWidth <= 0) {
    const FT_UInt g = FT_Get_Char_Index(ft, 'x');
    // Glyph index 0 means the face lacks the character. Loading without scaling keeps the advance
    // in font units like the other fields.
    if (g && FT_Load_Glyph(ft, g, FT_LOAD_NO_SCALE) == 0) data->aveCharWidth = ft->glyph->metrics.horiAdvance;
    if (data->aveCharWidth <= 0) data->aveCharWidth = data->unitsPerEm / 2;
  }
  FT_Done_Face(ft);

  FcChar8 *family = nullptr;
  for (int i = 0; FcPatternGetString(rendered, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
    if (i == 0) data->family = reinterpret_cast<const char *>(family);
    data->families.emplace_back(reinterpret_cast<const char *>(family));
  }
  // GDI draws glyphs hinted and not anti-aliased; the face's own settings
  // would otherwise win over the scaled font's.
  FcPatternDel(rendered, FC_ANTIALIAS);
  // Adding appends to the values a pattern already has and readers take the first, so each old
  // value is deleted beforehand.
  FcPatternAddBool(rendered, FC_ANTIALIAS, FcFalse);
  FcPatternDel(rendered, FC_HINTING);
  FcPatternAddBool(rendered, FC_HINTING, FcTrue);
  FcPatternDel(rendered, FC_HINT_STYLE);
  FcPatternAddInteger(rendered, FC_HINT_STYLE, FC_HINT_FULL);
  FcPatternDel(rendered, FC_RGBA);
  FcPatternAddInteger(rendered, FC_RGBA, FC_RGBA_NONE);
  // cairo opens its own copy of the face, with its own locking.
  data->face = cairo_ft_font_face_create_for_pattern(rendered);
  // cairo reports failure through a face in an error state, not through null. Returning here drops
  // `data`, whose destructor releases that face.
  if (cairo_font_face_status(data->face) != CAIRO_STATUS_SUCCESS) return nullptr;
  if (g_faces.size() < kCacheLimit) g_faces[key] = data;
  return data;
}

// Maps a LOGFONT weight onto fontconfig's own scale: 0 counts as 400 and gives 80, 700 gives 200.
// Values above 1000 are cut to 1000.
int FcWeight(int lfWeight) {
  if (lfWeight <= 0) lfWeight = FW_NORMAL;
  if (lfWeight > 1000) lfWeight = 1000;
  return FcWeightFromOpenType(lfWeight);
}

}  // namespace

// Looks the request up in g_requests first and asks fontconfig only on a miss. On success `font`
// shares the cached face and its match record tells whether a different family was used.
bool MatchFont(const LOGFONTA &lf, Font &font) {
  // A name that fills the whole array has no terminating zero, so the length is bounded by
  // LF_FACESIZE.
  std::string face(lf.lfFaceName, strnlen(lf.lfFaceName, LF_FACESIZE));
  font.match.requested = face;
  const uint8_t family = lf.lfPitchAndFamily & 0xF0;
  std::string ask = face;
  // Only an unnamed request is steered by pitch and family. The generic names are aliases that
  // fontconfig resolves to an installed face.
  if (ask.empty()) {
    if ((lf.lfPitchAndFamily & 3) == FIXED_PITCH || family == FF_MODERN)
      ask = "monospace";
    else if (family == FF_ROMAN)
      ask = "serif";
    else
      ask = "sans-serif";
  }
  char keyText[64];
  // The weight is keyed after conversion, so 0 and 400 share an entry. Bold upright "Arial"
  // becomes "arial|200|0".
  std::snprintf(keyText, sizeof keyText, "|%d|%d", FcWeight(lf.lfWeight), lf.lfItalic ? 1 : 0);
  const std::string key = Lower(ask) + keyText;

  std::lock_guard<std::mutex> lock(g_fontMutex);
  std::shared_ptr<const FontData> data;
  auto cached = g_requests.find(key);
  if (cached != g_requests.end()) {
    data = cached->second;
  } else {
    if (!g_fcReady) {
      if (!FcInit()) return false;
      g_fcReady = true;
    }
    FcPattern *pattern = FcPatternCreate();
    if (!pattern) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(ask.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeight(lf.lfWeight));
    FcPatternAddInteger(pattern, FC_SLANT, lf.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // Metrics are kept in font units and scaled to any size, which a bitmap-only face could not
    // serve.
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // The configuration's rules must run before the defaults fill what is still unset; FcFontMatch
    // expects both to have been applied.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern *matched = FcFontMatch(nullptr, pattern, &result);
    if (matched) {
      // Merges the request with the matched font, which is how synthetic emboldening and the slant
      // matrix reach LoadFace.
      FcPattern *rendered = FcFontRenderPrepare(nullptr, pattern, matched);
      if (rendered) {
        // Caught here so that the three patterns are still destroyed when memory runs out.
        try {
          data = LoadFace(rendered);
        } catch (const std::bad_alloc &) {
          data = nullptr;
        }
        FcPatternDestroy(rendered);
      }
      FcPatternDestroy(matched);
    }
    FcPatternDestroy(pattern);
    // Failing to store the result costs only a repeated match later. A null result is not stored,
    // so that request is tried afresh.
    try {
      if (data && g_requests.size() < kCacheLimit) g_requests[key] = data;
    } catch (const std::bad_alloc &) {
    }
  }
  font.data = data;
  if (!data) {
    font.match.family.clear();
    font.match.substituted = !face.empty();
    return false;
  }
  font.match.family = data->family;
  // An unnamed request cannot be substituted. A named one counts as met when any of the face's
  // family names equals it, ignoring case.
  bool same = face.empty();
  for (const std::string &f : data->families)
    if (strcasecmp(f.c_str(), face.c_str()) == 0) same = true;
  font.match.substituted = !same;
  return true;
}

// A positive height spans ascent plus descent, so it is scaled down to the em: a cell of 16 pixels
// with 1854 + 434 units and 2048 per em gives 16 * 2048 / 2288 = 14.32. A negative height is the
// em itself. Without a face the positive height is returned unchanged.
double EmPixels(const Font &font, double heightPixels) {
  if (heightPixels == 0) heightPixels = -16;  // the default: 12 points at 96 dots per inch
  if (heightPixels < 0) return -heightPixels;
  const FontData *d = font.data.get();
  if (!d) return heightPixels;
  const double cell = d->winAscent + d->winDescent;
  return cell > 0 ? heightPixels * d->unitsPerEm / cell : heightPixels;
}

// The em is rounded to whole pixels before anything is scaled. An em of 14.32 becomes 14; ascent
// 1854 of 2048 gives 12.67, so 13, and descent 434 gives 2.97, so 3. The cell is 16 again and the
// internal leading is 16 - 14 = 2.
bool FontMetricsAt(const Font &font, double emPixels, FontPixelMetrics *out) {
  const FontData *d = font.data.get();
  if (!d || !out) return false;
  const double ppem = std::round(emPixels);
  const double k = ppem / d->unitsPerEm;
  out->ascent = std::round(d->winAscent * k);
  out->descent = std::round(d->winDescent * k);
  out->internalLeading = out->ascent + out->descent - ppem;
  if (out->internalLeading < 0) out->internalLeading = 0;
  // The win cell may already cover part of the line gap, and only the rest is external. With a gap
  // of 400, a win cell of 2200 and a header height of 2000, 200 units remain; a negative rest
  // counts as 0.
  const double ext = d->lineGap - ((d->winAscent + d->winDescent) - (d->hheaAscent + d->hheaDescent));
  out->externalLeading = ext > 0 ? std::round(ext * k) : 0;
  out->aveCharWidth = std::round(d->aveCharWidth * k);
  out->maxCharWidth = std::round(d->maxCharWidth * k);
  return true;
}

cairo_scaled_font_t *ScaledFont(const Font &font, double emPixels, double widthFactor, double angle) {
  const FontData *d = font.data.get();
  if (!d) return nullptr;
  // Sizes cairo cannot scale to give no font (rather than one in error,
  // which cairo does not always release).
  if (!std::isfinite(emPixels) || !std::isfinite(widthFactor) || !std::isfinite(angle) || emPixels < 0.5 ||
      emPixels > 65536 || widthFactor <= 1e-4 || emPixels * widthFactor > 65536)
    return nullptr;
  cairo_matrix_t fm, ctm;
  // The stretch comes before the rotation so that it acts along the text's own baseline. Reversed,
  // it would shear rotated text.
  cairo_matrix_init_scale(&fm, emPixels * widthFactor, emPixels);
  if (angle != 0) {
    cairo_matrix_t r;
    cairo_matrix_init_rotate(&r, -angle);  // y grows downward on the device
    cairo_matrix_multiply(&fm, &fm, &r);
  }
  // The em is already in device pixels, so no further transform applies.
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t *options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
  // Hinted metrics round advances to whole pixels, which suits only text that runs along the pixel
  // rows.
  cairo_font_options_set_hint_metrics(options, angle == 0 ? CAIRO_HINT_METRICS_ON : CAIRO_HINT_METRICS_OFF);
  cairo_scaled_font_t *sf = cairo_scaled_font_create(d->face, &fm, &ctm, options);
  cairo_font_options_destroy(options);
  // A failed creation still returns an object, which is given back before null is reported.
  if (cairo_scaled_font_status(sf) != CAIRO_STATUS_SUCCESS) {
    cairo_scaled_font_destroy(sf);
    return nullptr;
  }
  return sf;
}

}  // namespace win::gdi

namespace win {

using namespace gdi;

namespace {

struct SelectedFont {
  // Holding shared pointers keeps the context and font alive during a measurement even if their
  // handles go away.
  std::shared_ptr<DC> dc;
  std::shared_ptr<Font> font;
  double em = 0;      // device pixels
  double scale = 1;   // device pixels per logical unit, vertically
};

// Gathers what every text query needs. The height keeps its sign through the scaling, so EmPixels
// can still tell character height from cell height. It can succeed for a font without a face;
// FontMetricsAt then fails.
bool Selected(HDC h, SelectedFont *out) {
  out->dc = GetDc(h);
  if (!out->dc) return false;
  out->font = GetAs<Font>(out->dc->state.font, Kind::Font);
  if (!out->font) return false;
  out->scale = VerticalScale(*out->dc);
  out->em = EmPixels(*out->font, out->font->logFont.lfHeight * out->scale);
  return true;
}

// Halves round away from zero: 13 pixels at scale 2 are 6.5, so 7 units.
int32_t ToLogical(double pixels, double scale) { return static_cast<int32_t>(std::lround(pixels / scale)); }

}  // namespace

// Measures in device pixels and converts back to logical units. The result is built in a local, so
// a failed call leaves the caller's structure untouched.
int GetTextMetricsA(HDC dc, TEXTMETRICA *metrics) {
  if (!metrics) return 0;
  SelectedFont s;
  if (!Selected(dc, &s)) return 0;
  FontPixelMetrics px;
  if (!FontMetricsAt(*s.font, s.em, &px)) return 0;
  const LOGFONTA &lf = s.font->logFont;
  TEXTMETRICA tm{};
  tm.tmAscent = ToLogical(px.ascent, s.scale);
  tm.tmDescent = ToLogical(px.descent, s.scale);
  // Summed from the rounded parts so that height equals ascent plus descent exactly. At scale 2,
  // 13 and 3 pixels become 7 and 2, so the height is 9.
  tm.tmHeight = tm.tmAscent + tm.tmDescent;
  tm.tmInternalLeading = ToLogical(px.internalLeading, s.scale);
  tm.tmExternalLeading = ToLogical(px.externalLeading, s.scale);
  double width = px.aveCharWidth, maxWidth = px.maxCharWidth;
  // A requested width replaces the average and the maximum follows in proportion: width 10 at
  // scale 1 against an average of 8 gives factor 1.25, so a maximum of 40 becomes 50.
  if (lf.lfWidth != 0 && px.aveCharWidth > 0) {
    const double factor = std::abs(lf.lfWidth) * HorizontalScale(*s.dc) / px.aveCharWidth;
    width *= factor;
    maxWidth *= factor;
  }
  const double hs = HorizontalScale(*s.dc);
  tm.tmAveCharWidth = ToLogical(width, hs);
  tm.tmMaxCharWidth = ToLogical(maxWidth, hs);
  tm.tmWeight = lf.lfWeight > 0 ? lf.lfWeight : FW_NORMAL;
  tm.tmOverhang = 0;
  tm.tmDigitizedAspectX = kScreenDpi;
  tm.tmDigitizedAspectY = kScreenDpi;
  tm.tmFirstChar = 0x20;
  tm.tmLastChar = 0xFF;
  tm.tmDefaultChar = 0x1F;
  tm.tmBreakChar = 0x20;
  tm.tmItalic = lf.lfItalic ? 0xFF : 0;
  tm.tmUnderlined = lf.lfUnderline ? 0xFF : 0;
  tm.tmStruckOut = lf.lfStrikeOut ? 0xFF : 0;
  // A family named in the request wins; only an unspecified one is derived from the face.
  uint8_t family = lf.lfPitchAndFamily & 0xF0;
  if (family == 0) family = s.font->data->fixedPitch ? FF_MODERN : FF_SWISS;
  // The pitch bit is set for variable-pitch fonts (its name says otherwise).
  tm.tmPitchAndFamily = static_cast<uint8_t>(family | TMPF_VECTOR | TMPF_TRUETYPE |
                                             (s.font->data->fixedPitch ? 0 : TMPF_FIXED_PITCH));
  tm.tmCharSet = lf.lfCharSet;
  *metrics = tm;
  return 1;
}

// With a null `name` the result is the buffer size needed, terminator included; otherwise it is
// the characters copied, without it. "Arial" gives 6 and 5, and a buffer of 4 receives "Ari" and
// returns 3.
int GetTextFaceA(HDC dc, int size, char *name) {
  SelectedFont s;
  if (!Selected(dc, &s)) return 0;
  const std::string &face = s.font->match.family.empty() ? s.font->match.requested : s.font->match.family;
  if (!name) return static_cast<int>(face.size()) + 1;
  // Must come before the subtraction below, whose negative result would turn into a huge size_t.
  if (size <= 0) return 0;
  const size_t n = std::min(face.size(), static_cast<size_t>(size - 1));
  std::memcpy(name, face.data(), n);
  name[n] = 0;
  return static_cast<int>(n);
}

// Adds up the advances one character at a time, without rotation. An empty string has width 0 but
// still gets the font's height.
int GetTextExtentPoint32A(HDC dc, const char *text, int count, SIZE *size) {
  if (!size || count < 0 || (count > 0 && !text)) return 0;
  SelectedFont s;
  if (!Selected(dc, &s)) return 0;
  FontPixelMetrics px;
  if (!FontMetricsAt(*s.font, s.em, &px)) return 0;
  cairo_scaled_font_t *sf = ScaledFont(*s.font, s.em, 1.0, 0);
  if (!sf) return 0;
  double width = 0;
  for (int i = 0; i < count; ++i) {
    // Characters are Windows-1252; the C1 range is mapped to Unicode.
    static const uint16_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    // The unsigned cast keeps bytes above 0x7F from becoming negative indexes.
    const uint8_t c = static_cast<uint8_t>(text[i]);
    // Byte 0x80 becomes U+20AC and is encoded as E2 82 AC; 0xE9 stays U+00E9 and becomes C3 A9. No
    // value exceeds 0xFFFF, so three bytes are enough.
    const uint32_t u = (c >= 0x80 && c < 0xA0) ? kC1[c - 0x80] : c;
    char utf8[4];
    int n = 0;
    if (u < 0x80) {
      utf8[n++] = static_cast<char>(u);
    } else if (u < 0x800) {
      utf8[n++] = static_cast<char>(0xC0 | (u >> 6));
      utf8[n++] = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      utf8[n++] = static_cast<char>(0xE0 | (u >> 12));
      utf8[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (u & 0x3F));
    }
    // A null array makes cairo allocate the glyphs, which are then freed here. A character that
    // fails to convert adds no width.
    cairo_glyph_t *glyphs = nullptr;
    int ng = 0;
    if (cairo_scaled_font_text_to_glyphs(sf, 0, 0, utf8, n, &glyphs, &ng, nullptr, nullptr, nullptr) ==
        CAIRO_STATUS_SUCCESS) {
      cairo_text_extents_t ext;
      cairo_scaled_font_glyph_extents(sf, glyphs, ng, &ext);
      width += ext.x_advance;
      cairo_glyph_free(glyphs);
    }
  }
  cairo_scaled_font_destroy(sf);
  // The sum is rounded once, at the end, so rounding errors don't build up over a long string.
  size->cx = ToLogical(width, HorizontalScale(*s.dc));
  size->cy = ToLogical(px.ascent + px.descent, s.scale);
  return 1;
}

}  // namespace win

// Copies the match record out. The strings in it may need memory, and running out is reported as
// false.
bool tiv_platform::GetFontMatch(win::HFONT font, FontMatch *match) {
  auto f = win::gdi::GetAs<win::gdi::Font>(font, win::gdi::Kind::Font);
  if (!f || !match) return false;
  try {
    *match = f->match;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// fontconfig keeps what it parsed of its configuration for the life of the
// process; sanitized programs linking the library are told not to report it.
// The same for the dynamic loader's bookkeeping when a module that stays
// mapped (the raw-camera browse library, linked -z nodelete) is opened from
// several threads at once.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TIV_FONT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, while Clang answers through __has_feature above.
#define TIV_FONT_ASAN 1
#endif
#ifdef TIV_FONT_ASAN
// The leak checker finds this hook by its plain C name, so it must stay exported even when symbols
// are hidden by default.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:_dl_map_object_deps\n";
}
#endif
