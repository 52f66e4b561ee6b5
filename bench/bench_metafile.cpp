// Rasterising one drawing of about 2000 records (rectangles, ellipses,
// polygons, polylines and text in eight colours) at 1920 x 1080, warm and
// cold: our EMF loader, librsvg on the SVG of the same drawing (rendered
// into a cairo image surface, crisp edges as GDI draws), and libwmf (its gd
// device, to an image in memory) on a WMF of the same drawing beside our
// WMF loader. The three files are written from one list of shapes.
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <libwmf/api.h>
#include <libwmf/gd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

// The drawing's size is also fixed elsewhere: Svg() spells it out as literal text, and the EMF
// frame and the WMF unit extents are figures worked out for it, so a new size has to be carried
// into all three writers.
constexpr int kWidth = 1920, kHeight = 1080;
// With the five kinds equally likely a shape averages 2.8 EMF records, so 706 shapes give about
// 1977; the 23 fixed records (header, 17 objects, font selection, three modes, end) bring that to
// about 2000.
constexpr int kShapes = 706;  // 3 records a shape, 2 a text: about 2000 records in all
const uint32_t kColours[8] = {0x1F77B4, 0xFF7F0E, 0x2CA02C, 0xD62728, 0x9467BD, 0x8C564B, 0xE377C2, 0x17BECF};

struct Shape {
  int kind;  // 0 rectangle, 1 ellipse, 2 polygon, 3 polyline, 4 text
  int colour;
  // Rectangles and ellipses use points 0 and 1 as top-left and bottom-right corners, text starts
  // at point 0 on its baseline, and polygons and polylines use all five points.
  int x[5], y[5];
  std::string text;
};

std::vector<Shape> g_shapes;
// These hold the paths of the temporary files, not their contents; an empty string means the file
// was not created.
std::string g_emf, g_wmf, g_svg;

// Fills g_shapes from a fixed seed, so every run draws the same picture. The order of the next()
// calls is part of the result: adding or moving one changes all later shapes.
void MakeShapes() {
  uint32_t seed = 12345;
  auto next = [&](int n) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of this kind of generator repeat with short periods, so they are shifted out
    // before the remainder is taken. The result lies in 0 to n - 1.
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  for (int i = 0; i < kShapes; ++i) {
    Shape s;
    s.kind = next(5);
    s.colour = next(8);
    // Centres keep 100 pixels from the edges and r is 10 to 99, so no point leaves the canvas: the
    // largest x is 1819 + 99 = 1918 and the largest y is 979 + 99 = 1078.
    const int cx = next(kWidth - 200) + 100, cy = next(kHeight - 200) + 100, r = next(90) + 10;
    for (int k = 0; k < 5; ++k) {
      s.x[k] = cx + next(2 * r) - r;
      s.y[k] = cy + next(2 * r) - r;
    }
    // Points 0 and 1 are replaced by ordered corners, so widths and heights are always positive.
    // With r = 10 the box is 20 wide and 10 high.
    s.x[0] = cx - r;
    s.y[0] = cy - r / 2;
    s.x[1] = cx + r;
    s.y[1] = cy + r / 2;
    if (s.kind == 4) s.text = "Label " + std::to_string(i);
    g_shapes.push_back(s);
  }
}

std::string Rgb(uint32_t c) {
  // Exactly enough for '#', six hex digits and the terminator, which holds as long as the colour
  // stays within 24 bits.
  char b[8];
  std::snprintf(b, sizeof b, "#%06X", c);
  return b;
}
uint32_t g_emfRecords = 0;
// Swaps red and blue, as both metafile formats store colours as 0x00BBGGRR: 0x1F77B4 becomes
// 0xB4771F.
uint32_t ColorRef(uint32_t rgb) { return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | (rgb >> 16); }

