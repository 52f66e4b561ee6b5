// JPEG decoding into DIBs: whole, reduced by libjpeg's DCT scaling toward a
// box (with an optional per-row callback), or a full-resolution crop.
#include <algorithm>

#include "core/bytesource.h"
#include "core/internal.h"
#include "jpeg/jpeg.h"
#include "jpeg/jpeg_errors.h"

namespace tiv {
namespace {

// kBgr: libjpeg-turbo's extended colour spaces deliver RGB images in DIB
// order, so rows need no conversion.
enum ColourKind { kGrey = 1, kRgb = 3, kCmyk = 4, kBgr = 5 };

// One decode: everything the setjmp function touches lives here, outside its
// frame, so its values stay defined after libjpeg jumps back.
struct JpegDecode {
  // request
  FILE *stream;
  int wantWidth, wantHeight;  // thumbnails; below 1 = no reduction
  int crop;                   // 1: crop rectangle below, clipped to the image
  int64_t cropX, cropY, cropW, cropH;
  JpgRowCallback callback;
  uint32_t value;
  // state
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  int created;
  MOXHANDLE dib;
  uint8_t *base;  // locked DIB, 0 when unlocked
  int stopRequested;
  int stopped;  // abort or row callback ended the load
  int fatal;    // libjpeg reported a fatal error
  int complete;
  // crop rectangle after clipping: columns x0..x0+w-1, rows y0..y1-1
  int x0, y0, y1, outWidth, outHeight;
  ColourKind kind;
};

// A stdio source reading 64 KiB at a time: fewer, larger reads than
// libjpeg's own. Like libjpeg's, it ends a cut-short file with an EOI marker
// and a warning, and refuses a stream with no bytes at all.
constexpr size_t kSourceBufferSize = 64 * 1024;

struct StreamSource {
  jpeg_source_mgr pub;
  FILE *stream;
  JOCTET *buffer;
  boolean startOfFile;
};

void InitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<StreamSource *>(cinfo->src)->startOfFile = TRUE;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  StreamSource *src = reinterpret_cast<StreamSource *>(cinfo->src);
  size_t n = std::fread(src->buffer, 1, kSourceBufferSize, src->stream);
  if (n == 0) {
    if (src->startOfFile) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  src->startOfFile = FALSE;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr *src = cinfo->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    FillInputBuffer(cinfo);  // never suspends
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

void UseStreamSource(j_decompress_ptr cinfo, FILE *stream) {
  j_common_ptr common = reinterpret_cast<j_common_ptr>(cinfo);
  StreamSource *src =
      static_cast<StreamSource *>((*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, sizeof(StreamSource)));
  src->buffer = static_cast<JOCTET *>((*cinfo->mem->alloc_large)(common, JPOOL_PERMANENT, kSourceBufferSize));
  src->stream = stream;
  src->startOfFile = TRUE;
  src->pub.init_source = InitSource;
  src->pub.fill_input_buffer = FillInputBuffer;
  src->pub.skip_input_data = SkipInputData;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = TermSource;
  src->pub.bytes_in_buffer = 0;
  src->pub.next_input_byte = nullptr;
  cinfo->src = &src->pub;
}

// Number of times `want` must be doubled to reach or pass `have`.
int Doublings(int64_t want, int64_t have) {
  int k = 0;
  while (k < 30 && (want << k) < have) ++k;
  return k;
}

// Converts one decoded row (count pixels from src) into DIB byte order.
void StoreRow(const JSAMPLE *src, uint8_t *dst, int count, ColourKind kind) {
  switch (kind) {
    case kGrey:
      std::memcpy(dst, src, static_cast<size_t>(count));
      break;
    case kBgr:
      std::memcpy(dst, src, static_cast<size_t>(count) * 3);
      break;
    case kRgb:
      for (int i = 0; i < count; ++i, src += 3, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
      break;
    case kCmyk:
      // libjpeg hands Adobe's inverted CMYK through as it is stored.
      for (int i = 0; i < count; ++i, src += 4, dst += 3) {
        unsigned k = src[3];
        dst[0] = static_cast<uint8_t>(src[2] * k / 255);
        dst[1] = static_cast<uint8_t>(src[1] * k / 255);
        dst[2] = static_cast<uint8_t>(src[0] * k / 255);
      }
      break;
  }
}

int DensityToPpm(unsigned unit, unsigned density) {
  if (unit == 1) return static_cast<int>(density * 3937u / 100u);
  if (unit == 2) return static_cast<int>(density * 100u);
  return 0;
}

// Allocates the zero-filled DIB and writes its header (and grey table).
// Returns 0 with last error -4 when the block cannot be had.
// With zeroFill 0 the caller stores every row (and its padding) itself.
MOXHANDLE MakeJpegDib(int width, int height, ColourKind kind, const jpeg_decompress_struct *cinfo, int zeroFill) {
  int bytesPerPixel = kind == kGrey ? 1 : 3;
  uint32_t entries = kind == kGrey ? 256 : 0;
  uint64_t row = 0, image = 0, total = 0;
  if (!DibImageSize(width, height, 8 * bytesPerPixel, row, image) || !AddSize(image, 40 + 4 * entries, total)) {
    SetOutOfMemory();
    return 0;
  }
  MOXHANDLE h = AllocOrFail(zeroFill ? MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT : MOX_MEM_MOVEABLE, total);
  if (!h) return 0;
  void *p = MoxMemLock(h);
  if (!p) {
    MoxMemFree(h);
    SetOutOfMemory();
    return 0;
  }
  SetDibHeader(DibHeader(p), width, height, 8 * bytesPerPixel, image, entries,
               DensityToPpm(cinfo->density_unit, cinfo->X_density), DensityToPpm(cinfo->density_unit, cinfo->Y_density));
  TivRgbQuad *table = DibColors(p);
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t v = static_cast<uint8_t>(i);
    table[i] = TivRgbQuad{v, v, v, 0};
  }
  MoxMemUnlock(h);
  return h;
}

// The libjpeg part of a load. C-style on purpose: libjpeg leaves it by
// longjmp, so nothing here may need a destructor. Returns 1 when all wanted
// rows were stored; 0 otherwise with d->fatal or d->stopped telling why.
int RunDecode(JpegDecode *d) {
  AskAbort();  // asked once before the work; the answer is not used here
  d->cinfo.err = InitJpegErrors(&d->errors, 1);
  if (setjmp(d->errors.jump)) {
    d->fatal = 1;
    return 0;
  }
  jpeg_create_decompress(&d->cinfo);
  d->created = 1;
  // Progressive and multi-scan files need whole-image buffers sized from the
  // header alone; hold them to what one of our blocks may be, so a few bytes
  // claiming 65000 x 65000 cannot take gigabytes.
  d->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxBlock);
  UseStreamSource(&d->cinfo, d->stream);
  jpeg_read_header(&d->cinfo, TRUE);
#ifdef JCS_EXTENSIONS
  if (d->cinfo.out_color_space == JCS_RGB) d->cinfo.out_color_space = JCS_EXT_BGR;
#endif

  if (d->crop) {
    // Clip the rectangle to the image; nothing left means no image.
    int64_t x0 = std::max<int64_t>(d->cropX, 0), y0 = std::max<int64_t>(d->cropY, 0);
    int64_t x1 = std::min<int64_t>(d->cropX + d->cropW, d->cinfo.image_width);
    int64_t y1 = std::min<int64_t>(d->cropY + d->cropH, d->cinfo.image_height);
    if (d->cropW < 1 || d->cropH < 1 || x1 <= x0 || y1 <= y0) return 0;
    d->x0 = static_cast<int>(x0);
    d->y0 = static_cast<int>(y0);
    d->y1 = static_cast<int>(y1);
    d->outWidth = static_cast<int>(x1 - x0);
    d->outHeight = static_cast<int>(y1 - y0);
  } else if (d->wantWidth >= 1 && d->wantHeight >= 1) {
    int k = std::max(Doublings(d->wantWidth, d->cinfo.image_width), Doublings(d->wantHeight, d->cinfo.image_height));
    d->cinfo.scale_num = 1;
    d->cinfo.scale_denom = 1u << k;
  }

  jpeg_start_decompress(&d->cinfo);
  if (d->cinfo.out_color_space == JCS_GRAYSCALE) {
    d->kind = kGrey;
  } else if (d->cinfo.out_color_space == JCS_RGB) {
    d->kind = kRgb;
#ifdef JCS_EXTENSIONS
  } else if (d->cinfo.out_color_space == JCS_EXT_BGR) {
    d->kind = kBgr;
#endif
  } else if (d->cinfo.output_components == 1) {
    d->kind = kGrey;
  } else if (d->cinfo.output_components == 3) {
    d->kind = kRgb;
  } else if (d->cinfo.output_components == 4) {
    d->kind = kCmyk;
  } else {
    return 0;
  }
  if ((d->kind == kGrey) != (d->cinfo.output_components == 1)) return 0;
  if ((d->kind == kRgb || d->kind == kBgr) && d->cinfo.output_components != 3) return 0;

  JSAMPARRAY buffer = (*d->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d->cinfo), JPOOL_IMAGE,
                                                    d->cinfo.output_width * d->cinfo.output_components, 1);
  if (!d->crop) {
    d->x0 = 0;
    d->y0 = 0;
    d->y1 = static_cast<int>(d->cinfo.output_height);
    d->outWidth = static_cast<int>(d->cinfo.output_width);
    d->outHeight = static_cast<int>(d->cinfo.output_height);
  }
  // Whole images in DIB order are decoded straight into their rows.
  const int direct = !d->crop && (d->kind == kGrey || d->kind == kBgr);
  d->dib = MakeJpegDib(d->outWidth, d->outHeight, d->kind, &d->cinfo, !direct);
  if (!d->dib) return 0;
  d->base = static_cast<uint8_t *>(MoxMemLock(d->dib));
  if (!d->base) {
    SetOutOfMemory();
    return 0;
  }

