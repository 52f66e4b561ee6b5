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
// Reads up to n bytes at pos from the stream's file without moving its
// position or going through its buffer (for an unbuffered stream of the
// caller's own); the count read, 0 at the end or on failure.
size_t StreamReadAt(FILE *f, int64_t pos, void *out, size_t n);
// Size of the stream's file when it is a regular file, else -1.
int64_t StreamFileSize(FILE *f);
}  // namespace tiv_platform