std::string Svg() {
  std::string s = "<svg xmlns='http://www.w3.org/2000/svg' width='1920' height='1080' viewBox='0 0 1920 1080' "
                  "shape-rendering='crispEdges' text-rendering='optimizeSpeed'>\n<rect width='1920' height='1080' "
                  "fill='#E6E6E6'/>\n";
  for (const Shape &sh : g_shapes) {
    // The stroke takes the mirrored palette entry. Since 7 - c never equals c for a whole number,
    // outline and fill always use different entries; both metafile writers build their pens by the
    // same rule.
    const std::string fill = Rgb(kColours[sh.colour]), stroke = Rgb(kColours[7 - sh.colour]);
    const std::string paint = " fill='" + fill + "' stroke='" + stroke + "' stroke-width='1'";
    char b[512];
    switch (sh.kind) {
      case 0:
        std::snprintf(b, sizeof b, "<rect x='%d' y='%d' width='%d' height='%d'%s/>\n", sh.x[0], sh.y[0],
                      sh.x[1] - sh.x[0], sh.y[1] - sh.y[0], paint.c_str());
        break;
      case 1:
        // Centre and radii are halves of the corner sums and differences, printed with %g so that
        // a half pixel would not be lost.
        std::snprintf(b, sizeof b, "<ellipse cx='%g' cy='%g' rx='%g' ry='%g'%s/>\n", (sh.x[0] + sh.x[1]) / 2.0,
                      (sh.y[0] + sh.y[1]) / 2.0, (sh.x[1] - sh.x[0]) / 2.0, (sh.y[1] - sh.y[0]) / 2.0, paint.c_str());
        break;
      case 2:
      case 3: {
        std::string pts;
        for (int k = 0; k < 5; ++k) pts += std::to_string(sh.x[k]) + "," + std::to_string(sh.y[k]) + " ";
        // A polyline needs fill='none', because SVG would otherwise fill the open shape in black,
        // while the metafile polyline records draw with the pen alone. The even-odd rule on the
        // polygon matches the alternate fill mode set in Emf().
        if (sh.kind == 2)
          std::snprintf(b, sizeof b, "<polygon points='%s'%s fill-rule='evenodd'/>\n", pts.c_str(), paint.c_str());
        else
          std::snprintf(b, sizeof b, "<polyline points='%s' fill='none' stroke='%s' stroke-width='1'/>\n",
                        pts.c_str(), stroke.c_str());
        break;
      }
      default:
        std::snprintf(b, sizeof b, "<text x='%d' y='%d' font-family='DejaVu Sans' font-size='16' fill='%s'>%s</text>\n",
                      sh.x[0], sh.y[0], fill.c_str(), sh.text.c_str());
    }
    s += b;
  }
  return s + "</svg>\n";
}

// ---- the enhanced metafile ----------------------------------------------------

struct Records {
  std::string bytes;
  uint32_t count = 0;
  // Writes the value low byte first, whatever the byte order of the machine.
  void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // Appends one EMF record: type, total size in bytes, 32-bit fields, then raw bytes. The size
  // includes the 8 bytes of type and size, so a rectangle with four fields is 24. Record sizes
  // must be multiples of 4, so the caller pads the tail beforehand.
  void Rec(uint32_t type, const std::vector<uint32_t> &words, const std::string &tail = "") {
    Put32(type);
    Put32(static_cast<uint32_t>(8 + 4 * words.size() + tail.size()));
    for (uint32_t w : words) Put32(w);
    bytes += tail;
    ++count;
  }
};

