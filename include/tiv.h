/*
 * tiv.h - the public interface of the TIV image I/O library.
 *
 * Images cross the boundary as packed DIBs (BITMAPINFOHEADER, colour table,
 * bottom-up rows padded to 4 bytes) held in 32-bit memory handles made by
 * MoxMemAlloc, and as LayeredImage records. The caller owns every handle the
 * library returns and frees it with MoxMemFree.
 *
 * Threads: any number of threads may call the library at once, each on its
 * own images and files (one handle or one stream must not be used by two
 * calls at the same time). The last error (TivGetLastError) belongs to the
 * calling thread, as the platform's own last-error value does, and starts at
 * 0 on every thread. The settings (JPEG quality, compress mode, Photo CD
 * data, huge-memory flag, LZW switch) and the progress and abort callbacks
 * are process-wide: a change shows in the calls that start after it, on every
 * thread, and the callbacks run on the thread of the call that asks them.
 * The huge-memory flag is chosen before the first handle exists, and changing
 * the format table (TivDefineFilter, TivDisableLzw) while other
 * threads open or save files is the host's to order.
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


/* ---------------------------------------------------------------------- */
/* WBMP */
/* ---------------------------------------------------------------------- */


/* ---------------------------------------------------------------------- */
/* TGA */
/* ---------------------------------------------------------------------- */

/* Targa readers (types 1, 2, 3, 9, 10, 11); the stream form reads from the
 * stream's start. A new DIB or 0. */
TIV_API MOXHANDLE TIV_CALL TivLoadTga(FILE *stream);
TIV_API MOXHANDLE TIV_CALL TivLoadTgaFile(const char *fileName);
/* Targa writers, run-length encoded when compress is non-zero; 1- and 4-bit
 * images are written at 8 bits (grey or colour-mapped), 32-bit images at 24
 * bits. 0 or -1. */
TIV_API int TIV_CALL TivDumpTga(FILE *stream, MOXHANDLE dib, int compress);
TIV_API int TIV_CALL TivDumpTgaFile(const char *fileName, MOXHANDLE dib, int compress);

/* ---------------------------------------------------------------------- */
/* PCX */
/* ---------------------------------------------------------------------- */


/* PCX reader: 1, 2 (CGA), 4 (packed), 8 and 24 bits (three byte planes, or
 * four with an alpha plane, which is passed over) and
 * 2 to 4 bit planes, run-length encoded; 2-bit and 2- or 3-plane files come
 * back as 4-bit DIBs with their 4 or 8 colours. The stream form reads from the stream's start
 * and leaves it just after the image data it used. Returns a DIB or 0. */
TIV_API MOXHANDLE TIV_CALL TivLoadPcx(FILE *stream);
TIV_API MOXHANDLE TIV_CALL TivLoadPcxFile(const char *fileName);
/* PCX version 5 writer of 1-, 4-, 8- and 24-bit DIBs. 0 or a negative code. */
TIV_API int TIV_CALL TivDumpPcx(FILE *stream, MOXHANDLE dib);
TIV_API int TIV_CALL TivDumpPcxFile(const char *fileName, MOXHANDLE dib);

/* Readers: a box width or height below 1 means full size; uncompressed 8-
 * and 24-bit files larger than the box in both directions are reduced to fit
 * it while reading. 16- and 32-bit files come back as 24 bits. The stream
 * form reads from the stream's current position. */
TIV_API MOXHANDLE TIV_CALL TivLoadBmpThumbnail(FILE *stream, int boxWidth, int boxHeight);
TIV_API MOXHANDLE TIV_CALL TivLoadBmpFileThumbnail(const char *fileName, int boxWidth, int boxHeight);
/* 1 and the size when the file starts with a BMP header; else 0 (sizes 0). */
TIV_API int TIV_CALL TivGetBmpFileSize(const char *fileName, int *width, int *height);
/* Writers of 1-, 4-, 8- and 24-bit DIBs; compress mode 0 none, 1 RLE8
 * (8 bits), 2 RLE4 (4 bits). 0 or a negative code. */
