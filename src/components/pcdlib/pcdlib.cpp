// The Photo CD access-library component: a reference per open pac (a file
// descriptor the caller keeps), its output format and resolution, the abort
// check, and the decode into a block of the caller's global memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "components/pcdlib/pcd_decode.h"

// Marks the C entry points as visible, so they are exported by name even when the build hides
// symbols by default.
#define PCD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One open pac as a plain copyable value: PCDloadImage decodes from a copy, and PCDrefClose clears
// a slot by assigning a default one. fd is borrowed, so nothing here closes it.
struct Reference {
  bool used = false;
  int fd = -1;
  pcdlib::PacInfo info;
  int32_t format = pcd::kFormatRgb24;
  int32_t resolution = pcd::kResBase;
  pcd::AbortCheck check = nullptr;
  int32_t checkData = 0;
};

// References 1 ... kSlots; the table is shared by every thread.
constexpr uint32_t kSlots = 64;
Reference g_refs[kSlots];
std::mutex g_refsMutex;
pcd::GlobalMemory g_memory = {nullptr, nullptr, nullptr, nullptr};

// Repeats pread until n bytes have arrived, since one call may return fewer than asked. pread
// leaves the descriptor's file position alone, so loads sharing a descriptor do not disturb each
// other. End of file before n bytes counts as failure.
bool ReadAt(void *context, uint64_t offset, void *buffer, uint32_t n) {
  const int fd = *static_cast<const int *>(context);
  auto *p = static_cast<uint8_t *>(buffer);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<uint32_t>(got);
  }
  return true;
}

// A copy of the reference's settings, or false for an unknown reference.
bool Lookup(uint32_t ref, Reference &out) {
  std::lock_guard<std::mutex> lock(g_refsMutex);
  // Reference 1 is g_refs[0] and 64 is g_refs[63]; 0 is refused first because ref - 1 would wrap.
  if (ref == 0 || ref > kSlots || !g_refs[ref - 1].used) return false;
  out = g_refs[ref - 1];
  return true;
}

// Runs edit on the live slot with the mutex held, so edit must not call Lookup or Update:
// std::mutex is not recursive.
template <typename Edit>
uint16_t Update(uint32_t ref, Edit edit) {
  std::lock_guard<std::mutex> lock(g_refsMutex);
  if (ref == 0 || ref > kSlots || !g_refs[ref - 1].used) return pcd::kFailed;
  edit(g_refs[ref - 1]);
  return pcd::kOk;
}

}  // namespace

PCD_EXPORT void PCDuseGlobalMemory(const pcd::GlobalMemory *memory) {
  std::lock_guard<std::mutex> lock(g_refsMutex);
  // The four pointers are copied, so the caller's struct need not outlive the call; null keeps the
  // earlier set.
  if (memory) g_memory = *memory;
}

PCD_EXPORT uint16_t PCDrefOpen(uint32_t source, uint32_t *reference) {
  if (!reference) return pcd::kFailed;
  *reference = 0;
  int fd = static_cast<int>(source);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return pcd::kFailed;
  pcdlib::PacInfo info;
  const pcdlib::Reader reader{ReadAt, &fd};
  // Read before the mutex is taken, so slow file access does not hold up calls on other
  // references.
  const uint16_t status = pcdlib::ReadPacInfo(reader, info);
  if (status != pcd::kOk) return status;
  std::lock_guard<std::mutex> lock(g_refsMutex);
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (g_refs[i].used) continue;
    g_refs[i] = Reference{};
    g_refs[i].used = true;
    g_refs[i].fd = fd;
    g_refs[i].info = info;
    *reference = i + 1;
    return pcd::kOk;
  }
  return pcd::kOutOfMemory;
}

PCD_EXPORT uint16_t PCDsetFormat(uint32_t reference, int32_t format) {
  if (format != pcd::kFormatGrey8 && format != pcd::kFormatRgb24) return pcd::kFailed;
  return Update(reference, [format](Reference &r) { r.format = format; });
}

PCD_EXPORT uint16_t PCDsetResolution(uint32_t reference, int32_t resolution) {
  // Only the code range is checked here, not what the pac holds; Decode lowers a request that is
  // too high.
  if (resolution < pcd::kResBase16 || resolution > pcd::kRes16Base) return pcd::kFailed;
  return Update(reference, [resolution](Reference &r) { r.resolution = resolution; });
}

PCD_EXPORT uint16_t PCDsetAbort(uint32_t reference, pcd::AbortCheck check, int32_t data) {
  return Update(reference, [check, data](Reference &r) {
    r.check = check;
    r.checkData = data;
  });
}

// Works from copies of the settings and callbacks, so the mutex is free during the decode and a
// setter or close made meanwhile does not alter this load's settings. On success the caller owns
// the unlocked handle.
PCD_EXPORT uint16_t PCDloadImage(uint32_t reference, int32_t reserved, uint32_t *dib) {
  (void)reserved;
  if (!dib) return pcd::kFailed;
  *dib = 0;
  Reference r;
  if (!Lookup(reference, r)) return pcd::kFailed;
  pcd::GlobalMemory memory;
  {
    std::lock_guard<std::mutex> lock(g_refsMutex);
    memory = g_memory;
  }
  if (!memory.alloc || !memory.free || !memory.lock || !memory.unlock) return pcd::kFailed;
  const uint32_t bytes = pcdlib::DibBytes(r.info, r.resolution, r.format);
  if (bytes == 0) return pcd::kFailed;
  const uint32_t handle = memory.alloc(2, bytes);
  if (!handle) return pcd::kOutOfMemory;
  auto *p = static_cast<uint8_t *>(memory.lock(handle));
  if (!p) {
    memory.free(handle);
    return pcd::kOutOfMemory;
  }
  int fd = r.fd;
  const pcdlib::Reader reader{ReadAt, &fd};
  const uint16_t status = pcdlib::Decode(reader, r.info, r.resolution, r.format, r.check, r.checkData, p, bytes);
  memory.unlock(handle);
  // An aborted or failed decode gives its block back, and *dib stays 0.
  if (status != pcd::kOk) {
    memory.free(handle);
    return status;
  }
  *dib = handle;
  return pcd::kOk;
}

PCD_EXPORT uint16_t PCDrefClose(uint32_t reference) {
  std::lock_guard<std::mutex> lock(g_refsMutex);
  if (reference == 0 || reference > kSlots || !g_refs[reference - 1].used) return pcd::kFailed;
  g_refs[reference - 1] = Reference{};
  return pcd::kOk;
}
