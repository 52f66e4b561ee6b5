// The command interface of the raw-camera browse library ("NkBrowseLib3.dll",
// entry point "Nkfl_Entry"): command numbers, statuses and the parameter
// blocks, shared by the NEF loader and our own browse-library component.
//
// Every block starts with its size in bytes. Words are 32-bit little-endian;
// words that carry an address are pointer-sized, so on a 32-bit host the
// blocks are exactly 276, 20, 20, 40, 44, 40, 40 and 44 bytes, and on a
// 64-bit build the open and decode blocks grow by their address words (the
// size word says which layout a caller used; a component refuses any other).
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define NK_CALL __stdcall
#else
#define NK_CALL
#endif

namespace nk {

enum Command : uint32_t {
  kInitialise = 1,
  kTerminate = 2,
  kOpen = 3,
  kClose = 4,
  kImageInfo = 17,
  kDecodeImage = 18,
  kStoredImageInfo = 33,
  kDecodeStoredImage = 34,
  kCountStoredImages = 37,
};

// Statuses: 0 success. 8 is what the loader reports for a component that is
// missing, faulted or threw; 13 a decode stopped through the abort bridge.
// The others are our component's own.
enum Status : int32_t {
  kOk = 0,
  kBadBlock = 1,        // null block, wrong size word or a non-zero reserved word
  kNotInitialised = 2,  // no initialise before, or terminate without one
  kBadDocument = 3,     // unknown document handle
  kCannotOpen = 4,      // no such file, not a raw file, not a Nikon raw file
  kBadImage = 5,        // image number out of range, or width/height/buffer not as reported
  kDecodeFailed = 6,    // damaged or truncated data
  kNoMemory = 7,
  kFailed = 8,
  kCancelled = 13,
};

constexpr uint32_t kInterfaceVersion = 0x3000000u;
constexpr uint32_t kSourceFileName = 1;

// Colour models and what they mean for the samples of a pixel.
constexpr uint32_t kModelGrey = 2;     // one sample
constexpr uint32_t kModelRgb = 0x20;   // red, green, blue
constexpr uint32_t kModelRgba = 0x22;  // red, green, blue, coverage
constexpr uint32_t kModelCmyk4 = 4;    // four samples

// The abort bridge: called now and then during decoding; a non-zero answer
// (13) stops the decode, which then answers 13.
using AbortBridge = int32_t(NK_CALL *)(uint32_t stage, uint32_t done, uint32_t total);
using EntryPoint = int32_t(NK_CALL *)(uint32_t command, void *block);

struct InitBlock {  // command 1
  uint32_t size;
  uint32_t version;    // kInterfaceVersion
  uint32_t memory;     // bytes the component may use (half the physical memory)
  uint32_t reserved;   // 0
  char tempName[260];  // a temporary file name the component may use
};

struct OpenBlock {  // command 3
  uint32_t size;
  uint32_t document;  // out: non-zero document handle
  uint32_t kind;      // kSourceFileName
  const char *fileName;
  uint32_t reserved;
};

struct CloseBlock {  // command 4
  uint32_t size;
  uint32_t document;
  uint32_t reserved[3];
};

struct ImageInfoBlock {  // command 17
  uint32_t size;
  uint32_t document;
  uint32_t reserved;
  uint32_t width;           // out
  uint32_t height;          // out
  uint32_t bytesPerSample;  // out: 1 or 2
  uint32_t colourModel;     // out
  uint32_t further;         // out: not used by the library
  double dpi;               // out: resolution in dots per inch, 0 when unknown
};

struct DecodeBlock {  // commands 18 (image 0) and 34 (stored image 1..n)
  uint32_t size;
  uint32_t document;
  uint32_t image;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t width;       // as reported by command 17 or 33
  uint32_t height;
  uint32_t bufferSize;  // bytes: width * height * samples * bytes per sample
  void *buffer;
  AbortBridge abort;    // may be null
  uint32_t reserved3;
};

struct CountBlock {  // command 37
  uint32_t size;
  uint32_t document;
  uint32_t count;  // out
  uint32_t reserved[7];
};

struct StoredInfoBlock {  // command 33
  uint32_t size;
  uint32_t document;
  uint32_t image;           // 1-based
  uint32_t width;           // out
  uint32_t height;          // out
  uint32_t bytesPerSample;  // out
  uint32_t colourModel;     // out
  uint32_t further;         // out: not used by the library
  uint32_t reserved[2];
};

static_assert(sizeof(InitBlock) == 276);
static_assert(sizeof(CloseBlock) == 20);
static_assert(sizeof(ImageInfoBlock) == 40 && offsetof(ImageInfoBlock, dpi) == 32);
static_assert(sizeof(CountBlock) == 40);
static_assert(sizeof(StoredInfoBlock) == 40);
static_assert(offsetof(DecodeBlock, bufferSize) == 28 && offsetof(DecodeBlock, buffer) == 32);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OpenBlock) == 20 && sizeof(DecodeBlock) == 44);
#else
static_assert(sizeof(OpenBlock) == 32 && offsetof(OpenBlock, fileName) == 16);
static_assert(sizeof(DecodeBlock) == 56 && offsetof(DecodeBlock, abort) == 40);
#endif

}  // namespace nk