// Builds the whole EMF in memory. The header is written first with zeros for the file size and
// record count, which are filled in at the end once they are known.
std::string Emf() {
  Records r;
  // Header: bounds, frame (0.01 mm on the 508 x 286 mm screen), signature,
  // version, size, records, handles, device and millimetres.
  r.Rec(1, {0, 0, kWidth - 1, kHeight - 1, 0, 0, 50800, 28600, 0x464D4520, 0x10000, 0, 0, 18, 0, 0, 0, kWidth,
            kHeight, 508, 286, 0, 0, 0, 508000, 286000});
  // EMF objects carry explicit handles: 1 to 8 are brushes, 9 to 16 pens and 17 the font. Handle 0
  // is reserved, hence the 18 handles in the header.
  for (int i = 0; i < 8; ++i) {
    r.Rec(39, {uint32_t(1 + i), 0, ColorRef(kColours[i]), 0});          // brush
    r.Rec(38, {uint32_t(9 + i), 0, 1, 0, ColorRef(kColours[7 - i])});   // pen
  }
  // The fields are handle, height, width, escapement, orientation, weight and two words of packed
  // style bytes. The negative height asks for a character height of 16 pixels, not a cell height,
  // to agree with font-size 16 in the SVG.
  std::vector<uint32_t> font = {17, uint32_t(-16), 0, 0, 0, 400, 0, 0};
  const char *face = "DejaVu Sans";
  uint16_t wide[32] = {};
  for (int i = 0; face[i]; ++i) wide[i] = static_cast<uint16_t>(face[i]);
  // The face name fills a fixed field of 32 UTF-16 units, packed two to a word with the first in
  // the low half; the zeros left in the array end the name.
  for (int i = 0; i < 32; i += 2) font.push_back(wide[i] | (uint32_t(wide[i + 1]) << 16));
  r.Rec(82, font);
  // The font is selected once and stays current, because the shape loop selects just brushes and
  // pens afterwards.
  r.Rec(37, {17});
  r.Rec(18, {1});   // transparent background
  r.Rec(22, {24});  // baseline
  r.Rec(19, {1});   // alternate fill
  for (const Shape &s : g_shapes) {
    if (s.kind == 4) {
      r.Rec(24, {ColorRef(kColours[s.colour])});
      // The ASCII label becomes UTF-16 by adding a zero byte after each character, then is padded
      // to a multiple of 4: "Label 7" takes 14 bytes and grows to 16. The count in the record
      // stays at 7, without the padding. The string offset 76 is the 8-byte record head plus 17
      // fields of 4 bytes, so it must change if a field is added.
      std::string str;
      for (char c : s.text) str += c, str += '\0';
      while (str.size() % 4) str += '\0';
      // bounds, graphics mode, scales, reference, count, string offset, options, rectangle, advances
      r.Rec(84, {0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, uint32_t(s.x[0]), uint32_t(s.y[0]),
                 uint32_t(s.text.size()), 76, 0, 0, 0, 0, 0, 0},
            str);
      continue;
    }
    r.Rec(37, {uint32_t(1 + s.colour)});
    // Pen 9 + c was created with palette entry 7 - c, which gives the same outline colour as the
    // SVG.
    r.Rec(37, {uint32_t(9 + s.colour)});
    switch (s.kind) {
      case 0: r.Rec(43, {uint32_t(s.x[0]), uint32_t(s.y[0]), uint32_t(s.x[1]), uint32_t(s.y[1])}); break;
      case 1: r.Rec(42, {uint32_t(s.x[0]), uint32_t(s.y[0]), uint32_t(s.x[1]), uint32_t(s.y[1])}); break;
      default: {
        // Four words of bounds, left at zero, and the point count come before the points, which
        // are full 32-bit x, y pairs. Polygon (3) and polyline (4) share this layout.
        std::vector<uint32_t> w = {0, 0, 0, 0, 5};
        for (int k = 0; k < 5; ++k) w.push_back(uint32_t(s.x[k])), w.push_back(uint32_t(s.y[k]));
        r.Rec(s.kind == 2 ? 3 : 4, w);
      }
    }
  }
  // The end record holds no palette entries, and its last field repeats its own size: 8 + 3 * 4 =
  // 20 bytes.
  r.Rec(14, {0, 16, 20});
  std::string out = r.bytes;
  const uint32_t size = static_cast<uint32_t>(out.size());
  // Byte 48 of the header is the file size and byte 52 the record count. The patch has to come
  // after the end record, so that both figures include it.
  std::memcpy(&out[48], &size, 4);
  std::memcpy(&out[52], &r.count, 4);
  g_emfRecords = r.count;
  return out;
}

// ---- the Windows metafile -------------------------------------------------------

// Placeable frame 28761 x 16182 units at 1440 an inch: 1920 x 1080 pixels.
constexpr int kUnitsX = 28761, kUnitsY = 16182;

