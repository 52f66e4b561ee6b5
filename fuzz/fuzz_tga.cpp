// libFuzzer target for the Targa reader, stream and memory forms. Both forms
// share one decoder and must give the same image; the result must hold its
// header, table and rows inside its block; no handle may be left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/tga.h"
#include "core/bytesource.h"
#include "core/internal.h"
#include "dib_checks.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Run-length data may legitimately describe a large area from few bytes;
  // keep the fuzzer within its memory limit.
  tiv_test::LimitAllocSize(64u << 20);
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  MOXHANDLE dib = TivLoadTga(f);
  fclose(f);
  tiv::ByteSource mem = tiv::ByteSource::FromMemory(data, size);
  MOXHANDLE fromMemory = tiv::LoadTga(mem);
  if (!dib != !fromMemory) __builtin_trap();  // the forms disagree
  if (dib) {
    if (!fuzz_checks::SameDib(dib, fromMemory)) __builtin_trap();
    // What was read must also be writable, both ways.
    for (int compress = 0; compress < 2; ++compress) {
      FILE *out = std::tmpfile();
      if (out) {
        if (TivDumpTga(out, dib, compress) != 0) __builtin_trap();
        std::fclose(out);
      }
    }
    MoxMemFree(dib);
    MoxMemFree(fromMemory);
  }
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
