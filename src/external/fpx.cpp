// FlashPix loader and writer: the toolkit component does the file format;
// this side moves rows between it and the DIB.
#include "external/fpx.h"

#include <cstring>
#include <mutex>

#include "core/dib_view.h"
#include "core/internal.h"
#include "external/fpx_toolkit.h"
#include "platform/modules.h"
#include "platform/tempfiles.h"

namespace tiv {

namespace {

constexpr char kToolkitModule[] = "fpxlib.dll";
constexpr uint32_t kMovableZeroed = 66;
constexpr int32_t kPixelsPerMetre = 72;
constexpr uint32_t kTileSide = 64;
constexpr int32_t kResampleMethod = 1;

// The toolkit is started and ended around each call and keeps process-wide
// state between the two, so loads and saves take turns.
std::mutex g_toolkitTurn;

// The component and its functions for one call; the destructor ends the
// toolkit (when it was started) and unloads the module.
class Toolkit {
 public:
  Toolkit() = default;
  Toolkit(const Toolkit &) = delete;
  Toolkit &operator=(const Toolkit &) = delete;
  ~Toolkit() {
    Close();
    if (started_) clearSystem();
    if (module_) win::FreeLibrary(module_);
  }

  // Loads the component and resolves every function; false when the module
  // or any function is missing.
  bool Load() {
    module_ = win::LoadLibraryA(kToolkitModule);
    if (!module_) return false;
    return Get(initSystem, "FPX_InitSystem") && Get(setMemoryLimit, "FPX_SetToolkitMemoryLimit") &&
           Get(openImage, "FPX_OpenImageByFilename") && Get(setResampleMethod, "FPX_SetResampleMethod") &&
           Get(readRectangle, "FPX_ReadImageRectangle") && Get(createImage, "FPX_CreateImageByFilename") &&
           Get(setJpegCompression, "FPX_SetJPEGCompression") && Get(writeLine, "FPX_WriteImageLine") &&
           Get(closeImage, "FPX_CloseImage") && Get(clearSystem, "FPX_ClearSystem") &&
           Get(testVersion, "TestVersion");
  }

  // FPX_InitSystem and the memory limit. From here on FPX_ClearSystem runs
  // whatever happens (also when the start itself failed).
  bool Start() {
    started_ = true;
    if (initSystem() != 0) return false;
    size_t limit = kFpxMemoryLimit;
    return setMemoryLimit(&limit) == 0;
  }

  void Close() {
    if (image) closeImage(image);
    image = nullptr;
  }

  FpxImage *image = nullptr;
  FpxInitSystemFn initSystem = nullptr;
  FpxSetToolkitMemoryLimitFn setMemoryLimit = nullptr;
  FpxOpenImageByFilenameFn openImage = nullptr;
  FpxSetResampleMethodFn setResampleMethod = nullptr;
  FpxReadImageRectangleFn readRectangle = nullptr;
  FpxCreateImageByFilenameFn createImage = nullptr;
  FpxSetJpegCompressionFn setJpegCompression = nullptr;
  FpxWriteImageLineFn writeLine = nullptr;
  FpxCloseImageFn closeImage = nullptr;
  FpxClearSystemFn clearSystem = nullptr;
  FpxTestVersionFn testVersion = nullptr;

 private:
  template <class F>
  bool Get(F &fn, const char *name) {
    fn = reinterpret_cast<F>(win::GetProcAddress(module_, name));
    return fn != nullptr;
  }

