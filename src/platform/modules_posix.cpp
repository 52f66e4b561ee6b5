// POSIX back end of the module services, on dlopen.
#include "platform/modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Loads shared objects with dlopen and hands them out as 32-bit handles computed from slot numbers
// in a table. A load maps the name to a file, searches the folders in order without holding the
// mutex, then registers the dlopen result under it. Registering the same object again reuses its
// slot and counts a reference, and each free gives back one dlopen reference. The string and
// dialog readers go through GetProcAddress, so the mutex is already released when they call into
// the module.
struct Module {
  void *dl = nullptr;
  long refs = 0;
};

// Handles look like module base addresses: far above 32 (callers of the
// host treat values below 32 as errors) and never 0.
constexpr uint32_t kHandleBase = 0x10000000u;
// Slot 0 becomes handle 0x10010000 and slot 1 becomes 0x10020000.
constexpr uint32_t kHandleStep = 0x00010000u;

// A slot with refs 0 is free for reuse. Entries are never erased, because a live handle encodes
// its index.
std::vector<Module> g_modules;
// Guards g_modules: loads and frees may come from several threads.
std::mutex g_modulesMutex;

// Call under g_modulesMutex and drop the pointer before releasing it: a later push_back may move
// the elements.
Module *FindModule(uint32_t handle) {
  if (handle < kHandleBase + kHandleStep || (handle - kHandleBase) % kHandleStep != 0) return nullptr;
  size_t slot = (handle - kHandleBase) / kHandleStep - 1;
  if (slot >= g_modules.size() || g_modules[slot].refs == 0) return nullptr;
  return &g_modules[slot];
}

