// Image-pac decoder: reads the interleaved planes of one base image, brings
// the chroma up to full size by linear interpolation between the co-sited
// samples, converts Photo YCC to RGB and writes the rows in the rotation the
// pac asks for.
#include "components/pcdlib/pcd_decode.h"

#include <cstdlib>
#include <cstring>

namespace pcdlib {

namespace {

constexpr int kBaseWidth = 768, kBaseHeight = 512;

struct Plane {
  uint32_t sector;
  int width, height;
};

Plane PlaneOf(int resolution) {
  switch (resolution) {
    case pcd::kResBase16: return {pcd::kBase16Sector, kBaseWidth / 4, kBaseHeight / 4};
    case pcd::kResBase4: return {pcd::kBase4Sector, kBaseWidth / 2, kBaseHeight / 2};
    default: return {pcd::kBaseSector, kBaseWidth, kBaseHeight};
  }
}

void Put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Photo YCC to RGB in 16.16 fixed point: the standard conversion (L =
// 1.3584 Y, C1' = 2.2179 (C1 - 156), C2' = 1.8215 (C2 - 137); R = L + C2',
// G = L - 0.194 C1' - 0.509 C2', B = L + C1') over its whole range, 0 ...
// 1.3584 x 255, scaled onto 0 ... 255 (so L = Y): highlights above
// reference white keep their detail instead of clipping, and files written
// by other tools with white at 255 come back as they were written.
struct YccTables {
  int luma[256], redC2[256], greenC1[256], greenC2[256], blueC1[256];
  YccTables() {
    constexpr double kRange = 1.3584;
    for (int i = 0; i < 256; ++i) {
      const double c1 = 2.2179 / kRange * (i - 156), c2 = 1.8215 / kRange * (i - 137);
      luma[i] = i * 65536 + 32768;
      redC2[i] = static_cast<int>(c2 * 65536.0);
      greenC1[i] = static_cast<int>(-0.194 * c1 * 65536.0);
      greenC2[i] = static_cast<int>(-0.509 * c2 * 65536.0);
      blueC1[i] = static_cast<int>(c1 * 65536.0);
    }
  }
};

// Chroma at full size for one luminance row: co-sited with even columns and
// rows, odd ones halfway between their neighbours (the last repeats).
void UpsampleRow(const uint8_t *rowA, const uint8_t *rowB, bool between, int chromaWidth, uint8_t *out) {
  for (int i = 0; i < chromaWidth; ++i) {
    const int next = i + 1 < chromaWidth ? i + 1 : i;
    int here = rowA[i], right = rowA[next];
    if (between) {
      here = (here + rowB[i] + 1) >> 1;
      right = (right + rowB[next] + 1) >> 1;
    }
    out[2 * i] = static_cast<uint8_t>(here);
    out[2 * i + 1] = static_cast<uint8_t>((here + right + 1) >> 1);
  }
}

}  // namespace

uint16_t ReadPacInfo(const Reader &reader, PacInfo &info) {
  uint8_t signature[7];
  if (!reader.read(reader.context, pcd::kSignatureAt, signature, sizeof signature)) return pcd::kBadFile;
  if (std::memcmp(signature, "PCD_IPI", 7) != 0) return pcd::kBadFile;
  uint8_t attributes = 0;
  if (!reader.read(reader.context, pcd::kAttributesAt, &attributes, 1)) return pcd::kBadFile;
  info.rotation = attributes & 3;
  const int stored = (attributes >> 2) & 3;
  info.highest = pcd::kResBase + (stored > 2 ? 2 : stored);
  // The pac must hold the last row of Base: a pac cut before that has no
  // complete base image.
  const Plane base = PlaneOf(pcd::kResBase);
  uint8_t last = 0;
  const uint64_t end = static_cast<uint64_t>(base.sector) * pcd::kSector + base.width * base.height * 3 / 2;
  if (!reader.read(reader.context, end - 1, &last, 1)) return pcd::kBadFile;
  info.decodable = pcd::kResBase;
  return pcd::kOk;
}

int EffectiveResolution(const PacInfo &info, int resolution) {
  return resolution > info.decodable ? info.decodable : resolution;
}

void ResultSize(const PacInfo &info, int resolution, int &width, int &height) {
  const Plane p = PlaneOf(EffectiveResolution(info, resolution));
  const bool quarter = info.rotation & 1;
  width = quarter ? p.height : p.width;
  height = quarter ? p.width : p.height;
}

uint32_t DibBytes(const PacInfo &info, int resolution, int format) {
  if (resolution < pcd::kResBase16 || resolution > pcd::kRes16Base) return 0;
  if (format != pcd::kFormatGrey8 && format != pcd::kFormatRgb24) return 0;
  int width = 0, height = 0;
  ResultSize(info, resolution, width, height);
  const uint32_t bytesPerPixel = format == pcd::kFormatRgb24 ? 3 : 1;
  const uint32_t stride = (static_cast<uint32_t>(width) * bytesPerPixel + 3) & ~3u;
  return 40 + pcd::kDibGap + stride * static_cast<uint32_t>(height);
}

uint16_t Decode(const Reader &reader, const PacInfo &info, int resolution, int format, pcd::AbortCheck check,
                int32_t checkData, uint8_t *dib, uint32_t dibBytes) {
  const uint32_t need = DibBytes(info, resolution, format);
  if (need == 0 || dibBytes < need) return pcd::kFailed;
  const Plane plane = PlaneOf(EffectiveResolution(info, resolution));
  const int w = plane.width, h = plane.height, cw = w / 2;
  const uint32_t pairBytes = static_cast<uint32_t>(w) * 3;  // two Y rows, one C1 row, one C2 row
  const uint32_t planeBytes = pairBytes * static_cast<uint32_t>(h / 2);
  const bool colour = format == pcd::kFormatRgb24;
  const int channels = colour ? 3 : 1;

  int outW = 0, outH = 0;
  ResultSize(info, resolution, outW, outH);
  const uint32_t stride = (static_cast<uint32_t>(outW) * channels + 3) & ~3u;

  uint8_t *planes = static_cast<uint8_t *>(std::malloc(planeBytes));
  if (!planes) return pcd::kOutOfMemory;
  // Upright rows for a turned pac, written into the DIB at the end.
  uint8_t *staged = nullptr;
  if (info.rotation != 0) {
    staged = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(w) * h * channels));
    if (!staged) {
      std::free(planes);
      return pcd::kOutOfMemory;
    }
  }
  uint16_t status = pcd::kOk;
  if (!reader.read(reader.context, static_cast<uint64_t>(plane.sector) * pcd::kSector, planes, planeBytes))
    status = pcd::kBadFile;

