// libFuzzer target for the PCX reader, stream and memory forms. Both forms
// share one decoder and must give the same image and leave the stream in the
// same place; the result must hold its rows inside its block; no handle may
// be left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/pcx.h"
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
  // Keep single blocks within the fuzzer's memory limit; the reader itself
  // is bounded by the data present and the 2 GiB block limit.
  tiv_test::LimitAllocSize(64u << 20);
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size ? size : 1, "rb");
  if (!f) return 0;
  MOXHANDLE dib = size ? TivLoadPcx(f) : 0;
  const long streamEnd = std::ftell(f);
  fclose(f);
  tiv::ByteSource mem = tiv::ByteSource::FromMemory(data, size);
  MOXHANDLE fromMemory = tiv::LoadPcx(mem);
  if (!dib != !fromMemory) __builtin_trap();  // the forms disagree
  if (dib) {
    if (streamEnd != mem.Tell()) __builtin_trap();
    const size_t used = UsedBytes(dib);
    if (used != UsedBytes(fromMemory)) __builtin_trap();
    const void *a = MoxMemLock(dib), *b = MoxMemLock(fromMemory);
    if (std::memcmp(a, b, used) != 0) __builtin_trap();
    MoxMemUnlock(dib);
    MoxMemUnlock(fromMemory);
    MoxMemFree(dib);
    MoxMemFree(fromMemory);
  }
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
