// Global and virtual memory services of the platform layer.
//
// Standard mode of the library sits on the global-memory functions: a table of
// movable blocks behind 32-bit handles with lock counts. Huge mode sits on the
// virtual-memory functions: whole pages mapped below 4 GiB so that the base
// address fits in a 32-bit handle.
#pragma once
#include <cstddef>
#include <cstdint>

namespace win {

constexpr uint32_t GMEM_MOVEABLE = 0x0002;
constexpr uint32_t GMEM_ZEROINIT = 0x0040;
constexpr uint32_t GMEM_MODIFY = 0x0080;

uint32_t GlobalAlloc(uint32_t flags, uint32_t bytes);
// 0 when freed, else the handle.
uint32_t GlobalFree(uint32_t handle);
uint32_t GlobalReAlloc(uint32_t handle, uint32_t bytes, uint32_t flags);
void *GlobalLock(uint32_t handle);
// Nonzero while the block stays locked.
int GlobalUnlock(uint32_t handle);
uint32_t GlobalSize(uint32_t handle);

// Reserve-and-commit of read-write pages; the address is below 4 GiB.
void *VirtualAlloc(uint32_t bytes);
// Size of the region starting at the address (whole pages), 0 when unknown.
uint32_t VirtualQuery(const void *address);
// Decommit (size) then release the region; false when either step fails.
bool VirtualFree(void *address, uint32_t bytes);

uint32_t PageSize();

}  // namespace win

// Test hooks of the memory layer. Not exported from the shared library.
namespace tiv_test {
// Handles currently alive in either mode.
long LiveHandles();
// Make the n-th allocation from now fail (1 = the next one); 0 disarms.
void FailAllocAfter(long n);
// True when the armed failure has happened since the last FailAllocAfter.
bool FailTriggered();
// Make every allocation or reallocation of more than `bytes` fail; 0 lifts
// the cap. Fuzz targets use it to stay within their memory limit (large
// blocks are mapped directly, out of the sanitizer's sight).
void LimitAllocSize(uint32_t bytes);
// Asked before every block is made (with its size); a true answer makes that
// allocation fail. The test build's process-wide allocation hook counts the
// handle layer's own mappings through it. Null removes it.
void SetAllocationFailureHook(bool (*hook)(size_t bytes));
// The most bytes held in blocks (either mode) at any one time since the last
// ResetPeakBytes, which starts the count at what is held now.
void ResetPeakBytes();
uint64_t PeakBytes();
}  // namespace tiv_test
