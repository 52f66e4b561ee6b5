// What `tiv info` tells of a Nikon raw file beyond the decoded picture: the
// image the raw-camera browse library reports and the images the file
// stores, asked of the library through its own commands (the library's
// interface has no call for them).
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "../src/external/nef_blocks.h"  // the component's command blocks only
#include "tool.h"

#ifndef TIV_TOOL_COMMON_FILES
#define TIV_TOOL_COMMON_FILES ""
#endif

namespace tivtool {

namespace {

// The browse library where the image library finds it: below
// $TIV_COMMON_FILES_DIR (an absolute folder), else the component folder
// beside libtiv.so, else the install folder.
std::string ComponentPath() {
  const char *tail = "/Nikon/Library/NkBrowseLib3.so";
  const char *env = std::getenv("TIV_COMMON_FILES_DIR");
  if (env && env[0] == '/') return std::string(env) + tail;
  Dl_info info;
  if (::dladdr(reinterpret_cast<void *>(&TivOpenFile), &info) != 0 && info.dli_fname) {
    std::string lib = info.dli_fname;
    const size_t slash = lib.rfind('/');
    if (slash != std::string::npos && IsDirectory(lib.substr(0, slash) + "/tiv"))
      return lib.substr(0, slash) + "/tiv" + tail;
  }
  return std::string(TIV_TOOL_COMMON_FILES) + tail;
}

const char *ModelName(uint32_t model) {
  switch (model) {
    case nk::kModelGrey: return "grey";
    case nk::kModelRgb: return "RGB";
    case nk::kModelRgba: return "RGB + coverage";
    case nk::kModelCmyk4: return "four samples";
  }
  return "unknown model";
}

}  // namespace

bool AskRawFile(const std::string &path, RawFacts &out) {
  out = RawFacts();
  void *dl = ::dlopen(ComponentPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    out.error = "the raw-camera browse library is not installed";
    return false;
  }
  auto entry = reinterpret_cast<nk::EntryPoint>(::dlsym(dl, "Nkfl_Entry"));
  bool ok = false;
  nk::InitBlock init{};
  init.size = sizeof init;
  init.version = nk::kInterfaceVersion;
  if (!entry || entry(nk::kInitialise, &init) != 0) {
    out.error = "the raw-camera browse library does not start";
  } else {
    nk::OpenBlock open{};
    open.size = sizeof open;
    open.kind = nk::kSourceFileName;
    open.fileName = path.c_str();
    if (entry(nk::kOpen, &open) != 0) {
      out.error = "not a raw file the browse library reads";
    } else {
      nk::ImageInfoBlock info{};
      info.size = sizeof info;
      info.document = open.document;
      nk::CountBlock count{};
      count.size = sizeof count;
      count.document = open.document;
      if (entry(nk::kImageInfo, &info) == 0 && entry(nk::kCountStoredImages, &count) == 0) {
        out.width = info.width;
        out.height = info.height;
        out.bitsPerSample = info.bytesPerSample * 8;
        out.model = ModelName(info.colourModel);
        ok = true;
        for (uint32_t k = 1; k <= count.count && k <= 64; ++k) {
          nk::StoredInfoBlock s{};
          s.size = sizeof s;
          s.document = open.document;
          s.image = k;
          if (entry(nk::kStoredImageInfo, &s) != 0) {
            ok = false;
            break;
          }
          out.stored.push_back({s.width, s.height, s.bytesPerSample * 8, ModelName(s.colourModel)});
        }
      }
      if (!ok) out.error = "the browse library cannot describe the file";
      nk::CloseBlock close{};
      close.size = sizeof close;
      close.document = open.document;
      entry(nk::kClose, &close);
    }
    entry(nk::kTerminate, nullptr);
  }
  ::dlclose(dl);
  return ok;
}

}  // namespace tivtool
