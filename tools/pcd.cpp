// What `tiv info` tells of a Photo CD file: the resolutions the access
// library answers for it, asked of the library through its own six calls
// (the image library's interface has no call for them).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "../src/external/pcd_access.h"  // the component's interface only
#include "tool.h"

#ifndef TIV_TOOL_COMMON_FILES
#define TIV_TOOL_COMMON_FILES ""
#endif

namespace tivtool {

int g_pcdResolution = -1;

namespace {

// The access library where the image library finds it: each folder of
// $TIV_MODULE_PATH, then the component folder beside libtiv.so, then the
// install folder.
std::string ComponentPath() {
  const char *file = "/PCDLIB32.so";
  if (const char *env = std::getenv("TIV_MODULE_PATH")) {
    std::string list = env;
    size_t at = 0;
    while (at <= list.size()) {
      const size_t colon = list.find(':', at);
      const std::string dir = list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      if (!dir.empty() && ::access((dir + file).c_str(), R_OK) == 0) return dir + file;
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
  }
  Dl_info info;
  if (::dladdr(reinterpret_cast<void *>(&TivOpenFile), &info) != 0 && info.dli_fname) {
    std::string lib = info.dli_fname;
    const size_t slash = lib.rfind('/');
    if (slash != std::string::npos && IsDirectory(lib.substr(0, slash) + "/tiv"))
      return lib.substr(0, slash) + "/tiv" + file;
  }
  return std::string(TIV_TOOL_COMMON_FILES) + file;
}

// The tool's own global memory for the library's results: one block at a
// time is enough here.
void *g_block = nullptr;
uint32_t Alloc(uint32_t, uint32_t bytes) {
  if (g_block) return 0;
  g_block = std::malloc(bytes ? bytes : 1);
  return g_block ? 1 : 0;
}
uint32_t Free(uint32_t h) {
  if (h != 1 || !g_block) return h;
  std::free(g_block);
  g_block = nullptr;
  return 0;
}
void *Lock(uint32_t h) { return h == 1 ? g_block : nullptr; }
int Unlock(uint32_t) { return 0; }

}  // namespace

bool AskPhotoCd(const std::string &path, PhotoCdFacts &out) {
  out = PhotoCdFacts();
  void *dl = ::dlopen(ComponentPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    out.error = "the Photo CD access library is not installed";
    return false;
  }
  auto use = reinterpret_cast<pcd::UseGlobalMemoryFn>(::dlsym(dl, "PCDuseGlobalMemory"));
  auto open = reinterpret_cast<pcd::RefOpenFn>(::dlsym(dl, "PCDrefOpen"));
  auto setFormat = reinterpret_cast<pcd::SetFormatFn>(::dlsym(dl, "PCDsetFormat"));
  auto setResolution = reinterpret_cast<pcd::SetResolutionFn>(::dlsym(dl, "PCDsetResolution"));
  auto load = reinterpret_cast<pcd::LoadImageFn>(::dlsym(dl, "PCDloadImage"));
  auto close = reinterpret_cast<pcd::RefCloseFn>(::dlsym(dl, "PCDrefClose"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t ref = 0;
  if (!use || !open || !setFormat || !setResolution || !load || !close) {
    out.error = "the Photo CD access library lacks a function";
  } else if (fd < 0 || open(static_cast<uint32_t>(fd), &ref) != pcd::kOk) {
    out.error = "not an image pac the access library reads";
  } else {
    const pcd::GlobalMemory memory = {Alloc, Free, Lock, Unlock};
    use(&memory);
    setFormat(ref, pcd::kFormatGrey8);  // the smaller result; the size is the same
    for (int r = pcd::kResBase16; r <= pcd::kRes16Base; ++r) {
      uint32_t h = 0;
      PhotoCdFacts::Level level{0, 0};
      if (setResolution(ref, r) == pcd::kOk && load(ref, 0, &h) == pcd::kOk && h) {
        int32_t wh[2];
        std::memcpy(wh, static_cast<const uint8_t *>(Lock(h)) + 4, sizeof wh);
        level = {wh[0], wh[1]};
        Free(h);
      }
      out.levels.push_back(level);
    }
    close(ref);
  }
  if (fd >= 0) ::close(fd);
  ::dlclose(dl);
  return out.error.empty();
}

}  // namespace tivtool
