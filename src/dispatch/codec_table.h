// The format table of the open and save dispatches. Every format the
// library reads or writes by file name has one entry here; the dispatches in
// open.cpp and save.cpp only walk the table, so a new codec joins in one place
// (codec_table.cpp) without touching them.
#pragma once

#include <climits>
#include <cstdint>

#include "tiv.h"

namespace tiv {

// What a loader hands to the layered open.
struct LoadedImage {
  MOXHANDLE dib = 0;      // the flat image, normalised afterwards
  MOXHANDLE lowByte = 0;  // low bytes of 16-bit samples: a hidden second layer
  MOXHANDLE mask = 0;     // coverage mask that replaces layer 0's white mask
  MOXHANDLE layered = 0;  // a layered record returned as it is (no dib then)
};

struct OpenArgs {
  const char *fileName = nullptr;
  int frame = 1;              // GIF frame, 1 for the first (options word 1)
  int boxWidth = 0;           // thumbnail box; 0 means full size
  int boxHeight = 0;
  // The dispatch's working copy of the caller's record, or null; the Photo CD
  // path writes its mode back into word 8.
  TivOptions *options = nullptr;
};

// How a thumbnail loader's result is fitted into the box afterwards.
enum class ThumbScale {
  kAlways,      // ScaleToBox (which also makes a 24-bit copy of a small image)
  kNever,       // the loader already honoured the box, or cannot be reduced
  kWhenLarger,  // only when wider or taller than the box
  // Only when wider or taller than a box whose sides are both above 0 (a
  // box side of 0 or less asks the reader for full size); the full width is
  // compared.
  kWhenLargerThanBox,
};

// Conversion that brings a flat image to a depth the writer takes.
enum class SaveConversion {
  kNone,  // the writer receives the image unchanged
  kBmp,   // the BMP table: 1, 4, 8 or 24 bits
  kGif,   // 4 or 8 bits, with the GIF defaults
};

struct SaveArgs {
  const char *fileName = nullptr;
  bool haveRecord = false;  // the caller passed a record (else the defaults)
  int quality = 90;         // word 0
  int compress = 0;         // word 2
  int depth = 0;            // word 3, or the default target depth
  int interlace = 0;        // word 4
  int transparency = 0;     // word 5
  int paletteKind = 0;      // word 6
  int dither = 1;           // word 7
  uint32_t transparentColour = 0;  // word 11
};

// Answer of a layered-save override that leaves the work to the flat route.
constexpr int kUseFlatImage = INT_MIN;

struct CodecEntry {
  int id;  // single-bit format id

  // ---- open side; null `open` means the format is not read ----
  // TivOpenFile: the loaded image (any depth; normalised by the dispatch).
  MOXHANDLE (*open)(const OpenArgs &);
  // TivOpenFileAsImage; null means `open` into LoadedImage::dib. Returns
  // false (with nothing left in `out`) when nothing was loaded.
  bool (*openAsImage)(const OpenArgs &, LoadedImage &out);
  // TivOpenFileThumbnail (box in args); null means `open`.
  MOXHANDLE (*openThumbnail)(const OpenArgs &);
  ThumbScale thumbScale;

  // ---- save side; null `write` and null `saveDib` mean not written ----
  SaveConversion conversion;
  // The writer of a flat image (after the conversion).
  int (*write)(const SaveArgs &, MOXHANDLE dib);
  // Replaces the whole DIB save (conversion and write) when set.
  int (*saveDib)(const SaveArgs &, MOXHANDLE dib);
  // Layered save before the flat route: the writer's code, or kUseFlatImage
  // to flatten (or pass a single plain layer) and go through `write`.
  int (*saveLayered)(const SaveArgs &, MOXHANDLE record);
};

// The entry of a format id, or null for ids nobody reads or writes.
const CodecEntry *FindCodec(int id);

}  // namespace tiv

namespace tiv_test {
// Puts an entry in front of the table for its id (null takes it away again),
// so the dispatches can be driven through stand-in codecs. Not exported.
void OverrideCodec(const tiv::CodecEntry *entry);
}  // namespace tiv_test
