// POSIX back end of the global and virtual memory services.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct Block {
  unsigned char *data = nullptr;
  uint32_t size = 0;
  uint64_t mapped = 0;  // capacity of a large block's own mapping, else 0
  uint32_t locks = 0;
  uint32_t nextFree = 0;  // slot number of the next free slot, 0 at the end
  uint8_t generation = 0;
  bool used = false;
};

// Handle layout: (slot + 1) << 8 | generation. Never 0, and a stale handle
// (slot reused) does not match the new generation.
//
// Slots live in chunks that never move once made, so a block found under
// the lock stays where it is while another thread grows the table; the free
// slots form a list threaded through the blocks, so freeing never allocates.
// One mutex guards the table, the huge-mode region map, the kept mapping
// and the live count; it is held only for the bookkeeping, never while
// pages are mapped, cleared or copied.
constexpr uint32_t kMaxSlots = 0xFFFFFEu;
constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kChunkCount = (kMaxSlots + kChunkSlots) / kChunkSlots;
Block *g_chunks[kChunkCount];
uint32_t g_slotCount = 0;  // slots made so far
uint32_t g_freeHead = 0;   // first free slot number, 0 when none
std::unordered_map<uintptr_t, uint32_t> g_regions;
long g_live = 0;
uint64_t g_liveBytes = 0;  // sizes of the live blocks, for the peak
uint64_t g_peakBytes = 0;
std::mutex g_mutex;

// Under the lock.
void CountBytes(uint64_t added, uint64_t removed) {
  g_liveBytes = g_liveBytes + added - removed;
  if (g_liveBytes > g_peakBytes) g_peakBytes = g_liveBytes;
}

std::atomic<long> g_failCountdown{0};
std::atomic<bool> g_failTriggered{false};
std::atomic<uint32_t> g_sizeLimit{0};  // 0: no cap
std::atomic<bool (*)(size_t)> g_failHook{nullptr};

bool InjectedFailure(uint32_t bytes) {
  const uint32_t limit = g_sizeLimit.load(std::memory_order_relaxed);
  if (limit && bytes > limit) return true;
  if (bool (*hook)(size_t) = g_failHook.load(std::memory_order_relaxed); hook && hook(bytes)) return true;
  if (g_failCountdown.load(std::memory_order_relaxed) > 0 && --g_failCountdown == 0) {
    g_failTriggered = true;
    return true;
  }
  return false;
}

Block &SlotBlock(uint32_t slot) { return g_chunks[(slot - 1) >> kChunkBits][(slot - 1) & (kChunkSlots - 1)]; }

// A free slot number, or 0 when the table is full or cannot grow. Under the lock.
uint32_t TakeSlot() {
  if (g_freeHead) {
    const uint32_t slot = g_freeHead;
    g_freeHead = SlotBlock(slot).nextFree;
    return slot;
  }
  if (g_slotCount >= kMaxSlots) return 0;
  const uint32_t chunk = g_slotCount >> kChunkBits;
  if (!g_chunks[chunk]) {
    void *p = std::calloc(kChunkSlots, sizeof(Block));
    if (!p) return 0;
    g_chunks[chunk] = static_cast<Block *>(p);  // all-zero is an unused Block
  }
  return ++g_slotCount;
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
// A few freed mappings are kept (up to kKeptMappingMax together), so that
// threads opening images side by side reuse theirs instead of each mapping
// fresh pages and unmapping them again, which stalls every thread of the
// process.
constexpr int kKeptMappings = 8;
struct KeptMapping {
  unsigned char *data;
  uint64_t capacity;
};
KeptMapping g_kept[kKeptMappings] = {};  // under g_mutex, oldest first
int g_keptCount = 0;
uint64_t g_keptBytes = 0;

// Keeps a freed mapping or unmaps it, and unmaps the oldest kept ones it
// displaces.
void KeepOrUnmap(unsigned char *data, uint64_t capacity) {
  if (capacity > kKeptMappingMax) {
    munmap(data, capacity);
    return;
  }
  KeptMapping evicted[kKeptMappings];
  int evictedCount = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    while (g_keptCount > 0 && (g_keptCount == kKeptMappings || g_keptBytes + capacity > kKeptMappingMax)) {
      evicted[evictedCount++] = g_kept[0];
      g_keptBytes -= g_kept[0].capacity;
      for (int i = 1; i < g_keptCount; ++i) g_kept[i - 1] = g_kept[i];
      --g_keptCount;
    }
    g_kept[g_keptCount++] = {data, capacity};
    g_keptBytes += capacity;
  }
  for (int i = 0; i < evictedCount; ++i) munmap(evicted[i].data, evicted[i].capacity);
}

