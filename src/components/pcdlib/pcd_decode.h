// The image-pac decoder of the Photo CD access-library component: the three
// base images from their 4:2:0 Photo YCC planes, turned upright by the pac's
// rotation, as a 24-bit colour or 8-bit grey DIB.
#pragma once
#include <cstddef>
#include <cstdint>

#include "external/pcd_access.h"

namespace pcdlib {

// Random access to the pac: fills n bytes from offset, false when they are
// not all there.
struct Reader {
  bool (*read)(void *context, uint64_t offset, void *buffer, uint32_t n);
  void *context;
};

struct PacInfo {
  int rotation = 0;      // quarter turns counter-clockwise, 0 ... 3
  int highest = 0;       // highest resolution the pac says it holds (3 ... 5)
  int decodable = 0;     // highest resolution this decoder answers (1 ... 3)
};

// Checks the signature and reads the attributes; pcd::kOk or kBadFile.
uint16_t ReadPacInfo(const Reader &reader, PacInfo &info);

// The resolution actually decoded for a request (a request above what the
// decoder answers gets the highest it answers), and the result's size.
int EffectiveResolution(const PacInfo &info, int resolution);
void ResultSize(const PacInfo &info, int resolution, int &width, int &height);
// Bytes of the packed DIB for a request: 40-byte header, the 1024-byte gap,
// the rows; 0 when the request is not one of the codes.
uint32_t DibBytes(const PacInfo &info, int resolution, int format);

// Decodes into dib (DibBytes bytes, any content). The header leaves the
// colour-table count and the resolutions 0; the 8-bit form carries the grey
// ramp in the gap. check (may be null) is asked once per band of 16 rows.
uint16_t Decode(const Reader &reader, const PacInfo &info, int resolution, int format, pcd::AbortCheck check,
                int32_t checkData, uint8_t *dib, uint32_t dibBytes);

}  // namespace pcdlib
