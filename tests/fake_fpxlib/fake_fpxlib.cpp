// The scripted toolkit: one image at a time, values logged for the tests.
#include "fake_fpxlib/fake_fpxlib.h"

#include <cstdio>
#include <cstring>

#include "external/fpx_toolkit.h"

namespace {

// Answers the toolkit's calls from a script and logs the arguments they were given. Entry points
// pass their name to Enter, which appends it to the call list and picks the scripted status. There
// is one image, a static object whose address is the handle, and open, create and close keep a
// count of it. Reads and writes must come row by row from the top, because the row counters in the
// log decide which row is next. Script and log are plain globals that nothing here resets.
FakeFpxScript g_script;
FakeFpxLog g_log;
struct FpxImageTag {
} g_image;

int32_t Enter(const char *name) {
  std::strncat(g_log.calls, name, sizeof g_log.calls - std::strlen(g_log.calls) - 2);
  std::strncat(g_log.calls, " ", sizeof g_log.calls - std::strlen(g_log.calls) - 1);
  return std::strcmp(g_script.failCall, name) == 0 ? g_script.failStatus : 0;
}

// The address serves as an opaque handle: it is compared but never dereferenced.
FpxImage *Image() { return reinterpret_cast<FpxImage *>(&g_image); }

// Checks that the descriptor describes one interleaved row of the given width. With three
// components and width 10, columnStride must be 3 and lineStride 30, and the second and third data
// pointers must lie 1 and 2 bytes below the first.
bool DescribesRow(const FpxImageDesc *d, uint32_t components, uint32_t width) {
  if (!d || d->numberOfComponents != components) return false;
  for (uint32_t c = 0; c < components; ++c) {
    const FpxComponentDesc &k = d->components[c];
    const uint32_t want = components == 1 ? kFpxMonochrome : kFpxRed + c;
    if (k.colorType != want || k.dataType != 0 || k.horzSubsampling != 1 || k.vertSubsampling != 1 ||
        k.columnStride != static_cast<int32_t>(components) ||
        k.lineStride != static_cast<int32_t>(components * width) || !k.data)
      return false;
    // Red, green, blue at bytes 2, 1, 0 of each pixel.
    if (components == 3 && k.data != d->components[0].data - c) return false;
  }
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeFpxScript *FakeFpxGetScript() { return &g_script; }
__attribute__((visibility("default"))) FakeFpxLog *FakeFpxGetLog() { return &g_log; }

__attribute__((visibility("default"))) int32_t FPX_InitSystem() {
  // The counter moves before the status is chosen, so a scripted failure still counts as a start.
  ++g_log.started;
  return Enter("FPX_InitSystem");
}
__attribute__((visibility("default"))) int32_t FPX_ClearSystem() {
  --g_log.started;
  return Enter("FPX_ClearSystem");
}
__attribute__((visibility("default"))) int32_t TestVersion() { return Enter("TestVersion"); }
__attribute__((visibility("default"))) int32_t FPX_SetToolkitMemoryLimit(size_t *limit) {
  // A null limit is logged as 0.
  g_log.memoryLimit = limit ? *limit : 0;
  return Enter("FPX_SetToolkitMemoryLimit");
}
__attribute__((visibility("default"))) int32_t FPX_SetResampleMethod(int32_t method) {
  g_log.resampleMethod = method;
  return Enter("FPX_SetResampleMethod");
}

// Logs the name and the first bytes of the file before looking at the status, so a refused open
// leaves its evidence too. The outputs are written only on success.
__attribute__((visibility("default"))) int32_t FPX_OpenImageByFilename(const char *name, const char *storagePath,
                                                                       uint32_t *width, uint32_t *height,
                                                                       uint32_t *tileWidth, uint32_t *tileHeight,
                                                                       FpxColorSpace *space, FpxImage **image) {
  const int32_t rc = Enter("FPX_OpenImageByFilename");
  std::snprintf(g_log.openedName, sizeof g_log.openedName, "%s", name ? name : "");
  if (FILE *f = name ? std::fopen(name, "rb") : nullptr) {
    g_log.openedExisted = 1;
    (void)!std::fread(g_log.openedHead, 1, sizeof g_log.openedHead, f);
    std::fclose(f);
  }
  // A scripted status wins; otherwise a non-null storage path is refused with 1.
  if (rc != 0 || storagePath) return rc ? rc : 1;
  *width = g_script.width;
  *height = g_script.height;
  *tileWidth = *tileHeight = 64;
  // Clearing the whole structure leaves the component descriptions at zero; only the two fields
  // below are filled.
  std::memset(space, 0, sizeof *space);
  space->isUncalibrated = 1;
  space->numberOfComponents = g_script.components;
  ++g_log.openImages;
  *image = Image();
  return 0;
}

// Accepts exactly the next full row, with inclusive bounds: at width 10 the third call must pass
// x0 = 0, x1 = 9 and y0 = y1 = 2. A mismatch returns 1 even when a status is scripted.
__attribute__((visibility("default"))) int32_t FPX_ReadImageRectangle(FpxImage *image, uint32_t x0, uint32_t y0,
                                                                      uint32_t x1, uint32_t y1, uint32_t resolution,
                                                                      const FpxImageDesc *desc) {
  const int32_t rc = Enter("FPX_ReadImageRectangle");
  const uint32_t n = g_script.components;
  if (image != Image() || x0 != 0 || y0 != y1 || x1 != g_script.width - 1 || y0 != g_log.rowsRead ||
      resolution != kFpxFullResolution || !DescribesRow(desc, n, g_script.width)) {
    ++g_log.badRectangles;
    return 1;
  }
  // Counted before the status is returned, so a row that fails by script is used up and asking for
  // it again is a bad rectangle.
  ++g_log.rowsRead;
  if (rc != 0) return rc;
  for (uint32_t c = 0; c < n; ++c)
    for (uint32_t x = 0; x < g_script.width; ++x)
      desc->components[c].data[x * desc->components[c].columnStride] = FakeFpxSample(x, y0, c);
  return 0;
}

// Logs the arguments before the status is applied. The width and component count kept here are
// what FPX_WriteImageLine later checks its rows against, so creation has to come first.
__attribute__((visibility("default"))) int32_t FPX_CreateImageByFilename(const char *name, uint32_t width,
                                                                         uint32_t height, uint32_t tileWidth,
                                                                         uint32_t tileHeight, FpxColorSpace space,
                                                                         FpxBackground background, int32_t option,
                                                                         FpxImage **image) {
  const int32_t rc = Enter("FPX_CreateImageByFilename");
  std::snprintf(g_log.createdName, sizeof g_log.createdName, "%s", name ? name : "");
  g_log.width = width;
  g_log.height = height;
  g_log.tileWidth = tileWidth;
  g_log.tileHeight = tileHeight;
  g_log.isUncalibrated = space.isUncalibrated;
  g_log.components = space.numberOfComponents;
  for (int c = 0; c < 4; ++c) {
    g_log.colorTypes[c] = space.components[c].colorType;
    g_log.dataTypes[c] = space.components[c].dataType;
    g_log.background[c] = background.color[c];
  }
  g_log.compressOption = option;
  if (rc != 0) return rc;
  ++g_log.openImages;
  *image = Image();
  return 0;
}

// The quality is logged for a wrong handle too, but then the name is missing from the call list.
__attribute__((visibility("default"))) int32_t FPX_SetJPEGCompression(FpxImage *image, uint16_t quality) {
  g_log.quality = quality;
  return image == Image() ? Enter("FPX_SetJPEGCompression") : 1;
}

__attribute__((visibility("default"))) int32_t FPX_WriteImageLine(FpxImage *image, const FpxImageDesc *desc) {
  const int32_t rc = Enter("FPX_WriteImageLine");
  if (rc != 0) return rc;
  // With failAfterRows at 3, rows 0 to 2 are accepted and the fourth call returns 5; the counter
  // stays at 3, so later calls fail as well.
  if (g_script.failAfterRows && g_log.rowsWritten >= g_script.failAfterRows) return 5;
  const uint32_t n = g_log.components;
  if (image != Image() || !DescribesRow(desc, n, g_log.width)) {
    ++g_log.badDescriptions;
    return 1;
  }
  const uint32_t y = g_log.rowsWritten++;
  for (uint32_t x = 0; x < g_log.width; ++x)
    for (uint32_t c = 0; c < n; ++c) {
      // Position in the interleaved log: at width 10 with three components, sample 1 of pixel (2,
      // 1) goes to (10 + 2) * 3 + 1 = 37. Samples past the end of the array are dropped while rows
      // go on being counted.
      const size_t at = (static_cast<size_t>(y) * g_log.width + x) * n + c;
      if (at < sizeof g_log.written) g_log.written[at] = desc->components[c].data[x * desc->components[c].columnStride];
    }
  return 0;
}

__attribute__((visibility("default"))) int32_t FPX_CloseImage(FpxImage *image) {
  const int32_t rc = Enter("FPX_CloseImage");
  // A scripted failure still lowers the count; a foreign handle does not.
  if (image == Image()) --g_log.openImages;
  return rc;
}

}  // extern "C"
