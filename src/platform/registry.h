// Registry services of the platform layer.
//
// The library reads exactly one registry value: where the shared program
// files live (HKEY_LOCAL_MACHINE "Software\Microsoft\Windows\CurrentVersion",
// value "CommonFilesDir"), which is how it finds the raw-camera browse
// library. This back end answers that one key and value and nothing else:
// the value is $TIV_COMMON_FILES_DIR when that names an absolute folder,
// else the component folder beside the library ("tiv/" beside libtiv.so)
// when it exists, else the folder where the build installs our run-time
// components. Every other key or value is "not found".
#pragma once
#include <cstdint>
#include <string>

namespace win {

using HKEY = uint32_t;
using LONG = int32_t;

constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_READ = 0x20019;

constexpr uint32_t REG_SZ = 1;

// Opens a subkey for reading (only KEY_QUERY_VALUE / KEY_READ access is
// granted). The subkey name is compared without regard to letter case.
LONG RegOpenKeyExA(HKEY key, const char *subKey, uint32_t options, uint32_t access, HKEY *result);

// Reads a value of an open key. With data null only the size (including the
// NUL) is stored in *dataSize; when the buffer is too small, ERROR_MORE_DATA
// with the size needed. String values are always NUL-terminated.
LONG RegQueryValueExA(HKEY key, const char *valueName, uint32_t *reserved, uint32_t *type, uint8_t *data,
                      uint32_t *dataSize);

LONG RegCloseKey(HKEY key);

}  // namespace win

namespace tiv_platform {
// The folder the "CommonFilesDir" value names right now ("" when none).
std::string CommonFilesFolder();
// Keys opened and not yet closed (for leak checks in tests).
long OpenRegistryKeys();
}  // namespace tiv_platform
