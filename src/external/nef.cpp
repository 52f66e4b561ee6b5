// NEF loader: drives the browse library through its command blocks and
// builds DIBs from the samples it decodes.
#include "external/nef.h"

#include <cmath>
#include <cstring>

#include "core/internal.h"
#include "external/nef_blocks.h"
#include "platform/memstatus.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/tempfiles.h"

namespace tiv {

namespace {

// "\Nikon\Library\NkBrowseLib3.dll" below the shared program files folder,
// with the platform's separator.
constexpr char kLibraryTail[] = "/Nikon/Library/NkBrowseLib3.dll";
constexpr char kEntryName[] = "Nkfl_Entry";
constexpr uint32_t kPathSize = 260;
constexpr uint32_t kMovable = 2, kMovableZeroed = 66;

int32_t NK_CALL AbortBridge(uint32_t, uint32_t, uint32_t) { return AskAbort() ? nk::kCancelled : 0; }

// One load's connection to the browse library. Its destructor closes the
// document, terminates the library, frees the module and removes the
// temporary file, whichever of those were set up.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() {
    Close();
    if (initialised_) Call(nk::kTerminate, nullptr);
    if (module_) win::FreeLibrary(module_);
    if (tempName_[0]) win::DeleteFileA(tempName_);
  }

  // Every call is guarded: an exception thrown inside the component counts
  // as status 8, and without an entry point nothing is called.
  int32_t Call(uint32_t command, void *block) {
    if (!entry_) return nk::kFailed;
    try {
      return entry_(command, block);
    } catch (...) {
      return nk::kFailed;
    }
  }

  // Locates and loads the library, then initialises it (command 1).
  int32_t Start() {
    if (!Load()) return nk::kFailed;
    nk::InitBlock b;
    std::memset(&b, 0, sizeof b);
    b.size = sizeof b;
    b.version = nk::kInterfaceVersion;
    win::MEMORYSTATUS ms;
    win::GlobalMemoryStatus(&ms);
    b.memory = ms.dwTotalPhys / 2;
    // A temporary name for the library's use, created exclusively here (and
    // removed when the connection ends) rather than merely made up.
    char dir[256];
    const uint32_t n = win::GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir) return nk::kFailed;
    if (win::GetTempFileNameA(dir, "pre", 0, tempName_) == 0) {
      tempName_[0] = '\0';
      return nk::kFailed;
    }
    std::memcpy(b.tempName, tempName_, sizeof b.tempName);
    const int32_t rc = Call(nk::kInitialise, &b);
    initialised_ = rc == nk::kOk;
    return rc;
  }

  int32_t Open(const char *fileName) {
    nk::OpenBlock b;
    std::memset(&b, 0, sizeof b);
    b.size = sizeof b;
    b.kind = nk::kSourceFileName;
    b.fileName = fileName;
    const int32_t rc = Call(nk::kOpen, &b);
    if (rc == nk::kOk) document_ = b.document;
    return rc == nk::kOk && document_ == 0 ? nk::kFailed : rc;
  }

  void Close() {
    if (!document_) return;
    nk::CloseBlock b;
    std::memset(&b, 0, sizeof b);
    b.size = sizeof b;
    b.document = document_;
    Call(nk::kClose, &b);
    document_ = 0;
  }

  uint32_t document() const { return document_; }

 private:
  bool Load() {
    win::HKEY key = 0;
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion", 0,
                           win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS)
      return false;
    char path[kPathSize];
    uint32_t size = sizeof path, type = 0;
    const win::LONG rc =
        win::RegQueryValueExA(key, "CommonFilesDir", nullptr, &type, reinterpret_cast<uint8_t *>(path), &size);
    win::RegCloseKey(key);
    if (rc != win::ERROR_SUCCESS || type != win::REG_SZ || size == 0 || size > sizeof path) return false;
    path[size - 1] = '\0';
    // The whole name must fit the path buffer; a longer folder is refused
    // rather than cut.
    const size_t used = std::strlen(path);
    if (used + sizeof kLibraryTail > sizeof path) return false;
    std::memcpy(path + used, kLibraryTail, sizeof kLibraryTail);
    module_ = win::LoadLibraryExA(path, 0, win::LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module_) return false;
    entry_ = reinterpret_cast<nk::EntryPoint>(win::GetProcAddress(module_, kEntryName));
    return entry_ != nullptr;
  }

  uint32_t module_ = 0;
  nk::EntryPoint entry_ = nullptr;
  uint32_t document_ = 0;
  bool initialised_ = false;
  char tempName_[kPathSize] = {};
};

int Channels(uint32_t model) {
  switch (model) {
    case nk::kModelGrey: return 1;
    case nk::kModelRgb: return 3;
    case nk::kModelRgba:
    case nk::kModelCmyk4: return 4;
    default: return 3;
  }
}

