// The KLF stream readers over arbitrary bytes: no crash, no leak, no read
// outside the input.
#include <cstdint>
#include <cstdio>

#include "core/internal.h"
#include "layers/layered.h"
#include "platform/memory.h"
#include "tiv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // An embedded run-length BMP of a few bytes may describe a huge area; cap
  // blocks so such layers fail as allocation failures instead of spending
  // the fuzzer's time and memory on gigabytes of zeros.
  tiv_test::LimitAllocSize(64u << 20);
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  const long before = tiv_test::LiveHandles();
  MOXHANDLE record = TivLoadKlfAsImage(f);
  if (record) tiv::DestroyLayeredImage(record);
  // The flat reader composites the whole canvas; keep that to canvases a
  // small input can sensibly describe so the fuzzer explores parsing rather
  // than allocating.
  if (size >= 16) {
    const int64_t w = static_cast<int32_t>(tiv::Le32(data + 8)), h = static_cast<int32_t>(tiv::Le32(data + 12));
    if (w > 0 && h > 0 && w * h <= (int64_t{1} << 20)) {
      std::rewind(f);
      MOXHANDLE flat = TivLoadKlf(f);
      if (flat) MoxMemFree(flat);
    }
  }
  std::fclose(f);
  if (tiv_test::LiveHandles() != before) __builtin_trap();
  return 0;
}
