// Targa load and save (run-length encoded) of a 24-bit 4000 x 3000 image
// with flat areas and detail, warm and cold, side by side in one run with
// FreeImage's reader and writer and stb_image's reader and
// stb_image_write's run-length writer on the same file (each peer given the
// pixels in its own layout, made before timing), and with the floors: fread
// of the file into a fresh block from the library's allocator plus a memcpy
// of the decoded size, and fwrite of the pixel bytes. Prints the ratios of
// the medians of five repetitions.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "bench_common.h"
#include "core/internal.h"
#include "pixel/dib.h"
#include "tiv.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
std::string g_input;
std::string g_output;
long g_inputSize = 0;
bench::DecodedSizeCopy g_floor;  // the floor of the decoder's own output
MOXHANDLE g_image = 0;
FIBITMAP *g_freeImage = nullptr;  // the same pixels for FreeImage's writer
std::vector<uint8_t> g_rgb;       // and for stb_image_write (R, G, B, top row first)

bool Prepare() {
  g_input = bench::NewTempFile("/tmp", "tiv_bench_tga");
  g_output = bench::NewTempFile("/dev/shm", "tiv_bench_tga");
  if (g_output.empty()) g_output = bench::NewTempFile("/tmp", "tiv_bench_tga");
  if (g_input.empty() || g_output.empty()) return false;
  g_image = bench::FlatAndDetailImage(kWidth, kHeight);
  if (!g_image) return false;
  if (TivDumpTgaFile(g_input.c_str(), g_image, 1) != 0) return false;
  g_inputSize = bench::FileSize(g_input);
  tiv::HandleLock lk(g_image);
  const uint32_t stride = tiv::DibRowSizeUnchecked(kWidth, 24);
  g_freeImage = FreeImage_ConvertFromRawBits(tiv::DibPixels(lk.get()), kWidth, kHeight, static_cast<int>(stride), 24,
                                             0xFF0000, 0x00FF00, 0x0000FF, FALSE);
  g_rgb.resize(static_cast<size_t>(kWidth) * 3 * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t *s = tiv::DibPixels(lk.get()) + static_cast<size_t>(kHeight - 1 - y) * stride;
    uint8_t *d = g_rgb.data() + static_cast<size_t>(y) * kWidth * 3;
    for (int x = 0; x < kWidth; ++x, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  g_floor.Resize(static_cast<size_t>(stride) * kHeight);
  return g_inputSize > 0 && g_freeImage != nullptr;
}

void Cleanup() {
  if (g_image) MoxMemFree(g_image);
  if (g_freeImage) FreeImage_Unload(g_freeImage);
  if (!g_input.empty()) std::remove(g_input.c_str());
  if (!g_output.empty()) std::remove(g_output.c_str());
}

bool TivLoad() {
  MOXHANDLE h = TivLoadTgaFile(g_input.c_str());
  MoxMemFree(h);
  return h != 0;
}

bool FreeImageLoad() {
  FIBITMAP *b = FreeImage_Load(FIF_TARGA, g_input.c_str(), 0);
  FreeImage_Unload(b);
  return b != nullptr;
}

bool StbLoad() {
  int w, h, n;
  stbi_uc *p = stbi_load(g_input.c_str(), &w, &h, &n, 0);
  stbi_image_free(p);
  return p != nullptr;
}


void Load_Floor(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_input, [] { return bench::ReadIntoBlock(g_input, g_inputSize) && g_floor.Copy(); });
}
void Load_Tiv(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, TivLoad); }
void Load_FreeImage(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, FreeImageLoad); }
void Load_Stb(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, StbLoad); }
void Save_Floor(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_output, [] { return bench::WritePixels(g_output, g_image); });
}
void Save_Tiv(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_output, [] { return TivDumpTgaFile(g_output.c_str(), g_image, 1) == 0; });
}
void Save_FreeImage(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_output,
                   [] { return FreeImage_Save(FIF_TARGA, g_freeImage, g_output.c_str(), TARGA_SAVE_RLE) != 0; });
}
void Save_Stb(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_output,
                   [] { return stbi_write_tga(g_output.c_str(), kWidth, kHeight, 3, g_rgb.data()) != 0; });
}

#define WARM_AND_COLD(name)                                            \
  void BM_##name(benchmark::State &s) { name(s, false); }              \
  void BM_##name##_Cold(benchmark::State &s) { name(s, true); }        \
  BENCH_WARM_AND_COLD(BM_##name)

WARM_AND_COLD(Load_Floor);
WARM_AND_COLD(Load_Tiv);
WARM_AND_COLD(Load_FreeImage);
WARM_AND_COLD(Load_Stb);
WARM_AND_COLD(Save_Floor);
WARM_AND_COLD(Save_Tiv);
WARM_AND_COLD(Save_FreeImage);
WARM_AND_COLD(Save_Stb);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  FreeImage_Initialise(FALSE);
  stbi_write_tga_with_rle = 1;
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the %dx%d test file\n", kWidth, kHeight);
    Cleanup();
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTarga RLE 24-bit %dx%d (%ld bytes), ratios of time per load/save:\n", kWidth, kHeight, g_inputSize);
  for (const std::string cold : {"", "_Cold"}) {
    auto r = [&](const char *a, const char *b) { return reporter.Ratio(a + cold, b + cold); };
    std::printf("  %s\n", cold.empty() ? "warm:" : "cold:");
    std::printf("    load / FreeImage load:                    %.2f  (goal < 1)\n", r("BM_Load_Tiv", "BM_Load_FreeImage"));
    std::printf("    load / stb_image load:                    %.2f  (goal < 1)\n", r("BM_Load_Tiv", "BM_Load_Stb"));
    std::printf("    load / (plain read + memcpy of pixels):   %.2f\n", r("BM_Load_Tiv", "BM_Load_Floor"));
    std::printf("    save / FreeImage save:                    %.2f  (goal < 1)\n", r("BM_Save_Tiv", "BM_Save_FreeImage"));
    std::printf("    save / stb_image_write save:              %.2f  (goal < 1)\n", r("BM_Save_Tiv", "BM_Save_Stb"));
    std::printf("    save / plain write of the pixel bytes:    %.2f\n", r("BM_Save_Tiv", "BM_Save_Floor"));
  }
  FreeImage_DeInitialise();
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
