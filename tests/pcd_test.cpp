// Photo CD: our access-library component against ImageMagick on pacs that
// ImageMagick wrote, the loader's rules through scripted access libraries
// (codes, statuses, missing functions, the header rules), the options dialog
// through the scripted view, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/open.h"
#include "fake_pcdlib/fake_pcdlib.h"
#include "platform/modules.h"
#include "platform/oldfiles.h"
#include "platform/windows.h"
#include "support/testing.h"

namespace {

// Size of the Base scene. The source picture is made at this size, so row and pixel offsets can be
// computed from it.
constexpr int kBaseW = 768, kBaseH = 512;

// Puts one directory ahead of the component directory in TIV_MODULE_PATH for the lifetime of the
// object, then puts the earlier value back.
class ScopedModulePath {
 public:
  explicit ScopedModulePath(const std::string &first) {
    if (const char *old = std::getenv("TIV_MODULE_PATH")) old_ = old;
    ::setenv("TIV_MODULE_PATH", (first + ":" + TIV_COMPONENT_DIR).c_str(), 1);
  }
  // A variable that was unset or empty before does not go back to that state; it ends up as
  // TIV_COMPONENT_DIR.
  ~ScopedModulePath() { ::setenv("TIV_MODULE_PATH", old_.empty() ? TIV_COMPONENT_DIR : old_.c_str(), 1); }

