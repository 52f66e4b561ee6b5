// Real WMF and EMF files (from other projects' test suites, and Inkscape's
// exports of tests/data/inkscape/*.svg) drawn by our loaders against the same files played
// by the system GDI (Wine's, run as a black box by
// scripts/metafile_references.py, which writes the reference renders kept in
// tests/data/metafile-reference/).
//
// The measure: a pixel of one picture matches when some pixel of the other
// within one pixel of it (3 x 3) has every channel within 32 levels; the
// score is the smaller of the two pictures' shares of matching pixels. It
// forgives edges a pixel apart and the fonts drawn with (GDI's and ours
// differ), not a missing or misplaced shape or a wrong colour. Thresholds:
// EMF 0.95 (drawn at 24 bits, as the reference), WMF 0.90 (captured at 16
// bits, and text set by the WMF's own character cells).
#include <vector>

#include "support/testing.h"

namespace {

struct Rgb {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // top-down, 3 bytes a pixel
};

// A 16-, 24- or 32-bit DIB as top-down RGB.
bool ToRgb(MOXHANDLE dib, Rgb *out) {
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  if (!bi) return false;
  const int bits = bi->biBitCount;
  const int w = bi->biWidth, h = bi->biHeight < 0 ? -bi->biHeight : bi->biHeight;
  const uint8_t *pixels = reinterpret_cast<const uint8_t *>(bi) + 40 + 4 * bi->biClrUsed;
  const size_t stride = ((size_t(w) * bits + 31) / 32) * 4;
  out->w = w;
  out->h = h;
  out->px.assign(size_t(w) * h * 3, 0);
  const bool ok = bits == 16 || bits == 24 || bits == 32;
  for (int y = 0; ok && y < h; ++y) {
    const uint8_t *row = pixels + stride * (bi->biHeight < 0 ? y : h - 1 - y);
    uint8_t *o = &out->px[size_t(y) * w * 3];
    for (int x = 0; x < w; ++x, o += 3) {
      if (bits == 16) {
        const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
        const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        o[0] = static_cast<uint8_t>(r << 3 | r >> 2);
        o[1] = static_cast<uint8_t>(g << 3 | g >> 2);
        o[2] = static_cast<uint8_t>(b << 3 | b >> 2);
      } else {
        const uint8_t *p = row + x * (bits / 8);
        o[0] = p[2];
        o[1] = p[1];
        o[2] = p[0];
      }
    }
  }
  MoxMemUnlock(dib);
  return ok;
}

double OneWay(const Rgb &a, const Rgb &b, int tolerance) {
  size_t matched = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      const uint8_t *p = &a.px[(size_t(y) * a.w + x) * 3];
      bool found = false;
      for (int dy = -1; dy <= 1 && !found; ++dy)
        for (int dx = -1; dx <= 1 && !found; ++dx) {
          const int yy = std::min(std::max(y + dy, 0), b.h - 1), xx = std::min(std::max(x + dx, 0), b.w - 1);
          const uint8_t *q = &b.px[(size_t(yy) * b.w + xx) * 3];
          found = std::abs(p[0] - q[0]) <= tolerance && std::abs(p[1] - q[1]) <= tolerance &&
                  std::abs(p[2] - q[2]) <= tolerance;
        }
      matched += found;
    }
  return a.w && a.h ? double(matched) / (double(a.w) * a.h) : 0.0;
}

double Score(const Rgb &a, const Rgb &b) {
  if (a.w != b.w || a.h != b.h) return 0.0;
  return std::min(OneWay(a, b, 32), OneWay(b, a, 32));
}

struct Case {
  const char *file;  // under tests/data/emf or tests/data/wmf
};

class MetafileReferenceTest : public ::testing::TestWithParam<Case> {};

