// What the metafile loaders could not draw, for the tool's report.
#pragma once
#include "metafile/metafile.h"

namespace tiv {
// The report of the last metafile load on this thread (empty after a load
// of another kind or ClearMetafileReport).
tiv_metafile::PlaybackReport LastMetafileReport();
void ClearMetafileReport();
}  // namespace tiv