TIV_API int TIV_CALL TivDumpBmp(FILE *stream, MOXHANDLE dib, int compressMode);
TIV_API int TIV_CALL TivDumpBmpFile(const char *fileName, MOXHANDLE dib, int compressMode);

/* ---------------------------------------------------------------------- */
/* KLF */
/* ---------------------------------------------------------------------- */


/* KLF, the library's layered format. The stream forms work from the
 * stream's current position (offsets in the file are relative to it).
 * Readers return a LayeredImage or DIB handle, or 0. */
TIV_API MOXHANDLE TIV_CALL TivLoadKlfAsImage(FILE *stream);
/* The stored composite image, or else the layers flattened over white. */
TIV_API MOXHANDLE TIV_CALL TivLoadKlf(FILE *stream);
/* The file-name forms fall back to the older version 1.0 files; for those
 * TivLoadKlfFile flattens over the background colour. */
TIV_API MOXHANDLE TIV_CALL TivLoadKlfFileAsImage(const char *fileName);
TIV_API MOXHANDLE TIV_CALL TivLoadKlfFile(const char *fileName, TIVCOLORREF background);
/* Quality 100 stores layer images as BMP, any other value as JPEG of that
 * quality; masks are always exact (run-length BMP). 0, -1 the record could
 * not be locked or has more than 100 layers, -2 missing stream, name or
 * record, -3 write failure or file not created. The stream is left after
 * the document. */
TIV_API int TIV_CALL TivDumpKlfAsImage(FILE *stream, MOXHANDLE image, int quality);
TIV_API int TIV_CALL TivDumpKlfFileAsImage(const char *fileName, MOXHANDLE image, int quality);

/* ---------------------------------------------------------------------- */
/* PSD */
/* ---------------------------------------------------------------------- */

/* Photoshop documents, greyscale or RGB: one layer per pixel layer (slot 0
 * the topmost), each with its transparency and user mask in its mask; text
 * layers (kind 2) carry a TextLayerRecord; adjustment layers are left out;
 * a document without layers gives one layer from its merged image. The
 * stream form checks the signature at the stream's position and reads the
 * document from offset 0. A LayeredImage handle, or 0. */
TIV_API MOXHANDLE TIV_CALL TivLoadPsdAsImage(FILE *stream);
TIV_API MOXHANDLE TIV_CALL TivLoadPsdFileAsImage(const char *fileName);
/* The document flattened over white. A DIB or 0. */
TIV_API MOXHANDLE TIV_CALL TivLoadPsdFile(const char *fileName);
/* Reads nothing: always 0. */
TIV_API MOXHANDLE TIV_CALL TivLoadPsd(FILE *stream);

/* ---------------------------------------------------------------------- */
/* JPEG */
/* ---------------------------------------------------------------------- */


/* Called after each decoded row is stored: the locked DIB's header, the
 * image row just stored (0 = top row) and the caller's value. Answer
 * non-zero to go on, 0 to stop the load (which then returns 0). */
typedef int(TIV_CALL *JpgRowCallback)(TivBitmapInfoHeader *header, int row, uint32_t value);

/* Decoding. A wanted width or height below 1 means the full image; otherwise
 * the image is reduced by 1/2, 1/4 or 1/8 toward the box while decoding. The
 * stream forms read from the stream's current position. */
TIV_API MOXHANDLE TIV_CALL TivLoadJpgThumbnail(FILE *stream, int width, int height);
TIV_API MOXHANDLE TIV_CALL TivLoadJpgThumbnailEx(FILE *stream, int width, int height, JpgRowCallback callback,
                                                 uint32_t value);
TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileThumbnail(const char *fileName, int width, int height);
TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileThumbnailEx(const char *fileName, int width, int height,
                                                     JpgRowCallback callback, uint32_t value);
TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileThumbnailByOffset(const char *fileName, int32_t offset, int width,
                                                           int height);
/* A full-resolution rectangle; a rectangle reaching outside the image is
 * clipped to it (nothing left: 0). */
TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileCrop(const char *fileName, int x, int y, int width, int height);

/* Encoding of a 24-bit or grey 8-bit DIB; mode 1 = progressive. */
TIV_API int TIV_CALL TivDumpJpg(FILE *stream, MOXHANDLE dib, int quality, int mode);
TIV_API int TIV_CALL TivDumpJpgFile(const char *fileName, MOXHANDLE dib, int quality, int mode);

/* The private data block (at most 65521 bytes) and the size probe. */
TIV_API int TIV_CALL TivWriteOwnInfoToJpgHeader(const char *fileName, const void *data, int size);
TIV_API int TIV_CALL TivReadOwnInfoFromJpgHeader(const char *fileName, void *buffer, int32_t size);
TIV_API int TIV_CALL GetJpgSize(const char *fileName, int *width, int *height);

/* ---------------------------------------------------------------------- */
/* PNG */
/* ---------------------------------------------------------------------- */


/* Every PNG is read into a 24-bit DIB (transparency composited over white).
 * The stream form reads from the stream's current position. */
TIV_API MOXHANDLE TIV_CALL TivLoadPng(FILE *stream);
TIV_API MOXHANDLE TIV_CALL TivLoadPngFile(const char *fileName);
/* Photo CD through the access library "PCDLIB32.DLL". source is handed to
 * the library unchanged (TivLoadPcdFile passes the handle of the file it
 * opened with _lopen). formatFlag: non-zero 8-bit grey, zero 24-bit colour;
 * resolutionIndex 0 ... 4 (Base/16 ... 16Base, others Base); mode 0 or 1
 * uses both, 2 asks for 24-bit Base, any other 24-bit Base/16. A new DIB
 * or 0 (last error -4 when memory ran out). */
TIV_API MOXHANDLE TIV_CALL TivLoadPcd(uint32_t source, int formatFlag, uint32_t resolutionIndex, int mode);
TIV_API MOXHANDLE TIV_CALL TivLoadPcdFile(const char *fileName, int formatFlag, uint32_t resolutionIndex, int mode);
/* Writes a 24-bit, grey 8-bit or palette 8-bit DIB. interlace: 0 none,
 * 1 Adam7; filter: 0..4 that one filter type, any other value all five.
 * 0 on success; the file form gives -3 when the file can't be created. */
TIV_API int TIV_CALL TivDumpPng(FILE *stream, MOXHANDLE dib, int interlace, int filter);
TIV_API int TIV_CALL TivDumpPngFile(const char *fileName, MOXHANDLE dib, int interlace, int filter);

/* FlashPix, through the toolkit component "fpxlib.dll". The loader reads a
   temporary copy of the file into an 8-bit grey or 24-bit DIB (0 on failure,
   with the last error -4 when the toolkit could not read it); the writer takes
   an 8-bit grey or 24-bit DIB and the JPEG quality (0 success, 1 failure). */
TIV_API MOXHANDLE TIV_CALL TivLoadFpxFile(const char *fileName);
TIV_API int TIV_CALL TivDumpFpxFile(const char *fileName, MOXHANDLE dib, int quality);

/* ---------------------------------------------------------------------- */
/* WMF and EMF metafiles */
/* ---------------------------------------------------------------------- */

/* An enhanced metafile (or a WMF, converted) drawn at its frame's size on the
 * virtual screen (96 dots per inch) over light grey 0xE6E6E6: a 24-bit DIB. */
TIV_API MOXHANDLE TIV_CALL TivLoadEMFfile(const char *fileName);
/* The same as TivLoadEMFfile; the box is not used. */
TIV_API MOXHANDLE TIV_CALL TivLoadEMFfileThumbnail(const char *fileName, int width, int height);
/* An 8-bit grey mask of the drawing's coverage: 255 where it paints, 0 elsewhere. */
TIV_API MOXHANDLE TIV_CALL TivLoadEMFfileMask(const char *fileName);
/* A WMF drawn over white at its placeable header's size (or the screen's
 * 1920 x 1080); a 16-bit DIB. */
