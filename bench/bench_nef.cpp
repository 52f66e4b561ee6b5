// NEF decoding of a 12-megapixel Nikon raw file (3008 x 2000, 12-bit
// uncompressed, a 160 x 120 RGB thumbnail and a 640 x 424 JPEG preview), warm
// and cold:
// - full: our loader (browse-library component on LibRaw, then the high- and
//   low-byte DIBs) against LibRaw used directly with the same settings
//   (camera white balance, sRGB, no automatic brightening, 16 bits: open,
//   unpack, process, memory image) and against the dcraw_emu program with
//   those options (-w -o 1 -W -6, the image to /dev/null);
// - thumbnail: our thumbnail for a 160 x 120 box against our full decode
//   (LibRaw's own thumbnail call hands over its largest preview still
//   compressed, which is not the same work, so it is not a peer here).
// The full decode is lossless against the peer (the tests compare it sample
// for sample); the program checks that once more before timing.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "external/nef.h"
#include "support/nef_writer.h"

extern char **environ;

namespace {

constexpr int kWidth = 3008, kHeight = 2000;
std::string g_file;

// Makes the test file in a folder of its own.
bool MakeFile() {
  char dir[] = "/tmp/bench_nef.XXXXXX";
  if (!mkdtemp(dir)) return false;
  g_file = std::string(dir) + "/d300.nef";
  tt::NefSpec s;
  s.model = "NIKON D300";
  s.width = kWidth;
  s.height = kHeight;
  s.bits = 12;
  s.thumbWidth = 160;
  s.thumbHeight = 120;
  s.previewWidth = 640;
  s.previewHeight = 424;
  return tt::WriteNefFile(g_file, s);
}

// ---- ours ----

bool FullTiv() {
  MOXHANDLE low = 0;
  MOXHANDLE high = tiv::LoadNefFile(g_file.c_str(), &low);
  if (high) MoxMemFree(high);
  if (low) MoxMemFree(low);
  return high && low;
}

bool ThumbTiv() {
  MOXHANDLE t = tiv::LoadNefThumbnail(g_file.c_str(), 160, 120);
  if (t) MoxMemFree(t);
  return t != 0;
}

// ---- LibRaw used directly ----

libraw_processed_image_t *LibRawImage() {
  LibRaw raw(LIBRAW_OPTIONS_NONE);
  raw.imgdata.params.use_camera_wb = 1;
  raw.imgdata.params.output_color = 1;
  raw.imgdata.params.no_auto_bright = 1;
  raw.imgdata.params.output_bps = 16;
  if (raw.open_file(g_file.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS ||
      raw.dcraw_process() != LIBRAW_SUCCESS)
    return nullptr;
  int rc = 0;
  return raw.dcraw_make_mem_image(&rc);
}

bool FullLibRaw() {
  libraw_processed_image_t *img = LibRawImage();
  if (img) LibRaw::dcraw_clear_mem(img);
  return img != nullptr;
}

// ---- the dcraw_emu program ----

bool FullDcrawEmu() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char *argv[] = {"dcraw_emu", "-w", "-o", "1", "-W", "-6", "-Z", "-", g_file.c_str(), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "dcraw_emu", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <bool (*Fn)(), bool Cold>
void Run(benchmark::State &state) {
  for (auto _ : state) {
    if (Cold) {
      state.PauseTiming();
      bench::ColdStart(g_file);
      state.ResumeTiming();
    }
    if (!Fn()) state.SkipWithError("decode failed");
  }
}

// Our high and low bytes against LibRaw's 16-bit samples: the number of
// samples that differ, or -1 when either side failed.
long CompareOnce() {
  libraw_processed_image_t *img = LibRawImage();
  MOXHANDLE low = 0;
  MOXHANDLE high = tiv::LoadNefFile(g_file.c_str(), &low);
  long differ = -1;
  if (img && high && low && img->colors == 3 && img->bits == 16) {
    tiv::HandleLock h(high), l(low);
    const TivBitmapInfoHeader *bi = h.header();
    if (bi->biWidth == img->width && bi->biHeight == img->height) {
      differ = 0;
      const uint32_t row = tiv::DibRowSizeUnchecked(img->width, 24);
      const auto *samples = reinterpret_cast<const uint16_t *>(img->data);
      for (int y = 0; y < img->height; ++y) {
        const uint8_t *hp = tiv::DibPixels(h.get()) + size_t(img->height - 1 - y) * row;
        const uint8_t *lp = tiv::DibPixels(l.get()) + size_t(img->height - 1 - y) * row;
        for (int x = 0; x < img->width; ++x)
          for (int k = 0; k < 3; ++k) {
            const uint16_t want = samples[(size_t(y) * img->width + x) * 3 + k];
            differ += (hp[3 * x + 2 - k] << 8 | lp[3 * x + 2 - k]) != want;
          }
      }
    }
  }
  if (img) LibRaw::dcraw_clear_mem(img);
  if (high) MoxMemFree(high);
  if (low) MoxMemFree(low);
  return differ;
}

// Ours and a peer timed call by call in alternating order, so that a busy
// machine's drift falls on both alike: the median of the per-round ratios
// of our time to the peer's.
double PairedRatio(bool (*ours)(), bool (*peer)(), bool cold, int rounds) {
  std::vector<double> ratios;
  auto timed = [&](bool (*fn)()) {
    if (cold) bench::ColdStart(g_file);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1.0;
  };
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i % 2) {
      a = timed(ours);
      b = timed(peer);
    } else {
      b = timed(peer);
      a = timed(ours);
    }
    if (a <= 0 || b <= 0) return 0;
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Keeps the median wall and CPU time of every benchmark.
class BothTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      wall_[r.run_name.function_name] = r.GetAdjustedRealTime();
      cpu_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ratio(const std::string &a, const std::string &b, bool cpu) const {
    const auto &m = cpu ? cpu_ : wall_;
    auto ia = m.find(a), ib = m.find(b);
    return ia != m.end() && ib != m.end() && ib->second > 0 ? ia->second / ib->second : 0.0;
  }

 private:
  std::map<std::string, double> wall_, cpu_;
};

void Register(const char *name, void (*warm)(benchmark::State &), void (*cold)(benchmark::State &)) {
  benchmark::RegisterBenchmark(name, warm)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark((std::string(name) + "_Cold").c_str(), cold)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char **argv) {
  // LibRaw's processing runs on OpenMP threads, on both sides alike; on a
  // shared machine one thread gives steadier figures, so that is the default
  // (OMP_NUM_THREADS=N runs with N). The OpenMP runtime reads the setting
  // when it loads, hence the new start.
  if (!std::getenv("OMP_NUM_THREADS")) {
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
  }
  // The component of this build tree unless told otherwise.
  setenv("TIV_COMMON_FILES_DIR", TIV_COMPONENT_DIR, 0);
  if (!MakeFile()) {
    std::fprintf(stderr, "cannot write the test file\n");
    return 1;
  }
  const long differ = CompareOnce();
  std::printf("test file %s (%ld bytes); samples differing from LibRaw's: %ld of %d; OMP_NUM_THREADS=%s\n",
              g_file.c_str(), bench::FileSize(g_file), differ, (kWidth - 32) * kHeight * 3,
              std::getenv("OMP_NUM_THREADS"));
  Register("full/tiv", Run<FullTiv, false>, Run<FullTiv, true>);
  Register("full/libraw", Run<FullLibRaw, false>, Run<FullLibRaw, true>);
  Register("full/dcraw_emu", Run<FullDcrawEmu, false>, Run<FullDcrawEmu, true>);
  Register("thumb/tiv", Run<ThumbTiv, false>, Run<ThumbTiv, true>);
  benchmark::Initialize(&argc, argv);
  BothTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Wall time for all; the calling thread's CPU time as well where both
  // sides run in this process (with one OpenMP thread it is all their work,
  // and it does not count the waits of a busy machine).
  auto ratio = [&](const std::string &a, const std::string &b, bool cpu) {
    const double wall = reporter.Ratio(a, b, false), onCpu = cpu ? reporter.Ratio(a, b, true) : 0;
    if (wall == 0) return;
    std::printf("  %-40s %8.3f", (a + " / " + b).c_str(), wall);
    if (onCpu > 0)
      std::printf(" %8.3f\n", onCpu);
    else
      std::printf("        -\n");
  };
  std::printf("\nratios (time / time; goals: full/tiv / full/libraw <= 1.10, full/tiv / thumb/tiv >= 20)\n");
  std::printf("  %-40s %8s %8s\n", "", "wall", "cpu");
  const bool oneThread = std::strcmp(std::getenv("OMP_NUM_THREADS"), "1") == 0;
  for (const char *suffix : {"", "_Cold"}) {
    const std::string s = suffix;
    ratio("full/tiv" + s, "full/libraw" + s, oneThread);
    ratio("full/tiv" + s, "full/dcraw_emu" + s, false);
    ratio("full/tiv" + s, "thumb/tiv" + s, oneThread);
  }
  std::printf("\npaired rounds (median of per-round wall-time ratios, 15 rounds):\n");
  for (bool cold : {false, true}) {
    const std::string t = cold ? "_Cold" : "";
    std::printf("  %-40s %8.3f\n", ("full/tiv" + t + " / full/libraw" + t).c_str(),
                PairedRatio(FullTiv, FullLibRaw, cold, 15));
    std::printf("  %-40s %8.3f\n", ("full/tiv" + t + " / full/dcraw_emu" + t).c_str(),
                PairedRatio(FullTiv, FullDcrawEmu, cold, 15));
  }
  const std::string dir = g_file.substr(0, g_file.rfind('/'));
  std::remove(g_file.c_str());
  rmdir(dir.c_str());
  benchmark::Shutdown();
  return 0;
}
