#include "core/file_target.h"

#include "platform/tempfiles.h"
#include "tiv.h"

namespace tiv {

// The new file is written beside the target and renamed over it only when
// the writer succeeded and every byte reached the file, so a failed save
// (a full disk, a size limit, a refused image, an abort) leaves the old file
// whole. Where the platform cannot replace the file it is written in place.
int WriteFileTarget(const char *fileName, const FileTargetCodes &codes, int (*write)(FILE *stream, void *context),
                    void *context) {
  if (!fileName) return codes.open;
  tiv_platform::ReplacementFile file;
  if (!tiv_platform::BeginReplacement(fileName, file)) return codes.open;
  int r = write(file.stream, context);
  if (r != TIV_OK) {
    tiv_platform::AbandonReplacement(file);
    return r;
  }
  // Data still buffered is only on disk once the close succeeds.
  if (!tiv_platform::CommitReplacement(file)) return codes.close;
  return TIV_OK;
}

}  // namespace tiv