TIV_API MOXHANDLE TIV_CALL TivLoadWMFfile(const char *fileName);
/* A WMF stretched to exactly width x height over white; a 16-bit DIB. */
TIV_API MOXHANDLE TIV_CALL TivLoadWMFfileThumbnail(const char *fileName, int width, int height);

/* ---------------------------------------------------------------------- */
/* GIF */
/* ---------------------------------------------------------------------- */


/* One frame of an animation as TIVReadActiveGIFFile returns it. Each node is
 * its own memory block; nodes are linked by handle. Free with FreeGifHead. */
typedef struct GifFrameNode {
  MOXHANDLE image;          /* frame image (palette DIB, de-interlaced) */
  uint16_t delay;           /* hundredths of a second, 0 without graphic control */
  uint16_t left;            /* position on the logical screen */
  uint16_t top;
  uint8_t transparent;      /* 0 or 1 */
  uint8_t transparentIndex; /* colour index shown as transparent */
  uint8_t disposal;         /* disposal method as stored, 0 to 7 */
  MOXHANDLE next;           /* next node, 0 at the end */
} GifFrameNode;
TIV_STATIC_ASSERT(sizeof(GifFrameNode) == 20, "GifFrameNode is 20 bytes");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, image) == 0, "GifFrameNode.image");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, delay) == 4, "GifFrameNode.delay");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, left) == 6, "GifFrameNode.left");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, top) == 8, "GifFrameNode.top");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, transparent) == 10, "GifFrameNode.transparent");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, transparentIndex) == 11, "GifFrameNode.transparentIndex");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, disposal) == 12, "GifFrameNode.disposal");
TIV_STATIC_ASSERT(offsetof(GifFrameNode, next) == 16, "GifFrameNode.next");

/* Frame numbers count from 1. The G forms place the frame on its logical
 * screen as a 24-bit image. */
TIV_API MOXHANDLE TIV_CALL TivLoadGif(FILE *stream, int frame);
TIV_API MOXHANDLE TIV_CALL TivLoadGifFile(const char *name, int frame);
TIV_API MOXHANDLE TIV_CALL TivLoadGifG(FILE *stream, int frame);
TIV_API MOXHANDLE TIV_CALL TivLoadGifFileG(const char *name, int frame);
/* All frames in file order; *count receives their number. */
TIV_API MOXHANDLE TIV_CALL TIVReadActiveGIFFile(const char *name, int *count);
TIV_API void TIV_CALL FreeGifHead(MOXHANDLE head);
/* Writes a 1-, 4- or 8-bit DIB; colour is the transparent COLORREF. */
TIV_API int TIV_CALL TivDumpGif(FILE *stream, MOXHANDLE dib, int interlace, int transparent, TIVCOLORREF colour);
TIV_API int TIV_CALL TivDumpGifFile(const char *name, MOXHANDLE dib, int interlace, int transparent,
                                    TIVCOLORREF colour);

/* ---------------------------------------------------------------------- */
/* EPS */
/* ---------------------------------------------------------------------- */

/* Encapsulated PostScript writer (EPS is write-only) of 1-, 4-, 8- and
 * 24-bit DIBs: grey output for an 8-bit grey-ramp image, colour output
 * (through the colour table for palette images) otherwise, one point per
 * pixel, the pixels as hex text. 0, or -1 on any failure (no DIB, 16- or
 * 32-bit DIBs, a failed write, an abort, which leaves the file without its
 * trailer); the file form gives -3 when the file cannot be created. The last
 * error is not set. */
TIV_API int TIV_CALL TivDumpEps(FILE *stream, MOXHANDLE dib);
TIV_API int TIV_CALL TivDumpEpsFile(const char *fileName, MOXHANDLE dib);

/* ---------------------------------------------------------------------- */
/* TIFF */
/* ---------------------------------------------------------------------- */

