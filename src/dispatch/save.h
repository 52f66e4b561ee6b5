// The save dispatch's internal pieces shared with the codec table.
#pragma once

#include <cstdint>

#include "dispatch/codec_table.h"
#include "tiv.h"

namespace tiv {

// The record's layer-0 image itself (not a copy) when the record is one plain
// layer that covers the canvas: one layer of kind 0, opacity 100, visible, at
// (0, 0), of the canvas size, with a mask that is 255 everywhere. 0
// otherwise. The image stays the record's.
MOXHANDLE SingleLayerImage(MOXHANDLE record);

// Writer of a whole layered record (file name, record, quality).
using LayeredWriter = int(TIV_CALL *)(const char *, MOXHANDLE, int);

// Saves a DIB through a layered writer: a record is built around the DIB,
// written with the quality, and destroyed again. The caller's DIB is taken
// back out of the record first; the images the record made for itself (the
// split halves of a 48- or 16-bit source) go with it. -1 when no record can
// be made.
int SaveDibAsLayers(const SaveArgs &args, MOXHANDLE dib, LayeredWriter writer);

}  // namespace tiv
