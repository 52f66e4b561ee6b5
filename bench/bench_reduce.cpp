// Colour reduction of a 12-megapixel photograph-like image (smooth gradients,
// noise and hard-edged shapes, made deterministically): 256 colours by median
// cut with error diffusion, and the 216-colour cube with ordered dithering,
// against libimagequant (quantise + remap with dithering) and ImageMagick's
// quantiser (QuantizeImage, 256 colours, Floyd-Steinberg; and
// OrderedPosterizeImage "o8x8,6", its 6-level ordered cube). ImageMagick runs
// on one thread, like the others.
#include <benchmark/benchmark.h>
#include <libimagequant.h>
#include <magick/MagickCore.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "pixel/reduce.h"

namespace {

constexpr int kW = 4000, kH = 3000;

// Blue, green, red rows, top row first.
const std::vector<uint8_t> &Photo() {
  static const std::vector<uint8_t> bgr = [] {
    std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 3);
    uint32_t seed = 12345;
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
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
        double sun = std::exp(-(dx * dx + dy * dy) * 60);
        r += 120 * sun;
        g += 100 * sun;
        b += 40 * sun;
        // hard edges: a dark building, a red roof, a striped awning
        if (x > 600 && x < 1500 && y > 1400) r *= 0.35, g *= 0.35, b *= 0.4;
        if (x > 550 && x < 1550 && y > 1250 && y <= 1400 && (y - 1250) * 3 > std::abs(x - 1050) - 350)
          r = 180, g = 40, b = 30;
        if (x > 2400 && x < 3600 && y > 1800 && y < 2000) ((x / 60) & 1) ? (r = 230, g = 230, b = 220) : (r = 20, g = 90, b = 160);
        int n = noise();
        int c[3] = {static_cast<int>(b) + n, static_cast<int>(g) + n, static_cast<int>(r) + n};
        uint8_t *q = &p[(static_cast<size_t>(y) * kW + x) * 3];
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

void Ours(benchmark::State &state, int kind, int code) {
  MOXHANDLE src = PhotoDib();
  for (auto _ : state) {
    MOXHANDLE r = tiv::Reduce24To8(src, kind, code);
    if (!r) state.SkipWithError("reduction failed");
    MoxMemFree(r);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

void Liq(benchmark::State &state) {
  std::vector<uint8_t> rgba(static_cast<size_t>(kW) * kH * 4);
  const std::vector<uint8_t> &bgr = Photo();
  for (size_t i = 0; i < static_cast<size_t>(kW) * kH; ++i) {
    rgba[4 * i] = bgr[3 * i + 2];
    rgba[4 * i + 1] = bgr[3 * i + 1];
    rgba[4 * i + 2] = bgr[3 * i];
    rgba[4 * i + 3] = 255;
  }
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
  for (auto _ : state) {
    liq_attr *attr = liq_attr_create();
    liq_set_max_colors(attr, 256);
    liq_image *img = liq_image_create_rgba(attr, rgba.data(), kW, kH, 0);
    liq_result *res = nullptr;
    if (liq_image_quantize(img, attr, &res) != LIQ_OK) {
      state.SkipWithError("liq_image_quantize failed");
    } else {
      liq_set_dithering_level(res, 1.0f);
      liq_write_remapped_image(res, img, out.data(), out.size());
      benchmark::DoNotOptimize(liq_get_palette(res));
      liq_result_destroy(res);
    }
    liq_image_destroy(img);
    liq_attr_destroy(attr);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

Image *MagickPhoto() {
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
    Image *im = CloneImage(base, 0, 0, MagickTrue, ex);
    state.ResumeTiming();
    bool ok;
    if (mode == 0) {
      QuantizeInfo qi;
      GetQuantizeInfo(&qi);
      qi.number_colors = 256;
      qi.dither = MagickTrue;
      qi.dither_method = FloydSteinbergDitherMethod;
      ok = QuantizeImage(&qi, im) == MagickTrue;
    } else {
      ok = OrderedPosterizeImage(im, "o8x8,6", ex) == MagickTrue;
    }
    if (!ok) state.SkipWithError("ImageMagick failed");
    state.PauseTiming();
    DestroyImage(im);
    state.ResumeTiming();
  }
  DestroyExceptionInfo(ex);
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

void Memcpy(benchmark::State &state) { bench::MemcpyFloor(state, Photo().size()); }

}  // namespace

int main(int argc, char **argv) {
  MagickCoreGenesis(*argv, MagickFalse);
  SetMagickResourceLimit(ThreadResource, 1);
  // Build the inputs before any timing.
  PhotoDib();
  MagickPhoto();
  auto reg = [](const char *name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
  };
  reg("adaptive256_diffusion/tiv_Reduce24To8", [](benchmark::State &s) { Ours(s, 0, 1); });
  reg("adaptive256_diffusion/tiv_Reduce24To8_6bit", [](benchmark::State &s) { Ours(s, 0, 100); });
  reg("adaptive256_diffusion/libimagequant", Liq);
  reg("adaptive256_diffusion/magick_QuantizeImage", [](benchmark::State &s) { Magick(s, 0); });
  reg("cube216_ordered/tiv_Reduce24To8", [](benchmark::State &s) { Ours(s, 1, 2); });
  reg("cube216_ordered/magick_OrderedPosterize", [](benchmark::State &s) { Magick(s, 1); });
  reg("memcpy", Memcpy);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char *a, const char *b) {
    if (const double r = reporter.Ratio(a, b)) std::printf("  %-42s / %-42s = %.3f (%.1fx faster)\n", a, b, r, 1 / r);
  };
  std::printf("\nTime ratios (below 1: ours is faster):\n");
  ratio("adaptive256_diffusion/tiv_Reduce24To8", "adaptive256_diffusion/libimagequant");
  ratio("adaptive256_diffusion/tiv_Reduce24To8", "adaptive256_diffusion/magick_QuantizeImage");
  ratio("adaptive256_diffusion/tiv_Reduce24To8_6bit", "adaptive256_diffusion/libimagequant");
  ratio("adaptive256_diffusion/tiv_Reduce24To8_6bit", "adaptive256_diffusion/magick_QuantizeImage");
  ratio("cube216_ordered/tiv_Reduce24To8", "cube216_ordered/magick_OrderedPosterize");
  ratio("cube216_ordered/tiv_Reduce24To8", "adaptive256_diffusion/libimagequant");
  ratio("cube216_ordered/tiv_Reduce24To8", "adaptive256_diffusion/magick_QuantizeImage");
  ratio("adaptive256_diffusion/tiv_Reduce24To8", "memcpy");
  ratio("cube216_ordered/tiv_Reduce24To8", "memcpy");
  benchmark::Shutdown();
  MagickCoreTerminus();
  return 0;
}