/* TIFF readers of the first image: uncompressed and LZW strips of 1-, 4-,
 * 8-bit, RGB (16-bit samples as their high bytes), RGB with an extra sample
 * and CMYK images. The stream form reads from the stream's start and answers
 * a DIB, 0, or the value 1 (no handle) for an LZW file while LZW is switched
 * off. The file-name form hands what it does not read itself to libtiff (0
 * for LZW while switched off). */
TIV_API MOXHANDLE TIV_CALL TivLoadTif(FILE *stream);
TIV_API MOXHANDLE TIV_CALL TivLoadTifFile(const char *fileName);
/* The same from the file's bytes in memory (no fallback; 0 for LZW while
 * switched off). The 48Bit form sets *lowByte (may be null) to 0 first, then
 * to the low bytes of 16-bit RGB samples in a DIB of the main one's layout. */
TIV_API MOXHANDLE TIV_CALL TivLoadMemTif(const void *data, int size);
TIV_API MOXHANDLE TIV_CALL TivLoadMemTif48Bit(const void *data, int size, MOXHANDLE *lowByte);
/* 1 when the TIFF's first image is LZW-compressed (whatever the LZW switch
 * says), else 0. The stream is rewound first. */
TIV_API int TIV_CALL TivIsLZWTif(FILE *stream);
TIV_API int TIV_CALL TivIsLZWTifFile(const char *fileName);
/* Single-strip Intel-order writers of 1-, 4-, 8-bit (with a colour table) and
 * 24-bit DIBs; compress non-zero asks for LZW (-1 while LZW is switched off).
 * The stream must be seekable and at its start. 0 or -1. */
TIV_API int TIV_CALL TivDumpTif(FILE *stream, MOXHANDLE dib, int compress);
TIV_API int TIV_CALL TivDumpTifFile(const char *fileName, MOXHANDLE dib, int compress);

/* ---------------------------------------------------------------------- */
/* SAVE */
/* ---------------------------------------------------------------------- */


/* Saving by file name. format 0 takes the format from the extension; a name
 * without one gets the format's default extension appended (the buffer
 * needs room for it). 0 on success, else the writer's code or -1.
 * Options words read: 0 quality, 2 compress, 3 bit depth (BMP, GIF; 48 or 16
 * for 16-bit TIFF samples), 4 GIF interlace, 5 GIF transparency, 6 palette
 * kind, 7 dither code, 11 GIF transparent colour. The caller's image is
 * never changed or freed. Without a record a 24-bit image saved at 8 bits
 * (GIF) takes palette kind 0 and dither code 1.
 * Palette kinds of 24-bit images saved at 8 or 4 bits (word 6):
 *   0  adaptive by median cut: fast (a 5-bit histogram, one lookup per
 *      pixel) and coarse; the compatible kind, whose results stored files
 *      and hosts rely on (dither codes 0 nearest, 1 diffusion, 2 ordered;
 *      at 8 bits codes from 100 on use 6 bits per component);
 *   1  8 bits: the 216-colour cube; 4 bits: the 16 standard colours;
 *   2  8 bits: the 252-colour cube;
 *   3  optimised adaptive: a histogram of the real colours, a median cut
 *      refined by k-means, entries at the mean colour of their pixels, every
 *      pixel to its nearest entry; diffusion (code 1) scans in serpentine
 *      order with clamped errors and leaves flat areas flat (codes 0, 1, 2
 *      as for kind 1). Two to seven times the time of kind 0 (diffused)
 *      for palettes far closer to the image; the same image always gives
 *      the same bytes.
 * Images with no more colours than the palette holds keep them exactly
 * under kinds 0 and 3. */
TIV_API int TIV_CALL TivSaveFile(MOXHANDLE dib, char *fileName, int format, SaveOptions *options);
/* A LayeredImage: KLF keeps the layers, JPEG renders them in bands, TIFF can
 * keep 16-bit samples, other formats write the flattened image. */
TIV_API int TIV_CALL TivSaveFileAsImage(MOXHANDLE image, char *fileName, int format, SaveOptions *options);
/* Saves with the library's settings; 1 on success, 0 on failure. */
TIV_API int TIV_CALL ImgSaveFile(MOXHANDLE dib, const char *fileName);
/* An uncompressed BMP file (file name first); 1 on success, 0 on failure. */
TIV_API int TIV_CALL ImgSaveDib(const char *fileName, MOXHANDLE dib);