  std::memset(dib, 0, 40 + pcd::kDibGap);
  Put32(dib, 40);
  Put32(dib + 4, static_cast<uint32_t>(outW));
  Put32(dib + 8, static_cast<uint32_t>(outH));
  dib[12] = 1;
  dib[14] = static_cast<uint8_t>(colour ? 24 : 8);
  Put32(dib + 20, stride * static_cast<uint32_t>(outH));
  if (!colour)
    for (int i = 0; i < 256; ++i) Put32(dib + 40 + 4 * i, static_cast<uint32_t>(i) * 0x010101u);
  uint8_t *bits = dib + 40 + pcd::kDibGap;

  const YccTables t;
  uint8_t c1[kBaseWidth], c2[kBaseWidth];
  for (int y = 0; status == pcd::kOk && y < h; ++y) {
    if ((y & 15) == 0 && check && check(checkData) != 0) {
      status = pcd::kAborted;
      break;
    }
    const uint8_t *pair = planes + static_cast<uint32_t>(y / 2) * pairBytes;
    const uint8_t *luma = pair + (y & 1) * w;
    // Source row in upright order: row y of the pac; into the DIB bottom-up
    // when no turn is needed, else into the staging rows.
    uint8_t *out = staged ? staged + static_cast<size_t>(y) * w * channels
                          : bits + static_cast<size_t>(h - 1 - y) * stride;
    if (!colour) {
      std::memcpy(out, luma, static_cast<size_t>(w));
      continue;
    }
    const bool between = (y & 1) && y / 2 + 1 < h / 2;
    const uint8_t *nextPair = between ? pair + pairBytes : pair;
    UpsampleRow(pair + 2 * w, nextPair + 2 * w, between, cw, c1);
    UpsampleRow(pair + 2 * w + cw, nextPair + 2 * w + cw, between, cw, c2);
    for (int x = 0; x < w; ++x) {
      const int l = t.luma[luma[x]];
      out[3 * x] = Clamp((l + t.blueC1[c1[x]]) >> 16);
      out[3 * x + 1] = Clamp((l + t.greenC1[c1[x]] + t.greenC2[c2[x]]) >> 16);
      out[3 * x + 2] = Clamp((l + t.redC2[c2[x]]) >> 16);
    }
  }
  if (status == pcd::kOk && staged) {
    // Quarter turns counter-clockwise: upright pixel (x, y) of the w x h
    // staging goes to (y, w - 1 - x) for one turn, (w - 1 - x, h - 1 - y)
    // for two, (h - 1 - y, x) for three (top-down coordinates).
    for (int y = 0; y < h; ++y) {
      const uint8_t *src = staged + static_cast<size_t>(y) * w * channels;
      for (int x = 0; x < w; ++x) {
        int ox, oy;
        switch (info.rotation) {
          case 1: ox = y; oy = w - 1 - x; break;
          case 2: ox = w - 1 - x; oy = h - 1 - y; break;
          default: ox = h - 1 - y; oy = x; break;
        }
        uint8_t *dst = bits + static_cast<size_t>(outH - 1 - oy) * stride + static_cast<size_t>(ox) * channels;
        for (int c = 0; c < channels; ++c) dst[c] = src[x * channels + c];
      }
    }
  }
  std::free(staged);
  std::free(planes);
  return status;
}

}  // namespace pcdlib
