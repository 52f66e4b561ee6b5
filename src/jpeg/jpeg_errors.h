// libjpeg's error manager as the library uses it: messages are never shown,
// warnings are only counted, and a fatal error jumps back to the entry point.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// after jpeglib.h, which it builds on
#include <jerror.h>

namespace tiv {

struct JpegErrors {
  jpeg_error_mgr pub;  // first, so the manager's address is this record's
  jmp_buf jump;
  int setLastError;  // out of memory sets the last error -4 when non-zero
};

// Fills mgr and returns the pointer to hand to cinfo.err.
jpeg_error_mgr *InitJpegErrors(JpegErrors *mgr, int setLastError);

}  // namespace tiv
