// Memory handles in both modes, settings, callbacks, last error, format lists.
#include <algorithm>
#include <cstring>

#include "core/internal.h"
#include "support/testing.h"

namespace {

using MemoryModesTest = tt::LeakCheckedTest;
// The int parameter goes to TivSetHugeMemory, so a test on this fixture runs once with 0 and once
// with 1. Tests that pick the mode themselves use the plain MemoryModesTest alias instead.
class MemoryTest : public tt::LeakCheckedTest, public ::testing::WithParamInterface<int> {};

TEST_P(MemoryTest, AllocLockResizeFree) {
  TivSetHugeMemory(GetParam());
  MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 5000);
  ASSERT_NE(h, 0u);
  auto *p = static_cast<uint8_t *>(MoxMemLock(h));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(p[i], 0) << "zero fill at " << i;
  std::memset(p, 0xAB, 5000);
  MoxMemUnlock(h);
  // The resize may hand back a different handle, since in huge mode a handle is the block's
  // address, so only h2 is used from here on.
  MOXHANDLE h2 = MoxMemReAlloc(h, 20000, MOX_MEM_MOVEABLE);
  ASSERT_NE(h2, 0u);
  p = static_cast<uint8_t *>(MoxMemLock(h2));
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(p[i], 0xAB) << "content kept at " << i;
  MoxMemUnlock(h2);
  // At least, not exactly, because huge mode reports whole pages: 20000 bytes there come back as
  // 20480.
  EXPECT_GE(MoxMemSize(h2), 20000u);
  EXPECT_EQ(MoxMemFree(h2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, MemoryTest, ::testing::Values(0, 1));

TEST_F(MemoryModesTest, ResizingAcrossTheLargeBlockSizeKeepsContents) {
  // Small heap blocks and large mapped blocks trade places on reallocation.
  const uint32_t steps[] = {100, 3u << 20, 5u << 20, 4u << 20, 1000, 9u << 20, 64};
  MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 64);
  uint32_t size = 64;
  // Samples the pattern that fill() wrote. The stride of 4093 is just under 4096, so no 4 KiB page
  // is skipped, and neighbouring samples differ: offset 0 holds 1, offset 4093 holds 236. A failed
  // ASSERT leaves only this lambda, not the test.
  auto fillCheck = [&](uint32_t upto) {
    auto *p = static_cast<uint8_t *>(MoxMemLock(h));
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < upto; i += 4093) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 7 + 1)) << i;
    MoxMemUnlock(h);
  };
  auto fill = [&]() {
    auto *p = static_cast<uint8_t *>(MoxMemLock(h));
    for (uint32_t i = 0; i < size; i += 4093) p[i] = static_cast<uint8_t>(i * 7 + 1);
    MoxMemUnlock(h);
  };
  fill();
  for (uint32_t next : steps) {
    MOXHANDLE h2 = MoxMemReAlloc(h, next, MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT);
    // The handle must survive the move, because both lambdas go on using h.
    ASSERT_EQ(h2, h);
    // Only the part common to both sizes can survive: going from 4 MiB to 1000 bytes, just offset
    // 0 is sampled.
    fillCheck(std::min(size, next));
    if (next > size) {
      auto *p = static_cast<uint8_t *>(MoxMemLock(h));
      // Starts at the old size, the first byte the caller never wrote; growing from 64 to 100
      // checks byte 64 alone.
      for (uint32_t i = size; i < next; i += 4099) ASSERT_EQ(p[i], 0) << "zero fill of the grown part at " << i;
      MoxMemUnlock(h);
    }
    // fill() reads size by reference, so it has to be updated first or the grown part would stay
    // unpainted for the next round.
    size = next;
    EXPECT_EQ(MoxMemSize(h), size);
    fill();
  }
  EXPECT_EQ(MoxMemFree(h), 0u);
  MOXHANDLE big = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 6u << 20);
  auto *p = static_cast<uint8_t *>(MoxMemLock(big));
  EXPECT_EQ(p[(6u << 20) - 1], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  MoxMemUnlock(big);
  MoxMemFree(big);
}

