// Photo CD images through the Photo CD access library ("PCDLIB32.DLL"), a
// run-time component loaded for the duration of one load; each of its
// functions is looked up by name just before it is called.
#pragma once
#include <cstdint>

#include "tiv.h"

namespace tiv {

// The access library's format and resolution codes for a request: mode 0
// or 1 use the format flag (non-zero 10, zero 11) and the resolution index
// (0 ... 4 give 1 ... 5, anything else 3); mode 2 asks for 11 and 3; any
// other mode for 11 and 1.
void PcdRequestCodes(int formatFlag, uint32_t resolutionIndex, int mode, int32_t &format, int32_t &resolution);

}  // namespace tiv
