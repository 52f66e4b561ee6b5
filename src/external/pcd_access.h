// The interface of the Photo CD access library ("PCDLIB32.DLL"): the six
// functions the Photo CD loader looks up by name, their statuses and codes,
// shared by the loader and our own access-library component.
//
// Every function answers a 16-bit status: 0 success, 3016 out of memory,
// others failures. The image comes back as a packed DIB in a block of the
// platform's global memory, owned by the caller. The component cannot reach
// the library's global allocator by itself (on the host both share the
// system's), so the loader hands it the four functions first through
// "PCDuseGlobalMemory" (a component without that entry is used as it is;
// ours answers PCDloadImage with status 1 until it has them).
#pragma once
#include <cstdint>

namespace pcd {

constexpr uint16_t kOk = 0;
constexpr uint16_t kFailed = 1;
constexpr uint16_t kOutOfMemory = 3016;
constexpr uint16_t kBadFile = 3001;
constexpr uint16_t kAborted = 3020;

// Output formats.
constexpr int32_t kFormatGrey8 = 10;   // luminance, 8-bit grey DIB
constexpr int32_t kFormatRgb24 = 11;   // colour, 24-bit DIB
// Resolutions 1 ... 5: Base/16, Base/4, Base, 4Base, 16Base.
constexpr int32_t kResBase16 = 1, kResBase4 = 2, kResBase = 3, kRes4Base = 4, kRes16Base = 5;

// Bytes between the 40-byte header and the rows of a 24-bit result (and the
// grey table's room in an 8-bit one).
constexpr uint32_t kDibGap = 1024;

// Answers non-zero to stop the decode; called once per band of rows.
using AbortCheck = int32_t (*)(int32_t data);

using RefOpenFn = uint16_t (*)(uint32_t source, uint32_t *reference);
using SetFormatFn = uint16_t (*)(uint32_t reference, int32_t format);
using SetResolutionFn = uint16_t (*)(uint32_t reference, int32_t resolution);
using SetAbortFn = uint16_t (*)(uint32_t reference, AbortCheck check, int32_t data);
using LoadImageFn = uint16_t (*)(uint32_t reference, int32_t reserved, uint32_t *dib);
using RefCloseFn = uint16_t (*)(uint32_t reference);

struct GlobalMemory {
  uint32_t (*alloc)(uint32_t flags, uint32_t bytes);
  uint32_t (*free)(uint32_t handle);
  void *(*lock)(uint32_t handle);
  int (*unlock)(uint32_t handle);
};
using UseGlobalMemoryFn = void (*)(const GlobalMemory *memory);

// Image pac layout: 2048-byte sectors; the information header's signature
// "PCD_IPI" at 2048; the attribute byte at 0x0E02 (bits 0-1 rotation in
// quarter turns counter-clockwise, bits 2-3 the highest resolution:
// 0 Base, 1 4Base, 2 16Base); the three base images as interleaved
// 4:2:0 planes (per pair of rows: two luminance rows, then one row of each
// chroma) at sectors 4, 23 and 96.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kSignatureAt = 2048;
constexpr uint32_t kAttributesAt = 0x0E02;
constexpr uint32_t kBase16Sector = 4, kBase4Sector = 23, kBaseSector = 96;

}  // namespace pcd
