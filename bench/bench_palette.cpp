// Adaptive 256-colour palettes side by side, quality and time: our optimised
// palette (kind 3) and our median cut (kind 0), libimagequant (speed 4, its
// default, and speed 1, its best; one thread) and ImageMagick's quantiser as
// `-colors 256` runs it (QuantizeImage with its default settings; one
// thread). Each with its default dithering and without. Five images: a
// photograph (bench/data), the same with noise, a smooth gradient, a
// screenshot with text and a 256-colour image; and, for the time at scale, a
// made-up 12-megapixel photograph. The table at the end gives PSNR against
// the source and the median warm and cold times.
#include <benchmark/benchmark.h>
#include <libimagequant.h>
#include <magick/MagickCore.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tools/font5x7.h"
#include "bench_common.h"
#include "core/internal.h"
#include "pixel/reduce.h"

namespace {

// One picture in every form the quantisers need. MakePictures fills rgb first and derives the
// others from it: dib goes to Ours, rgba to Liq, magick to Magick, and rgb stays the reference for
// Psnr. There is no destructor; main releases dib and magick, so a copy of a Picture would share
// both with the original.
struct Picture {
  const char *name;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // red, green, blue, top row first
  MOXHANDLE dib = 0;
  Image *magick = nullptr;
  std::vector<uint8_t> rgba;
};

// Mixes the bits by shifts and multiplications with odd constants, each of which can be undone, so
// different inputs give different results. 0 maps to 0; a chain of calls that starts from another
// value never gets stuck there.
uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  return x ^ (x >> 16);
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

bool LoadPhoto(Picture &p) {
  std::string path = std::string(TIV_BENCH_DATA) + "/pillow__junk_jpeg_header.jpg";
  std::vector<char> name(path.begin(), path.end());
  name.push_back(0);
  MOXHANDLE dib = TivOpenFile(name.data(), 0, nullptr);
  if (!dib) return false;
  tiv::HandleLock lk(dib);
  const TivBitmapInfoHeader *bi = lk.header();
  p.w = bi->biWidth;
  p.h = bi->biHeight;
  // The loop below takes three bytes per pixel and a positive biHeight, so it relies on the photo
  // opening as a 24-bit, bottom-up DIB.
  const uint8_t *px = tiv::DibPixels(lk.get());
  const uint32_t stride = tiv::DibRowSizeUnchecked(p.w, 24);
  p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      // DIB rows run from the bottom up: with p.h = 400, row y = 0 of the result comes from stored
      // row 399.
      const uint8_t *s = px + static_cast<size_t>(p.h - 1 - y) * stride + 3 * x;
      uint8_t *d = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
      d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
  // Unlock before the block is freed; otherwise lk would still hold it and let go only at the end
  // of the function.
  lk.reset();
  MoxMemFree(dib);
  return true;
}

// Independent noise of about +-16 per component.
void AddNoise(const Picture &from, Picture &p) {
  p.w = from.w, p.h = from.h, p.rgb = from.rgb;
  for (size_t i = 0; i < p.rgb.size(); ++i) {
    // Hashing the byte index makes the noise the same in every run, yet different for the three
    // components of a pixel.
    const uint32_t h = Hash(static_cast<uint32_t>(i) * 2654435761u + 17);
    // Two draws of 0..15 add up to 0..30, so n lies in -15..15 and small values are the most
    // frequent.
    const int n = static_cast<int>(h & 15) + static_cast<int>((h >> 8) & 15) - 15;
    p.rgb[i] = Clamp(p.rgb[i] + n);
  }
}

void Gradient(Picture &p) {
  p.w = 1280, p.h = 800;
  p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      // Dividing by the last index, not the size, lets fx and fy reach exactly 1 at the right and
      // bottom edges, so red runs over the full 30..230.
      const double fx = x / double(p.w - 1), fy = y / double(p.h - 1);
      uint8_t *d = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
      d[0] = Clamp(static_cast<int>(std::lround(30 + 200 * fx)));
      d[1] = Clamp(static_cast<int>(std::lround(60 + 120 * fy + 40 * fx * fy)));
      // In the top row blue falls from 200 at the left to 50 at the right; towards the bottom the
      // factor 1 - fy removes that slope, and the last row is 204 throughout.
      d[2] = Clamp(static_cast<int>(std::lround(200 - 150 * fx * (1 - fy) + 30 * std::sin(3 * fy))));
    }
}

