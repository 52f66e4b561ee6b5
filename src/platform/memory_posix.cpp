// POSIX back end of the global and virtual memory services.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

struct Block {
  unsigned char *data = nullptr;
  uint32_t size = 0;
  uint64_t mapped = 0;  // capacity of a large block's own mapping, else 0
  uint32_t locks = 0;
  uint8_t generation = 0;
  bool used = false;
};

// Handle layout: (slot + 1) << 8 | generation. Never 0, and a stale handle
// (slot reused) does not match the new generation.
std::vector<Block> g_blocks;
std::vector<uint32_t> g_freeSlots;
std::unordered_map<uintptr_t, uint32_t> g_regions;
long g_live = 0;
long g_failCountdown = 0;
bool g_failTriggered = false;
uint32_t g_sizeLimit = 0;  // 0: no cap

bool InjectedFailure(uint32_t bytes) {
  if (g_sizeLimit && bytes > g_sizeLimit) return true;
  if (g_failCountdown > 0 && --g_failCountdown == 0) {
    g_failTriggered = true;
    return true;
  }
  return false;
}

// Large blocks (whole images) get their own 2 MiB-aligned mapping with
// transparent huge pages: filling a fresh 36 MB image then costs a few
// hundred page faults instead of ten thousand. The pages come zeroed.
constexpr uint64_t kLargeBlock = 2u << 20;
constexpr uint64_t kHugePage = 2u << 20;

unsigned char *MapLarge(uint64_t bytes, uint64_t &capacity) {
  capacity = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void *p = mmap(nullptr, capacity + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(p, aligned - start);
  uintptr_t end = start + capacity + kHugePage;
  if (end > aligned + capacity) munmap(reinterpret_cast<void *>(aligned + capacity), end - (aligned + capacity));
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void *>(aligned), capacity, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<unsigned char *>(aligned);
}

// One freed large mapping is kept for the next large block of about its
// size, as the heap keeps freed memory: a host that opens one image after
// another then does not pay for fresh zeroed pages every time.
constexpr uint64_t kKeptMappingMax = 256u << 20;
unsigned char *g_keptData = nullptr;
uint64_t g_keptCapacity = 0;

void KeepOrUnmap(unsigned char *data, uint64_t capacity) {
  if (capacity > kKeptMappingMax) {
    munmap(data, capacity);
    return;
  }
  if (g_keptData) munmap(g_keptData, g_keptCapacity);
  g_keptData = data;
  g_keptCapacity = capacity;
}

// A large block for `bytes`: the kept mapping when it fits without wasting
// more than half of it, else a new one. Zero-filled on request (new
// mappings are zero already).
unsigned char *TakeLarge(uint64_t bytes, uint64_t &capacity, bool zero) {
  if (g_keptData && g_keptCapacity >= bytes && g_keptCapacity / 2 < bytes) {
    unsigned char *data = g_keptData;
    capacity = g_keptCapacity;
    g_keptData = nullptr;
    g_keptCapacity = 0;
    if (zero) std::memset(data, 0, bytes);
    return data;
  }
  return MapLarge(bytes, capacity);
}

void ReleaseData(Block &b) {
  if (b.mapped)
    KeepOrUnmap(b.data, b.mapped);
  else
    std::free(b.data);
  b.data = nullptr;
  b.mapped = 0;
}

Block *Find(uint32_t handle) {
  uint32_t slot = handle >> 8;
  if (slot == 0 || slot > g_blocks.size()) return nullptr;
  Block &b = g_blocks[slot - 1];
  if (!b.used || b.generation != (handle & 0xFF)) return nullptr;
  return &b;
}

}  // namespace

