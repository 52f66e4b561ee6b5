// Internal helpers shared by every subsystem: progress and abort, the last
// error, checked size arithmetic, DIB access and small RAII owners.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tiv.h"

namespace tiv {

// ---- library state ------------------------------------------------------

// Calls the progress callback with the percentage mapped onto the range.
void ReportProgress(int percent, int flag);
// Asks the abort callback (argument 1); nonzero means stop.
int AskAbort();
// An allocation failed: last error -4.
void SetOutOfMemory();

// ---- checked arithmetic -------------------------------------------------
// Every size derived from file data goes through these. Blocks are 32-bit.

constexpr uint64_t kMaxBlock = 0x7FFFFFFFu;

inline bool MulSize(uint64_t a, uint64_t b, uint64_t &out) {
  if (a != 0 && b > kMaxBlock / a) return false;
  out = a * b;
  return out <= kMaxBlock;
}

inline bool AddSize(uint64_t a, uint64_t b, uint64_t &out) {
  if (a > kMaxBlock || b > kMaxBlock - a) return false;
  out = a + b;
  return true;
}

// Row size of a DIB: ((width * bits + 31) / 32) * 4.
inline bool DibRowSize(int64_t width, int bits, uint64_t &out) {
  if (width < 1 || bits < 1 || bits > 64) return false;
  uint64_t w = static_cast<uint64_t>(width);
  if (w > kMaxBlock) return false;
  uint64_t bitsTotal = w * static_cast<uint64_t>(bits);
  out = (bitsTotal + 31) / 32 * 4;
  return out <= kMaxBlock;
}

inline uint32_t DibRowSizeUnchecked(int32_t width, int bits) {
  return static_cast<uint32_t>((static_cast<uint64_t>(width) * bits + 31) / 32 * 4);
}

// Row size and image size of a width x height DIB; false on overflow.
inline bool DibImageSize(int64_t width, int64_t height, int bits, uint64_t &rowSize, uint64_t &imageSize) {
  if (height < 1 || !DibRowSize(width, bits, rowSize)) return false;
  return MulSize(rowSize, static_cast<uint64_t>(height), imageSize);
}

// ---- DIB access -----------------------------------------------------------

inline TivBitmapInfoHeader *DibHeader(void *dib) { return static_cast<TivBitmapInfoHeader *>(dib); }
inline const TivBitmapInfoHeader *DibHeader(const void *dib) { return static_cast<const TivBitmapInfoHeader *>(dib); }
inline TivRgbQuad *DibColors(void *dib) { return reinterpret_cast<TivRgbQuad *>(static_cast<uint8_t *>(dib) + 40); }
inline const TivRgbQuad *DibColors(const void *dib) {
  return reinterpret_cast<const TivRgbQuad *>(static_cast<const uint8_t *>(dib) + 40);
}
// Pixel rows start after the 40-byte header and biClrUsed table entries.
inline uint8_t *DibPixels(void *dib) { return static_cast<uint8_t *>(dib) + 40 + 4 * static_cast<size_t>(DibHeader(dib)->biClrUsed); }
inline const uint8_t *DibPixels(const void *dib) {
  return static_cast<const uint8_t *>(dib) + 40 + 4 * static_cast<size_t>(DibHeader(dib)->biClrUsed);
}

// Writes every field of the 40-byte header of an uncompressed image.
inline void SetDibHeader(TivBitmapInfoHeader *bi, int32_t width, int32_t height, int bits, uint64_t imageSize,
                         uint32_t entries, int32_t xPpm, int32_t yPpm, uint32_t important = 0) {
  bi->biSize = 40;
  bi->biWidth = width;
  bi->biHeight = height;
  bi->biPlanes = 1;
  bi->biBitCount = static_cast<uint16_t>(bits);
  bi->biCompression = 0;
  bi->biSizeImage = static_cast<uint32_t>(imageSize);
  bi->biXPelsPerMeter = xPpm;
  bi->biYPelsPerMeter = yPpm;
  bi->biClrUsed = entries;
  bi->biClrImportant = important;
}

// ---- RAII owners ----------------------------------------------------------

// Locks a memory handle for the lifetime of the object.
class HandleLock {
 public:
  HandleLock() = default;
  explicit HandleLock(MOXHANDLE h) : h_(h), p_(h ? MoxMemLock(h) : nullptr) {}
  ~HandleLock() { reset(); }
  HandleLock(const HandleLock &) = delete;
  HandleLock &operator=(const HandleLock &) = delete;
  void reset() {
    if (p_) MoxMemUnlock(h_);
    p_ = nullptr;
    h_ = 0;
  }
  void lock(MOXHANDLE h) {
    reset();
    h_ = h;
    p_ = h ? MoxMemLock(h) : nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }
  void *get() const { return p_; }
  uint8_t *bytes() const { return static_cast<uint8_t *>(p_); }
  TivBitmapInfoHeader *header() const { return static_cast<TivBitmapInfoHeader *>(p_); }
  template <class T>
  T *as() const {
    return static_cast<T *>(p_);
  }

 private:
  MOXHANDLE h_ = 0;
  void *p_ = nullptr;
};

// Frees a memory handle on destruction unless released.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(MOXHANDLE h) : h_(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle &) = delete;
  OwnedHandle &operator=(const OwnedHandle &) = delete;
  OwnedHandle(OwnedHandle &&o) noexcept : h_(o.release()) {}
  OwnedHandle &operator=(OwnedHandle &&o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  void reset(MOXHANDLE h = 0) {
    if (h_) MoxMemFree(h_);
    h_ = h;
  }
  MOXHANDLE get() const { return h_; }
  MOXHANDLE release() {
    MOXHANDLE h = h_;
    h_ = 0;
    return h;
  }
  explicit operator bool() const { return h_ != 0; }

 private:
  MOXHANDLE h_ = 0;
};

// Allocates a block; on failure sets the last error -4 and returns 0.
inline MOXHANDLE AllocOrFail(uint32_t flags, uint64_t size) {
  MOXHANDLE h = size <= kMaxBlock ? MoxMemAlloc(flags, static_cast<uint32_t>(size)) : 0;
  if (!h) SetOutOfMemory();
  return h;
}

// Allocates a block into `owner` and locks it with `lock` (declared after the
// owner, so unlocked before it is freed); false with last error -4 on failure.
inline bool AllocLocked(uint32_t flags, uint64_t size, OwnedHandle &owner, HandleLock &lock) {
  owner.reset(AllocOrFail(flags, size));
  if (!owner) return false;
  lock.lock(owner.get());
  if (lock) return true;
  SetOutOfMemory();
  return false;
}

// Closes a FILE* on destruction.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(FILE *f) : f_(f) {}
  ~OwnedFile() { reset(); }
  OwnedFile(const OwnedFile &) = delete;
  OwnedFile &operator=(const OwnedFile &) = delete;
  void reset(FILE *f = nullptr) {
    if (f_) std::fclose(f_);
    f_ = f;
  }
  FILE *get() const { return f_; }
  FILE *release() {
    FILE *f = f_;
    f_ = nullptr;
    return f;
  }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  FILE *f_ = nullptr;
};

// ---- little-endian access -------------------------------------------------

inline uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace tiv
