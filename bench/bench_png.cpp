// PNG decoding and encoding of a 4000x3000 RGB image: ours against libpng
// used directly (same transformations, compression level and filters),
// libspng and stb_image, with a memcpy of the decoded bytes as the floor.
#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/internal.h"
#include "tiv.h"

namespace {

// Times PNG readers and writers on one synthetic picture and prints each time as a ratio to
// libpng's. The pixels, the DIB and the encoded file are each built once, on first use, in
// function-local statics that the benchmark functions share. Decoders all read the same in-memory
// file, so a change in the project's writer also changes what every decoder is given. main builds
// these inputs before running anything, so their cost stays out of the timings, then looks results
// up by registered name.
constexpr int kWidth = 4000, kHeight = 3000;
constexpr size_t kRgbBytes = size_t(kWidth) * kHeight * 3;

// A photo-like test image: smooth gradients with some noise, top row first, BGR.
const std::vector<uint8_t> &SourceBgr() {
  // Built on the first call and kept until exit, so the row pointers taken from it elsewhere stay
  // valid.
  static std::vector<uint8_t> img = [] {
    std::vector<uint8_t> v(kRgbBytes);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // The fixed start value and wrapping unsigned arithmetic give the same pixels on every
        // run. It advances once per pixel, so the three channels share one noise value.
        seed = seed * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, so the noise runs from -8 to 7.
        int n = int(seed >> 28) - 8;
        uint8_t *p = &v[(size_t(y) * kWidth + x) * 3];
        p[0] = uint8_t(std::clamp((x * 255 / kWidth + n), 0, 255));
        p[1] = uint8_t(std::clamp(((x + y) * 255 / (kWidth + kHeight) + n), 0, 255));
        // Vertical ramp plus 20 in every second band of 50 columns: x = 49 gives 49 / 50 % 2 = 0,
        // x = 50 gives 1. The clamp stops sums outside 0 to 255 from wrapping in the byte.
        p[2] = uint8_t(std::clamp((y * 255 / kHeight + (x / 50 % 2) * 20 + n), 0, 255));
      }
    return v;
  }();
  return img;
}

MOXHANDLE SourceDib() {
  static MOXHANDLE dib = bench::DibFromBgr(SourceBgr().data(), kWidth, kHeight, 0);
  return dib;
}

// The encoded file our writer makes (non-interlaced, all filters): the decode input.
const std::string &EncodedPng() {
  static std::string png = [] {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    TivDumpPng(f, SourceDib(), 0, 5);
    // The stream must be closed before buf and size are read, because open_memstream only settles
    // them on a flush or close.
    fclose(f);
    // The explicit length matters: PNG data contains zero bytes, which would cut off a C-string
    // copy.
    std::string s(buf, size);
    free(buf);
    return s;
  }();
  return png;
}

// A libpng error handler must not return, so this jumps to the caller's setjmp, which then yields
// 1 and takes the failure branch. Warnings do return, and the work goes on.
void Quiet(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void QuietWarning(png_structp, png_const_charp) {}

// ---- decoding ----

void DecodeTiv(benchmark::State &state) {
  const std::string &png = EncodedPng();
  for (auto _ : state) {
    // The cast only satisfies fmemopen's signature; mode "rb" never writes to the shared string. A
    // new stream per iteration starts at offset 0 again.
    FILE *f = fmemopen(const_cast<char *>(png.data()), png.size(), "rb");
    MOXHANDLE h = TivLoadPng(f);
    fclose(f);
    if (!h) state.SkipWithError("load failed");
    MoxMemFree(h);
  }
}

// libpng with the transformations our reader asks for, into a row set.
bool LibpngDecode(FILE *f, std::vector<uint8_t> &pixels, std::vector<png_bytep> &rows) {
  // The buffers belong to the caller, so a jump out of libpng skips no vector destructor here. png
  // and info are not changed after setjmp, which keeps their values defined on the error path.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Quiet, QuietWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  png_set_bgr(png);
  // The product 2.2 * 0.45455 is about 1.00001, close enough to 1 for libpng to leave the samples
  // uncorrected.
  png_set_gamma(png, 2.2, 0.45455);
  png_set_interlace_handling(png);
  // Has to follow the transformation requests and precede the row size query, so that the size
  // describes the transformed rows.
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // For the test image this is 12000 * 3000 = 36,000,000 bytes. Resizing must come before the row
  // pointers are taken, since it can move the storage.
  pixels.resize(rowBytes * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = &pixels[y * rowBytes];
  png_read_image(png, rows.data());
  // Reads on through the chunks after the pixel data to the end of the file.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void DecodeLibpng(benchmark::State &state) {
  const std::string &png = EncodedPng();
  for (auto _ : state) {
    // Declared inside the loop so that each iteration pays for its own output memory, as the other
    // decoders do.
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    FILE *f = fmemopen(const_cast<char *>(png.data()), png.size(), "rb");
    if (!LibpngDecode(f, pixels, rows)) state.SkipWithError("libpng failed");
    fclose(f);
    benchmark::DoNotOptimize(pixels.data());
  }
}

void DecodeSpng(benchmark::State &state) {
  const std::string &png = EncodedPng();
  for (auto _ : state) {
    spng_ctx *ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    size_t size = 0;
    // Needs the buffer set first, because the size comes from the image header.
    spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size);
    std::vector<uint8_t> out(size);
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGB8, 0) != 0) state.SkipWithError("spng failed");
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
}

