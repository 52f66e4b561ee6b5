// A small byte source over an open stream or a memory block, so that the
// stream and memory forms of a reader share one decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/stream.h"

namespace tiv {

class ByteSource {
 public:
  static ByteSource FromFile(FILE *f) {
    ByteSource s;
    s.file_ = f;
    return s;
  }
  static ByteSource FromMemory(const void *data, size_t size) {
    ByteSource s;
    s.mem_ = static_cast<const uint8_t *>(data);
    s.size_ = size;
    return s;
  }

  // Reads exactly n bytes; false on a short read.
  bool Read(void *out, size_t n) { return ReadSome(out, n) == n; }

  size_t ReadSome(void *out, size_t n) {
    if (file_) return std::fread(out, 1, n, file_);
    size_t left = pos_ < size_ ? size_ - pos_ : 0;
    if (n > left) n = left;
    if (n) std::memcpy(out, mem_ + pos_, n);
    pos_ += n;
    return n;
  }

  // Absolute seek; false when the position cannot be reached.
  bool Seek(int64_t pos) {
    if (pos < 0) return false;
    if (file_) return tiv_platform::StreamSeek(file_, pos);
    if (static_cast<uint64_t>(pos) > size_) return false;
    pos_ = static_cast<size_t>(pos);
    return true;
  }

  bool Skip(int64_t n) { return Seek(Tell() + n); }

  int64_t Tell() const {
    if (file_) return tiv_platform::StreamTell(file_);
    return static_cast<int64_t>(pos_);
  }

  // Total size of the source, or -1 when it cannot be told (a pipe).
  int64_t Size() const {
    if (!file_) return static_cast<int64_t>(size_);
    int64_t here = tiv_platform::StreamTell(file_);
    if (here < 0 || !tiv_platform::StreamSeekEnd(file_)) return -1;
    int64_t end = tiv_platform::StreamTell(file_);
    tiv_platform::StreamSeek(file_, here);
    return end;
  }

  bool IsFile() const { return file_ != nullptr; }
  // The whole block of a memory source (null for a stream), for decoders
  // that work on data in place rather than copying it.
  const uint8_t *MemoryData() const { return file_ ? nullptr : mem_; }

 private:
  FILE *file_ = nullptr;
  const uint8_t *mem_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace tiv
