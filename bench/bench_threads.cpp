// Loading from many threads: 8 threads loading 64 different 12 Mpx JPEG
// files against 8 processes doing the same (the throughput a host gets by
// running its workers as fresh processes, which share nothing); and single-threaded
// loads of a 12 Mpx BMP, JPEG and PNG, the figures bench/compare_load.sh puts
// beside the same program built from an earlier commit. Warm (files in the
// page cache) and cold (dropped from it before each run).
//
// Usage: bench_threads [DIR] [--pairs=N] [benchmark flags]. DIR holds the test files;
// files already there are used as they are, so two builds read the same
// bytes. Without DIR a fresh folder of our own is made under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "tiv.h"

namespace {

constexpr int kW = 4000, kH = 3000;  // 12 Mpx
constexpr int kFiles = 64, kWorkers = 8;

std::string g_dir;

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// A photo-like 12 Mpx picture: gradients under fine noise, different for
// every seed (about 1.5 bits per pixel at quality 90).
MOXHANDLE Picture(uint32_t seed) {
  MOXHANDLE dib = tiv::CreateBlankDib(kW, kH, 24, 3780, 0);
  if (!dib) std::abort();
  uint8_t *p = tiv::DibPixels(MoxMemLock(dib));
  const uint32_t stride = tiv::DibRowSizeUnchecked(kW, 24);
  uint32_t s = seed * 2654435761u + 1;
  const int phase = static_cast<int>(seed % 97);
  for (int y = 0; y < kH; ++y) {
    uint8_t *row = p + static_cast<size_t>(y) * stride;
    for (int x = 0; x < kW; ++x) {
      s = s * 1103515245u + 12345u;
      const int noise = static_cast<int>(s >> 29) - 4;
      row[3 * x] = static_cast<uint8_t>(((x + phase) / 12 + noise) & 0xFF);
      row[3 * x + 1] = static_cast<uint8_t>(((y + 3 * phase) / 8 + noise) & 0xFF);
      row[3 * x + 2] = static_cast<uint8_t>(((x + y) / 20 + phase + noise) & 0xFF);
    }
  }
  MoxMemUnlock(dib);
  return dib;
}

std::string JpegFile(int i) { return g_dir + "/photo" + std::to_string(i) + ".jpg"; }
std::string SingleFile(const char *ext) { return g_dir + "/single." + std::string(ext); }

// Writes what is missing: the 64 JPEGs and one BMP, JPEG and PNG.
void MakeFiles() {
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = JpegFile(i);
    if (Exists(path)) continue;
    MOXHANDLE dib = Picture(static_cast<uint32_t>(i) + 1);
    if (TivDumpJpgFile(path.c_str(), dib, 90, 0) != 0) std::abort();
    MoxMemFree(dib);
  }
  if (!Exists(SingleFile("bmp")) || !Exists(SingleFile("jpg")) || !Exists(SingleFile("png"))) {
    MOXHANDLE dib = Picture(1000);
    if (TivDumpBmpFile(SingleFile("bmp").c_str(), dib, 0) != 0) std::abort();
    if (TivDumpJpgFile(SingleFile("jpg").c_str(), dib, 90, 0) != 0) std::abort();
    if (TivDumpPngFile(SingleFile("png").c_str(), dib, 0, 0) != 0) std::abort();
    MoxMemFree(dib);
  }
  std::printf("files in %s: 64 JPEGs of %d x %d (%ld bytes the first), BMP %ld, JPEG %ld, PNG %ld bytes\n",
              g_dir.c_str(), kW, kH, bench::FileSize(JpegFile(0)), bench::FileSize(SingleFile("bmp")),
              bench::FileSize(SingleFile("jpg")), bench::FileSize(SingleFile("png")));
}

// One load through the open dispatch, as a host calls it; aborts on failure
// so that no benchmark times a failed open.
void LoadOne(const std::string &path) {
  char name[4096];
  std::snprintf(name, sizeof name, "%s", path.c_str());
  MOXHANDLE dib = TivOpenFile(name, 0, nullptr);
  if (!dib) std::abort();
  MoxMemFree(dib);
}

// Worker w loads files w, w + 8, ...: 8 files each.
void Share(int w) {
  for (int i = w; i < kFiles; i += kWorkers) LoadOne(JpegFile(i));
}

// Every file's pages out of the page cache, then the CPU caches cleared.
void DropAll() {
  for (int i = 0; i < kFiles; ++i) {
    const int fd = open(JpegFile(i).c_str(), O_RDONLY);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  bench::ColdStart("");
}

void RunThreads() {
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) threads.emplace_back(Share, w);
  for (std::thread &t : threads) t.join();
}