 private:
  std::string old_;
};

// Top-down pixels of a DIB: RGB for 24 bits, one byte for 8.
struct Pixels {
  int width = 0, height = 0, bits = 0;
  uint32_t clrUsed = 0;
  int32_t xPpm = 0, yPpm = 0;
  // No row padding is kept: in a 24-bit image pixel (x, y) starts at 3 * (y * width + x).
  std::vector<uint8_t> v;
  // Raw 32-bit entries as stored; empty for 24 bits.
  std::vector<uint32_t> table;
};

// Copies everything out under the lock and leaves the handle with the caller, who still has to
// free it. The handle must be a valid one, so callers check for 0 first.
Pixels Read(MOXHANDLE dib) {
  Pixels p;
  const auto *b = static_cast<const uint8_t *>(MoxMemLock(dib));
  const auto *bi = reinterpret_cast<const TivBitmapInfoHeader *>(b);
  p.width = bi->biWidth, p.height = bi->biHeight, p.bits = bi->biBitCount;
  p.clrUsed = bi->biClrUsed, p.xPpm = bi->biXPelsPerMeter, p.yPpm = bi->biYPelsPerMeter;
  // Whole bytes per pixel: 3 for 24 bits, 1 for 8. Lower depths would give 0, so this reader does
  // not cover them.
  const int ch = p.bits / 8;
  // For 24 bits the rows are expected right after the 40-byte header whatever biClrUsed says. For
  // 8 bits the count in the header decides where the rows start, so a count of 0 would misplace
  // them.
  const uint32_t tableBytes = p.bits == 24 ? 0 : p.clrUsed * 4;
  for (uint32_t i = 0; i < tableBytes / 4; ++i) {
    uint32_t e;
    std::memcpy(&e, b + 40 + 4 * i, 4);
    p.table.push_back(e);
  }
  // Rows are padded to a multiple of 4 bytes: 2 pixels of 24 bits take 6 bytes, and (6 + 3) & ~3
  // gives a stride of 8.
  const uint32_t stride = (static_cast<uint32_t>(p.width) * ch + 3) & ~3u;
  // A lower bound, not an equality, because a handle may be larger than its image; HeaderRules has
  // such a case.
  EXPECT_GE(MoxMemSize(dib), 40 + tableBytes + stride * static_cast<uint32_t>(p.height));
  for (int y = 0; y < p.height; ++y) {
    // Rows are stored bottom-up, so the top row y = 0 is the last one stored, at index height - 1.
    const uint8_t *row = b + 40 + tableBytes + static_cast<uint32_t>(p.height - 1 - y) * stride;
    // Walking the channels downwards turns the stored BGR into RGB; an 8-bit pixel is a single
    // step.
    for (int x = 0; x < p.width; ++x)
      for (int c = ch - 1; c >= 0; --c) p.v.push_back(row[x * ch + c]);
  }
  MoxMemUnlock(dib);
  return p;
}

// Pacs written by ImageMagick from a plasma picture (seeded), and
// ImageMagick's own decodes of them, made once.
class PcdPeerTest : public tt::LeakCheckedTest {
 protected:
  // Shared by the whole suite, so the slow ImageMagick runs that fill it happen once. Tests also
  // write scratch files here under fixed names and overwrite them.
  static std::string dir_;
  static void SetUpTestSuite() {
    const std::string convert = tt::RequireTool("convert");
    dir_ = tt::TempDir();
    ASSERT_EQ(tt::RunCommand(convert + " -size 768x512 -seed 7 plasma:red-blue " + tt::Quote(dir_ + "/in.png")), 0);
    ASSERT_EQ(tt::RunCommand(convert + " " + tt::Quote(dir_ + "/in.png") + " " + tt::Quote(dir_ + "/p0.pcd")), 0);
    const std::string base = tt::ReadFileBytes(dir_ + "/p0.pcd");
    // Guarantees that index 0x0E02 exists before the copies below are patched there.
    ASSERT_GT(base.size(), 0x0E02u);
    // The same pac with its rotation attribute set to 1, 2 and 3 quarter turns.
    for (int r = 1; r <= 3; ++r) {
      std::string turned = base;
      // Replaces the whole attribute byte, not just some bits of it. 0x0E02 is 2048 + 1538, so it
      // lies in the sector that begins with the signature.
      turned[0x0E02] = static_cast<char>(r);
      tt::WriteFileBytes(dir_ + "/p" + std::to_string(r) + ".pcd", turned);
    }
  }
  static std::string Pac(int rotation) { return dir_ + "/p" + std::to_string(rotation) + ".pcd"; }
  // ImageMagick's decode of scene (1 Base/16, 2 Base/4, 3 Base) as RGB.
  static std::vector<uint8_t> Peer(const std::string &pac, int scene) {
    // One output name serves each call; the bytes are copied into the returned vector before
    // another call can overwrite the file.
    const std::string out = dir_ + "/peer.rgb";
    // Raw rgb output has no header, so its length is exactly width * height * 3, for example 192 *
    // 128 * 3 = 73728 for scene 1. A scene of another size is therefore caught by the size check
    // in ExpectClose.
    EXPECT_EQ(tt::RunCommand(tt::RequireTool("convert") + " " + tt::Quote(pac + "[" + std::to_string(scene) + "]") +
                             " -depth 8 rgb:" + tt::Quote(out)),
              0);
    const std::string b = tt::ReadFileBytes(out);
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  void TearDown() override {
    // Each load has to release the access library and close its file by itself, on failing paths
    // too, so both counts are 0 after any test here.
    EXPECT_EQ(tiv_platform::LoadedModuleCount(), 0);
    EXPECT_EQ(tiv_platform::OpenOldFileCount(), 0);
    tt::LeakCheckedTest::TearDown();
  }
};
std::string PcdPeerTest::dir_;

// YCC conversions differ in their rounding: every sample within 3 of
// ImageMagick's, on average within 0.5.
void ExpectClose(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &peer, const std::string &what) {
  // Must stop here on a mismatch, because the loop indexes peer by the length of ours.
  ASSERT_EQ(ours.size(), peer.size()) << what;
  int worst = 0;
  double sum = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const int d = std::abs(int(ours[i]) - int(peer[i]));
    worst = std::max(worst, d);
    sum += d;
  }
  EXPECT_LE(worst, 3) << what;
  // The mean catches an even shift that the limit of 3 lets through: all samples off by 1 give 1.0
  // and fail. Two empty vectors fail as well, since 0.0 / 0 is NaN and compares false.
  EXPECT_LE(sum / ours.size(), 0.5) << what;
}

TEST_F(PcdPeerTest, EveryResolutionDecodesCloseToImageMagick) {
  // Index 3 and 4 (4Base, 16Base) are not in these pacs: Base answers.
  const struct {
    // Our index counts from 0 and ImageMagick's scene from 1, so scene is index + 1 up to Base and
    // stays at 3 beyond it.
    uint32_t index;
    int scene, width, height;
  } cases[] = {{0, 1, 192, 128}, {1, 2, 384, 256}, {2, 3, 768, 512}, {3, 3, 768, 512}, {4, 3, 768, 512}};
  for (const auto &c : cases) {
    const MOXHANDLE dib = TivLoadPcdFile(Pac(0).c_str(), 0, c.index, 0);
    ASSERT_NE(dib, 0u) << c.index;
    const Pixels p = Read(dib);
    MoxMemFree(dib);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.bits, 24);
    EXPECT_EQ(p.clrUsed, 0u);  // and the rows straight after the header
    // 7874 pixels per metre is 200 per inch: 200 / 0.0254 = 7874.0.
    EXPECT_EQ(p.xPpm, 7874);
    EXPECT_EQ(p.yPpm, 7874);
    ExpectClose(p.v, Peer(Pac(0), c.scene), "index " + std::to_string(c.index));
  }
}

