// TIFF LZW decode and encode of a 24-bit 4000 x 3000 image, side by side with
// libtiff on the same files: decoding libtiff-written LZW files (default
// strips; predictor 1 and 2) with our reader and with TIFFReadEncodedStrip
// over every strip (into a reused buffer, and into a fresh one as our reader
// makes a fresh image), warm (file in the page cache) and cold (its pages
// dropped before each run); encoding the same pixels with our writer and with
// libtiff's LZW writer at its defaults. LZW is lossless: the quality column
// is the compressed size. Prints the ratios of the medians of five
// repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "tiv.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
MOXHANDLE g_image = 0;
std::vector<uint8_t> g_rgb;    // the same pixels, RGB, top row first
std::string g_file[2];         // libtiff-written LZW, predictor 1 and 2
std::string g_out;

void Quiet(const char *, const char *, va_list) {}

bool WriteLibtiff(const std::string &path, int predictor) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  // libtiff applies the predictor to the row it is given in place: each row
  // goes through a copy so the source stays as it is.
  std::vector<uint8_t> row(static_cast<size_t>(kWidth) * 3);
  bool ok = true;
  for (int y = 0; y < kHeight && ok; ++y) {
    std::memcpy(row.data(), g_rgb.data() + static_cast<size_t>(y) * kWidth * 3, row.size());
    ok = TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(t);
  return ok;
}

// Whether a file decodes in libtiff to exactly the source pixels.
bool SameAsSource(const std::string &path) {
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  std::vector<uint8_t> out(g_rgb.size());
  size_t at = 0;
  bool ok = true;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t) && ok; ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(t, s, out.data() + at, static_cast<tmsize_t>(out.size() - at));
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  TIFFClose(t);
  return ok && at == out.size() && out == g_rgb;
}

bool Prepare() {
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);
  g_image = bench::FlatAndDetailImage(kWidth, kHeight);
  if (!g_image) return false;
  {
    tiv::HandleLock lk(g_image);
    const uint8_t *px = tiv::DibPixels(lk.get());
    const uint32_t stride = tiv::DibRowSizeUnchecked(kWidth, 24);
    g_rgb.resize(static_cast<size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t *s = px + static_cast<size_t>(kHeight - 1 - y) * stride;
      uint8_t *d = g_rgb.data() + static_cast<size_t>(y) * kWidth * 3;
      for (int x = 0; x < kWidth; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
  }
  for (int p = 0; p < 2; ++p) {
    g_file[p] = bench::NewTempFile("/tmp", "tiv_bench_tiff");
    if (g_file[p].empty() || !WriteLibtiff(g_file[p], p ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE)) return false;
    if (!SameAsSource(g_file[p])) return false;
  }
  g_out = bench::NewTempFile("/dev/shm", "tiv_bench_tiff");
  if (g_out.empty()) g_out = bench::NewTempFile("/tmp", "tiv_bench_tiff");
  return !g_out.empty();
}

void Cleanup() {
  if (g_image) MoxMemFree(g_image);
  for (const std::string &f : g_file)
    if (!f.empty()) std::remove(f.c_str());
  if (!g_out.empty()) std::remove(g_out.c_str());
}

// Drops the file's pages from the cache (timing paused by the caller).
void DropCache(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// args: predictor (1, 2), cold (0, 1)
void BM_Decode_Tiv(benchmark::State &state) {
  const std::string &file = g_file[state.range(0) - 1];
  for (auto _ : state) {
    if (state.range(1)) {
      state.PauseTiming();
      DropCache(file);
      state.ResumeTiming();
    }
    MOXHANDLE h = TivLoadTifFile(file.c_str());
    if (!h) state.SkipWithError("load failed");
    MoxMemFree(h);
  }
}

void BM_Decode_Libtiff(benchmark::State &state) {
  const std::string &file = g_file[state.range(0) - 1];
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3);
  for (auto _ : state) {
    if (state.range(1)) {
      state.PauseTiming();
      DropCache(file);
      state.ResumeTiming();
    }
    TIFF *t = TIFFOpen(file.c_str(), "r");
    if (!t) {
      state.SkipWithError("open failed");
      break;
    }
    const tmsize_t stripSize = TIFFStripSize(t);
    uint8_t *at = out.data();
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
      const tmsize_t n = TIFFReadEncodedStrip(t, s, at, stripSize);
      if (n < 0) state.SkipWithError("strip failed");
      at += n;
    }
    benchmark::DoNotOptimize(out[out.size() / 2]);
    TIFFClose(t);
  }
}

