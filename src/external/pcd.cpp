// Photo CD loader: drives the access library and repackages its DIB.
#include "external/pcd.h"

#include <cstring>

#include "core/internal.h"
#include "external/pcd_access.h"
#include "platform/memory.h"
#include "platform/modules.h"
#include "platform/oldfiles.h"

namespace tiv {

namespace {

constexpr char kLibraryName[] = "PCDLIB32.DLL";
constexpr uint32_t kMovable = 2;

// Set by the bridge when the abort callback asked to stop; one per thread,
// since the bridge runs on the thread of the load it belongs to.
thread_local bool t_aborted = false;

int32_t AbortBridge(int32_t) {
  const int answer = AskAbort();
  if (answer) t_aborted = true;
  return answer;
}

const pcd::GlobalMemory kGlobalMemory = {win::GlobalAlloc, win::GlobalFree, win::GlobalLock, win::GlobalUnlock};

// Calls a function of the module looked up just now; status 1 when missing.
template <typename Fn, typename... Args>
uint16_t CallByName(uint32_t module, const char *name, Args... args) {
  auto fn = reinterpret_cast<Fn>(win::GetProcAddress(module, name));
  if (!fn) return pcd::kFailed;
  return fn(args...);
}

// The library's module, released when the load ends.
class AccessLibrary {
 public:
  AccessLibrary() : module_(win::LoadLibraryA(kLibraryName)) {}
  ~AccessLibrary() {
    if (module_) win::FreeLibrary(module_);
  }
  AccessLibrary(const AccessLibrary &) = delete;
  AccessLibrary &operator=(const AccessLibrary &) = delete;
  uint32_t get() const { return module_; }

 private:
  uint32_t module_;
};

// Header rules for what the access library hands back; false when the
// block cannot hold what its header says.
bool NormaliseHeader(MOXHANDLE dib) {
  HandleLock lock(dib);
  if (!lock) return false;
  const uint32_t size = MoxMemSize(dib);
  if (size < sizeof(TivBitmapInfoHeader)) return false;
  TivBitmapInfoHeader *bi = lock.header();
  if (bi->biSize != 40 || bi->biWidth <= 0 || bi->biHeight == 0) return false;
  if (bi->biBitCount == 24) {
    bi->biClrUsed = 0;
  } else if (bi->biClrUsed == 0 && bi->biBitCount >= 1 && bi->biBitCount <= 8) {
    bi->biClrUsed = 1u << bi->biBitCount;
  }
  if (bi->biXPelsPerMeter == 0) {
    bi->biXPelsPerMeter = 7874;
    bi->biYPelsPerMeter = 7874;
  }
  if (bi->biBitCount != 24) return true;
  // The rows follow a 1024-byte gap; they move down to follow the header.
  const uint64_t height = static_cast<uint64_t>(bi->biHeight < 0 ? -static_cast<int64_t>(bi->biHeight) : bi->biHeight);
  uint64_t rows = 0, end = 0;
  if (!MulSize((static_cast<uint64_t>(bi->biWidth) * 3 + 3) & ~3ull, height, rows)) return false;
  if (!AddSize(40 + pcd::kDibGap, rows, end) || end > size) return false;
  std::memmove(lock.bytes() + 40, lock.bytes() + 40 + pcd::kDibGap, rows);
  return true;
}

}  // namespace

void PcdRequestCodes(int formatFlag, uint32_t resolutionIndex, int mode, int32_t &format, int32_t &resolution) {
  if (mode == 0 || mode == 1) {
    format = formatFlag != 0 ? pcd::kFormatGrey8 : pcd::kFormatRgb24;
    resolution = resolutionIndex <= 4 ? static_cast<int32_t>(resolutionIndex) + 1 : pcd::kResBase;
  } else if (mode == 2) {
    format = pcd::kFormatRgb24;
    resolution = pcd::kResBase;
  } else {
    format = pcd::kFormatRgb24;
    resolution = pcd::kResBase16;
  }
}

MOXHANDLE LoadPcd(uint32_t source, int formatFlag, uint32_t resolutionIndex, int mode) {
  AccessLibrary library;
  const uint32_t m = library.get();
  if (m < 32) return 0;
  if (auto use = reinterpret_cast<pcd::UseGlobalMemoryFn>(win::GetProcAddress(m, "PCDuseGlobalMemory")))
    use(&kGlobalMemory);
  int32_t format = 0, resolution = 0;
  PcdRequestCodes(formatFlag, resolutionIndex, mode, format, resolution);

  uint32_t ref = 0;
  const uint16_t opened = CallByName<pcd::RefOpenFn>(m, "PCDrefOpen", source, &ref);
  if (opened != pcd::kOk) {
    if (opened == pcd::kOutOfMemory) SetOutOfMemory();
    return 0;
  }
  // From here the reference is closed on every path.
  struct Closer {
    uint32_t m, ref;
    ~Closer() { CallByName<pcd::RefCloseFn>(m, "PCDrefClose", ref); }
  } closer{m, ref};

  if (CallByName<pcd::SetFormatFn>(m, "PCDsetFormat", ref, format) == pcd::kOutOfMemory ||
      CallByName<pcd::SetResolutionFn>(m, "PCDsetResolution", ref, resolution) == pcd::kOutOfMemory) {
    SetOutOfMemory();
    return 0;
  }
  AskAbort();
  t_aborted = false;
  CallByName<pcd::SetAbortFn>(m, "PCDsetAbort", ref, &AbortBridge, 0);

  uint32_t theirs = 0;
  CallByName<pcd::LoadImageFn>(m, "PCDloadImage", ref, 0, &theirs);
  if (!theirs) {
    // An abort is no shortage of memory.
    if (!t_aborted) SetOutOfMemory();
    return 0;
  }
  const uint32_t size = win::GlobalSize(theirs);
  OwnedHandle copy(size ? AllocOrFail(kMovable, size) : 0);
  if (copy) {
    HandleLock to(copy.get());
    const void *from = win::GlobalLock(theirs);
    if (to && from) std::memcpy(to.get(), from, size);
    if (from) win::GlobalUnlock(theirs);
    if (!to || !from) copy.reset();
  }
  win::GlobalFree(theirs);
  if (!copy || t_aborted) return 0;
  if (!NormaliseHeader(copy.get())) return 0;
  return copy.release();
}

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadPcd(uint32_t source, int formatFlag, uint32_t resolutionIndex, int mode) {
  try {
    return tiv::LoadPcd(source, formatFlag, resolutionIndex, mode);
  } catch (...) {
    return 0;
  }
}

TIV_API MOXHANDLE TIV_CALL TivLoadPcdFile(const char *fileName, int formatFlag, uint32_t resolutionIndex, int mode) {
  if (!fileName) return 0;
  const win::HFILE file = win::_lopen(fileName, 0);
  if (file == win::HFILE_ERROR) return 0;
  const MOXHANDLE dib = TivLoadPcd(static_cast<uint32_t>(file), formatFlag, resolutionIndex, mode);
  win::_lclose(file);
  return dib;
}

}  // extern "C"