namespace win {

uint32_t GlobalAlloc(uint32_t flags, uint32_t bytes) {
  if (InjectedFailure(bytes)) return 0;
  // A 32-bit host cannot map a block of 2 GiB or more in one piece.
  if (bytes >= 0x80000000u) return 0;
  unsigned char *data = nullptr;
  uint64_t mapped = 0;
  if (bytes >= kLargeBlock) {
    data = TakeLarge(bytes, mapped, (flags & GMEM_ZEROINIT) != 0);
    if (!data) return 0;
  } else if (bytes != 0) {
    data = static_cast<unsigned char *>((flags & GMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes));
    if (!data) return 0;
  }
  uint32_t slot;
  if (!g_freeSlots.empty()) {
    slot = g_freeSlots.back();
    g_freeSlots.pop_back();
  } else {
    if (g_blocks.size() >= 0xFFFFFEu) {
      if (mapped)
        munmap(data, mapped);
      else
        std::free(data);
      return 0;
    }
    g_blocks.emplace_back();
    slot = static_cast<uint32_t>(g_blocks.size());
  }
  Block &b = g_blocks[slot - 1];
  b.data = data;
  b.size = bytes;
  b.mapped = mapped;
  b.locks = 0;
  b.used = true;
  ++b.generation;
  ++g_live;
  return (slot << 8) | b.generation;
}

uint32_t GlobalFree(uint32_t handle) {
  Block *b = Find(handle);
  if (!b) return handle;
  ReleaseData(*b);
  b->used = false;
  b->size = 0;
  b->locks = 0;
  g_freeSlots.push_back(handle >> 8);
  --g_live;
  return 0;
}

uint32_t GlobalReAlloc(uint32_t handle, uint32_t bytes, uint32_t flags) {
  Block *b = Find(handle);
  if (!b) return 0;
  if (flags & GMEM_MODIFY) return handle;
  if (InjectedFailure(bytes)) return 0;
  if (bytes >= 0x80000000u) return 0;
  // A locked block may only move when the caller allows it; otherwise it can
  // only shrink where it is. A locked block is never discarded: the pointer
  // its holder has must stay valid.
  if (b->locks > 0 && (bytes == 0 || !(flags & GMEM_MOVEABLE))) {
    if (bytes == 0 || bytes > b->size) return 0;
    b->size = bytes;
    return handle;
  }
  if (b->mapped && bytes <= b->mapped && bytes >= kLargeBlock) {
    // Stays in its own mapping.
    if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(b->data + b->size, 0, bytes - b->size);
    b->size = bytes;
    return handle;
  }
  if (b->mapped || bytes >= kLargeBlock) {
    // Moves between a mapping and the heap, or to a larger mapping.
    uint64_t mapped = 0;
    unsigned char *data = nullptr;
    if (bytes >= kLargeBlock)
      data = MapLarge(bytes, mapped);
    else if (bytes != 0)
      data = static_cast<unsigned char *>(std::malloc(bytes));
    if (bytes != 0 && !data) return 0;
    uint32_t keep = bytes < b->size ? bytes : b->size;
    if (keep) std::memcpy(data, b->data, keep);
    if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(data + b->size, 0, bytes - b->size);
    ReleaseData(*b);
    b->data = data;
    b->mapped = mapped;
    b->size = bytes;
    return handle;
  }
  unsigned char *data = nullptr;
  if (bytes != 0) {
    data = static_cast<unsigned char *>(std::realloc(b->data, bytes));
    if (!data) return 0;
    if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(data + b->size, 0, bytes - b->size);
  } else {
    std::free(b->data);
  }
  b->data = data;
  b->size = bytes;
  return handle;
}

void *GlobalLock(uint32_t handle) {
  Block *b = Find(handle);
  if (!b || !b->data) return nullptr;
  ++b->locks;
  return b->data;
}

int GlobalUnlock(uint32_t handle) {
  Block *b = Find(handle);
  if (!b || b->locks == 0) return 0;
  --b->locks;
  return b->locks != 0;
}

uint32_t GlobalSize(uint32_t handle) {
  Block *b = Find(handle);
  return b ? b->size : 0;
}

uint32_t PageSize() {
  static const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void *VirtualAlloc(uint32_t bytes) {
  if (InjectedFailure(bytes)) return nullptr;
  if (bytes == 0) return nullptr;
  uint64_t rounded = (static_cast<uint64_t>(bytes) + PageSize() - 1) / PageSize() * PageSize();
  if (rounded >= 0x80000000u) return nullptr;
  void *p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uintptr_t>(p) + rounded > 0x100000000ull) {
    munmap(p, rounded);
    return nullptr;
  }
  g_regions[reinterpret_cast<uintptr_t>(p)] = static_cast<uint32_t>(rounded);
  ++g_live;
  return p;
}

uint32_t VirtualQuery(const void *address) {
  auto it = g_regions.find(reinterpret_cast<uintptr_t>(address));
  return it == g_regions.end() ? 0 : it->second;
}

bool VirtualFree(void *address, uint32_t bytes) {
  auto it = g_regions.find(reinterpret_cast<uintptr_t>(address));
  if (it == g_regions.end() || bytes == 0) return false;
  if (munmap(address, it->second) != 0) return false;
  g_regions.erase(it);
  --g_live;
  return true;
}

}  // namespace win

namespace tiv_test {
long LiveHandles() { return g_live; }
void FailAllocAfter(long n) {
  g_failCountdown = n;
  g_failTriggered = false;
}
bool FailTriggered() { return g_failTriggered; }
void LimitAllocSize(uint32_t bytes) { g_sizeLimit = bytes; }
}  // namespace tiv_test
