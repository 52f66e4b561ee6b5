// The process-wide LZW switch: when off, every LZW reader and writer (GIF,
// LZW-compressed TIFF) refuses its work.
#pragma once

namespace tiv {
bool LzwEnabled();
void SetLzwEnabled(bool on);
}  // namespace tiv
