// POSIX back end of the temporary-file, copy and delete services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/tempfiles.h"

namespace win {
namespace {

bool WriteAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the rest of in to out; false on any read or write error.
bool CopyData(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (!WriteAll(out, buf, static_cast<size_t>(r))) return false;
  }
}

std::string FolderOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

static uint32_t TempPath(uint32_t bufferLength, char *buffer) {
  const char *env = std::getenv("TMPDIR");
  std::string dir = (env && *env) ? env : "/tmp";
  if (dir.back() != '/') dir += '/';
  uint32_t needed = static_cast<uint32_t>(dir.size()) + 1;
  if (!buffer || bufferLength < needed) return needed;
  std::memcpy(buffer, dir.c_str(), needed);
  return needed - 1;
}

// Out of memory the call fails as any other failure would.
uint32_t GetTempPathA(uint32_t bufferLength, char *buffer) {
  try {
    return TempPath(bufferLength, buffer);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

static uint32_t TempFileName(const char *path, const char *prefix, uint32_t unique, char *tempFileName) {
  // A caller-chosen number would only name a file that looked free; refuse it.
  if (!path || !tempFileName || unique != 0) return 0;
  std::string name = *path ? path : ".";
  if (name.back() != '/') name += '/';
  for (int i = 0; i < 3 && prefix && prefix[i]; ++i) name += prefix[i];
  name += "XXXXXX.tmp";
  if (name.size() + 1 > MAX_PATH) return 0;
  int fd = ::mkstemps(name.data(), 4);  // created exclusively, mode 0600
  if (fd < 0) return 0;
  ::close(fd);
  std::memcpy(tempFileName, name.c_str(), name.size() + 1);
  uint32_t number = 0;
  for (size_t i = name.size() - 10; i < name.size() - 4; ++i) number = number * 31 + static_cast<unsigned char>(name[i]);
  return number ? number : 1;
}

// Out of memory the call fails as any other failure would.
uint32_t GetTempFileNameA(const char *path, const char *prefix, uint32_t unique, char *tempFileName) {
  try {
    return TempFileName(path, prefix, unique, tempFileName);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

HANDLE CreateFileA(const char *name, uint32_t access, uint32_t shareMode, void *security, uint32_t disposition,
                   uint32_t flags, HANDLE templateFile) {
  if (!name) return INVALID_HANDLE_VALUE;
  int mode = 0;
  bool rd = (access & GENERIC_READ) != 0, wr = (access & GENERIC_WRITE) != 0;
  mode = rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW:
      mode |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      mode |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    default:
      return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(name, mode | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd < 0 ? INVALID_HANDLE_VALUE : static_cast<HANDLE>(fd);
}

int CloseHandle(HANDLE handle) {
  if (handle < 0 || handle > INT_MAX) return 0;
  return ::close(static_cast<int>(handle)) == 0;
}

static int CopyFile(const char *existingName, const char *newName, int failIfExists) {
  if (!existingName || !newName || !*newName) return 0;
  struct stat old {};
  bool exists = ::stat(newName, &old) == 0;
  if (exists && failIfExists) return 0;
  if (exists && !S_ISREG(old.st_mode)) return 0;
  // Replace the file a link points at, not the link.
  std::string target = newName;
  if (exists) {
    char *real = ::realpath(newName, nullptr);
    if (!real) return 0;
    target = real;
    std::free(real);
  }
  int in = ::open(existingName, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  struct stat src {};
  if (::fstat(in, &src) != 0) {
    ::close(in);
    return 0;
  }
  std::string tmp = FolderOf(target) + "/.tivcopyXXXXXX";
  int out = ::mkstemp(tmp.data());
  if (out < 0) {
    ::close(in);
    return 0;
  }
  bool ok = CopyData(in, out);
  ::close(in);
  if (ok) {
    if (exists) {
      // Keep the replaced file's owner (where allowed) and permissions.
      (void)!::fchown(out, old.st_uid, old.st_gid);
      ok = ::fchmod(out, old.st_mode & 07777) == 0;
    } else {
      ok = ::fchmod(out, src.st_mode & 0777) == 0;
    }
  }
  ok = ok && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok ? 1 : 0;
}

// Out of memory the call fails as any other failure would.
int CopyFileA(const char *existingName, const char *newName, int failIfExists) {
  try {
    return CopyFile(existingName, newName, failIfExists);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

int DeleteFileA(const char *name) { return name && ::unlink(name) == 0 ? 1 : 0; }

}  // namespace win

namespace tiv_platform {
namespace {

bool CopyName(char *dst, size_t size, const char *src) {
  const size_t n = std::strlen(src);
  if (n + 1 > size) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

// The permission bits a new file gets from the process's file-creation
// mask. The mask is read, never set: setting it to look would change it for
// every other thread meanwhile.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE *f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned m;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = static_cast<mode_t>(m);
        break;
      }
    }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

bool OpenInPlace(const char *name, ReplacementFile &file) {
  file.inPlace = true;
  file.temporary[0] = '\0';
  file.stream = std::fopen(name, "wb");
  return file.stream != nullptr;
}

}  // namespace

bool BeginReplacement(const char *name, ReplacementFile &file) {
  file = ReplacementFile{};
  if (!name || !*name) return false;
  // The file a link names is the one to replace; a dangling link or a name
  // that cannot be resolved is written as it stands.
  struct stat st {};
  const bool exists = ::stat(name, &st) == 0;
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return OpenInPlace(name, file);
  char resolved[PATH_MAX];
  const char *target = name;
  struct stat lst {};
  if (exists && ::lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (!::realpath(name, resolved)) return OpenInPlace(name, file);
    target = resolved;
  }
  if (!CopyName(file.target, sizeof file.target, target)) return OpenInPlace(name, file);

  // The temporary file: "<folder>/.<name>.XXXXXX", created exclusively.
  const char *slash = std::strrchr(target, '/');
  const size_t folderLength = slash ? static_cast<size_t>(slash - target) + 1 : 0;
  const char *base = slash ? slash + 1 : target;
  const size_t baseLength = std::strlen(base);
  if (folderLength + 1 + baseLength + 8 > sizeof file.temporary) return OpenInPlace(name, file);
  char *t = file.temporary;
  std::memcpy(t, target, folderLength);
  t[folderLength] = '.';
  std::memcpy(t + folderLength + 1, base, baseLength);
  std::memcpy(t + folderLength + 1 + baseLength, ".XXXXXX", 8);
  const int fd = ::mkostemp(t, O_CLOEXEC);
  if (fd < 0) {
    // A folder that takes no new file: write the file itself if it may be.
    file.temporary[0] = '\0';
    if (exists && ::access(name, W_OK) == 0) return OpenInPlace(name, file);
    return false;
  }
  bool ok;
  if (exists) {
    // Keep the replaced file's owner (where allowed) and permission bits.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
    ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  } else {
    ok = ::fchmod(fd, NewFileMode()) == 0;
  }
  file.stream = ok ? ::fdopen(fd, "wb") : nullptr;
  if (!file.stream) {
    ::close(fd);
    ::unlink(file.temporary);
    file.temporary[0] = '\0';
    return false;
  }
  return true;
}

bool CommitReplacement(ReplacementFile &file) {
  if (!file.stream) return false;
  const bool closed = std::fclose(file.stream) == 0;
  file.stream = nullptr;
  if (file.inPlace) return closed;
  const bool ok = closed && ::rename(file.temporary, file.target) == 0;
  if (!ok) ::unlink(file.temporary);
  file.temporary[0] = '\0';
  return ok;
}

void AbandonReplacement(ReplacementFile &file) {
  if (file.stream) std::fclose(file.stream);
  file.stream = nullptr;
  if (!file.inPlace && file.temporary[0]) ::unlink(file.temporary);
  file.temporary[0] = '\0';
}

}  // namespace tiv_platform
