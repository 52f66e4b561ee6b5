// Run-time modules: loading components by name, looking up their functions,
// and reading strings and dialog templates from a resource module.
//
// Module names are the host's ("Res_Dll.dll"); one rule maps them to files
// here: a trailing ".dll" in any letter case is dropped and ".so" added. A
// bare name is looked for in each folder of $TIV_MODULE_PATH (colon
// separated), then in the components' folder beside the library
// (kComponentFolder: lib/tiv/ installed, build/tiv/ in the build tree), then
// beside the library itself, then by the system's search;
// inside those folders the file name is matched without regard to letter
// case, as on the host's file system. A name with a path separator is used
// as it stands (after the mapping).
#pragma once
#include <cstdint>
#include <string>

#include "platform/dialog_template.h"

namespace win {

// Module handle, or 0 when the module cannot be loaded. Loading the same
// file again gives the same handle and counts a reference. Safe to call from
// several threads at once.
uint32_t LoadLibraryA(const char *name);
// Function or data of the module by name; nullptr when missing.
void *GetProcAddress(uint32_t module, const char *name);
// LoadLibraryA with flags: 0, or LOAD_WITH_ALTERED_SEARCH_PATH, which for
// a name with a path makes the module's own folder the first place its
// dependencies are found (our components carry that folder as their run
// path). The file argument must be 0; other flags fail.
constexpr uint32_t LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
uint32_t LoadLibraryExA(const char *name, intptr_t file, uint32_t flags);
// Drops one reference; nonzero on success, 0 for an unknown handle.
int FreeLibrary(uint32_t module);

// Copies string `id` of a resource module into buffer (at most size - 1
// characters, always NUL-terminated when size > 0) and returns the number of
// characters copied. A missing module, entry or string gives 0 with an empty
// buffer.
int LoadStringA(uint32_t module, unsigned id, char *buffer, int size);

// Dialog template `id` of a resource module (stands for FindResource /
// LoadResource / LockResource of a dialog); nullptr when missing or of
// another format version. Valid while the module stays loaded.
const TivDialogTemplate *LoadDialogTemplate(uint32_t module, unsigned id);

}  // namespace win

namespace tiv_platform {
// The components' folder, searched beside the library's own file.
inline constexpr const char *kComponentFolder = "tiv";
// The file name a module name maps to ("Res_Dll.dll" -> "Res_Dll.so").
std::string ModuleFileName(const char *name);
// Folder holding the library's own code (for the "beside the library" step).
std::string LibraryFolder();
// Live module references (for leak checks in tests).
long LoadedModuleCount();
}  // namespace tiv_platform
