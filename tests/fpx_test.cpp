// FlashPix: the loader and writer against a scripted toolkit (the calls, the
// values passed, the refusals and failure codes, the temporary copy).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "external/fpx.h"
#include "fake_fpxlib/fake_fpxlib.h"
#include "platform/modules.h"
#include "support/testing.h"

namespace {

using tt::ScopedEnv;

// Runs the FlashPix load and save paths against a fake toolkit that follows a script and keeps a
// log. A test fills in the script, calls TivLoadFpxFile or TivDumpFpxFile, and then compares the
// logged calls and values with the ones it expects. Script and log belong to the loaded module and
// are shared by the cases of a test, so the log has to be cleared between cases. Entries lists a
// folder without its two dot entries, which lets the tests prove that no temporary file stays
// behind; a folder that cannot be opened also comes back as empty.
std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Each word is followed by a space, also the last one, because that is how the log separates
// calls: two repeats of "A" give "A A ".
std::string Repeat(const std::string &word, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) s += word + " ";
  return s;
}

// The scripted toolkit found first, a fresh temporary folder, and the fake's
// script and log reset for each test.
class FpxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test loads the module itself to reach its script and log. The code under test works on
    // the same instance, which is why its calls show up in this log.
    module_ = win::LoadLibraryA(TIV_FAKE_FPX_DIR "/fpxlib.dll");
    ASSERT_NE(module_, 0u) << "scripted toolkit missing";
    script_ = reinterpret_cast<FakeFpxScriptFn>(win::GetProcAddress(module_, "FakeFpxGetScript"))();
    log_ = reinterpret_cast<FakeFpxLogFn>(win::GetProcAddress(module_, "FakeFpxGetLog"))();
    std::memset(script_, 0, sizeof *script_);
    std::memset(log_, 0, sizeof *log_);
    script_->width = 5;
    script_->height = 3;
    script_->components = 3;
    // The folder starts with two entries, tmp and image.fpx. The failed-save test counts on that
    // number.
    dir_ = tt::TempDir();
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    file_ = dir_ + "/image.fpx";
    tt::WriteFileBytes(file_, "FlashPix stand-in bytes");
    TivSetLastError(0);
  }
  // Checked after every test: each started toolkit must be ended and each opened image closed.
  // Only what was logged since the last clearing is seen here, so tests that loop over failing
  // cases repeat both checks inside the loop.
  void TearDown() override {
    EXPECT_EQ(log_->started, 0) << "the toolkit was not ended: " << log_->calls;
    EXPECT_EQ(log_->openImages, 0) << "an image was left open: " << log_->calls;
    win::FreeLibrary(module_);
  }

  uint32_t module_ = 0;
  FakeFpxScript *script_ = nullptr;
  FakeFpxLog *log_ = nullptr;
  std::string dir_, tmp_, file_;
  // As a member this is set before SetUp runs and restored after TearDown, so the fake folder is
  // on the module path for the whole test.
  ScopedEnv modules_{"TIV_MODULE_PATH", TIV_FAKE_FPX_DIR};
};

