// Nikon raw files (NEF) through the raw-camera browse library, a run-time
// component found through the registry value "CommonFilesDir" and loaded for
// the duration of one call.
#pragma once
#include "tiv.h"

namespace tiv {

// The full image: a 24-bit (or grey 8-bit) DIB of the high bytes of the
// samples; with 16-bit samples and lowByte given, *lowByte receives a DIB of
// the same layout holding the low bytes (0 otherwise; set to 0 first). A
// decode stopped through the abort callback sets the last error -6.
MOXHANDLE LoadNefFile(const char *fileName, MOXHANDLE *lowByte);

// The smallest stored image whose width reaches the box fitted to its
// proportions (the last stored image when none does), at its own size.
MOXHANDLE LoadNefThumbnail(const char *fileName, int maxWidth, int maxHeight);

}  // namespace tiv
