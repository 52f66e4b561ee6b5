// The metafile objects behind HENHMETAFILE handles (shared by src/metafile only).
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "metafile/metafile.h"

namespace tiv_metafile {

struct EnhMetaFile {
  std::vector<uint8_t> bytes;  // checked whole: records inside, sizes multiples of 4
  win::ENHMETAHEADER header{};
  std::mutex reportMutex;
  PlaybackReport report;
};

std::shared_ptr<EnhMetaFile> Find(win::HENHMETAFILE handle);
// Takes over a copy of bytes that passed Check; 0 when memory runs out.
win::HENHMETAFILE Adopt(std::vector<uint8_t> &&bytes);
// True when the bytes form a whole enhanced metafile.
bool Check(const uint8_t *bytes, size_t size);

// The playback under way on this thread (set by EnumEnhMetaFile).
struct Playback {
  win::HDC dc = 0;
  EnhMetaFile *metafile = nullptr;
  int savedLevel = 0;
  // Objects replaced in their slot while selected: deleted when playback ends.
  std::vector<win::HGDIOBJ> orphans;  // the playback's own save of the context: records restore no further
  PlaybackReport report;
};
Playback *CurrentPlayback();

}  // namespace tiv_metafile
