// The scripted browse library (see fake_nkbrowse.h).
#include "fake_nkbrowse/fake_nkbrowse.h"

#include <cstring>
#include <stdexcept>

#include "external/nef_blocks.h"

namespace {

// Plays the browse library behind one entry function. Nkfl_Entry logs the command and the size
// word of its block, then throws or returns a status if the script says so, and otherwise lets Run
// fill the block or decode through Fill. FakeNk_Set installs a script and clears the log, so it
// begins each case.
FakeNkScript g_script;
FakeNkLog g_log;

// Stored images are numbered from 1. Number 0, or one above storedCount or above the four slots,
// gives null, which Run answers with 5.
const FakeNkImage *Stored(uint32_t image) {
  return image >= 1 && image <= g_script.storedCount && image <= 4 ? &g_script.stored[image - 1] : nullptr;
}

uint32_t Channels(uint32_t model) { return model == 2 ? 1 : (model == 0x22 || model == 4) ? 4 : 3; }

// Decodes only into a block that fits exactly: 10 x 4 pixels with three channels of 2 bytes need a
// bufferSize of 240, and anything else returns 5.
int32_t Fill(const nk::DecodeBlock &b, const FakeNkImage &img) {
  if (b.width != img.width || b.height != img.height) return 5;
  const uint32_t c = Channels(img.colourModel), bytes = img.bytesPerSample;
  if (b.bufferSize != uint64_t(img.width) * img.height * c * bytes) return 5;
  if (g_script.callAbort && b.abort) {
    // Asked before the first sample is written, so a cancelled decode leaves the buffer untouched.
    const int32_t answer = b.abort(1, 0, 1);
    g_log.abortAnswer = answer;
    if (answer) return answer;
  }
  auto *out = static_cast<uint8_t *>(b.buffer);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      for (uint32_t k = 0; k < c; ++k) {
        const uint32_t v = FakeNkSample(x, y, k, bytes);
        *out++ = static_cast<uint8_t>(v);
        // The low byte went first, so 16-bit samples are little-endian.
        if (bytes == 2) *out++ = static_cast<uint8_t>(v >> 8);
      }
  return 0;
}

int32_t Run(uint32_t command, void *block) {
  switch (command) {
    case nk::kInitialise: {
      auto *b = static_cast<nk::InitBlock *>(block);
      g_log.version = b->version;
      g_log.memory = b->memory;
      std::memcpy(g_log.tempName, b->tempName, sizeof g_log.tempName);
      // The copy takes the whole array whether or not it holds a terminator, so the last byte is
      // forced to zero.
      g_log.tempName[259] = '\0';
      ++g_log.initialised;
      return 0;
    }
    case nk::kTerminate: --g_log.initialised; return 0;
    case nk::kOpen: {
      auto *b = static_cast<nk::OpenBlock *>(block);
      g_log.kind = b->kind;
      std::strncpy(g_log.fileName, b->fileName ? b->fileName : "", sizeof g_log.fileName - 1);
      b->document = 77;
      ++g_log.openDocuments;
      return 0;
    }
    case nk::kClose: --g_log.openDocuments; return 0;
    case nk::kImageInfo: {
      auto *b = static_cast<nk::ImageInfoBlock *>(block);
      b->width = g_script.image.width;
      b->height = g_script.image.height;
      b->bytesPerSample = g_script.image.bytesPerSample;
      b->colourModel = g_script.image.colourModel;
      b->further = 0xDEAD;
      b->dpi = g_script.dpi;
      return 0;
    }
    // 0 marks the main image in the log, which cannot clash with stored images because they start
    // at 1.
    case nk::kDecodeImage: g_log.decodedImage = 0; return Fill(*static_cast<nk::DecodeBlock *>(block), g_script.image);
    case nk::kCountStoredImages: static_cast<nk::CountBlock *>(block)->count = g_script.storedCount; return 0;
    case nk::kStoredImageInfo: {
      auto *b = static_cast<nk::StoredInfoBlock *>(block);
      const FakeNkImage *img = Stored(b->image);
      if (!img) return 5;
      b->width = img->width;
      b->height = img->height;
      b->bytesPerSample = img->bytesPerSample;
      b->colourModel = img->colourModel;
      return 0;
    }
    case nk::kDecodeStoredImage: {
      auto *b = static_cast<nk::DecodeBlock *>(block);
      const FakeNkImage *img = Stored(b->image);
      if (!img) return 5;
      g_log.decodedImage = b->image;
      return Fill(*b, *img);
    }
    default: return 1;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void FakeNk_Set(const FakeNkScript *script) {
  g_script = *script;
  std::memset(&g_log, 0, sizeof g_log);
}

extern "C" __attribute__((visibility("default"))) const FakeNkLog *FakeNk_Log() { return &g_log; }

extern "C" __attribute__((visibility("default"))) int32_t NK_CALL Nkfl_Entry(uint32_t command, void *block) {
  // Later commands still run but are no longer recorded.
  if (g_log.count < 64) {
    g_log.commands[g_log.count] = command;
    g_log.sizes[g_log.count] = block ? *static_cast<uint32_t *>(block) : 0;
    ++g_log.count;
  }
  // A command that throws or fails by script never reaches Run, so the open and initialise
  // counters stay as they were.
  if (command == g_script.throwCommand) throw std::runtime_error("scripted failure");
  if (command == g_script.failCommand) return g_script.failStatus;
  return Run(command, block);
}