// What a DIB is built from: the reported image and its sample buffer.
struct Samples {
  uint32_t width = 0, height = 0, bytes = 1;  // bytes per sample
  int channels = 3;
  uint64_t size = 0;  // of the sample buffer
  OwnedHandle block;
  HandleLock lock;
};

// Checks the reported sizes and allocates the zero-filled sample buffer.
bool AllocSamples(Samples &s) {
  if (s.width < 1 || s.height < 1 || s.width > 0x7FFFFFFFu || s.height > 0x7FFFFFFFu) return false;
  if (s.bytes != 1 && s.bytes != 2) return false;
  if (!MulSize(uint64_t(s.bytes) * s.channels, s.width, s.size) || !MulSize(s.size, s.height, s.size)) return false;
  return AllocLocked(kMovableZeroed, s.size, s.block, s.lock);
}

void FillDecodeBlock(nk::DecodeBlock &b, uint32_t document, uint32_t image, const Samples &s) {
  std::memset(&b, 0, sizeof b);
  b.size = sizeof b;
  b.document = document;
  b.image = image;
  b.width = s.width;
  b.height = s.height;
  b.bufferSize = static_cast<uint32_t>(s.size);
  b.buffer = s.lock.get();
  b.abort = AbortBridge;
}

// Resolution in pixels per metre from dots per inch, truncated; values that
// do not fit the header field read as 0.
int32_t PixelsPerMetre(double dpi) {
  const double ppm = dpi * 39.37;
  if (!std::isfinite(ppm) || ppm <= 0 || ppm >= 2147483648.0) return 0;
  return static_cast<int32_t>(ppm);
}

// A DIB for the samples: 8-bit grey for one channel, else 24-bit (four
// channels included). Movable, not zero-filled.
bool AllocDib(const Samples &s, int32_t ppm, OwnedHandle &dib, HandleLock &lock) {
  const int bits = s.channels == 1 ? 8 : 24;
  uint64_t rowSize, imageSize, total;
  const uint32_t entries = bits == 8 ? 256 : 0;
  if (!DibImageSize(s.width, s.height, bits, rowSize, imageSize) || !AddSize(40 + 4 * entries, imageSize, total))
    return false;
  if (!AllocLocked(kMovable, total, dib, lock)) return false;
  SetDibHeader(lock.header(), static_cast<int32_t>(s.width), static_cast<int32_t>(s.height), bits, imageSize,
               entries, ppm, ppm, entries);
  TivRgbQuad *table = DibColors(lock.get());
  for (uint32_t i = 0; i < entries; ++i) {
    table[i].rgbBlue = table[i].rgbGreen = table[i].rgbRed = static_cast<uint8_t>(i);
    table[i].rgbReserved = 0;
  }
  return true;
}

// Sample k of a pixel as a full-range value (8 or 16 bits), least
// significant byte first in the buffer.
inline uint32_t SampleAt(const uint8_t *px, int k, uint32_t bytes) {
  return bytes == 2 ? uint32_t(px[2 * k]) | uint32_t(px[2 * k + 1]) << 8 : px[k];
}

// Source rows top to bottom into bottom-up DIB rows. high gets the most
// significant bytes, low (when not null) the least significant ones.
void Convert(const Samples &s, uint8_t *high, uint8_t *low) {
  const uint8_t *src = s.lock.bytes();
  const uint32_t bytes = s.bytes, c = static_cast<uint32_t>(s.channels);
  const size_t pixelBytes = size_t(bytes) * c;
  const uint32_t rowSize = DibRowSizeUnchecked(static_cast<int32_t>(s.width), c == 1 ? 8 : 24);
  const uint32_t maxValue = bytes == 2 ? 65535 : 255;
  const int shift = bytes == 2 ? 8 : 0;
  for (uint32_t r = 0; r < s.height; ++r) {
    const uint8_t *in = src + size_t(r) * s.width * pixelBytes;
    const size_t rowAt = size_t(s.height - 1 - r) * rowSize;
    uint8_t *h = high + rowAt;
    uint8_t *l = low ? low + rowAt : nullptr;
    if (c == 1) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const uint32_t v = SampleAt(in + x * pixelBytes, 0, bytes);
        h[x] = static_cast<uint8_t>(v >> shift);
        if (l) l[x] = static_cast<uint8_t>(v);
      }
    } else if (c == 3 && bytes == 2) {
      for (uint32_t x = 0; x < s.width; ++x, in += 6, h += 3) {
        h[0] = in[5];
        h[1] = in[3];
        h[2] = in[1];
        if (l) {
          l[0] = in[4];
          l[1] = in[2];
          l[2] = in[0];
          l += 3;
        }
      }
    } else {
      for (uint32_t x = 0; x < s.width; ++x, in += pixelBytes, h += 3) {
        uint32_t v[3] = {SampleAt(in, 0, bytes), SampleAt(in, 1, bytes), SampleAt(in, 2, bytes)};
        if (c == 4) {
          // Four samples: the colours weighted by the fourth.
          const uint32_t a = SampleAt(in, 3, bytes);
          for (uint32_t &x3 : v) x3 = static_cast<uint32_t>(uint64_t(x3) * a / maxValue);
        }
        for (int k = 0; k < 3; ++k) {
          h[k] = static_cast<uint8_t>(v[2 - k] >> shift);
          if (l) l[k] = static_cast<uint8_t>(v[2 - k]);
        }
        if (l) l += 3;
      }
    }
  }
}

}  // namespace

