// GIF decode of a 2000 x 2000 256-colour image and of a 100-frame 320 x 240
// animation, and encode of the 2000 x 2000 image, side by side with giflib
// (DGifSlurp / EGifSpew) and stb_image (decode). Prints the ratios.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#include <stb/stb_image.h>

#include "bench_common.h"
#include "core/internal.h"
#include "tiv.h"

namespace {

constexpr int kSide = 2000;
constexpr int kAnimW = 320, kAnimH = 240, kAnimFrames = 100;
// The two byte strings hold the finished files in full, but the shown code uses them to confirm
// that something was written and to print the file sizes.
std::string g_still, g_anim, g_output, g_stillBytes, g_animBytes;
MOXHANDLE g_image = 0;            // the 8-bit image every encoder writes
std::vector<uint8_t> g_indices;   // the same pixels, top row first
std::vector<GifColorType> g_palette(256);

std::string MakeTemp() { return bench::NewTempFile("/tmp", "tiv_bench_gif"); }

// An empty string stands for a file that cannot be opened as well as for an empty one, so Prepare
// can treat both as failure with one test.
std::string ReadAll(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// A picture-like image: smooth shading, edges and some grain.
uint8_t StillPixel(int x, int y, uint32_t &seed) {
  // The generator advances on each call, so the grain depends on the order in which pixels are
  // visited. The same start seed and the same scan order reproduce the same picture.
  seed = seed * 1664525u + 1013904223u;
  // Quarter-circle shading plus 125-pixel tiles, wrapped to a byte. At x = 1000, y = 500 this is
  // 312 + (8 + 4) * 16 = 504, which becomes 248. The largest sum of squares, for 1999 and 1999,
  // still fits an int.
  int v = ((x * x + y * y) / 4000 + (x / 125 + y / 125) * 16) & 0xFF;
  // The top four bits are zero for about one pixel in sixteen. The XOR touches the low four bits
  // alone, so a grain pixel moves by at most 15 indices.
  if ((seed >> 28) == 0) v ^= (seed >> 20) & 0x0F;
  return static_cast<uint8_t>(v);
}

// giflib writes the animation: frames of a moving pattern with delays.
bool WriteAnimation(const std::string &path) {
  int err = 0;
  // Passing false turns off giflib's existence test, so a file already at this path is overwritten
  // instead of causing an error.
  GifFileType *gif = EGifOpenFileName(path.c_str(), false, &err);
  if (!gif) return false;
  gif->SWidth = kAnimW;
  gif->SHeight = kAnimH;
  gif->SColorResolution = 8;
  gif->SBackGroundColor = 0;
  // giflib copies the colours and accepts power-of-two counts only; g_palette must therefore be
  // filled before this call.
  gif->SColorMap = GifMakeMapObject(256, g_palette.data());
  for (int f = 0; f < kAnimFrames; ++f) {
    SavedImage img{};
    img.ImageDesc.Width = kAnimW;
    img.ImageDesc.Height = kAnimH;
    // A scratch raster: GifMakeSavedImage makes its own copy, which is why the buffer can be freed
    // right after that call, before the result is tested.
    img.RasterBits = static_cast<GifByteType *>(std::malloc(kAnimW * kAnimH));
    uint32_t seed = f;
    // The pattern slides 7 pixels across and 3 down per frame: pixel (0, 0) of frame 10 samples
    // position (70, 30). Every frame therefore differs over its whole area.
    for (int y = 0; y < kAnimH; ++y)
      for (int x = 0; x < kAnimW; ++x) img.RasterBits[y * kAnimW + x] = StillPixel(x + 7 * f, y + 3 * f, seed);
    SavedImage *s = GifMakeSavedImage(gif, &img);
    std::free(img.RasterBits);
    if (!s) return false;
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    // GIF delays count hundredths of a second, so 4 means 40 ms per frame.
    gcb.DelayTime = 4;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    // The index f is valid because GifMakeSavedImage has just appended image number f; the control
    // block must follow it.
    EGifGCBToSavedExtension(&gcb, gif, f);
  }
  const bool ok = EGifSpew(gif) == GIF_OK;  // closes the file
  return ok;
}

// The order matters: the palette feeds both the bitmap and the animation, and the bitmap must
// exist before the still file is written from it. A false return may leave part of the state
// behind, which Cleanup copes with.
bool Prepare() {
  g_still = MakeTemp();
  g_anim = MakeTemp();
  g_output = MakeTemp();
  if (g_still.empty() || g_anim.empty() || g_output.empty()) return false;
  std::vector<uint32_t> colours;
  for (int i = 0; i < 256; ++i) {
    // Entry 100, for example, is red 100, green 700 & 255 = 188 and blue 155.
    g_palette[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>((i * 7) & 0xFF),
                    static_cast<GifByteType>(255 - i)};
  }
  const uint64_t row = tiv::DibRowSizeUnchecked(kSide, 8);
  // One block holds the 40-byte header, 256 colour entries of 4 bytes (1024) and then the rows.
  g_image = MoxMemAlloc(MOX_MEM_MOVEABLE, static_cast<uint32_t>(40 + 1024 + row * kSide));
  if (!g_image) return false;
  g_indices.resize(static_cast<size_t>(kSide) * kSide);
  {
    tiv::HandleLock lk(g_image);
    TivBitmapInfoHeader *bi = lk.header();
    *bi = {40, kSide, kSide, 1, 8, 0, static_cast<uint32_t>(row * kSide), 0, 0, 256, 0};
    TivRgbQuad *t = tiv::DibColors(lk.get());
    // The bitmap's colour entries start with blue, giflib's with red, hence the swapped order.
    for (int i = 0; i < 256; ++i) t[i] = {g_palette[i].Blue, g_palette[i].Green, g_palette[i].Red, 0};
    uint8_t *p = tiv::DibPixels(lk.get());
    uint32_t seed = 1;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const uint8_t v = StillPixel(x, y, seed);
        g_indices[static_cast<size_t>(y) * kSide + x] = v;
        // The bitmap stores its bottom row first, so y = 0 lands in stored row 1999, while
        // g_indices keeps y = 0 first for giflib. Both encoders thus compress the same picture.
        p[(kSide - 1 - y) * row + x] = v;
      }
  }
  // The library's own encoder writes the still file, and all three still decoders then read that
  // one file.
  if (TivDumpGifFile(g_still.c_str(), g_image, 0, 0, 0) != 0) return false;
  if (!WriteAnimation(g_anim)) return false;
  g_stillBytes = ReadAll(g_still);
  g_animBytes = ReadAll(g_anim);
  return !g_stillBytes.empty() && !g_animBytes.empty();
}

// Also runs after a failed Prepare, so empty paths and a zero handle are skipped. The handle is
// not reset, so call this once.
void Cleanup() {
  for (const std::string &p : {g_still, g_anim, g_output})
    if (!p.empty()) unlink(p.c_str());
  if (g_image) MoxMemFree(g_image);
}

void BM_DecodeStill_Tiv(benchmark::State &state) {
  for (auto _ : state) {
    MOXHANDLE h = TivLoadGifFile(g_still.c_str(), 1);
    if (!h) state.SkipWithError("load failed");
    MoxMemFree(h);
  }
}

void BM_DecodeStill_Giflib(benchmark::State &state) {
  for (auto _ : state) {
    int err = 0;
    // Opening the file is inside the timed loop, as it is for the library, and DGifSlurp then
    // decodes all the images in it.
    GifFileType *gif = DGifOpenFileName(g_still.c_str(), &err);
    if (!gif || DGifSlurp(gif) != GIF_OK) state.SkipWithError("giflib failed");
    DGifCloseFile(gif, &err);
  }
}

void BM_DecodeStill_Stb(benchmark::State &state) {
  for (auto _ : state) {
    int w, h, n;
    // stb delivers expanded colour pixels instead of palette indices, so its time includes that
    // conversion.
    stbi_uc *p = stbi_load(g_still.c_str(), &w, &h, &n, 0);
    if (!p) state.SkipWithError("stb failed");
    stbi_image_free(p);
  }
}

void BM_DecodeAnim_Tiv(benchmark::State &state) {
  for (auto _ : state) {
    int count = 0;
    MOXHANDLE head = TIVReadActiveGIFFile(g_anim.c_str(), &count);
    // The frame count is checked so that a decoder stopping early cannot pass for a fast one; the
    // giflib and stb versions make the same check.
    if (!head || count != kAnimFrames) state.SkipWithError("list failed");
    FreeGifHead(head);
  }
}

void BM_DecodeAnim_Giflib(benchmark::State &state) {
  for (auto _ : state) {
    int err = 0;
    GifFileType *gif = DGifOpenFileName(g_anim.c_str(), &err);
    if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount != kAnimFrames) state.SkipWithError("giflib failed");
    DGifCloseFile(gif, &err);
  }
}

