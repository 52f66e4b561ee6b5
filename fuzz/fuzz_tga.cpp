// libFuzzer target for the Targa reader, stream and memory forms. Both forms
// share one decoder and must give the same image; the result must hold its
// header, table and rows inside its block; no handle may be left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/tga.h"
#include "core/bytesource.h"
#include "core/internal.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

size_t UsedBytes(MOXHANDLE dib) {
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  uint64_t rowSize = 0, imageSize = 0;
  if (!bi || !tiv::DibImageSize(bi->biWidth, bi->biHeight, bi->biBitCount, rowSize, imageSize) ||
      40 + 4 * static_cast<uint64_t>(bi->biClrUsed) + imageSize > MoxMemSize(dib) || bi->biCompression != 0)
    __builtin_trap();
  const size_t used = static_cast<size_t>(40 + 4 * static_cast<uint64_t>(bi->biClrUsed) + imageSize);
  MoxMemUnlock(dib);
  return used;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Run-length data may legitimately describe a large area from few bytes;
  // keep the fuzzer within its memory limit.
  tiv_test::LimitAllocSize(64u << 20);
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  MOXHANDLE dib = TivLoadTga(f);
  fclose(f);
  tiv::ByteSource mem = tiv::ByteSource::FromMemory(data, size);
  MOXHANDLE fromMemory = tiv::LoadTga(mem);
  if (!dib != !fromMemory) __builtin_trap();  // the forms disagree
  if (dib) {
    const size_t used = UsedBytes(dib);
    if (used != UsedBytes(fromMemory)) __builtin_trap();
    const void *a = MoxMemLock(dib), *b = MoxMemLock(fromMemory);
    if (std::memcmp(a, b, used) != 0) __builtin_trap();
    MoxMemUnlock(dib);
    MoxMemUnlock(fromMemory);
    // What was read must also be writable, both ways.
    for (int compress = 0; compress < 2; ++compress) {
      FILE *out = std::tmpfile();
      if (out) {
        if (TivDumpTga(out, dib, compress) != 0) __builtin_trap();
        std::fclose(out);
      }
    }
    MoxMemFree(dib);
    MoxMemFree(fromMemory);
  }
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