// Windows, title bars with gradients, buttons, lines of anti-aliased text
// (the 5 x 7 font drawn at three times its size, edges blended) and a photo
// inset.
void Screenshot(const Picture &photo, Picture &p) {
  // Painting order matters here: desktop, then the windows in array order, then the inset, each
  // covering what lies below it.
  p.w = 1280, p.h = 800;
  p.rgb.assign(static_cast<size_t>(p.w) * p.h * 3, 0);
  auto put = [&](int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= p.w || y >= p.h) return;
    uint8_t *d = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
    d[0] = Clamp(r), d[1] = Clamp(g), d[2] = Clamp(b);
  };
  auto blend = [&](int x, int y, int r, int g, int b, int a) {  // a of 256
    if (x < 0 || y < 0 || x >= p.w || y >= p.h) return;
    uint8_t *d = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
    // With a = 80, black over a background of 250 gives 250 * 176 >> 8 = 171. Blending a colour
    // onto itself changes nothing, as the two weights add up to 256.
    d[0] = Clamp((d[0] * (256 - a) + r * a) >> 8);
    d[1] = Clamp((d[1] * (256 - a) + g * a) >> 8);
    d[2] = Clamp((d[2] * (256 - a) + b * a) >> 8);
  };
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) put(x, y, 58, 110, 165);  // desktop
  const char *words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "palette", "colour",
                         "image", "save", "open", "file", "edit", "view", "help", "window", "menu", "tool"};
  // Position, size and background colour of each window. The second one overlaps the lower right
  // part of the first and hides the text there.
  struct Win {
    int x, y, w, h, r, g, b;
  } wins[] = {{40, 30, 760, 520, 250, 250, 250}, {520, 260, 700, 500, 240, 240, 236}, {100, 580, 380, 200, 255, 255, 230}};
  // A fixed start value, carried on through all windows, picks the same words in every run, so
  // results can be compared between runs.
  uint32_t seed = 7;
  for (const Win &w : wins) {
    for (int y = 0; y < w.h; ++y)
      for (int x = 0; x < w.w; ++x) {
        // The top 28 rows are the title bar, shaded from (20, 60, 140) at the left to almost (80,
        // 140, 240) at the right.
        if (y < 28)
          put(w.x + x, w.y + y, 20 + 60 * x / w.w, 60 + 80 * x / w.w, 140 + 100 * x / w.w);
        else
          put(w.x + x, w.y + y, w.r, w.g, w.b);
      }
    // buttons
    for (int k = 0; k < 4; ++k)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 80; ++x) put(w.x + 12 + k * 92 + x, w.y + w.h - 36 + y, 225 - y, 225 - y, 230 - y);
    // text in three colours, blended at the glyph edges
    for (int line = 0; 40 + line * 28 < w.h - 50; ++line) {
      int cx = w.x + 14;
      // Lines are 28 pixels apart and a glyph is 8 * 3 = 24 high, which leaves a gap of 4. In the
      // 520-pixel window the loop makes 16 lines, the last starting at 460 and ending just above
      // the buttons at 484.
      const int cy = w.y + 40 + line * 28;
      const int colour[3][3] = {{0, 0, 0}, {30, 60, 160}, {170, 30, 30}};
      const int *c = colour[line % 3];
      // Only the start of a word is tested. "palette" takes 7 * 18 = 126 pixels, so a word begun
      // just before the limit runs on over the window's right edge.
      while (cx < w.x + w.w - 80) {
        seed = Hash(seed);
        // The 20 must match the number of entries in words.
        const char *word = words[seed % 20];
        // 18 pixels per letter are 5 columns of 3 plus a gap of 3, which leaves room for the soft
        // edges of both neighbours.
        for (const char *ch = word; *ch; ++ch, cx += 18) {
          const tivtool::Glyph &g = tivtool::GlyphFor(*ch);
          for (int gy = 0; gy < 8; ++gy)
            for (int gx = 0; gx < 5; ++gx) {
              // Bit 4 of a row is the leftmost column, so gx = 0 tests bit 4 and gx = 4 tests bit
              // 0.
              if (!(g.rows[gy] >> (4 - gx) & 1)) continue;
              for (int sy = 0; sy < 3; ++sy)
                for (int sx = 0; sx < 3; ++sx) put(cx + gx * 3 + sx, cy + gy * 3 + sy, c[0], c[1], c[2]);
              // soft edge: a quarter of the colour around the stroke
              for (int sx = -1; sx <= 3; sx += 4)
                for (int sy = 0; sy < 3; ++sy) blend(cx + gx * 3 + sx, cy + gy * 3 + sy, c[0], c[1], c[2], 80);
            }
        }
        cx += 18;
      }
    }
  }
  // photo inset, scaled down by 2
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) {
      // Takes every second pixel without averaging, which keeps the photo's fine detail. The last
      // one read is at (598, 398), so the photo must be at least 599 x 399.
      const uint8_t *s = &photo.rgb[(static_cast<size_t>(2 * y) * photo.w + 2 * x) * 3];
      put(860 + x, 40 + y, s[0], s[1], s[2]);
    }
}

