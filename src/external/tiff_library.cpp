// The libtiff fallback for the TIFF files the own reader declines (other
// compressions, tiles, other photometric kinds): scanlines for one sample of
// up to 8 bits, the RGBA interface for the rest. libtiff's messages go to
// handlers of each open file that say nothing, so no process-wide handler is
// changed.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/internal.h"
#include "external/tiff_library.h"

namespace tiv {

namespace {

// Given to SetDibHeader for both axes of every DIB made here; the TIFF's own resolution tags are
// not read.
constexpr int32_t kFallbackPpm = 2834;

// The non-zero result tells libtiff that the message is handled, so it does not go on to the
// process-wide handler.
int Silent(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Opens with silent handlers and libtiff's own allocations capped at the
// library's block limit.
TIFF *OpenQuietly(const char *fileName) {
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Silent, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Silent, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxBlock));
  TIFF *tif = TIFFOpenExt(fileName, "r", opts);
  // The options are needed only during the open call; the handlers and the cap stay in force for
  // the opened file.
  TIFFOpenOptionsFree(opts);
  return tif;
}

struct TiffCloser {
  TIFF *t;
  ~TiffCloser() {
    if (t) TIFFClose(t);
  }
};

// A zero-filled DIB with its header; the pixels through `lock`.
bool NewDib(uint32_t width, uint32_t height, int bits, uint32_t colours, OwnedHandle &dib, HandleLock &lock) {
  uint64_t stride, imageSize;
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || !DibImageSize(width, height, bits, stride, imageSize)) return false;
  // Zero fill leaves the row padding defined, as the readers write only pixel bytes.
  if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 40 + 4 * uint64_t{colours} + imageSize, dib, lock))
    return false;
  SetDibHeader(lock.header(), static_cast<int32_t>(width), static_cast<int32_t>(height), bits, imageSize, colours,
               kFallbackPpm, kFallbackPpm);
  return true;
}

// Builds the colour table first, then reads one line at a time into a buffer and copies or unpacks
// it into the DIB.
MOXHANDLE ReadScanlines(TIFF *tif) {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0, photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (!TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return 0;
  }
  if (width == 0 || height == 0 || samples == 0 || bits < 1 || bits > 8) return 0;

  // Samples of 2 to 7 bits are widened to a byte each, but the table keeps 1 << bits entries:
  // 4-bit data gives an 8-bit DIB with 16 colours.
  const int dibBits = bits == 1 ? 1 : 8;
  const uint32_t colours = 1u << bits;
  TivRgbQuad table[256];
  if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
    // Spreads the grey levels: with 4 bits the step is 17, so sample 5 becomes 85 when 0 is black
    // and 170 when 0 is white.
    const uint32_t step = 255 / (colours - 1);
    for (uint32_t i = 0; i < colours; ++i) {
      const uint8_t v = static_cast<uint8_t>((photometric == PHOTOMETRIC_MINISBLACK ? i : colours - 1 - i) * step);
      table[i] = TivRgbQuad{v, v, v, 0};
    }
  } else if (photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return 0;
    // Colour maps may hold 16-bit or plain 8-bit values. One entry of 256 or more marks the whole
    // map as 16-bit, and 32768 then scales to 127; otherwise values are taken as they are.
    bool wide = false;
    for (uint32_t i = 0; i < colours; ++i) wide = wide || r[i] >= 256 || g[i] >= 256 || b[i] >= 256;
    auto scale = [wide](uint16_t v) { return static_cast<uint8_t>(wide ? uint32_t{v} * 255 / 65535 : v); };
    for (uint32_t i = 0; i < colours; ++i) table[i] = TivRgbQuad{scale(b[i]), scale(g[i]), scale(r[i]), 0};
  } else {
    return 0;
  }

  const tmsize_t lineSize = TIFFScanlineSize(tif);
  // Bytes that hold one row's samples: 10 samples of 4 bits need 5. A shorter libtiff line is
  // refused, because the loop below reads this many bytes from the buffer.
  const uint64_t packed = (uint64_t{width} * bits + 7) / 8;
  if (lineSize <= 0 || static_cast<uint64_t>(lineSize) < packed) return 0;
  OwnedHandle dib;
  HandleLock lock;
  if (!NewDib(width, height, dibBits, colours, dib, lock)) return 0;
  std::memcpy(DibColors(lock.get()), table, 4 * size_t{colours});
  OwnedHandle line;
  HandleLock lineLock;
  if (!AllocLocked(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, static_cast<uint64_t>(lineSize), line, lineLock)) return 0;
  const size_t stride = DibRowSizeUnchecked(static_cast<int32_t>(width), dibBits);
  uint8_t *pixels = DibPixels(lock.get());
  const uint8_t *buf = lineLock.bytes();
  // With 90 rows, a read error in rows 0 to 29 drops the image, while from row 30 on the loop
  // carries on. Below 3 rows the limit is 0, so no read error fails the image.
  for (uint32_t y = 0; y < height; ++y) {
    // Errors early in the image fail it; later ones keep what was read.
    if (TIFFReadScanline(tif, lineLock.get(), y, 0) < 0 && y < height / 3) return 0;
    // DIB rows run bottom up, so scanline 0 goes into the last row.
    uint8_t *row = pixels + static_cast<size_t>(height - 1 - y) * stride;
    if (bits == 1 || bits == 8) {
      std::memcpy(row, buf, static_cast<size_t>(packed));
    } else {
      // 2- to 7-bit samples, first sample in the high bits: one a byte.
      const unsigned mask = (1u << bits) - 1;
      for (uint32_t x = 0; x < width; ++x) {
        const uint64_t bit = uint64_t{x} * bits;
        // A sample may straddle two bytes, so both are joined into 16 bits. With 3-bit samples, x
        // = 2 starts at bit 6 and is shifted down by 7. Past the row's last byte, 0 stands in for
        // the missing one.
        const unsigned word = static_cast<unsigned>(buf[bit / 8]) << 8 | (bit / 8 + 1 < packed ? buf[bit / 8 + 1] : 0);
        row[x] = static_cast<uint8_t>((word >> (16 - bits - bit % 8)) & mask);
      }
    }
  }
  lock.reset();
  return dib.release();
}

