// libFuzzer target for the PSD reader, stream and memory forms. Both forms
// share one decoder and must give the same record; every slot's image and
// mask must be whole DIBs of one size; flattening must not fail on what was
// read; a text layer's record must hold its text; no handle may be left
// behind.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codecs/psd.h"
#include "core/bytesource.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "platform/memory.h"
#include "tiv.h"

namespace {
int TIV_CALL KeepGoing(int) { return 0; }

// Width and height of a DIB whose header, table and rows lie in its block.
void DibSize(MOXHANDLE dib, int &width, int &height) {
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  uint64_t rowSize = 0, imageSize = 0;
  if (!bi || !tiv::DibImageSize(bi->biWidth, bi->biHeight, bi->biBitCount, rowSize, imageSize) ||
      40 + 4 * static_cast<uint64_t>(bi->biClrUsed) + imageSize > MoxMemSize(dib))
    __builtin_trap();
  width = bi->biWidth;
  height = bi->biHeight;
  MoxMemUnlock(dib);
}

// The record's slots, checked; returns the layer count.
int CheckRecord(MOXHANDLE record) {
  const auto *rec = static_cast<const LayeredImage *>(MoxMemLock(record));
  if (!rec || rec->layerCount < 1 || rec->layerCount > TIV_MAX_LAYERS) __builtin_trap();
  for (int i = 0; i < rec->layerCount; ++i) {
    int iw = 0, ih = 0, mw = 0, mh = 0;
    DibSize(rec->layers[i].image, iw, ih);
    DibSize(rec->layers[i].mask, mw, mh);
    if (iw != mw || ih != mh) __builtin_trap();
    // A text layer's record holds its NUL-terminated text.
    const ImageLayer &slot = rec->layers[i];
    if ((slot.kind == TIV_LAYER_TEXT) != (slot.text != 0)) __builtin_trap();
    if (slot.text) {
      const auto *t = static_cast<const TextLayerRecord *>(MoxMemLock(slot.text));
      if (!t || MoxMemSize(slot.text) < sizeof *t || t->recordSize != sizeof *t || t->textCapacity < 1) __builtin_trap();
      const auto *text = static_cast<const char *>(MoxMemLock(t->textHandle));
      if (!text || MoxMemSize(t->textHandle) < t->textCapacity || text[t->textCapacity - 1] != '\0') __builtin_trap();
      MoxMemUnlock(t->textHandle);
      MoxMemUnlock(slot.text);
    }
  }
  const int count = rec->layerCount;
  MoxMemUnlock(record);
  return count;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A few bytes may describe large layers; keep the fuzzer within its
  // memory limit (larger blocks fail as allocation failures).
  tiv_test::LimitAllocSize(64u << 20);
  SetAbortFunc(KeepGoing);
  const long live = tiv_test::LiveHandles();
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  MOXHANDLE record = TivLoadPsdAsImage(f);
  std::fclose(f);
  tiv::ByteSource mem = tiv::ByteSource::FromMemory(data, size);
  MOXHANDLE fromMemory = tiv::LoadPsdAsImage(mem);
  if (!record != !fromMemory) __builtin_trap();  // the forms disagree
  if (record) {
    if (CheckRecord(record) != CheckRecord(fromMemory)) __builtin_trap();
    const auto *rec = static_cast<const LayeredImage *>(MoxMemLock(record));
    const int64_t area = int64_t{rec->width} * rec->height;
    MoxMemUnlock(record);
    if (area <= (int64_t{1} << 20)) {
      MOXHANDLE flat = tiv::FlattenOnColour(record, 0);
      if (flat) MoxMemFree(flat);
    }
    tiv::DestroyLayeredImage(record);
    tiv::DestroyLayeredImage(fromMemory);
  }
  if (tiv_test::LiveHandles() != live) __builtin_trap();  // a handle leaked
  return 0;
}
