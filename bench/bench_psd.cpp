// PSD load of a 4000 x 3000 RGB document with 5 layers (a full-canvas
// opaque background and four smaller layers with transparency at offsets,
// every channel PackBits-compressed, as Photoshop writes them), as a layered
// record and flattened, side by side in one run with FreeImage and
// stb_image reading the same file (both read only its merged image, which
// is stored PackBits-compressed as well). Each reader runs warm (the file in
// the page cache) and cold (the file's cached pages dropped before every
// load). The format is lossless: the peers' decodes are checked against the
// merged image once before timing. Prints the ratios of the medians of five
// repetitions.
#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stb_image.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "tiv.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
std::string g_input;
long g_inputSize = 0;
std::vector<uint8_t> g_merged;  // R, G, B per pixel, top row first

void Be16(std::string &s, int v) {
  s += static_cast<char>((v >> 8) & 255);
  s += static_cast<char>(v & 255);
}
void Be32(std::string &s, int64_t v) {
  Be16(s, static_cast<int>((v >> 16) & 0xFFFF));
  Be16(s, static_cast<int>(v & 0xFFFF));
}

// PackBits of one row: runs of three or more as repeat packets, the rest as
// literals.
void PackRow(const uint8_t *row, int n, std::string &out) {
  int i = 0;
  while (i < n) {
    int run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out += static_cast<char>(1 - run);
      out += static_cast<char>(row[i]);
      i += run;
      continue;
    }
    int lit = 0;
    while (i + lit < n && lit < 128 &&
           !(i + lit + 2 < n && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2]))
      ++lit;
    out += static_cast<char>(lit - 1);
    out.append(reinterpret_cast<const char *>(row + i), static_cast<size_t>(lit));
    i += lit;
  }
}

// Rows of one w x h plane as PackBits: the row-count table and the rows.
void PackPlane(const std::vector<uint8_t> &plane, int w, int h, std::string &counts, std::string &rows) {
  for (int y = 0; y < h; ++y) {
    std::string r;
    PackRow(plane.data() + static_cast<size_t>(y) * w, w, r);
    Be16(counts, static_cast<int>(r.size()));
    rows += r;
  }
}

// A plane with flat areas and detail, different per layer and channel.
std::vector<uint8_t> MakePlane(int w, int h, int seed, bool alpha) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  uint32_t r = static_cast<uint32_t>(seed) * 2654435761u;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      uint8_t v;
      if (alpha)
        v = (x < w / 8 || y < h / 8) ? 0 : (x + y) % 97 < 10 ? static_cast<uint8_t>(r >> 24) : 255;
      else if (x < w / 3)
        v = static_cast<uint8_t>(seed * 40 + y / 50);
      else
        v = static_cast<uint8_t>(x + y * seed + (r >> 30));
      p[static_cast<size_t>(y) * w + x] = v;
    }
  return p;
}

struct LayerSpec {
  int top, left, bottom, right;
  bool alpha;
};

