// POSIX back end of the old integer file functions: the handle is the file
// descriptor. Only descriptors opened here are accepted by the other calls,
// so a stray value can never close or move a descriptor the process owns.
#include "platform/oldfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace win {
namespace {

std::mutex g_mutex;
// Descriptors from a successful OpenDescriptor until _lclose erases them. g_mutex guards the set
// and is held just for the lookup or update, not during reads or seeks.
std::set<int> g_open;

bool IsOurs(HFILE file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_open.count(file) != 0;
}

HFILE OpenDescriptor(const char *name, uint32_t style, int &error) {
  error = 0;
  if (!name || !*name) {
    error = ENOENT;
    return HFILE_ERROR;
  }
  int flags = O_CLOEXEC;
  // The two low bits hold the access mode; the unused value 3 falls to read-only.
  switch (style & 3u) {
    case OF_WRITE: flags |= O_WRONLY; break;
    case OF_READWRITE: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  if (style & OF_CREATE) {
    // Truncating through a read-only descriptor is unspecified in POSIX, so OF_CREATE with OF_READ
    // (0x1000) opens read-write; OF_WRITE stays write-only.
    if ((flags & O_ACCMODE) == O_RDONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    flags |= O_CREAT | O_TRUNC;
  }
  int fd;
  do {
    fd = ::open(name, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return HFILE_ERROR;
  }
  // Folders are not files to the host's functions.
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    error = EISDIR;
    ::close(fd);
    return HFILE_ERROR;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Growing the set can throw; the descriptor is then closed, since no caller would hold a handle
  // to it.
  try {
    g_open.insert(fd);
  } catch (const std::bad_alloc &) {
    ::close(fd);
    error = ENOMEM;
    return HFILE_ERROR;
  }
  return fd;
}

}  // namespace

HFILE OpenFile(const char *name, OFSTRUCT *reOpen, uint32_t style) {
  int error = 0;
  HFILE h = OpenDescriptor(name, style, error);
  if (reOpen) {
    std::memset(reOpen, 0, sizeof *reOpen);
    reOpen->cBytes = static_cast<uint8_t>(sizeof *reOpen);
    reOpen->fFixedDisk = 1;
    reOpen->nErrCode = static_cast<uint16_t>(error);
    // At most 127 characters are copied, so the last byte stays zero from the memset and the name
    // is always terminated.
    if (name) std::strncpy(reOpen->szPathName, name, OFS_MAXPATHNAME - 1);
  }
  // The 1 returned here just means success and is not a handle. Combined with OF_CREATE, the file
  // has still been created or truncated.
  if (h != HFILE_ERROR && (style & OF_EXIST)) {
    _lclose(h);
    return 1;
  }
  return h;
}

HFILE _lopen(const char *name, int mode) {
  int error = 0;
  // The mask drops OF_CREATE and OF_EXIST, so this call cannot create a file.
  return OpenDescriptor(name, static_cast<uint32_t>(mode) & 3u, error);
}

uint32_t _lread(HFILE file, void *buffer, uint32_t bytes) {
  if (!IsOurs(file) || (!buffer && bytes)) return static_cast<uint32_t>(HFILE_ERROR);
  uint32_t done = 0;
  auto *p = static_cast<uint8_t *>(buffer);
  // The host's call reads the whole count unless the file ends first.
  while (done < bytes) {
    // A read may return less than asked: for 100 bytes, after 60 arrive the next pass asks for 40
    // at p + 60. An error discards the count, though the position has already moved.
    ssize_t n = ::read(file, p + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<uint32_t>(HFILE_ERROR);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int32_t _llseek(HFILE file, int32_t offset, int origin) {
  if (!IsOurs(file)) return HFILE_ERROR;
  int whence = origin == FILE_CURRENT ? SEEK_CUR : origin == FILE_END ? SEEK_END : origin == FILE_BEGIN ? SEEK_SET : -1;
  if (whence < 0) return HFILE_ERROR;
  // Kept because the range is checked after the seek has happened: a result of 0x80000000 doesn't
  // fit int32_t, so the old position is restored.
  const off_t here = ::lseek(file, 0, SEEK_CUR);
  const off_t pos = ::lseek(file, static_cast<off_t>(offset), whence);
  if (pos < 0) return HFILE_ERROR;
  if (pos > 0x7FFFFFFF) {
    ::lseek(file, here, SEEK_SET);
    return HFILE_ERROR;
  }
  return static_cast<int32_t>(pos);
}

HFILE _lclose(HFILE file) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Erase before closing: once closed, the number can be reused by an open on another thread,
    // and a later erase would drop that new handle's entry.
    if (g_open.erase(file) == 0) return HFILE_ERROR;
  }
  return ::close(file) == 0 ? 0 : HFILE_ERROR;
}

}  // namespace win

namespace tiv_platform {
long OpenOldFileCount() {
  std::lock_guard<std::mutex> lock(win::g_mutex);
  return static_cast<long>(win::g_open.size());
}
}  // namespace tiv_platform
