/*
 * Maps the stream helpers onto POSIX calls. Seeking and telling go through the stream itself,
 * while StreamReadAt and StreamFileSize work on its descriptor and so don't see data still waiting
 * in its buffer.
 */
#include "platform/stream.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace tiv_platform {
bool StreamSeek(FILE *f, int64_t pos) { return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0; }
int64_t StreamTell(FILE *f) { return static_cast<int64_t>(ftello(f)); }
bool StreamSeekEnd(FILE *f) { return fseeko(f, 0, SEEK_END) == 0; }

size_t StreamReadAt(FILE *f, int64_t pos, void *out, size_t n) {
  const int fd = fileno(f);
  if (fd < 0 || pos < 0) return 0;
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, static_cast<char *>(out) + done, n - done, static_cast<off_t>(pos) + static_cast<off_t>(done));
    // Interrupted reads are retried; any other error ends the loop like the end of the file,
    // returning the bytes gathered so far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

int64_t StreamFileSize(FILE *f) {
  const int fd = fileno(f);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}
}  // namespace tiv_platform