// The photograph on 256 colours: a 6 x 7 x 6 cube with ordered dithering and
// four greys for the darkest pixels.
void Colours256(const Picture &photo, Picture &p) {
  p.w = photo.w, p.h = photo.h;
  p.rgb.resize(photo.rgb.size());
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const uint8_t *s = &photo.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
      uint8_t *d = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
      // Gives each of the 16 places in a 4 x 4 tile its own threshold, in steps of 16.
      const int t = ((x & 3) * 4 + (y & 3)) * 16 - 120;  // -120 .. 120
      // Sums of 0..39 become the greys 3, 10, 17 and 24, none of which is in the cube. With its 6
      // * 7 * 6 = 252 colours that makes 256 at most, so a palette of 256 can hold this picture
      // without loss.
      if (s[0] + s[1] + s[2] < 40) {
        const int gv = std::min(3, (s[0] + s[1] + s[2]) / 10);
        d[0] = d[1] = d[2] = static_cast<uint8_t>(3 + gv * 7);
        continue;
      }
      const int levels[3] = {6, 7, 6};
      for (int c = 0; c < 3; ++c) {
        const int n = levels[c] - 1;
        // The level in 1/256 steps, moved by the threshold and rounded. For s[c] = 128 and n = 5
        // it is 642, about 2.5 levels: t = -120 gives 650 >> 8 = 2 and t = 120 gives 890 >> 8 = 3.
        // As t + 128 stays within 8..248, the values 0 and 255 keep their end levels.
        int l = (s[c] * n * 256 / 255 + t + 128) >> 8;
        l = std::max(0, std::min(n, l));
        d[c] = static_cast<uint8_t>(l * 255 / n);
      }
    }
}

