// JPEG (JFIF) encoding of grey and true-colour DIBs with libjpeg's compressor.
#include <algorithm>
#include <utility>

#include "core/file_target.h"
#include "core/dib_view.h"
#include "core/internal.h"
#include "jpeg/jpeg.h"
#include "jpeg/jpeg_errors.h"
#include "pixel/dib.h"

namespace tiv {
namespace {

// One encode; kept outside the setjmp function's frame (see RunEncode).
struct JpegEncode {
  FILE *stream;
  const uint8_t *pixels;  // locked DIB rows, bottom row first
  uint32_t stride;
  int width, height, grey;
  int quality, mode;
  int setDensity;
  int xDpi, yDpi;
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  int created;
  int aborted;
#ifndef JCS_EXTENSIONS
  uint8_t *swapRow;  // one row turned to R,G,B for a libjpeg without BGR input
#endif
};

// Rounds pixels per metre to the nearest dots per inch, kept in 16 bits.
int PpmToDpi(int32_t ppm) {
  int64_t dpi = (static_cast<int64_t>(ppm) * 100 + 1968) / 3937;
  return static_cast<int>(dpi < 0 ? 0 : dpi > 65535 ? 65535 : dpi);
}

// The libjpeg part of a save. libjpeg leaves it by longjmp, so it holds
// nothing that needs a destructor. 1 when the image was written.
int RunEncode(JpegEncode *e) {
  e->cinfo.err = InitJpegErrors(&e->errors, 1);
  if (setjmp(e->errors.jump)) return 0;
  jpeg_create_compress(&e->cinfo);
  e->created = 1;
  jpeg_stdio_dest(&e->cinfo, e->stream);
  // libjpeg refuses sides above its maximum rather than our truncating them.
  e->cinfo.image_width = static_cast<JDIMENSION>(e->width);
  e->cinfo.image_height = static_cast<JDIMENSION>(e->height);
  e->cinfo.input_components = e->grey ? 1 : 3;
#ifdef JCS_EXTENSIONS
  // DIB rows are B,G,R: libjpeg takes them as they are.
  e->cinfo.in_color_space = e->grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
#else
  e->cinfo.in_color_space = e->grey ? JCS_GRAYSCALE : JCS_RGB;
#endif
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, e->quality, TRUE);
  if (e->setDensity) {
    e->cinfo.density_unit = 1;
    e->cinfo.X_density = static_cast<UINT16>(e->xDpi);
    e->cinfo.Y_density = static_cast<UINT16>(e->yDpi);
  }
  if (e->mode == 1) jpeg_simple_progression(&e->cinfo);
  jpeg_start_compress(&e->cinfo, TRUE);
  AskAbort();  // asked again once the tables are out; the answer is not used

  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    if (e->cinfo.next_scanline % 16 != 0 && AskAbort()) {
      e->aborted = 1;
      return 0;
    }
    // libjpeg only reads the rows it is given.
    JSAMPROW row = const_cast<uint8_t *>(e->pixels) + static_cast<size_t>(e->height - 1 - e->cinfo.next_scanline) * e->stride;
#ifndef JCS_EXTENSIONS
    if (!e->grey) {
      uint8_t *dst = e->swapRow;
      const uint8_t *src = row;
      for (int i = 0; i < e->width; ++i, src += 3, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
      row = e->swapRow;
    }
#endif
    jpeg_write_scanlines(&e->cinfo, &row, 1);
  }
  jpeg_finish_compress(&e->cinfo);
  return 1;
}


}  // namespace
}  // namespace tiv

using namespace tiv;

namespace {

// Opens the view of what the encoder is given and checks that it takes it:
// TIV_OK, or the writer's code for the refusal.
int OpenJpgInput(MOXHANDLE dib, int quality, DibView &v) {
  if (!dib || quality < 1 || quality > 100) return TIV_ERR_MISSING;
  // The rows the header promises must lie inside the block; an 8-bit image
  // is written only with its grey ramp.
  DibRules rules;
  rules.depths = DibDepth(8) | DibDepth(24);
  rules.rows = DibRows::kAsRows;
  const DibFault fault = v.Open(dib, rules);
  if (fault != DibFault::kNone)
    return DibFaultCode(fault, {TIV_ERR_KIND, TIV_ERR_KIND, TIV_ERR_KIND, TIV_ERR_FAIL, TIV_ERR_FAIL, TIV_ERR_FAIL});
  if (v.bits == 8 && (v.header->biClrUsed < 256 || !IsGreyRamp(v.colors))) return TIV_ERR_FAIL;
  return TIV_OK;
}

}  // namespace

int tiv::JpgWriterRefusal(MOXHANDLE dib, int quality) {
  DibView v;
  return OpenJpgInput(dib, quality, v);
}

int tiv::DumpJpg(FILE *stream, MOXHANDLE dib, int quality, int mode) {
  AskAbort();  // asked once at the start; the answer is not used
  if (!stream) return TIV_ERR_MISSING;
  DibView v;
  if (const int refused = OpenJpgInput(dib, quality, v); refused != TIV_OK) return refused;
  const TivBitmapInfoHeader *bi = v.header;
  const int grey = v.bits == 8;
  const uint64_t stride = v.rowSize;

#ifndef JCS_EXTENSIONS
  OwnedHandle rowBlock(MoxMemAlloc(MOX_MEM_MOVEABLE, static_cast<uint32_t>(stride)));
  HandleLock rowLock(rowBlock.get());
  if (!rowLock) return TIV_ERR_MEMORY;
#endif

  JpegEncode e{};
  e.stream = stream;
  e.pixels = v.pixels;
  e.stride = static_cast<uint32_t>(stride);
  e.width = bi->biWidth;
  e.height = bi->biHeight;
  e.grey = grey;
  e.quality = quality;
  e.mode = mode;
  e.setDensity = 1;
  e.xDpi = PpmToDpi(bi->biXPelsPerMeter);
  e.yDpi = PpmToDpi(bi->biYPelsPerMeter);
#ifndef JCS_EXTENSIONS
  e.swapRow = rowLock.bytes();
#endif
  int ok = RunEncode(&e);
  if (e.created) jpeg_destroy_compress(&e.cinfo);
  return ok ? TIV_OK : TIV_ERR_FAIL;
}

extern "C" {

TIV_API int TIV_CALL TivDumpJpg(FILE *stream, MOXHANDLE dib, int quality, int mode) {
  return DumpJpg(stream, dib, quality, mode);
}

TIV_API int TIV_CALL TivDumpJpgFile(const char *fileName, MOXHANDLE dib, int quality, int mode) {
  // Bad arguments and an image the writer refuses are refused before any
  // file is made.
  if (!dib || quality < 1 || quality > 100) return TIV_ERR_MISSING;
  if (!fileName) return TIV_ERR_FILE;
  if (const int refused = JpgWriterRefusal(dib, quality); refused != TIV_OK) return refused;
  return WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FAIL}, [&](FILE *f) { return DumpJpg(f, dib, quality, mode); });
}

}  // extern "C"