// Writes the same shapes as 16-bit WMF records. The body is built first because the file header in
// front of it needs the body's length and its largest record.
std::string Wmf() {
  std::string body;
  uint32_t largest = 0;
  // WMF sizes count 16-bit words, including three for the size and function number: a rectangle
  // with four parameters is 7 words. The largest record here is the font, with 3 + 9 + 6 = 18.
  auto rec = [&](uint16_t func, const std::vector<uint16_t> &params) {
    const uint32_t words = static_cast<uint32_t>(3 + params.size());
    largest = std::max(largest, words);
    for (int i = 0; i < 4; ++i) body += static_cast<char>((words >> (8 * i)) & 0xFF);
    body += static_cast<char>(func & 0xFF);
    body += static_cast<char>(func >> 8);
    for (uint16_t p : params) body += static_cast<char>(p & 0xFF), body += static_cast<char>(p >> 8);
  };
  // Pixels are scaled to metafile units and truncated: x = 960 gives 14380. The largest coordinate
  // stays below 32768, so it is still positive when read back as a signed 16-bit value.
  auto X = [](int x) { return static_cast<uint16_t>(x * kUnitsX / kWidth); };
  auto Y = [](int y) { return static_cast<uint16_t>(y * kUnitsY / kHeight); };
  auto lo = [](uint32_t c) { return static_cast<uint16_t>(c & 0xFFFF); };
  auto hi = [](uint32_t c) { return static_cast<uint16_t>(c >> 16); };
  rec(0x0103, {8});  // anisotropic
  rec(0x020B, {0, 0});
  // Window extents, like most WMF call parameters, are stored in reverse order, so y comes before
  // x.
  rec(0x020C, {uint16_t(kUnitsY), uint16_t(kUnitsX)});
  // WMF creation records name no handle: each object takes the lowest free slot of the table. As
  // nothing is deleted, creation order alone gives brush 2i, pen 2i + 1 and font 16, and the
  // selections below depend on it.
  for (int i = 0; i < 8; ++i) {
    const uint32_t c = ColorRef(kColours[i]);
    rec(0x02FC, {0, lo(c), hi(c), 0});  // brush, object 2i
    const uint32_t p = ColorRef(kColours[7 - i]);
    rec(0x02FA, {0, 1, 0, lo(p), hi(p)});  // pen, object 2i+1
  }
  // Font: height, width, escapement, orientation, weight, italic/underline,
  // strike-out/charset, precisions, quality/pitch, face.
  std::vector<uint16_t> font = {static_cast<uint16_t>(-16 * kUnitsY / kHeight), 0, 0, 0, 400, 0, 0, 0, 0};
  const char face[] = "DejaVu Sans";
  // Packs the 8-bit name two characters to a word, the first in the low byte. The terminator is
  // included, making 12 bytes or 6 words.
  for (size_t i = 0; i < sizeof face; i += 2)
    font.push_back(static_cast<uint16_t>(uint8_t(face[i]) | (i + 1 < sizeof face ? uint8_t(face[i + 1]) << 8 : 0)));
  rec(0x02FB, font);  // object 16
  rec(0x012D, {16});
  rec(0x0102, {1});
  rec(0x012E, {24});
  for (const Shape &s : g_shapes) {
    if (s.kind == 4) {
      rec(0x0209, {lo(ColorRef(kColours[s.colour])), hi(ColorRef(kColours[s.colour]))});
      // The record holds the length in bytes, the string, then y and x. An odd length is filled up
      // with a zero byte: "Label 7" has length 7 and takes 4 words.
      std::vector<uint16_t> p = {static_cast<uint16_t>(s.text.size())};
      for (size_t i = 0; i < s.text.size(); i += 2)
        p.push_back(static_cast<uint16_t>(uint8_t(s.text[i]) | (i + 1 < s.text.size() ? uint8_t(s.text[i + 1]) << 8 : 0)));
      p.push_back(Y(s.y[0]));
      p.push_back(X(s.x[0]));
      rec(0x0521, p);
      continue;
    }
    rec(0x012D, {uint16_t(2 * s.colour)});
    rec(0x012D, {uint16_t(2 * s.colour + 1)});
    switch (s.kind) {
      // The corners are stored in reverse, bottom, right, top, left, unlike in the EMF records.
      case 0: rec(0x041B, {Y(s.y[1]), X(s.x[1]), Y(s.y[0]), X(s.x[0])}); break;
      case 1: rec(0x0418, {Y(s.y[1]), X(s.x[1]), Y(s.y[0]), X(s.x[0])}); break;
      default: {
        // Point lists are the exception to the reversed order: the count comes first, then each
        // point as x, y.
        std::vector<uint16_t> p = {5};
        for (int k = 0; k < 5; ++k) p.push_back(X(s.x[k])), p.push_back(Y(s.y[k]));
        rec(s.kind == 2 ? 0x0324 : 0x0325, p);
      }
    }
  }
  // A record of three words with function 0 ends the metafile.
  rec(0x0000, {});
  std::string out;
  auto put16 = [&](uint16_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(static_cast<uint16_t>(v)), put16(static_cast<uint16_t>(v >> 16)); };
  put32(0x9AC6CDD7u);
  put16(0);
  put16(0), put16(0), put16(uint16_t(kUnitsX)), put16(uint16_t(kUnitsY));
  put16(1440);
  put32(0);
  uint16_t sum = 0;
  // The checksum is the XOR of the ten words written so far, so it must be worked out before it is
  // appended itself and before the standard header follows.
  for (size_t i = 0; i < out.size(); i += 2) sum ^= static_cast<uint16_t>(uint8_t(out[i]) | (uint8_t(out[i + 1]) << 8));
  put16(sum);
  put16(1), put16(9), put16(0x300);
  // The length in words covers the 18-byte standard header and the records, but not the 22-byte
  // placeable header in front of them.
  put32(static_cast<uint32_t>((18 + body.size()) / 2));
  // Size of the object table a player needs: eight brushes, eight pens and the font.
  put16(17);
  put32(largest);
  put16(0);
  return out + body;
}

