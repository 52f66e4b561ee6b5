/*
 * tiv.h - the public interface of the TIV image I/O library.
 *
 * Images cross the boundary as packed DIBs (BITMAPINFOHEADER, colour table,
 * bottom-up rows padded to 4 bytes) held in 32-bit memory handles made by
 * MoxMemAlloc, and as LayeredImage records. The caller owns every handle the
 * library returns and frees it with MoxMemFree.
 *
 * This header compiles as C and as C++. Records shared with the host have a
 * fixed layout (natural alignment, no other gaps) checked at compile time.
 */
#ifndef TIV_H
#define TIV_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define TIV_CALL __stdcall
#  if defined(TIV_BUILDING_LIBRARY)
#    define TIV_API __declspec(dllexport)
#  else
#    define TIV_API __declspec(dllimport)
#  endif
#else
#  define TIV_CALL
#  define TIV_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#  define TIV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#  define TIV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---------------------------------------------------------------------- */
/* Basic types                                                            */
/* ---------------------------------------------------------------------- */

/* A memory handle: a movable block in standard mode, the base address of a
 * page region below 4 GiB in huge mode. Always 32 bits wide. */
typedef uint32_t MOXHANDLE;
/* A window handle of the platform layer (32 bits). */
typedef uint32_t TIVHWND;
/* 0x00BBGGRR */
typedef uint32_t TIVCOLORREF;

/* Flags for MoxMemAlloc / MoxMemReAlloc. */
#define MOX_MEM_FIXED 0x0000u
#define MOX_MEM_MOVEABLE 0x0002u
#define MOX_MEM_ZEROINIT 0x0040u
#define MOX_MEM_MODIFY 0x0080u

/* Return codes of the writers. */
#define TIV_OK 0
#define TIV_ERR_FAIL (-1)
#define TIV_ERR_MISSING (-2)
#define TIV_ERR_FILE (-3)
#define TIV_ERR_MEMORY (-4)
#define TIV_ERR_KIND (-5)
/* Last-error value of a cancelled dialog or an aborted decode. */
#define TIV_ERR_CANCELLED (-6)

/* Format ids (single bits). */
#define TIV_FMT_KLF 1
#define TIV_FMT_BMP 2
#define TIV_FMT_JPEG 4
#define TIV_FMT_GIF 8
#define TIV_FMT_PCX 16
#define TIV_FMT_PSD 32
#define TIV_FMT_PNG 64
#define TIV_FMT_TIFF 128
#define TIV_FMT_EPS 256
#define TIV_FMT_PCD 512
#define TIV_FMT_TGA 1024
#define TIV_FMT_FPX 2048
#define TIV_FMT_WMF 4096
#define TIV_FMT_EMF 8192
#define TIV_FMT_NEF 16384
#define TIV_FMT_WBMP 32768

/* The DIB header at the start of every DIB block (40 bytes). */
#pragma pack(push, 2)
typedef struct TivBitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
} TivBitmapInfoHeader;

typedef struct TivRgbQuad {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
} TivRgbQuad;
#pragma pack(pop)
TIV_STATIC_ASSERT(sizeof(TivBitmapInfoHeader) == 40, "BITMAPINFOHEADER is 40 bytes");
TIV_STATIC_ASSERT(sizeof(TivRgbQuad) == 4, "RGBQUAD is 4 bytes");

/* The 13-word options record of the open and save functions. */
typedef struct TivOptions {
  int32_t word[13];
} TivOptions;
typedef TivOptions OpenOptions;
typedef TivOptions SaveOptions;
TIV_STATIC_ASSERT(sizeof(TivOptions) == 52, "options record is 13 words");

/* Callbacks. */
typedef void(TIV_CALL *TivProgressFunc)(int percent, int flag);
typedef int(TIV_CALL *TivAbortFunc)(int arg);

/* ---------------------------------------------------------------------- */
/* Memory handles, settings, callbacks, last error                         */
/* ---------------------------------------------------------------------- */

TIV_API MOXHANDLE TIV_CALL MoxMemAlloc(uint32_t flags, uint32_t size);
TIV_API MOXHANDLE TIV_CALL MoxMemFree(MOXHANDLE handle);
TIV_API MOXHANDLE TIV_CALL MoxMemReAlloc(MOXHANDLE handle, uint32_t size, uint32_t flags);
TIV_API void *TIV_CALL MoxMemLock(MOXHANDLE handle);
TIV_API int TIV_CALL MoxMemUnlock(MOXHANDLE handle);
TIV_API uint32_t TIV_CALL MoxMemSize(MOXHANDLE handle);

TIV_API int TIV_CALL TivSetHugeMemory(int huge);
TIV_API int TIV_CALL TivIsHugeVersion(void);
TIV_API int TIV_CALL ImgSetJpgQuality(int quality);
TIV_API int TIV_CALL ImgGetJpgQuality(void);
TIV_API int TIV_CALL ImgSetCompressMode(int mode);
TIV_API int TIV_CALL ImgGetCompressMode(void);
TIV_API int TIV_CALL ImgSetPCDData(int a, int b, int c);
TIV_API void TIV_CALL ImgGetPCDData(int *a, int *b, int *c);

TIV_API TivProgressFunc TIV_CALL SetProgressFunc(TivProgressFunc func);
TIV_API TivAbortFunc TIV_CALL SetAbortFunc(TivAbortFunc func);

TIV_API void TIV_CALL TivSetLastError(int value);
TIV_API int TIV_CALL TivGetLastError(void);

TIV_API int TIV_CALL ImgGetSupportOpenFileList(char *buffer);
TIV_API int TIV_CALL ImgGetSupportSaveFileList(char *buffer);

/* ---------------------------------------------------------------------- */
/* BMP                                                                    */
/* ---------------------------------------------------------------------- */

/* @@BMP@@ */

/* ---------------------------------------------------------------------- */
/* KLF */
/* ---------------------------------------------------------------------- */

/* @@KLF@@ */

/* ---------------------------------------------------------------------- */
/* JPEG */
/* ---------------------------------------------------------------------- */

/* @@JPEG@@ */

/* ---------------------------------------------------------------------- */
/* PNG */
/* ---------------------------------------------------------------------- */

/* @@PNG@@ */

/* ---------------------------------------------------------------------- */
/* GIF */
/* ---------------------------------------------------------------------- */

/* @@GIF@@ */

/* ---------------------------------------------------------------------- */
/* SAVE */
/* ---------------------------------------------------------------------- */

/* @@SAVE@@ */

/* ---------------------------------------------------------------------- */
/* OPEN */
/* ---------------------------------------------------------------------- */

/* @@OPEN@@ */

/* ---------------------------------------------------------------------- */
/* LAYERS */
/* ---------------------------------------------------------------------- */

/* @@LAYERS@@ */

/* ---------------------------------------------------------------------- */
/* FORMATS */
/* ---------------------------------------------------------------------- */

/* @@FORMATS@@ */

#ifdef __cplusplus
}
#endif

#endif /* TIV_H */
