// The PNG stream reader over arbitrary bytes: no crash, no leak, no message.
// Each input is read as it is and once more with every chunk's CRC made
// right, so mutations reach the chunk and pixel code behind the CRC check.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/memory.h"
#include "tiv.h"

namespace {

uint32_t Crc32(const uint8_t *p, size_t n) {
  static uint32_t table[256];
  if (!table[1]) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Rewrites the CRC of every whole chunk after the signature; false when
// nothing changed.
bool FixCrcs(std::vector<uint8_t> &b) {
  bool changed = false;
  for (size_t p = 8; b.size() - p >= 12;) {
    const uint32_t len = static_cast<uint32_t>(b[p] << 24 | b[p + 1] << 16 | b[p + 2] << 8 | b[p + 3]);
    if (len > b.size() - p - 12) break;
    const uint32_t crc = Crc32(b.data() + p + 4, len + 4);
    uint8_t *at = b.data() + p + 8 + len;
    const uint8_t want[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    if (std::memcmp(at, want, 4) != 0) {
      std::memcpy(at, want, 4);
      changed = true;
    }
    p += 12 + len;
  }
  return changed;
}

void Load(const uint8_t *data, size_t size) {
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return;
  const long before = tiv_test::LiveHandles();
  MOXHANDLE dib = TivLoadPng(f);
  std::fclose(f);
  if (dib) MoxMemFree(dib);
  if (tiv_test::LiveHandles() != before) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Load(data, size);
  if (size > 8) {
    std::vector<uint8_t> fixed(data, data + size);
    if (FixCrcs(fixed)) Load(fixed.data(), fixed.size());
  }
  return 0;
}