bool WriteFile(const std::string &path, const std::string &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The file is closed even after a short write, and the result of closing counts too, because
  // buffered bytes may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

// The shapes must exist before any writer runs, as all three read g_shapes. On failure some files
// may already be there, and main calls Cleanup() for them.
bool Prepare() {
  MakeShapes();
  const char *dir = std::getenv("TMPDIR");
  const std::string d = dir && *dir ? dir : "/tmp";
  g_emf = bench::NewTempFile(d, "bench_metafile_emf");
  g_wmf = bench::NewTempFile(d, "bench_metafile_wmf");
  g_svg = bench::NewTempFile(d, "bench_metafile_svg");
  if (g_emf.empty() || g_wmf.empty() || g_svg.empty()) return false;
  return WriteFile(g_emf, Emf()) && WriteFile(g_wmf, Wmf()) && WriteFile(g_svg, Svg());
}

void Cleanup() {
  for (const std::string *p : {&g_emf, &g_wmf, &g_svg})
    if (!p->empty()) std::remove(p->c_str());
}

// Loads the file and frees the picture at once, so the release is part of the call being timed.
// The handle belongs to the caller; afterwards just its value is tested.
bool TivEmf() {
  MOXHANDLE h = TivLoadEMFfile(g_emf.c_str());
  if (h) MoxMemFree(h);
  return h != 0;
}
bool TivWmf() {
  MOXHANDLE h = TivLoadWMFfile(g_wmf.c_str());
  if (h) MoxMemFree(h);
  return h != 0;
}

// Pictures as 0x00RRGGBB, top row first, for the similarity column.
using Picture = std::vector<uint32_t>;

// librsvg: the file parsed and drawn into a 1920 x 1080 image surface.
bool Rsvg(Picture *keep = nullptr) {
  GError *error = nullptr;
  RsvgHandle *svg = rsvg_handle_new_from_file(g_svg.c_str(), &error);
  if (!svg) {
    if (error) g_error_free(error);
    return false;
  }
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t *cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, kWidth, kHeight};
  const bool ok = rsvg_handle_render_document(svg, cr, &viewport, &error);
  cairo_destroy(cr);
  // Pending drawing has to reach the surface's memory before the pixels are read directly.
  cairo_surface_flush(surface);
  benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  if (keep) {
    const uint8_t *d = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    keep->resize(size_t(kWidth) * kHeight);
    // Copied row by row because cairo chooses the stride, which may be larger than four bytes a
    // pixel.
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(&(*keep)[size_t(y) * kWidth], d + size_t(y) * stride, size_t(kWidth) * 4);
    // The top byte of an RGB24 pixel is unused and may hold anything, so it is cleared to give the
    // 0x00RRGGBB form.
    for (uint32_t &v : *keep) v &= 0xFFFFFF;
  }
  cairo_surface_destroy(surface);
  g_object_unref(svg);
  if (error) g_error_free(error);
  return ok;
}

