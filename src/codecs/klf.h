// KLF, the library's own layered format. Version 3 is read and written on
// streams (exported in tiv.h); the older fixed-layout version 1.0 is only
// read, by file name, as the fallback of the file-name loaders.
#pragma once

#include <cstdint>

#include "tiv.h"

namespace tiv {

// Layout constants shared by the reader, the writer and the tests.
inline constexpr uint32_t kKlfMagic = 0x4D4B4C46u;  // "FLKM"
inline constexpr uint32_t kKlfVersion = 3;
inline constexpr uint32_t kKlfHeaderSize = 48;
inline constexpr uint32_t kKlfEntrySize = 48;
inline constexpr uint32_t kKlfRecordHeaderSize = 16;
inline constexpr uint32_t kKlfTextDescriptionSize = 184;
// Record types of the 16-byte record header.
inline constexpr uint32_t kKlfRecordBmp = 1;
inline constexpr uint32_t kKlfRecordJpeg = 2;
inline constexpr uint32_t kKlfRecordText = 3;

// Version 1.0: fixed offsets in the file.
inline constexpr int kKlf1Slots = 32;
inline constexpr uint32_t kKlf1Directory = 8;
inline constexpr uint32_t kKlf1Header = 520;
inline constexpr uint32_t kKlf1Descriptions = 536;
inline constexpr uint32_t kKlf1DescriptionSize = 296;
inline constexpr uint32_t kKlf1MagicAt = 10008;
inline constexpr uint32_t kKlf1DataStart = 10038;
inline constexpr char kKlf1Magic[30] = "Kelvanorium Layer Version 1.0";

// Reads a version 1.0 file into a new LayeredImage; 0 when it is not one or
// is damaged (everything made so far freed). A header announcing more than
// 32 layers is cut to the 32 the file has room for.
MOXHANDLE LoadKlfVersion1(const char *fileName);

}  // namespace tiv
