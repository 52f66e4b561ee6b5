// libFuzzer target for the own TIFF reader, stream and memory forms. Both go
// through one decoder: whatever the memory form reads, the stream form must
// read the same (the stream form also takes 16-bit grey); the result must
// hold its header, table and rows inside its block, be writable both ways,
// and leave no handle behind. The last input byte picks the LZW switch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/tiff.h"
#include "core/internal.h"
#include "dib_checks.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // LZW packs large areas into few bytes; keep the fuzzer within its limit.
  tiv_test::LimitAllocSize(64u << 20);
  SetAbortFunc(KeepGoing);
  const bool lzwOff = size > 0 && (data[size - 1] & 0x80) && (data[size - 1] & 0x01);
  TivDisableLzw(lzwOff ? 1 : 0);
  const long live = tiv_test::LiveHandles();

  MOXHANDLE memLow = 0;
  MOXHANDLE mem = TivLoadMemTif48Bit(data, static_cast<int>(size), &memLow);
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  MOXHANDLE streamLow = 0;
  MOXHANDLE stream = tiv::LoadTif48Bit(f, &streamLow);
  const int isLzw = TivIsLZWTif(f);
  std::fclose(f);
  if (stream == 1) {
    if (!lzwOff || isLzw != 1 || mem || memLow || streamLow) __builtin_trap();
    stream = 0;
  }
  if (mem && (!stream || !fuzz_checks::SameDib(mem, stream))) __builtin_trap();  // the forms disagree
  if (memLow && (!streamLow || !fuzz_checks::SameDib(memLow, streamLow))) __builtin_trap();
  if (stream) {
    if (streamLow) fuzz_checks::CheckedDibBytes(streamLow);
    // What was read must also be writable, both ways (16-bit samples too).
    for (int compress = 0; compress < 2; ++compress) {
      FILE *out = std::tmpfile();
      if (out) {
        const int r = tiv::DumpTif(out, stream, compress, streamLow);
        if (r != 0 && !(compress && lzwOff)) __builtin_trap();
        std::fclose(out);
      }
    }
  }
  MoxMemFree(mem);
  MoxMemFree(memLow);
  MoxMemFree(stream);
  MoxMemFree(streamLow);
  TivDisableLzw(0);
  if (tiv_test::LiveHandles() != live) std::abort();  // a handle leaked
  return 0;
}
