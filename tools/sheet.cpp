// tiv sheet: a contact sheet of thumbnails with their names.
#include <algorithm>

#include "font5x7.h"
#include "commands.h"

namespace tivtool {

namespace {

// Takes x0 and ytop from the top left and writes straight into the locked 24-bit DIB, whose pixels
// begin right after a 40-byte header. Glyph pixels outside the bitmap are skipped one by one, so
// text may overlap an edge.
void DrawText(uint8_t *dib, int x0, int ytop, const std::string &text, int maxWidth) {
  auto *bi = reinterpret_cast<TivBitmapInfoHeader *>(dib);
  uint8_t *px = dib + 40;
  uint32_t row = RowBytes(bi->biWidth, 24);
  int x = x0;
  // A name too long for the cell keeps its start and shows that it was cut.
  const size_t room = static_cast<size_t>(std::max(0, (maxWidth + 1) / 6));
  // A glyph takes 5 pixels plus 1 of gap, and the last needs no gap: a width of 160 gives 161 / 6
  // = 26 characters, so a 30-character name keeps 24 and gains two dots. With room below 3 the
  // text stays whole here and the width test in the loop cuts it.
  const std::string shown = text.size() <= room || room < 3 ? text : text.substr(0, room - 2) + "..";
  for (char c : shown) {
    if (x + 5 > x0 + maxWidth) break;
    const tivtool::Glyph &g = tivtool::GlyphFor(c);
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 5; ++k) {
        // Bit 4 of a glyph row is its leftmost column, bit 0 its rightmost.
        if (!(g.rows[r] & (0x10 >> k))) continue;
        int yy = ytop + r, xx = x + k;
        if (xx < 0 || xx >= bi->biWidth || yy < 0 || yy >= bi->biHeight) continue;
        uint8_t *p = px + static_cast<size_t>(bi->biHeight - 1 - yy) * row + 3 * xx;
        p[0] = p[1] = p[2] = 0x20;
      }
    x += 6;
  }
}

}  // namespace

// An input that cannot be read does not stop the sheet: its cell gets a note, and the highest exit
// code met is returned once the sheet is saved.
int CmdSheet(const Args &a) {
  if (a.positional.empty() || !a.values.count("-o")) {
    return UsageOf("sheet");
  }
  int bw = 160, bh = 120;
  if (a.values.count("--box") && !ParseBox(a.values.at("--box"), bw, bh)) {
    Message("--box takes WxH");
    return kUsage;
  }
  long columns = 4;
  if (a.values.count("--columns") && !ParseInt(a.values.at("--columns"), 1, 100, columns)) {
    Message("--columns takes a number from 1 to 100");
    return kUsage;
  }
  const ThumbStyle style = ThumbStyleOf(a);
  const std::string &out = a.values.at("-o");
  const Format *target = FormatByExtension(Extension(out));
  if (!target) {
    Message("%s: unknown output format", out.c_str());
    return kUnknownFormat;
  }
  const int pad = 8, caption = 12;
  const int cellW = bw + 2 * pad, cellH = bh + 2 * pad + caption;
  const int n = static_cast<int>(a.positional.size());
  // Fewer files than columns narrow the sheet. Rows round up: 10 files in 4 columns give (10 + 3)
  // / 4 = 3.
  const int cols = static_cast<int>(std::min<long>(columns, n));
  const int rows = (n + cols - 1) / cols;
  // Multiplied as long, before the same products are formed as int below.
  if (static_cast<long>(cols) * cellW > 0x7FFFFFFF || static_cast<long>(rows) * cellH > 0x7FFFFFFF) {
    Message("the sheet would be too large; use a smaller --box or fewer --columns");
    return kUsage;
  }
  Dib sheet(NewDib24(cols * cellW, rows * cellH, 0xF0));
  if (!sheet.h) {
    Message("out of memory for a %dx%d sheet; use a smaller --box or fewer --columns", cols * cellW, rows * cellH);
    return kWriteFailed;
  }
  int worst = kOk;
  for (int i = 0; i < n; ++i) {
    const std::string &path = a.positional[i];
    const int cx = (i % cols) * cellW, cy = (i / cols) * cellH;
    Locked s(sheet.h);
    if (!s.p) {
      Message("out of memory for the sheet");
      return kWriteFailed;
    }
    // Drawn before the file is opened, so an unreadable one is still named.
    DrawText(s.p, cx + pad, cy + pad + bh + 3, BaseName(path), bw);
    Input input;
    int rc = ResolveInput(path, input);
    const Format *src = input.format;
    if (rc) {
      DrawText(s.p, cx + pad, cy + pad + bh / 2, "(not read)", bw);
      worst = std::max(worst, rc);
      continue;
    }
    Dib th(MakeThumbnail(input.path, *src, bw, bh, style));
    ClearBar();
    if (!th.h) {
      ReportReadFailure(input.path, *src);
      DrawText(s.p, cx + pad, cy + pad + bh / 2, "(not read)", bw);
      worst = std::max(worst, static_cast<int>(kReadFailed));
      // Leaves before the save below, so an interrupted run writes no sheet.
      if (g_interrupted) return kInterrupted;
      continue;
    }
    Locked t(th.h);
    if (!t.p) continue;
    const TivBitmapInfoHeader *tb = t.hdr();
    // The thumbnail already fits the box; it is centred in its cell.
    const int tw = std::min<int>(tb->biWidth, bw), tht = std::min<int>(tb->biHeight, bh);
    auto *sb = s.hdr();
    uint32_t srow = RowBytes(sb->biWidth, 24);
    const int ox = cx + pad + (bw - tw) / 2, oy = cy + pad + (bh - tht) / 2;
    // Has no bounds check: the size clamped to the box and the 8-pixel padding keep the picture
    // and its frame, one pixel outside it, within the cell.
    auto put = [&](int x, int y, uint32_t c) {
      uint8_t *p = s.p + 40 + static_cast<size_t>(sb->biHeight - 1 - y) * srow + 3 * static_cast<size_t>(x);
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
    };
    for (int y = 0; y < tht; ++y)
      for (int x = 0; x < tw; ++x) put(ox + x, oy + y, PixelRgb(t.p, x, y));
    // A thin frame, so that a white picture stands out from the sheet.
    for (int x = -1; x <= tw; ++x) {
      put(ox + x, oy - 1, 0xA0A0A0);
      put(ox + x, oy + tht, 0xA0A0A0);
    }
    // The corners are already set by the horizontal edges, which run from -1 to tw.
    for (int y = 0; y < tht; ++y) {
      put(ox - 1, oy + y, 0xA0A0A0);
      put(ox + tw, oy + y, 0xA0A0A0);
    }
  }
  SaveRequest req;
  int rc = BuildSaveRequest(a, *target, 24, req);
  if (rc) return rc;
  rc = SaveThroughTemp(out, req, sheet.h, 0);
  // A failed save outranks any code kept from the inputs.
  return rc ? rc : worst;
}

}  // namespace tivtool
