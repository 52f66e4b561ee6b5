// Colour reduction of a 12-megapixel photograph-like image (smooth gradients,
// noise and hard-edged shapes, made deterministically): 256 colours by median
// cut with error diffusion, and the 216-colour cube with ordered dithering,
// against libimagequant (quantise + remap with dithering) and ImageMagick's
// quantiser (QuantizeImage, 256 colours, Floyd-Steinberg; and
// OrderedPosterizeImage "o8x8,6", its 6-level ordered cube). Every peer runs
// on one thread, like ours (libimagequant at its default speed), and only
// like tasks are compared; each palette row carries its PSNR against the
// source.
#include <benchmark/benchmark.h>
#include <libimagequant.h>
#include <magick/MagickCore.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "pixel/dib.h"
#include "pixel/reduce.h"

namespace {

// Times colour reducers on a generated picture and prints speed ratios beside the PSNR of each
// result. The picture is built once and handed out as raw BGR rows, a DIB or an ImageMagick image,
// according to what each candidate takes. Each reducer's benchmark function stores its PSNR in a
// shared map under its registered name, which main later uses to join quality with time. main must
// first make sure the process runs with one OpenMP thread, and starts ImageMagick before any of
// its images are made.
constexpr int kW = 4000, kH = 3000;

// PSNR in dB of each benchmark's result against the source, taken from one
// untimed run.
std::map<std::string, double> g_psnr;

// samples counts channel values, not pixels. A mean squared error of 1 gives 10 * log10(65025),
// about 48.1 dB.
double Psnr(double squaredError, size_t samples) {
  // No error would mean dividing by zero, so an exact match reports a fixed 99 dB.
  if (squaredError <= 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * samples / squaredError);
}

// Blue, green, red rows, top row first.
const std::vector<uint8_t> &Photo() {
  static const std::vector<uint8_t> bgr = [] {
    std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 3);
    uint32_t seed = 12345;
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      // The remainder is 0 to 16, so the noise runs from -8 to 8, the same for all channels of a
      // pixel.
      return static_cast<int>((seed >> 24) % 17) - 8;
    };
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        double fx = x / static_cast<double>(kW), fy = y / static_cast<double>(kH);
        // sky-to-ground gradients with a soft sun
        double r = 60 + 150 * fy + 40 * std::sin(6 * fx);
        double g = 90 + 100 * (1 - fy) + 30 * std::cos(5 * fx + 2 * fy);
        double b = 200 - 140 * fy + 20 * std::sin(9 * fy);
        double dx = fx - 0.7, dy = fy - 0.25;
        // Centred at pixel (2800, 750). The glow is 1 there and falls to exp(-0.6), about 0.55, at
        // a distance of 0.1 in the scaled coordinates.
        double sun = std::exp(-(dx * dx + dy * dy) * 60);
        r += 120 * sun;
        g += 100 * sun;
        b += 40 * sun;
        // hard edges: a dark building, a red roof, a striped awning
        if (x > 600 && x < 1500 && y > 1400) r *= 0.35, g *= 0.35, b *= 0.4;
        // Sloping sides: at y = 1251 the test is 3 > |x - 1050| - 350, a half-width of 352, which
        // grows by 3 a row until the outer x limits take over at y = 1300.
        if (x > 550 && x < 1550 && y > 1250 && y <= 1400 && (y - 1250) * 3 > std::abs(x - 1050) - 350)
          r = 180, g = 40, b = 30;
        // Stripes 60 pixels wide, chosen by the parity of x / 60: x = 2459 gives 40 and the blue
        // stripe, x = 2460 gives 41 and the pale one.
        if (x > 2400 && x < 3600 && y > 1800 && y < 2000) ((x / 60) & 1) ? (r = 230, g = 230, b = 220) : (r = 20, g = 90, b = 160);
        int n = noise();
        int c[3] = {static_cast<int>(b) + n, static_cast<int>(g) + n, static_cast<int>(r) + n};
        uint8_t *q = &p[(static_cast<size_t>(y) * kW + x) * 3];
        // Clamped because converting an out-of-range int to a byte would wrap and turn bright
        // spots dark.
        for (int k = 0; k < 3; ++k) q[k] = static_cast<uint8_t>(c[k] < 0 ? 0 : (c[k] > 255 ? 255 : c[k]));
      }
    return p;
  }();
  return bgr;
}

MOXHANDLE PhotoDib() {
  static MOXHANDLE dib = bench::DibFromBgr(Photo().data(), kW, kH, 2835);
  return dib;
}

// PSNR of a reduced DIB against the source DIB (same layout once widened).
double PsnrOfReduced(MOXHANDLE reduced) {
  // The palette result is widened to 24 bits so that both images can be compared byte by byte; a
  // failed widening counts as 0 dB.
  MOXHANDLE wide = tiv::Expand8To24(reduced);
  if (!wide) return 0;
  tiv::HandleLock a(wide), b(PhotoDib());
  const uint8_t *pa = tiv::DibPixels(a.get()), *pb = tiv::DibPixels(b.get());
  // Rows are stepped by the DIB row size, while the inner loop covers just the 3 * kW colour
  // bytes, so padding could never enter the error.
  const size_t stride = tiv::DibRowSizeUnchecked(kW, 24);
  double se = 0;
  for (int y = 0; y < kH; ++y)
    for (int i = 0; i < 3 * kW; ++i) {
      const double d = pa[y * stride + i] - pb[y * stride + i];
      se += d * d;
    }
  MoxMemFree(wide);
  return Psnr(se, size_t{3} * kW * kH);
}