  uint32_t module_ = 0;
  bool started_ = false;
};

// Removes the temporary file on every path.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;
  ~TemporaryFile() {
    if (name[0]) win::DeleteFileA(name);
  }
  char name[win::MAX_PATH] = {};
};

// Describes one DIB row to the toolkit: blue, green, red bytes for 24 bits
// (red first in the description), the grey level for 8 bits.
void DescribeRow(FpxImageDesc &desc, uint8_t *row, uint32_t width, int bits) {
  std::memset(&desc, 0, sizeof desc);
  if (bits == 24) {
    const uint32_t types[3] = {kFpxRed, kFpxGreen, kFpxBlue};
    desc.numberOfComponents = 3;
    for (int c = 0; c < 3; ++c) {
      FpxComponentDesc &d = desc.components[c];
      d.colorType = types[c];
      d.dataType = kFpxUnsigned8;
      d.horzSubsampling = d.vertSubsampling = 1;
      d.columnStride = 3;
      d.lineStride = static_cast<int32_t>(3 * width);
      d.data = row + (2 - c);
    }
  } else {
    desc.numberOfComponents = 1;
    FpxComponentDesc &d = desc.components[0];
    d.colorType = kFpxMonochrome;
    d.dataType = kFpxUnsigned8;
    d.horzSubsampling = d.vertSubsampling = 1;
    d.columnStride = 1;
    d.lineStride = static_cast<int32_t>(width);
    d.data = row;
  }
}

// The toolkit steps of a load on `name`; 0 when any of them failed.
MOXHANDLE ReadWithToolkit(const char *name) {
  Toolkit tk;
  if (!tk.Load() || !tk.Start()) return 0;
  uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
  FpxColorSpace space;
  std::memset(&space, 0, sizeof space);
  if (tk.openImage(name, nullptr, &width, &height, &tileWidth, &tileHeight, &space, &tk.image) != 0) {
    tk.image = nullptr;
    return 0;
  }
  if (!tk.image) return 0;
  const uint32_t components = space.numberOfComponents;
  if (components != 1 && components != 3) return 0;
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return 0;
  const int bits = static_cast<int>(8 * components);
  uint64_t rowSize = 0, imageSize = 0, total = 0;
  const uint32_t entries = bits == 8 ? 256 : 0;
  if (!DibImageSize(width, height, bits, rowSize, imageSize) || !AddSize(40 + 4 * entries, imageSize, total) ||
      total > kMaxBlock)
    return 0;
  OwnedHandle dib;
  HandleLock lock;
  if (!AllocLocked(kMovableZeroed, total, dib, lock)) return 0;
  SetDibHeader(lock.header(), static_cast<int32_t>(width), static_cast<int32_t>(height), bits, imageSize, entries,
               kPixelsPerMetre, kPixelsPerMetre, entries);
  TivRgbQuad *table = DibColors(lock.get());
  for (uint32_t i = 0; i < entries; ++i) {
    table[i].rgbBlue = table[i].rgbGreen = table[i].rgbRed = static_cast<uint8_t>(i);
    table[i].rgbReserved = 0;
  }
  uint8_t *pixels = DibPixels(lock.get());
  (void)tk.setResampleMethod(kResampleMethod);
  FpxImageDesc desc;
  for (uint32_t y = 0; y < height; ++y) {
    DescribeRow(desc, pixels + (height - 1 - y) * rowSize, width, bits);
    // A row the toolkit cannot give stays as allocated (zero).
    (void)tk.readRectangle(tk.image, 0, y, width - 1, y, kFpxFullResolution, &desc);
  }
  tk.Close();
  lock.reset();
  return dib.release();
}

// The toolkit steps of a save into `name`, the image closed at the end;
// false when any of them failed.
bool WriteWithToolkit(Toolkit &tk, const char *name, const DibView &view, const FpxColorSpace &space, int quality) {
  const uint32_t width = static_cast<uint32_t>(view.width), height = static_cast<uint32_t>(view.height);
  FpxBackground background;
  std::memset(&background, 0, sizeof background);
  if (tk.createImage(name, width, height, kTileSide, kTileSide, space, background, kFpxCompressJpeg, &tk.image) !=
      0) {
    tk.image = nullptr;
    return false;
  }
  if (!tk.image) return false;
  const uint16_t factor = static_cast<uint16_t>(quality < 0 ? 0 : (quality > 0xFFFF ? 0xFFFF : quality));
  if (tk.setJpegCompression(tk.image, factor) != 0) return false;
  // The rows are only read; the description's pointer is not const.
  uint8_t *pixels = const_cast<uint8_t *>(view.pixels);
  FpxImageDesc desc;
  for (uint32_t y = 0; y < height; ++y) {
    DescribeRow(desc, pixels + (height - 1 - y) * view.rowSize, width, view.bits);
    if (tk.writeLine(tk.image, &desc) != 0) return false;
  }
  // The close writes what is still buffered: its failure fails the save.
  FpxImage *image = tk.image;
  tk.image = nullptr;
  return tk.closeImage(image) == 0;
}

}  // namespace

}  // namespace tiv

using namespace tiv;

MOXHANDLE TIV_CALL TivLoadFpxFile(const char *fileName) {
  if (!fileName) return 0;
  // The toolkit reads a private copy, so the file itself is never opened
  // for its use; where no copy can be made it reads the file itself.
  char folder[win::MAX_PATH];
  const uint32_t n = win::GetTempPathA(win::MAX_PATH, folder);
  if (n == 0 || n >= win::MAX_PATH) return 0;
  TemporaryFile copy;
  if (win::GetTempFileNameA(folder, "fpx", 0, copy.name) == 0) {
    copy.name[0] = '\0';
    return 0;
  }
  const char *source = win::CopyFileA(fileName, copy.name, 0) ? copy.name : fileName;
  MOXHANDLE dib = 0;
  {
    std::lock_guard<std::mutex> turn(g_toolkitTurn);
    dib = ReadWithToolkit(source);
  }
  if (!dib) SetOutOfMemory();
  return dib;
}

int TIV_CALL TivDumpFpxFile(const char *fileName, MOXHANDLE dib, int quality) {
  if (!fileName) return 1;
  std::lock_guard<std::mutex> turn(g_toolkitTurn);
  Toolkit tk;
  if (!tk.Load() || !tk.Start()) return 1;
  DibRules rules;
  rules.depths = DibDepth(8) | DibDepth(24);
  rules.table = DibTable::kNoneAbove8;
  DibView view;
  if (view.Open(dib, rules) != DibFault::kNone) return 1;
  FpxColorSpace space;
  std::memset(&space, 0, sizeof space);
  space.isUncalibrated = 1;
  if (view.bits == 24) {
    space.numberOfComponents = 3;
    const uint32_t types[4] = {kFpxRed, kFpxGreen, kFpxBlue, kFpxAlpha};
    for (int c = 0; c < 4; ++c) space.components[c] = {types[c], kFpxUnsigned8};
  } else {
    space.numberOfComponents = 1;
    const uint32_t types[4] = {kFpxMonochrome, kFpxAlpha, kFpxBlue, kFpxAlpha};
    for (int c = 0; c < 4; ++c) space.components[c] = {types[c], kFpxUnsigned8};
  }
  // The toolkit writes a temporary file beside the target, which replaces
  // the target only when the whole image was written, so a failed save
  // leaves the old file as it was.
  tiv_platform::ReplacementFile target;
  if (!tiv_platform::BeginReplacement(fileName, target)) return 1;
  const char *name = target.inPlace ? fileName : target.temporary;
  const bool written = WriteWithToolkit(tk, name, view, space, quality);
  if (!written) {
    tiv_platform::AbandonReplacement(target);
    return 1;
  }
  return tiv_platform::CommitReplacement(target) ? 0 : 1;
}
