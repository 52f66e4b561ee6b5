#include "core/file_target.h"

#include "tiv.h"

namespace tiv {

int WriteFileTarget(const char *fileName, const FileTargetCodes &codes, int (*write)(FILE *stream, void *context),
                    void *context) {
  if (!fileName) return codes.open;
  FILE *f = std::fopen(fileName, "wb");
  if (!f) return codes.open;
  int r = write(f, context);
  // Data still buffered is only on disk once the close succeeds.
  if (std::fclose(f) != 0 && r == TIV_OK) r = codes.close;
  return r;
}

}  // namespace tiv