bool IsRegularFile(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file in folder whose name equals file, ignoring letter case; the
// exact spelling is preferred.
std::string FindInFolder(const std::string &folder, const std::string &file) {
  // An empty folder would otherwise turn into a path in the root directory.
  if (folder.empty()) return {};
  std::string exact = folder + "/" + file;
  if (IsRegularFile(exact)) return exact;
  DIR *dir = ::opendir(folder.c_str());
  if (!dir) return {};
  std::string found;
  while (dirent *e = ::readdir(dir)) {
    if (::strcasecmp(e->d_name, file.c_str()) == 0) {
      std::string candidate = folder + "/" + e->d_name;
      if (IsRegularFile(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

// RTLD_NOW makes unresolved symbols fail the load here instead of at a later call; RTLD_LOCAL
// keeps modules that export the same entry names from resolving to each other.
void *OpenFile(const std::string &path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

// Call under g_modulesMutex. Takes over the caller's dlopen reference and closes it when no slot
// can be had. Comparing dl pointers is enough, since dlopen returns the same one for an object
// that is already loaded.
uint32_t Register(void *dl) {
  for (size_t i = 0; i < g_modules.size(); ++i) {
    if (g_modules[i].refs > 0 && g_modules[i].dl == dl) {
      // dlopen counted the extra reference too; FreeLibrary undoes both.
      ++g_modules[i].refs;
      return kHandleBase + static_cast<uint32_t>(i + 1) * kHandleStep;
    }
  }
  size_t slot = 0;
  while (slot < g_modules.size() && g_modules[slot].refs > 0) ++slot;
  if (slot == g_modules.size()) {
    // Keeps the handle from wrapping past 32 bits: the limit works out to 0xEFFE, so the last
    // slot, 0xEFFD, has handle 0xFFFE0000.
    if (slot >= (0xFFFFFFFFu - kHandleBase) / kHandleStep - 1) {
      ::dlclose(dl);
      return 0;
    }
    try {
      g_modules.push_back({});
    } catch (const std::bad_alloc &) {
      ::dlclose(dl);
      return 0;
    }
  }
  g_modules[slot].dl = dl;
  g_modules[slot].refs = 1;
  return kHandleBase + static_cast<uint32_t>(slot + 1) * kHandleStep;
}

}  // namespace

namespace tiv_platform {

// A name already ending in ".so" stays as it is, and one without either ending just gains it:
// "res" gives "res.so".
std::string ModuleFileName(const char *name) {
  std::string file = name ? name : "";
  size_t n = file.size();
  if (n >= 3 && ::strcasecmp(file.c_str() + n - 3, ".so") == 0) return file;
  if (n >= 4 && ::strcasecmp(file.c_str() + n - 4, ".dll") == 0) file.resize(n - 4);
  return file + ".so";
}

std::string LibraryFolder() {
  Dl_info info;
  // The address of a function defined here leads dladdr to the file this code was loaded from.
  if (::dladdr(reinterpret_cast<void *>(&win::LoadLibraryA), &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

long LoadedModuleCount() {
  std::lock_guard<std::mutex> lock(g_modulesMutex);
  long n = 0;
  for (const Module &m : g_modules) n += m.refs;
  return n;
}

}  // namespace tiv_platform

namespace win {

namespace {

void *OpenModule(const char *name) {
  std::string file = tiv_platform::ModuleFileName(name);
  void *dl = nullptr;
  if (file.find('/') != std::string::npos) {
    dl = OpenFile(file);
  } else {
    if (const char *paths = std::getenv("TIV_MODULE_PATH")) {
      std::string list = paths;
      size_t start = 0;
      while (!dl && start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string path = FindInFolder(list.substr(start, end - start), file);
        // A file that is found but fails to open does not end the search; the next folder is
        // tried.
        if (!path.empty()) dl = OpenFile(path);
        start = end + 1;
      }
    }
    // Components live in a folder of their own beside the library (lib/tiv/
    // installed, the same in the build tree); the library's folder itself is
    // still searched after it.
    const std::string libraryFolder = tiv_platform::LibraryFolder();
    if (!dl && !libraryFolder.empty()) {
      std::string path = FindInFolder(libraryFolder + "/" + tiv_platform::kComponentFolder, file);
      if (!path.empty()) dl = OpenFile(path);
    }
    if (!dl) {
      std::string path = FindInFolder(libraryFolder, file);
      if (!path.empty()) dl = OpenFile(path);
    }
    // Without a slash in the name, dlopen runs the system's own search.
    if (!dl) dl = OpenFile(file);
  }
  return dl;
}

}  // namespace

// Out of memory, a module is simply not loaded.
uint32_t LoadLibraryA(const char *name) {
  if (!name || !*name) return 0;
  void *dl;
  try {
    dl = OpenModule(name);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  if (!dl) return 0;
  // Locked only after dlopen, which runs the module's initialisers: one that loads another module
  // would deadlock on this non-recursive mutex.
  std::lock_guard<std::mutex> lock(g_modulesMutex);
  return Register(dl);
}

uint32_t LoadLibraryExA(const char *name, intptr_t file, uint32_t flags) {
  if (file != 0 || (flags & ~LOAD_WITH_ALTERED_SEARCH_PATH) != 0) return 0;
  return LoadLibraryA(name);
}

void *GetProcAddress(uint32_t module, const char *name) {
  std::lock_guard<std::mutex> lock(g_modulesMutex);
  Module *m = FindModule(module);
  if (!m || !name) return nullptr;
  return ::dlsym(m->dl, name);
}

int FreeLibrary(uint32_t module) {
  std::lock_guard<std::mutex> lock(g_modulesMutex);
  Module *m = FindModule(module);
  if (!m) return 0;
  ::dlclose(m->dl);
  if (--m->refs == 0) m->dl = nullptr;
  return 1;
}

int LoadStringA(uint32_t module, unsigned id, char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  auto entry = reinterpret_cast<TivResStringFunc>(GetProcAddress(module, TIV_RES_STRING_ENTRY));
  if (!entry) return 0;
  const char *text = entry(id);
  if (!text) return 0;
  size_t n = std::strlen(text);
  // With size 5, "Cancel" is cut to "Canc" and 4 is returned.
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

const TivDialogTemplate *LoadDialogTemplate(uint32_t module, unsigned id) {
  auto version = reinterpret_cast<TivResVersionFunc>(GetProcAddress(module, TIV_RES_VERSION_ENTRY));
  // Checked before the dialog entry is called, so a template of another layout is never read.
  if (!version || version() != TIV_RES_FORMAT_VERSION) return nullptr;
  auto entry = reinterpret_cast<TivResDialogFunc>(GetProcAddress(module, TIV_RES_DIALOG_ENTRY));
  if (!entry) return nullptr;
  const TivDialogTemplate *t = entry(id);
  if (!t || t->version != TIV_RES_FORMAT_VERSION || (t->itemCount > 0 && !t->items)) return nullptr;
  return t;
}

}  // namespace win
