// Photo CD decode of Base (768 x 512) and Base/16 (192 x 128) from a pac
// that ImageMagick wrote of a 768 x 512 picture with flat areas and detail,
// warm and cold, side by side in one run with ImageMagick's reader and
// its conversion to RGB (through MagickCore, in process, the same scene) on the same file, and
// with the floor: fread of the file into a fresh block plus a memcpy of the
// decoded size. Both sides decode the same stored planes; the quality
// column is the largest and the mean difference of our pixels from
// ImageMagick's. Prints the ratios of the medians of five repetitions.
// (4Base and 16Base are not decoded by our component: a pac of those is not
// timed.)
#include <benchmark/benchmark.h>
#include <magick/MagickCore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "pixel/dib.h"
#include "tiv.h"

namespace {

constexpr int kWidth = 768, kHeight = 512;
std::string g_input;
long g_inputSize = 0;
std::vector<uint8_t> g_from, g_to;

bool Prepare() {
  g_input = bench::NewTempFile("/tmp", "tiv_bench_pcd");
  if (g_input.empty()) return false;
  MOXHANDLE image = bench::FlatAndDetailImage(kWidth, kHeight);
  if (!image) return false;
  std::vector<uint8_t> bgr(static_cast<size_t>(kWidth) * 3 * kHeight);
  {
    tiv::HandleLock lk(image);
    const uint32_t stride = tiv::DibRowSizeUnchecked(kWidth, 24);
    for (int y = 0; y < kHeight; ++y)
      std::memcpy(bgr.data() + static_cast<size_t>(y) * kWidth * 3,
                  tiv::DibPixels(lk.get()) + static_cast<size_t>(kHeight - 1 - y) * stride,
                  static_cast<size_t>(kWidth) * 3);
  }
  MoxMemFree(image);
  ExceptionInfo *ex = AcquireExceptionInfo();
  Image *im = ConstituteImage(kWidth, kHeight, "BGR", CharPixel, bgr.data(), ex);
  bool ok = false;
  if (im) {
    ImageInfo *info = AcquireImageInfo();
    const std::string name = "PCD:" + g_input;
    CopyMagickString(info->filename, name.c_str(), MaxTextExtent);
    CopyMagickString(im->filename, name.c_str(), MaxTextExtent);
    ok = WriteImage(info, im) == MagickTrue;
    DestroyImageInfo(info);
    DestroyImage(im);
  }
  DestroyExceptionInfo(ex);
  g_inputSize = bench::FileSize(g_input);
  return ok && g_inputSize > 0;
}

// Index 2 is Base (scene 3 of ImageMagick's), index 0 Base/16 (scene 1).
MOXHANDLE TivDecode(uint32_t index) { return TivLoadPcdFile(g_input.c_str(), 0, index, 0); }

Image *MagickDecode(int scene, bool toRgb = true) {
  ImageInfo *info = AcquireImageInfo();
  ExceptionInfo *ex = AcquireExceptionInfo();
  const std::string name = "PCD:" + g_input + "[" + std::to_string(scene) + "]";
  CopyMagickString(info->filename, name.c_str(), MaxTextExtent);
  Image *im = ReadImage(info, ex);
  // The reader leaves Photo YCC; its conversion to RGB is part of the decode.
  if (im && toRgb && TransformImageColorspace(im, sRGBColorspace) != MagickTrue) {
    DestroyImage(im);
    im = nullptr;
  }
  DestroyExceptionInfo(ex);
  DestroyImageInfo(info);
  return im;
}

bool TivLoad(uint32_t index) {
  MOXHANDLE h = TivDecode(index);
  MoxMemFree(h);
  return h != 0;
}
bool MagickLoad(int scene, bool toRgb = true) {
  Image *im = MagickDecode(scene, toRgb);
  if (im) DestroyImage(im);
  return im != nullptr;
}

// Largest and mean difference of our decode from ImageMagick's.
void Quality(uint32_t index, int scene, int &worst, double &mean) {
  worst = -1;
  mean = 0;
  MOXHANDLE h = TivDecode(index);
  Image *im = MagickDecode(scene);
  if (h && im) {
    tiv::HandleLock lk(h);
    const TivBitmapInfoHeader *bi = tiv::DibHeader(lk.get());
    const int w = bi->biWidth, ht = bi->biHeight;
    std::vector<uint8_t> theirs(static_cast<size_t>(w) * ht * 3);
    ExceptionInfo *ex = AcquireExceptionInfo();
    if (static_cast<int>(im->columns) == w && static_cast<int>(im->rows) == ht &&
        ExportImagePixels(im, 0, 0, w, ht, "BGR", CharPixel, theirs.data(), ex) == MagickTrue) {
      const uint32_t stride = tiv::DibRowSizeUnchecked(w, 24);
      double sum = 0;
      worst = 0;
      for (int y = 0; y < ht; ++y) {
        const uint8_t *ours = tiv::DibPixels(lk.get()) + static_cast<size_t>(ht - 1 - y) * stride;
        for (int i = 0; i < w * 3; ++i) {
          const int d = std::abs(int(ours[i]) - int(theirs[static_cast<size_t>(y) * w * 3 + i]));
          worst = std::max(worst, d);
          sum += d;
        }
      }
      mean = sum / (static_cast<double>(w) * ht * 3);
    }
    DestroyExceptionInfo(ex);
  }
  if (h) MoxMemFree(h);
  if (im) DestroyImage(im);
}

bool CopyDecodedSize() {
  std::memcpy(g_to.data(), g_from.data(), g_to.size());
  benchmark::DoNotOptimize(g_to.data());
  benchmark::ClobberMemory();
  return true;
}

void Base_Floor(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_input, [] { return bench::ReadIntoBlock(g_input, g_inputSize) && CopyDecodedSize(); });
}
void Base_Tiv(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, [] { return TivLoad(2); }); }
void Base_Magick(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, [] { return MagickLoad(3); }); }
// ImageMagick's reader alone, its image left in Photo YCC (most of its
// time above goes to the colour-space conversion).
void Base_MagickYcc(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_input, [] { return MagickLoad(3, false); });
}
void Base16_Tiv(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, [] { return TivLoad(0); }); }
void Base16_Magick(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_input, [] { return MagickLoad(1); });
}

