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

// One table entry: where its string was output (strip position), its
// length, and (for the walk when that output has left the buffer) the code
// it extends and the byte it adds.
struct Entry {
  uint64_t start;
  uint16_t prefix;
  uint16_t length;
  uint8_t suffix;
};

constexpr size_t kSlack = 16;  // short strings are copied 16 bytes at a time

inline uint64_t LoadBe64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

}  // namespace

// Every string of the table is also a run of earlier output (the previous
// string and the next byte), so a code is copied from where its string was
// output while that is still in the work buffer, and walked through its
// prefixes only when it is not.
long LzwDecodeStrip(const uint8_t *data, size_t size, uint8_t *work, size_t capacity, size_t rowBytes, uint32_t maxRows,
                    LzwRowFn onRow, void *ctx) {
  if (rowBytes == 0 || maxRows == 0 || capacity < LzwWorkSize(rowBytes)) return 0;
  Entry t[kTableSize];
  for (unsigned i = 0; i < 256; ++i) t[i].length = 1;
  // The buffer holds strip positions [base, base + fill); rows start at rowAt.
  // When room runs out, the pending row and `history` bytes before it stay.
  const size_t room = capacity - kSlack;
  // Half the spare room, or all but 1 MiB of a larger one: each move then
  // buys at least as much new room as it copies.
  const size_t spare = room - rowBytes - 4096;
  const size_t history = spare > (2u << 20) ? spare - (1u << 20) : spare / 2;
  uint64_t base = 0;
  size_t fill = 0, rowAt = 0;
  long rows = 0;
  unsigned width = 9, next = kFirstFree;
  int prev = -1;  // no previous code right after Clear (or at the start)
  uint64_t prevAt = 0;
  size_t prevLen = 0;  // the length of the previous code's string
  uint64_t bitPos = 0;
  const uint64_t bitEnd = uint64_t{size} * 8;

  for (;;) {
    unsigned code;
    const uint64_t at = bitPos >> 3;
    if (at + 8 <= size) {
      code = static_cast<unsigned>((LoadBe64(data + at) << (bitPos & 7)) >> (64 - width));
    } else {
      if (bitPos + width > bitEnd) break;  // the strip's bytes are used up
      uint64_t w = 0;
      for (uint64_t i = 0; i < 8; ++i) w = w << 8 | (at + i < size ? data[at + i] : 0);
      code = static_cast<unsigned>((w << (bitPos & 7)) >> (64 - width));
    }
    bitPos += width;

    if (code == kEnd) break;
    if (code == kClear) {
      next = kFirstFree;
      width = 9;
      prev = -1;
      continue;
    }
    // The string to output: the code's own, or for code == next the previous
    // string followed by its own first byte.
    unsigned from;
    size_t len;
    if (prev < 0) {
      if (code > 255) break;  // a string code with nothing to build on
      from = code;
      len = 1;
    } else if (code < next) {
      from = code;
      len = t[code].length;
    } else if (code == next && next < kTableSize) {
      from = static_cast<unsigned>(prev);
      len = prevLen + 1;
    } else {
      break;  // damaged: beyond the table as it stands, or the table is full
    }

    if (fill + len > room) {
      size_t keep = fill > history ? fill - history : 0;
      keep = std::min(keep, rowAt);
      std::memmove(work, work + keep, fill - keep);
      fill -= keep;
      rowAt -= keep;
      base += keep;
    }
    uint8_t *out = work + fill;
    const uint64_t here = base + fill;
    const size_t copyLen = from == code ? len : len - 1;
    if (from < 256) {
      out[0] = static_cast<uint8_t>(from);
    } else if (t[from].start >= base) {
      const uint8_t *src = work + (t[from].start - base);
      const size_t distance = static_cast<size_t>(out - src);
      if (copyLen <= kSlack && distance >= kSlack) {
        std::memcpy(out, src, kSlack);  // the slack takes what is past the string
      } else if (distance >= copyLen) {
        std::memcpy(out, src, copyLen);
      } else {
        for (size_t i = 0; i < copyLen; ++i) out[i] = src[i];  // runs into itself
      }
    } else {
      uint8_t *o = out + copyLen - 1;
      unsigned c = from;
      while (c > 255) {
        *o-- = t[c].suffix;
        c = t[c].prefix;
      }
      *o = static_cast<uint8_t>(c);
    }
    if (from != code) out[len - 1] = out[0];

    if (prev >= 0) {
      // The new entry: the previous string and this one's first byte, which
      // is where the previous string was output and one byte more.
      Entry &e = t[next];
      e.start = prevAt;
      e.prefix = static_cast<uint16_t>(prev);
      e.length = static_cast<uint16_t>(prevLen + 1);
      e.suffix = out[0];
      ++next;
      if (next + 1 == (1u << width) && width < 12) ++width;
    }
    fill += len;
    prevAt = here;
    prevLen = len;
    prev = static_cast<int>(code);

    while (fill >= rowAt + rowBytes) {
      if (!onRow(work + rowAt, ctx)) return -1;
      rowAt += rowBytes;
      if (++rows == static_cast<long>(maxRows)) return rows;
    }
  }
  return rows;
}