TEST_F(MemoryModesTest, StandardModeLockCountsAndStaleHandles) {
  MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, 100);
  EXPECT_EQ(MoxMemSize(h), 100u);
  EXPECT_NE(MoxMemLock(h), nullptr);
  EXPECT_NE(MoxMemLock(h), nullptr);
  EXPECT_NE(MoxMemUnlock(h), 0);  // still locked once
  EXPECT_EQ(MoxMemUnlock(h), 0);  // now unlocked
  EXPECT_EQ(MoxMemFree(h), 0u);
  // A freed handle is refused, even when its slot is reused.
  MOXHANDLE again = MoxMemAlloc(MOX_MEM_MOVEABLE, 10);
  EXPECT_EQ(MoxMemLock(h), nullptr);
  // MoxMemFree returns 0 on success and the handle itself when it refuses.
  EXPECT_EQ(MoxMemFree(h), h);
  EXPECT_EQ(MoxMemFree(again), 0u);
}

TEST_F(MemoryModesTest, LockedBlocksStayWhereTheyAre) {
  // Without the movable flag a locked block only shrinks in place; with or
  // without it, a locked block is not discarded. The holder's pointer stays good.
  for (uint32_t size : {200000u, 3u << 20}) {
    MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, size);
    auto *p = static_cast<uint8_t *>(MoxMemLock(h));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5C, 100);
    // Growing by even one byte is refused here, and the refusal leaves the block intact for the
    // steps below.
    EXPECT_EQ(MoxMemReAlloc(h, size + 1, 0), 0u) << size;
    // Size 0 with the movable flag is the discard request.
    EXPECT_EQ(MoxMemReAlloc(h, 0, MOX_MEM_MOVEABLE), 0u) << size;
    EXPECT_EQ(MoxMemReAlloc(h, 100, 0), h) << size;
    EXPECT_EQ(MoxMemSize(h), 100u);
    // This is a second lock on top of the first, hence the two unlocks below.
    EXPECT_EQ(MoxMemLock(h), p) << size;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0x5C) << size;
    MoxMemUnlock(h);
    MoxMemUnlock(h);
    EXPECT_EQ(MoxMemFree(h), 0u);
  }
}

TEST_F(MemoryModesTest, HugeModeReportsWholePagesAndHandleIsAddress) {
  TivSetHugeMemory(1);
  EXPECT_EQ(TivIsHugeVersion(), 1);
  MOXHANDLE h = MoxMemAlloc(0, 5000);
  ASSERT_NE(h, 0u);
  // 5000 bytes round up to two 4096-byte pages.
  EXPECT_EQ(MoxMemSize(h), 8192u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(MoxMemLock(h)), static_cast<uintptr_t>(h));
  // A single lock followed by an unlock gives 1 here, where standard mode gives 0.
  EXPECT_EQ(MoxMemUnlock(h), 1);
  EXPECT_EQ(MoxMemFree(h), 0u);
  EXPECT_EQ(MoxMemFree(h), h);  // already released
  // A failed reallocation leaves the old block usable.
  h = MoxMemAlloc(0, 10);
  static_cast<uint8_t *>(MoxMemLock(h))[0] = 7;
  // Makes the very next allocation fail, which is the one the resize needs.
  tiv_test::FailAllocAfter(1);
  EXPECT_EQ(MoxMemReAlloc(h, 100000, 0), 0u);
  EXPECT_EQ(static_cast<uint8_t *>(MoxMemLock(h))[0], 7);
  EXPECT_EQ(MoxMemFree(h), 0u);
  // The standard-mode tests do not set the mode themselves, so it is put back.
  TivSetHugeMemory(0);
}

TEST_F(MemoryModesTest, FaultInjectionHooks) {
  // The first allocation passes and the second fails. The failure fires once: later allocations
  // succeed without disarming it.
  tiv_test::FailAllocAfter(2);
  MOXHANDLE a = MoxMemAlloc(2, 8);
  EXPECT_FALSE(tiv_test::FailTriggered());
  MOXHANDLE b = MoxMemAlloc(2, 8);
  EXPECT_TRUE(tiv_test::FailTriggered());
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, 0u);
  // The size cap refuses larger blocks and growth past it, in both modes.
  tiv_test::LimitAllocSize(4096);
  for (int huge : {0, 1}) {
    TivSetHugeMemory(huge);
    // The cap is inclusive, so 4097 is refused and 4096 passes.
    EXPECT_EQ(MoxMemAlloc(2, 4097), 0u) << huge;
    MOXHANDLE c = MoxMemAlloc(2, 4096);
    EXPECT_NE(c, 0u) << huge;
    EXPECT_EQ(MoxMemReAlloc(c, 8192, 2), 0u) << huge;
    // The refused growth left c allocated, so it still has to be freed.
    MoxMemFree(c);
  }
  TivSetHugeMemory(0);
  tiv_test::LimitAllocSize(0);
  b = MoxMemAlloc(2, 8192);
  EXPECT_NE(b, 0u);
  MoxMemFree(b);
  MoxMemFree(a);
}