// libwmf: the gd device drawing into an image in memory at 1920 x 1080.
bool LibWmf(Picture *keep = nullptr) {
  wmfAPI *api = nullptr;
  wmfAPI_Options options{};
  options.function = wmf_gd_function;
  if (wmf_api_create(&api, WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL, &options) != wmf_E_None) {
    if (api) wmf_api_destroy(api);
    return false;
  }
  wmf_gd_t *gd = WMF_GD_GetData(api);
  gd->type = wmf_gd_image;
  bool ok = wmf_file_open(api, g_wmf.c_str()) == wmf_E_None;
  wmfD_Rect bbox{};
  // The scan finds the drawing's bounds, which the gd device needs together with the output size
  // before the records are played.
  if (ok) ok = wmf_scan(api, 0, &bbox) == wmf_E_None;
  if (ok) {
    gd->bbox = bbox;
    gd->width = kWidth;
    gd->height = kHeight;
    ok = wmf_play(api, 0, &bbox) == wmf_E_None && gd->gd_image;
    if (ok) benchmark::DoNotOptimize(wmf_gd_image_pixels(gd->gd_image));
    if (ok && keep) {
      const int *px = wmf_gd_image_pixels(gd->gd_image);
      keep->assign(px, px + size_t(kWidth) * kHeight);
      // gd keeps its alpha value in the top byte; clearing it leaves 0x00RRGGBB.
      for (uint32_t &v : *keep) v &= 0xFFFFFF;
    }
  }
  wmf_file_close(api);
  wmf_api_destroy(api);
  return ok;
}

// Our DIB (16 or 24 bits) as a picture.
Picture FromDib(MOXHANDLE dib) {
  Picture out;
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  if (!bi) return out;
  const int bits = bi->biBitCount, w = bi->biWidth, h = bi->biHeight;
  // The pixels follow the 40-byte header and a colour table of four bytes an entry, if there is
  // one.
  const uint8_t *px = reinterpret_cast<const uint8_t *>(bi) + 40 + 4 * bi->biClrUsed;
  // DIB rows are padded to multiples of 4 bytes: three pixels of 24 bits take 9 bytes and are
  // stored in 12.
  const size_t stride = ((size_t(w) * bits + 31) / 32) * 4;
  out.resize(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The DIB's rows are stored bottom row first, while a Picture starts at the top, so row 0 is
      // read from stored row h - 1.
      const uint8_t *p = px + stride * (h - 1 - y);
      uint32_t v;
      if (bits == 16) {
        const unsigned q = p[2 * x] | (p[2 * x + 1] << 8), r = (q >> 10) & 31, g = (q >> 5) & 31, b = q & 31;
        // Widens 5 bits to 8 by repeating the top bits at the bottom, so that 31 becomes 255
        // rather than 248, and 16 becomes 132.
        v = ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
      } else {
        v = (uint32_t(p[3 * x + 2]) << 16) | (uint32_t(p[3 * x + 1]) << 8) | p[3 * x];
      }
      out[size_t(y) * w + x] = v;
    }
  MoxMemUnlock(dib);
  return out;
}

// The reference test's measure: the smaller share of pixels of either
// picture that a pixel of the other within one pixel matches (every channel
// within 32).
double Similarity(const Picture &a, const Picture &b) {
  // Pictures of another size, including the empty one of a failed render, score 0. The check also
  // keeps the indexing below within bounds and the division away from zero.
  if (a.size() != b.size() || a.size() != size_t(kWidth) * kHeight) return 0.0;
  auto oneWay = [](const Picture &p, const Picture &q) {
    size_t matched = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint32_t v = p[size_t(y) * kWidth + x];
        bool found = false;
        for (int dy = -1; dy <= 1 && !found; ++dy)
          for (int dx = -1; dx <= 1 && !found; ++dx) {
            // At the edges the neighbour is clamped to the canvas, so a border pixel is compared
            // with some neighbours more than once, which does no harm as one match is enough.
            const int yy = std::clamp(y + dy, 0, kHeight - 1), xx = std::clamp(x + dx, 0, kWidth - 1);
            const uint32_t u = q[size_t(yy) * kWidth + xx];
            found = true;
            // A neighbour matches only if blue, green and red all pass: 0xE6 against 0xC6 differs
            // by 32 and still counts, 0xC5 does not.
            for (int c = 0; c < 24; c += 8) found = found && std::abs(int((v >> c) & 255) - int((u >> c) & 255)) <= 32;
          }
        matched += found;
      }
    return double(matched) / p.size();
  };
  // Both directions are needed: a render that lacks thin lines finds all its background in the
  // other picture, and only the reverse pass shows the missing pixels.
  return std::min(oneWay(a, b), oneWay(b, a));
}

void SavePng(const Picture &p, const std::string &path) {
  // Cairo draws on the vector's own memory without copying it, so p must outlive the surface.
  // Writing the PNG only reads the pixels, which is why the const can be cast away.
  cairo_surface_t *s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char *>(const_cast<uint32_t *>(p.data())), CAIRO_FORMAT_RGB24, kWidth, kHeight,
      kWidth * 4);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

