// TIFF by file name: the own reader first, then libtiff for what it
// declines, and the questions about a file's compression.
#include <cstdio>

#include "codecs/tiff.h"
#include "core/internal.h"
#include "external/tiff_library.h"

namespace tiv {

int IsFallbackTifFile(const char *fileName) {
  if (!fileName) return 0;
  OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  ByteSource src = ByteSource::FromFile(f.get());
  TiffImageInfo info;
  TiffStripInfo si;
  if (!ReadTiffDirectory(src, info, si)) return 0;
  const int c = info.compression;
  return c == 1 || c == 3 || c == 4 || c == 32773 ? 1 : 0;
}

namespace {

// The own reader, then libtiff: for every refusal, or (layered open) only for
// the compressions that libtiff reads without a low-byte DIB to offer.
MOXHANDLE LoadByName(const char *fileName, MOXHANDLE *lowByte, bool anyFallback) {
  if (lowByte) *lowByte = 0;
  if (!fileName) return 0;
  MOXHANDLE dib;
  {
    OwnedFile f(std::fopen(fileName, "rb"));
    if (!f) return 0;
    dib = LoadTif48Bit(f.get(), lowByte);
  }
  if (dib == 1) return 0;  // LZW while LZW is switched off: nothing else tries
  if (dib) return dib;
  if (!anyFallback && !IsFallbackTifFile(fileName)) return 0;
  return LoadTifWithLibrary(fileName);
}

}  // namespace

MOXHANDLE LoadTifFile48Bit(const char *fileName, MOXHANDLE *lowByte) { return LoadByName(fileName, lowByte, false); }

}  // namespace tiv

extern "C" {

TIV_API MOXHANDLE TIV_CALL TivLoadTifFile(const char *fileName) { return tiv::LoadByName(fileName, nullptr, true); }

TIV_API int TIV_CALL TivIsLZWTifFile(const char *fileName) {
  if (!fileName) return 0;
  tiv::OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return 0;
  return TivIsLZWTif(f.get());
}

}  // extern "C"