void Ours(benchmark::State &state, const char *key, int kind, int code) {
  MOXHANDLE src = PhotoDib();
  // The library may call this function several times while it settles on an iteration count; the
  // map check keeps the extra quality run to one per key, ahead of the timed loop.
  if (!g_psnr.count(key)) {
    MOXHANDLE r = tiv::Reduce24To8(src, kind, code);
    g_psnr[key] = r ? PsnrOfReduced(r) : 0;
    MoxMemFree(r);
  }
  for (auto _ : state) {
    // Allocating and freeing the result are both inside the measured time.
    MOXHANDLE r = tiv::Reduce24To8(src, kind, code);
    if (!r) state.SkipWithError("reduction failed");
    MoxMemFree(r);
  }
  // Items are pixels, so the reported rate is pixels per second.
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

void Liq(benchmark::State &state) {
  std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
  const std::vector<uint8_t> &bgr = Photo();
  for (size_t i = 0; i < static_cast<size_t>(kW) * kH; ++i) {
    rgba[4 * i] = bgr[3 * i + 2];
    rgba[4 * i + 1] = bgr[3 * i + 1];
    rgba[4 * i + 2] = bgr[3 * i];
    // Fully opaque, so alpha plays no part in the choice of colours.
    rgba[4 * i + 3] = 255;
  }
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
  const char *key = "adaptive256_diffusion/libimagequant";
  bool first = !g_psnr.count(key);
  for (auto _ : state) {
    liq_attr *attr = liq_attr_create();
    liq_set_max_colors(attr, 256);
    // The image refers to rgba without copying it, so that vector has to outlive img. The final 0
    // selects the library's default gamma.
    liq_image *img = liq_image_create_rgba(attr, rgba.data(), kW, kH, 0);
    liq_result *res = nullptr;
    if (liq_image_quantize(img, attr, &res) != LIQ_OK) {
      state.SkipWithError("liq_image_quantize failed");
    } else {
      liq_set_dithering_level(res, 1.0f);
      liq_write_remapped_image(res, img, out.data(), out.size());
      // Fetched after remapping, because remapping with dithering can still adjust the palette. It
      // belongs to res and must not be used once res is destroyed.
      const liq_palette *pal = liq_get_palette(res);
      benchmark::DoNotOptimize(pal);
      // Quality is measured on the first iteration only, with the clock stopped.
      if (first) {
        state.PauseTiming();
        double se = 0;
        for (size_t i = 0; i < out.size(); ++i) {
          const liq_color &c = pal->entries[out[i]];
          const double dr = c.r - rgba[4 * i], dg = c.g - rgba[4 * i + 1], db = c.b - rgba[4 * i + 2];
          se += dr * dr + dg * dg + db * db;
        }
        // Three squared differences were added per pixel, hence the factor of 3.
        g_psnr[key] = Psnr(se, out.size() * 3);
        first = false;
        state.ResumeTiming();
      }
      liq_result_destroy(res);
    }
    liq_image_destroy(img);
    liq_attr_destroy(attr);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

Image *MagickPhoto() {
  // Made once and kept; a null result is kept too, and Magick checks for it.
  static Image *image = [] {
    ExceptionInfo *ex = AcquireExceptionInfo();
    Image *im = ConstituteImage(kW, kH, "BGR", CharPixel, Photo().data(), ex);
    DestroyExceptionInfo(ex);
    return im;
  }();
  return image;
}

// mode 0: QuantizeImage 256 colours with Floyd-Steinberg; 1: 6-level ordered cube.
void Magick(benchmark::State &state, int mode) {
  Image *base = MagickPhoto();
  if (!base) {
    state.SkipWithError("ConstituteImage failed");
    return;
  }
  ExceptionInfo *ex = AcquireExceptionInfo();
  for (auto _ : state) {
    state.PauseTiming();
    // Both quantisers change the image in place, so each iteration needs a fresh clone, made with
    // the clock stopped.
    Image *im = CloneImage(base, 0, 0, MagickTrue, ex);
    state.ResumeTiming();
    bool ok;
    if (mode == 0) {
      QuantizeInfo qi;
      // Fills in the defaults first; the fields set below would be overwritten if this came later.
      GetQuantizeInfo(&qi);
      qi.number_colors = 256;
      qi.dither = MagickTrue;
      qi.dither_method = FloydSteinbergDitherMethod;
      ok = QuantizeImage(&qi, im) == MagickTrue;
    } else {
      // Six levels per channel give 6 * 6 * 6 = 216 colours, the size of our cube.
      ok = OrderedPosterizeImage(im, "o8x8,6", ex) == MagickTrue;
    }
    if (!ok) state.SkipWithError("ImageMagick failed");
    state.PauseTiming();
    const char *key = mode == 0 ? "adaptive256_diffusion/magick_QuantizeImage" : "cube216_ordered/magick_OrderedPosterize";
    if (ok && !g_psnr.count(key)) {
      std::vector<uint8_t> bgr(Photo().size());
      // Exported in the same BGR byte order as Photo(), so equal indices are the same channel of
      // the same pixel.
      if (ExportImagePixels(im, 0, 0, kW, kH, "BGR", CharPixel, bgr.data(), ex) == MagickTrue) {
        double se = 0;
        for (size_t i = 0; i < bgr.size(); ++i) {
          const double d = bgr[i] - Photo()[i];
          se += d * d;
        }
        // The buffer size already counts three samples per pixel, so no factor is needed here.
        g_psnr[key] = Psnr(se, bgr.size());
      }
    }
    DestroyImage(im);
    state.ResumeTiming();
  }
  DestroyExceptionInfo(ex);
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

void Memcpy(benchmark::State &state) { bench::MemcpyFloor(state, Photo().size()); }

}  // namespace

int main(int argc, char **argv) {
  // libimagequant's threads are set up when the program loads, so run it
  // single-threaded by starting again with one thread asked for.
  const char *threads = std::getenv("OMP_NUM_THREADS");
  // The check also ends the restart: the new process finds "1" and carries on.
  if (!threads || std::strcmp(threads, "1") != 0) {
    setenv("OMP_NUM_THREADS", "1", 1);
    // On success this does not return, and argv carries the command-line flags over. The lines
    // after it run only on failure.
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  MagickCoreGenesis(*argv, MagickFalse);
  SetMagickResourceLimit(ThreadResource, 1);
  // Build the inputs before any timing.
  PhotoDib();
  MagickPhoto();
  auto reg = [](const char *name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
  };
  // The key repeats the registered name exactly; otherwise the PSNR lookup at the end would find
  // nothing.
  reg("adaptive256_diffusion/tiv_Reduce24To8", [](benchmark::State &s) { Ours(s, "adaptive256_diffusion/tiv_Reduce24To8", 0, 1); });
  reg("adaptive256_diffusion/tiv_Reduce24To8_6bit",
      [](benchmark::State &s) { Ours(s, "adaptive256_diffusion/tiv_Reduce24To8_6bit", 0, 100); });
  reg("adaptive256_diffusion/libimagequant", Liq);
  reg("adaptive256_diffusion/magick_QuantizeImage", [](benchmark::State &s) { Magick(s, 0); });
  reg("cube216_ordered/tiv_Reduce24To8", [](benchmark::State &s) { Ours(s, "cube216_ordered/tiv_Reduce24To8", 1, 2); });
  reg("cube216_ordered/magick_OrderedPosterize", [](benchmark::State &s) { Magick(s, 1); });
  reg("memcpy", Memcpy);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto psnr = [&](const char *name) {
    // One static buffer serves every call, so a caller must copy the text before asking for the
    // next one.
    static char text[32];
    auto it = g_psnr.find(name);
    if (it == g_psnr.end()) return "";
    std::snprintf(text, sizeof text, "%.2f dB", it->second);
    // The cast gives this return the same type as the empty literal above, which the lambda's
    // deduced return type requires.
    return static_cast<const char *>(text);
  };
  auto ratio = [&](const char *a, const char *b) {
    if (const double r = reporter.Ratio(a, b)) {
      // Copied into strings at once, because the second call overwrites the first one's text.
      std::string qa = psnr(a), qb = psnr(b);
      // The last figure is the inverse: a ratio of 0.250 prints as 4.0x faster.
      std::printf("  %-42s / %-42s = %.3f (%.1fx faster)", a, b, r, 1 / r);
      // memcpy stores no PSNR, so as a peer it shows "-".
      if (!qa.empty()) std::printf("  PSNR %s vs %s", qa.c_str(), qb.empty() ? "-" : qb.c_str());
      std::printf("\n");
    }
  };
  std::printf("\nTime ratios of like tasks, single-threaded (below 1: ours is faster), PSNR ours vs peer:\n");
  ratio("adaptive256_diffusion/tiv_Reduce24To8", "adaptive256_diffusion/libimagequant");
  ratio("adaptive256_diffusion/tiv_Reduce24To8", "adaptive256_diffusion/magick_QuantizeImage");
  ratio("adaptive256_diffusion/tiv_Reduce24To8_6bit", "adaptive256_diffusion/libimagequant");
  ratio("adaptive256_diffusion/tiv_Reduce24To8_6bit", "adaptive256_diffusion/magick_QuantizeImage");
  ratio("cube216_ordered/tiv_Reduce24To8", "cube216_ordered/magick_OrderedPosterize");
  ratio("adaptive256_diffusion/tiv_Reduce24To8", "memcpy");
  ratio("cube216_ordered/tiv_Reduce24To8", "memcpy");
  benchmark::Shutdown();
  MagickCoreTerminus();
  return 0;
}