/* ---------------------------------------------------------------------- */
/* OPEN */
/* ---------------------------------------------------------------------- */


/* Opening by file name. The format comes from the extension; a name without
 * one gets the default extension of defaultFormat (0 = BMP) appended, so the
 * buffer needs room for it. Results are 8-bit grey or 24-bit DIBs.
 * Options words read: 1 GIF frame (1 = first), 8 Photo CD mode (-1 = ask),
 * 9 and 10 Photo CD format flag and resolution index, 12 owner window. */
TIV_API MOXHANDLE TIV_CALL TivOpenFile(char *fileName, int defaultFormat, OpenOptions *options);
/* The image fitted into boxWidth x boxHeight (loaders that reduce while
 * reading do so; the rest are scaled afterwards). The last argument is not
 * used. */
TIV_API MOXHANDLE TIV_CALL TivOpenFileThumbnail(char *fileName, int boxWidth, int boxHeight, int defaultFormat,
                                                int unused);
/* A LayeredImage handle: KLF and PSD files as their own records, other
 * files as one layer (plus a hidden "Layer0Ext" layer for the low bytes of
 * 16-bit samples). On success the options record is written back (not for
 * KLF and PSD); word 1 then counts the added low-byte layer. */
TIV_API MOXHANDLE TIV_CALL TivOpenFileAsImage(char *fileName, int defaultFormat, OpenOptions *options);
/* TivOpenFile with frame 1 and Photo CD mode 3. */
TIV_API MOXHANDLE TIV_CALL ImgReadFile(int unused, char *fileName);
/* A BMP file at full size, as stored (no normalisation). */
TIV_API MOXHANDLE TIV_CALL ImgReadDib(int unused, const char *fileName);

/* ---------------------------------------------------------------------- */
/* LAYERS */
/* ---------------------------------------------------------------------- */


/* Layered documents. The host reads and writes these records directly
 * through their memory handles, so order, widths and offsets are fixed. */
#define TIV_MAX_LAYERS 100
#define TIV_LAYER_SLOTS 101
#define TIV_LAYER_NAME_SIZE 256

/* Layer kinds. */
#define TIV_LAYER_NORMAL 0
#define TIV_LAYER_MASK_ONLY 1
#define TIV_LAYER_TEXT 2
#define TIV_LAYER_FLOATING 3

/* LOGFONTA: 60 bytes. */
typedef struct TivLogFontA {
  int32_t lfHeight;
  int32_t lfWidth;
  int32_t lfEscapement;
  int32_t lfOrientation;
  int32_t lfWeight;
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  char lfFaceName[32];
} TivLogFontA;

/* Description of a text layer (its pixels are already in the layer image). */
typedef struct TextLayerRecord {
  uint32_t recordSize; /* 176 */
  uint32_t textCapacity;
  MOXHANDLE textHandle; /* NUL-terminated ANSI text */
  int32_t pointSize;
  TivLogFontA font;
  TIVCOLORREF color;
  uint32_t styleBits; /* bits 0-3, 8, 9 */
  uint32_t layoutWords[8];
  int32_t lineAdvance;
  int32_t scale;
  uint32_t reserved;
  double transform[6]; /* yy, yx, xy, xx, ty, tx */
} TextLayerRecord;

/* One layer slot. */
typedef struct ImageLayer {
  MOXHANDLE image; /* 24-bit (24/48-bit records) or 8-bit grey DIB */
  MOXHANDLE mask;  /* 8-bit DIB of the image's size, 255 = opaque */
  MOXHANDLE text;  /* TextLayerRecord handle for kind 2, else 0 */
  int32_t x;       /* canvas column of the left edge */
  int32_t y;       /* canvas row of the bottom edge, counted upwards */
  char name[TIV_LAYER_NAME_SIZE];
  uint32_t marked;
  uint32_t visible;
  uint32_t lockTransparency;
  uint32_t layerWord;
  int32_t opacity; /* percent, 0 skips the layer */
  int32_t kind;    /* TIV_LAYER_* */
} ImageLayer;

