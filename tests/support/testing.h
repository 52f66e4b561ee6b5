// Shared test helpers: leak checking, fault injection, temporary folders,
// peer tools and small DIB builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "tiv.h"

namespace tt {

// Resets library state and checks on tear-down that no handle was left.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  long liveAtStart_ = 0;
};

// Runs op with the n-th allocation failing for n = 1, 2, ... until a run
// completes without reaching the injected failure. check(result, failed) is
// called after each run; live handles must be back to the start count (the
// result of a successful run is released by `release`). Returns the number
// of runs (the allocations made, plus one).
int WalkAllocationFailures(const std::function<long()> &op, const std::function<void(long result, bool injected)> &check,
                           const std::function<void(long result)> &release, int limit = 10000);
// The check of a walk over a call that makes a handle: a run that lost an
// allocation gives none and says TIV_ERR_MEMORY; the complete run gives one
// and leaves the last error at 0.
void ExpectHandleUnlessOutOfMemory(long result, bool injected);
// WalkAllocationFailures over a call that makes a DIB: the last error is
// cleared before each run, each run is checked as above and its DIB freed.
int WalkDibAllocationFailures(const std::function<MOXHANDLE()> &make);
// WalkAllocationFailures over a writer: a run that lost an allocation answers
// `code`, the complete run 0.
int WalkWriteAllocationFailures(const std::function<long()> &write, long code);

// The process-wide allocation hook of the test build (support/alloc_hook.cpp):
// makes the n-th allocation of the calling thread from now fail, whoever
// asks for it (malloc and its kin, operator new, the C and C++ runtimes,
// libjpeg, libpng, the memory handles); 0 disarms.
void FailEveryAllocationAfter(long n);
bool EveryAllocationFailureTriggered();
// WalkAllocationFailures over every allocation of the process: op must not
// allocate in the test's own code (build names and images beforehand).
void WalkEveryAllocationFailure(const std::function<long()> &op,
                                const std::function<void(long result, bool injected)> &check,
                                const std::function<void(long result)> &release, int limit = 20000);

// Runs a stream reader over `bytes` through an in-memory stream positioned
// at offset `at`; `end` (optional) receives the stream position after the
// read, counted from `at`.
MOXHANDLE LoadFromBytes(const std::string &bytes, const std::function<MOXHANDLE(FILE *)> &read, size_t at = 0,
                        long *end = nullptr);

// A fresh temporary folder, removed at exit.
std::string TempDir();
// The same with no dot anywhere in its path, for names that must take their
// extension from the file name alone.
std::string DotlessTempDir();
std::string ReadFileBytes(const std::string &path);
// Every byte of a stream from its start (the position is left at the end).
std::string StreamBytes(FILE *f);
void WriteFileBytes(const std::string &path, const std::string &bytes);

// Absolute path of a peer tool on PATH; fails the test loudly when missing.
std::string RequireTool(const std::string &name);
// Runs a shell command, returns its exit status and fills output (stdout).
int RunCommand(const std::string &cmd, std::string *output = nullptr);
// Quotes a string for the shell.
std::string Quote(const std::string &s);

// Path of a sample under ../shared/samples or tests/data.
std::string DataPath(const std::string &name);

// A writable file name buffer with room for an appended extension (the
// dispatch may append one to the caller's buffer).
struct NameBuffer {
  char text[1024];
  explicit NameBuffer(const std::string &s) {
    std::memset(text, 0, sizeof text);
    std::strncpy(text, s.c_str(), sizeof text - 1);
  }
  operator char *() { return text; }
};

// Builds a DIB: width x height at bits (1,4,8,24), with the given colour
// table (palette images) and pixel generator value(x, y) giving an index or
// 0x00RRGGBB for 24 bits. y counts from the top row.
MOXHANDLE MakeDib(int width, int height, int bits, const std::vector<uint32_t> &palette,
                  const std::function<uint32_t(int x, int y)> &value, int32_t ppm = 0);
// A zero-filled DIB of any bit count (16, 32, 48 and odd ones included):
// 40-byte header, clrUsed zeroed table entries, rows of the stated depth
// (of 8 bits when bits is 0), biSizeImage stated.
MOXHANDLE BlankDib(int width, int height, int bits, uint32_t clrUsed = 0, int32_t ppm = 0);
// Stores pixel x of a row of `bits` bits (1, 4 and 8 as indices ORed in;
// 16 as a little-endian word; 24 as B,G,R of 0x00RRGGBB; 32 as B,G,R,X with X
// the top byte of v).
void PutPixel(uint8_t *row, int x, int bits, uint32_t v);

