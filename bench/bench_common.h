// Pieces every benchmark program shares: test images as DIBs, scratch files,
// the memcpy floor and the reporter that keeps times for the ratio summary.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/internal.h"
#include "pixel/dib.h"
#include "tiv.h"

namespace bench {

// A 24-bit DIB of B,G,R rows given top row first (DIB rows run bottom-up).
inline MOXHANDLE DibFromBgr(const uint8_t *bgr, int width, int height, int32_t ppm) {
  MOXHANDLE h = tiv::CreateBlankDib(width, height, 24, ppm, 0);
  if (!h) return 0;
  tiv::HandleLock lk(h);
  uint8_t *px = tiv::DibPixels(lk.get());
  const uint32_t stride = tiv::DibRowSizeUnchecked(width, 24);
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y)
    std::memcpy(px + static_cast<size_t>(height - 1 - y) * stride, bgr + static_cast<size_t>(y) * rowBytes, rowBytes);
  return h;
}

// A new empty file of our own in `dir` (never a guessed name); "" on failure.
inline std::string NewTempFile(const std::string &dir, const char *stem) {
  std::string name = dir + "/" + stem + ".XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return "";
  close(fd);
  return name;
}

// A 24-bit image with long flat runs in its left third and a noisy gradient
// elsewhere: something for run-length coders to win and lose on.
inline MOXHANDLE FlatAndDetailImage(int width, int height) {
  MOXHANDLE image = tiv::CreateBlankDib(width, height, 24, 3780, 0);
  if (!image) return 0;
  tiv::HandleLock lk(image);
  uint8_t *p = tiv::DibPixels(lk.get());
  const uint32_t row = tiv::DibRowSizeUnchecked(width, 24);
  uint32_t seed = 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t *q = p + static_cast<size_t>(y) * row + 3 * x;
      seed = seed * 1664525u + 1013904223u;
      const bool flat = x < width / 3;
      q[0] = static_cast<uint8_t>(flat ? y / 50 : x + (seed >> 30));
      q[1] = static_cast<uint8_t>(flat ? 40 : y);
      q[2] = static_cast<uint8_t>(flat ? 90 : (x ^ y));
    }
  return image;
}

// Size of a file in bytes, -1 when it cannot be opened.
inline long FileSize(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

// The floor of a reader: the file's bytes read into a fresh block from the
// library's allocator.
inline void PlainRead(benchmark::State &state, const std::string &path, long size) {
  for (auto _ : state) {
    FILE *f = std::fopen(path.c_str(), "rb");
    MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, static_cast<uint32_t>(size));
    auto *buf = static_cast<uint8_t *>(MoxMemLock(h));
    size_t n = std::fread(buf, 1, static_cast<size_t>(size), f);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf[n / 2]);
    MoxMemUnlock(h);
    MoxMemFree(h);
    std::fclose(f);
  }
}

// The floor of a writer: a DIB's pixel bytes written as they are.
inline void PlainWrite(benchmark::State &state, const std::string &path, MOXHANDLE image) {
  tiv::HandleLock lk(image);
  const size_t size = tiv::DibHeader(lk.get())->biSizeImage;
  for (auto _ : state) {
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(tiv::DibPixels(lk.get()), 1, size, f);
    std::fclose(f);
  }
}

// The floor of any decoder or converter: copying `bytes` once.
inline void MemcpyFloor(benchmark::State &state, size_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// A cold start for one timed call: the file's pages (written back first)
// leave the page cache, and a walk over a scratch block larger than the
// CPU caches pushes out what earlier calls left there. An empty path skips
// the file.
inline void ColdStart(const std::string &path) {
  if (!path.empty()) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      fdatasync(fd);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
  }
  static std::vector<uint8_t> scratch(64u << 20);
  for (size_t i = 0; i < scratch.size(); i += 64) scratch[i] = static_cast<uint8_t>(scratch[i] + 1);
  benchmark::DoNotOptimize(scratch.data());
  benchmark::ClobberMemory();
}

// Times `call` (true on success) per iteration; when `cold`, each call
// follows ColdStart(path) outside the timed part.
template <class Call>
void TimeCalls(benchmark::State &state, bool cold, const std::string &path, Call call) {
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      ColdStart(path);
      state.ResumeTiming();
    }
    if (!call()) state.SkipWithError("call failed");
  }
}

// The file's bytes read into a fresh block from the library's allocator:
// the floor of a reader. False when the file cannot be read.
inline bool ReadIntoBlock(const std::string &path, long size) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, static_cast<uint32_t>(size));
  auto *buf = static_cast<uint8_t *>(MoxMemLock(h));
  const size_t n = buf ? std::fread(buf, 1, static_cast<size_t>(size), f) : 0;
  benchmark::DoNotOptimize(n);
  if (buf) benchmark::DoNotOptimize(buf[n / 2]);
  MoxMemUnlock(h);
  MoxMemFree(h);
  std::fclose(f);
  return n == static_cast<size_t>(size);
}

// A DIB's pixel bytes written as they are: the floor of a writer.
inline bool WritePixels(const std::string &path, MOXHANDLE image) {
  tiv::HandleLock lk(image);
  const size_t size = tiv::DibHeader(lk.get())->biSizeImage;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(tiv::DibPixels(lk.get()), 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Registers a benchmark warm (repeated calls) and cold (one call after
// ColdStart(path), five times); the cold one is named NAME_Cold.
#define BENCH_WARM_AND_COLD(fn)                                                                     \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true); \
  BENCHMARK(fn##_Cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)

// Keeps one time per benchmark for the summary: the median of repeated runs
// (the machine may be busy), else the single run. Keyed by the registered
// name and its arguments ("encode/tiv/0/5").
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool cpuTime = false) : cpuTime_(cpuTime) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      seconds_[name] = cpuTime_ ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Time per iteration of a benchmark; 0 when it did not run.
  double Time(const std::string &name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }
  // Time of a over time of b; 0 when either is missing.
  double Ratio(const std::string &a, const std::string &b) const {
    const double ta = Time(a), tb = Time(b);
    return ta > 0 && tb > 0 ? ta / tb : 0.0;
  }

 private:
  bool cpuTime_;
  std::map<std::string, double> seconds_;
};

// A 24-bit DIB's pixels as packed BGR rows, top row first (as peers such as
// ImageMagick take them).
inline std::vector<uint8_t> TopDownBgr(MOXHANDLE image) {
  tiv::HandleLock lk(image);
  const int width = lk.header()->biWidth, height = lk.header()->biHeight;
  const uint32_t stride = tiv::DibRowSizeUnchecked(width, 24);
  const size_t row = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> bgr(row * height);
  for (int y = 0; y < height; ++y)
    std::memcpy(bgr.data() + static_cast<size_t>(y) * row,
                tiv::DibPixels(lk.get()) + static_cast<size_t>(height - 1 - y) * stride, row);
  return bgr;
}

// The floor of a decoder's own output: copying a block of the decoded size.
struct DecodedSizeCopy {
  std::vector<uint8_t> from, to;
  void Resize(size_t bytes) {
    from.assign(bytes, 1);
    to.assign(bytes, 0);
  }
  bool Copy() {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    return true;
  }
};

}  // namespace bench