TEST_F(PcdPeerTest, RotationFromTheAttributes) {
  const MOXHANDLE upright = TivLoadPcdFile(Pac(0).c_str(), 0, 2, 0);
  ASSERT_NE(upright, 0u);
  const Pixels u = Read(upright);
  MoxMemFree(upright);
  for (int r = 1; r <= 3; ++r) {
    const MOXHANDLE dib = TivLoadPcdFile(Pac(r).c_str(), 0, 2, 0);
    ASSERT_NE(dib, 0u) << r;
    const Pixels p = Read(dib);
    MoxMemFree(dib);
    // A quarter turn either way swaps the sides, giving 512 across; a half turn keeps 768.
    // ExpectClose compares lengths, which are equal for both shapes, so the width needs its own
    // check.
    EXPECT_EQ(p.width, r == 2 ? kBaseW : kBaseH) << r;
    if (r == 2) {
      // ImageMagick leaves a half turn as it is; ours is the upright image
      // turned: pixel (x, y) from (w - 1 - x, h - 1 - y).
      bool same = p.v.size() == u.v.size();
      // The size comparison comes first so that memcmp stays inside both vectors. Pixel (0, 0) of
      // the turned image is matched with (767, 511) of the upright one.
      for (int y = 0; same && y < kBaseH; ++y)
        for (int x = 0; same && x < kBaseW; ++x)
          same = std::memcmp(&p.v[3 * (y * kBaseW + x)], &u.v[3 * ((kBaseH - 1 - y) * kBaseW + kBaseW - 1 - x)], 3) == 0;
      EXPECT_TRUE(same);
    } else {
      ExpectClose(p.v, Peer(Pac(r), 3), "rotation " + std::to_string(r));
    }
  }
}

