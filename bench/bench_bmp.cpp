// BMP load and save of a 24-bit 4000 x 3000 image, side by side with
// FreeImage and stb_image on the same file and with the limit: fread of the
// same bytes into a fresh block from the library's allocator (so that the
// ratio shows the codec's own cost), and fwrite of them. Prints the ratios
// of the medians of five repetitions, in two columns: cold, where every call
// is the first of a fresh process (this program run with --cold NAME INPUT
// OUTPUT), so both sides pay fresh pages; and warm, repeated calls in this
// process with the C heap told to keep freed memory, as our allocator keeps
// its mapping, so neither side pays fresh pages.
#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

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

// One call of each timed task, for the cold runs.
bool CallOnce(const std::string &name) {
  if (name == "BM_Load_PlainRead") return bench::ReadIntoBlock(g_input, g_inputSize);
  if (name == "BM_Load_Tiv" || name == "BM_Load_TivBox160x120") {
    const bool box = name == "BM_Load_TivBox160x120";
    MOXHANDLE h = TivLoadBmpFileThumbnail(g_input.c_str(), box ? 160 : 0, box ? 120 : 0);
    MoxMemFree(h);
    return h != 0;
  }
  if (name == "BM_Load_FreeImage") {
    FIBITMAP *b = FreeImage_Load(FIF_BMP, g_input.c_str(), 0);
    FreeImage_Unload(b);
    return b != nullptr;
  }
  if (name == "BM_Load_StbImage") {
    int w, h, n;
    stbi_uc *p = stbi_load(g_input.c_str(), &w, &h, &n, 0);
    stbi_image_free(p);
    return p != nullptr;
  }
  if (name == "BM_Save_PlainWrite") {
    tiv::HandleLock lk(g_image);
    const size_t size = static_cast<size_t>(tiv::DibHeader(lk.get())->biSizeImage);
    FILE *f = std::fopen(g_output.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(lk.bytes(), 1, 54, f) == 54;
    ok = std::fwrite(tiv::DibPixels(lk.get()), 1, size, f) == size && ok;
    return std::fclose(f) == 0 && ok;
  }
  if (name == "BM_Save_Tiv") return TivDumpBmpFile(g_output.c_str(), g_image, 0) == 0;
  return false;  // BM_Save_FreeImage saves the peer's own bitmap: see ColdChild

}

const char *const kTasks[] = {"BM_Load_PlainRead", "BM_Load_Tiv",        "BM_Load_TivBox160x120",
                              "BM_Load_FreeImage", "BM_Load_StbImage",   "BM_Save_PlainWrite",
                              "BM_Save_Tiv",       "BM_Save_FreeImage"};

// The child: one timed call in a fresh process; prints seconds.
int ColdChild(const std::string &name) {
  FIBITMAP *peerImage = nullptr;
  if (name.rfind("BM_Save_", 0) == 0) {
    // The image to save is made outside the timed call.
    g_image = TivLoadBmpFileThumbnail(g_input.c_str(), 0, 0);
    if (!g_image) return 1;
    if (name == "BM_Save_FreeImage" && !(peerImage = FreeImage_Load(FIF_BMP, g_input.c_str(), 0))) return 1;
  }
  g_inputSize = bench::FileSize(g_input);
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = peerImage ? FreeImage_Save(FIF_BMP, peerImage, g_output.c_str(), 0) != 0 : CallOnce(name);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (peerImage) FreeImage_Unload(peerImage);
  if (g_image) MoxMemFree(g_image);
  if (!ok) return 1;
  std::printf("%.9f\n", s);
  return 0;
}

// Median seconds of five cold calls of each task, the order rotated each
// round; a task that fails gets 0.
std::map<std::string, double> ColdTimes(const char *self) {
  std::map<std::string, std::vector<double>> times;
  const size_t n = sizeof kTasks / sizeof kTasks[0];
  for (int round = 0; round < 5; ++round)
    for (size_t j = 0; j < n; ++j) {
      const std::string name = kTasks[(j + round) % n];
      // The file's pages leave the page cache as well, as in a first open.
      bench::ColdStart(g_input);
      const std::string cmd = std::string(self) + " --cold " + name + " " + g_input + " " + g_output;
      FILE *p = popen(cmd.c_str(), "r");
      double s = -1;
      if (p) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        if (pclose(p) != 0) s = -1;
      }
      if (s > 0) times[name].push_back(s);
    }
  std::map<std::string, double> median;
  for (auto &[name, v] : times)
    if (v.size() == 5) {
      std::sort(v.begin(), v.end());
      median[name] = v[2];
    }
  return median;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--cold") == 0) {
    FreeImage_Initialise(FALSE);
    g_input = argv[3];
    g_output = argv[4];
    const int rc = ColdChild(argv[2]);
    FreeImage_DeInitialise();
    return rc;
  }
  benchmark::Initialize(&argc, argv);
  FreeImage_Initialise(FALSE);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the %dx%d test file\n", kWidth, kHeight);
    Cleanup();
    return 1;
  }
  std::map<std::string, double> cold = ColdTimes(argv[0]);
  // Warm: the C heap keeps what it frees (no trimming, no mapping per large
  // block), so the peers reuse their pages as our allocator does.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto coldRatio = [&](const char *a, const char *b) {
    const double ta = cold.count(a) ? cold[a] : 0, tb = cold.count(b) ? cold[b] : 0;
    return ta > 0 && tb > 0 ? ta / tb : 0.0;
  };
  std::printf("\nBMP 24-bit %dx%d (%ld bytes), ratios of time per load/save, cold (fresh process) and warm:\n",
              kWidth, kHeight, g_inputSize);
  std::printf("  %-51s %6s %6s\n", "", "cold", "warm");
  struct Line {
    const char *label, *a, *b, *goal;
    bool inverse;
  };
  const Line lines[] = {
      {"full load / plain read (fread into a fresh block):", "BM_Load_Tiv", "BM_Load_PlainRead", "(goal <= 1.2)", false},
      {"full load / FreeImage load:", "BM_Load_Tiv", "BM_Load_FreeImage", "(goal < 1)", false},
      {"full load / stb_image load:", "BM_Load_Tiv", "BM_Load_StbImage", "(goal < 1)", false},
      {"full load / box load 160x120:", "BM_Load_TivBox160x120", "BM_Load_Tiv", "(goal >= 20)", true},
      {"FreeImage full load / box load 160x120:", "BM_Load_TivBox160x120", "BM_Load_FreeImage", "", true},
      {"save / plain write:", "BM_Save_Tiv", "BM_Save_PlainWrite", "", false},
      {"save / FreeImage save:", "BM_Save_Tiv", "BM_Save_FreeImage", "", false},
  };
  for (const Line &l : lines) {
    double c = coldRatio(l.a, l.b), w = reporter.Ratio(l.a, l.b);
    if (l.inverse) c = c > 0 ? 1 / c : 0, w = w > 0 ? 1 / w : 0;
    std::printf("  %-51s %6.2f %6.2f  %s\n", l.label, c, w, l.goal);
  }
  FreeImage_DeInitialise();
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
