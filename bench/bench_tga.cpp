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
#include "core/internal.h"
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
  g_image = bench::FlatAndDetailImage(kWidth, kHeight);
  if (!g_image) return false;
  if (TivDumpTgaFile(g_input.c_str(), g_image, 1) != 0) return false;
  g_inputSize = bench::FileSize(g_input);
  return g_inputSize > 0;
}

void Cleanup() {
  if (g_image) MoxMemFree(g_image);
  if (!g_input.empty()) std::remove(g_input.c_str());
  if (!g_output.empty()) std::remove(g_output.c_str());
}

void BM_Load_PlainRead(benchmark::State &state) { bench::PlainRead(state, g_input, g_inputSize); }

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

void BM_Save_PlainWrite(benchmark::State &state) { bench::PlainWrite(state, g_output, g_image); }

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
