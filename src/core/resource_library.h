// Access to the resource library from the image library: the two module
// names in the order they are tried, and a string lookup with a fallback.
// The library holds the module only for the operation that needs it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/modules.h"

namespace tiv {

constexpr const char *kResourceLibraryNames[] = {"Res_Dll.dll", "Res_TivDll.dll"};

// Module handle of the resource library, 0 when neither file loads. The
// caller frees it with win::FreeLibrary.
inline uint32_t LoadResourceLibrary() {
  for (const char *name : kResourceLibraryNames)
    if (uint32_t module = win::LoadLibraryA(name)) return module;
  return 0;
}

// Holds the resource library for one scope.
class ResourceLibrary {
 public:
  ResourceLibrary() : module_(LoadResourceLibrary()) {}
  ~ResourceLibrary() {
    if (module_) win::FreeLibrary(module_);
  }
  ResourceLibrary(const ResourceLibrary &) = delete;
  ResourceLibrary &operator=(const ResourceLibrary &) = delete;
  uint32_t get() const { return module_; }
  explicit operator bool() const { return module_ != 0; }

 private:
  uint32_t module_;
};

// String `id` cut to size - 1 characters (size as the caller's buffer would
// be), or the fallback when the library or the string is missing.
inline std::string ResourceString(unsigned id, int size, const char *fallback) {
  ResourceLibrary lib;
  if (lib && size > 0) {
    std::vector<char> buffer(static_cast<size_t>(size));
    if (win::LoadStringA(lib.get(), id, buffer.data(), size) > 0) return buffer.data();
  }
  return fallback ? fallback : "";
}

}  // namespace tiv
