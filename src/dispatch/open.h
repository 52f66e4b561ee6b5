// The open dispatch's internal pieces: post-load normalisation and the
// Photo CD path with its process-wide selections.
#pragma once

#include <atomic>
#include <cstdint>

#include "dispatch/codec_table.h"
#include "platform/windows.h"
#include "tiv.h"

namespace tiv {

enum class Normalised {
  kDone,              // the image is grey 8-bit or 24-bit (converted or kept)
  kConversionFailed,  // the expansion failed; the loaded image is untouched
  kRefused,           // a depth no expansion handles; the image was freed
};

// Brings a loaded DIB to grey 8-bit or 24-bit in place of *dib: a converted
// image replaces it (the loaded one is freed). The layered open keeps a
// 4-bit image with a grey table as grey (forImage).
Normalised NormaliseDib(MOXHANDLE *dib, bool forImage);

// The Photo CD format flag and resolution index. They live for the process:
// the open dispatch sets them from options words 9 and 10 and the options
// dialog edits them.
std::atomic<int> &PhotoCdFormatSelection();
std::atomic<int> &PhotoCdResolutionSelection();

// The Photo CD options dialog's procedure (template 9071; parameter: the
// file name for the title): OK stores the format flag and resolution index
// into the selections and sets the last error 0; Cancel or closing sets -6.
intptr_t PhotoCdOptionsProc(win::HWND dialog, uint32_t message, win::WPARAM wParam, win::LPARAM lParam);

// The Photo CD file loader (file name, format flag, resolution index, mode).
using PhotoCdLoader = MOXHANDLE (*)(const char *, int, int, int);

// The Photo CD path of TivOpenFile and TivOpenFileAsImage: selections from
// the record, mode from word 8 (2 without a record; -1 becomes 0 and is
// written into the record the dispatch writes back), the resource library
// held while loading.
MOXHANDLE OpenPhotoCd(const OpenArgs &args, PhotoCdLoader loader);
// The thumbnail form: format flag 0, resolution index 0, mode 3.
MOXHANDLE OpenPhotoCdThumbnail(const OpenArgs &args, PhotoCdLoader loader);

}  // namespace tiv
