// Flattening a layered record against pixman compositing the same stack
// with OVER (premultiplied a8r8g8b8 layers, a8 masks carrying mask x
// opacity), both over white; and a single opaque layer, which the library
// hands back without blending, against pixman and a memcpy of its pixels.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "pixel/dib.h"

namespace {

// Draws each test stack twice from the same synthetic samples, once as a LayeredImage record and
// once as pixman images, so that both sides blend identical input. The stacks are function statics
// shared by the benchmarks and by the picture comparison at the end, and each is built on first
// use. The pixman side keeps only pixels and masks in its stack and takes positions from a
// LayerDef list, so that list must be the one the stack was built from. The reporter stores times
// under the registered names, and main looks them up by the same strings to print the ratios.
constexpr int kW = 4000, kH = 3000;

// x and y place the layer's lower left corner on a canvas whose rows count from the bottom. The
// rectangle may reach past the canvas, as with x = -200. Opacity is a percentage.
struct LayerDef {
  int x, y, w, h, opacity;
  int maskKind;  // 0 opaque, 1 horizontal ramp, 2 soft-edged box, 3 holes
};

// Top first. Some layers are fully opaque (opacity 100, mask 255), the
// bottom one is an opaque background.
const std::vector<LayerDef> kStack = {
    {300, 200, 1200, 900, 70, 2},  {1500, 1000, 2000, 1500, 100, 0}, {-200, 1600, 1600, 1200, 50, 1},
    {500, 500, 3000, 2000, 85, 2}, {2800, 100, 1000, 1000, 100, 0},  {1000, 1200, 2500, 1800, 40, 1},
    {0, 0, 4000, 1500, 60, 0},     {2200, 400, 1800, 2400, 100, 3},  {250, 250, 3500, 2500, 75, 1},
    {0, 0, kW, kH, 100, 0},
};

// u and v count from the layer's stored first row and column. The ramp divides by w - 1 so that
// the last column reaches exactly 255, which needs a width of at least 2.
uint8_t MaskValue(const LayerDef &d, int u, int v) {
  switch (d.maskKind) {
    case 1:
      return static_cast<uint8_t>(u * 255 / (d.w - 1));
    case 2: {
      // Distance to the nearest edge, doubled: 0 on the border, 254 at 127 pixels in, and capped
      // at 255 from 128 on.
      const int edge = std::min(std::min(u, d.w - 1 - u), std::min(v, d.h - 1 - v));
      return static_cast<uint8_t>(std::min(255, edge * 2));
    }
    case 3:
      // A checkerboard of 200-pixel squares: the square at (0, 0) is opaque, the one starting at u
      // = 200 is a hole.
      return ((u / 200 + v / 200) & 1) ? 0 : 255;
    default:
      return 255;
  }
}

// The sum wraps modulo 256, which gives repeating gradients that differ per channel and layer. For
// layer 1, k = 0, u = 100, v = 50 it is 100 + 150 + 37 = 287, stored as 31.
uint8_t Sample(int layer, int k, int u, int v) { return static_cast<uint8_t>(u * (k + 1) + v * (3 - k) + layer * 37); }

struct Stack {
  MOXHANDLE record = 0;
  // These images point into srcBits and maskBits rather than holding pixels of their own, so the
  // buffers must outlive them and must not be resized. Moving a Stack keeps the buffers in place;
  // a copy's images would still point into the source's buffers.
  std::vector<pixman_image_t *> src, mask;
  std::vector<std::vector<uint32_t>> srcBits;
  std::vector<std::vector<uint8_t>> maskBits;
};

// Builds the record and the pixman images of the same layers. Pixman's rows
// run top-down, so a layer's canvas row y+r (bottom-up) is pixman row H-1-(y+r).
Stack MakeStack(const std::vector<LayerDef> &defs) {
  Stack s;
  // The zeroed block matters: layerCount must start at 0 for the post-increment below to fill the
  // layers from index 0.
  s.record = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(LayeredImage));
  auto *rec = static_cast<LayeredImage *>(MoxMemLock(s.record));
  rec->width = kW;
  rec->height = kH;
  rec->bitCount = 24;
  rec->xPelsPerMeter = rec->yPelsPerMeter = 7874;
  for (size_t i = 0; i < defs.size(); ++i) {
    const LayerDef &d = defs[i];
    ImageLayer &L = rec->layers[rec->layerCount++];
    L.image = tiv::CreateBlankDib(d.w, d.h, 24, 7874, 0);
    L.mask = tiv::CreateBlankDib(d.w, d.h, 8, 7874, 0);
    L.x = d.x;
    L.y = d.y;
    L.visible = 1;
    L.opacity = d.opacity;
    uint8_t *img = tiv::DibPixels(MoxMemLock(L.image));
    uint8_t *msk = tiv::DibPixels(MoxMemLock(L.mask));
    const uint32_t is = tiv::DibRowSizeUnchecked(d.w, 24), ms = tiv::DibRowSizeUnchecked(d.w, 8);
    s.srcBits.emplace_back(static_cast<size_t>(d.w) * d.h);
    // Pixman wants a row stride that is a multiple of 4 bytes, so a8 rows are rounded up: a width
    // of 1001 would take 1004 bytes.
    s.maskBits.emplace_back(static_cast<size_t>((d.w + 3) & ~3) * d.h);
    const int mstride = (d.w + 3) & ~3;
    for (int v = 0; v < d.h; ++v) {
      const int prow = d.h - 1 - v;  // pixman row of stored row v
      for (int u = 0; u < d.w; ++u) {
        const uint8_t b = Sample(static_cast<int>(i), 0, u, v), g = Sample(static_cast<int>(i), 1, u, v),
                      r = Sample(static_cast<int>(i), 2, u, v), m = MaskValue(d, u, v);
        img[v * is + 3 * u] = b;
        img[v * is + 3 * u + 1] = g;
        img[v * is + 3 * u + 2] = r;
        msk[v * ms + u] = m;
        // Alpha is always 255, so the premultiplied colour equals the plain one and all
        // transparency comes from the mask.
        s.srcBits.back()[static_cast<size_t>(prow) * d.w + u] = 0xFF000000u | (r << 16) | (g << 8) | b;
        // Folds opacity into the mask, rounded to nearest: mask 255 at 70 percent gives (17850 +
        // 50) / 100 = 179.
        s.maskBits.back()[static_cast<size_t>(prow) * mstride + u] = static_cast<uint8_t>((m * d.opacity + 50) / 100);
      }
    }
    MoxMemUnlock(L.image);
    MoxMemUnlock(L.mask);
    // The pointer stays valid while later layers are added: when the outer vector grows, it moves
    // the inner vectors and their heap buffers stay put.
    s.src.push_back(pixman_image_create_bits(PIXMAN_a8r8g8b8, d.w, d.h, s.srcBits.back().data(), d.w * 4));
    s.mask.push_back(
        pixman_image_create_bits(PIXMAN_a8, d.w, d.h, reinterpret_cast<uint32_t *>(s.maskBits.back().data()), mstride));
  }
  MoxMemUnlock(s.record);
  return s;
}

