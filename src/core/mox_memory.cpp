// The six memory-handle functions in standard and huge mode.
#include <atomic>
#include <cstring>

#include "core/internal.h"
#include "platform/memory.h"

namespace {
// Chosen before the first handle exists; read on every memory call.
std::atomic<int> g_hugeMemory{0};
}

extern "C" {

// A handle does not record its mode, and the two modes read it differently, so a switch while a
// block is live would misread its handle. Any nonzero value selects huge mode; the argument is
// returned, not the earlier setting.
TIV_API int TIV_CALL TivSetHugeMemory(int huge) {
  g_hugeMemory.store(huge, std::memory_order_relaxed);
  return huge;
}

TIV_API int TIV_CALL TivIsHugeVersion(void) { return g_hugeMemory.load(std::memory_order_relaxed); }

TIV_API MOXHANDLE TIV_CALL MoxMemAlloc(uint32_t flags, uint32_t size) {
  if (!g_hugeMemory.load(std::memory_order_relaxed)) return win::GlobalAlloc(flags, size);
  void *p = win::VirtualAlloc(size);
  // In huge mode the handle is the block's address as an integer; a null address becomes handle 0.
  return static_cast<MOXHANDLE>(reinterpret_cast<uintptr_t>(p));
}

TIV_API MOXHANDLE TIV_CALL MoxMemFree(MOXHANDLE handle) {
  if (!g_hugeMemory.load(std::memory_order_relaxed)) return win::GlobalFree(handle);
  void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
  uint32_t size = win::VirtualQuery(p);
  // As with GlobalFree, the handle comes back on failure and 0 on success.
  if (size == 0 || !win::VirtualFree(p, size)) return handle;
  return 0;
}

TIV_API MOXHANDLE TIV_CALL MoxMemReAlloc(MOXHANDLE handle, uint32_t size, uint32_t flags) {
  if (!g_hugeMemory.load(std::memory_order_relaxed)) return win::GlobalReAlloc(handle, size, flags);
  void *old = reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
  uint32_t oldSize = win::VirtualQuery(old);
  if (oldSize == 0) return 0;
  // The old block is released only after the copy, so a failed allocation leaves it under its old
  // handle. Shrinking 100 bytes to 60 copies 60; growing to 200 copies 100.
  void *p = win::VirtualAlloc(size);
  if (!p) return 0;
  std::memcpy(p, old, oldSize < size ? oldSize : size);
  win::VirtualFree(old, oldSize);
  return static_cast<MOXHANDLE>(reinterpret_cast<uintptr_t>(p));
}

TIV_API void *TIV_CALL MoxMemLock(MOXHANDLE handle) {
  if (!g_hugeMemory.load(std::memory_order_relaxed)) return win::GlobalLock(handle);
  return reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
}

TIV_API int TIV_CALL MoxMemUnlock(MOXHANDLE handle) {
  if (!g_hugeMemory.load(std::memory_order_relaxed)) return win::GlobalUnlock(handle);
  // Huge mode keeps no lock count, so there is nothing to undo.
  return 1;
}

TIV_API uint32_t TIV_CALL MoxMemSize(MOXHANDLE handle) {
  if (!g_hugeMemory.load(std::memory_order_relaxed)) return win::GlobalSize(handle);
  return win::VirtualQuery(reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
}

}  // extern "C"