void DecodeStb(benchmark::State &state) {
  const std::string &png = EncodedPng();
  for (auto _ : state) {
    int w, h, n;
    // The final 3 requests three channels whatever the file holds; n receives the file's own
    // count.
    unsigned char *p = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(png.data()), int(png.size()), &w, &h, &n, 3);
    if (!p) state.SkipWithError("stb failed");
    stbi_image_free(p);
  }
}

void DecodeMemcpy(benchmark::State &state) { bench::MemcpyFloor(state, kRgbBytes); }

// ---- encoding (to /dev/null: the compressor is measured, not the disk) ----

void EncodeTiv(benchmark::State &state) {
  // The two arguments come from the Args pairs given at registration in main.
  const int interlace = int(state.range(0)), filter = int(state.range(1));
  MOXHANDLE dib = SourceDib();
  for (auto _ : state) {
    FILE *f = fopen("/dev/null", "wb");
    if (TivDumpPng(f, dib, interlace, filter) != 0) state.SkipWithError("save failed");
    fclose(f);
  }
}

// libpng with our writer's settings, from the top-down BGR rows.
void EncodeLibpng(benchmark::State &state) {
  const int interlace = int(state.range(0));
  // Only filter 0 is told apart; any other value, such as the registered 5, enables all filters
  // and lets libpng choose per row.
  const bool unfiltered = state.range(1) == 0;
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) rows[y] = const_cast<png_bytep>(&SourceBgr()[size_t(y) * kWidth * 3]);
  for (auto _ : state) {
    FILE *f = fopen("/dev/null", "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Quiet, QuietWarning);
    png_infop info = png_create_info_struct(png);
    // Set again for each new write struct. Both branches fall through to the same cleanup, so a
    // failed iteration still releases the struct and the file.
    if (setjmp(png_jmpbuf(png))) {
      state.SkipWithError("libpng failed");
    } else {
      png_init_io(png, f);
      // The interlace argument passes straight through: libpng's constants are 0 for none and 1
      // for Adam7.
      png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                   PNG_FILTER_TYPE_DEFAULT);
      png_set_pHYs(png, info, 0, 0, PNG_RESOLUTION_METER);
      png_write_info(png, info);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, unfiltered ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
      // Swaps the channels in libpng's own row copy, so the shared source stays BGR for the next
      // iteration.
      png_set_bgr(png);
      png_write_image(png, rows.data());
      png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    fclose(f);
  }
}

// libspng at zlib level 6 with its adaptive filter choice (RGB input).
void EncodeSpng(benchmark::State &state) {
  std::vector<uint8_t> rgb(SourceBgr());
  // Swapped once outside the timed loop, on a private copy, because this encoder is given RGB.
  for (size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  for (auto _ : state) {
    FILE *f = fopen("/dev/null", "wb");
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    // Zeroing leaves the interlace method at 0, so this is comparable with the non-interlaced runs
    // only.
    spng_ihdr ihdr = {};
    ihdr.width = kWidth;
    ihdr.height = kHeight;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
    // SPNG_FMT_PNG says the input already has the layout declared in the header; finalizing also
    // writes the end chunk.
    if (spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
      state.SkipWithError("spng failed");
    spng_ctx_free(ctx);
    fclose(f);
  }
}

void Discard(void *, void *, int) {}

// stb_image_write at its level 6; its own deflate, output discarded.
void EncodeStb(benchmark::State &state) {
  std::vector<uint8_t> rgb(SourceBgr());
  for (size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  // A global of stb_image_write, so it is set once here rather than passed with each call.
  stbi_write_png_compression_level = 6;
  for (auto _ : state) {
    if (!stbi_write_png_to_func(Discard, nullptr, kWidth, kHeight, 3, rgb.data(), kWidth * 3))
      state.SkipWithError("stb failed");
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("decode/tiv", DecodeTiv)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("decode/libpng", DecodeLibpng)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("decode/spng", DecodeSpng)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("decode/stb", DecodeStb)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("decode/memcpy", DecodeMemcpy)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  // (interlace, filter): all filters as a plain file; Adam7 with filter None as the save dispatch writes.
  benchmark::RegisterBenchmark("encode/tiv", EncodeTiv)->Args({0, 5})->Args({1, 0})->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  // Each Args pair becomes part of the name, as in "encode/libpng/0/5", and the ratio lookups
  // below depend on that spelling.
  benchmark::RegisterBenchmark("encode/libpng", EncodeLibpng)->Args({0, 5})->Args({1, 0})->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("encode/spng", EncodeSpng)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("encode/stb", EncodeStb)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  SourceDib();
  std::printf("test image %dx%d RGB, encoded %zu bytes\n", kWidth, kHeight, EncodedPng().size());
  // CPU time: every candidate is single-threaded and waits on no device.
  bench::RatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string &a, const std::string &b) {
    // A ratio of 0 prints nothing, so a line without a usable result is left out.
    if (const double r = reporter.Ratio(a, b)) std::printf("  %-34s %.3f\n", (a + " / " + b).c_str(), r);
  };
  std::printf("\nratios (time / time of libpng used directly; goal for tiv <= 1.10):\n");
  ratio("decode/tiv", "decode/libpng");
  ratio("decode/spng", "decode/libpng");
  ratio("decode/stb", "decode/libpng");
  ratio("decode/memcpy", "decode/libpng");
  ratio("encode/tiv/0/5", "encode/libpng/0/5");
  ratio("encode/tiv/1/0", "encode/libpng/1/0");
  // These two encoders run without arguments and write non-interlaced files, hence the 0/5 libpng
  // run as their base.
  ratio("encode/spng", "encode/libpng/0/5");
  ratio("encode/stb", "encode/libpng/0/5");
  benchmark::Shutdown();
  return 0;
}
