// Process-wide settings, callbacks, the last error and the fixed format lists.
#include <atomic>
#include <cstring>

#include "core/internal.h"

namespace {

void TIV_CALL NoProgress(int, int) {}
int TIV_CALL NoAbort(int) { return 0; }

// Settings and callbacks are process-wide: any thread may set them and
// every thread sees the latest value (each is read once per use). The last
// error belongs to the thread, as the platform's own last-error value does,
// so one thread's failure never shows in another thread's answer.
constexpr auto kRelaxed = std::memory_order_relaxed;
std::atomic<int> g_jpegQuality{90};
std::atomic<int> g_compressMode{0};
std::atomic<int> g_pcdData[3] = {0, 2, 0};
std::atomic<TivProgressFunc> g_progress{NoProgress};
std::atomic<TivAbortFunc> g_abort{NoAbort};
thread_local int t_lastError = 0;
constexpr int kProgressStart = 0;
constexpr int kProgressEnd = 100;

const char kOpenList[] = "FPX|TGA|KLF|BMP|JPG|GIF|PCX|PSD|PNG|TIF|PCD|EPS||";
const char kSaveList[] = "BMP|TGA|KLF|FPX|JPG|GIF|PCX|PNG|TIF|EPS||";
static_assert(sizeof(kOpenList) == 50 && sizeof(kSaveList) == 42);

}  // namespace

namespace tiv {

void ReportProgress(int percent, int flag) {
  g_progress.load(kRelaxed)(kProgressStart + (kProgressEnd - kProgressStart) * percent / 100, flag);
}

int AskAbort() { return g_abort.load(kRelaxed)(1); }

void SetOutOfMemory() { t_lastError = TIV_ERR_MEMORY; }

}  // namespace tiv

extern "C" {

TIV_API int TIV_CALL ImgSetJpgQuality(int quality) {
  const int stored = (quality >= 1 && quality <= 100) ? quality : 90;
  g_jpegQuality.store(stored, kRelaxed);
  return stored;
}
TIV_API int TIV_CALL ImgGetJpgQuality(void) { return g_jpegQuality.load(kRelaxed); }

TIV_API int TIV_CALL ImgSetCompressMode(int mode) {
  g_compressMode.store(mode, kRelaxed);
  return mode;
}
TIV_API int TIV_CALL ImgGetCompressMode(void) { return g_compressMode.load(kRelaxed); }

TIV_API int TIV_CALL ImgSetPCDData(int a, int b, int c) {
  g_pcdData[0].store(a, kRelaxed);
  g_pcdData[1].store(b, kRelaxed);
  g_pcdData[2].store(c, kRelaxed);
  return a;
}

TIV_API void TIV_CALL ImgGetPCDData(int *a, int *b, int *c) {
  if (!a || !b || !c) return;
  *a = g_pcdData[0].load(kRelaxed);
  *b = g_pcdData[1].load(kRelaxed);
  *c = g_pcdData[2].load(kRelaxed);
}

TIV_API TivProgressFunc TIV_CALL SetProgressFunc(TivProgressFunc func) {
  return g_progress.exchange(func);
}

TIV_API TivAbortFunc TIV_CALL SetAbortFunc(TivAbortFunc func) {
  return g_abort.exchange(func);
}

TIV_API void TIV_CALL TivSetLastError(int value) { t_lastError = value; }
TIV_API int TIV_CALL TivGetLastError(void) { return t_lastError; }

TIV_API int TIV_CALL ImgGetSupportOpenFileList(char *buffer) {
  if (!buffer) return -1;
  std::memcpy(buffer, kOpenList, sizeof(kOpenList));
  return 12;
}

TIV_API int TIV_CALL ImgGetSupportSaveFileList(char *buffer) {
  if (!buffer) return -1;
  std::memcpy(buffer, kSaveList, sizeof(kSaveList));
  return 10;
}

}  // extern "C"
