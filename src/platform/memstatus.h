// Physical and virtual memory figures of the platform layer
// (GlobalMemoryStatus), in the 32-bit record the host knows.
#pragma once
#include <cstdint>

namespace win {

// Figures above 4 GiB - 1 read as 0xFFFFFFFF, as a 32-bit host reports them.
struct MEMORYSTATUS {
  uint32_t dwLength;
  uint32_t dwMemoryLoad;  // percent of physical memory in use
  uint32_t dwTotalPhys;
  uint32_t dwAvailPhys;
  uint32_t dwTotalPageFile;
  uint32_t dwAvailPageFile;
  uint32_t dwTotalVirtual;
  uint32_t dwAvailVirtual;
};
static_assert(sizeof(MEMORYSTATUS) == 32);

void GlobalMemoryStatus(MEMORYSTATUS *status);

}  // namespace win