TEST_F(FpxTest, LoadsRowsFromATemporaryCopyIntoGreyOr24BitDibs) {
  ScopedEnv tmp("TMPDIR", tmp_);
  for (uint16_t components : {3, 1}) {
    SCOPED_TRACE(components);
    // The call list grows with each call, so without clearing it the second pass would still hold
    // the calls of the first.
    std::memset(log_, 0, sizeof *log_);
    script_->components = components;
    tiv::OwnedHandle dib(TivLoadFpxFile(file_.c_str()));
    ASSERT_TRUE(dib.get()) << log_->calls;
    // A successful load leaves the last error at the 0 that SetUp stored.
    EXPECT_EQ(TivGetLastError(), 0);
    // The image is 3 rows high and is read one rectangle per row, hence three reads.
    EXPECT_EQ(std::string(log_->calls), "FPX_InitSystem FPX_SetToolkitMemoryLimit FPX_OpenImageByFilename "
                                        "FPX_SetResampleMethod " +
                                            Repeat("FPX_ReadImageRectangle", 3) + "FPX_CloseImage FPX_ClearSystem ");
    EXPECT_EQ(log_->memoryLimit, 20000000u);
    EXPECT_EQ(log_->resampleMethod, 1);
    EXPECT_EQ(log_->badRectangles, 0);
    // The toolkit read a copy in the temporary folder, gone afterwards.
    const std::string opened = log_->openedName;
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(opened.rfind(tmp_ + "/fpx", 0), 0u) << opened;
    EXPECT_TRUE(log_->openedExisted);
    // The first 16 bytes of what SetUp wrote, which shows that the copy already had its contents
    // when the toolkit opened it.
    EXPECT_EQ(std::memcmp(log_->openedHead, "FlashPix stand-i", 16), 0);
    EXPECT_TRUE(Entries(tmp_).empty());

    tiv::HandleLock lock(dib.get());
    const int bits = 8 * components;
    // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes at 24 bits, rounded up to
    // 16, and 5 bytes at 8 bits, rounded up to 8.
    const uint32_t stride = bits == 24 ? 16 : 8;
    tt::ExpectDibHeader(lock.header(), 5, 3, bits, stride * 3, 72, 72, bits == 8 ? 256 : 0);
    // Header, colour table and pixels with nothing over: 40 + 48 = 88 bytes at 24 bits, 40 + 1024
    // + 24 = 1088 for grey.
    EXPECT_EQ(MoxMemSize(dib.get()), 40u + (bits == 8 ? 1024u : 0u) + stride * 3);
    // The grey table is a plain ramp, so entry 2 is 0x020202 and a pixel's index is also its grey
    // level.
    for (int i = 0; bits == 8 && i < 256; ++i) ASSERT_EQ(tt::TableEntry(dib.get(), i), 0x010101u * i) << i;
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < 5; ++x) {
        // Sample 0 is expected in the highest of the three colour bytes and sample 2 in the
        // lowest, so a swapped channel order fails here.
        const uint32_t want = bits == 8 ? FakeFpxSample(x, y, 0)
                                        : (uint32_t{FakeFpxSample(x, y, 0)} << 16) |
                                              (uint32_t{FakeFpxSample(x, y, 1)} << 8) | FakeFpxSample(x, y, 2);
        ASSERT_EQ(tt::DibPixel(dib.get(), static_cast<int>(x), static_cast<int>(y)), want) << x << "," << y;
      }
  }
}

TEST_F(FpxTest, RefusedAndFailedLoadsEndTheToolkitAndRemoveTheCopy) {
  ScopedEnv tmp("TMPDIR", tmp_);
  // Component counts other than 1 and 3 are refused once the image is open, so that image must be
  // closed again. When the open call itself fails there is nothing to close. The toolkit is ended
  // in each case, even after a failed start.
  struct Case {
    uint16_t components;
    const char *failCall;
    const char *calls;  // the calls made, in order
  } cases[] = {
      {4, "", "FPX_InitSystem FPX_SetToolkitMemoryLimit FPX_OpenImageByFilename FPX_CloseImage FPX_ClearSystem "},
      {2, "", "FPX_InitSystem FPX_SetToolkitMemoryLimit FPX_OpenImageByFilename FPX_CloseImage FPX_ClearSystem "},
      {3, "FPX_InitSystem", "FPX_InitSystem FPX_ClearSystem "},
      {3, "FPX_SetToolkitMemoryLimit", "FPX_InitSystem FPX_SetToolkitMemoryLimit FPX_ClearSystem "},
      {3, "FPX_OpenImageByFilename", "FPX_InitSystem FPX_SetToolkitMemoryLimit FPX_OpenImageByFilename FPX_ClearSystem "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.components) + " " + c.failCall);
    std::memset(log_, 0, sizeof *log_);
    script_->components = c.components;
    std::snprintf(script_->failCall, sizeof script_->failCall, "%s", c.failCall);
    script_->failStatus = 3;
    TivSetLastError(0);
    EXPECT_EQ(TivLoadFpxFile(file_.c_str()), 0u);
    // The caller sees the same code for a refused image and for a failing toolkit call; the
    // toolkit's own status 3 is not passed on.
    EXPECT_EQ(TivGetLastError(), -4);
    EXPECT_EQ(std::string(log_->calls), c.calls);
    EXPECT_TRUE(Entries(tmp_).empty());
    // Checked here because the next case clears the log and would hide an unbalanced call.
    EXPECT_EQ(log_->started, 0);
    EXPECT_EQ(log_->openImages, 0);
  }
}

