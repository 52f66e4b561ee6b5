// The layered image record: building one from a DIB, destroying it, and the
// front-to-back compositing that turns it back into one DIB.
#pragma once

#include <cstdint>

#include "tiv.h"

namespace tiv {

// Room CollectLayers needs: every layer, the floating layer and the
// destination entry.
constexpr int kMaxCompositionEntries = TIV_MAX_LAYERS + 2;

// One layer taken into a composition (the destination entry follows the last
// one). Row addresses point at the layer's first stored row; rows are found
// from there by canvas position, so a region may start anywhere in a layer.
struct CompositionEntry {
  int layerIndex = 0;
  int kind = 0;
  int maskOnlyCount = 0;  // mask-only entries directly before this one that shape it
  int alpha = 0;          // 0 ... 256
  int opacity = 0;        // percent, for the total opacity
  int x = 0, y = 0;
  int width = 0, height = 0;
  int bytesPerPixel = 0;
  uint32_t imageStride = 0;
  uint32_t maskStride = 0;
  uint8_t *imageRows = nullptr;  // locked while the composition lasts
  uint8_t *maskRows = nullptr;   // null for mask-only entries
  MOXHANDLE imageHandle = 0;     // locks to release
  MOXHANDLE maskHandle = 0;
};

// Output depth of a record: 24 for 24 and 48, 8 for 8 and 16, 0 otherwise.
int LayeredOutputBits(uint32_t bitCount);

// True when a canvas of these sides and record depth can be a document: both
// sides at least 1 and its flattened image (header, table and rows) within
// the block limit, so a record never promises an image no block can hold.
bool CanvasFits(int64_t width, int64_t height, uint32_t bitCount);

// A one-layer record (two for 48/16-bit DIBs, the low bytes hidden) built
// from a DIB. For 8 and 24 bits the record takes the DIB over; otherwise the
// DIB stays the caller's. 0 on failure (the DIB stays the caller's).
MOXHANDLE BuildLayeredImage(MOXHANDLE dib);
// The same with the layer's mask given for an 8- or 24-bit DIB (a DIB of the
// image's size that the record takes over with the image; on failure it
// stays the caller's), so no white mask is made only to be replaced. A mask
// of 0 means fully opaque: a white one is made.
MOXHANDLE BuildLayeredImageWithMask(MOXHANDLE dib, MOXHANDLE mask);
// 0 done, -2 no handle, -4 the record could not be locked.
int DestroyLayeredImage(MOXHANDLE record);

// Takes the layers meeting the region (x0, y0, x1, y1; y upwards, x1 and y1
// exclusive) into entries (room for kMaxCompositionEntries), makes the
// destination image and mask (placed in *out) and locks everything. Returns
// the entry count (0: nothing to compose, nothing held) or -1. With a count
// above 0 the caller composes, then calls ReleaseCollectedLayers(entries,
// count) and owns out->image and out->mask.
int CollectLayers(MOXHANDLE record, CompositionEntry *entries, int x0, int y0, int x1, int y1, ImageLayer *out);
// How much of the destination CollectRowLayers makes: the whole image and
// one mask row, or one row of each. A one-row part has stride 0 in the
// destination entry, so every region row lands in it.
enum class RowDestination { kImage, kRow };
int CollectRowLayers(MOXHANDLE record, CompositionEntry *entries, int x0, int y0, int x1, int y1, ImageLayer *out,
                     RowDestination shape);
// Unlocks the layers and the destination held by a collection of count entries.
void ReleaseCollectedLayers(CompositionEntry *entries, int count);
// Fills the destination entry (entries[count]). 0, or -4 when its work
// buffer cannot be allocated (last error -4).
int ComposeLayers(CompositionEntry *entries, int count);
// The composed layer over a colour: a new DIB, or 0 (also for a mask-only result).
MOXHANDLE MergeOnColour(const ImageLayer *composed, int x0, int y0, int x1, int y1, TIVCOLORREF colour);
// Blends the composed image over white in place at the composed opacity and
// returns it, or 0 for a mask-only result.
MOXHANDLE BlendOverWhite(const ImageLayer *composed);

// The whole canvas over a colour, without the stack's total opacity.
MOXHANDLE FlattenOnColour(MOXHANDLE record, TIVCOLORREF colour);
// FlattenOnColour reduced into a box as the thumbnail scaler reduces it
// (ScaleToBox: 24 bits, nearest pixel), composing only the rows it samples,
// so no canvas-sized block is made.
MOXHANDLE FlattenOnColourToBox(MOXHANDLE record, TIVCOLORREF colour, int boxWidth, int boxHeight);
// A view of width x height at column left, row top counted down from the
// canvas top, over white with the total opacity: 0 with *out set, -1 the
// layers could not be collected, -2 no image could be made.
int RenderLayerRegion(MOXHANDLE record, int width, int height, int left, int top, MOXHANDLE *out);
// The whole canvas over white with the total opacity; 0 on failure. Rows
// are composed and blended one at a time, so beside the result only one
// mask row is held.
MOXHANDLE FlattenLayeredImage(MOXHANDLE record);

}  // namespace tiv

namespace tiv_test {
// Lets the compositor use its hand-written AVX2 loops (true, the default)
// or keeps it on the plain ones; returns the previous setting.
bool AllowAvx2Compositing(bool allowed);
// True when this build has the AVX2 loops and the processor runs them.
bool Avx2CompositingAvailable();
}  // namespace tiv_test