void BM_DecodeAnim_Stb(benchmark::State &state) {
  for (auto _ : state) {
    // stb reads animations from memory only; the file read is counted.
    std::string bytes = ReadAll(g_anim);
    int *delays = nullptr, w, h, frames, n;
    stbi_uc *p = stbi_load_gif_from_memory(reinterpret_cast<const stbi_uc *>(bytes.data()),
                                           static_cast<int>(bytes.size()), &delays, &w, &h, &frames, &n, 0);
    if (!p || frames != kAnimFrames) state.SkipWithError("stb failed");
    // Pixels and delays are separate allocations by stb, and each needs its own release.
    stbi_image_free(p);
    stbi_image_free(delays);
  }
}

void BM_EncodeStill_Tiv(benchmark::State &state) {
  for (auto _ : state)
    if (TivDumpGifFile(g_output.c_str(), g_image, 0, 0, 0) != 0) state.SkipWithError("save failed");
}

void BM_EncodeStill_Giflib(benchmark::State &state) {
  for (auto _ : state) {
    int err = 0;
    GifFileType *gif = EGifOpenFileName(g_output.c_str(), false, &err);
    if (!gif) {
      state.SkipWithError("giflib open failed");
      // There is no handle to fill in after a failed open, so the loop must be left here.
      break;
    }
    gif->SWidth = kSide;
    gif->SHeight = kSide;
    gif->SColorResolution = 8;
    gif->SColorMap = GifMakeMapObject(256, g_palette.data());
    SavedImage img{};
    img.ImageDesc.Width = kSide;
    img.ImageDesc.Height = kSide;
    // The raster is borrowed from g_indices. GifMakeSavedImage copies it, and that copy is part of
    // giflib's measured time.
    img.RasterBits = g_indices.data();
    SavedImage *s = GifMakeSavedImage(gif, &img);
    if (!s || EGifSpew(gif) != GIF_OK) state.SkipWithError("giflib failed");
  }
}

