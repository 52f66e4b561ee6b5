// Windows metafiles read from a file: the placeable header when the file
// starts with its key, then the standard header and the metafile it
// announces, converted to an enhanced metafile.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "metafile/metafile.h"

namespace tiv_metafile {
namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;

uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Whether the records after the standard header, each inside the bytes,
// run to the end record.
bool ReachesEndRecord(const std::vector<uint8_t> &d) {
  size_t off = size_t(Le16(d.data() + 2)) * 2;
  if (off < 18) off = 18;
  while (off + 6 <= d.size()) {
    const uint32_t words = Le32(d.data() + off);
    if (words < 3 || words > (d.size() - off) / 2) return false;
    if (Le16(d.data() + off + 4) == 0) return true;
    off += size_t(words) * 2;
  }
  return false;
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

}  // namespace

win::HENHMETAFILE ReadWindowsMetafile(const char *fileName, PlaceableHeader *placeable) {
  *placeable = PlaceableHeader{};
  if (!fileName || !*fileName) return 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  uint8_t key[4];
  if (std::fread(key, 1, 4, f.get()) != 4) return 0;
  long start = 0;
  if (Le32(key) == kPlaceableKey) {
    uint8_t p[22];
    if (std::fseek(f.get(), 0, SEEK_SET) != 0 || std::fread(p, 1, 22, f.get()) != 22) return 0;
    placeable->left = static_cast<int16_t>(Le16(p + 6));
    placeable->top = static_cast<int16_t>(Le16(p + 8));
    placeable->right = static_cast<int16_t>(Le16(p + 10));
    placeable->bottom = static_cast<int16_t>(Le16(p + 12));
    placeable->unitsPerInch = Le16(p + 14);
    start = 22;
  }
  uint8_t h[18];
  if (std::fseek(f.get(), start, SEEK_SET) != 0 || std::fread(h, 1, 18, f.get()) != 18) return 0;
  const uint16_t type = Le16(h);
  if (type != 1 && type != 2) return 0;
  uint64_t bytes = uint64_t(Le32(h + 6)) * 2;
  // The file must hold what the header announces (checked before allocating).
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(f.get());
  if (size < 0 || bytes < 18) return 0;
  // Some writers count the placeable header into the size: a file that
  // falls short of it by at most that header is read as far as it goes,
  // when its records still reach the end record.
  bool shortByPlaceable = false;
  if (bytes > uint64_t(size - start)) {
    if (start == 0 || bytes - uint64_t(size - start) > 22) return 0;
    bytes = uint64_t(size - start);
    shortByPlaceable = true;
  }
  if (bytes > 0x7FFFFFFF) return 0;
  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc &) {
    return 0;
  }
  if (std::fseek(f.get(), start, SEEK_SET) != 0 || std::fread(data.data(), 1, data.size(), f.get()) != data.size())
    return 0;
  if (shortByPlaceable && !ReachesEndRecord(data)) return 0;
  return win::SetWinMetaFileBits(static_cast<uint32_t>(data.size()), data.data(), 0, nullptr);
}

win::HENHMETAFILE OpenMetafileFile(const char *fileName, PlaceableHeader *placeable) {
  *placeable = PlaceableHeader{};
  if (!fileName || !*fileName) return 0;
  if (const win::HENHMETAFILE mf = win::GetEnhMetaFileA(fileName)) return mf;
  return ReadWindowsMetafile(fileName, placeable);
}

}  // namespace tiv_metafile
