// Targa load and save (run-length encoded) of a 24-bit 3000 x 2000 image
// with flat areas and detail, side by side with FreeImage's reader and
// writer on the same file and with the limit: fread of the same bytes into a
// fresh block from the library's allocator, and fwrite of them. Prints the ratios of the medians of five
// repetitions.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_common.h"
#include "frame/internal.h"
#include "pixel/dib.h"
#include "tiv.h"

namespace {

constexpr int kWidth = 3000, kHeight = 2000;
std::string g_input;
std::string g_output;
long g_inputSize = 0;
MOXHANDLE g_image = 0;

bool Prepare() {
  g_input = bench::NewTempFile("/tmp", "tiv_bench_tga");
  g_output = bench::NewTempFile("/dev/shm", "tiv_bench_tga");
  if (g_output.empty()) g_output = bench::NewTempFile("/tmp", "tiv_bench_tga");
  if (g_input.empty() || g_output.empty()) return false;
  g_image = tiv::CreateBlankDib(kWidth, kHeight, 24, 3780, 0);
  if (!g_image) return false;
  {
    tiv::HandleLock lk(g_image);
    uint8_t *p = tiv::DibPixels(lk.get());
    const uint32_t row = tiv::DibRowSizeUnchecked(kWidth, 24);
    uint32_t seed = 1;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t *q = p + static_cast<size_t>(y) * row + 3 * x;
        seed = seed * 1664525u + 1013904223u;
        // Left third flat bands (long runs), the rest a gradient with noise.
        const bool flat = x < kWidth / 3;
        q[0] = static_cast<uint8_t>(flat ? y / 50 : x + (seed >> 30));
        q[1] = static_cast<uint8_t>(flat ? 40 : y);
        q[2] = static_cast<uint8_t>(flat ? 90 : (x ^ y));
      }
  }
  if (TivDumpTgaFile(g_input.c_str(), g_image, 1) != 0) return false;
  FILE *f = std::fopen(g_input.c_str(), "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  g_inputSize = std::ftell(f);
  std::fclose(f);
  return g_inputSize > 0;
}

void Cleanup() {
  if (g_image) MoxMemFree(g_image);
  if (!g_input.empty()) std::remove(g_input.c_str());
  if (!g_output.empty()) std::remove(g_output.c_str());
}

void BM_Load_PlainRead(benchmark::State &state) {
  for (auto _ : state) {
    FILE *f = std::fopen(g_input.c_str(), "rb");
    MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, static_cast<uint32_t>(g_inputSize));
    auto *buf = static_cast<uint8_t *>(MoxMemLock(h));
    size_t n = std::fread(buf, 1, static_cast<size_t>(g_inputSize), f);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf[n / 2]);
    MoxMemUnlock(h);
    MoxMemFree(h);
    std::fclose(f);
  }
}

void BM_Load_Tiv(benchmark::State &state) {
  for (auto _ : state) {
    MOXHANDLE h = TivLoadTgaFile(g_input.c_str());
    if (!h) state.SkipWithError("load failed");
    MoxMemFree(h);
  }
}

void BM_Load_FreeImage(benchmark::State &state) {
  for (auto _ : state) {
    FIBITMAP *b = FreeImage_Load(FIF_TARGA, g_input.c_str(), 0);
    if (!b) state.SkipWithError("load failed");
    FreeImage_Unload(b);
  }
}

// The decoded size, as the floor of the decoder's own output.
void BM_Load_Memcpy(benchmark::State &state) {
  bench::MemcpyFloor(state, static_cast<size_t>(tiv::DibRowSizeUnchecked(kWidth, 24)) * kHeight);
}

void BM_Save_PlainWrite(benchmark::State &state) {
  tiv::HandleLock lk(g_image);
  const size_t size = tiv::DibHeader(lk.get())->biSizeImage;
  for (auto _ : state) {
    FILE *f = std::fopen(g_output.c_str(), "wb");
    std::fwrite(tiv::DibPixels(lk.get()), 1, size, f);
    std::fclose(f);
  }
}

void BM_Save_Tiv(benchmark::State &state) {
  for (auto _ : state)
    if (TivDumpTgaFile(g_output.c_str(), g_image, 1) != 0) state.SkipWithError("save failed");
}

void BM_Save_FreeImage(benchmark::State &state) {
  tiv::HandleLock lk(g_image);
  FIBITMAP *b = FreeImage_ConvertFromRawBits(tiv::DibPixels(lk.get()), kWidth, kHeight,
                                             static_cast<int>(tiv::DibRowSizeUnchecked(kWidth, 24)), 24, 0xFF0000,
                                             0x00FF00, 0x0000FF, FALSE);
  if (!b) {
    state.SkipWithError("convert failed");
    return;
  }
  for (auto _ : state)
    if (!FreeImage_Save(FIF_TARGA, b, g_output.c_str(), TARGA_SAVE_RLE)) state.SkipWithError("save failed");
  FreeImage_Unload(b);
}

BENCHMARK(BM_Load_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_Tiv)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_FreeImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Save_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Save_Tiv)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Save_FreeImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  FreeImage_Initialise(FALSE);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the %dx%d test file\n", kWidth, kHeight);
    Cleanup();
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTarga RLE 24-bit %dx%d (%ld bytes), ratios of time per load/save:\n", kWidth, kHeight, g_inputSize);
  std::printf("  load / FreeImage load:                  %.2f  (goal < 1)\n",
              reporter.Ratio("BM_Load_Tiv", "BM_Load_FreeImage"));
  std::printf("  load / (plain read + memcpy of pixels): %.2f\n",
              reporter.Time("BM_Load_Tiv") /
                  (reporter.Time("BM_Load_PlainRead") + reporter.Time("BM_Load_Memcpy") + 1e-12));
  std::printf("  save / FreeImage save:                  %.2f  (goal < 1)\n",
              reporter.Ratio("BM_Save_Tiv", "BM_Save_FreeImage"));
  std::printf("  save / plain write of the pixel bytes:  %.2f\n", reporter.Ratio("BM_Save_Tiv", "BM_Save_PlainWrite"));
  FreeImage_DeInitialise();
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
