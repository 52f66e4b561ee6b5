// The file search of the platform layer, used to ask whether a file exists.
//
// A name without wildcards is looked up as it stands (letter case counts, as
// it will for the open that follows). "*" and "?" in the last component
// match names in that folder without regard to case, as on the host.
#pragma once
#include <cstdint>

namespace win {

constexpr uint32_t INVALID_HANDLE_VALUE = 0xFFFFFFFFu;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr int MAX_PATH = 260;

struct WIN32_FIND_DATAA {
  uint32_t dwFileAttributes;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  char cFileName[MAX_PATH];  // the name part only, cut to fit
};

// A search handle and the first match, or INVALID_HANDLE_VALUE when nothing
// matches (data is then left alone). data may be null.
uint32_t FindFirstFileA(const char *name, WIN32_FIND_DATAA *data);
// The next match; 0 when there is none.
int FindNextFileA(uint32_t search, WIN32_FIND_DATAA *data);
// Nonzero when the handle was a search.
int FindClose(uint32_t search);

}  // namespace win

namespace tiv_platform {
// True when FindFirstFileA finds the name (the search is closed at once).
bool FileExists(const char *name);
// Open searches (for leak checks in tests).
long OpenSearchCount();
}  // namespace tiv_platform
