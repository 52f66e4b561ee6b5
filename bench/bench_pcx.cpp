// PCX load and save of a 24-bit 4000 x 3000 image with flat areas and
// detail, warm and cold, side by side in one run with FreeImage's reader
// (FreeImage writes no PCX) and ImageMagick's reader and writer (through
// MagickCore, in process) on the same file, and with the floors: fread of
// the file into a fresh block from the library's allocator plus a memcpy of
// the decoded size, and fwrite of the pixel bytes. Prints the ratios of the
// medians of five repetitions.
#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <magick/MagickCore.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "pixel/dib.h"
#include "tiv.h"

namespace {

// The picture's size, used for the test image, the floor's buffer and the report.
constexpr int kWidth = 4000, kHeight = 3000;
std::string g_input;
std::string g_output;
long g_inputSize = 0;
bench::DecodedSizeCopy g_floor;  // the floor of the decoder's own output
// Made once by Prepare and only read by the save benchmarks; Cleanup frees it.
MOXHANDLE g_image = 0;
Image *g_magick = nullptr;  // the same pixels for ImageMagick's writer

// Makes the picture, writes it with our own PCX writer and keeps a copy for ImageMagick, so the
// three readers get the same file and both writers the same pixels. On failure it returns at once
// and leaves what exists so far to Cleanup.
bool Prepare() {
  g_input = bench::NewTempFile("/tmp", "tiv_bench_pcx");
  // /dev/shm is kept in memory, so the save times do not hang on a disk's speed; /tmp is the
  // fallback.
  g_output = bench::NewTempFile("/dev/shm", "tiv_bench_pcx");
  if (g_output.empty()) g_output = bench::NewTempFile("/tmp", "tiv_bench_pcx");
  if (g_input.empty() || g_output.empty()) return false;
  g_image = bench::FlatAndDetailImage(kWidth, kHeight);
  if (!g_image) return false;
  if (TivDumpPcxFile(g_input.c_str(), g_image) != 0) return false;
  g_inputSize = bench::FileSize(g_input);
  std::vector<uint8_t> bgr = bench::TopDownBgr(g_image);
  ExceptionInfo *ex = AcquireExceptionInfo();
  // ConstituteImage copies the pixels into its own image, so bgr may go at the end of the
  // function.
  g_magick = ConstituteImage(kWidth, kHeight, "BGR", CharPixel, bgr.data(), ex);
  DestroyExceptionInfo(ex);
  return g_inputSize > 0 && g_magick != nullptr;
}

// Checks each item, as it also runs after a Prepare that stopped half way.
void Cleanup() {
  if (g_image) MoxMemFree(g_image);
  if (g_magick) DestroyImage(g_magick);
  if (!g_input.empty()) std::remove(g_input.c_str());
  if (!g_output.empty()) std::remove(g_output.c_str());
}

// Frees the picture inside the timed call, as the other two loaders do, so all three are charged
// for it. Afterwards only the handle's value is compared.
bool TivLoad() {
  MOXHANDLE h = TivLoadPcxFile(g_input.c_str());
  MoxMemFree(h);
  return h != 0;
}

bool FreeImageLoad() {
  FIBITMAP *b = FreeImage_Load(FIF_PCX, g_input.c_str(), 0);
  FreeImage_Unload(b);
  return b != nullptr;
}

bool MagickLoad() {
  ImageInfo *info = AcquireImageInfo();
  ExceptionInfo *ex = AcquireExceptionInfo();
  // The "PCX:" prefix names the format outright, so it need not be found from the temporary file's
  // name.
  CopyMagickString(info->filename, ("PCX:" + g_input).c_str(), MaxTextExtent);
  Image *im = ReadImage(info, ex);
  const bool ok = im != nullptr;
  if (im) DestroyImage(im);
  DestroyExceptionInfo(ex);
  DestroyImageInfo(info);
  return ok;
}

bool MagickSave() {
  ImageInfo *info = AcquireImageInfo();
  const std::string name = "PCX:" + g_output;
  CopyMagickString(info->filename, name.c_str(), MaxTextExtent);
  // WriteImage takes its target from the image's filename, so setting the one in info would not be
  // enough.
  CopyMagickString(g_magick->filename, name.c_str(), MaxTextExtent);
  const bool ok = WriteImage(info, g_magick) == MagickTrue;
  DestroyImageInfo(info);
  return ok;
}


// Needs g_floor at its full size, which main sets before the benchmarks run.
void Load_Floor(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_input, [] { return bench::ReadIntoBlock(g_input, g_inputSize) && g_floor.Copy(); });
}
void Load_Tiv(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, TivLoad); }
void Load_FreeImage(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, FreeImageLoad); }
void Load_Magick(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_input, MagickLoad); }
void Save_Floor(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_output, [] { return bench::WritePixels(g_output, g_image); });
}
void Save_Tiv(benchmark::State &s, bool cold) {
  bench::TimeCalls(s, cold, g_output, [] { return TivDumpPcxFile(g_output.c_str(), g_image) == 0; });
}
void Save_Magick(benchmark::State &s, bool cold) { bench::TimeCalls(s, cold, g_output, MagickSave); }

