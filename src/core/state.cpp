// Process-wide settings, callbacks, the last error and the fixed format lists.
#include <cstring>

#include "core/internal.h"

namespace {

void TIV_CALL NoProgress(int, int) {}
int TIV_CALL NoAbort(int) { return 0; }

int g_jpegQuality = 90;
int g_compressMode = 0;
int g_pcdData[3] = {0, 2, 0};
TivProgressFunc g_progress = NoProgress;
TivAbortFunc g_abort = NoAbort;
int g_lastError = 0;
constexpr int kProgressStart = 0;
constexpr int kProgressEnd = 100;

const char kOpenList[] = "FPX|TGA|KLF|BMP|JPG|GIF|PCX|PSD|PNG|TIF|PCD|EPS||";
const char kSaveList[] = "BMP|TGA|KLF|FPX|JPG|GIF|PCX|PNG|TIF|EPS||";
static_assert(sizeof(kOpenList) == 50 && sizeof(kSaveList) == 42);

}  // namespace

namespace tiv {

void ReportProgress(int percent, int flag) {
  g_progress(kProgressStart + (kProgressEnd - kProgressStart) * percent / 100, flag);
}

int AskAbort() { return g_abort(1); }

void SetOutOfMemory() { g_lastError = TIV_ERR_MEMORY; }

}  // namespace tiv

extern "C" {

TIV_API int TIV_CALL ImgSetJpgQuality(int quality) {
  g_jpegQuality = (quality >= 1 && quality <= 100) ? quality : 90;
  return g_jpegQuality;
}
TIV_API int TIV_CALL ImgGetJpgQuality(void) { return g_jpegQuality; }

TIV_API int TIV_CALL ImgSetCompressMode(int mode) {
  g_compressMode = mode;
  return mode;
}
TIV_API int TIV_CALL ImgGetCompressMode(void) { return g_compressMode; }

TIV_API int TIV_CALL ImgSetPCDData(int a, int b, int c) {
  g_pcdData[0] = a;
  g_pcdData[1] = b;
  g_pcdData[2] = c;
  return a;
}

TIV_API void TIV_CALL ImgGetPCDData(int *a, int *b, int *c) {
  if (!a || !b || !c) return;
  *a = g_pcdData[0];
  *b = g_pcdData[1];
  *c = g_pcdData[2];
}

TIV_API TivProgressFunc TIV_CALL SetProgressFunc(TivProgressFunc func) {
  TivProgressFunc old = g_progress;
  g_progress = func;
  return old;
}

TIV_API TivAbortFunc TIV_CALL SetAbortFunc(TivAbortFunc func) {
  TivAbortFunc old = g_abort;
  g_abort = func;
  return old;
}

TIV_API void TIV_CALL TivSetLastError(int value) { g_lastError = value; }
TIV_API int TIV_CALL TivGetLastError(void) { return g_lastError; }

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