Stack &Mixed() {
  static Stack s = MakeStack(kStack);
  return s;
}
Stack &Single() {
  static Stack s = MakeStack({{0, 0, kW, kH, 100, 0}});
  return s;
}

void Ours(benchmark::State &state, Stack &s, bool onColour) {
  for (auto _ : state) {
    // Both calls return a new DIB, which is freed inside the loop, so allocation and release count
    // towards the time.
    MOXHANDLE dib = onColour ? tiv::FlattenOnColour(s.record, 0x00FFFFFF) : tiv::FlattenLayeredImage(s.record);
    if (!dib) state.SkipWithError("flatten failed");
    benchmark::DoNotOptimize(dib);
    MoxMemFree(dib);
  }
  // Items are canvas pixels, 12 million per flatten, however many layers cover them.
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

// The stack back to front over white. With freshCanvas the destination is
// a new image each time, as a flatten that returns a new image needs;
// otherwise one canvas is reused.
void Pixman(benchmark::State &state, Stack &s, const std::vector<LayerDef> &defs, bool freshCanvas) {
  const pixman_color_t white = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  pixman_image_t *fill = pixman_image_create_solid_fill(&white);
  // With a null bits pointer pixman allocates the canvas itself and frees it on the last unref.
  pixman_image_t *kept = freshCanvas ? nullptr : pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, nullptr, 0);
  for (auto _ : state) {
    pixman_image_t *dst = kept ? kept : pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, nullptr, 0);
    // SRC overwrites the whole canvas with white, so nothing of the previous iteration shows
    // through on a reused one.
    pixman_image_composite32(PIXMAN_OP_SRC, fill, nullptr, dst, 0, 0, 0, 0, 0, 0, kW, kH);
    // Index 0 is the top layer, so the loop counts down to draw it last; testing before the
    // decrement keeps the unsigned index from wrapping.
    for (size_t i = defs.size(); i-- > 0;) {
      const LayerDef &d = defs[i];
      // Turns the bottom-up position into pixman's top row: y = 200 with h = 900 lands at 3000 -
      // 200 - 900 = 1900. Pixman clips what falls outside the canvas.
      pixman_image_composite32(PIXMAN_OP_OVER, s.src[i], s.mask[i], dst, 0, 0, 0, 0, d.x, kH - d.y - d.h, d.w, d.h);
    }
    benchmark::DoNotOptimize(pixman_image_get_data(dst));
    benchmark::ClobberMemory();
    if (!kept) pixman_image_unref(dst);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
  pixman_image_unref(fill);
  if (kept) pixman_image_unref(kept);
}