TEST_P(MetafileReferenceTest, DrawsAsTheSystemGdiDoes) {
  const std::string name = GetParam().file;
  const bool wmf = name.size() > 4 && name.compare(name.size() - 4, 4, ".wmf") == 0;
  const std::string data = std::string(TIV_SOURCE_DIR) + "/tests/data/";
  const std::string path = data + (wmf ? "wmf/" : "emf/") + name;
  const std::string reference = data + "metafile-reference/" + name + ".png";
  const MOXHANDLE ours = wmf ? TivLoadWMFfile(path.c_str()) : TivLoadEMFfile(path.c_str());
  ASSERT_NE(ours, 0u) << path;
  const MOXHANDLE gdi = TivLoadPngFile(reference.c_str());
  ASSERT_NE(gdi, 0u) << reference << ": run scripts/metafile_references.py";
  Rgb a, b;
  const bool converted = ToRgb(ours, &a) && ToRgb(gdi, &b);
  MoxMemFree(ours);
  MoxMemFree(gdi);
  ASSERT_TRUE(converted);
  ASSERT_EQ(a.w, b.w) << "the reference was made at the size our loader gives";
  ASSERT_EQ(a.h, b.h);
  EXPECT_GE(Score(a, b), wmf ? 0.90 : 0.95) << name;
}

// The measure itself: a shape moved by a pixel still matches; a shape
// missing, moved further or drawn in another colour does not.
TEST(MetafileReferenceMeasure, ForgivesAPixelNotAMissingShape) {
  auto square = [](int at, uint8_t r) {
    Rgb p;
    p.w = p.h = 40;
    p.px.assign(40 * 40 * 3, 230);
    for (int y = 10; y < 30; ++y)
      for (int x = at; x < at + 20; ++x) {
        uint8_t *o = &p.px[(size_t(y) * 40 + x) * 3];
        o[0] = r;
        o[1] = o[2] = 0;
      }
    return p;
  };
  EXPECT_DOUBLE_EQ(Score(square(10, 255), square(11, 255)), 1.0);
  EXPECT_LT(Score(square(10, 255), square(18, 255)), 0.95);
  EXPECT_LT(Score(square(10, 255), square(10, 128)), 0.95);
  Rgb blank = square(10, 255);
  blank.px.assign(blank.px.size(), 230);
  EXPECT_LT(Score(square(10, 255), blank), 0.95);
}

const Case kCases[] = {
    {"emf2svg__emf__test-001.emf"},
    {"emf2svg__emf__test-013.emf"},
    {"emf2svg__emf__test-027.emf"},
    {"emf2svg__emf__test-050.emf"},
    {"emf2svg__emf__test-062.emf"},
    {"emf2svg__emf__test-092.emf"},
    {"emf2svg__emf__test-120.emf"},
    {"emf2svg__emf__test-124.emf"},
    {"emf2svg__emf__test-152.emf"},
    {"emf2svg__emf__test-154.emf"},
    {"emf2svg__emf__test-166.emf"},
    {"emf2svg__emf__test-167.emf"},
    {"emf2svg__emf__test-171.emf"},
    {"emf2svg__emf__test-180.emf"},
    {"emf2svg__emf__test-183.emf"},
    {"emf2svg__emf-ea__EA-test-file-003.emf"},
    {"emf2svg__emf-ea__EA-test-file-012.emf"},
    {"inkscape__shapes.emf"},
    {"inkscape__text.emf"},
    {"poi__document__vector_image.emf"},
    {"poi__slideshow__nested_wmf.emf"},
    {"poi__spreadsheet__63327.emf"},
    {"poi__xmldsign__jack-sign.emf"},
    {"libwmf__examples__anim0002.wmf"},
    {"libwmf__examples__formula1.wmf"},
    {"libwmf__examples__formula4.wmf"},
    {"libwmf__examples__sample2.wmf"},
    {"inkscape__shapes.wmf"},
    {"inkscape__text.wmf"},
    {"poi__slideshow__64716_image1.wmf"},
    {"poi__slideshow__empty-polygon-close.wmf"},
};

INSTANTIATE_TEST_SUITE_P(Files, MetafileReferenceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n = i.param.file;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
