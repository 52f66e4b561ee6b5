// Positions of the runtime's standard I/O streams beyond 2 GiB where the
// system offers them (the host's own 32-bit runtime uses fseek/ftell).
#pragma once
#include <cstdint>
#include <cstdio>

namespace tiv_platform {
// Absolute seek; false on failure.
bool StreamSeek(FILE *f, int64_t pos);
// Current position, or -1.
int64_t StreamTell(FILE *f);
// Seek to the end; false on failure (a pipe).
bool StreamSeekEnd(FILE *f);
}  // namespace tiv_platform