  const uint32_t stride = DibRowSizeUnchecked(d->outWidth, d->kind == kGrey ? 8 : 24);
  const size_t rowBytes = static_cast<size_t>(d->outWidth) * (d->kind == kGrey ? 1 : 3);
  uint8_t *pixels = DibPixels(d->base);
  const int inBytes = d->kind == kCmyk ? 4 : d->kind == kGrey ? 1 : 3;
  while (d->cinfo.output_scanline < static_cast<JDIMENSION>(d->y1)) {
    const int row = static_cast<int>(d->cinfo.output_scanline);  // from the top
    const bool stored = row >= d->y0;                            // rows above a crop are dropped
    // The rows a crop skips are read without questions; the kept ones are polled.
    if (stored && row % 16 != 0 && (AskAbort() || d->stopRequested)) {
      d->stopped = 1;
      return 0;
    }
    uint8_t *dst = stored ? pixels + static_cast<size_t>(d->y1 - 1 - row) * stride : nullptr;
    JSAMPROW target = direct ? dst : buffer[0];
    // The stream source never suspends; a zero count would mean no progress.
    if (jpeg_read_scanlines(&d->cinfo, &target, 1) != 1) {
      d->fatal = 1;
      return 0;
    }
    if (!stored) continue;
    if (direct)
      std::memset(dst + rowBytes, 0, stride - rowBytes);
    else
      StoreRow(buffer[0] + static_cast<size_t>(d->x0) * inBytes, dst, d->outWidth, d->kind);
    if (d->callback && !d->callback(DibHeader(d->base), row - d->y0, d->value)) d->stopRequested = 1;
  }
  // A crop leaves the rows below it undecoded; destroying the object is enough.
  if (!d->crop) jpeg_finish_decompress(&d->cinfo);
  d->complete = 1;
  return 1;
}

// Runs a decode and settles ownership: the DIB is returned complete, or (a
// crop cut short by a libjpeg error) as far as it was filled, else freed.
MOXHANDLE Decode(JpegDecode *d) {
  d->created = 0;
  d->dib = 0;
  d->base = nullptr;
  d->stopRequested = d->stopped = d->fatal = d->complete = 0;
  RunDecode(d);
  if (d->created) jpeg_destroy_decompress(&d->cinfo);
  if (d->base) MoxMemUnlock(d->dib);
  d->base = nullptr;
  bool keep = d->complete || (d->crop && d->fatal && !d->stopped);
  if (d->dib && !keep) {
    MoxMemFree(d->dib);
    d->dib = 0;
  }
  return d->dib;
}

MOXHANDLE LoadThumbnail(FILE *stream, int width, int height, JpgRowCallback callback, uint32_t value) {
  if (!stream) return 0;
  JpegDecode d{};
  d.stream = stream;
  d.wantWidth = width;
  d.wantHeight = height;
  d.callback = callback;
  d.value = value;
  return Decode(&d);
}

}  // namespace

