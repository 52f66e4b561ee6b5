// libFuzzer target for the BMP reader, stream and memory forms. The last two
// bytes of the input pick the box (0 = full size), so one target reaches the
// full, the sampling and the run-length paths; the rest is the file. Both
// forms share one decoder and must give the same image; no handle may be
// left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/bmp.h"
#include "core/bytesource.h"
#include "core/internal.h"
#include "dib_checks.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int boxWidth = data[size - 2] % 64;
  const int boxHeight = data[size - 1] % 64;
  size -= 2;
  // A small RLE file may legitimately describe a huge area; keep the fuzzer
  // within its memory limit by skipping such claims (the reader itself is
  // bounded by the 2 GiB block limit).
  if (size >= 26) {
    const uint32_t info = tiv::Le32(data + 14);
    int64_t w, h;
    if (info == 12) {
      w = tiv::Le16(data + 18), h = tiv::Le16(data + 20);
    } else {
      w = static_cast<int32_t>(tiv::Le32(data + 18)), h = static_cast<int32_t>(tiv::Le32(data + 22));
    }
    if (w < 0) w = -w;
    if (h < 0) h = -h;
    if (w * h > (int64_t{1} << 24)) return 0;
  }
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  MOXHANDLE dib = TivLoadBmpThumbnail(f, boxWidth, boxHeight);
  fclose(f);
  tiv::ByteSource mem = tiv::ByteSource::FromMemory(data, size);
  MOXHANDLE fromMemory = tiv::LoadBmp(mem, boxWidth, boxHeight);
  if (!dib != !fromMemory) __builtin_trap();  // the forms disagree
  if (dib) {
    // The same image in blocks of the same size.
    if (MoxMemSize(dib) != MoxMemSize(fromMemory) || !fuzz_checks::SameDib(dib, fromMemory)) __builtin_trap();
    MoxMemFree(dib);
    MoxMemFree(fromMemory);
  }
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
