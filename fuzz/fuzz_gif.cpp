// Frame readers: one frame as a palette image and on its logical screen,
// and the first frame sampled into a box while it is decoded, which must
// equal the loaded frame reduced (when both are made). The last input byte
// picks the frame number (1 to 4) and the box; every handle made must be
// freed again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codecs/gif.h"
#include "pixel/scale.h"
#include "platform/memory.h"
#include "tiv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int frame = 1 + data[size - 1] % 4;
  // Frames of up to 65535 x 65535 cost a few bytes to claim; cap blocks so
  // the fuzzer spends its time parsing, not clearing gigabytes.
  tiv_test::LimitAllocSize(256u << 20);
  const long live = tiv_test::LiveHandles();
  // The logical-screen form makes a 24-bit canvas of the screen's size;
  // huge screens only measure the fuzzer's memory limit.
  const uint32_t screen = size >= 10 ? (data[6] | data[7] << 8) * static_cast<uint32_t>(data[8] | data[9] << 8) : 0;
  for (int onScreen = 0; onScreen < (screen <= (1u << 24) ? 2 : 1); ++onScreen) {
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size - 1, "rb");
    if (!f) return 0;
    MOXHANDLE h = onScreen ? TivLoadGifG(f, frame) : TivLoadGif(f, frame);
    fclose(f);
    if (h) MoxMemFree(h);
  }
  {
    const int box = 1 + data[size - 1] % 97;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size - 1, "rb");
    if (!f) return 0;
    MOXHANDLE sampled = tiv::LoadGifSampled(f, box, box * 3 / 4);
    rewind(f);
    MOXHANDLE frame = TivLoadGif(f, 1);
    fclose(f);
    MOXHANDLE reduced = frame ? tiv::ScaleToBox(frame, box, box * 3 / 4) : 0;
    if (sampled && reduced) {
      if (MoxMemSize(sampled) != MoxMemSize(reduced)) std::abort();
      const bool same = std::memcmp(MoxMemLock(sampled), MoxMemLock(reduced), MoxMemSize(reduced)) == 0;
      MoxMemUnlock(sampled);
      MoxMemUnlock(reduced);
      if (!same) std::abort();  // the sampled box differs from the reduced frame
    }
    for (MOXHANDLE h : {sampled, reduced, frame})
      if (h) MoxMemFree(h);
  }
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