int SeekJpegStart(FILE *stream) {
  if (!stream) return 0;
  ByteSource src = ByteSource::FromFile(stream);
  int64_t p = src.Tell();
  if (p < 0) return 1;
  int64_t end = src.Size();
  if (end <= p) return 1;
  size_t n = static_cast<size_t>(std::min<int64_t>(end - p, 1024));
  OwnedHandle block(MoxMemAlloc(MOX_MEM_MOVEABLE, static_cast<uint32_t>(n)));
  if (!block) {
    SetOutOfMemory();
    return 1;
  }
  HandleLock lock(block.get());
  if (!lock || !src.Read(lock.bytes(), n)) {
    src.Seek(p);
    return 1;
  }
  const uint8_t *b = lock.bytes();
  for (size_t i = 0; i + 2 < n; ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) {
      src.Seek(p + static_cast<int64_t>(i));
      return 1;
    }
  }
  src.Seek(p);
  return 0;
}

MOXHANDLE LoadJpgStreamThumbnail(FILE *stream, int width, int height) {
  return LoadThumbnail(stream, width, height, nullptr, 0);
}

}  // namespace tiv

using namespace tiv;

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadJpgThumbnailEx(FILE *stream, int width, int height, JpgRowCallback callback,
                                                 uint32_t value) {
  return LoadThumbnail(stream, width, height, callback, value);
}