TEST_F(PcdPeerTest, GreyIsTheLuminancePlaneAndModesPickTheirCodes) {
  // Format flag 1: the stored luminance, 8 bits with the grey ramp.
  const MOXHANDLE grey = TivLoadPcdFile(Pac(0).c_str(), 1, 0, 1);
  ASSERT_NE(grey, 0u);
  const Pixels g = Read(grey);
  MoxMemFree(grey);
  ASSERT_EQ(g.bits, 8);
  ASSERT_EQ(g.width, 192);
  ASSERT_EQ(g.clrUsed, 256u);
  // Entry 128, for example, must be 0x808080, with the fourth byte zero.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(g.table[i], i * 0x010101u);
  const std::string pac = tt::ReadFileBytes(Pac(0));
  std::string luma;
  // Base/16 starts at 4 * 2048 = 8192 and is stored in groups of 576 bytes: two luminance rows of
  // 192, then 192 bytes of chroma that are skipped. 64 groups * 384 bytes give the 24576 pixels of
  // 192 x 128.
  for (int pair = 0; pair < 64; ++pair) luma += pac.substr(4 * 2048 + pair * 576, 384);
  // Exact equality, unlike the colour tests: grey goes through no YCC conversion, so there is no
  // rounding to allow for.
  EXPECT_EQ(std::string(g.v.begin(), g.v.end()), luma);
  // Mode 2 ignores the flag and the index (colour Base); other modes give
  // colour Base/16.
  const struct {
    int mode, width, bits;
  } modes[] = {{2, 768, 24}, {3, 192, 24}, {-7, 192, 24}};
  for (const auto &m : modes) {
    // Flag 1 and index 1 are passed on purpose: if a mode honoured them, the result would be a
    // grey image 384 wide.
    const MOXHANDLE dib = TivLoadPcdFile(Pac(0).c_str(), 1, 1, m.mode);
    ASSERT_NE(dib, 0u) << m.mode;
    const Pixels p = Read(dib);
    MoxMemFree(dib);
    EXPECT_EQ(p.width, m.width) << m.mode;
    EXPECT_EQ(p.bits, m.bits) << m.mode;
  }
}

// A nonzero answer asks the load to stop.
int TIV_CALL AlwaysAbort(int) { return 1; }

TEST_F(PcdPeerTest, BadInputAndAbortGiveNothing) {
  const std::string pac = tt::ReadFileBytes(Pac(0));
  std::string wrongSignature = pac;
  // Changes the fifth character of the signature that starts at offset 2048.
  wrongSignature[2048 + 4] = 'X';
  // The cuts follow the layout: Base/16 starts at sector 4, Base at sector 96. Base holds 768 *
  // 512 * 3 / 2 = 589824 bytes, so keeping 589823 of them leaves the file a single byte short.
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", pac.substr(0, 4096)},
      {"cut inside Base/16", pac.substr(0, 4 * 2048 + 5000)},
      {"cut inside Base", pac.substr(0, 96 * 2048 + 300000)},
      {"one byte short", pac.substr(0, 96 * 2048 + 589823)},
      {"wrong signature", wrongSignature},
      {"overview pac", std::string(pac).replace(2048, 7, "PCD_OPA")},
  };
  for (const auto &c : cases) {
    const std::string name = dir_ + "/bad.pcd";
    tt::WriteFileBytes(name, c.bytes);
    // Index 0 must fail too, even where the cut lies in Base and the Base/16 data is complete: a
    // truncated pac is refused as a whole, not per resolution.
    for (uint32_t index : {0u, 2u}) EXPECT_EQ(TivLoadPcdFile(name.c_str(), 0, index, 0), 0u) << c.what;
  }
  // The collected file is a metadata stub without image data.
  EXPECT_EQ(TivLoadPcdFile(tt::DataPath("pcd/exiftool__PhotoCD.pcd").c_str(), 0, 2, 0), 0u);
  EXPECT_EQ(TivLoadPcdFile((dir_ + "/missing.pcd").c_str(), 0, 2, 0), 0u);
  EXPECT_EQ(TivLoadPcdFile(nullptr, 0, 2, 0), 0u);
  // Stopped through the abort callback: nothing, and no memory error.
  TivSetLastError(12);
  SetAbortFunc(AlwaysAbort);
  EXPECT_EQ(TivLoadPcdFile(Pac(0).c_str(), 0, 2, 0), 0u);
  // 12 is a marker set before the load; an out-of-memory report would have replaced it with -4.
  EXPECT_EQ(TivGetLastError(), 12);
}

