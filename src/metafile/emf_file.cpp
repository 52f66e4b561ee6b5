// Enhanced metafile objects: loading from a file or from memory, the
// whole-file check, the header, deletion and the playback reports.
#include <cstdio>
#include <cstring>
#include <new>

#include "metafile/metafile_internal.h"

namespace tiv_metafile {
namespace {

// Guards the slot table, the free list and the live count, which together turn handles into
// metafiles. A handle holds the slot index plus one above its low 8 bits and the slot's generation
// in them, so the first slot's first handle is 0x101 and 0 is never valid.
std::mutex g_mutex;
// The metafile is null while the slot is free. The generation changes at each deletion, so a stale
// handle fails to match even after the slot is reused, until the 8-bit count comes round again.
struct Slot {
  std::shared_ptr<EnhMetaFile> metafile;
  uint8_t generation = 1;
};
std::vector<Slot> g_slots;
std::vector<uint32_t> g_free;
long g_live = 0;

uint32_t U32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Walks the records from the header to the end record; bytes after that are not examined. Adopt
// repeats the walk without bounds checks, so it relies on this having succeeded.
bool Check(const uint8_t *bytes, size_t size) {
  if (!bytes || size < 88) return false;
  if (U32(bytes) != win::EMR_HEADER) return false;
  const uint32_t headerSize = U32(bytes + 4);
  if (headerSize < 88 || headerSize > size || headerSize % 4) return false;
  if (U32(bytes + 40) != win::ENHMETA_SIGNATURE) return false;
  size_t off = 0;
  while (off < size) {
    if (size - off < 8) return false;
    const uint32_t type = U32(bytes + off), n = U32(bytes + off + 4);
    // A size below 8 could stall the walk at 0, and comparing with the bytes left, rather than
    // adding to the offset, cannot overflow.
    if (n < 8 || n % 4 || n > size - off) return false;
    if (off > 0 && type == win::EMR_HEADER) return false;
    off += n;
    if (type == win::EMR_EOF) return true;
  }
  // A file that ends on a record boundary without the end record plays to its end.
  return off == size;
}

// The reference is taken under the lock, so a caller can go on using the metafile after another
// thread deletes its handle.
std::shared_ptr<EnhMetaFile> Find(win::HENHMETAFILE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const uint32_t slot = h >> 8;
  if (h == 0 || slot == 0 || slot > g_slots.size()) return nullptr;
  Slot &s = g_slots[slot - 1];
  if (!s.metafile || s.generation != (h & 0xFF)) return nullptr;
  return s.metafile;
}

// Takes bytes that have passed Check and returns a new handle, or 0 when memory or slots run out.
win::HENHMETAFILE Adopt(std::vector<uint8_t> &&bytes) {
  try {
    auto m = std::make_shared<EnhMetaFile>();
    m->bytes = std::move(bytes);
    // The records stop at the end record; what follows it is not played.
    const uint8_t *b = m->bytes.data();
    size_t off = 0;
    while (off + 8 <= m->bytes.size()) {
      const uint32_t type = U32(b + off), n = U32(b + off + 4);
      off += n;
      if (type == win::EMR_EOF) break;
    }
    // This only shrinks the vector, so b stays valid for the header reads below.
    m->bytes.resize(off);
    const uint32_t headerSize = U32(b + 4);
    std::memcpy(&m->header, b, std::min<size_t>(headerSize, sizeof m->header));
    // Shorter headers end before these fields. A size of 92 would copy only part of them, so all
    // three are cleared.
    if (headerSize < 100) {
      m->header.cbPixelFormat = m->header.offPixelFormat = m->header.bOpenGL = 0;
    }
    if (headerSize < 108) m->header.szlMicrometers = {0, 0};
    m->header.nSize = std::min<uint32_t>(headerSize, sizeof m->header);
    std::lock_guard<std::mutex> lock(g_mutex);
    uint32_t slot;
    if (!g_free.empty()) {
      slot = g_free.back();
      g_free.pop_back();
    } else {
      // Keeps the index plus one within the 24 bits a handle has for it.
      if (g_slots.size() >= 0xFFFFFE) return 0;
      g_slots.emplace_back();
      slot = static_cast<uint32_t>(g_slots.size() - 1);
    }
    g_slots[slot].metafile = std::move(m);
    ++g_live;
    return ((slot + 1) << 8) | g_slots[slot].generation;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

bool GetPlaybackReport(win::HENHMETAFILE h, PlaybackReport *report) {
  auto m = Find(h);
  if (!m || !report) return false;
  std::lock_guard<std::mutex> lock(m->reportMutex);
  try {
    *report = m->report;
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

long LiveMetafiles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_live;
}

}  // namespace tiv_metafile

namespace win {

using namespace tiv_metafile;

HENHMETAFILE SetEnhMetaFileBits(uint32_t size, const uint8_t *bytes) {
  if (!Check(bytes, size)) return 0;
  try {
    std::vector<uint8_t> copy(bytes, bytes + size);
    return Adopt(std::move(copy));
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HENHMETAFILE GetEnhMetaFileA(const char *fileName) {
  if (!fileName || !*fileName) return 0;
  FILE *f = std::fopen(fileName, "rb");
  if (!f) return 0;
  HENHMETAFILE result = 0;
  try {
    std::vector<uint8_t> bytes;
    uint8_t head[88];
    // Only a file that starts like an enhanced metafile is read whole.
    if (std::fread(head, 1, sizeof head, f) == sizeof head && U32(head) == EMR_HEADER &&
        U32(head + 40) == ENHMETA_SIGNATURE && std::fseek(f, 0, SEEK_END) == 0) {
      const long size = std::ftell(f);
      if (size >= 88 && size <= 0x7FFFFFFF && std::fseek(f, 0, SEEK_SET) == 0) {
        bytes.resize(static_cast<size_t>(size));
        if (std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size()) {
          // The header's byte count, when smaller, ends the metafile.
          const uint32_t nBytes = U32(bytes.data() + 48);
          // A 1000-byte file whose header says 600 keeps 600 bytes; a count larger than the file
          // is ignored. Check then sees the trimmed length.
          if (nBytes >= 88 && nBytes < bytes.size()) bytes.resize(nBytes);
          if (Check(bytes.data(), bytes.size())) result = Adopt(std::move(bytes));
        }
      }
    }
  } catch (const std::bad_alloc &) {
    result = 0;
  }
  std::fclose(f);
  return result;
}

// A null header asks for the size; otherwise a short buffer gets a truncated copy and the count of
// bytes written.
uint32_t GetEnhMetaFileHeader(HENHMETAFILE h, uint32_t size, ENHMETAHEADER *header) {
  auto m = Find(h);
  if (!m) return 0;
  if (!header) return m->header.nSize;
  const uint32_t n = std::min<uint32_t>(size, m->header.nSize);
  std::memcpy(header, &m->header, n);
  return n;
}

int DeleteEnhMetaFile(HENHMETAFILE h) {
  // Declared before the lock so it is destroyed after the unlock: if this is the last reference,
  // the metafile is freed outside the mutex.
  std::shared_ptr<EnhMetaFile> gone;
  std::lock_guard<std::mutex> lock(g_mutex);
  const uint32_t slot = h >> 8;
  if (h == 0 || slot == 0 || slot > g_slots.size()) return 0;
  Slot &s = g_slots[slot - 1];
  if (!s.metafile || s.generation != (h & 0xFF)) return 0;
  gone = std::move(s.metafile);
  s.metafile.reset();
  s.generation = static_cast<uint8_t>(s.generation + 1);
  // 255 wraps to 0, which is skipped, so generations run from 1 to 255.
  if (!s.generation) s.generation = 1;
  // The deletion has already taken effect, so a failed push still counts as success.
  try {
    g_free.push_back(slot - 1);
  } catch (const std::bad_alloc &) {
    // The slot is not reused.
  }
  --g_live;
  return 1;
}

}  // namespace win
