// Layered images written as JPEG, rendered and compressed in bands of 8 rows
// so the flat document never exists whole.
#include <algorithm>
#include <utility>

#include "core/file_target.h"
#include "core/internal.h"
#include "jpeg/jpeg.h"
#include "jpeg/jpeg_errors.h"
#include "layers/layered.h"

namespace tiv {
namespace {

// A layered image rendered and compressed band by band.
struct BandEncode {
  FILE *stream;
  MOXHANDLE record;
  int canvasWidth, canvasHeight;
  int quality, mode;
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  int created;
  MOXHANDLE band;  // the band being written; freed by the caller after a jump
  int bandLocked;
};

constexpr int kBandRows = 8;

// C-style for libjpeg's longjmp: the band DIB is held in b, not in a local owner.
int RunBandEncode(BandEncode *b) {
  b->cinfo.err = InitJpegErrors(&b->errors, 1);
  if (setjmp(b->errors.jump)) return 0;
  jpeg_create_compress(&b->cinfo);
  b->created = 1;
  jpeg_stdio_dest(&b->cinfo, b->stream);
  int grey = 0;
  for (int top = 0; top < b->canvasHeight; top += kBandRows) {
    if (AskAbort()) return 0;
    int rows = std::min(kBandRows, b->canvasHeight - top);
    MOXHANDLE band = 0;
    if (RenderLayerRegion(b->record, b->canvasWidth, rows, 0, top, &band) != 0 || !band) return 0;
    b->band = band;
    uint8_t *p = static_cast<uint8_t *>(MoxMemLock(band));
    if (!p) return 0;
    b->bandLocked = 1;
    const TivBitmapInfoHeader *bi = DibHeader(p);
    if (top == 0) {
      if (bi->biBitCount != 8 && bi->biBitCount != 24) return 0;
      grey = bi->biBitCount == 8;
      b->cinfo.image_width = static_cast<JDIMENSION>(bi->biWidth);
      b->cinfo.image_height = static_cast<JDIMENSION>(b->canvasHeight);
      b->cinfo.input_components = grey ? 1 : 3;
      b->cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
      jpeg_set_defaults(&b->cinfo);
      jpeg_set_quality(&b->cinfo, b->quality, TRUE);
      if (b->mode == 1) jpeg_simple_progression(&b->cinfo);
      jpeg_start_compress(&b->cinfo, TRUE);
    }
    // Every band must match the first one's layout.
    if (bi->biBitCount != (grey ? 8 : 24) || bi->biWidth != static_cast<int32_t>(b->cinfo.image_width) ||
        bi->biHeight < rows)
      return 0;
    const uint32_t stride = DibRowSizeUnchecked(bi->biWidth, bi->biBitCount);
    uint8_t *pixels = DibPixels(p);
    JSAMPROW rowPointers[kBandRows];
    for (int i = 0; i < rows; ++i) {
      uint8_t *row = pixels + static_cast<size_t>(bi->biHeight - 1 - i) * stride;
      if (!grey)
        for (int x = 0; x < bi->biWidth; ++x) std::swap(row[3 * x], row[3 * x + 2]);
      rowPointers[i] = row;
    }
    jpeg_write_scanlines(&b->cinfo, rowPointers, static_cast<JDIMENSION>(rows));
    MoxMemUnlock(band);
    b->bandLocked = 0;
    MoxMemFree(band);
    b->band = 0;
  }
  jpeg_finish_compress(&b->cinfo);
  return 1;
}

}  // namespace

int DumpJpgFileAsImage(const char *fileName, MOXHANDLE layered, int quality, int mode) {
  if (!fileName) return TIV_ERR_FILE;
  return WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FAIL}, [&](FILE *f) {
    BandEncode b{};
    {
      HandleLock rec(layered);
      if (!rec) return TIV_ERR_FAIL;
      b.canvasWidth = rec.as<LayeredImage>()->width;
      b.canvasHeight = rec.as<LayeredImage>()->height;
    }
    if (b.canvasWidth < 1 || b.canvasHeight < 1) return TIV_ERR_FAIL;
    b.stream = f;
    b.record = layered;
    b.quality = quality;
    b.mode = mode;
    int ok = RunBandEncode(&b);
    if (b.created) jpeg_destroy_compress(&b.cinfo);
    if (b.bandLocked) MoxMemUnlock(b.band);
    if (b.band) MoxMemFree(b.band);
    return ok ? TIV_OK : TIV_ERR_FAIL;
  });
}

}  // namespace tiv
