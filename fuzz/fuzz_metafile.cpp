// libFuzzer target for WMF and EMF: the file loaders (drawing, mask, WMF at
// its own size and as a thumbnail) through a temporary file, and the player
// on the bytes in memory, as an enhanced metafile or as a Windows one. Every
// result must be a well-formed DIB inside its block; no handle, GDI object
// or metafile may be left behind.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "dib_checks.h"
#include "metafile/metafile.h"
#include "platform/gdi.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

void CheckAndFree(MOXHANDLE dib) {
  if (!dib) return;
  fuzz_checks::CheckedDibBytes(dib);
  MoxMemFree(dib);
}

// Plays `mf` into a small DIB section, record by record and whole.
void PlayInMemory(win::HENHMETAFILE mf) {
  using namespace win;
  if (!mf) return;
  const HDC screen = GetDC(0);
  const HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = 48;
  bi.bmiHeader.biHeight = 32;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void *bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, 0, 0);
  if (dc && bitmap) {
    const HGDIOBJ old = SelectObject(dc, bitmap);
    const RECT rect{0, 0, 48, 32};
    PlayEnhMetaFile(dc, mf, &rect);
    EnumEnhMetaFile(
        dc, mf,
        [](HDC d, HANDLETABLE *table, const ENHMETARECORD *record, int handles, intptr_t) {
          PlayEnhMetaFileRecord(d, table, record, static_cast<unsigned>(handles));
          return 1;
        },
        0, &rect);
    SelectObject(dc, old);
  }
  if (bitmap) DeleteObject(bitmap);
  if (dc) DeleteDC(dc);
  ReleaseDC(0, screen);
  tiv_metafile::PlaybackReport report;
  tiv_metafile::GetPlaybackReport(mf, &report);
  tiv_metafile::DescribeReport(report);
  DeleteEnhMetaFile(mf);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  // A frame of millions of pixels is allowed by the format; keep each run
  // small and within the fuzzer's memory limit.
  tiv_test::LimitAllocSize(16u << 20);
  tiv_platform::LimitBitmapBytes(4u << 20);
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  const long gdi = tiv_platform::LiveGdiObjects();
  const long metafiles = tiv_metafile::LiveMetafiles();

  PlayInMemory(win::SetEnhMetaFileBits(static_cast<uint32_t>(size), data));
  const size_t skip = size >= 22 && std::memcmp(data, "\xD7\xCD\xC6\x9A", 4) == 0 ? 22 : 0;
  PlayInMemory(win::SetWinMetaFileBits(static_cast<uint32_t>(size - skip), data + skip, 0, nullptr));

  char name[] = "/tmp/fuzz_metafile_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    CheckAndFree(TivLoadEMFfile(name));
    CheckAndFree(TivLoadEMFfileMask(name));
    CheckAndFree(TivLoadWMFfile(name));
    CheckAndFree(TivLoadWMFfileThumbnail(name, 40, 30));
  }
  unlink(name);

  if (tiv_test::LiveHandles() != live) std::abort();                 // a handle leaked
  if (tiv_platform::LiveGdiObjects() != gdi) std::abort();           // a GDI object leaked
  if (tiv_metafile::LiveMetafiles() != metafiles) std::abort();      // a metafile leaked
  return 0;
}