// main looks results up by these function names written as strings, so a renamed benchmark must be
// renamed there too. Wall-clock time is used because file access is part of the work.
BENCHMARK(BM_DecodeStill_Tiv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStill_Giflib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStill_Stb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeAnim_Tiv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeAnim_Giflib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeAnim_Stb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeStill_Tiv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeStill_Giflib)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The benchmarks read the globals filled here, so this must succeed before any of them runs.
  if (!Prepare()) {
    std::fprintf(stderr, "cannot prepare the GIF test files\n");
    Cleanup();
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nGIF, ratios of time (ours / peer; below 1 means faster):\n");
  std::printf("  decode %dx%d (%zu bytes) / giflib DGifSlurp: %.2f  (goal < 1)\n", kSide, kSide, g_stillBytes.size(),
              reporter.Ratio("BM_DecodeStill_Tiv", "BM_DecodeStill_Giflib"));
  std::printf("  decode %dx%d / stb_image:                     %.2f\n", kSide, kSide,
              reporter.Ratio("BM_DecodeStill_Tiv", "BM_DecodeStill_Stb"));
  std::printf("  decode %d frames %dx%d (%zu bytes) / giflib:  %.2f  (goal < 1)\n", kAnimFrames, kAnimW, kAnimH,
              g_animBytes.size(), reporter.Ratio("BM_DecodeAnim_Tiv", "BM_DecodeAnim_Giflib"));
  std::printf("  decode %d frames / stb_image:                 %.2f\n", kAnimFrames,
              reporter.Ratio("BM_DecodeAnim_Tiv", "BM_DecodeAnim_Stb"));
  std::printf("  encode %dx%d / giflib EGifSpew:              %.2f  (goal < 1)\n", kSide, kSide,
              reporter.Ratio("BM_EncodeStill_Tiv", "BM_EncodeStill_Giflib"));
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