/* The layered document; slot 0 is the topmost layer. */
typedef struct LayeredImage {
  uint32_t infoSize;
  int32_t width;
  int32_t height;
  uint32_t bitCount; /* 8, 24, 16 or 48 */
  int32_t xPelsPerMeter;
  int32_t yPelsPerMeter;
  uint32_t reserved1[14];
  MOXHANDLE extraHandle1;
  uint32_t reserved2;
  int32_t layerCount;
  ImageLayer layers[TIV_LAYER_SLOTS];
  int32_t activeLayer;
  int32_t floatAnchor;
  uint32_t reserved3[5];
  MOXHANDLE extraHandle2;
} LayeredImage;

TIV_STATIC_ASSERT(sizeof(TivLogFontA) == 60, "LOGFONTA is 60 bytes");
TIV_STATIC_ASSERT(offsetof(TivLogFontA, lfWeight) == 16, "lfWeight");
TIV_STATIC_ASSERT(offsetof(TivLogFontA, lfItalic) == 20, "lfItalic");
TIV_STATIC_ASSERT(offsetof(TivLogFontA, lfCharSet) == 23, "lfCharSet");
TIV_STATIC_ASSERT(offsetof(TivLogFontA, lfPitchAndFamily) == 27, "lfPitchAndFamily");
TIV_STATIC_ASSERT(offsetof(TivLogFontA, lfFaceName) == 28, "lfFaceName");

TIV_STATIC_ASSERT(sizeof(TextLayerRecord) == 176, "TextLayerRecord is 176 bytes");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, recordSize) == 0, "recordSize");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, textCapacity) == 4, "textCapacity");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, textHandle) == 8, "textHandle");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, pointSize) == 12, "pointSize");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, font) == 16, "font");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, color) == 76, "color");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, styleBits) == 80, "styleBits");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, layoutWords) == 84, "layoutWords");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, lineAdvance) == 116, "lineAdvance");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, scale) == 120, "scale");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, reserved) == 124, "reserved");
TIV_STATIC_ASSERT(offsetof(TextLayerRecord, transform) == 128, "transform");

TIV_STATIC_ASSERT(sizeof(ImageLayer) == 300, "ImageLayer is 300 bytes");
TIV_STATIC_ASSERT(offsetof(ImageLayer, image) == 0, "image");
TIV_STATIC_ASSERT(offsetof(ImageLayer, mask) == 4, "mask");
TIV_STATIC_ASSERT(offsetof(ImageLayer, text) == 8, "text");
TIV_STATIC_ASSERT(offsetof(ImageLayer, x) == 12, "x");
TIV_STATIC_ASSERT(offsetof(ImageLayer, y) == 16, "y");
TIV_STATIC_ASSERT(offsetof(ImageLayer, name) == 20, "name");
TIV_STATIC_ASSERT(offsetof(ImageLayer, marked) == 276, "marked");
TIV_STATIC_ASSERT(offsetof(ImageLayer, visible) == 280, "visible");
TIV_STATIC_ASSERT(offsetof(ImageLayer, lockTransparency) == 284, "lockTransparency");
TIV_STATIC_ASSERT(offsetof(ImageLayer, layerWord) == 288, "layerWord");
TIV_STATIC_ASSERT(offsetof(ImageLayer, opacity) == 292, "opacity");
TIV_STATIC_ASSERT(offsetof(ImageLayer, kind) == 296, "kind");

