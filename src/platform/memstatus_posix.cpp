// POSIX back end of GlobalMemoryStatus, on sysconf.
#include "platform/memstatus.h"

#include <unistd.h>

#include <cstring>

namespace {

uint32_t Clamp32(unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

unsigned long long Pages(int name) {
  long v = ::sysconf(name);
  return v > 0 ? static_cast<unsigned long long>(v) : 0;
}

}  // namespace

namespace win {

void GlobalMemoryStatus(MEMORYSTATUS *status) {
  if (!status) return;
  std::memset(status, 0, sizeof *status);
  status->dwLength = sizeof *status;
  const unsigned long long page = Pages(_SC_PAGESIZE);
  const unsigned long long total = Pages(_SC_PHYS_PAGES) * page;
  const unsigned long long avail = Pages(_SC_AVPHYS_PAGES) * page;
  status->dwTotalPhys = Clamp32(total);
  status->dwAvailPhys = Clamp32(avail);
  status->dwMemoryLoad = total ? static_cast<uint32_t>((total - (avail < total ? avail : total)) * 100 / total) : 0;
  // No page file here; the address space is what a 32-bit process would see.
  status->dwTotalPageFile = status->dwTotalPhys;
  status->dwAvailPageFile = status->dwAvailPhys;
  status->dwTotalVirtual = 0x7FFE0000u;
  status->dwAvailVirtual = 0x7FFE0000u;
}

}  // namespace win