MOXHANDLE LoadNefFile(const char *fileName, MOXHANDLE *lowByte) {
  if (lowByte) *lowByte = 0;
  if (!fileName) return 0;
  Connection nk;
  if (nk.Start() != nk::kOk || nk.Open(fileName) != nk::kOk) return 0;
  nk::ImageInfoBlock info;
  std::memset(&info, 0, sizeof info);
  info.size = sizeof info;
  info.document = nk.document();
  if (nk.Call(nk::kImageInfo, &info) != nk::kOk) return 0;

  Samples s;
  s.width = info.width;
  s.height = info.height;
  s.bytes = info.bytesPerSample;
  s.channels = Channels(info.colourModel);
  const int32_t ppm = PixelsPerMetre(info.dpi);
  OwnedHandle main, low;
  HandleLock mainLock, lowLock;
  if (s.width < 1 || s.height < 1 || s.width > 0x7FFFFFFFu || s.height > 0x7FFFFFFFu) return 0;
  if (s.bytes != 1 && s.bytes != 2) return 0;
  if (!AllocDib(s, ppm, main, mainLock)) return 0;
  if (s.bytes == 2 && !AllocDib(s, ppm, low, lowLock)) return 0;
  if (!AllocSamples(s)) return 0;

  nk::DecodeBlock decode;
  FillDecodeBlock(decode, nk.document(), 0, s);
  const int32_t rc = nk.Call(nk::kDecodeImage, &decode);
  if (rc == nk::kCancelled) TivSetLastError(TIV_ERR_CANCELLED);
  if (rc != nk::kOk) return 0;

  Convert(s, DibPixels(mainLock.get()), low ? DibPixels(lowLock.get()) : nullptr);
  s.lock.reset();
  s.block.reset();
  nk.Close();
  mainLock.reset();
  lowLock.reset();
  // Without a place for it, the low-byte image is not kept.
  if (lowByte) *lowByte = low.release();
  return main.release();
}

MOXHANDLE LoadNefThumbnail(const char *fileName, int maxWidth, int maxHeight) {
  if (!fileName) return 0;
  Connection nk;
  if (nk.Start() != nk::kOk || nk.Open(fileName) != nk::kOk) return 0;
  nk::CountBlock count;
  std::memset(&count, 0, sizeof count);
  count.size = sizeof count;
  count.document = nk.document();
  if (nk.Call(nk::kCountStoredImages, &count) != nk::kOk || count.count == 0) return 0;

  // The box follows each image's proportions in turn; the first image at
  // least as wide as its box is taken, else the last one. Products are
  // formed in 64 bits so that large boxes cannot wrap.
  uint64_t boxW = static_cast<uint32_t>(maxWidth), boxH = static_cast<uint32_t>(maxHeight);
  nk::StoredInfoBlock info;
  uint32_t chosen = 0;
  for (uint32_t k = 1; k <= count.count; ++k) {
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.document = nk.document();
    info.image = k;
    if (nk.Call(nk::kStoredImageInfo, &info) != nk::kOk) return 0;
    const uint64_t w = info.width, h = info.height;
    if (w == 0 || h == 0) return 0;
    if (h * boxW > w * boxH)
      boxW = w * boxH / h;
    else
      boxH = h * boxW / w;
    chosen = k;
    if (w >= boxW) break;
  }

  Samples s;
  s.width = info.width;
  s.height = info.height;
  s.bytes = info.bytesPerSample;
  s.channels = Channels(info.colourModel);
  if (!AllocSamples(s)) return 0;
  nk::DecodeBlock decode;
  FillDecodeBlock(decode, nk.document(), chosen, s);
  if (nk.Call(nk::kDecodeStoredImage, &decode) != nk::kOk) return 0;
  OwnedHandle dib;
  HandleLock lock;
  if (!AllocDib(s, 0, dib, lock)) return 0;
  Convert(s, DibPixels(lock.get()), nullptr);
  lock.reset();
  return dib.release();
}

}  // namespace tiv