// A large block for `bytes`: the smallest kept mapping it fits without
// wasting more than half of it, else a new one. Zero-filled on request (new
// mappings are zero already).
unsigned char *TakeLarge(uint64_t bytes, uint64_t &capacity, bool zero) {
  unsigned char *data = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    int best = -1;
    for (int i = 0; i < g_keptCount; ++i)
      if (g_kept[i].capacity >= bytes && g_kept[i].capacity / 2 < bytes &&
          (best < 0 || g_kept[i].capacity < g_kept[best].capacity))
        best = i;
    if (best >= 0) {
      data = g_kept[best].data;
      capacity = g_kept[best].capacity;
      g_keptBytes -= capacity;
      for (int i = best + 1; i < g_keptCount; ++i) g_kept[i - 1] = g_kept[i];
      --g_keptCount;
    }
  }
  if (data) {
    if (zero) std::memset(data, 0, bytes);
    return data;
  }
  return MapLarge(bytes, capacity);
}

void ReleaseData(unsigned char *data, uint64_t mapped) {
  if (mapped)
    KeepOrUnmap(data, mapped);
  else
    std::free(data);
}

// The block of a live handle, or null. Under the lock.
Block *Find(uint32_t handle) {
  uint32_t slot = handle >> 8;
  if (slot == 0 || slot > g_slotCount) return nullptr;
  Block &b = SlotBlock(slot);
  if (!b.used || b.generation != (handle & 0xFF)) return nullptr;
  return &b;
}

// New data for a block of `bytes` (heap or own mapping); false when it cannot
// be had. Zero-size blocks have no data.
bool NewData(uint32_t bytes, bool zero, unsigned char *&data, uint64_t &mapped) {
  data = nullptr;
  mapped = 0;
  if (bytes >= kLargeBlock) {
    data = TakeLarge(bytes, mapped, zero);
  } else if (bytes != 0) {
    data = static_cast<unsigned char *>(zero ? std::calloc(1, bytes) : std::malloc(bytes));
  }
  return bytes == 0 || data != nullptr;
}

}  // namespace

namespace win {

uint32_t GlobalAlloc(uint32_t flags, uint32_t bytes) {
  if (InjectedFailure(bytes)) return 0;
  // A 32-bit host cannot map a block of 2 GiB or more in one piece.
  if (bytes >= 0x80000000u) return 0;
  unsigned char *data;
  uint64_t mapped;
  if (!NewData(bytes, (flags & GMEM_ZEROINIT) != 0, data, mapped)) return 0;
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (uint32_t slot = TakeSlot()) {
      Block &b = SlotBlock(slot);
      b.data = data;
      b.size = bytes;
      b.mapped = mapped;
      b.locks = 0;
      b.nextFree = 0;
      b.used = true;
      ++b.generation;
      ++g_live;
      CountBytes(bytes, 0);
      handle = (slot << 8) | b.generation;
    }
  }
  if (!handle) ReleaseData(data, mapped);
  return handle;
}

uint32_t GlobalFree(uint32_t handle) {
  unsigned char *data;
  uint64_t mapped;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Block *b = Find(handle);
    if (!b) return handle;
    data = b->data;
    mapped = b->mapped;
    CountBytes(0, b->size);
    b->data = nullptr;
    b->mapped = 0;
    b->used = false;
    b->size = 0;
    b->locks = 0;
    b->nextFree = g_freeHead;
    g_freeHead = handle >> 8;
    --g_live;
  }
  ReleaseData(data, mapped);
  return 0;
}

