// The KLF stream readers over arbitrary bytes: no crash, no leak, no read
// outside the input; a record's box flattening must equal its whole
// flattening reduced.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/internal.h"
#include "layers/layered.h"
#include "pixel/scale.h"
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
  if (record) {
    int w = 0, h = 0;
    if (const LayeredImage *r = static_cast<const LayeredImage *>(MoxMemLock(record))) {
      w = r->width;
      h = r->height;
      MoxMemUnlock(record);
    }
    if (w > 0 && h > 0 && int64_t{w} * h <= (int64_t{1} << 20)) {
      const int box = 1 + static_cast<int>(data[size - 1] % 50);
      MOXHANDLE sampled = tiv::FlattenOnColourToBox(record, 0xFFFFFF, box, box);
      MOXHANDLE whole = tiv::FlattenOnColour(record, 0xFFFFFF);
      MOXHANDLE reduced = whole ? tiv::ScaleToBox(whole, box, box) : 0;
      if (sampled && reduced) {
        if (MoxMemSize(sampled) != MoxMemSize(reduced)) __builtin_trap();
        const bool same = std::memcmp(MoxMemLock(sampled), MoxMemLock(reduced), MoxMemSize(reduced)) == 0;
        MoxMemUnlock(sampled);
        MoxMemUnlock(reduced);
        if (!same) __builtin_trap();  // the box differs from the reduced flattening
      }
      if (static_cast<bool>(sampled) != static_cast<bool>(reduced) && whole) __builtin_trap();
      for (MOXHANDLE hd : {sampled, reduced, whole})
        if (hd) MoxMemFree(hd);
    }
    tiv::DestroyLayeredImage(record);
  }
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