TIV_STATIC_ASSERT(sizeof(LayeredImage) == 30424, "LayeredImage is 30424 bytes");
TIV_STATIC_ASSERT(offsetof(LayeredImage, infoSize) == 0, "infoSize");
TIV_STATIC_ASSERT(offsetof(LayeredImage, width) == 4, "width");
TIV_STATIC_ASSERT(offsetof(LayeredImage, height) == 8, "height");
TIV_STATIC_ASSERT(offsetof(LayeredImage, bitCount) == 12, "bitCount");
TIV_STATIC_ASSERT(offsetof(LayeredImage, xPelsPerMeter) == 16, "xPelsPerMeter");
TIV_STATIC_ASSERT(offsetof(LayeredImage, yPelsPerMeter) == 20, "yPelsPerMeter");
TIV_STATIC_ASSERT(offsetof(LayeredImage, reserved1) == 24, "reserved1");
TIV_STATIC_ASSERT(offsetof(LayeredImage, extraHandle1) == 80, "extraHandle1");
TIV_STATIC_ASSERT(offsetof(LayeredImage, reserved2) == 84, "reserved2");
TIV_STATIC_ASSERT(offsetof(LayeredImage, layerCount) == 88, "layerCount");
TIV_STATIC_ASSERT(offsetof(LayeredImage, layers) == 92, "layers");
TIV_STATIC_ASSERT(offsetof(LayeredImage, activeLayer) == 30392, "activeLayer");
TIV_STATIC_ASSERT(offsetof(LayeredImage, floatAnchor) == 30396, "floatAnchor");
TIV_STATIC_ASSERT(offsetof(LayeredImage, reserved3) == 30400, "reserved3");
TIV_STATIC_ASSERT(offsetof(LayeredImage, extraHandle2) == 30420, "extraHandle2");

/* ---------------------------------------------------------------------- */
/* FORMATS */
/* ---------------------------------------------------------------------- */


/* Replaces the description and patterns (stored in lower case) of the row
 * with that format id; 1 when the row exists, else 0. Texts are cut to 1023
 * characters. */
TIV_API int TIV_CALL TivDefineFilter(int formatId, const char *description, const char *patterns);
/* Nonzero switches LZW off: GIF leaves the format table and every list, and
 * GIF and LZW-compressed TIFF are neither read nor written. 0 lets LZW back
 * in but does not restore the table. */
TIV_API void TIV_CALL TivDisableLzw(int on);
/* 1 when the name's format is GIF, or TIFF and the file is LZW-compressed;
 * else 0 (also without an extension). */
TIV_API int TIV_CALL TivIsLZWFile(const char *fileName);
/* Adds one description per format of the mask to the combo box (the entry
 * for all formats first unless noAll); 1 on success, 0 for no window, a mask
 * below 1 or an empty list. */
TIV_API int TIV_CALL LoadFormatList(TIVHWND combo, int formatMask, int noAll);
/* The format id of the selected entry (0 for all formats), -1 when nothing
 * is selected or there is no window. */
TIV_API int TIV_CALL GetSelectFormat(TIVHWND combo, int unused);
/* Copies the selected entry's patterns (at most 1024 bytes with the NUL)
 * into buffer; 1 on success, 0 when nothing is selected or no window. */
TIV_API int TIV_CALL GetSelectFormatString(TIVHWND combo, char *buffer);

/* ---------------------------------------------------------------------- */
/* File dialog                                                             */
/* ---------------------------------------------------------------------- */

/* Shows the open (open nonzero) or save dialog with the formats of the mask
 * as file types (the open dialog lists the entry for all formats first) and,
 * when saving, the panel of save settings for the chosen type. The buffer
 * receives the chosen name; words 0 to 7 of options receive the settings
 * and word 12 the owner. defaultExtension (no dot, non-empty) completes
 * names; a save dialog needs a buffer of at least 260 bytes. Returns the
 * format id of the chosen type (0 for all formats), or -1 for a bad
 * argument, an empty type list, a missing resource library or template, or
 * a dialog closed without OK. */
TIV_API int TIV_CALL TivGetFileName(TIVHWND owner, int open, int defaultFormat, const char *defaultExtension,
                                    int formatMask, char *fileBuffer, int bufferSize, uint32_t flags,
                                    SaveOptions *options, const char *initialDir);

#ifdef __cplusplus
}
#endif

#endif /* TIV_H */
