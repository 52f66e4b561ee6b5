// A scripted Photo CD access library: records what the loader asked for and
// answers with configured statuses and a small DIB. Built three times: whole,
// without the setters and the close ("sparse"), and without PCDrefOpen.
#pragma once
#include <cstdint>

struct FakePcdScript {
  uint16_t openStatus = 0, formatStatus = 0, resolutionStatus = 0;
  int bits = 24;             // 24: 2 x 2 after the 1024-byte gap; 8: 2 x 2 with a 4-entry table
  bool noImage = false;      // PCDloadImage hands back no handle
  uint32_t clrUsed = 7;      // what the header says before the loader's rules
  int32_t xPelsPerMeter = 0;
};

struct FakePcdRecord {
  uint32_t source = 0;
  int32_t format = -1, resolution = -1;
  int opens = 0, closes = 0, loads = 0;
  int abortAnswer = -100;    // what the registered check answered during the load
};

using FakePcdSetScriptFn = void (*)(const FakePcdScript *);
using FakePcdRecordFn = void (*)(FakePcdRecord *);
