// POSIX back end of the file search.
#include "platform/findfile.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace win {
namespace {

struct Match {
  std::string name;  // name part
  std::string path;  // for stat
};

struct Search {
  bool used = false;
  std::vector<Match> matches;
  size_t next = 0;
};

// Searches are made and examined outside the lock; the table only records
// which handles are open. Each search sits in its own block, so growing the
// table never moves one that another thread is reading.
std::vector<Search *> g_searches;
long g_open = 0;
std::mutex g_mutex;

// Search handles: small values with the top bit clear, never 0 and never
// INVALID_HANDLE_VALUE.
constexpr uint32_t kBase = 0x00F00000u;

bool Fill(const Match &m, WIN32_FIND_DATAA *data) {
  struct stat st;
  if (::stat(m.path.c_str(), &st) != 0) return false;
  if (!data) return true;
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  data->nFileSizeLow = static_cast<uint32_t>(size);
  size_t n = std::min(m.name.size(), static_cast<size_t>(MAX_PATH - 1));
  std::memcpy(data->cFileName, m.name.data(), n);
  data->cFileName[n] = '\0';
  return true;
}

// Under the lock.
Search *Find(uint32_t h) {
  if (h <= kBase || h - kBase > g_searches.size()) return nullptr;
  Search *s = g_searches[h - kBase - 1];
  return s && s->used ? s : nullptr;
}

bool HasWildcards(const char *name) {
  const char *last = std::strrchr(name, '/');
  return std::strpbrk(last ? last + 1 : name, "*?") != nullptr;
}

}  // namespace

static uint32_t FindFirst(const char *name, WIN32_FIND_DATAA *data) {
  std::string full = name;
  size_t slash = full.rfind('/');
  std::string folder = slash == std::string::npos ? "." : full.substr(0, slash == 0 ? 1 : slash);
  std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
  if (last.empty()) return INVALID_HANDLE_VALUE;

  std::vector<Match> matches;
  if (last.find_first_of("*?") == std::string::npos) {
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) matches.push_back({last, full});
  } else if (DIR *dir = ::opendir(folder.c_str())) {
    std::string prefix = slash == std::string::npos ? "" : full.substr(0, slash + 1);
    while (dirent *e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      if (::fnmatch(last.c_str(), e->d_name, FNM_CASEFOLD) == 0)
        matches.push_back({e->d_name, prefix + e->d_name});
    }
    ::closedir(dir);
    std::sort(matches.begin(), matches.end(), [](const Match &a, const Match &b) { return a.name < b.name; });
  }
  // The first entry that can still be examined is the first match.
  size_t first = 0;
  while (first < matches.size() && !Fill(matches[first], data)) ++first;
  if (first == matches.size()) return INVALID_HANDLE_VALUE;

  Search *search = new (std::nothrow) Search;
  if (!search) return INVALID_HANDLE_VALUE;
  search->used = true;
  search->matches = std::move(matches);
  search->next = first + 1;
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t slot = 0;
  while (slot < g_searches.size() && g_searches[slot]) ++slot;
  if (slot == g_searches.size()) {
    if (slot >= 0x00FFFFFFu) {
      delete search;
      return INVALID_HANDLE_VALUE;
    }
    try {
      g_searches.push_back(nullptr);
    } catch (const std::bad_alloc &) {
      delete search;
      return INVALID_HANDLE_VALUE;
    }
  }
  g_searches[slot] = search;
  ++g_open;
  return kBase + static_cast<uint32_t>(slot) + 1;
}

// Out of memory, a search finds nothing rather than throwing.
uint32_t FindFirstFileA(const char *name, WIN32_FIND_DATAA *data) {
  if (!name || !*name) return INVALID_HANDLE_VALUE;
  try {
    return FindFirst(name, data);
  } catch (const std::bad_alloc &) {
    return INVALID_HANDLE_VALUE;
  }
}

int FindNextFileA(uint32_t h, WIN32_FIND_DATAA *data) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Search *s = Find(h);
  if (!s) return 0;
  while (s->next < s->matches.size())
    if (Fill(s->matches[s->next++], data)) return 1;
  return 0;
}

int FindClose(uint32_t h) {
  Search *s;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    s = Find(h);
    if (!s) return 0;
    g_searches[h - kBase - 1] = nullptr;
    --g_open;
  }
  delete s;
  return 1;
}

}  // namespace win

namespace tiv_platform {

bool FileExists(const char *name) {
  if (!name || !*name) return false;
  // A plain name is one stat: nothing to allocate, nothing to record.
  if (!win::HasWildcards(name)) {
    const size_t n = std::strlen(name);
    if (name[n - 1] == '/') return false;
    struct stat st;
    return ::stat(name, &st) == 0;
  }
  uint32_t h = win::FindFirstFileA(name, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  win::FindClose(h);
  return true;
}

long OpenSearchCount() {
  std::lock_guard<std::mutex> lock(win::g_mutex);
  return win::g_open;
}

}  // namespace tiv_platform