TEST_F(PcdPeerTest, ToolPicksAResolutionAndListsThem) {
  const std::string tool = std::string(TIV_BINARY_DIR) + "/tools/tiv";
  std::string out;
  ASSERT_EQ(tt::RunCommand(tool + " info " + tt::Quote(Pac(0)), &out), 0);
  EXPECT_NE(out.find("Photo CD resolutions (as the access library answers): Base/16 192x128; Base/4 384x256; "
                     "Base 768x512; 4Base not held; 16Base not held;"),
            std::string::npos)
      << out;
  // Resolution 4 is accepted and falls back to Base, hence 768. The tool rejects 5, although the
  // loader itself answers an index of 5 with Base.
  const struct {
    const char *res;
    int status, width;
  } cases[] = {{"0", 0, 192}, {"1", 0, 384}, {"4", 0, 768}, {"5", 2, 0}};
  for (const auto &c : cases) {
    const std::string png = dir_ + "/res.png";
    // Removes the previous case's output, so a run that writes nothing cannot pass on a stale
    // picture.
    std::remove(png.c_str());
    const int status = tt::RunCommand(tool + " convert " + tt::Quote(Pac(0)) + " --pcd-res " + c.res + " " +
                                      tt::Quote(png) + " 2>/dev/null");
    // Compares success with failure, not the exact exit status.
    EXPECT_EQ(status != 0, c.status != 0) << c.res;
    if (c.status) continue;
    const MOXHANDLE dib = TivLoadPngFile(png.c_str());
    ASSERT_NE(dib, 0u) << c.res;
    EXPECT_EQ(Read(dib).width, c.width) << c.res;
    MoxMemFree(dib);
  }
}

// ---- the loader's rules through scripted access libraries ----------------

class PcdLoaderTest : public tt::LeakCheckedTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(tiv_platform::LoadedModuleCount(), 0);
    tt::LeakCheckedTest::TearDown();
  }
  // No separator is added, so TIV_FAKE_PCD_DIR has to end with one or with a prefix of the
  // directory name.
  static std::string Dir(const char *variant) { return std::string(TIV_FAKE_PCD_DIR) + variant; }
  // Runs op with the scripted library of `variant` and returns its record.
  static FakePcdRecord Run(const char *variant, const FakePcdScript &script, const std::function<void()> &op) {
    ScopedModulePath path(Dir(variant));
    // Holding a reference of our own keeps this module instance loaded while op loads and frees it
    // again. The script set before op and the record read after it thus belong to the same
    // instance.
    const uint32_t m = win::LoadLibraryA("PCDLIB32.DLL");
    EXPECT_NE(m, 0u);
    FakePcdRecord r;
    if (!m) return r;
    // The pointer is not checked, so each variant, even one lacking access functions, has to
    // export both FakePcd functions.
    reinterpret_cast<FakePcdSetScriptFn>(win::GetProcAddress(m, "FakePcdSetScript"))(&script);
    op();
    // The record is copied out before the module is freed, as it lives inside the module.
    reinterpret_cast<FakePcdRecordFn>(win::GetProcAddress(m, "FakePcdGetRecord"))(&r);
    win::FreeLibrary(m);
    return r;
  }
};

TEST_F(PcdLoaderTest, ModeFormatAndResolutionCodes) {
  // Format is 11 for flag 0 and 10 for any other flag; resolution is index + 1 for 0 to 4 and 3
  // (Base) above that. 0xFFFFFFFF shows the range check, since adding 1 would wrap to 0. Mode 2
  // forces 11 and 3; modes other than 0, 1 and 2 force 11 and 1.
  const struct {
    int flag;
    uint32_t index;
    int mode, format, resolution;
  } cases[] = {
      {0, 0, 0, 11, 1}, {1, 4, 1, 10, 5}, {0, 2, 0, 11, 3}, {1, 1, 0, 10, 2},  {0, 3, 1, 11, 4},
      {1, 5, 0, 10, 3}, {7, 0xFFFFFFFFu, 0, 10, 3},     {1, 0, 2, 11, 3},  {1, 4, 3, 11, 1}, {0, 4, -1, 11, 1},
  };
  for (const auto &c : cases) {
    MOXHANDLE dib = 0;
    const FakePcdRecord r = Run("whole", {}, [&] { dib = TivLoadPcd(4321, c.flag, c.index, c.mode); });
    EXPECT_NE(dib, 0u);
    if (dib) MoxMemFree(dib);
    // The source number reaches the library's open call unchanged.
    EXPECT_EQ(r.source, 4321u);
    EXPECT_EQ(r.format, c.format) << c.flag << " " << c.index << " " << c.mode;
    EXPECT_EQ(r.resolution, c.resolution) << c.flag << " " << c.index << " " << c.mode;
    EXPECT_EQ(r.closes, 1);
    EXPECT_EQ(r.abortAnswer, 0);  // the bridge was registered and asked
  }
}

