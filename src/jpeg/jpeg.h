// JPEG services on libjpeg: internal entry points shared with the open and
// save dispatches and the layered format.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tiv.h"

namespace tiv {

// Positions the stream at the first FF D8 FF within its next 1024 bytes.
// 1 to go on (also when the stream cannot be scanned), 0 when no start marker
// was found (the stream is back where it was).
int SeekJpegStart(FILE *stream);

// With the stream at a start-of-image marker: 1 with the stream at the first
// byte of the private marker, else 0 with the stream back where it was.
int FindOwnInfoMarker(FILE *stream);

// The stream forms, for the other codecs that embed JPEG data: a scaled
// reader from the stream's current position and the writer (quality 1..100,
// mode as for the exported writer). Results as there.
MOXHANDLE LoadJpgStreamThumbnail(FILE *stream, int width, int height);
int DumpJpg(FILE *stream, MOXHANDLE dib, int quality, int mode);
// What DumpJpg answers for this image and quality before it writes anything:
// 0 when it takes them, else its code.
int JpgWriterRefusal(MOXHANDLE dib, int quality);

// Renders a layered image in bands of 8 rows into a JPEG file.
// 0, -3 when the file cannot be created, -1 on any other failure.
int DumpJpgFileAsImage(const char *fileName, MOXHANDLE layered, int quality, int mode);

// The 9-byte signature of the private APP0 marker.
inline constexpr uint8_t kOwnInfoSignature[9] = {'M', 'o', 'x', 'e', 'l', 'a', 'n', 0, 0};
// Largest private block: its segment length (n + 13) stays below 65535.
inline constexpr int kMaxOwnInfo = 65521;

}  // namespace tiv
