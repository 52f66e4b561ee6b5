// BMP load and save of a 24-bit 4000 x 3000 image, side by side with
// FreeImage and stb_image on the same file and with the limit: fread of the
// same bytes into a fresh block from the library's allocator (so that the
// ratio shows the codec's own cost), and fwrite of them. Prints the ratios
// of the medians of five repetitions.
#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

#include "bench_common.h"
#include "core/internal.h"
#include "pixel/dib.h"
#include "tiv.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
std::string g_input;   // the 24-bit file every reader loads
std::string g_output;  // where the writers write
long g_inputSize = 0;
MOXHANDLE g_image = 0;  // the image the writers save

// A new file of our own (never a guessed name), in `dir`.
std::string MakeTemp(const char *dir) { return bench::NewTempFile(dir, "tiv_bench_bmp"); }

bool Prepare() {
  g_input = MakeTemp("/tmp");
  // Saves go to memory-backed storage when there is some, so that they time
  // the writers rather than the file system's write-back.
  g_output = MakeTemp("/dev/shm");
  if (g_output.empty()) g_output = MakeTemp("/tmp");
  if (g_input.empty() || g_output.empty()) return false;
  g_image = tiv::CreateBlankDib(kWidth, kHeight, 24, 3780, 0);
  if (!g_image) return false;
  {
    tiv::HandleLock lk(g_image);
    uint8_t *p = tiv::DibPixels(lk.get());
    const uint32_t row = tiv::DibRowSizeUnchecked(kWidth, 24);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t *q = p + static_cast<size_t>(y) * row + 3 * x;
        q[0] = static_cast<uint8_t>(x);
        q[1] = static_cast<uint8_t>(y);
        q[2] = static_cast<uint8_t>(x ^ y);
      }
  }
  if (TivDumpBmpFile(g_input.c_str(), g_image, 0) != 0) return false;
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

// ---- loading ------------------------------------------------------------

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
  state.SetBytesProcessed(state.iterations() * g_inputSize);
}

void BM_Load_Tiv(benchmark::State &state) {
  for (auto _ : state) {
    MOXHANDLE h = TivLoadBmpFileThumbnail(g_input.c_str(), 0, 0);
    if (!h) state.SkipWithError("load failed");
    MoxMemFree(h);
  }
  state.SetBytesProcessed(state.iterations() * g_inputSize);
}

void BM_Load_TivBox160x120(benchmark::State &state) {
  for (auto _ : state) {
    MOXHANDLE h = TivLoadBmpFileThumbnail(g_input.c_str(), 160, 120);
    if (!h) state.SkipWithError("load failed");
    MoxMemFree(h);
  }
}

void BM_Load_FreeImage(benchmark::State &state) {
  for (auto _ : state) {
    FIBITMAP *b = FreeImage_Load(FIF_BMP, g_input.c_str(), 0);
    if (!b) state.SkipWithError("load failed");
    FreeImage_Unload(b);
  }
  state.SetBytesProcessed(state.iterations() * g_inputSize);
}

void BM_Load_StbImage(benchmark::State &state) {
  for (auto _ : state) {
    int w, h, n;
    stbi_uc *p = stbi_load(g_input.c_str(), &w, &h, &n, 0);
    if (!p) state.SkipWithError("load failed");
    stbi_image_free(p);
  }
  state.SetBytesProcessed(state.iterations() * g_inputSize);
}

// ---- saving ---------------------------------------------------------------

void BM_Save_PlainWrite(benchmark::State &state) {
  tiv::HandleLock lk(g_image);
  const size_t size = static_cast<size_t>(tiv::DibHeader(lk.get())->biSizeImage);
  for (auto _ : state) {
    FILE *f = std::fopen(g_output.c_str(), "wb");
    std::fwrite(lk.bytes(), 1, 54, f);
    std::fwrite(tiv::DibPixels(lk.get()), 1, size, f);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * g_inputSize);
}

void BM_Save_Tiv(benchmark::State &state) {
  for (auto _ : state)
    if (TivDumpBmpFile(g_output.c_str(), g_image, 0) != 0) state.SkipWithError("save failed");
  state.SetBytesProcessed(state.iterations() * g_inputSize);
}

void BM_Save_FreeImage(benchmark::State &state) {
  FIBITMAP *b = FreeImage_Load(FIF_BMP, g_input.c_str(), 0);
  for (auto _ : state)
    if (!FreeImage_Save(FIF_BMP, b, g_output.c_str(), 0)) state.SkipWithError("save failed");
  FreeImage_Unload(b);
  state.SetBytesProcessed(state.iterations() * g_inputSize);
}

BENCHMARK(BM_Load_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_Tiv)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_TivBox160x120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_FreeImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Load_StbImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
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
  std::printf("\nBMP 24-bit %dx%d (%ld bytes), ratios of time per load/save:\n", kWidth, kHeight, g_inputSize);
  std::printf("  full load / plain read (fread into a fresh block):  %.2f  (goal <= 1.2)\n",
              reporter.Ratio("BM_Load_Tiv", "BM_Load_PlainRead"));
  std::printf("  full load / FreeImage load:                         %.2f  (goal < 1)\n",
              reporter.Ratio("BM_Load_Tiv", "BM_Load_FreeImage"));
  std::printf("  full load / stb_image load:                         %.2f  (goal < 1)\n",
              reporter.Ratio("BM_Load_Tiv", "BM_Load_StbImage"));
  const double box = reporter.Ratio("BM_Load_TivBox160x120", "BM_Load_Tiv");
  std::printf("  full load / box load 160x120:                       %.1f  (goal >= 20)\n", box > 0 ? 1 / box : 0);
  const double boxPeer = reporter.Ratio("BM_Load_TivBox160x120", "BM_Load_FreeImage");
  std::printf("  FreeImage full load / box load 160x120:             %.1f\n", boxPeer > 0 ? 1 / boxPeer : 0);
  std::printf("  save / plain write:                                 %.2f\n",
              reporter.Ratio("BM_Save_Tiv", "BM_Save_PlainWrite"));
  std::printf("  save / FreeImage save:                              %.2f\n",
              reporter.Ratio("BM_Save_Tiv", "BM_Save_FreeImage"));
  FreeImage_DeInitialise();
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
