// The old integer file functions of the platform layer (OpenFile, _lopen,
// _lread, _llseek, _lclose), used by the readers of older layered files and
// of Photo CD files.
//
// A handle is a small non-negative integer (on this platform the file
// descriptor itself, so a component handed the handle can read it too);
// HFILE_ERROR marks a failure. Positions are 32-bit, as on the host.
#pragma once
#include <cstdint>

namespace win {

using HFILE = int;
constexpr HFILE HFILE_ERROR = -1;

// Access modes of _lopen and OpenFile.
constexpr uint32_t OF_READ = 0x0000;
constexpr uint32_t OF_WRITE = 0x0001;
constexpr uint32_t OF_READWRITE = 0x0002;
// OpenFile only: create or truncate the file; just test that it opens.
constexpr uint32_t OF_CREATE = 0x1000;
constexpr uint32_t OF_EXIST = 0x4000;

// Origins of _llseek.
constexpr int FILE_BEGIN = 0;
constexpr int FILE_CURRENT = 1;
constexpr int FILE_END = 2;

constexpr int OFS_MAXPATHNAME = 128;

struct OFSTRUCT {
  uint8_t cBytes;      // size of the record
  uint8_t fFixedDisk;  // 1: the file is on a fixed disk
  uint16_t nErrCode;   // the system's error number when the open failed
  uint16_t Reserved1;
  uint16_t Reserved2;
  char szPathName[OFS_MAXPATHNAME];  // the name as given, cut to fit
};

// Opens (or with OF_CREATE creates) a file; with OF_EXIST the file is closed
// again at once and a non-negative value returned when it opened. reOpen may
// be null. HFILE_ERROR on failure.
HFILE OpenFile(const char *name, OFSTRUCT *reOpen, uint32_t style);
// Opens an existing file for OF_READ, OF_WRITE or OF_READWRITE.
HFILE _lopen(const char *name, int mode);
// Reads up to bytes bytes; the count read (less only at the end of the
// file), or HFILE_ERROR as an unsigned value (0xFFFFFFFF) on failure.
uint32_t _lread(HFILE file, void *buffer, uint32_t bytes);
// The new position from the start, or HFILE_ERROR (also for positions
// outside 0 ... 2^31 - 1).
int32_t _llseek(HFILE file, int32_t offset, int origin);
// 0, or HFILE_ERROR when the handle was not open.
HFILE _lclose(HFILE file);

}  // namespace win

namespace tiv_platform {
// Handles opened by OpenFile/_lopen and not yet closed (for leak checks).
long OpenOldFileCount();
}  // namespace tiv_platform