void BM_TivEmf(benchmark::State &s) { bench::TimeCalls(s, false, g_emf, TivEmf); }
void BM_TivEmf_Cold(benchmark::State &s) { bench::TimeCalls(s, true, g_emf, TivEmf); }
// The lambda is needed because Rsvg takes a parameter, and a default argument is not part of a
// function's type. LibWmf is wrapped for the same reason.
void BM_Rsvg(benchmark::State &s) { bench::TimeCalls(s, false, g_svg, [] { return Rsvg(); }); }
void BM_Rsvg_Cold(benchmark::State &s) { bench::TimeCalls(s, true, g_svg, [] { return Rsvg(); }); }
void BM_TivWmf(benchmark::State &s) { bench::TimeCalls(s, false, g_wmf, TivWmf); }
void BM_TivWmf_Cold(benchmark::State &s) { bench::TimeCalls(s, true, g_wmf, TivWmf); }
void BM_LibWmf(benchmark::State &s) { bench::TimeCalls(s, false, g_wmf, [] { return LibWmf(); }); }
void BM_LibWmf_Cold(benchmark::State &s) { bench::TimeCalls(s, true, g_wmf, [] { return LibWmf(); }); }

// main looks up the results by these function names as strings, with "_Cold" added for the cold
// runs, so a rename must be made there too.
BENCH_WARM_AND_COLD(BM_TivEmf);
BENCH_WARM_AND_COLD(BM_Rsvg);
BENCH_WARM_AND_COLD(BM_TivWmf);
BENCH_WARM_AND_COLD(BM_LibWmf);

}  // namespace

int main(int argc, char **argv) {
  // This removes the benchmark library's own flags from argv; --renders stays and is looked for
  // below.
  benchmark::Initialize(&argc, argv);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot write the drawing's files\n");
    Cleanup();
    return 1;
  }
  std::printf("drawing: %d shapes; EMF %u records, %ld bytes; WMF %ld bytes; SVG %ld bytes\n", kShapes, g_emfRecords,
              bench::FileSize(g_emf),
              bench::FileSize(g_wmf), bench::FileSize(g_svg));
  // How alike the renders are (the quality column) and, with
  // --renders DIR, the four pictures as PNG files to look at.
  Picture emf, wmf, rsvg, libwmf;
  // The pixels are copied out before the handle is freed. If loading fails, the picture stays
  // empty and its similarity prints as 0.
  if (MOXHANDLE h = TivLoadEMFfile(g_emf.c_str())) emf = FromDib(h), MoxMemFree(h);
  if (MOXHANDLE h = TivLoadWMFfile(g_wmf.c_str())) wmf = FromDib(h), MoxMemFree(h);
  Rsvg(&rsvg);
  LibWmf(&libwmf);
  // The bound leaves room for the directory after the flag, so a --renders in last place is
  // ignored.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--renders") {
      const std::string dir = argv[i + 1];
      SavePng(emf, dir + "/tiv-emf.png"), SavePng(wmf, dir + "/tiv-wmf.png");
      SavePng(rsvg, dir + "/librsvg.png"), SavePng(libwmf, dir + "/libwmf.png");
    }
  // The reporter collects the times while the benchmarks run, so ratios can be asked for only
  // afterwards.
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nMetafile at %dx%d, ratios of time per rasterisation (goal < 1), and how alike the pictures are\n"
              "(share of pixels matched within one pixel and 32 levels; 1 = the same):\n",
              kWidth, kHeight);
  // Only the time ratios differ between the two passes; the similarity comes from the same four
  // pictures and prints the same figure twice.
  for (const char *cold : {"", "_Cold"}) {
    std::printf("%s\n", *cold ? "  cold:" : "  warm:");
    std::printf("    tiv EMF / librsvg on the SVG:     %.2f   alike %.3f\n",
                reporter.Ratio(std::string("BM_TivEmf") + cold, std::string("BM_Rsvg") + cold), Similarity(emf, rsvg));
    std::printf("    tiv WMF / libwmf (gd) on the WMF: %.2f   alike %.3f\n",
                reporter.Ratio(std::string("BM_TivWmf") + cold, std::string("BM_LibWmf") + cold),
                Similarity(wmf, libwmf));
  }
  // The timed calls read the files again on each run, so they can be removed only now.
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
