// libFuzzer target for the PCX reader, stream and memory forms. Both forms
// share one decoder and must give the same image and leave the stream in the
// same place; the result must hold its rows inside its block; no handle may
// be left behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/pcx.h"
#include "core/bytesource.h"
#include "core/internal.h"
#include "dib_checks.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Keep single blocks within the fuzzer's memory limit; the reader itself
  // is bounded by the data present and the 2 GiB block limit.
  tiv_test::LimitAllocSize(64u << 20);
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size ? size : 1, "rb");
  if (!f) return 0;
  MOXHANDLE dib = size ? TivLoadPcx(f) : 0;
  const long streamEnd = std::ftell(f);
  fclose(f);
  tiv::ByteSource mem = tiv::ByteSource::FromMemory(data, size);
  MOXHANDLE fromMemory = tiv::LoadPcx(mem);
  if (!dib != !fromMemory) __builtin_trap();  // the forms disagree
  if (dib) {
    if (streamEnd != mem.Tell()) __builtin_trap();
    if (!fuzz_checks::SameDib(dib, fromMemory)) __builtin_trap();
    MoxMemFree(dib);
    MoxMemFree(fromMemory);
  }
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