// ---- encoder ------------------------------------------------------------------
// (prefix, byte) -> code: a cell for each prefix of one byte, a hashed table
// for longer ones, with a generation stamp per entry, so that a Clear empties
// them without touching memory. The codes written are
// those of the plain trie coder: the longest known string is always taken and
// the table is cleared when the next free code reaches 4094.

namespace {

constexpr unsigned kHashBits = 13;
constexpr unsigned kHashSize = 1u << kHashBits;
constexpr size_t kOutSize = 65536;

}  // namespace

constexpr uint32_t kStampLimit = 1u << 20;

// A slot is (stamp << 32) | (prefix << 20) | (byte << 12) | code; slots of
// an older stamp are empty. Strings of a single byte and one more (the most
// frequent lookups) have a cell each: (stamp << 12) | code.
struct LzwEncoder {
  uint64_t slots[kHashSize];
  uint32_t pairs[256 * 256];
  uint8_t out[kOutSize + 8];
  size_t fill;
  uint64_t flushed;  // bytes handed to `write` so far
  uint64_t acc;      // pending bits, the oldest highest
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
  e->flushed += e->fill;
  e->fill = 0;
}

// Codes gather in a 64-bit word; whole 32-bit groups go out at once.
inline void PutCode(LzwEncoder *e, unsigned code) {
  e->acc = (e->acc << e->width) | code;
  e->bits += e->width;
  if (e->bits >= 32) {
    e->bits -= 32;
    const uint32_t v = static_cast<uint32_t>(e->acc >> e->bits);
    uint8_t *o = e->out + e->fill;
    o[0] = static_cast<uint8_t>(v >> 24);
    o[1] = static_cast<uint8_t>(v >> 16);
    o[2] = static_cast<uint8_t>(v >> 8);
    o[3] = static_cast<uint8_t>(v);
    e->fill += 4;
    if (e->fill >= kOutSize) Flush(e);
  }
}

inline unsigned HashOf(uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }

}  // namespace

size_t LzwEncoderSize() { return sizeof(LzwEncoder); }

LzwEncoder *LzwEncodeBegin(void *block, LzwWriteFn write, void *ctx) {
  auto *e = static_cast<LzwEncoder *>(block);
  std::memset(e->slots, 0, sizeof e->slots);
  std::memset(e->pairs, 0, sizeof e->pairs);
  e->fill = 0;
  e->flushed = 0;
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
  uint64_t *const slots = e->slots;
  uint64_t stampBits = uint64_t{e->stamp} << 32;
  // The next free code at which the width grows (or the table is cleared).
  unsigned limit = e->next < 512 ? 512 : e->next < 1024 ? 1024 : e->next < 2048 ? 2048 : 4094;
  for (; i < n; ++i) {
    const uint32_t key = (prefix << 8) | bytes[i];
    uint64_t *slotAt = nullptr;
    uint32_t *pairAt = nullptr;
    if (prefix < 256) {
      pairAt = &e->pairs[key];
      if ((*pairAt >> 12) == e->stamp) {
        prefix = *pairAt & 0xFFF;
        continue;
      }
    } else {
      const uint64_t want = stampBits | uint64_t{key} << 12;
      unsigned h = HashOf(key);
      uint64_t slot;
      for (;;) {
        slot = slots[h];
        if ((slot & ~uint64_t{0xFFF}) == want || (slot & 0xFFFFFFFF00000000u) != stampBits) break;
        h = (h + 1) & (kHashSize - 1);
      }
      if ((slot & ~uint64_t{0xFFF}) == want) {
        prefix = static_cast<unsigned>(slot & 0xFFF);
        continue;
      }
      slotAt = &slots[h];
    }
    PutCode(e, prefix);
    if (pairAt)
      *pairAt = e->stamp << 12 | e->next;
    else
      *slotAt = stampBits | uint64_t{key} << 12 | e->next;
    prefix = bytes[i];
    if (++e->next < limit) continue;
    if (limit < 4094) {
      ++e->width;
      limit = limit == 2048 ? 4094 : 2 * limit;
    } else {
      PutCode(e, kClear);
      e->width = 9;
      e->next = kFirstFree;
      limit = 512;
      if (++e->stamp == kStampLimit) {  // after a million clears: start over
        std::memset(e->slots, 0, sizeof e->slots);
        std::memset(e->pairs, 0, sizeof e->pairs);
        e->stamp = 1;
      }
      stampBits = uint64_t{e->stamp} << 32;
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
  // The pending bits, the last byte filled with zeros.
  while (e->bits >= 8) {
    e->bits -= 8;
    e->out[e->fill++] = static_cast<uint8_t>(e->acc >> e->bits);
  }
  if (e->bits) {
    e->out[e->fill++] = static_cast<uint8_t>(e->acc << (8 - e->bits));
    e->bits = 0;
  }
  Flush(e);
  if (total) *total = e->flushed;
  return !e->failed;
}

}  // namespace tiv
