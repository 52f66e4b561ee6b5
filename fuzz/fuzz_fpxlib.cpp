// libFuzzer target for the FlashPix toolkit component's reader: each input
// is written to a file, opened, and read row by row at full resolution into
// a buffer of the size the open reported (at most 16 MiB), then closed. The
// component's own source is built into this target.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "external/fpx_toolkit.h"

extern "C" {
int32_t FPX_InitSystem();
int32_t FPX_SetToolkitMemoryLimit(size_t *limit);
int32_t FPX_OpenImageByFilename(const char *, const char *, uint32_t *, uint32_t *, uint32_t *, uint32_t *,
                                FpxColorSpace *, FpxImage **);
int32_t FPX_ReadImageRectangle(FpxImage *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const FpxImageDesc *);
int32_t FPX_CloseImage(FpxImage *);
}

namespace {
char g_path[] = "/tmp/fuzz_fpxlib_XXXXXX";
int g_fd = -1;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_fd < 0) {
    g_fd = ::mkstemp(g_path);
    if (g_fd < 0) std::abort();
    std::atexit([] { ::unlink(g_path); });
    FPX_InitSystem();
    size_t limit = 20000000;
    FPX_SetToolkitMemoryLimit(&limit);
  }
  if (::ftruncate(g_fd, 0) != 0 || ::pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  uint32_t w = 0, h = 0, tw = 0, th = 0;
  FpxColorSpace space{};
  FpxImage *image = nullptr;
  if (FPX_OpenImageByFilename(g_path, nullptr, &w, &h, &tw, &th, &space, &image) != 0) return 0;
  if (!image || w == 0 || h == 0 || space.numberOfComponents < 1 || space.numberOfComponents > 4) __builtin_trap();
  const uint32_t n = space.numberOfComponents;
  if (uint64_t(w) * n <= (16u << 20) / 64) {
    std::vector<uint8_t> row(size_t(w) * n);
    FpxImageDesc desc{};
    desc.numberOfComponents = n;
    for (uint32_t c = 0; c < n; ++c)
      desc.components[c] = {space.components[c].colorType, kFpxUnsigned8, 1, 1, static_cast<int32_t>(n),
                            static_cast<int32_t>(n * w), row.data() + c};
    for (uint32_t y = 0; y < h && y < 4096; ++y)
      if (FPX_ReadImageRectangle(image, 0, y, w - 1, y, kFpxFullResolution, &desc) != 0) break;
  }
  if (FPX_CloseImage(image) != 0) __builtin_trap();
  return 0;
}
