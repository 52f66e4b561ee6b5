// A scripted stand-in for the raw-camera browse library, for the cases a
// real file cannot show (grey and four-channel images, 8-bit samples, chosen
// statuses, exceptions, cancelling). Tests keep their own reference to the
// module so that its script and log survive the loader's unloading.
#pragma once
#include <cstdint>

struct FakeNkImage {
  uint32_t width, height, bytesPerSample, colourModel;
};

struct FakeNkScript {
  FakeNkImage image;        // command 17
  double dpi;
  uint32_t storedCount;     // command 37
  FakeNkImage stored[4];    // command 33
  uint32_t failCommand;     // this command answers failStatus (0: none)
  int32_t failStatus;
  uint32_t throwCommand;    // this command throws (0: none)
  int callAbort;            // decodes ask the abort bridge once and return its non-zero answer
};

struct FakeNkLog {
  uint32_t commands[64];
  uint32_t sizes[64];  // size word of each block (0 for none)
  int count;
  long initialised;    // initialise minus terminate
  long openDocuments;  // open minus close
  uint32_t version, memory, kind;
  char tempName[260];
  char fileName[260];
  uint32_t decodedImage;
  int abortAnswer;
};

// Sample k of pixel (x, y) the fake decodes (16 or 8 bits).
inline uint32_t FakeNkSample(uint32_t x, uint32_t y, uint32_t k, uint32_t bytes) {
  const uint32_t v = x * 1237u + y * 4099u + k * 7919u + 5u;
  return bytes == 2 ? (v & 0xFFFFu) : (v * 7u + k) & 0xFFu;
}

using FakeNkSetFunc = void (*)(const FakeNkScript *);
using FakeNkLogFunc = const FakeNkLog *(*)();