uint32_t GlobalReAlloc(uint32_t handle, uint32_t bytes, uint32_t flags) {
  // What the block looks like now; the new data is made outside the lock
  // and swapped in only if the block is still the same one, unlocked.
  unsigned char *oldData;
  uint32_t oldSize;
  uint64_t oldMapped;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    Block *b = Find(handle);
    if (!b) return 0;
    if (flags & GMEM_MODIFY) return handle;
    if (InjectedFailure(bytes)) return 0;
    if (bytes >= 0x80000000u) return 0;
    // A locked block may only move when the caller allows it; otherwise it
    // can only shrink where it is. A locked block is never discarded: the
    // pointer its holder has must stay valid.
    if (b->locks > 0 && (bytes == 0 || !(flags & GMEM_MOVEABLE))) {
      if (bytes == 0 || bytes > b->size) return 0;
      CountBytes(bytes, b->size);
      b->size = bytes;
      return handle;
    }
    if (b->mapped && bytes <= b->mapped && bytes >= kLargeBlock) {
      // Stays in its own mapping; the holder owns the pages, so the
      // clearing needs no lock.
      unsigned char *grown = b->data + b->size;
      const uint32_t added = bytes > b->size ? bytes - b->size : 0;
      CountBytes(bytes, b->size);
      b->size = bytes;
      lock.unlock();
      if ((flags & GMEM_ZEROINIT) && added) std::memset(grown, 0, added);
      return handle;
    }
    if (!b->mapped && bytes < kLargeBlock) {
      // Heap to heap: realloc keeps the data and frees the old block itself.
      unsigned char *data = nullptr;
      if (bytes != 0) {
        data = static_cast<unsigned char *>(std::realloc(b->data, bytes));
        if (!data) return 0;
        if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(data + b->size, 0, bytes - b->size);
      } else {
        std::free(b->data);
      }
      CountBytes(bytes, b->size);
      b->data = data;
      b->size = bytes;
      return handle;
    }
    if (b->mapped && bytes >= kLargeBlock) {
      // A larger mapping: the pages move to it (the kernel remaps them), so
      // the block is never held twice. (Under the lock: only page tables
      // change.)
      const uint64_t capacity = (static_cast<uint64_t>(bytes) + kHugePage - 1) / kHugePage * kHugePage;
      void *moved = mremap(b->data, b->mapped, capacity, MREMAP_MAYMOVE);
      if (moved != MAP_FAILED) {
        unsigned char *data = static_cast<unsigned char *>(moved);
        // Pages past the old mapping come zeroed; only the old mapping's
        // spare bytes may need clearing (by the holder, outside the lock).
        const uint64_t dirtyEnd = std::min<uint64_t>(bytes, b->mapped);
        const uint64_t from = b->size;
        CountBytes(bytes, b->size);
        b->data = data;
        b->mapped = capacity;
        b->size = bytes;
        lock.unlock();
        if ((flags & GMEM_ZEROINIT) && dirtyEnd > from) std::memset(data + from, 0, dirtyEnd - from);
        return handle;
      }
    }
    oldData = b->data;
    oldSize = b->size;
    oldMapped = b->mapped;
  }
  // Moves between a mapping and the heap, or to a larger mapping. The
  // holder of the handle owns the block; the copy runs outside the lock.
  uint64_t mapped = 0;
  unsigned char *data = nullptr;
  if (bytes >= kLargeBlock)
    data = MapLarge(bytes, mapped);
  else if (bytes != 0)
    data = static_cast<unsigned char *>(std::malloc(bytes));
  if (bytes != 0 && !data) return 0;
  uint32_t keep = bytes < oldSize ? bytes : oldSize;
  if (keep) std::memcpy(data, oldData, keep);
  if ((flags & GMEM_ZEROINIT) && bytes > oldSize) std::memset(data + oldSize, 0, bytes - oldSize);
  bool swapped = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Block *b = Find(handle);
    if (b && b->data == oldData && b->mapped == oldMapped) {
      // Both blocks existed during the copy.
      CountBytes(bytes, 0);
      CountBytes(0, b->size);
      b->data = data;
      b->mapped = mapped;
      b->size = bytes;
      swapped = true;
    }
  }
  if (!swapped) {
    ReleaseData(data, mapped);
    return 0;
  }
  ReleaseData(oldData, oldMapped);
  return handle;
}

void *GlobalLock(uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Block *b = Find(handle);
  if (!b || !b->data) return nullptr;
  ++b->locks;
  return b->data;
}

int GlobalUnlock(uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Block *b = Find(handle);
  if (!b || b->locks == 0) return 0;
  --b->locks;
  return b->locks != 0;
}

uint32_t GlobalSize(uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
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
  bool recorded = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
      g_regions[reinterpret_cast<uintptr_t>(p)] = static_cast<uint32_t>(rounded);
      ++g_live;
      CountBytes(rounded, 0);
      recorded = true;
    } catch (const std::bad_alloc &) {
    }
  }
  if (!recorded) {
    munmap(p, rounded);
    return nullptr;
  }
  return p;
}

uint32_t VirtualQuery(const void *address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_regions.find(reinterpret_cast<uintptr_t>(address));
  return it == g_regions.end() ? 0 : it->second;
}

bool VirtualFree(void *address, uint32_t bytes) {
  uint32_t size;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_regions.find(reinterpret_cast<uintptr_t>(address));
    if (it == g_regions.end() || bytes == 0) return false;
    size = it->second;
    // The pages go first: a region that cannot be unmapped stays recorded.
    if (munmap(address, size) != 0) return false;
    g_regions.erase(it);
    --g_live;
    CountBytes(0, size);
  }
  return true;
}

}  // namespace win

namespace tiv_test {
long LiveHandles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_live;
}
void FailAllocAfter(long n) {
  g_failCountdown = n;
  g_failTriggered = false;
}
bool FailTriggered() { return g_failTriggered; }
void LimitAllocSize(uint32_t bytes) { g_sizeLimit = bytes; }
void SetAllocationFailureHook(bool (*hook)(size_t bytes)) { g_failHook = hook; }
void ResetPeakBytes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_peakBytes = g_liveBytes;
}
uint64_t PeakBytes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_peakBytes;
}
}  // namespace tiv_test
