// EPS writing of a 24-bit 4000 x 3000 image, warm and cold, side by side in
// one run with ImageMagick (through MagickCore, in process) writing the same
// image as EPS level 2 without compression (its "-compress none", which at
// level 2 is ASCII85 text) and as EPS level 1 without compression (hex text,
// the encoding ours uses), and with the floor: a plain loop that only turns
// the pixel bytes into hex digits in a buffer and writes it. Prints the
// ratios of the medians of five repetitions.
#include <benchmark/benchmark.h>
#include <magick/MagickCore.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "tiv.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
std::string g_output;
MOXHANDLE g_image = 0;
Image *g_magick = nullptr;

bool Prepare() {
  g_output = bench::NewTempFile("/dev/shm", "tiv_bench_eps");
  if (g_output.empty()) g_output = bench::NewTempFile("/tmp", "tiv_bench_eps");
  if (g_output.empty()) return false;
  g_image = bench::FlatAndDetailImage(kWidth, kHeight);
  if (!g_image) return false;
  // The same pixels, top row first, for ImageMagick.
  std::vector<uint8_t> bgr = bench::TopDownBgr(g_image);
  ExceptionInfo *ex = AcquireExceptionInfo();
  g_magick = ConstituteImage(kWidth, kHeight, "BGR", CharPixel, bgr.data(), ex);
  DestroyExceptionInfo(ex);
  return g_magick != nullptr;
}

void Cleanup() {
  if (g_image) MoxMemFree(g_image);
  if (g_magick) DestroyImage(g_magick);
  if (!g_output.empty()) std::remove(g_output.c_str());
}

void Tiv(benchmark::State &state, bool cold) {
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      bench::ColdStart(g_output);
      state.ResumeTiming();
    }
    if (TivDumpEpsFile(g_output.c_str(), g_image) != 0) state.SkipWithError("save failed");
  }
}

// coder "EPS2" (level 2) or "EPSF" (level 1), no compression.
void Magick(benchmark::State &state, const char *coder, bool cold) {
  ImageInfo *info = AcquireImageInfo();
  info->compression = NoCompression;
  g_magick->compression = NoCompression;
  const std::string name = std::string(coder) + ":" + g_output;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      bench::ColdStart(g_output);
      state.ResumeTiming();
    }
    CopyMagickString(info->filename, name.c_str(), MaxTextExtent);
    CopyMagickString(g_magick->filename, name.c_str(), MaxTextExtent);
    if (WriteImage(info, g_magick) != MagickTrue) state.SkipWithError("ImageMagick save failed");
  }
  DestroyImageInfo(info);
}

// The floor: every pixel byte as two hex digits into one buffer, written.
void Floor(benchmark::State &state, bool cold) {
  static const char digits[] = "0123456789ABCDEF";
  tiv::HandleLock lk(g_image);
  const size_t size = tiv::DibHeader(lk.get())->biSizeImage;
  const uint8_t *p = tiv::DibPixels(lk.get());
  std::vector<char> out(2 * size);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      bench::ColdStart(g_output);
      state.ResumeTiming();
    }
    for (size_t i = 0; i < size; ++i) {
      out[2 * i] = digits[p[i] >> 4];
      out[2 * i + 1] = digits[p[i] & 15];
    }
    FILE *f = std::fopen(g_output.c_str(), "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size()) state.SkipWithError("write failed");
    if (f) std::fclose(f);
  }
}

void BM_Tiv(benchmark::State &s) { Tiv(s, false); }
void BM_Tiv_Cold(benchmark::State &s) { Tiv(s, true); }
void BM_MagickEps2(benchmark::State &s) { Magick(s, "EPS2", false); }
void BM_MagickEps2_Cold(benchmark::State &s) { Magick(s, "EPS2", true); }
void BM_MagickEpsHex(benchmark::State &s) { Magick(s, "EPSF", false); }
void BM_MagickEpsHex_Cold(benchmark::State &s) { Magick(s, "EPSF", true); }
void BM_HexFloor(benchmark::State &s) { Floor(s, false); }
void BM_HexFloor_Cold(benchmark::State &s) { Floor(s, true); }

BENCH_WARM_AND_COLD(BM_Tiv);
BENCH_WARM_AND_COLD(BM_MagickEps2);
BENCH_WARM_AND_COLD(BM_MagickEpsHex);
BENCH_WARM_AND_COLD(BM_HexFloor);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  MagickCoreGenesis(*argv, MagickFalse);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the %dx%d image\n", kWidth, kHeight);
    Cleanup();
    MagickCoreTerminus();
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nEPS 24-bit %dx%d, ratios of time per save (warm / cold):\n", kWidth, kHeight);
  for (const char *cold : {"", "_Cold"}) {
    const std::string tiv = std::string("BM_Tiv") + cold;
    std::printf("%s\n", *cold ? "  cold:" : "  warm:");
    std::printf("    tiv / ImageMagick EPS level 2, no compression (ASCII85): %.2f  (goal < 1)\n",
                reporter.Ratio(tiv, std::string("BM_MagickEps2") + cold));
    std::printf("    tiv / ImageMagick EPS level 1, no compression (hex):     %.2f  (goal < 1)\n",
                reporter.Ratio(tiv, std::string("BM_MagickEpsHex") + cold));
    std::printf("    tiv / plain hex format and write (floor):                %.2f\n",
                reporter.Ratio(tiv, std::string("BM_HexFloor") + cold));
  }
  Cleanup();
  MagickCoreTerminus();
  benchmark::Shutdown();
  return 0;
}
