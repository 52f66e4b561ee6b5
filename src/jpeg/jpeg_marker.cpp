// The private APP0 data block kept in JPEG files, and the header-only size
// probe.
#include <algorithm>

#include "core/bytesource.h"
#include "core/internal.h"
#include "jpeg/jpeg.h"
#include "jpeg/jpeg_errors.h"
#include "platform/tempfiles.h"

namespace tiv {
namespace {

constexpr size_t kPiece = 512;

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBe16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Copies count bytes from the current position of in to out in pieces.
bool CopyBytes(FILE *in, FILE *out, int64_t count) {
  uint8_t buf[kPiece];
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(count, kPiece));
    if (std::fread(buf, 1, n, in) != n || std::fwrite(buf, 1, n, out) != n) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

// Opens a named file and positions it at its JPEG data; null when either fails.
FILE *OpenJpeg(const char *fileName) {
  if (!fileName) return nullptr;
  FILE *f = std::fopen(fileName, "rb");
  if (f && !SeekJpegStart(f)) {
    std::fclose(f);
    f = nullptr;
  }
  return f;
}

// Writes the rewritten file: everything before `insert`, the new marker, then
// everything after the left-out bytes.
bool WriteRewritten(FILE *in, FILE *out, int64_t insert, int64_t leaveOut, const void *data, int size) {
  ByteSource src = ByteSource::FromFile(in);
  int64_t end = src.Size();
  if (end < insert || !src.Seek(0) || !CopyBytes(in, out, insert)) return false;
  uint8_t head[15] = {0xFF, 0xE0};
  PutBe16(head + 2, static_cast<uint32_t>(size) + 13);
  std::memcpy(head + 4, kOwnInfoSignature, sizeof kOwnInfoSignature);
  PutBe16(head + 13, static_cast<uint32_t>(size));
  if (std::fwrite(head, 1, sizeof head, out) != sizeof head) return false;
  if (size > 0 && std::fwrite(data, 1, static_cast<size_t>(size), out) != static_cast<size_t>(size)) return false;
  // An old marker cut short by the end of the file goes entirely.
  int64_t rest = end - insert;
  int64_t skip = std::min(leaveOut, rest);
  if (!src.Seek(insert + skip)) return false;
  return CopyBytes(in, out, rest - skip);
}

// Makes an empty, exclusively created file in the temporary folder.
bool MakeTempFile(char (&name)[win::MAX_PATH]) {
  char dir[win::MAX_PATH];
  uint32_t len = win::GetTempPathA(win::MAX_PATH, dir);
  if (len == 0 || len >= win::MAX_PATH) return false;
  if (win::GetTempFileNameA(dir, "jpg", 0, name) == 0) return false;
  win::HANDLE h = win::CreateFileA(name, win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                   win::FILE_ATTRIBUTE_NORMAL, 0);
  if (h == win::INVALID_HANDLE_VALUE) {
    win::DeleteFileA(name);
    return false;
  }
  win::CloseHandle(h);
  return true;
}

int WriteOwnInfo(const char *fileName, const void *data, int size) {
  if (size < 0 || size > kMaxOwnInfo || (size > 0 && !data)) return 0;
  OwnedFile in(OpenJpeg(fileName));
  if (!in) return 0;
  ByteSource src = ByteSource::FromFile(in.get());
  int64_t start = src.Tell();
  if (start < 0) return 0;
  // The start scan goes on without scanning when it cannot (no memory for
  // its block); only a real start-of-image marker may receive the block.
  uint8_t soi[2];
  if (!src.Read(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8 || !src.Seek(start)) return 0;
  int64_t insert = start + 2, leaveOut = 0;
  if (FindOwnInfoMarker(in.get())) {
    insert = src.Tell();
    uint8_t head[4];
    if (insert < 0 || !src.Read(head, sizeof head)) return 0;
    leaveOut = static_cast<int64_t>(Be16(head + 2)) + 2;
  }

  char tempName[win::MAX_PATH];
  if (!MakeTempFile(tempName)) return 0;
  OwnedFile out(std::fopen(tempName, "wb"));
  bool ok = out && WriteRewritten(in.get(), out.get(), insert, leaveOut, data, size);
  in.reset();
  if (out) ok = (std::fclose(out.release()) == 0) && ok;
  // The named file changes only here, by the whole copy or not at all.
  ok = ok && win::CopyFileA(tempName, fileName, 0) != 0;
  win::DeleteFileA(tempName);
  return ok ? 1 : 0;
}

int ReadOwnInfo(const char *fileName, void *buffer, int32_t size) {
  OwnedFile f(OpenJpeg(fileName));
  if (!f || !FindOwnInfoMarker(f.get())) return 0;
  ByteSource src = ByteSource::FromFile(f.get());
  uint8_t len[2];
  if (!src.Skip(13) || !src.Read(len, 2)) return 0;
  int n = Be16(len);
  if (!buffer) return n;
  int count = std::max(0, std::min<int>(n, size));
  if (count > 0 && !src.Read(buffer, static_cast<size_t>(count))) return 0;
  return count;
}

struct SizeProbe {
  FILE *stream;
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  int created;
  JDIMENSION width, height;
};

// Reads the header only. C-style: libjpeg leaves it by longjmp.
int RunSizeProbe(SizeProbe *p) {
  p->cinfo.err = InitJpegErrors(&p->errors, 0);
  if (setjmp(p->errors.jump)) return 0;
  jpeg_create_decompress(&p->cinfo);
  p->created = 1;
  jpeg_stdio_src(&p->cinfo, p->stream);
  jpeg_read_header(&p->cinfo, TRUE);
  p->width = p->cinfo.image_width;
  p->height = p->cinfo.image_height;
  return 1;
}

}  // namespace

int FindOwnInfoMarker(FILE *stream) {
  if (!stream) return 0;
  ByteSource src = ByteSource::FromFile(stream);
  int64_t p = src.Tell();
  if (p < 0) return 0;
  uint8_t b[13];
  if (src.Read(b, 2) && b[0] == 0xFF && b[1] == 0xD8) {
    for (;;) {
      int64_t marker = src.Tell();
      if (marker < 0 || !src.Read(b, 2) || b[0] != 0xFF) break;
      uint8_t code = b[1];
      if (code == 0xD9 || !((code >= 0xE0 && code <= 0xEF) || code == 0xFE)) break;
      if (!src.Read(b, 2)) break;
      int length = Be16(b);
      if (code == 0xE0 && src.Read(b + 2, 9) && std::memcmp(b + 2, kOwnInfoSignature, 9) == 0) {
        src.Seek(marker);
        return 1;
      }
      // A length below 2 cannot step forward; the segment chain is broken.
      if (length < 2 || !src.Seek(marker + 2 + length)) break;
    }
  }
  src.Seek(p);
  return 0;
}

}  // namespace tiv

using namespace tiv;

extern "C" {

TIV_API int TIV_CALL TivWriteOwnInfoToJpgHeader(const char *fileName, const void *data, int size) {
  return WriteOwnInfo(fileName, data, size);
}

TIV_API int TIV_CALL TivReadOwnInfoFromJpgHeader(const char *fileName, void *buffer, int32_t size) {
  return ReadOwnInfo(fileName, buffer, size);
}

TIV_API int TIV_CALL GetJpgSize(const char *fileName, int *width, int *height) {
  if (!fileName) return -1;
  OwnedFile f(std::fopen(fileName, "rb"));
  if (!f) return -1;
  if (!SeekJpegStart(f.get())) return 0;
  SizeProbe p{};
  p.stream = f.get();
  int ok = RunSizeProbe(&p);
  if (p.created) jpeg_destroy_decompress(&p.cinfo);
  if (!ok) return -2;
  if (width) *width = static_cast<int>(p.width);
  if (height) *height = static_cast<int>(p.height);
  return 0;
}

}  // extern "C"
