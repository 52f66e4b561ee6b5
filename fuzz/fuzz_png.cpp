// The PNG stream reader over arbitrary bytes: no crash, no leak, no message.
#include <cstdint>
#include <cstdio>

#include "platform/memory.h"
#include "tiv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  const long before = tiv_test::LiveHandles();
  MOXHANDLE dib = TivLoadPng(f);
  std::fclose(f);
  if (dib) MoxMemFree(dib);
  if (tiv_test::LiveHandles() != before) __builtin_trap();
  return 0;
}