#define WARM_AND_COLD(name)                                     \
  void BM_##name(benchmark::State &s) { name(s, false); }       \
  void BM_##name##_Cold(benchmark::State &s) { name(s, true); } \
  BENCH_WARM_AND_COLD(BM_##name)

WARM_AND_COLD(Base_Floor);
WARM_AND_COLD(Base_Tiv);
WARM_AND_COLD(Base_Magick);
WARM_AND_COLD(Base_MagickYcc);
WARM_AND_COLD(Base16_Tiv);
WARM_AND_COLD(Base16_Magick);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::getenv("TIV_MODULE_PATH")) ::setenv("TIV_MODULE_PATH", TIV_COMPONENT_DIR, 1);
  MagickCoreGenesis(*argv, MagickFalse);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the Photo CD test file\n");
    if (!g_input.empty()) std::remove(g_input.c_str());
    MagickCoreTerminus();
    return 1;
  }
  g_from.assign(static_cast<size_t>(kWidth) * 3 * kHeight, 1);
  g_to.assign(g_from.size(), 0);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  int worstBase, worst16;
  double meanBase, mean16;
  Quality(2, 3, worstBase, meanBase);
  Quality(0, 1, worst16, mean16);
  std::printf("\nPhoto CD pac of %dx%d (%ld bytes), ratios of time per decode:\n", kWidth, kHeight, g_inputSize);
  for (const std::string cold : {"", "_Cold"}) {
    auto r = [&](const char *a, const char *b) { return reporter.Ratio(a + cold, b + cold); };
    std::printf("  %s\n", cold.empty() ? "warm:" : "cold:");
    std::printf("    Base / ImageMagick Base:              %.3f  (goal < 1)   largest diff %d, mean %.3f\n",
                r("BM_Base_Tiv", "BM_Base_Magick"), worstBase, meanBase);
    std::printf("    Base / ImageMagick Base left in YCC:  %.2f  (not like for like: no RGB on its side)\n",
                r("BM_Base_Tiv", "BM_Base_MagickYcc"));
    std::printf("    Base/16 / ImageMagick Base/16:        %.3f  (goal < 1)   largest diff %d, mean %.3f\n",
                r("BM_Base16_Tiv", "BM_Base16_Magick"), worst16, mean16);
    std::printf("    Base / (plain read + memcpy of pixels): %.2f\n", r("BM_Base_Tiv", "BM_Base_Floor"));
  }
  std::remove(g_input.c_str());
  MagickCoreTerminus();
  benchmark::Shutdown();
  return 0;
}
