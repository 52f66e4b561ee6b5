// Enhanced metafiles: loading, the header, enumeration and playback of
// records onto a device context of the GDI layer, and the conversion of
// Windows metafiles (WMF) into enhanced ones.
//
// A metafile is checked whole when it is loaded: every record lies inside
// the file, is at least 8 bytes long and a multiple of 4, the first is the
// header and the last the end record; anything else is refused. Records
// whose contents do not fit (counts beyond the record, object indexes out of
// range, bad bitmaps) are skipped when played, and counted.
//
// Playback counts what it could not draw: unknown or unsupported records by
// type, EMF+ comment records (dual files draw from their GDI records),
// OpenGL records, and the fonts it had to substitute.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/gdi.h"

namespace win {

using HENHMETAFILE = uint32_t;

struct ENHMETAHEADER {
  uint32_t iType;
  uint32_t nSize;
  RECTL rclBounds;
  RECTL rclFrame;  // hundredths of a millimetre
  uint32_t dSignature;
  uint32_t nVersion;
  uint32_t nBytes;
  uint32_t nRecords;
  uint16_t nHandles;
  uint16_t sReserved;
  uint32_t nDescription;
  uint32_t offDescription;
  uint32_t nPalEntries;
  SIZE szlDevice;
  SIZE szlMillimeters;
  uint32_t cbPixelFormat;
  uint32_t offPixelFormat;
  uint32_t bOpenGL;
  SIZE szlMicrometers;
};
static_assert(sizeof(ENHMETAHEADER) == 108, "ENHMETAHEADER layout");

struct ENHMETARECORD {
  uint32_t iType;
  uint32_t nSize;
  uint32_t dParm[1];
};

struct HANDLETABLE {
  HGDIOBJ objectHandle[1];
};

using ENHMFENUMPROC = int (*)(HDC dc, HANDLETABLE *table, const ENHMETARECORD *record, int handles, intptr_t data);

constexpr uint32_t EMR_HEADER = 1, EMR_EOF = 14, EMR_DELETEOBJECT = 40, EMR_GDICOMMENT = 70;
constexpr uint32_t ENHMETA_SIGNATURE = 0x464D4520;

HENHMETAFILE GetEnhMetaFileA(const char *fileName);
HENHMETAFILE SetEnhMetaFileBits(uint32_t size, const uint8_t *bytes);
// A Windows metafile (from its 18-byte header on) as an enhanced metafile.
// The reference device and picture description are not used (null).
HENHMETAFILE SetWinMetaFileBits(uint32_t size, const uint8_t *bytes, HDC reference, const void *picture);
// Copies at most `size` bytes of the header; with null `header` the header's size.
uint32_t GetEnhMetaFileHeader(HENHMETAFILE metafile, uint32_t size, ENHMETAHEADER *header);
int DeleteEnhMetaFile(HENHMETAFILE metafile);
// Calls `proc` for every record in order until it answers 0. With a
// device context the records are set up to play into `rect` (logical
// units of the context); the context's state is restored afterwards and
// objects the records left behind are deleted. Nonzero when every call
// answered nonzero.
int EnumEnhMetaFile(HDC dc, HENHMETAFILE metafile, ENHMFENUMPROC proc, intptr_t data, const RECT *rect);
int PlayEnhMetaFileRecord(HDC dc, HANDLETABLE *table, const ENHMETARECORD *record, unsigned handles);
int PlayEnhMetaFile(HDC dc, HENHMETAFILE metafile, const RECT *rect);

}  // namespace win

namespace tiv_metafile {

// What playing a metafile left undrawn or drew differently.
struct PlaybackReport {
  std::map<uint32_t, uint32_t> skippedByType;  // unknown, unsupported or malformed records
  uint32_t emfPlusRecords = 0;                 // EMF+ comments (drawn from the GDI records)
  uint32_t openGlRecords = 0;
  std::vector<std::pair<std::string, std::string>> fontSubstitutions;  // requested, drawn with
  bool Empty() const { return skippedByType.empty() && !emfPlusRecords && !openGlRecords && fontSubstitutions.empty(); }
};

// The report of the metafile's playbacks so far (merged); false for a bad handle.
bool GetPlaybackReport(win::HENHMETAFILE metafile, PlaybackReport *report);
// Readable lines of a report ("EMF+ records not drawn: 214; drawn from the
// GDI fallback", "font Wingdings replaced by DejaVu Sans", ...).
std::vector<std::string> DescribeReport(const PlaybackReport &report);
// Name of a record type ("EMR_MASKBLT"), or its number.
std::string RecordName(uint32_t type);

// The placeable header of a Windows metafile (all zero when there is none).
struct PlaceableHeader {
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  uint16_t unitsPerInch = 0;
};
// A Windows metafile file (with or without the placeable header; the
// standard header of type 1 or 2) as an enhanced metafile; 0 for anything
// else, a short file, or no memory.
win::HENHMETAFILE ReadWindowsMetafile(const char *fileName, PlaceableHeader *placeable);
// An enhanced metafile file, else a Windows one converted.
win::HENHMETAFILE OpenMetafileFile(const char *fileName, PlaceableHeader *placeable);

// Live metafile handles (for leak checks in tests).
long LiveMetafiles();

}  // namespace tiv_metafile