// Makes BM_name and BM_name_Cold from one function. The report in main looks the times up by these
// names as strings, so a renamed benchmark must be renamed there too.
#define WARM_AND_COLD(name)                                            \
  void BM_##name(benchmark::State &s) { name(s, false); }              \
  void BM_##name##_Cold(benchmark::State &s) { name(s, true); }        \
  BENCH_WARM_AND_COLD(BM_##name)

WARM_AND_COLD(Load_Floor);
WARM_AND_COLD(Load_Tiv);
WARM_AND_COLD(Load_FreeImage);
WARM_AND_COLD(Load_Magick);
WARM_AND_COLD(Save_Floor);
WARM_AND_COLD(Save_Tiv);
WARM_AND_COLD(Save_Magick);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  FreeImage_Initialise(FALSE);
  // Has to come before Prepare, which already builds an ImageMagick image.
  MagickCoreGenesis(*argv, MagickFalse);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the %dx%d test file\n", kWidth, kHeight);
    Cleanup();
    MagickCoreTerminus();
    return 1;
  }
  // A row is 4000 * 3 = 12000 bytes, already a multiple of 4 and so without padding; 3000 rows
  // make 36,000,000 bytes.
  g_floor.Resize(static_cast<size_t>(tiv::DibRowSizeUnchecked(kWidth, 24)) * kHeight);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nPCX 24-bit %dx%d (%ld bytes), ratios of time per load/save:\n", kWidth, kHeight, g_inputSize);
  // The suffix is added to both names of a ratio, so warm times are compared with warm ones and
  // cold with cold.
  for (const std::string cold : {"", "_Cold"}) {
    // The first name is the numerator: 0.50 means that our side takes half the time of the other.
    auto r = [&](const char *a, const char *b) { return reporter.Ratio(a + cold, b + cold); };
    std::printf("  %s\n", cold.empty() ? "warm:" : "cold:");
    std::printf("    load / FreeImage load:                    %.2f  (goal < 1)\n", r("BM_Load_Tiv", "BM_Load_FreeImage"));
    std::printf("    load / ImageMagick load:                  %.2f  (goal < 1)\n", r("BM_Load_Tiv", "BM_Load_Magick"));
    std::printf("    load / (plain read + memcpy of pixels):   %.2f\n", r("BM_Load_Tiv", "BM_Load_Floor"));
    std::printf("    save / ImageMagick save:                  %.2f  (goal < 1)\n", r("BM_Save_Tiv", "BM_Save_Magick"));
    std::printf("    save / plain write of the pixel bytes:    %.2f\n", r("BM_Save_Tiv", "BM_Save_Floor"));
  }
  FreeImage_DeInitialise();
  // Destroys g_magick, so it must run before MagickCoreTerminus.
  Cleanup();
  MagickCoreTerminus();
  benchmark::Shutdown();
  return 0;
}