bool Prepare() {
  g_input = bench::NewTempFile("/tmp", "tiv_bench_psd");
  if (g_input.empty()) return false;
  const LayerSpec layers[] = {{0, 0, kHeight, kWidth, false},
                              {200, 300, 2200, 3300, true},
                              {1000, 1500, 2500, 3500, true},
                              {100, 2800, 1100, 3800, true},
                              {2000, 100, 2800, 1100, true}};
  std::string records, data;
  int n = 0;
  for (const LayerSpec &l : layers) {
    const int w = l.right - l.left, h = l.bottom - l.top;
    std::vector<int> ids;
    if (l.alpha) ids.push_back(-1);
    for (int c = 0; c < 3; ++c) ids.push_back(c);
    std::string r;
    Be32(r, l.top), Be32(r, l.left), Be32(r, l.bottom), Be32(r, l.right);
    Be16(r, static_cast<int>(ids.size()));
    std::string blocks;
    for (int id : ids) {
      std::string counts, rows;
      PackPlane(MakePlane(w, h, n * 4 + id + 2, id < 0), w, h, counts, rows);
      Be16(r, id & 0xFFFF);
      Be32(r, static_cast<int64_t>(2 + counts.size() + rows.size()));
      Be16(blocks, 1);
      blocks += counts + rows;
    }
    r += "8BIMnorm";
    r += std::string("\xff\0\0\0", 4);
    std::string extra;
    Be32(extra, 0);  // no user mask
    Be32(extra, 0);  // no blending ranges
    const std::string name = "Layer " + std::to_string(n);
    extra += static_cast<char>(name.size());
    extra += name;
    while ((extra.size() - 8) % 4) extra += '\0';
    Be32(r, static_cast<int64_t>(extra.size()));
    records += r + extra;
    data += blocks;
    ++n;
  }
  std::string info;
  Be16(info, n);
  info += records + data;
  if (info.size() % 2) info += '\0';
  std::string s = "8BPS";
  Be16(s, 1);
  s += std::string(6, '\0');
  Be16(s, 3);
  Be32(s, kHeight);
  Be32(s, kWidth);
  Be16(s, 8);
  Be16(s, 3);
  Be32(s, 0);
  Be32(s, 0);
  Be32(s, static_cast<int64_t>(info.size() + 8));
  Be32(s, static_cast<int64_t>(info.size()));
  s += info;
  Be32(s, 0);
  // The merged image: the background's planes.
  std::string counts, rows;
  g_merged.assign(static_cast<size_t>(kWidth) * kHeight * 3, 0);
  for (int c = 0; c < 3; ++c) {
    const std::vector<uint8_t> plane = MakePlane(kWidth, kHeight, c + 2, false);
    for (size_t i = 0; i < plane.size(); ++i) g_merged[i * 3 + c] = plane[i];
    PackPlane(plane, kWidth, kHeight, counts, rows);
  }
  Be16(s, 1);
  s += counts + rows;
  FILE *f = std::fopen(g_input.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  if (std::fclose(f) != 0 || !ok) return false;
  g_inputSize = static_cast<long>(s.size());
  return true;
}

// Drops the file's pages from the page cache (the next read comes from the
// device, or at least from outside the cache).
void DropCache() {
  const int fd = open(g_input.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

template <class Load>
void Run(benchmark::State &state, Load load) {
  const bool cold = state.range(0) != 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropCache();
      state.ResumeTiming();
    }
    if (!load()) state.SkipWithError("load failed");
  }
}

void BM_PlainRead(benchmark::State &state) {
  Run(state, [] {
    FILE *f = std::fopen(g_input.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> buf(static_cast<size_t>(g_inputSize));
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    benchmark::DoNotOptimize(buf.data());
    return n == buf.size();
  });
}

void BM_Layered_Tiv(benchmark::State &state) {
  Run(state, [] {
    const MOXHANDLE h = TivLoadPsdFileAsImage(g_input.c_str());
    if (!h) return false;
    tiv::DestroyLayeredImage(h);
    return true;
  });
}

void BM_Flattened_Tiv(benchmark::State &state) {
  Run(state, [] {
    const MOXHANDLE h = TivLoadPsdFile(g_input.c_str());
    if (!h) return false;
    MoxMemFree(h);
    return true;
  });
}

void BM_Merged_FreeImage(benchmark::State &state) {
  Run(state, [] {
    FIBITMAP *b = FreeImage_Load(FIF_PSD, g_input.c_str(), 0);
    if (!b) return false;
    FreeImage_Unload(b);
    return true;
  });
}

void BM_Merged_Stb(benchmark::State &state) {
  Run(state, [] {
    int w = 0, h = 0, n = 0;
    unsigned char *p = stbi_load(g_input.c_str(), &w, &h, &n, 0);
    if (!p) return false;
    stbi_image_free(p);
    return true;
  });
}

// Both peers decode the merged image exactly (lossless), before any timing.
bool PeersAgree() {
  int w = 0, h = 0, n = 0;
  unsigned char *p = stbi_load(g_input.c_str(), &w, &h, &n, 3);
  bool ok = p && w == kWidth && h == kHeight && std::memcmp(p, g_merged.data(), g_merged.size()) == 0;
  if (p) stbi_image_free(p);
  FIBITMAP *b = FreeImage_Load(FIF_PSD, g_input.c_str(), 0);
  if (!b || FreeImage_GetWidth(b) != static_cast<unsigned>(kWidth)) ok = false;
  if (b && ok) {
    const int bpp = static_cast<int>(FreeImage_GetBPP(b)) / 8;
    for (int y = 0; y < kHeight && ok; y += 97)
      for (int x = 0; x < kWidth && ok; x += 89) {
        const BYTE *px = FreeImage_GetScanLine(b, kHeight - 1 - y) + x * bpp;
        const uint8_t *want = &g_merged[(static_cast<size_t>(y) * kWidth + x) * 3];
        ok = px[FI_RGBA_RED] == want[0] && px[FI_RGBA_GREEN] == want[1] && px[FI_RGBA_BLUE] == want[2];
      }
  }
  if (b) FreeImage_Unload(b);
  return ok;
}

#define TIV_PSD_BENCH(fn)                                                                                          \
  BENCHMARK(fn)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
TIV_PSD_BENCH(BM_PlainRead);
TIV_PSD_BENCH(BM_Layered_Tiv);
TIV_PSD_BENCH(BM_Flattened_Tiv);
TIV_PSD_BENCH(BM_Merged_FreeImage);
TIV_PSD_BENCH(BM_Merged_Stb);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  FreeImage_Initialise(FALSE);
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the %dx%d test document\n", kWidth, kHeight);
    if (!g_input.empty()) std::remove(g_input.c_str());
    return 1;
  }
  if (!PeersAgree()) {
    std::fprintf(stderr, "a peer does not decode the merged image exactly\n");
    std::remove(g_input.c_str());
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nPSD %dx%d RGB, 5 layers, PackBits (%ld bytes); lossless, peers checked exact on the merged image.\n",
              kWidth, kHeight, g_inputSize);
  std::printf("Ratios of time per load (ours / peer):\n");
  for (const char *temp : {"0", "1"}) {
    const std::string t = std::string("/cold:") + temp;
    std::printf(" %s:\n", temp[0] == '0' ? "warm" : "cold");
    std::printf("  layered / FreeImage merged:   %.2f  (goal <= 1)\n",
                reporter.Ratio("BM_Layered_Tiv" + t, "BM_Merged_FreeImage" + t));
    std::printf("  layered / stb_image merged:   %.2f\n", reporter.Ratio("BM_Layered_Tiv" + t, "BM_Merged_Stb" + t));
    std::printf("  flattened / FreeImage merged: %.2f\n",
                reporter.Ratio("BM_Flattened_Tiv" + t, "BM_Merged_FreeImage" + t));
    std::printf("  flattened / stb_image merged: %.2f\n", reporter.Ratio("BM_Flattened_Tiv" + t, "BM_Merged_Stb" + t));
    std::printf("  layered / plain read:         %.2f\n", reporter.Ratio("BM_Layered_Tiv" + t, "BM_PlainRead" + t));
  }
  FreeImage_DeInitialise();
  std::remove(g_input.c_str());
  benchmark::Shutdown();
  return 0;
}
