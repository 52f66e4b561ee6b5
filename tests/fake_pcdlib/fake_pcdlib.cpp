// The scripted access library of fake_pcdlib.h.
#include "fake_pcdlib/fake_pcdlib.h"

#include <cstring>
#include <mutex>

#include "external/pcd_access.h"

// Plays the access library: the setters record what they were asked for, and PCDloadImage builds a
// small DIB in memory taken from the callbacks given to PCDuseGlobalMemory. Those callbacks must
// be set before a load, which otherwise returns 1. FAKE_NO_REFOPEN and FAKE_SPARSE leave entry
// points out of the build.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_mutex;
FakePcdScript g_script;
FakePcdRecord g_record;
pcd::GlobalMemory g_memory = {nullptr, nullptr, nullptr, nullptr};
pcd::AbortCheck g_check = nullptr;

void Put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace

// A null script restores the defaults. The record and the abort check are cleared, while the
// memory callbacks stay in place.
FAKE_EXPORT void FakePcdSetScript(const FakePcdScript *s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_script = s ? *s : FakePcdScript{};
  g_record = FakePcdRecord{};
  g_check = nullptr;
}

FAKE_EXPORT void FakePcdGetRecord(FakePcdRecord *r) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *r = g_record;
}

FAKE_EXPORT void PCDuseGlobalMemory(const pcd::GlobalMemory *m) { g_memory = *m; }

#ifndef FAKE_NO_REFOPEN
FAKE_EXPORT uint16_t PCDrefOpen(uint32_t source, uint32_t *ref) {
  g_record.source = source;
  ++g_record.opens;
  *ref = 77;
  return g_script.openStatus;
}
#endif

#ifndef FAKE_SPARSE
FAKE_EXPORT uint16_t PCDsetFormat(uint32_t, int32_t format) {
  g_record.format = format;
  return g_script.formatStatus;
}
FAKE_EXPORT uint16_t PCDsetResolution(uint32_t, int32_t resolution) {
  g_record.resolution = resolution;
  return g_script.resolutionStatus;
}
FAKE_EXPORT uint16_t PCDsetAbort(uint32_t, pcd::AbortCheck check, int32_t) {
  g_check = check;
  return 0;
}
FAKE_EXPORT uint16_t PCDrefClose(uint32_t) {
  ++g_record.closes;
  return 0;
}
#endif

FAKE_EXPORT uint16_t PCDloadImage(uint32_t, int32_t, uint32_t *dib) {
  ++g_record.loads;
  *dib = 0;
  // Asked before the image is refused or built, so the answer is recorded even when no handle
  // follows.
  if (g_check) g_record.abortAnswer = g_check(0);
  if (g_script.noImage || !g_memory.alloc) return 1;
  const bool colour = g_script.bits == 24;
  const uint32_t gap = colour ? pcd::kDibGap : 16;
  const uint32_t size = 40 + gap + 8 + 64;  // two rows of 8 bytes, and slack
  const uint32_t h = g_memory.alloc(2, size);
  if (!h) return 3016;
  auto *p = static_cast<uint8_t *>(g_memory.lock(h));
  // The fill value remains in the bytes not set below, such as the two after the six samples of
  // each row.
  std::memset(p, 0xEE, size);
  Put32(p, 40);
  Put32(p + 4, 2);
  Put32(p + 8, 2);
  p[12] = 1, p[13] = 0;
  p[14] = static_cast<uint8_t>(g_script.bits), p[15] = 0;
  Put32(p + 16, 0);
  // At 24 bits a row is 2 x 3 = 6 bytes, padded to 8, so two rows make 16.
  Put32(p + 20, 16);
  Put32(p + 24, static_cast<uint32_t>(g_script.xPelsPerMeter));
  Put32(p + 28, static_cast<uint32_t>(g_script.xPelsPerMeter));
  Put32(p + 32, g_script.clrUsed);
  Put32(p + 36, 0);
  // A grey ramp: entry 3 is 0x030303.
  for (uint32_t i = 0; i < gap / 4; ++i) Put32(p + 40 + 4 * i, i * 0x010101u);
  // Rows: 1 2 3 4 5 6 0 0 / 7 8 9 10 11 12 0 0.
  for (int i = 0; i < 6; ++i) {
    p[40 + gap + i] = static_cast<uint8_t>(1 + i);
    p[40 + gap + 8 + i] = static_cast<uint8_t>(7 + i);
  }
  g_memory.unlock(h);
  *dib = h;
  return 0;
}