// Eight fresh processes of this program (fork and exec, so none inherits
// this one's memory), each loading its share.
void RunProcesses() {
  std::vector<pid_t> children;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      const std::string worker = "--worker=" + std::to_string(w);
      execl("/proc/self/exe", "bench_threads", g_dir.c_str(), worker.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
}

void SetFilesRate(benchmark::State &state) {
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFiles,
                                                 benchmark::Counter::kIsRate);
}

void Jpeg64_Threads(benchmark::State &state) {
  for (auto _ : state) RunThreads();
  SetFilesRate(state);
}
void Jpeg64_Threads_Cold(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    DropAll();
    state.ResumeTiming();
    RunThreads();
  }
  SetFilesRate(state);
}
void Jpeg64_Processes(benchmark::State &state) {
  for (auto _ : state) RunProcesses();
  SetFilesRate(state);
}
void Jpeg64_Processes_Cold(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    DropAll();
    state.ResumeTiming();
    RunProcesses();
  }
  SetFilesRate(state);
}
BENCH_WARM_AND_COLD(Jpeg64_Threads);
BENCH_WARM_AND_COLD(Jpeg64_Processes);

#define SINGLE_LOAD(fmt, ext)                          \
  void Single_##fmt(benchmark::State &state) {         \
    const std::string path = SingleFile(ext);          \
    for (auto _ : state) LoadOne(path);                \
  }                                                    \
  void Single_##fmt##_Cold(benchmark::State &state) {  \
    const std::string path = SingleFile(ext);          \
    for (auto _ : state) {                             \
      state.PauseTiming();                             \
      bench::ColdStart(path);                          \
      state.ResumeTiming();                            \
      LoadOne(path);                                   \
    }                                                  \
  }                                                    \
  BENCH_WARM_AND_COLD(Single_##fmt)

SINGLE_LOAD(Bmp, "bmp");
SINGLE_LOAD(Jpeg, "jpg");
SINGLE_LOAD(Png, "png");

}  // namespace

double Seconds(void (*run)()) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  run();
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// --pairs=N: N rounds of one threads run and one processes run back to
// back (the order alternating), warm and then cold, so that a busy machine
// weighs on both sides alike; prints the medians and the median of the
// rounds' ratios.
void RunPairs(int n) {
  for (int cold = 0; cold < 2; ++cold) {
    std::vector<double> threads, processes, ratios;
    RunThreads();  // warm-up: files cached, mappings made
    for (int i = 0; i < n; ++i) {
      double t, p;
      if (cold) DropAll();
      if (i % 2) {
        t = Seconds(RunThreads);
        if (cold) DropAll();
        p = Seconds(RunProcesses);
      } else {
        p = Seconds(RunProcesses);
        if (cold) DropAll();
        t = Seconds(RunThreads);
      }
      threads.push_back(t);
      processes.push_back(p);
      ratios.push_back(p / t);
    }
    std::printf("%s, %d rounds: 8 threads %.0f ms, 8 processes %.0f ms (medians); "
                "threads' throughput / processes' %.3f (median of the rounds' ratios; goal >= 0.90)\n",
                cold ? "cold" : "warm", n, Median(threads) * 1e3, Median(processes) * 1e3, Median(ratios));
  }
}

int main(int argc, char **argv) {
  if (argc > 1 && argv[1][0] != '-') {
    g_dir = argv[1];
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  } else {
    char tmpl[] = "/tmp/bench_threads.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
  }
  if (argc > 1 && std::strncmp(argv[1], "--worker=", 9) == 0) {
    Share(std::atoi(argv[1] + 9));
    return 0;
  }
  int pairs = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      pairs = std::atoi(argv[i] + 8);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  benchmark::Initialize(&argc, argv);
  MakeFiles();
  if (pairs > 0) {
    RunPairs(pairs);
    return 0;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double warm = reporter.Ratio("Jpeg64_Processes", "Jpeg64_Threads");
  const double cold = reporter.Ratio("Jpeg64_Processes_Cold", "Jpeg64_Threads_Cold");
  if (warm > 0 || cold > 0) {
    std::printf("\n8 threads' throughput / 8 processes' throughput, 64 JPEGs of 12 Mpx (goal >= 0.90):\n");
    std::printf("  warm %.3f   cold %.3f\n", warm, cold);
  }
  benchmark::Shutdown();
  return 0;
}