TEST_F(PcdLoaderTest, HeaderRules) {
  // 24 bits: no table count, the rows moved down over the gap, 7874 for a
  // missing resolution. 8 bits: a count of 0 becomes 256; a resolution kept.
  FakePcdScript colour;
  MOXHANDLE dib = 0;
  Run("whole", colour, [&] { dib = TivLoadPcd(1, 0, 2, 0); });
  ASSERT_NE(dib, 0u);
  const uint32_t size = MoxMemSize(dib);
  // After the move the image ends at 40 + 2 * 8 = 56 bytes, yet the block is still 1136 bytes
  // long: rows are shifted in place, not into a smaller block.
  EXPECT_EQ(size, 40u + 1024 + 8 + 64);  // the handle keeps its size
  Pixels p = Read(dib);
  MoxMemFree(dib);
  EXPECT_EQ(p.clrUsed, 0u);
  EXPECT_EQ(p.xPpm, 7874);
  EXPECT_EQ(p.yPpm, 7874);
  // Top-down RGB of rows 7..12 (top) and 1..6 (bottom).
  EXPECT_EQ(p.v, (std::vector<uint8_t>{9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}));

  FakePcdScript grey;
  grey.bits = 8;
  grey.clrUsed = 0;
  grey.xPelsPerMeter = 3000;
  Run("whole", grey, [&] { dib = TivLoadPcd(1, 1, 2, 0); });
  ASSERT_NE(dib, 0u);
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  EXPECT_EQ(bi->biClrUsed, 256u);
  EXPECT_EQ(bi->biXPelsPerMeter, 3000);
  MoxMemUnlock(dib);
  MoxMemFree(dib);
}

TEST_F(PcdLoaderTest, StatusesAndMissingFunctions) {
  // The first three script values are the statuses of open, format and resolution. Status 3016
  // becomes error -4, and so does a missing image. Once open has succeeded, close is due exactly
  // once, even if a later step fails; after a failed open there is nothing to close.
  const struct {
    const char *what, *variant;
    FakePcdScript script;
    bool image;
    int lastError, closes;
  } cases[] = {
      {"open out of memory", "whole", {3016, 0, 0}, false, -4, 0},
      {"open failed", "whole", {5, 0, 0}, false, 99, 0},
      {"format out of memory", "whole", {0, 3016, 0}, false, -4, 1},
      {"resolution out of memory", "whole", {0, 0, 3016}, false, -4, 1},
      {"other statuses are not looked at", "whole", {0, 7, 9}, true, 99, 1},
      {"no image", "whole", {0, 0, 0, 24, true}, false, -4, 1},
      {"setters and close missing", "sparse", {}, true, 99, 0},
      {"open missing", "noopen", {}, false, 99, 0},
  };
  for (const auto &c : cases) {
    // 99 is a marker: finding it afterwards proves that the load left the last error alone.
    TivSetLastError(99);
    MOXHANDLE dib = 0;
    const FakePcdRecord r = Run(c.variant, c.script, [&] { dib = TivLoadPcd(1, 0, 2, 0); });
    EXPECT_EQ(dib != 0, c.image) << c.what;
    if (dib) MoxMemFree(dib);
    EXPECT_EQ(TivGetLastError(), c.lastError) << c.what;
    EXPECT_EQ(r.closes, c.closes) << c.what;
  }
  // Our own copy of the image out of memory: -4, the library's block freed.
  FakePcdScript ok;
  Run("whole", ok, [&] {
    tt::WalkDibAllocationFailures([] { return TivLoadPcd(1, 0, 2, 0); });
  });
  // No access library at all.
  ScopedModulePath nowhere(tt::TempDir());
  ::setenv("TIV_MODULE_PATH", tt::TempDir().c_str(), 1);
  // The path was overwritten after the guard was built because the guard appends
  // TIV_COMPONENT_DIR, where our own access library would be found. The guard still restores the
  // variable at the end.
  EXPECT_EQ(TivLoadPcd(1, 0, 2, 0), 0u);
}