TEST_F(FpxTest, ReadsTheNamedFileWhenNoCopyCanBeMadeAndNeedsATemporaryName) {
  {
    // A folder cannot be copied: the toolkit is given the name itself, and
    // nothing is left in the temporary folder.
    ScopedEnv tmp("TMPDIR", tmp_);
    const std::string folder = dir_ + "/folder.fpx";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    tiv::OwnedHandle dib(TivLoadFpxFile(folder.c_str()));
    EXPECT_TRUE(dib.get());
    EXPECT_EQ(std::string(log_->openedName), folder);
    EXPECT_TRUE(Entries(tmp_).empty());
    // Clean-up must remove only a copy it made. Here the opened name is the caller's own, so it
    // has to survive the load.
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
  }
  {
    // No temporary name: 0 without a last error, and the toolkit untouched.
    std::memset(log_, 0, sizeof *log_);
    // The folder does not exist, so no temporary name can be made in it.
    ScopedEnv tmp("TMPDIR", dir_ + "/missing");
    TivSetLastError(0);
    EXPECT_EQ(TivLoadFpxFile(file_.c_str()), 0u);
    EXPECT_EQ(TivGetLastError(), 0);
    EXPECT_STREQ(log_->calls, "");
    struct stat st {};
    EXPECT_EQ(::stat(file_.c_str(), &st), 0);
  }
}

