// POSIX back end of the registry services: one key, one value.
#include "platform/registry.h"

#include <strings.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/modules.h"

#ifndef TIV_COMMON_FILES_DEFAULT
#define TIV_COMMON_FILES_DEFAULT ""
#endif

namespace {

// The only key this back end knows; its handle is a fixed value, and opening
// it counts a reference so that unbalanced closes show up in tests.
constexpr win::HKEY kCurrentVersionKey = 0x7E570001u;
constexpr char kCurrentVersionPath[] = "Software\\Microsoft\\Windows\\CurrentVersion";
constexpr char kCommonFilesValue[] = "CommonFilesDir";

std::atomic<long> g_openKeys{0};

bool IsFolder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The setting of our own, used only when it names an absolute folder, so a
// relative value can never make the library load code from the current
// directory. Else the component folder beside the library when there is one
// (the build tree, a moved install), else where the build installs them.
std::string CommonFilesDir() {
  const char *env = std::getenv("TIV_COMMON_FILES_DIR");
  if (env && env[0] == '/') return env;
  const std::string library = tiv_platform::LibraryFolder();
  if (!library.empty() && library[0] == '/') {
    const std::string beside = library + "/" + tiv_platform::kComponentFolder;
    if (IsFolder(beside)) return beside;
  }
  return TIV_COMMON_FILES_DEFAULT;
}

}  // namespace

namespace tiv_platform {
std::string CommonFilesFolder() { return CommonFilesDir(); }
long OpenRegistryKeys() { return g_openKeys.load(); }
}  // namespace tiv_platform

namespace win {

LONG RegOpenKeyExA(HKEY key, const char *subKey, uint32_t options, uint32_t access, HKEY *result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = 0;
  if (key != HKEY_LOCAL_MACHINE || !subKey) return ERROR_FILE_NOT_FOUND;
  if (::strcasecmp(subKey, kCurrentVersionPath) != 0) return ERROR_FILE_NOT_FOUND;
  if (options != 0 || (access & ~KEY_READ) != 0) return ERROR_INVALID_PARAMETER;
  g_openKeys.fetch_add(1);
  *result = kCurrentVersionKey;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char *valueName, uint32_t *reserved, uint32_t *type, uint8_t *data,
                      uint32_t *dataSize) {
  if (key != kCurrentVersionKey || g_openKeys.load() <= 0) return ERROR_INVALID_HANDLE;
  if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  if (!valueName || ::strcasecmp(valueName, kCommonFilesValue) != 0) return ERROR_FILE_NOT_FOUND;
  const std::string folder = CommonFilesDir();
  const char *value = folder.c_str();
  if (!value[0]) return ERROR_FILE_NOT_FOUND;
  const size_t needed = folder.size() + 1;
  if (needed > 0xFFFFFFFFu) return ERROR_MORE_DATA;
  if (type) *type = REG_SZ;
  if (!dataSize) return ERROR_SUCCESS;
  if (!data) {
    *dataSize = static_cast<uint32_t>(needed);
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    *dataSize = static_cast<uint32_t>(needed);
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, value, needed);
  *dataSize = static_cast<uint32_t>(needed);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key != kCurrentVersionKey) return ERROR_INVALID_HANDLE;
  long open = g_openKeys.load();
  while (open > 0 && !g_openKeys.compare_exchange_weak(open, open - 1)) {
  }
  return open > 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace win
