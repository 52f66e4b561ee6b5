// libFuzzer target for the WBMP reader, stream and memory forms. Both forms
// share one decoder and must give the same image; the result must hold its
// rows inside its block and only the values 0 and 255; no handle may be left
// behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/wbmp.h"
#include "core/bytesource.h"
#include "core/internal.h"
#include "dib_checks.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

// Header, grey table and rows inside the block, pixels black or white.
void CheckDib(MOXHANDLE dib) {
  fuzz_checks::CheckedDibBytes(dib);
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  uint64_t rowSize = 0, imageSize = 0;
  if (!bi || bi->biBitCount != 8 || bi->biClrUsed != 256 ||
      !tiv::DibImageSize(bi->biWidth, bi->biHeight, 8, rowSize, imageSize))
    __builtin_trap();
  const uint8_t *px = tiv::DibPixels(bi);
  for (int32_t y = 0; y < bi->biHeight; ++y)
    for (int32_t x = 0; x < bi->biWidth; ++x) {
      const uint8_t v = px[static_cast<size_t>(y) * rowSize + x];
      if (v != 0 && v != 255) __builtin_trap();
    }
  MoxMemUnlock(dib);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The reader refuses sides whose rows the input cannot hold, so images stay
  // about eight times the input; the cap keeps a stray path within limits.
  tiv_test::LimitAllocSize(64u << 20);
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size ? size : 1, "rb");
  if (!f) return 0;
  MOXHANDLE dib = 0;
  if (size) {
    tiv::ByteSource stream = tiv::ByteSource::FromFile(f);
    dib = tiv::LoadWbmp(stream);
  }
  fclose(f);
  tiv::ByteSource mem = tiv::ByteSource::FromMemory(data, size);
  MOXHANDLE fromMemory = tiv::LoadWbmp(mem);
  if (!dib != !fromMemory) __builtin_trap();  // the forms disagree
  if (dib) {
    CheckDib(dib);
    // The same image in blocks of the same size.
    if (MoxMemSize(dib) != MoxMemSize(fromMemory) || !fuzz_checks::SameDib(dib, fromMemory)) __builtin_trap();
    MoxMemFree(dib);
    MoxMemFree(fromMemory);
  }
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
