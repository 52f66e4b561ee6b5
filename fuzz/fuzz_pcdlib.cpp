// The Photo CD component's pac decoder. Input: a 32-bit little-endian
// length of the pac, a format byte (odd: grey), a resolution byte (1 ... 5
// after reduction), then bytes that repeat to fill the pac (so a few
// kilobytes stand for a whole pac of planes).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "components/pcdlib/pcd_decode.h"

namespace {

struct Pac {
  const uint8_t *body;
  size_t bodySize;
  uint64_t size;
};

bool ReadPac(void *context, uint64_t offset, void *buffer, uint32_t n) {
  const Pac &pac = *static_cast<const Pac *>(context);
  if (offset > pac.size || n > pac.size - offset) return false;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < n; ++i) out[i] = pac.body[(offset + i) % pac.bodySize];
  return true;
}

int32_t NeverStop(int32_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 7) return 0;
  uint32_t length;
  std::memcpy(&length, data, 4);
  Pac pac{data + 6, size - 6, length % (1u << 21)};
  const int format = (data[4] & 1) ? pcd::kFormatGrey8 : pcd::kFormatRgb24;
  const int resolution = 1 + data[5] % 5;
  const pcdlib::Reader reader{ReadPac, &pac};
  pcdlib::PacInfo info;
  if (pcdlib::ReadPacInfo(reader, info) != pcd::kOk) return 0;
  const uint32_t bytes = pcdlib::DibBytes(info, resolution, format);
  if (bytes == 0) return 0;
  auto *dib = static_cast<uint8_t *>(std::malloc(bytes));
  if (!dib) return 0;
  pcdlib::Decode(reader, info, resolution, format, NeverStop, 0, dib, bytes);
  std::free(dib);
  return 0;
}