TEST_F(FpxTest, SavesRowsTopFirstWithTheColourSpaceOfTheDepth) {
  // The four types expected in the log for each depth; all four are compared, even for grey with
  // its single component.
  struct Case {
    int bits;
    uint16_t components;
    uint32_t types[4];
  } cases[] = {{24, 3, {3, 4, 5, 6}}, {8, 1, {7, 6, 5, 6}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    std::memset(log_, 0, sizeof *log_);
    std::vector<uint32_t> grey(256);
    for (uint32_t i = 0; i < 256; ++i) grey[i] = 0x010101u * i;
    // Each channel changes by its own amount per step, so mixed-up rows, columns or channels show.
    // At 24 bits, x = 1 and y = 2 give 0x010203 + 0x604020 = 0x614223.
    auto value = [&](int x, int y) -> uint32_t {
      return c.bits == 8 ? static_cast<uint32_t>(x * 40 + y * 7) & 0xFF
                         : static_cast<uint32_t>(x * 0x10203 + y * 0x302010) & 0xFFFFFF;
    };
    tiv::OwnedHandle dib(tt::MakeDib(6, 4, c.bits, c.bits == 8 ? grey : std::vector<uint32_t>{}, value));
    const std::string out = dir_ + "/out.fpx";
    EXPECT_EQ(TivDumpFpxFile(out.c_str(), dib.get(), 75), 0);
    EXPECT_EQ(std::string(log_->calls), "FPX_InitSystem FPX_SetToolkitMemoryLimit FPX_CreateImageByFilename "
                                        "FPX_SetJPEGCompression " +
                                            Repeat("FPX_WriteImageLine", 4) + "FPX_CloseImage FPX_ClearSystem ");
    EXPECT_EQ(log_->memoryLimit, 20000000u);
    // Written beside the target and renamed over it.
    const std::string created = log_->createdName;
    // Sharing the target's folder keeps the new file on the same file system, which a rename
    // needs.
    EXPECT_EQ(created.rfind(dir_ + "/", 0), 0u) << created;
    EXPECT_NE(created, out);
    struct stat st {};
    // After the rename the temporary name is gone and the target exists.
    EXPECT_NE(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(log_->width, 6u);
    EXPECT_EQ(log_->height, 4u);
    EXPECT_EQ(log_->tileWidth, 64u);
    EXPECT_EQ(log_->tileHeight, 64u);
    EXPECT_EQ(log_->isUncalibrated, 1);
    EXPECT_EQ(log_->components, c.components);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(log_->colorTypes[k], c.types[k]) << k;
      EXPECT_EQ(log_->dataTypes[k], 0u) << k;
      EXPECT_EQ(log_->background[k], 0) << k;
    }
    EXPECT_EQ(log_->compressOption, 2);
    EXPECT_EQ(log_->quality, 75);
    EXPECT_EQ(log_->badDescriptions, 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        // The log holds the rows packed, without the padding of a DIB: at 24 bits, pixel (2, 1)
        // starts at byte (6 + 2) * 3 = 24.
        const unsigned char *p = log_->written + (y * 6 + x) * c.components;
        const uint32_t got = c.components == 1 ? p[0] : (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        ASSERT_EQ(got, value(x, y)) << x << "," << y;
      }
  }
}

TEST_F(FpxTest, FailedSavesAnswerOneAndEndTheToolkit) {
  tiv::OwnedHandle dib(tt::MakeDib(6, 4, 24, {}, [](int x, int y) { return static_cast<uint32_t>(x + y); }));
  // A 4-bit image cannot be saved. Like the null handle below, it is turned down before any file
  // is created.
  tiv::OwnedHandle four(tt::MakeDib(6, 4, 4, std::vector<uint32_t>(16), [](int, int) { return 1u; }));
  const std::string target = dir_ + "/fail.fpx";
  tt::WriteFileBytes(target, "old contents");
  struct Case {
    MOXHANDLE dib;
    const char *failCall;
    // With 2, two rows succeed and the third write fails, so three writes are logged. With 0 no
    // row fails.
    uint32_t failAfterRows;
    const char *lastCalls;  // the end of the call list
  } cases[] = {
      {dib.get(), "FPX_InitSystem", 0, "FPX_InitSystem FPX_ClearSystem "},
      {dib.get(), "FPX_SetToolkitMemoryLimit", 0, "FPX_SetToolkitMemoryLimit FPX_ClearSystem "},
      {dib.get(), "FPX_CreateImageByFilename", 0, "FPX_CreateImageByFilename FPX_ClearSystem "},
      {dib.get(), "FPX_SetJPEGCompression", 0, "FPX_SetJPEGCompression FPX_CloseImage FPX_ClearSystem "},
      {dib.get(), "", 2, "FPX_WriteImageLine FPX_WriteImageLine FPX_WriteImageLine FPX_CloseImage FPX_ClearSystem "},
      {dib.get(), "FPX_CloseImage", 0, "FPX_WriteImageLine FPX_CloseImage FPX_ClearSystem "},
      {four.get(), "", 0, "FPX_SetToolkitMemoryLimit FPX_ClearSystem "},
      {0, "", 0, "FPX_SetToolkitMemoryLimit FPX_ClearSystem "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.failCall) + " after " + std::to_string(c.failAfterRows));
    std::memset(log_, 0, sizeof *log_);
    std::snprintf(script_->failCall, sizeof script_->failCall, "%s", c.failCall);
    script_->failStatus = 9;
    script_->failAfterRows = c.failAfterRows;
    TivSetLastError(0);
    EXPECT_EQ(TivDumpFpxFile(target.c_str(), c.dib, 90), 1);
    // A failed save must leave the existing target untouched.
    EXPECT_EQ(tt::ReadFileBytes(target), "old contents");
    // The three entries are tmp, image.fpx and fail.fpx.
    EXPECT_EQ(Entries(dir_).size(), 3u) << "a temporary file was left";
    // Unlike a load, a failed save reports only through its return value.
    EXPECT_EQ(TivGetLastError(), 0);
    const std::string calls = log_->calls, tail = c.lastCalls;
    // The length is tested first, because the unsigned subtraction would wrap if the list were
    // shorter than the expected tail.
    EXPECT_TRUE(calls.size() >= tail.size() && calls.compare(calls.size() - tail.size(), tail.size(), tail) == 0)
        << calls;
    EXPECT_EQ(log_->started, 0);
    EXPECT_EQ(log_->openImages, 0);
  }
}

}  // namespace
