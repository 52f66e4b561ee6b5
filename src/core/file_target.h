// The one place where a writer that takes a file name opens and closes its
// target: every TivDump*File-style entry point calls WriteFileTarget with the
// stream writer and its own failure codes, so how the target is created and
// finished is decided here for all formats.
#pragma once

#include <cstdio>
#include <type_traits>

namespace tiv {

// A writer's failure codes for the two steps around its stream writer.
struct FileTargetCodes {
  int open;   // the target cannot be created
  int close;  // data still buffered could not be written when closing
};

// Creates fileName, calls write(stream, context) and closes the stream. The
// writer's result, or codes.open when the file cannot be created, or
// codes.close when the writer succeeded but the close failed. fileName is not
// null (callers check their arguments first).
int WriteFileTarget(const char *fileName, const FileTargetCodes &codes, int (*write)(FILE *stream, void *context),
                    void *context);

// The same with any callable int(FILE *).
template <class Write>
int WriteFileTarget(const char *fileName, const FileTargetCodes &codes, Write &&write) {
  using Fn = std::remove_reference_t<Write>;
  return WriteFileTarget(
      fileName, codes, [](FILE *stream, void *context) { return (*static_cast<Fn *>(context))(stream); },
      const_cast<void *>(static_cast<const void *>(&write)));
}

}  // namespace tiv