// ---- the options dialog ------------------------------------------------------

struct DialogScript {
  // The first three fields are instructions to the driver; the rest are filled in by it.
  int radio = 0;      // button to click, 0 for none
  int combo = -1;     // entry to select, -1 for none
  int close = 1;      // IDOK, IDCANCEL, or 0 for WM_CLOSE
  std::string title;  // seen when the dialog opened
  int entries = 0;
  bool colourChecked = false, greyChecked = false;
  // -2 is neither an entry nor the -1 of a combo box without a selection, so it shows that the
  // driver did not run.
  int selected = -2;
};

TEST_F(PcdLoaderTest, OptionsDialogOkAndCancel) {
  const std::string dir = tt::TempDir();
  const std::string file = dir + "/shot.pcd";
  tt::WriteFileBytes(file, "not read by the scripted library");
  // A real window is needed as owner; the later part shows that a number that is no window
  // suppresses the dialog.
  const win::HWND owner = win::CreateWindowA("#32770", "host", 0, 0, 0, 100, 100, 0, 0);
  ASSERT_NE(owner, 0u);
  // Cancel repeats the clicks of the first case, which shows that they are dropped: the selections
  // keep the values the dialog opened with. Format and resolution of -1 mean that the library was
  // not asked for either.
  const struct {
    const char *what;
    DialogScript script;
    bool image;
    int lastError, format, resolution, flagAfter, indexAfter;
  } cases[] = {
      {"OK with grey and 16Base", {9013, 4, win::IDOK}, true, 0, 10, 5, 1, 4},
      {"OK as it opened", {0, -1, win::IDOK}, true, 0, 11, 2, 0, 1},
      {"Cancel", {9013, 4, win::IDCANCEL}, false, -6, -1, -1, 0, 1},
      {"closed", {0, -1, 0}, false, -6, -1, -1, 0, 1},
  };
  for (const auto &c : cases) {
    // Static because the driver is a lambda without captures, which can reach static variables but
    // not locals.
    static DialogScript s;
    s = c.script;
    tiv_platform::SetDialogDriver(
        [](win::HWND d, void *) {
          char title[256] = "";
          // The opening state is read before anything is clicked, since the clicks below change
          // the same controls.
          win::GetWindowTextA(d, title, sizeof title);
          s.title = title;
          s.entries = static_cast<int>(win::SendDlgItemMessageA(d, 9016, win::CB_GETCOUNT, 0, 0));
          s.selected = static_cast<int>(win::SendDlgItemMessageA(d, 9016, win::CB_GETCURSEL, 0, 0));
          s.greyChecked = win::IsDlgButtonChecked(d, 9013) == win::BST_CHECKED;
          s.colourChecked = win::IsDlgButtonChecked(d, 9014) == win::BST_CHECKED;
          if (s.radio) tiv_platform::ClickButton(win::GetDlgItem(d, s.radio));
          // Entry 0 is a valid choice here, so -1 stands for none, while for the button 0 does.
          if (s.combo >= 0) tiv_platform::SelectComboItem(win::GetDlgItem(d, 9016), s.combo);
          if (s.close)
            win::SendMessageA(d, win::WM_COMMAND, static_cast<win::WPARAM>(s.close), 0);
          else
            win::SendMessageA(d, win::WM_CLOSE, 0, 0);
        },
        nullptr);
    TivOptions o{};
    // -1 in word 8 asks for the dialog. Words 9 and 10 give the format flag and resolution index
    // it opens with, and word 12 is the owner window.
    o.word[8] = -1;
    o.word[9] = 0;
    o.word[10] = 1;
    o.word[12] = static_cast<int32_t>(owner);
    tt::NameBuffer name(file);
    TivSetLastError(99);
    MOXHANDLE dib = 0;
    const FakePcdRecord r = Run("whole", {}, [&] { dib = TivOpenFile(name, 0, &o); });
    // Cleared before the checks, so no later load in this process runs the driver by accident.
    tiv_platform::SetDialogDriver(nullptr, nullptr);
    EXPECT_EQ(dib != 0, c.image) << c.what;
    if (dib) MoxMemFree(dib);
    EXPECT_EQ(TivGetLastError(), c.lastError) << c.what;
    EXPECT_EQ(r.format, c.format) << c.what;
    EXPECT_EQ(r.resolution, c.resolution) << c.what;
    EXPECT_EQ(r.loads, c.image ? 1 : 0) << c.what;
    // These selections are shared by the whole process. The second case expects 0 and 1 although
    // the first left 1 and 4, so words 9 and 10 must overwrite them at each open.
    EXPECT_EQ(tiv::PhotoCdFormatSelection().load(), c.flagAfter) << c.what;
    EXPECT_EQ(tiv::PhotoCdResolutionSelection().load(), c.indexAfter) << c.what;
    EXPECT_EQ(s.title, file) << c.what;
    EXPECT_EQ(s.entries, 5) << c.what;
    EXPECT_EQ(s.selected, 1) << c.what;
    EXPECT_TRUE(s.colourChecked && !s.greyChecked) << c.what;
  }
  // Word 8 = -1 without a window: no dialog, mode 0 with words 9 and 10.
  static bool shown;
  shown = false;
  tiv_platform::SetDialogDriver([](win::HWND, void *) { shown = true; }, nullptr);
  TivOptions o{};
  o.word[8] = -1;
  o.word[9] = 1;
  o.word[10] = 3;
  o.word[12] = 12345;
  tt::NameBuffer name(file);
  MOXHANDLE dib = 0;
  const FakePcdRecord r = Run("whole", {}, [&] { dib = TivOpenFile(name, 0, &o); });
  tiv_platform::SetDialogDriver(nullptr, nullptr);
  EXPECT_FALSE(shown);
  EXPECT_NE(dib, 0u);
  if (dib) MoxMemFree(dib);
  EXPECT_EQ(r.format, 10);
  // Index 3 from word 10 becomes code 4, as in the table of ModeFormatAndResolutionCodes.
  EXPECT_EQ(r.resolution, 4);
  // A window but no dialog to be had (no driver: the dialog fails with -1):
  // the file loads with the selections as they stand.
  o.word[8] = -1;
  o.word[9] = 0;
  o.word[10] = 0;
  o.word[12] = static_cast<int32_t>(owner);
  const FakePcdRecord unshown = Run("whole", {}, [&] { dib = TivOpenFile(name, 0, &o); });
  EXPECT_NE(dib, 0u);
  if (dib) MoxMemFree(dib);
  EXPECT_EQ(unshown.format, 11);
  EXPECT_EQ(unshown.resolution, 1);
  win::DestroyWindow(owner);
  // Sets the shared selections to colour and Base, so that later tests do not inherit what this
  // one chose.
  tiv::PhotoCdFormatSelection() = 0;
  tiv::PhotoCdResolutionSelection() = 2;
}

}  // namespace
