// The FlashPix toolkit's calls and records as the loader and writer exchange
// them with the "fpxlib.dll" component. Every call answers a status, 0 for
// success. Includes nothing of the library, so the component can use it.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Component colour types and data types.
enum : uint32_t {
  kFpxRed = 3,
  kFpxGreen = 4,
  kFpxBlue = 5,
  kFpxAlpha = 6,
  kFpxMonochrome = 7,
};
constexpr uint32_t kFpxUnsigned8 = 0;

struct FpxColorComponent {
  uint32_t colorType;
  uint32_t dataType;
};

struct FpxColorSpace {
  uint16_t isUncalibrated;
  uint16_t numberOfComponents;  // only this many entries count
  FpxColorComponent components[4];
};

// One plane of caller memory: sample (x, y) is at
// data + y * lineStride + x * columnStride.
struct FpxComponentDesc {
  uint32_t colorType;
  uint32_t dataType;
  uint32_t horzSubsampling;
  uint32_t vertSubsampling;
  int32_t columnStride;
  int32_t lineStride;
  uint8_t *data;
};

struct FpxImageDesc {
  uint32_t numberOfComponents;
  FpxComponentDesc components[4];
};

struct FpxBackground {
  int32_t color[4];
};

struct FpxImage;  // opaque to the caller

// The resolution argument of FPX_ReadImageRectangle that asks for the full
// image.
constexpr uint32_t kFpxFullResolution = 0xFFFFFFFFu;
// Compression option of FPX_CreateImageByFilename: JPEG tiles at the quality
// given with FPX_SetJPEGCompression (0 none, 1 single colour where possible).
constexpr int32_t kFpxCompressNone = 0;
constexpr int32_t kFpxCompressJpeg = 2;

using FpxInitSystemFn = int32_t (*)();
using FpxSetToolkitMemoryLimitFn = int32_t (*)(size_t *limit);
using FpxOpenImageByFilenameFn = int32_t (*)(const char *name, const char *storagePath, uint32_t *width,
                                             uint32_t *height, uint32_t *tileWidth, uint32_t *tileHeight,
                                             FpxColorSpace *colorSpace, FpxImage **image);
using FpxSetResampleMethodFn = int32_t (*)(int32_t method);
using FpxReadImageRectangleFn = int32_t (*)(FpxImage *image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                            uint32_t resolution, const FpxImageDesc *desc);
using FpxCreateImageByFilenameFn = int32_t (*)(const char *name, uint32_t width, uint32_t height, uint32_t tileWidth,
                                               uint32_t tileHeight, FpxColorSpace colorSpace,
                                               FpxBackground background, int32_t compressOption, FpxImage **image);
using FpxSetJpegCompressionFn = int32_t (*)(FpxImage *image, uint16_t quality);
using FpxWriteImageLineFn = int32_t (*)(FpxImage *image, const FpxImageDesc *desc);
using FpxCloseImageFn = int32_t (*)(FpxImage *image);
using FpxClearSystemFn = int32_t (*)();
using FpxTestVersionFn = int32_t (*)();

}  // extern "C"