// Answers 7 only for argument 1, so getting 7 from AskAbort shows both that the callback ran and
// what it was passed.
int TIV_CALL AbortYes(int arg) { return arg == 1 ? 7 : 0; }
int g_lastPercent = -1, g_lastFlag = -1;
void TIV_CALL RecordProgress(int p, int f) {
  g_lastPercent = p;
  g_lastFlag = f;
}

TEST(StateTest, SettingsCallbacksAndLastError) {
  // Static initial values, read before any setter in this process.
  EXPECT_EQ(ImgGetJpgQuality(), 90);
  EXPECT_EQ(ImgGetCompressMode(), 0);
  int a = -1, b = -1, c = -1;
  ImgGetPCDData(&a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 0);

  struct Case {
    int in, stored;
  } cases[] = {{0, 90}, {101, 90}, {1, 1}, {100, 100}, {-5, 90}, {75, 75}};
  // Qualities from 1 to 100 are kept; anything outside becomes 90, and the setter returns the
  // stored value.
  for (auto k : cases) {
    EXPECT_EQ(ImgSetJpgQuality(k.in), k.stored) << k.in;
    EXPECT_EQ(ImgGetJpgQuality(), k.stored) << k.in;
  }
  ImgSetJpgQuality(90);
  // Unlike the quality, a negative mode is stored as given.
  EXPECT_EQ(ImgSetCompressMode(-17), -17);
  EXPECT_EQ(ImgGetCompressMode(), -17);
  ImgSetCompressMode(0);

  EXPECT_EQ(ImgSetPCDData(5, 6, 7), 5);
  int x = 1, y = 1, z = 1;
  ImgGetPCDData(&x, nullptr, &z);  // any null pointer: nothing written
  EXPECT_EQ(x, 1);
  EXPECT_EQ(z, 1);
  ImgGetPCDData(&x, &y, &z);
  EXPECT_EQ(x * 100 + y * 10 + z, 567);
  ImgSetPCDData(0, 2, 0);

  // The setter returns the previous callback, which is kept so that it can be restored.
  TivAbortFunc defAbort = SetAbortFunc(AbortYes);
  ASSERT_NE(defAbort, nullptr);
  EXPECT_EQ(defAbort(1), 0);
  EXPECT_EQ(tiv::AskAbort(), 7);
  EXPECT_EQ(SetAbortFunc(defAbort), AbortYes);

  TivProgressFunc defProgress = SetProgressFunc(RecordProgress);
  tiv::ReportProgress(42, 1);
  EXPECT_EQ(g_lastPercent, 42);
  EXPECT_EQ(g_lastFlag, 1);
  EXPECT_EQ(SetProgressFunc(defProgress), RecordProgress);

  TivSetLastError(-4);
  EXPECT_EQ(TivGetLastError(), -4);
  MOXHANDLE h = MoxMemAlloc(2, 4);  // a successful call does not clear it
  MoxMemFree(h);
  EXPECT_EQ(TivGetLastError(), -4);
  TivSetLastError(0);
}

TEST(StateTest, FormatLists) {
  char buf[64];
  EXPECT_EQ(ImgGetSupportOpenFileList(nullptr), -1);
  EXPECT_EQ(ImgGetSupportSaveFileList(nullptr), -1);
  // The filler shows where writing stops: twelve names with their bars, one extra bar and the
  // terminating zero take 50 bytes, so index 50 must be untouched. Ten names take 42.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ImgGetSupportOpenFileList(buf), 12);
  EXPECT_STREQ(buf, "FPX|TGA|KLF|BMP|JPG|GIF|PCX|PSD|PNG|TIF|PCD|EPS||");
  EXPECT_EQ(buf[50], 'x');
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ImgGetSupportSaveFileList(buf), 10);
  EXPECT_STREQ(buf, "BMP|TGA|KLF|FPX|JPG|GIF|PCX|PNG|TIF|EPS||");
  EXPECT_EQ(buf[42], 'x');
}

}  // namespace
