// libFuzzer target for the raw-camera browse library component: each input
// is written to a file and run through every command a load uses (open,
// image information, stored-image count, information and decoding of every
// stored image, the full decode when small), then closed and terminated.
// The component's own sources are built into this target, LibRaw included
// as it is called there. The last input byte picks whether the full image
// is decoded, so one target reaches both sides.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "external/nef_blocks.h"

extern "C" int32_t NK_CALL Nkfl_Entry(uint32_t command, void *block);

namespace {

char g_path[] = "/tmp/fuzz_nkbrowse_XXXXXX";
int g_fd = -1;

int32_t NK_CALL Continue(uint32_t, uint32_t, uint32_t) { return 0; }

int32_t Decode(uint32_t command, uint32_t doc, uint32_t image, uint32_t w, uint32_t h, uint32_t bytes,
               uint32_t channels) {
  const uint64_t size = uint64_t(w) * h * bytes * channels;
  if (size == 0 || size > (64u << 20)) return -1;
  std::vector<uint8_t> buf(size);
  nk::DecodeBlock b{};
  b.size = sizeof b;
  b.document = doc;
  b.image = image;
  b.width = w;
  b.height = h;
  b.bufferSize = static_cast<uint32_t>(size);
  b.buffer = buf.data();
  b.abort = Continue;
  return Nkfl_Entry(command, &b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_fd < 0) {
    g_fd = ::mkstemp(g_path);
    if (g_fd < 0) std::abort();
    std::atexit([] { ::unlink(g_path); });
  }
  if (::ftruncate(g_fd, 0) != 0 || ::pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const bool full = size > 0 && (data[size - 1] & 1);

  nk::InitBlock init{};
  init.size = sizeof init;
  init.version = nk::kInterfaceVersion;
  if (Nkfl_Entry(nk::kInitialise, &init) != 0) std::abort();
  nk::OpenBlock open{};
  open.size = sizeof open;
  open.kind = nk::kSourceFileName;
  open.fileName = g_path;
  if (Nkfl_Entry(nk::kOpen, &open) == 0) {
    if (open.document == 0) __builtin_trap();
    nk::ImageInfoBlock info{};
    info.size = sizeof info;
    info.document = open.document;
    if (Nkfl_Entry(nk::kImageInfo, &info) != 0 || info.width == 0 || info.height == 0 || info.bytesPerSample != 2)
      __builtin_trap();
    nk::CountBlock count{};
    count.size = sizeof count;
    count.document = open.document;
    if (Nkfl_Entry(nk::kCountStoredImages, &count) != 0 || count.count == 0) __builtin_trap();
    for (uint32_t k = 1; k <= count.count; ++k) {
      nk::StoredInfoBlock s{};
      s.size = sizeof s;
      s.document = open.document;
      s.image = k;
      if (Nkfl_Entry(nk::kStoredImageInfo, &s) != 0 || s.width == 0 || s.height == 0) __builtin_trap();
      const uint32_t channels = s.colourModel == nk::kModelGrey ? 1 : 3;
      const bool last = k == count.count;
      if (!last || (full && uint64_t(s.width) * s.height <= (1u << 20)))
        Decode(nk::kDecodeStoredImage, open.document, k, s.width, s.height, s.bytesPerSample, channels);
    }
    nk::CloseBlock close{};
    close.size = sizeof close;
    close.document = open.document;
    if (Nkfl_Entry(nk::kClose, &close) != 0) __builtin_trap();
  }
  if (Nkfl_Entry(nk::kTerminate, nullptr) != 0) __builtin_trap();
  return 0;
}
