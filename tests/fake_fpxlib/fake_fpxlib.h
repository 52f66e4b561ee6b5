// A scripted stand-in for the FlashPix toolkit component, for the cases a
// real file cannot show (chosen statuses, other component counts) and for
// checking the calls and values the loader and writer pass. Tests keep their
// own reference to the module so that its script and log survive the
// loader's unloading.
#pragma once
#include <cstddef>
#include <cstdint>

struct FakeFpxScript {
  uint32_t width, height;
  uint16_t components;     // number of components the opened file reports
  char failCall[40];       // this function answers failStatus ("" none)
  int32_t failStatus;
  uint32_t failAfterRows;  // FPX_WriteImageLine fails from this row on (0: never)
};

struct FakeFpxLog {
  char calls[1024];  // function names in order, separated by spaces
  long started;      // init minus clear
  long openImages;   // open/create minus close
  size_t memoryLimit;
  int32_t resampleMethod;
  char openedName[4096];
  int openedExisted;              // the file named to the open existed then
  unsigned char openedHead[16];   // and began with these bytes
  int badRectangles;              // reads that were not one full row at full resolution
  uint32_t rowsRead;
  // creation
  char createdName[4096];
  uint32_t width, height, tileWidth, tileHeight;
  uint16_t isUncalibrated, components;
  uint32_t colorTypes[4], dataTypes[4];
  int32_t background[4];
  int32_t compressOption;
  uint16_t quality;
  uint32_t rowsWritten;
  unsigned char written[64 * 64 * 3];  // samples written (components interleaved, top row first)
  int badDescriptions;  // descriptions other than the DIB layout the library states
};

// Sample c of pixel (x, y) the fake reads.
inline unsigned char FakeFpxSample(uint32_t x, uint32_t y, uint32_t c) {
  return static_cast<unsigned char>(x * 37u + y * 101u + c * 53u + 7u);
}

using FakeFpxScriptFn = FakeFpxScript *(*)();
using FakeFpxLogFn = FakeFpxLog *(*)();
