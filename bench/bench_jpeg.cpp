// JPEG decoding: the full decode against a plain libjpeg read loop (our
// overhead), and a 160 x 120 thumbnail against FreeImage loading the file
// with its size hint (DCT-scaled to at least 160 on the longer side) and
// rescaling it.
#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench_common.h"
#include "core/internal.h"
#include "tiv.h"

namespace {

constexpr int kW = 3000, kH = 2000;

// 3000 x 2000 JPEGs at quality 90, written once: "photo" has fine texture
// (about 1.1 bits per pixel, lighter than most camera files), "smooth" only
// gradients. The thumbnail's floor is libjpeg's entropy decoding, which DCT
// scaling cannot shorten, so the two show how the ratio depends on content.
const std::string &TestFile(int texture) {
  static std::string paths[2];
  std::string &path = paths[texture ? 1 : 0];
  if (!path.empty()) return path;
  path = bench::NewTempFile("/tmp", "bench_jpeg");
  if (path.empty()) std::abort();
  uint32_t stride = tiv::DibRowSizeUnchecked(kW, 24);
  MOXHANDLE dib = tiv::CreateBlankDib(kW, kH, 24, 0, 0);
  if (!dib) std::abort();
  uint8_t *p = tiv::DibPixels(MoxMemLock(dib));
  uint32_t seed = 12345;
  for (int y = 0; y < kH; ++y) {
    uint8_t *row = p + static_cast<size_t>(y) * stride;
    for (int x = 0; x < kW; ++x) {
      seed = seed * 1103515245u + 12345u;
      int noise = texture ? static_cast<int>(seed >> 29) - 4 : 0;
      row[3 * x] = static_cast<uint8_t>((x / 12 + noise) & 0xFF);
      row[3 * x + 1] = static_cast<uint8_t>((y / 8 + noise) & 0xFF);
      row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 20 + noise) & 0xFF);
    }
  }
  MoxMemUnlock(dib);
  if (TivDumpJpgFile(path.c_str(), dib, 90, 0) != 0) std::abort();
  MoxMemFree(dib);
  FILE *f = std::fopen(path.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  long bytes = std::ftell(f);
  std::fclose(f);
  std::printf("%s file: %d x %d, %ld bytes (%.2f bits per pixel)\n", texture ? "photo" : "smooth", kW, kH, bytes,
              bytes * 8.0 / kW / kH);
  return path;
}

void TivFull(benchmark::State &state, int texture) {
  const std::string &file = TestFile(texture);
  for (auto _ : state) {
    MOXHANDLE dib = TivLoadJpgFileThumbnail(file.c_str(), 0, 0);
    if (!dib) state.SkipWithError("decode failed");
    MoxMemFree(dib);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

// The least a caller of libjpeg does: read every row into one buffer, at
// full size or reduced by libjpeg's DCT scaling (1/8 is what a 160 x 120 box
// gets from a 3000 x 2000 image).
void LibjpegRead(benchmark::State &state, int texture, unsigned denom) {
  const std::string &file = TestFile(texture);
  for (auto _ : state) {
    FILE *f = std::fopen(file.c_str(), "rb");
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
    jpeg_start_decompress(&cinfo);
    size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    auto *buffer = static_cast<uint8_t *>(std::malloc(stride * cinfo.output_height));
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = buffer + stride * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}

void LibjpegFull(benchmark::State &state, int texture) { LibjpegRead(state, texture, 1); }
void LibjpegEighth(benchmark::State &state, int texture) { LibjpegRead(state, texture, 8); }

void TivThumbnail(benchmark::State &state, int texture) {
  const std::string &file = TestFile(texture);
  for (auto _ : state) {
    MOXHANDLE dib = TivLoadJpgFileThumbnail(file.c_str(), 160, 120);
    if (!dib) state.SkipWithError("decode failed");
    MoxMemFree(dib);
  }
}

void FreeImageThumbnail(benchmark::State &state, int texture) {
  const std::string &file = TestFile(texture);
  for (auto _ : state) {
    // FreeImage's documented thumbnail load: the requested size rides in the
    // upper 16 bits of the JPEG load flags.
    FIBITMAP *full = FreeImage_Load(FIF_JPEG, file.c_str(), JPEG_DEFAULT | (160 << 16));
    if (!full) state.SkipWithError("FreeImage_Load failed");
    FIBITMAP *small = FreeImage_Rescale(full, 160, 107, FILTER_BILINEAR);
    benchmark::DoNotOptimize(small);
    FreeImage_Unload(small);
    FreeImage_Unload(full);
  }
}

void Memcpy(benchmark::State &state) { bench::MemcpyFloor(state, size_t{kW} * kH * 3); }

}  // namespace

int main(int argc, char **argv) {
  FreeImage_Initialise(FALSE);
  const char *contents[2] = {"smooth", "photo"};
  for (int texture : {1, 0}) {
    TestFile(texture);
    std::string c = contents[texture];
    auto add = [&](const std::string &name, void (*fn)(benchmark::State &, int)) {
      benchmark::RegisterBenchmark(name.c_str(), [fn, texture](benchmark::State &s) { fn(s, texture); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    };
    add(c + "/full/tiv_LoadJpgFileThumbnail", TivFull);
    add(c + "/full/libjpeg_read_loop", LibjpegFull);
    add(c + "/thumb160/tiv_LoadJpgFileThumbnail", TivThumbnail);
    add(c + "/thumb160/freeimage_load_hint_rescale", FreeImageThumbnail);
    add(c + "/thumb160/libjpeg_read_loop_1_8", LibjpegEighth);
  }
  benchmark::RegisterBenchmark("full/memcpy", Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string &a, const std::string &b, const char *goal) {
    if (const double r = reporter.Ratio(a, b))
      std::printf("%-40s / %-38s = %6.3f  (%s)\n", a.c_str(), b.c_str(), r, goal);
  };
  std::printf("\nTime ratios (medians of 5 runs):\n");
  for (const char *c : {"photo", "smooth"}) {
    std::string p = c;
    ratio(p + "/full/tiv_LoadJpgFileThumbnail", p + "/full/libjpeg_read_loop", "goal: at most 1.05");
    ratio(p + "/thumb160/tiv_LoadJpgFileThumbnail", p + "/thumb160/freeimage_load_hint_rescale", "goal: below 1");
    ratio(p + "/thumb160/freeimage_load_hint_rescale", p + "/thumb160/libjpeg_read_loop_1_8", "the peer's thumbnail overhead");
    ratio(p + "/thumb160/tiv_LoadJpgFileThumbnail", p + "/thumb160/libjpeg_read_loop_1_8", "our thumbnail overhead");
    ratio(p + "/full/tiv_LoadJpgFileThumbnail", "full/memcpy", "the physical limit");
  }
  benchmark::Shutdown();
  for (int texture : {0, 1}) std::remove(TestFile(texture).c_str());
  FreeImage_DeInitialise();
  return 0;
}
