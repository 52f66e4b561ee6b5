// POSIX back end of the file search.
#include "platform/findfile.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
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

std::vector<Search> g_searches;
long g_open = 0;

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

Search *Find(uint32_t h) {
  if (h <= kBase || h - kBase > g_searches.size()) return nullptr;
  Search &s = g_searches[h - kBase - 1];
  return s.used ? &s : nullptr;
}

}  // namespace

uint32_t FindFirstFileA(const char *name, WIN32_FIND_DATAA *data) {
  if (!name || !*name) return INVALID_HANDLE_VALUE;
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

  size_t slot = 0;
  while (slot < g_searches.size() && g_searches[slot].used) ++slot;
  if (slot == g_searches.size()) {
    if (slot >= 0x00FFFFFFu) return INVALID_HANDLE_VALUE;
    g_searches.emplace_back();
  }
  Search &s = g_searches[slot];
  s.used = true;
  s.matches = std::move(matches);
  s.next = first + 1;
  ++g_open;
  return kBase + static_cast<uint32_t>(slot) + 1;
}

int FindNextFileA(uint32_t h, WIN32_FIND_DATAA *data) {
  Search *s = Find(h);
  if (!s) return 0;
  while (s->next < s->matches.size())
    if (Fill(s->matches[s->next++], data)) return 1;
  return 0;
}

int FindClose(uint32_t h) {
  Search *s = Find(h);
  if (!s) return 0;
  s->used = false;
  s->matches.clear();
  --g_open;
  return 1;
}

}  // namespace win

namespace tiv_platform {

bool FileExists(const char *name) {
  uint32_t h = win::FindFirstFileA(name, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  win::FindClose(h);
  return true;
}

long OpenSearchCount() { return win::g_open; }

}  // namespace tiv_platform