// 4000 x 3000: sky-to-ground gradients, a soft sun, hard-edged shapes and
// pixel noise.
void LargePhoto(Picture &p) {
  p.w = 4000, p.h = 3000;
  p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
  uint32_t seed = 12345;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const double fx = x / double(p.w), fy = y / double(p.h);
      double r = 60 + 150 * fy + 40 * std::sin(6 * fx);
      double g = 90 + 100 * (1 - fy) + 30 * std::cos(5 * fx + 2 * fy);
      double b = 200 - 140 * fy + 20 * std::sin(9 * fy);
      // The sun is centred at pixel (2800, 750) and fades with the squared distance; at 0.1 from
      // the centre, exp(-0.6) leaves about 55 % of it.
      const double dx = fx - 0.7, dy = fy - 0.25, sun = std::exp(-(dx * dx + dy * dy) * 60);
      r += 120 * sun, g += 100 * sun, b += 40 * sun;
      // The shapes come after the sun, so they darken or replace it, but before the noise, which
      // covers them as well.
      if (x > 600 && x < 1500 && y > 1400) r *= 0.35, g *= 0.35, b *= 0.4;
      if (x > 2400 && x < 3600 && y > 1800 && y < 2000) {
        // Stripes 60 pixels wide: x = 2401..2459 gives the even number 40 and the blue colour,
        // 2460..2519 gives 41 and the light one.
        if ((x / 60) & 1)
          r = 230, g = 230, b = 220;
        else
          r = 20, g = 90, b = 160;
      }
      // Each pixel's draw depends on the one before, so changing the loop order or splitting the
      // loop would change the picture.
      seed = seed * 1664525u + 1013904223u;
      // Uses the top byte because the low bits of such a generator repeat after short periods. n
      // lies in -8..8 and is shared by the three components, so the noise changes brightness
      // rather than hue.
      const int n = static_cast<int>((seed >> 24) % 17) - 8;
      uint8_t *d = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
      d[0] = Clamp(static_cast<int>(r) + n), d[1] = Clamp(static_cast<int>(g) + n), d[2] = Clamp(static_cast<int>(b) + n);
    }
}

std::vector<Picture> &Pictures() {
  // The size stays fixed: main gives the registered benchmarks pointers to the elements, and
  // growing the vector would leave those dangling.
  static std::vector<Picture> pics(6);
  return pics;
}

bool MakePictures() {
  auto &p = Pictures();
  p[0].name = "photo";
  p[1].name = "noisy_photo";
  p[2].name = "gradient";
  p[3].name = "screenshot";
  p[4].name = "256_colours";
  p[5].name = "large_photo";
  // The photo has to be loaded first, as the noisy copy, the screenshot inset and the 256-colour
  // picture are all made from it.
  if (!LoadPhoto(p[0])) return false;
  AddNoise(p[0], p[1]);
  Gradient(p[2]);
  Screenshot(p[0], p[3]);
  Colours256(p[0], p[4]);
  LargePhoto(p[5]);
  ExceptionInfo *ex = AcquireExceptionInfo();
  for (Picture &q : p) {
    std::vector<uint8_t> bgr(q.rgb.size());
    for (size_t i = 0; i < q.rgb.size(); i += 3) bgr[i] = q.rgb[i + 2], bgr[i + 1] = q.rgb[i + 1], bgr[i + 2] = q.rgb[i];
    q.dib = bench::DibFromBgr(bgr.data(), q.w, q.h, 2835);
    q.magick = ConstituteImage(q.w, q.h, "RGB", CharPixel, q.rgb.data(), ex);
    q.rgba.resize(static_cast<size_t>(q.w) * q.h * 4);
    for (size_t i = 0; i < static_cast<size_t>(q.w) * q.h; ++i) {
      std::memcpy(&q.rgba[4 * i], &q.rgb[3 * i], 3);
      // Full alpha, so that libimagequant sees only opaque pixels and spends no palette entry on
      // transparency.
      q.rgba[4 * i + 3] = 255;
    }
    if (!q.dib || !q.magick) return false;
  }
  DestroyExceptionInfo(ex);
  return true;
}

// ---- the quantisers; each returns the result as RGB, top row first ---------

using Quantiser = std::function<bool(const Picture &, std::vector<uint8_t> *)>;

// Runs our reduction; code is 1 for the diffused and 0 for the plain variants in Methods. The
// timed runs pass a null out, so expanding the indices back to RGB is done for the PSNR only and
// is never measured.
bool Ours(const Picture &p, int kind, int code, std::vector<uint8_t> *out) {
  MOXHANDLE r = tiv::Reduce24To8(p.dib, kind, code);
  if (!r) return false;
  if (out) {
    tiv::HandleLock lk(r);
    const TivBitmapInfoHeader *bi = lk.header();
    // The colour table follows the 40-byte header, four bytes per entry in the order blue, green,
    // red, unused.
    const uint8_t *table = lk.bytes() + 40;
    const uint8_t *px = tiv::DibPixels(lk.get());
    const uint32_t stride = tiv::DibRowSizeUnchecked(p.w, 8);
    out->resize(p.rgb.size());
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        const uint8_t i = px[static_cast<size_t>(p.h - 1 - y) * stride + x];
        uint8_t *d = &(*out)[(static_cast<size_t>(y) * p.w + x) * 3];
        if (i >= bi->biClrUsed) return false;
        d[0] = table[4 * i + 2], d[1] = table[4 * i + 1], d[2] = table[4 * i];
      }
  }
  MoxMemFree(r);
  return true;
}