MOXHANDLE ReadRgba(TIFF *tif) {
  char message[1024];
  TIFFRGBAImage img;
  // The argument 1 makes libtiff stop at the first read error, so unlike ReadScanlines no partly
  // read image is kept.
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 1, message)) return 0;
  // Declared only after a successful begin, so the end call always has a matching begin.
  struct Ender {
    TIFFRGBAImage *img;
    ~Ender() { TIFFRGBAImageEnd(img); }
  } ender{&img};
  const uint32_t width = img.width, height = img.height;
  OwnedHandle dib;
  HandleLock lock;
  uint64_t rasterBytes;
  if (!MulSize(uint64_t{width} * 4, height, rasterBytes)) return 0;
  if (!NewDib(width, height, 24, 0, dib, lock)) return 0;
  uint32_t *raster = static_cast<uint32_t *>(std::malloc(static_cast<size_t>(rasterBytes)));
  if (!raster) {
    SetOutOfMemory();
    return 0;
  }
  struct Freer {
    void *p;
    ~Freer() { std::free(p); }
  } freer{raster};
  if (!TIFFRGBAImageGet(&img, raster, width, height)) return 0;
  const size_t stride = DibRowSizeUnchecked(static_cast<int32_t>(width), 24);
  uint8_t *pixels = DibPixels(lock.get());
  // libtiff's raster starts at the bottom left by default, as the DIB does, so rows are copied in
  // the same order without a flip.
  for (uint32_t r = 0; r < height; ++r) {
    const uint32_t *src = raster + static_cast<size_t>(r) * width;
    uint8_t *row = pixels + static_cast<size_t>(r) * stride;
    for (uint32_t x = 0; x < width; ++x, row += 3) {
      row[0] = static_cast<uint8_t>(TIFFGetB(src[x]));
      row[1] = static_cast<uint8_t>(TIFFGetG(src[x]));
      row[2] = static_cast<uint8_t>(TIFFGetR(src[x]));
    }
  }
  lock.reset();
  return dib.release();
}

}  // namespace

MOXHANDLE LoadTifWithLibrary(const char *fileName) {
  if (!fileName) return 0;
  try {
    TIFF *tif = OpenQuietly(fileName);
    if (!tif) return 0;
    // Closes the file after either reader returns or throws.
    TiffCloser closer{tif};
    uint16_t bits = 0, samples = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // Tiled files cannot be read by scanline, so they take the RGBA path whatever their depth. A 0
    // from ReadScanlines is final: a one-sample file it refuses is not tried again through
    // ReadRgba.
    if (samples == 1 && bits < 9 && !TIFFIsTiled(tif)) return ReadScanlines(tif);
    return ReadRgba(tif);
  } catch (const std::bad_alloc &) {
    SetOutOfMemory();
    return 0;
  }
}

}  // namespace tiv
