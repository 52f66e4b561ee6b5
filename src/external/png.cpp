// PNG through libpng: every PNG is read into a 24-bit DIB; 24-bit, grey and
// palette 8-bit DIBs are written.
//
// libpng reports fatal errors by longjmp. Each libpng phase therefore runs in
// a small C-style function that owns no object with a destructor; the state
// it builds lives in a plain record that the caller cleans up on every path.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/file_target.h"
#include "core/dib_view.h"
#include "core/internal.h"
#include "platform/stream.h"
#include "pixel/dib.h"

namespace tiv {
namespace {

// Nothing is ever shown: errors return to the phase's setjmp, warnings are dropped.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

// Deflate cannot expand one input byte into more than 1032 output bytes, so a
// stream with this many bytes left cannot hold more image data than this.
// Checked before the rows are allocated so that a tiny file claiming a huge
// image fails at once instead of asking for gigabytes.
bool StreamCanHold(FILE *file, uint64_t packedBytes) {
  int64_t here = tiv_platform::StreamTell(file);
  if (here < 0 || !tiv_platform::StreamSeekEnd(file)) return true;  // a pipe: cannot tell
  int64_t end = tiv_platform::StreamTell(file);
  if (!tiv_platform::StreamSeek(file, here)) return false;
  if (end < here) return true;
  uint64_t left = static_cast<uint64_t>(end - here) + 64;  // slack for the IDAT header already read
  return packedBytes / 1032 <= left;
}

// Rows of an image: the pointer table followed by the rows, one memory block.
struct RowBlock {
  OwnedHandle handle;
  HandleLock lock;
  png_bytep *rows = nullptr;

  bool make(uint32_t height, uint64_t rowBytes) {
    uint64_t table, data, total;
    if (!MulSize(height, sizeof(png_bytep), table) || !MulSize(height, rowBytes, data) ||
        !AddSize(table, data, total)) {
      SetOutOfMemory();
      return false;
    }
    if (!AllocLocked(MOX_MEM_MOVEABLE, total, handle, lock)) return false;
    rows = lock.as<png_bytep>();
    png_bytep p = lock.bytes() + table;
    for (uint32_t y = 0; y < height; ++y) rows[y] = p + static_cast<size_t>(y) * rowBytes;
    return true;
  }
};

// ---- reading ----------------------------------------------------------------

int SamplesPerPixel(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;  // grey, palette
  }
}

// What reading and writing share: the stream, libpng's structures (the
// job's owner destroys them), the size and the resolution.
struct PngJob {
  FILE *file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_uint_32 width = 0, height = 0;
  png_uint_32 resX = 0, resY = 0;
};

struct PngReadJob : PngJob {
  int bitDepth = 0, colorType = 0, interlace = 0;
  int unit = -1;  // -1: no pHYs chunk
  png_size_t rowBytes = 0;
  int channels = 0;
  png_bytep *rows = nullptr;
};

// Takes a freshly made libpng structure into a job and adds its info
// structure (the job's owner destroys both); false when either is missing.
bool AdoptStructs(PngJob *job, png_structp png) {
  job->png = png;
  if (!png) return false;
  job->info = png_create_info_struct(png);
  return job->info != nullptr;
}

// Header and transformations. false on any libpng error.
bool ReadPngHeader(PngReadJob *job) {
  if (!AdoptStructs(job, png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning))) return false;
  if (setjmp(png_jmpbuf(job->png))) return false;

  png_structp png = job->png;
  png_infop info = job->info;
  png_init_io(png, job->file);
  png_set_sig_bytes(png, 4);
  png_read_info(png, info);
  png_get_IHDR(png, info, &job->width, &job->height, &job->bitDepth, &job->colorType, &job->interlace, nullptr,
               nullptr);
  png_uint_32 x, y;
  int unit;
  if (png_get_pHYs(png, info, &x, &y, &unit)) {
    job->resX = x;
    job->resY = y;
    job->unit = unit;
  }