void Memcpy(benchmark::State &state) {
  bench::MemcpyFloor(state, static_cast<size_t>(tiv::DibRowSizeUnchecked(kW, 24)) * kH);
}

// Largest channel difference between our flatten and pixman's result, to
// show both sides compose the same picture.
int MaxDifference(Stack &s, const std::vector<LayerDef> &defs) {
  pixman_image_t *dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, nullptr, 0);
  const pixman_color_t white = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  pixman_image_t *fill = pixman_image_create_solid_fill(&white);
  pixman_image_composite32(PIXMAN_OP_SRC, fill, nullptr, dst, 0, 0, 0, 0, 0, 0, kW, kH);
  for (size_t i = defs.size(); i-- > 0;) {
    const LayerDef &d = defs[i];
    pixman_image_composite32(PIXMAN_OP_OVER, s.src[i], s.mask[i], dst, 0, 0, 0, 0, d.x, kH - d.y - d.h, d.w, d.h);
  }
  const uint32_t *ref = pixman_image_get_data(dst);
  MOXHANDLE dib = tiv::FlattenLayeredImage(s.record);
  // 256 is more than two bytes can differ by, so it marks a flatten that returned nothing.
  int worst = 256;
  if (dib) {
    worst = 0;
    const uint8_t *px = tiv::DibPixels(MoxMemLock(dib));
    const uint32_t stride = tiv::DibRowSizeUnchecked(kW, 24);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const uint8_t *p = px + static_cast<size_t>(kH - 1 - y) * stride + 3 * x;
        // A row of 32-bit pixels has no padding, so the canvas can be indexed by kW directly.
        const uint32_t q = ref[static_cast<size_t>(y) * kW + x];
        // The DIB stores B, G, R and a8r8g8b8 has blue in its low byte, so k picks the same
        // channel on both sides; alpha is left out.
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int{p[k]} - int((q >> (8 * k)) & 255)));
      }
    MoxMemUnlock(dib);
    MoxMemFree(dib);
  }
  pixman_image_unref(fill);
  pixman_image_unref(dst);
  return worst;
}

}  // namespace

int main(int argc, char **argv) {
  // The stack is requested inside the lambda, so registering builds nothing. The first benchmark
  // to run builds it before its timing loop starts.
  benchmark::RegisterBenchmark("mixed/tiv_FlattenLayeredImage", [](benchmark::State &s) { Ours(s, Mixed(), false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("mixed/tiv_FlattenOnColour", [](benchmark::State &s) { Ours(s, Mixed(), true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("mixed/pixman_over", [](benchmark::State &s) { Pixman(s, Mixed(), kStack, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("mixed/pixman_over_new_canvas",
                               [](benchmark::State &s) { Pixman(s, Mixed(), kStack, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("single/tiv_FlattenLayeredImage", [](benchmark::State &s) { Ours(s, Single(), false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("single/pixman_over",
                               [](benchmark::State &s) {
                                 Pixman(s, Single(), {{0, 0, kW, kH, 100, 0}}, false);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("single/pixman_over_new_canvas",
                               [](benchmark::State &s) {
                                 Pixman(s, Single(), {{0, 0, kW, kH, 100, 0}}, true);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("single/memcpy", Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char *a, const char *b) {
    // Ratio gives 0 when either benchmark did not run, for instance because a filter left it out,
    // and then no line is printed. A misspelt name would vanish just as quietly.
    if (const double r = reporter.Ratio(a, b)) std::printf("  %-31s / %-28s = %.2f\n", a, b, r);
  };
  // The comparison runs after the timings and regardless of any filter, building a stack here if
  // no benchmark has used it.
  std::printf("\nLargest channel difference from pixman's picture: mixed %d, single %d\n", MaxDifference(Mixed(), kStack),
              MaxDifference(Single(), {{0, 0, kW, kH, 100, 0}}));
  std::printf("Time ratios (below 1: ours is faster):\n");
  ratio("mixed/tiv_FlattenLayeredImage", "mixed/pixman_over");
  ratio("mixed/tiv_FlattenLayeredImage", "mixed/pixman_over_new_canvas");
  ratio("mixed/tiv_FlattenOnColour", "mixed/pixman_over");
  ratio("mixed/tiv_FlattenOnColour", "mixed/pixman_over_new_canvas");
  ratio("single/tiv_FlattenLayeredImage", "single/pixman_over");
  ratio("single/tiv_FlattenLayeredImage", "single/pixman_over_new_canvas");
  ratio("single/tiv_FlattenLayeredImage", "single/memcpy");
  benchmark::Shutdown();
  return 0;
}
