// FlashPix through the toolkit component "fpxlib.dll", loaded for the
// duration of one call. The public entries TivLoadFpxFile and TivDumpFpxFile
// are declared in tiv.h.
#pragma once
#include "tiv.h"

namespace tiv {
// The toolkit's memory limit passed before every load and save, in bytes.
constexpr size_t kFpxMemoryLimit = 20000000;
}  // namespace tiv
