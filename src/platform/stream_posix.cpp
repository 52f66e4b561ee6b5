#include "platform/stream.h"

#include <sys/types.h>

namespace tiv_platform {
bool StreamSeek(FILE *f, int64_t pos) { return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0; }
int64_t StreamTell(FILE *f) { return static_cast<int64_t>(ftello(f)); }
bool StreamSeekEnd(FILE *f) { return fseeko(f, 0, SEEK_END) == 0; }
}  // namespace tiv_platform
