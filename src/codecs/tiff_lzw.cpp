// TIFF LZW: codes most significant bit first, 9 to 12 bits, the width
// growing one code before the table needs it (at 511, 1023 and 2047 in the
// decoder). Clear is 256, end of information 257.
#include <algorithm>
#include <cstring>

#include "codecs/tiff.h"

namespace tiv {

namespace {

constexpr unsigned kClear = 256;
constexpr unsigned kEnd = 257;
constexpr unsigned kFirstFree = 258;
constexpr unsigned kTableSize = 4096;

struct DecodeTable {
  uint64_t start[kTableSize];  // where the entry's string was output (strip position)
  uint16_t prefix[kTableSize];
  uint16_t length[kTableSize];
  uint8_t suffix[kTableSize];
  uint8_t first[kTableSize];
};

}  // namespace

// Every string of the table is also a run of earlier output (the previous
// string and the next byte), so a code is copied from where its string was
// output while that is still in the work buffer, and walked through its
// prefixes only when it is not.
long LzwDecodeStrip(const uint8_t *data, size_t size, uint8_t *work, size_t capacity, size_t rowBytes, uint32_t maxRows,
                    LzwRowFn onRow, void *ctx) {
  if (rowBytes == 0 || maxRows == 0 || capacity < LzwWorkSize(rowBytes)) return 0;
  DecodeTable t;
  for (unsigned i = 0; i < 256; ++i) {
    t.length[i] = 1;
    t.first[i] = static_cast<uint8_t>(i);
  }
  // The buffer holds strip positions [base, base + fill); rows start at rowAt.
  uint64_t base = 0;
  size_t fill = 0, rowAt = 0;
  const size_t history = capacity - rowBytes - 4096;  // kept behind a row when room runs out
  long rows = 0;
  unsigned width = 9, next = kFirstFree;
  int prev = -1;  // no previous code right after Clear (or at the start)
  uint64_t prevAt = 0;
  uint64_t acc = 0;
  unsigned bits = 0;
  size_t pos = 0;

  for (;;) {
    if (bits < 12) {
      // Refill: whole bytes while there is room in the accumulator.
      while (bits <= 56 && pos < size) {
        acc = (acc << 8) | data[pos++];
        bits += 8;
      }
      if (bits < width) break;  // the strip's bytes are used up
    }
    const unsigned code = static_cast<unsigned>(acc >> (bits - width)) & ((1u << width) - 1);
    bits -= width;

    if (code == kEnd) break;
    if (code == kClear) {
      next = kFirstFree;
      width = 9;
      prev = -1;
      continue;
    }
    if (prev < 0) {
      if (code > 255) break;  // a string code with nothing to build on
    } else if (code > next || next >= kTableSize) {
      break;  // damaged: beyond the table as it stands, or the table is full
    } else {
      // The new entry is the previous string plus the first byte of this
      // one; for code == next that first byte is the previous string's own.
      const unsigned p = static_cast<unsigned>(prev);
      t.prefix[next] = static_cast<uint16_t>(p);
      t.suffix[next] = code == next ? t.first[p] : t.first[code];
      t.first[next] = t.first[p];
      t.length[next] = static_cast<uint16_t>(t.length[p] + 1);
      t.start[next] = prevAt;
      ++next;
      if (next + 1 == (1u << width) && width < 12) ++width;
    }

    const size_t len = t.length[code];
    if (fill + len > capacity) {
      // Keep the pending row and as much history as fits.
      size_t keep = fill > history ? fill - history : 0;
      keep = std::min(keep, rowAt);
      std::memmove(work, work + keep, fill - keep);
      fill -= keep;
      rowAt -= keep;
      base += keep;
    }
    uint8_t *out = work + fill;
    const uint64_t here = base + fill;
    if (code < 256) {
      *out = static_cast<uint8_t>(code);
    } else if (t.start[code] >= base) {
      const uint8_t *from = work + (t.start[code] - base);
      if (from + len <= out) {
        std::memcpy(out, from, len);
      } else {
        for (size_t i = 0; i < len; ++i) out[i] = from[i];  // runs into itself
      }
    } else {
      uint8_t *o = out + len - 1;
      unsigned c = code;
      while (c > 255) {
        *o-- = t.suffix[c];
        c = t.prefix[c];
      }
      *o = static_cast<uint8_t>(c);
    }
    fill += len;
    prevAt = here;
    prev = static_cast<int>(code);

    while (fill - rowAt >= rowBytes) {
      if (!onRow(work + rowAt, ctx)) return -1;
      rowAt += rowBytes;
      if (++rows == static_cast<long>(maxRows)) return rows;
    }
  }
  return rows;
}

// ---- encoder ------------------------------------------------------------------
// A hashed table of (prefix, byte) -> code with a generation stamp per slot,
// so that a Clear empties it without touching memory. The codes written are
// those of the plain trie coder: the longest known string is always taken and
// the table is cleared when the next free code reaches 4094.

namespace {

constexpr unsigned kHashBits = 13;
constexpr unsigned kHashSize = 1u << kHashBits;
constexpr size_t kOutSize = 65536;

struct Slot {
  uint32_t stamp;
  uint32_t keyCode;  // (prefix << 8 | byte) << 12 | code
};

}  // namespace

struct LzwEncoder {
  Slot slots[kHashSize];
  uint8_t out[kOutSize];
  size_t fill;
  uint64_t total;
  uint64_t acc;
  unsigned bits;
  unsigned width;
  unsigned next;
  uint32_t stamp;
  int prefix;  // -1 before the first byte
  bool failed;
  LzwWriteFn write;
  void *ctx;
};

namespace {

inline void Flush(LzwEncoder *e) {
  if (e->fill && !e->failed && !e->write(e->out, e->fill, e->ctx)) e->failed = true;
  e->fill = 0;
}

inline void PutCode(LzwEncoder *e, unsigned code) {
  e->acc = (e->acc << e->width) | code;
  e->bits += e->width;
  while (e->bits >= 8) {
    e->bits -= 8;
    e->out[e->fill++] = static_cast<uint8_t>(e->acc >> e->bits);
    ++e->total;
    if (e->fill == kOutSize) Flush(e);
  }
}

inline unsigned HashOf(uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }

}  // namespace

size_t LzwEncoderSize() { return sizeof(LzwEncoder); }

LzwEncoder *LzwEncodeBegin(void *block, LzwWriteFn write, void *ctx) {
  auto *e = static_cast<LzwEncoder *>(block);
  std::memset(e->slots, 0, sizeof e->slots);
  e->fill = 0;
  e->total = 0;
  e->acc = 0;
  e->bits = 0;
  e->width = 9;
  e->next = kFirstFree;
  e->stamp = 1;
  e->prefix = -1;
  e->failed = false;
  e->write = write;
  e->ctx = ctx;
  PutCode(e, kClear);
  return e;
}

void LzwEncodeBytes(LzwEncoder *e, const uint8_t *bytes, size_t n) {
  size_t i = 0;
  if (e->prefix < 0) {
    if (n == 0) return;
    e->prefix = bytes[0];
    i = 1;
  }
  unsigned prefix = static_cast<unsigned>(e->prefix);
  for (; i < n; ++i) {
    const uint32_t key = (prefix << 8) | bytes[i];
    unsigned h = HashOf(key);
    bool found = false;
    while (e->slots[h].stamp == e->stamp) {
      if ((e->slots[h].keyCode >> 12) == key) {
        prefix = e->slots[h].keyCode & 0xFFF;
        found = true;
        break;
      }
      h = (h + 1) & (kHashSize - 1);
    }
    if (found) continue;
    PutCode(e, prefix);
    e->slots[h].stamp = e->stamp;
    e->slots[h].keyCode = (key << 12) | e->next;
    prefix = bytes[i];
    ++e->next;
    if (e->next == 512 || e->next == 1024 || e->next == 2048) {
      ++e->width;
    } else if (e->next == 4094) {
      PutCode(e, kClear);
      e->width = 9;
      e->next = kFirstFree;
      if (++e->stamp == 0) {  // after four billion clears: start over
        std::memset(e->slots, 0, sizeof e->slots);
        e->stamp = 1;
      }
    }
  }
  e->prefix = static_cast<int>(prefix);
}

bool LzwEncodeEnd(LzwEncoder *e, uint64_t *total) {
  if (e->prefix >= 0) {
    PutCode(e, static_cast<unsigned>(e->prefix));
    // The decoder adds an entry for this last code before it reads the end
    // code; when that entry widens its codes, the end code must be wider too.
    const unsigned after = e->next + 1;
    if ((after == 512 || after == 1024 || after == 2048) && e->next != 4093) ++e->width;
  }
  PutCode(e, kEnd);
  PutCode(e, kEnd);
  if (e->bits) {
    e->out[e->fill++] = static_cast<uint8_t>(e->acc << (8 - e->bits));
    ++e->total;
    e->bits = 0;
  }
  Flush(e);
  if (total) *total = e->total;
  return !e->failed;
}

}  // namespace tiv