// Pixel values row by row in storage order (row 0 = first stored row).
using Rows = std::vector<std::vector<uint32_t>>;
// A DIB from rows in storage order: 0xRRGGBB values for 24 bits, indices otherwise.
MOXHANDLE FromRows(const Rows &rows, int bits, const std::vector<uint32_t> &palette, int32_t ppm);
// The pixel values of a DIB (as DibPixel gives them) in storage order.
Rows StoredRows(MOXHANDLE dib);

// Pixel of a DIB at (x, y from the top): index for palette images,
// 0x00RRGGBB for 24 bits.
uint32_t DibPixel(MOXHANDLE dib, int x, int y);
// The indices of a palette DIB, top row first.
std::vector<uint8_t> DibIndices(MOXHANDLE dib);
// Checks every field of the 40-byte header of an uncompressed image but
// biClrImportant (planes 1, compression 0).
void ExpectDibHeader(const TivBitmapInfoHeader *bi, int32_t width, int32_t height, int bits, uint32_t sizeImage,
                     int32_t xPpm, int32_t yPpm, uint32_t clrUsed);
// Width, height, bit count of a DIB (0s when not lockable).
struct DibInfo {
  int width = 0, height = 0, bits = 0;
  uint32_t clrUsed = 0;
};
DibInfo GetInfo(MOXHANDLE dib);
// Colour-table entry i of a DIB as 0x00RRGGBB.
uint32_t TableEntry(MOXHANDLE dib, int i);
// The colour of pixel (x, y from top) as 0x00RRGGBB, palette resolved.
uint32_t DibColor(MOXHANDLE dib, int x, int y);

// An RGB raster read from a binary PPM/PGM (as written by peers).
struct Raster {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB, top row first
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};
bool ReadPnm(const std::string &path, Raster &out);
// Installs an abort callback that answers from `answers` in turn (the last
// one repeats; none: 0) and counts the questions, each checked to pass 1.
void ScriptAbort(std::vector<int> answers);
int AbortQuestions();

// Writes a 37 x 23 PPM with flat areas (runs for run-length coders),
// gradients (blue level `gradientBlue`) and noise for peers to start from;
// returns its path in `dir`.
std::string SourcePpm(const std::string &dir, int gradientBlue);

// Decodes each (image, ppm) pair with Pillow into binary PPM; one "ok" or
// "fail <reason>" per pair, in order.
std::vector<std::string> PillowToPpm(const std::vector<std::pair<std::string, std::string>> &files);
// Decodes an image with ImageMagick into a binary PPM (extra options go
// before the output, e.g. "-auto-orient"); false when convert fails.
bool MagickToPpm(const std::string &image, const std::string &ppm, const std::string &options = "");
// Compares a DIB with a raster; returns "" or a description of the first difference.
std::string CompareDib(MOXHANDLE dib, const Raster &r);

// A file written by a peer from a source picture: by ImageMagick's convert
// (`how`: the options before the output, its format prefix included) or by
// Pillow (`how`: an expression on the opened picture `im`).
struct PeerWrite {
  std::string name;
  bool magick;  // else Pillow
  std::string how;
};
// Writes each file to dir/v<i>.<ext> from `src` with its peer and decodes it
// with the same peer (Pillow in one run for all); a peer that cannot write or
// decode a file fails the test. Then calls check(i, file, decoded) for each.
void ForEachPeerWrittenFile(const std::string &dir, const std::string &src, const std::string &ext,
                            const std::vector<PeerWrite> &writes,
                            const std::function<void(size_t i, const std::string &file, const Raster &decoded)> &check);
// A file we wrote and the image it must show.
struct OurFile {
  std::string path;
  MOXHANDLE dib;
  bool magick = true;  // also check it in ImageMagick
};
// Decodes every file in Pillow (one run for all) and ImageMagick (with
// `magickOptions` as for MagickToPpm) and expects each to show its DIB's
// pixels; a peer that cannot decode a file fails the test.
void ExpectPeersShowOurPixels(const std::vector<OurFile> &files, const std::string &magickOptions = "");

// Sets (or, given a null value, removes) an environment variable for the
// life of the object; the old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const char *name, const std::string &value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace tt
