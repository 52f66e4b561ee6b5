// The JPEG readers over arbitrary bytes: no crash, no leak, no message.
// The last four bytes choose the entry point and its box, crop or stop row,
// so one target reaches the stream, file, crop, marker and encoder paths.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {

int g_stopRow = -1;
int TIV_CALL StopAt(TivBitmapInfoHeader *, int row, uint32_t) { return row != g_stopRow; }

const char *ScratchFile() {
  static char path[64] = "";
  if (!path[0]) {
    std::strcpy(path, "/tmp/fuzz_jpeg.XXXXXX");
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { std::remove(path); });
  }
  return path;
}

int64_t Pixels(MOXHANDLE dib) {
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  const int64_t n = static_cast<int64_t>(bi->biWidth) * bi->biHeight;
  MoxMemUnlock(dib);
  return n;
}

void Release(MOXHANDLE dib) {
  if (dib) MoxMemFree(dib);
}

// Re-encodes a decoded image; our own output must load again.
void RoundTrip(MOXHANDLE dib, int mode) {
  FILE *f = std::tmpfile();
  if (!f) return;
  if (TivDumpJpg(f, dib, 50, mode) != 0) __builtin_trap();
  std::rewind(f);
  MOXHANDLE again = TivLoadJpgThumbnail(f, 0, 0);
  if (!again) __builtin_trap();
  Release(again);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const uint8_t *tail = data + size - 4;
  size -= 4;
  const int op = tail[0] % 5, a = tail[1], b = tail[2], c = tail[3];

  const char *path = ScratchFile();
  FILE *out = std::fopen(path, "wb");
  if (!out) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  // Keep the pixel count (and libjpeg's whole-image buffers) small. The
  // size probe stores nothing when the file lacks the JPEG start it looks
  // for, yet libjpeg may still read the stream, so the blocks are capped too.
  int w = 0, h = 0;
  if (GetJpgSize(path, &w, &h) == 0 && static_cast<int64_t>(w) * h > (1 << 22)) return 0;
  tiv_test::LimitAllocSize(3u << 22);

  const long before = tiv_test::LiveHandles();
  switch (op) {
    case 0: {  // stream form with a box and a row callback
      FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
      if (!f) return 0;
      g_stopRow = (c & 0x80) ? c & 0x7F : -1;
      MOXHANDLE dib = TivLoadJpgThumbnailEx(f, a, b, StopAt, 0);
      std::fclose(f);
      if (dib && Pixels(dib) <= (1 << 16)) RoundTrip(dib, c & 1);
      Release(dib);
      break;
    }
    case 1:
      Release(TivLoadJpgFileThumbnail(path, a * 4, b * 4));
      break;
    case 2:
      Release(TivLoadJpgFileCrop(path, a - 32, b - 32, c, (a ^ c) + 1));
      break;
    case 3: {
      char buffer[256];
      TivReadOwnInfoFromJpgHeader(path, nullptr, 0);
      TivReadOwnInfoFromJpgHeader(path, buffer, c);
      break;
    }
    case 4: {
      // The rewrite must read back exactly what was written.
      if (TivWriteOwnInfoToJpgHeader(path, tail, 3) == 1) {
        uint8_t back[4] = {0};
        if (TivReadOwnInfoFromJpgHeader(path, back, 4) != 3 || std::memcmp(back, tail, 3) != 0) __builtin_trap();
      }
      break;
    }
  }
  if (tiv_test::LiveHandles() != before) __builtin_trap();
  return 0;
}