// Builds and destroys all libimagequant objects in each call, so the measured time includes their
// setup, as it would for a single conversion.
bool Liq(const Picture &p, int speed, bool dither, std::vector<uint8_t> *out) {
  liq_attr *attr = liq_attr_create();
  liq_set_max_colors(attr, 256);
  liq_set_speed(attr, speed);
  // The library keeps a pointer to the pixels instead of copying them, so p.rgba must outlive img.
  // The gamma of 0 selects its default.
  liq_image *img = liq_image_create_rgba(attr, p.rgba.data(), p.w, p.h, 0);
  liq_result *res = nullptr;
  bool ok = liq_image_quantize(img, attr, &res) == LIQ_OK;
  if (ok) {
    liq_set_dithering_level(res, dither ? 1.0f : 0.0f);
    std::vector<uint8_t> idx(static_cast<size_t>(p.w) * p.h);
    ok = liq_write_remapped_image(res, img, idx.data(), idx.size()) == LIQ_OK;
    // Read after the remapping, which can still adjust the palette; the colours then match the
    // indices just written. The palette belongs to res and is gone once res is destroyed.
    const liq_palette *pal = liq_get_palette(res);
    if (ok && out) {
      out->resize(p.rgb.size());
      for (size_t i = 0; i < idx.size(); ++i) {
        const liq_color &c = pal->entries[idx[i]];
        (*out)[3 * i] = c.r, (*out)[3 * i + 1] = c.g, (*out)[3 * i + 2] = c.b;
      }
    }
    benchmark::DoNotOptimize(pal);
    liq_result_destroy(res);
  }
  liq_image_destroy(img);
  liq_attr_destroy(attr);
  return ok;
}

// `convert IN -colors 256 OUT` (dithering as its default), or with +dither.
bool Magick(const Picture &p, bool dither, std::vector<uint8_t> *out) {
  ExceptionInfo *ex = AcquireExceptionInfo();
  // QuantizeImage changes its image in place, so each call works on a clone and p.magick stays at
  // full colour for the next one. The cloning is part of the measured time.
  Image *im = CloneImage(p.magick, 0, 0, MagickTrue, ex);
  QuantizeInfo qi;
  GetQuantizeInfo(&qi);
  qi.number_colors = 256;
  if (!dither) {
    qi.dither = MagickFalse;
    qi.dither_method = NoDitherMethod;
  }
  bool ok = im && QuantizeImage(&qi, im) == MagickTrue;
  if (ok && out) {
    out->resize(p.rgb.size());
    ok = ExportImagePixels(im, 0, 0, p.w, p.h, "RGB", CharPixel, out->data(), ex) == MagickTrue;
  }
  if (im) DestroyImage(im);
  DestroyExceptionInfo(ex);
  return ok;
}

// Mean over all bytes, so the three components count alike; a and b must have the same length. An
// error of 5 in every byte gives 10 * log10(65025 / 25) = 34.15 dB.
double Psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  // Identical pictures have no error to divide by; the table then shows infinity.
  if (se == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// The name is also the second half of the benchmark names, by which main finds the times for its
// table.
struct Method {
  const char *name;
  Quantiser run;
};

std::vector<Method> Methods() {
  return {
      {"tiv_kind3_diffused", [](const Picture &p, std::vector<uint8_t> *o) { return Ours(p, 3, 1, o); }},
      {"tiv_kind3_plain", [](const Picture &p, std::vector<uint8_t> *o) { return Ours(p, 3, 0, o); }},
      {"tiv_kind0_diffused", [](const Picture &p, std::vector<uint8_t> *o) { return Ours(p, 0, 1, o); }},
      {"tiv_kind0_plain", [](const Picture &p, std::vector<uint8_t> *o) { return Ours(p, 0, 0, o); }},
      {"liq_speed4_dithered", [](const Picture &p, std::vector<uint8_t> *o) { return Liq(p, 4, true, o); }},
      {"liq_speed4_plain", [](const Picture &p, std::vector<uint8_t> *o) { return Liq(p, 4, false, o); }},
      {"liq_speed1_dithered", [](const Picture &p, std::vector<uint8_t> *o) { return Liq(p, 1, true, o); }},
      {"magick_colors256", [](const Picture &p, std::vector<uint8_t> *o) { return Magick(p, true, o); }},
      {"magick_colors256_nodither", [](const Picture &p, std::vector<uint8_t> *o) { return Magick(p, false, o); }},
  };
}

}  // namespace

