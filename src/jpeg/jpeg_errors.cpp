#include "jpeg/jpeg_errors.h"

#include "core/internal.h"

namespace tiv {
namespace {

static_assert(JERR_OUT_OF_MEMORY == 54, "libjpeg's out-of-memory message code");

// Runs inside libjpeg; control goes back to the setjmp of the entry point,
// which destroys the object. Nothing here owns resources.
void FatalError(j_common_ptr cinfo) {
  JpegErrors *mgr = reinterpret_cast<JpegErrors *>(cinfo->err);
  // Past the memory limit set on the object libjpeg asks for backing store,
  // which it does not have: that too is running out of memory.
  const int code = mgr->pub.msg_code;
  if (mgr->setLastError && (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE)) SetOutOfMemory();
  std::longjmp(mgr->jump, 1);
}

// Warnings (level -1) are counted so a caller could tell damaged data; trace
// messages are dropped. Nothing is printed.
void QuietMessage(j_common_ptr cinfo, int level) {
  if (level < 0) cinfo->err->num_warnings++;
}

void NoOutput(j_common_ptr) {}

}  // namespace

jpeg_error_mgr *InitJpegErrors(JpegErrors *mgr, int setLastError) {
  jpeg_error_mgr *pub = jpeg_std_error(&mgr->pub);
  pub->error_exit = FatalError;
  pub->emit_message = QuietMessage;
  pub->output_message = NoOutput;
  mgr->setLastError = setLastError;
  return pub;
}

}  // namespace tiv