TIV_API MOXHANDLE TIV_CALL TivLoadJpgThumbnail(FILE *stream, int width, int height) {
  return LoadJpgStreamThumbnail(stream, width, height);
}

TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileThumbnailEx(const char *fileName, int width, int height,
                                                     JpgRowCallback callback, uint32_t value) {
  if (!fileName) return 0;
  OwnedFile f(std::fopen(fileName, "rb"));
  if (!f || !SeekJpegStart(f.get())) return 0;
  return LoadThumbnail(f.get(), width, height, callback, value);
}

TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileThumbnail(const char *fileName, int width, int height) {
  return TivLoadJpgFileThumbnailEx(fileName, width, height, nullptr, 0);
}

TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileThumbnailByOffset(const char *fileName, int32_t offset, int width,
                                                           int height) {
  if (!fileName) return 0;
  OwnedFile f(std::fopen(fileName, "rb"));
  if (!f || offset < 0 || std::fseek(f.get(), offset, SEEK_SET) != 0) return 0;
  return LoadThumbnail(f.get(), width, height, nullptr, 0);
}

TIV_API MOXHANDLE TIV_CALL TivLoadJpgFileCrop(const char *fileName, int x, int y, int width, int height) {
  if (!fileName) return 0;
  OwnedFile f(std::fopen(fileName, "rb"));
  if (!f || !SeekJpegStart(f.get())) return 0;
  JpegDecode d{};
  d.stream = f.get();
  d.crop = 1;
  d.cropX = x;
  d.cropY = y;
  d.cropW = width;
  d.cropH = height;
  return Decode(&d);
}

}  // extern "C"
