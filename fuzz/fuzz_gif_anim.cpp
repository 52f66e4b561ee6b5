// The animation reader: every frame into a node list, then the list freed.
// Works on a file (the reader takes a name), made once per process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/memory.h"
#include "tiv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char path[] = "/tmp/fuzz_gif_anim.XXXXXX";
  static int fd = [] {
    int f = mkstemp(path);
    if (f >= 0) std::atexit([] { unlink(path); });
    return f;
  }();
  if (fd < 0) return 0;
  // Frames of up to 65535 x 65535 cost a few bytes to claim; cap blocks so
  // the fuzzer spends its time parsing, not clearing gigabytes.
  tiv_test::LimitAllocSize(256u << 20);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const long live = tiv_test::LiveHandles();
  int count = -1;
  MOXHANDLE head = TIVReadActiveGIFFile(path, &count);
  if (head) {
    int n = 0;
    for (MOXHANDLE h = head; h; ++n) {
      auto *node = static_cast<GifFrameNode *>(MoxMemLock(h));
      if (!node || !node->image) std::abort();
      MOXHANDLE next = node->next;
      MoxMemUnlock(h);
      h = next;
    }
    if (n != count) std::abort();  // the count disagrees with the list
  }
  FreeGifHead(head);
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
