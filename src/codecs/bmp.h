// BMP reader and writer (Windows and OS/2 bitmaps, RLE8/RLE4, bit fields).
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/bytesource.h"
#include "tiv.h"

namespace tiv {

// Reads one BMP from the source's current position; a box side below 1 means
// full size. Returns a new DIB handle or 0. The memory form of the reader.
MOXHANDLE LoadBmp(ByteSource &src, int boxWidth, int boxHeight);

// The thumbnail open of the dispatch: as TivLoadBmpFileThumbnail, and a
// run-length file larger than the box is also reduced while it is decoded
// (one stored row at a time; the sampled rows give the result), so a tiny
// file claiming a huge image costs only the box.
MOXHANDLE LoadBmpFileSampled(const char *fileName, int boxWidth, int boxHeight);

// The stream forms, for the other codecs that embed BMP data: a reader from
// the stream's current position (box sides below 1: full size) and the
// writer (compressMode as for the exported writer). Results as there.
MOXHANDLE LoadBmpStream(FILE *stream, int boxWidth, int boxHeight);
// The same from an unbuffered stream the caller opened itself: read by position.
MOXHANDLE LoadBmpOwnFile(FILE *f, int boxWidth, int boxHeight);
int DumpBmp(FILE *stream, MOXHANDLE dib, int compressMode);
// What DumpBmp answers for this image and mode before it writes anything:
// 0 when it takes them, else its code (for writers that must not start a
// file they cannot finish).
int BmpWriterRefusal(MOXHANDLE dib, int compressMode);

// Size of the reduced result for a width x height image and a box; false
// when no reduction applies (the image then keeps its size).
bool BmpBoxSize(int width, int height, int boxWidth, int boxHeight, int &outWidth, int &outHeight);

// Run-length encoders of one DIB's pixel area (rows bottom-up, rowSize bytes
// apart) into out; return the bytes written or -1 on a write failure.
// Exposed for the tests of the exact byte sequences.
int64_t EncodeRle8(FILE *out, const uint8_t *pixels, uint32_t rowSize, int width, int height);
int64_t EncodeRle4(FILE *out, const uint8_t *pixels, uint32_t rowSize, int width, int height);

}  // namespace tiv