int main(int argc, char **argv) {
  MagickCoreGenesis(*argv, MagickFalse);
  // One thread for MagickCore and for OpenMP, set before any picture is made or quantised, so that
  // the methods compare on equal terms.
  SetMagickResourceLimit(ThreadResource, 1);
  omp_set_num_threads(1);
  if (!MakePictures()) {
    std::fprintf(stderr, "bench_palette: cannot make the pictures (photo in %s?)\n", TIV_BENCH_DATA);
    return 1;
  }
  const std::vector<Method> methods = Methods();
  // NAN marks a method that failed on a picture, so the table does not show it as a real value.
  std::vector<std::vector<double>> psnr(Pictures().size(), std::vector<double>(methods.size(), NAN));
  for (size_t i = 0; i < Pictures().size(); ++i)
    for (size_t m = 0; m < methods.size(); ++m) {
      std::vector<uint8_t> out;
      if (methods[m].run(Pictures()[i], &out)) psnr[i][m] = Psnr(Pictures()[i].rgb, out);
    }
  for (size_t i = 0; i < Pictures().size(); ++i)
    for (size_t m = 0; m < methods.size(); ++m) {
      const std::string base = std::string(Pictures()[i].name) + "/" + methods[m].name;
      // The lambdas run long after this loop has ended, so they hold copies of the function and of
      // the pointer, not references to loop variables.
      const Quantiser run = methods[m].run;
      const Picture *pic = &Pictures()[i];
      benchmark::RegisterBenchmark(base.c_str(), [run, pic](benchmark::State &s) {
        for (auto _ : s)
          if (!run(*pic, nullptr)) s.SkipWithError("failed");
      })->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
      // One iteration per repetition: each of the five samples is a single call straight after
      // ColdStart, whose own time is kept out by the pause.
      benchmark::RegisterBenchmark((base + "_Cold").c_str(), [run, pic](benchmark::State &s) {
        for (auto _ : s) {
          s.PauseTiming();
          bench::ColdStart("");
          s.ResumeTiming();
          if (!run(*pic, nullptr)) s.SkipWithError("failed");
        }
      })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
    }
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nPSNR (dB, against the source) | warm ms | cold ms | warm time / liq speed 4 dithered\n");
  for (size_t i = 0; i < Pictures().size(); ++i) {
    const Picture &pic = Pictures()[i];
    std::printf("%s (%d x %d)\n", pic.name, pic.w, pic.h);
    // Has to match a name in Methods, since this entry is the divisor of the last column.
    const std::string liq = std::string(pic.name) + "/liq_speed4_dithered";
    for (size_t m = 0; m < methods.size(); ++m) {
      const std::string base = std::string(pic.name) + "/" + methods[m].name;
      std::printf("  %-28s %7.2f  %9.2f  %9.2f  %6.3f\n", methods[m].name, psnr[i][m],
                  reporter.Time(base), reporter.Time(base + "_Cold"), reporter.Ratio(base, liq));
    }
  }
  benchmark::Shutdown();
  // The images must go before MagickCoreTerminus shuts down the library that owns their memory.
  for (Picture &q : Pictures()) {
    MoxMemFree(q.dib);
    DestroyImage(q.magick);
  }
  MagickCoreTerminus();
  return 0;
}