  const int type = job->colorType;
  if (job->bitDepth == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY && job->bitDepth < 8) png_set_expand(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_expand(png);
  if (type == PNG_COLOR_TYPE_PALETTE || type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA)
    png_set_bgr(png);
  int intent;
  if (png_get_sRGB(png, info, &intent)) {
    // sRGB data is shown as it is; only the rendering intent is kept.
    png_set_sRGB(png, info, intent);
  } else {
    double fileGamma;
    if (!png_get_gAMA(png, info, &fileGamma)) fileGamma = 0.45455;
    png_set_gamma(png, 2.2, fileGamma);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  job->rowBytes = png_get_rowbytes(png, info);
  job->channels = png_get_channels(png, info);
  return true;
}

bool ReadPngPixels(PngReadJob *job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_image(job->png, job->rows);
  png_read_end(job->png, nullptr);
  return true;
}

// Owns the libpng read structures.
struct ReadStructs {
  PngReadJob job;
  ~ReadStructs() {
    if (job.png) png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
  }
};

// The DIB being built: a 24-bit block of exactly header + rows, header filled.
struct NewDib {
  OwnedHandle handle;
  HandleLock lock;
  uint8_t *pixels = nullptr;
  uint64_t stride = 0;

  bool make(const PngReadJob &job) {
    uint64_t imageSize, total;
    if (!DibImageSize(job.width, job.height, 24, stride, imageSize) || !AddSize(40, imageSize, total)) {
      SetOutOfMemory();
      return false;
    }
    if (!AllocLocked(MOX_MEM_MOVEABLE, total, handle, lock)) return false;
    TivBitmapInfoHeader *bi = lock.header();
    std::memset(bi, 0, sizeof *bi);
    bi->biSize = 40;
    bi->biWidth = static_cast<int32_t>(job.width);
    bi->biHeight = static_cast<int32_t>(job.height);
    bi->biPlanes = 1;
    bi->biBitCount = 24;
    bi->biSizeImage = static_cast<uint32_t>(imageSize);
    // pHYs: metres or no unit as given; unit 2 means 72 on both axes. Without
    // a usable chunk the resolution stays 0.
    if (job.unit == PNG_RESOLUTION_UNKNOWN || job.unit == PNG_RESOLUTION_METER) {
      bi->biXPelsPerMeter = static_cast<int32_t>(job.resX);
      bi->biYPelsPerMeter = static_cast<int32_t>(job.resY);
    } else if (job.unit == 2) {
      bi->biXPelsPerMeter = bi->biYPelsPerMeter = 72;
    }
    pixels = lock.bytes() + 40;
    return true;
  }

  // Fills the DIB from the bottom row up: from the decoded rows (alpha
  // composited over white), or, when libpng wrote the rows in place
  // (rows == nullptr), only the padding. The abort callback is polled before
  // every row whose index is not a multiple of 16. false on abort.
  bool fill(const PngReadJob &job, png_bytep *rows) {
    const size_t width = job.width, pixelBytes = width * 3;
    for (uint32_t y = 0; y < job.height; ++y) {
      if (y % 16 != 0 && AskAbort()) return false;
      uint8_t *dst = pixels + static_cast<size_t>(y) * stride;
      if (rows) {
        // Over white: (c * a + 255 * (255 - a)) / 255.
        const uint8_t *src = rows[job.height - 1 - y];
        uint8_t *out = dst;
        for (size_t x = 0; x < width; ++x, src += 4, out += 3) {
          const unsigned a = src[3], back = 255 * (255 - a);
          out[0] = static_cast<uint8_t>((src[0] * a + back) / 255);
          out[1] = static_cast<uint8_t>((src[1] * a + back) / 255);
          out[2] = static_cast<uint8_t>((src[2] * a + back) / 255);
        }
      }
      std::memset(dst + pixelBytes, 0, stride - pixelBytes);
    }
    return true;
  }

  MOXHANDLE release() {
    lock.reset();
    return handle.release();
  }
};

MOXHANDLE LoadPng(FILE *file) {
  AskAbort();  // asked once at the start; the answer does not stop the load
  png_byte signature[4];
  if (!file || std::fread(signature, 1, 4, file) != 4 || png_sig_cmp(signature, 0, 4) != 0) return 0;

  ReadStructs s;
  PngReadJob &job = s.job;
  job.file = file;
  if (!ReadPngHeader(&job)) return 0;
  if (job.channels != 3 && job.channels != 4) return 0;
  if (job.rowBytes != static_cast<png_size_t>(job.width) * job.channels) return 0;

  uint64_t stride, imageSize;
  if (!DibImageSize(job.width, job.height, 24, stride, imageSize)) {
    SetOutOfMemory();
    return 0;
  }
  // The image data the file must hold, without filter bytes (no overflow:
  // the DIB size check bounds width x height by 2^31).
  const uint64_t packedRow = (static_cast<uint64_t>(job.width) * job.bitDepth * SamplesPerPixel(job.colorType) + 7) / 8;
  if (!StreamCanHold(file, packedRow * job.height)) return 0;

  NewDib dib;
  RowBlock rows;
  if (job.channels == 3) {
    // Without alpha the decoded rows are the DIB's rows: libpng writes them
    // in place (top image row into the last DIB row) and nothing is copied.
    if (!dib.make(job) || !rows.make(job.height, 0)) return 0;
    for (uint32_t i = 0; i < job.height; ++i) rows.rows[i] = dib.pixels + static_cast<size_t>(job.height - 1 - i) * stride;
    job.rows = rows.rows;
    if (!ReadPngPixels(&job)) return 0;
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    if (!dib.fill(job, nullptr)) return 0;
  } else {
    if (!rows.make(job.height, job.rowBytes)) return 0;
    job.rows = rows.rows;
    if (!ReadPngPixels(&job)) return 0;
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    if (!dib.make(job) || !dib.fill(job, rows.rows)) return 0;
  }
  return dib.release();
}

// ---- writing ----------------------------------------------------------------

struct PngWriteJob : PngJob {
  int colorType = 0, interlace = 0, filters = 0;
  png_color palette[256] = {};
  png_bytep *rows = nullptr;
};

char kTitleKey[] = "Title", kTitleText[] = "None";
char kAuthorKey[] = "Author", kAuthorText[] = "Unknown";
char kDescriptionKey[] = "Description", kDescriptionText[] = "";

bool WritePngImage(PngWriteJob *job) {
  if (!AdoptStructs(job, png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning)))
    return false;
  if (setjmp(png_jmpbuf(job->png))) return false;

  png_structp png = job->png;
  png_infop info = job->info;
  png_init_io(png, job->file);
  png_set_IHDR(png, info, job->width, job->height, 8, job->colorType, job->interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (job->colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, job->palette, 256);
  png_text text[3];
  std::memset(text, 0, sizeof text);
  text[0].compression = text[1].compression = text[2].compression = PNG_TEXT_COMPRESSION_NONE;
  text[0].key = kTitleKey;
  text[0].text = kTitleText;
  text[1].key = kAuthorKey;
  text[1].text = kAuthorText;
  text[2].key = kDescriptionKey;
  text[2].text = kDescriptionText;
  png_set_text(png, info, text, 3);
  png_set_pHYs(png, info, job->resX, job->resY, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, job->filters);
  if (job->colorType == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
  png_write_image(png, job->rows);
  png_write_end(png, info);
  return true;
}

struct WriteStructs {
  PngWriteJob job;
  ~WriteStructs() {
    if (job.png) png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
  }
};

int FilterMask(int filter) {
  switch (filter) {
    case 0:
      return PNG_FILTER_NONE;
    case 1:
      return PNG_FILTER_SUB;
    case 2:
      return PNG_FILTER_UP;
    case 3:
      return PNG_FILTER_AVG;
    case 4:
      return PNG_FILTER_PAETH;
    default:
      return PNG_ALL_FILTERS;
  }
}

// The block must really hold what the header describes.
DibFault OpenPngImage(MOXHANDLE dib, DibView &v) {
  DibRules rules;
  rules.depths = DibDepth(8) | DibDepth(24);
  rules.rows = DibRows::kAsRows;
  return v.Open(dib, rules);
}

int DumpPng(FILE *file, MOXHANDLE dib, int interlace, int filter) {
  if (AskAbort()) return TIV_ERR_FAIL;
  if (!file) return TIV_ERR_FAIL;
  DibView v;
  const DibFault fault = OpenPngImage(dib, v);
  if (fault == DibFault::kLock) return TIV_ERR_FAIL;
  AskAbort();  // asked once more; the answer is not used
  if (fault != DibFault::kNone) return TIV_ERR_FAIL;

  WriteStructs s;
  PngWriteJob &job = s.job;
  job.file = file;
  const TivBitmapInfoHeader *bi = v.header;
  const int bits = v.bits;
  const uint64_t stride = v.rowSize;
  job.width = static_cast<png_uint_32>(bi->biWidth);
  job.height = static_cast<png_uint_32>(bi->biHeight);
  job.interlace = interlace;
  job.filters = FilterMask(filter);
  // PNG integers stop at 2^31 - 1: a negative resolution is written as 0.
  job.resX = static_cast<png_uint_32>(bi->biXPelsPerMeter > 0 ? bi->biXPelsPerMeter : 0);
  job.resY = static_cast<png_uint_32>(bi->biYPelsPerMeter > 0 ? bi->biYPelsPerMeter : 0);
  if (bits == 24) {
    job.colorType = PNG_COLOR_TYPE_RGB;
  } else if (bi->biClrUsed >= 256 && IsGreyRamp(v.colors)) {
    job.colorType = PNG_COLOR_TYPE_GRAY;
  } else {
    job.colorType = PNG_COLOR_TYPE_PALETTE;
    const TivRgbQuad *table = v.colors;
    const uint32_t n = bi->biClrUsed < 256 ? bi->biClrUsed : 256;
    for (uint32_t i = 0; i < n; ++i) job.palette[i] = {table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue};
  }

  // libpng copies each row before it transforms it, so it is handed the
  // DIB's own rows, top image row first; the image stays locked meanwhile.
  RowBlock rows;
  if (!rows.make(job.height, 0)) return TIV_ERR_MEMORY;
  uint8_t *pixels = const_cast<uint8_t *>(v.pixels);
  for (uint32_t i = 0; i < job.height; ++i) {
    const uint32_t y = job.height - 1 - i;  // DIB row, counted from the bottom
    if (y % 16 != 0 && AskAbort()) return TIV_ERR_FAIL;
    rows.rows[i] = pixels + static_cast<size_t>(y) * stride;
  }

  job.rows = rows.rows;
  if (!WritePngImage(&job)) return TIV_ERR_FAIL;
  if (std::fflush(file) != 0) return TIV_ERR_FAIL;
  return TIV_OK;
}

}  // namespace
}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadPng(FILE *stream) { return tiv::LoadPng(stream); }

TIV_API MOXHANDLE TIV_CALL TivLoadPngFile(const char *fileName) {
  if (!fileName) return 0;
  tiv::OwnedFile file(std::fopen(fileName, "rb"));
  if (!file) return 0;
  return tiv::LoadPng(file.get());
}

TIV_API int TIV_CALL TivDumpPng(FILE *stream, MOXHANDLE dib, int interlace, int filter) {
  return tiv::DumpPng(stream, dib, interlace, filter);
}

TIV_API int TIV_CALL TivDumpPngFile(const char *fileName, MOXHANDLE dib, int interlace, int filter) {
  if (!fileName) return TIV_ERR_FILE;
  // An image the writer refuses is refused before any file is made.
  {
    tiv::DibView v;
    if (tiv::OpenPngImage(dib, v) != tiv::DibFault::kNone) return TIV_ERR_FAIL;
  }
  return tiv::WriteFileTarget(fileName, {TIV_ERR_FILE, TIV_ERR_FAIL},
                              [&](FILE *file) { return tiv::DumpPng(file, dib, interlace, filter); });
}

}  // extern "C"