// As above, into a fresh buffer each time: like our reader, which returns a
// new image (and so pays for its first touch of the memory).
void BM_Decode_LibtiffFresh(benchmark::State &state) {
  const std::string &file = g_file[state.range(0) - 1];
  const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 3;
  for (auto _ : state) {
    if (state.range(1)) {
      state.PauseTiming();
      DropCache(file);
      state.ResumeTiming();
    }
    uint8_t *out = static_cast<uint8_t *>(std::malloc(bytes));
    TIFF *t = out ? TIFFOpen(file.c_str(), "r") : nullptr;
    if (!t) {
      std::free(out);
      state.SkipWithError("open failed");
      break;
    }
    const tmsize_t stripSize = TIFFStripSize(t);
    uint8_t *at = out;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
      const tmsize_t n = TIFFReadEncodedStrip(t, s, at, stripSize);
      if (n < 0) state.SkipWithError("strip failed");
      at += n;
    }
    benchmark::DoNotOptimize(out[bytes / 2]);
    TIFFClose(t);
    std::free(out);
  }
}

void BM_Encode_Tiv(benchmark::State &state) {
  for (auto _ : state)
    if (TivDumpTifFile(g_out.c_str(), g_image, 1) != 0) state.SkipWithError("save failed");
  state.counters["bytes"] = static_cast<double>(bench::FileSize(g_out));
}

void BM_Encode_Libtiff(benchmark::State &state) {
  for (auto _ : state)
    if (!WriteLibtiff(g_out, static_cast<int>(state.range(0)))) state.SkipWithError("save failed");
  state.counters["bytes"] = static_cast<double>(bench::FileSize(g_out));
}

void BM_Encode_PlainWrite(benchmark::State &state) { bench::PlainWrite(state, g_out, g_image); }

#define TIV_BENCH_OPTS Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
BENCHMARK(BM_Decode_Tiv)->ArgsProduct({{1, 2}, {0, 1}})->TIV_BENCH_OPTS;
BENCHMARK(BM_Decode_Libtiff)->ArgsProduct({{1, 2}, {0, 1}})->TIV_BENCH_OPTS;
BENCHMARK(BM_Decode_LibtiffFresh)->ArgsProduct({{1, 2}, {0, 1}})->TIV_BENCH_OPTS;
BENCHMARK(BM_Encode_PlainWrite)->TIV_BENCH_OPTS;
BENCHMARK(BM_Encode_Tiv)->TIV_BENCH_OPTS;
BENCHMARK(BM_Encode_Libtiff)->Arg(1)->Arg(2)->TIV_BENCH_OPTS;

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the %dx%d test files\n", kWidth, kHeight);
    Cleanup();
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTIFF LZW, 24-bit %dx%d; ratios of time (ours / libtiff, goal < 1):\n", kWidth, kHeight);
  for (int p = 1; p <= 2; ++p)
    for (int cold = 0; cold < 2; ++cold) {
      const std::string args = std::string("/") + std::to_string(p) + "/" + std::to_string(cold);
      std::printf("  decode, predictor %d, %s: %.2f (libtiff into a reused buffer), %.2f (into a fresh one)\n", p,
                  cold ? "cold" : "warm", reporter.Ratio("BM_Decode_Tiv" + args, "BM_Decode_Libtiff" + args),
                  reporter.Ratio("BM_Decode_Tiv" + args, "BM_Decode_LibtiffFresh" + args));
    }
  std::printf("  encode, predictor 1:        %.2f\n", reporter.Ratio("BM_Encode_Tiv", "BM_Encode_Libtiff/1"));
  // Our writer's fixed directory has no predictor: libtiff's predictor-2
  // writing is shown beside it, time and size.
  std::printf("  encode, ours / libtiff's predictor 2: %.2f\n", reporter.Ratio("BM_Encode_Tiv", "BM_Encode_Libtiff/2"));
  std::printf("  encode / plain write:       %.2f\n", reporter.Ratio("BM_Encode_Tiv", "BM_Encode_PlainWrite"));
  TivDumpTifFile(g_out.c_str(), g_image, 1);
  const long ours = bench::FileSize(g_out);
  std::printf("  our file decodes in libtiff to the pixels: %s\n", SameAsSource(g_out) ? "yes" : "NO");
  WriteLibtiff(g_out, 1);
  const long theirs = bench::FileSize(g_out);
  std::printf("  libtiff's file decodes to the pixels: %s\n", SameAsSource(g_out) ? "yes" : "NO");
  std::printf("  sizes (lossless, so the quality column is bytes): ours %ld, libtiff %ld\n", ours, theirs);
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
