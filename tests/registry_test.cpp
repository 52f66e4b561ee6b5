// Platform layer: the one registry value, module loading with flags and the
// memory figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/memstatus.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "support/testing.h"

namespace {

using tt::ScopedEnv;

constexpr char kKey[] = "Software\\Microsoft\\Windows\\CurrentVersion";

// Reads "CommonFilesDir" the way the raw-camera loader does.
std::string QueryCommonFiles(win::LONG *status = nullptr) {
  // Zero doubles as the no-key value. The value is queried only after a successful open, so a
  // failed open yields an empty string, with the open's error in rc.
  win::HKEY key = 0;
  win::LONG rc = win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, kKey, 0, win::KEY_QUERY_VALUE, &key);
  std::string value;
  if (rc == win::ERROR_SUCCESS) {
    char buffer[260];
    // On input size is the buffer's capacity; on success it is the bytes stored with the
    // terminator, so "/opt/common files" (17 characters) must give 18.
    uint32_t size = sizeof buffer, type = 0;
    rc = win::RegQueryValueExA(key, "CommonFilesDir", nullptr, &type, reinterpret_cast<uint8_t *>(buffer), &size);
    if (rc == win::ERROR_SUCCESS) {
      EXPECT_EQ(type, win::REG_SZ);
      EXPECT_EQ(size, std::strlen(buffer) + 1);
      value = buffer;
    }
    // Closed whether or not the query succeeded, or the open-key count would stay raised. The
    // result is checked apart from rc, which keeps the query's status.
    EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
  }
  if (status) *status = rc;
  return value;
}

TEST(PlatformRegistry, CommonFilesDirFromOurSettingElseInstallFolder) {
  // Taken before the first open, so the final comparison covers every query in this test.
  const long keys = tiv_platform::OpenRegistryKeys();
  {
    // The inner block ends the override before the installed folder is read below.
    ScopedEnv env("TIV_COMMON_FILES_DIR", "/opt/common files");
    EXPECT_EQ(QueryCommonFiles(), "/opt/common files");
  }
  // Unset, empty or relative: the folder chosen when the library was built.
  const std::string installed = QueryCommonFiles();
  EXPECT_FALSE(installed.empty());
  EXPECT_EQ(installed[0], '/');
  EXPECT_NE(installed.find("/tiv"), std::string::npos) << installed;
  // The cast gives the braced list a single element type; a bare nullptr beside string literals
  // would not deduce.
  for (const char *v : {static_cast<const char *>(nullptr), "", "relative/dir", "./x"}) {
    ScopedEnv env("TIV_COMMON_FILES_DIR", v);
    EXPECT_EQ(QueryCommonFiles(), installed) << (v ? v : "(unset)");
  }
  EXPECT_EQ(tiv_platform::OpenRegistryKeys(), keys);
}

TEST(PlatformRegistry, AnswersOnlyTheOneKeyAndValue) {
  ScopedEnv env("TIV_COMMON_FILES_DIR", "/c");
  // Nonzero at first, so the zero expected after the first refused open has to be written by the
  // call.
  win::HKEY key = 1;
  struct Case {
    win::HKEY root;
    const char *subKey;
  } refused[] = {
      {0x80000001u, kKey},  // HKEY_CURRENT_USER
      {win::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows"},
      {win::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {win::HKEY_LOCAL_MACHINE, nullptr},
  };
  // Wrong root, parent key, child key and null path: a partial match of the path must not be
  // enough.
  for (const Case &c : refused) {
    EXPECT_EQ(win::RegOpenKeyExA(c.root, c.subKey, 0, win::KEY_READ, &key), win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, 0u);
  }
  // Write access is not granted; registry names ignore letter case.
  EXPECT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, kKey, 0, 0xF003F /* all access */, &key),
            win::ERROR_INVALID_PARAMETER);
  ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "software\\MICROSOFT\\windows\\currentversion", 0,
                               win::KEY_READ, &key),
            win::ERROR_SUCCESS);
  uint8_t data[8];
  uint32_t size = sizeof data, type = 0;
  EXPECT_EQ(win::RegQueryValueExA(key, "ProgramFilesDir", nullptr, &type, data, &size), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::RegQueryValueExA(key, "commonfilesdir", nullptr, &type, data, &size), win::ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char *>(data), "/c");
  // Size query, and a buffer one byte short.
  size = 0;
  EXPECT_EQ(win::RegQueryValueExA(key, "CommonFilesDir", nullptr, nullptr, nullptr, &size), win::ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  // Two bytes hold "/c" but not its terminator. The fill replaces the "/c" left by the earlier
  // query, so a surviving 'x' shows that nothing was copied, while size still reports the 3 bytes
  // needed.
  size = 2;
  std::memset(data, 'x', sizeof data);
  EXPECT_EQ(win::RegQueryValueExA(key, "CommonFilesDir", nullptr, nullptr, data, &size), win::ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[0], 'x');
  EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
  // The variable still holds the closed handle's number, which both calls must now reject.
  EXPECT_EQ(win::RegCloseKey(key), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::RegQueryValueExA(key, "CommonFilesDir", nullptr, nullptr, data, &size), win::ERROR_INVALID_HANDLE);
}

TEST(PlatformModules, LoadLibraryExWithAlteredSearchPath) {
  const std::string path = std::string(TIV_COMPONENT_DIR) + "/Res_Dll.dll";
  const long before = tiv_platform::LoadedModuleCount();
  uint32_t h = win::LoadLibraryExA(path.c_str(), 0, win::LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_GE(h, 32u);
  EXPECT_NE(win::GetProcAddress(h, "TivResString"), nullptr);
  EXPECT_EQ(win::FreeLibrary(h), 1);
  // This path has just loaded, so the refusals here and on the next line come from the flag and
  // the nonzero reserved argument, not from the file.
  EXPECT_EQ(win::LoadLibraryExA(path.c_str(), 0, 0x10 /* ignore code authorisation */), 0u);
  EXPECT_EQ(win::LoadLibraryExA(path.c_str(), 5, 0), 0u);
  EXPECT_EQ(win::LoadLibraryExA((path + ".missing").c_str(), 0, win::LOAD_WITH_ALTERED_SEARCH_PATH), 0u);
  EXPECT_EQ(tiv_platform::LoadedModuleCount(), before);
}

TEST(PlatformMemory, GlobalMemoryStatusReportsPhysicalMemory) {
  win::MEMORYSTATUS ms;
  // A field the call leaves unwritten keeps the 0xAB pattern; as a memory load that is far above
  // 100.
  std::memset(&ms, 0xAB, sizeof ms);
  win::GlobalMemoryStatus(&ms);
  EXPECT_EQ(ms.dwLength, sizeof ms);
  EXPECT_GT(ms.dwTotalPhys, 0u);
  EXPECT_LE(ms.dwAvailPhys, ms.dwTotalPhys);
  EXPECT_LE(ms.dwMemoryLoad, 100u);
}

}  // namespace
