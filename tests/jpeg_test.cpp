// JPEG decoding (scaling, callbacks, abort, crops, damaged data) and encoding
// (arguments, markers, density, orientation) on files made in the test.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/internal.h"
#include "jpeg/jpeg.h"
#include "jpeg/jpeg_errors.h"
#include "layers/layered.h"
#include "pixel/dib.h"
#include "support/testing.h"

namespace {

// Returns 0xRRGGBB with each channel wrapping at 256. Red jumps from 252 to 3 between x = 36 and x
// = 37, so a test that compares lossy pixels with the source has to stay to the left of that edge
// or allow for it.
uint32_t Gradient(int x, int y) {
  return (static_cast<uint32_t>(x * 7 & 0xFF) << 16) | (static_cast<uint32_t>(y * 5 & 0xFF) << 8) |
         static_cast<uint32_t>((x + y) & 0xFF);
}

// Entry i is i in all three channels. The encoder takes an 8-bit DIB with this palette as grey and
// refuses one whose palette holds a colour.
std::vector<uint32_t> GreyRamp() {
  std::vector<uint32_t> p(256);
  for (uint32_t i = 0; i < 256; ++i) p[i] = i * 0x010101u;
  return p;
}

// Writes a width x height JPEG made by our encoder and returns its path.
std::string MakeJpeg(const std::string &dir, const std::string &name, int width, int height, int bits,
                     int quality = 90, int mode = 0, int32_t ppm = 0) {
  MOXHANDLE dib = bits == 8 ? tt::MakeDib(width, height, 8, GreyRamp(), [](int x, int y) { return (x + 2 * y) & 0xFF; }, ppm)
                            : tt::MakeDib(width, height, 24, {}, Gradient, ppm);
  std::string path = dir + "/" + name;
  // Encoding calls the abort function too. Tests that count calls therefore reset the counter
  // after making their files, and g_abortAfter has to be 0 while a file is made.
  EXPECT_EQ(TivDumpJpgFile(path.c_str(), dib, quality, mode), 0);
  MoxMemFree(dib);
  return path;
}

int g_abortCalls = 0;
int g_abortAfter = 0;  // answer 1 once this many calls were made (0 = never)
// With g_abortAfter = 2 the first two calls answer 0 and the third answers 1. With -1 the first
// call already answers 1, since a count of 1 is above -1.
int TIV_CALL CountingAbort(int arg) {
  EXPECT_EQ(arg, 1);
  ++g_abortCalls;
  return g_abortAfter && g_abortCalls > g_abortAfter ? 1 : 0;
}

// The abort function and its counters are global, so SetUp resets them and installs the function
// again for each test.
class JpegTest : public tt::LeakCheckedTest {
 protected:
  void SetUp() override {
    tt::LeakCheckedTest::SetUp();
    g_abortCalls = 0;
    g_abortAfter = 0;
    SetAbortFunc(CountingAbort);
    dir_ = tt::TempDir();
  }
  std::string dir_;
};

TEST_F(JpegTest, ReducesByTheDoublingRule) {
  std::string small = MakeJpeg(dir_, "800.jpg", 800, 600, 24);
  std::string large = MakeJpeg(dir_, "4000.jpg", 4000, 3000, 8, 50);
  // The denominator doubles until both sides fit the box. For 4000 x 3000 in 100 x 100, 4000 / 32
  // = 125 is too wide and 4000 / 64 = 62 fits, but the decoder reduces by 8 at most. The result,
  // 500 x 375, is larger than the box, so a caller cannot take the box as an upper limit.
  struct Case {
    const std::string *file;
    int wantW, wantH, width, height;
  } cases[] = {
      {&small, 100, 100, 100, 75},   // 1/8
      {&large, 100, 100, 500, 375},  // denominator 64 acts as 1/8
      {&small, 0, 0, 800, 600},      // no reduction
      {&small, -1, 100, 800, 600},   // one side below 1: no reduction
      {&small, 400, 300, 400, 300},  // 1/2 exactly
      {&small, 401, 299, 200, 150},  // the height needs two doublings: 1/4
      {&small, 200, 299, 200, 150},  // 1/4
      {&small, 1000, 1000, 800, 600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.wantW) + "x" + std::to_string(c.wantH));
    MOXHANDLE h = TivLoadJpgFileThumbnail(c.file->c_str(), c.wantW, c.wantH);
    ASSERT_NE(h, 0u);
    tt::DibInfo i = tt::GetInfo(h);
    EXPECT_EQ(i.width, c.width);
    EXPECT_EQ(i.height, c.height);
    MoxMemFree(h);
  }
}

TEST_F(JpegTest, DibLayoutForColourAndGrey) {
  struct Case {
    int bits;
    // The file holds whole dots per inch, so the density can change on the way: 2835 per metre is
    // 72.009, stored as 72, and 72 / 0.0254 = 2834.6 is cut to 2834. 3937 becomes 100 and comes
    // back as 3937.
    int32_t ppm, wantPpm;
  } cases[] = {{24, 2835, 2834}, {8, 3937, 3937}, {24, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    std::string path = MakeJpeg(dir_, "layout.jpg", 37, 23, c.bits, 100, 0, c.ppm);
    MOXHANDLE h = TivLoadJpgFileThumbnail(path.c_str(), 0, 0);
    ASSERT_NE(h, 0u);
    tiv::HandleLock lk(h);
    const TivBitmapInfoHeader *bi = lk.header();
    uint32_t entries = c.bits == 8 ? 256 : 0;
    // Rows are padded to 4 bytes: 37 * 3 = 111 becomes 112, and 37 grey pixels take 40.
    uint32_t stride = tiv::DibRowSizeUnchecked(37, c.bits);
    tt::ExpectDibHeader(bi, 37, 23, c.bits, stride * 23, c.wantPpm, c.wantPpm, entries);
    EXPECT_EQ(bi->biClrImportant, 0u);
    // The block is exactly header, palette and rows: 40 + 112 * 23 = 2616 bytes for colour, 40 +
    // 1024 + 40 * 23 = 1984 for grey.
    EXPECT_EQ(MoxMemSize(h), 40 + 4 * entries + stride * 23);
    if (c.bits == 8) { EXPECT_TRUE(tiv::IsGreyRamp(tiv::DibColors(lk.get()))); }
    // Quality 100 keeps the pixels close; the top row stays on top.
    for (int y : {0, 11, 22})
      for (int x : {0, 18, 36}) {
        // At 37 x 23 neither pattern wraps, so a tolerance of 12 is enough for the coding loss.
        // Green runs from 0 in the top row to 110 in the bottom one, so an upside-down image
        // fails.
        uint32_t got = tt::DibColor(h, x, y);
        uint32_t want = c.bits == 8 ? ((x + 2 * y) & 0xFF) * 0x010101u : Gradient(x, y);
        for (int s = 0; s < 24; s += 8)
          EXPECT_NEAR(static_cast<int>(got >> s & 0xFF), static_cast<int>(want >> s & 0xFF), 12) << x << "," << y;
      }
    lk.reset();
    MoxMemFree(h);
  }
}

TEST_F(JpegTest, FindsTheStartWithinTheFirst1024Bytes) {
  std::string clean = tt::ReadFileBytes(MakeJpeg(dir_, "clean.jpg", 40, 30, 24));
  // At 1020 the marker's two bytes still lie within the first 1024; at 2000 they do not.
  struct Case {
    size_t junk;
    bool loads;
  } cases[] = {{0, true}, {200, true}, {1020, true}, {2000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.junk);
    std::string path = dir_ + "/junk.jpg";
    // The junk consists of FF bytes, the first half of a start marker. A scanner that consumed FF
    // FF as a pair could step over the real FF D8, so it has to look at every offset.
    tt::WriteFileBytes(path, std::string(c.junk, '\xFF') + clean);
    MOXHANDLE h = TivLoadJpgFileThumbnail(path.c_str(), 0, 0);
    EXPECT_EQ(h != 0, c.loads);
    MoxMemFree(h);
    // The offset form goes straight to the data.
    h = TivLoadJpgFileThumbnailByOffset(path.c_str(), static_cast<int32_t>(c.junk), 0, 0);
    // Also holds for 2000 bytes of junk, where the scanning form finds nothing: with a given
    // offset the 1024-byte limit plays no part.
    EXPECT_EQ(tt::GetInfo(h).width, 40);
    MoxMemFree(h);
  }
  std::string path = dir_ + "/junk.jpg";
  // An offset before the file or far beyond its end gives no image.
  EXPECT_EQ(TivLoadJpgFileThumbnailByOffset(path.c_str(), -1, 0, 0), 0u);
  EXPECT_EQ(TivLoadJpgFileThumbnailByOffset(path.c_str(), 1 << 30, 0, 0), 0u);
  EXPECT_EQ(TivLoadJpgFileThumbnail((dir_ + "/missing.jpg").c_str(), 0, 0), 0u);

  // The stream scanner: position kept for a stream that is not JPEG.
  FILE *f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, 10, SEEK_SET), 0);
  // From offset 10 the scan ends long before 2000, so it answers 0 and puts the stream back.
  EXPECT_EQ(tiv::SeekJpegStart(f), 0);
  EXPECT_EQ(std::ftell(f), 10);
  // From 1990 the marker is 10 bytes ahead; the stream has to be left on its first byte, where
  // decoding starts.
  ASSERT_EQ(std::fseek(f, 1990, SEEK_SET), 0);
  EXPECT_EQ(tiv::SeekJpegStart(f), 1);
  EXPECT_EQ(std::ftell(f), 2000);
  ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
  EXPECT_EQ(tiv::SeekJpegStart(f), 1);  // nothing left to scan: go on
  std::fclose(f);
}

// lastRow starts at -1 so that row 0 is the expected first row, and stopAt at -1 matches no row.
struct CallbackLog {
  int calls = 0;
  int lastRow = -1;
  int stopAt = -1;
  int width = 0;
};

// The callback's own argument is a plain 32-bit value that the test uses for a check, so the log
// is reached through this global. It has to be set before a load starts.
CallbackLog *g_log = nullptr;
// Rows must arrive in order without gaps. Answering 0 ends the load; 1 lets it go on.
int TIV_CALL LoggingCallback(TivBitmapInfoHeader *header, int row, uint32_t value) {
  EXPECT_EQ(value, 0xC0FFEEu);
  EXPECT_EQ(row, g_log->lastRow + 1);
  g_log->calls++;
  g_log->lastRow = row;
  g_log->width = header->biWidth;
  return row == g_log->stopAt ? 0 : 1;
}

TEST_F(JpegTest, RowCallbackSeesEveryRowAndCanStop) {
  std::string path = MakeJpeg(dir_, "rows.jpg", 64, 40, 24);
  CallbackLog log;
  g_log = &log;
  // The box halves the image, so the callback sees 20 rows of 32 pixels: it reports output rows,
  // not rows of the file.
  MOXHANDLE h = TivLoadJpgFileThumbnailEx(path.c_str(), 32, 20, LoggingCallback, 0xC0FFEE);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(log.calls, 20);
  EXPECT_EQ(log.width, 32);
  MoxMemFree(h);

  // The log is cleared for the second load, which begins again at row 0; g_log still points at the
  // same object.
  log = CallbackLog{};
  log.stopAt = 5;
  EXPECT_EQ(TivLoadJpgFileThumbnailEx(path.c_str(), 0, 0, LoggingCallback, 0xC0FFEE), 0u);
  EXPECT_EQ(log.calls, 6);  // row 6 was never read
  // The log goes out of scope at the end of the test, so the global must not keep pointing at it.
  g_log = nullptr;
}

TEST_F(JpegTest, AbortStopsTheLoad) {
  std::string path = MakeJpeg(dir_, "abort.jpg", 64, 40, 24);
  g_abortCalls = 0;
  // First question at the start (answer unused), then at scanlines 1-15, 17-31, 33-39.
  MOXHANDLE h = TivLoadJpgFileThumbnail(path.c_str(), 0, 0);
  ASSERT_NE(h, 0u);
  // Of scanlines 1 to 39, the multiples of 16 (16 and 32) are not polled: 39 - 2 = 37, plus the
  // question at the start.
  EXPECT_EQ(g_abortCalls, 1 + 37);
  MoxMemFree(h);

  // With 1 the load stops at its first poll, with 10 after some rows are done. The counter is not
  // reset before the crop, so there every question is answered with 1.
  for (int after : {1, 10}) {
    g_abortCalls = 0;
    g_abortAfter = after;
    EXPECT_EQ(TivLoadJpgFileThumbnail(path.c_str(), 0, 0), 0u);
    EXPECT_EQ(TivLoadJpgFileCrop(path.c_str(), 0, 0, 64, 40), 0u);
  }
  // The answer to the first question is not used.
  g_abortCalls = 0;
  g_abortAfter = 0;
  // Made while aborting is switched off. A one-row image has scanline 0 alone, which is not
  // polled, so loading it asks just the question whose answer is unused.
  std::string one = MakeJpeg(dir_, "one.jpg", 8, 1, 24);
  g_abortAfter = -1;  // always
  h = TivLoadJpgFileThumbnail(one.c_str(), 0, 0);
  EXPECT_NE(h, 0u);
  MoxMemFree(h);
}

TEST_F(JpegTest, CropMatchesTheFullImageAndIsClipped) {
  std::string path = MakeJpeg(dir_, "crop.jpg", 64, 48, 24);
  MOXHANDLE full = TivLoadJpgFileThumbnail(path.c_str(), 0, 0);
  ASSERT_NE(full, 0u);
  // The input rectangle, then the part of the full image it should match. For -5, -3, 20 x 10 the
  // right edge is 15 and the bottom edge 7, so 15 x 7 pixels from 0, 0 remain. A rectangle that
  // ends at x = 0 holds nothing.
  struct Case {
    int x, y, w, h;
    int outX, outY, outW, outH;  // outW 0: no image
  } cases[] = {
      {20, 30, 10, 10, 20, 30, 10, 10}, {-5, -3, 20, 10, 0, 0, 15, 7}, {60, 40, 20, 20, 60, 40, 4, 8},
      {0, 0, 64, 48, 0, 0, 64, 48},     {64, 0, 5, 5, 0, 0, 0, 0},     {0, 48, 5, 5, 0, 0, 0, 0},
      {-10, 0, 10, 5, 0, 0, 0, 0},      {5, 5, 0, 5, 0, 0, 0, 0},       {5, 5, 5, -1, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    MOXHANDLE h = TivLoadJpgFileCrop(path.c_str(), c.x, c.y, c.w, c.h);
    if (c.outW == 0) {
      EXPECT_EQ(h, 0u);
      continue;
    }
    ASSERT_NE(h, 0u);
    tt::DibInfo i = tt::GetInfo(h);
    ASSERT_EQ(i.width, c.outW);
    ASSERT_EQ(i.height, c.outH);
    for (int y = 0; y < c.outH; ++y)
      for (int x = 0; x < c.outW; ++x)
        ASSERT_EQ(tt::DibColor(h, x, y), tt::DibColor(full, c.outX + x, c.outY + y)) << x << "," << y;
    MoxMemFree(h);
  }
  MoxMemFree(full);

  // The kept rows are polled, the skipped ones above are not, and the loop
  // ends at the crop's last row (rows below would be polled too).
  g_abortCalls = 0;
  MOXHANDLE h = TivLoadJpgFileCrop(path.c_str(), 20, 30, 10, 10);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(g_abortCalls, 1 + 9);  // the first question, then scanlines 30..39 except 32
  MoxMemFree(h);
}

TEST_F(JpegTest, DamagedData) {
  std::string good = tt::ReadFileBytes(MakeJpeg(dir_, "good.jpg", 96, 64, 24, 80));
  std::string path = dir_ + "/bad.jpg";
  size_t sos = good.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  // The length field does not count the marker, hence the 2. sos + sosLength is the offset of the
  // first coded byte.
  size_t sosLength = (static_cast<uint8_t>(good[sos + 2]) << 8 | static_cast<uint8_t>(good[sos + 3])) + 2;

  // Premature end of data is a warning: the image comes back.
  tt::WriteFileBytes(path, good.substr(0, sos + sosLength + (good.size() - sos) / 3));
  MOXHANDLE h = TivLoadJpgFileThumbnail(path.c_str(), 0, 0);
  EXPECT_EQ(tt::GetInfo(h).width, 96);
  MoxMemFree(h);

  // A second scan in a single-scan image is fatal after the rows began: no
  // thumbnail, while a crop keeps what it filled.
  std::string fatal = good.substr(0, sos + sosLength + (good.size() - sos) / 3) + good.substr(sos, sosLength) +
                      std::string(64, '\0') + "\xFF\xD9";
  // After a third of the data come a copy of the scan header, 64 zero bytes and an end marker. The
  // decoder has already delivered rows when it meets the second scan.
  tt::WriteFileBytes(path, fatal);
  EXPECT_EQ(TivLoadJpgFileThumbnail(path.c_str(), 0, 0), 0u);
  h = TivLoadJpgFileCrop(path.c_str(), 0, 0, 96, 64);
  EXPECT_EQ(tt::GetInfo(h).height, 64);
  MoxMemFree(h);

  // Fatal errors in the header: nothing.
  for (const std::string &bytes : {std::string("\xFF\xD8\xFF\xE0\x00\x02garbage", 13), good.substr(0, 40),
                                   good.substr(0, sos) + "\xFF\xD9", std::string()}) {
    // The inputs are text where a marker should follow, a file cut at 40 bytes, tables without a
    // scan, and an empty file.
    tt::WriteFileBytes(path, bytes);
    EXPECT_EQ(TivLoadJpgFileThumbnail(path.c_str(), 0, 0), 0u);
    EXPECT_EQ(TivLoadJpgFileCrop(path.c_str(), 0, 0, 5, 5), 0u);
  }
  EXPECT_EQ(TivLoadJpgThumbnail(nullptr, 0, 0), 0u);

  // Two components have no DIB form: nothing, from either decoder.
  FILE *two = std::fopen(path.c_str(), "wb");
  ASSERT_NE(two, nullptr);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // libjpeg needs its error manager set before the compressor is created. The standard one ends
  // the process on a fatal error, which is acceptable for writing this small valid file.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, two);
  c.image_width = 16;
  c.image_height = 8;
  c.input_components = 2;
  c.in_color_space = JCS_UNKNOWN;
  // The component count and colour space have to be set before this call, which derives the other
  // settings from them.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // One row is 16 pixels of 2 samples, 32 in all, and the same row is written 8 times.
  std::vector<JSAMPLE> samples(32, 100);
  JSAMPROW row = samples.data();
  while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &row, 1);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Closed before it is read again, so that the buffered end of the data is in the file.
  std::fclose(two);
  int w = 0, h2 = 0;
  ASSERT_EQ(GetJpgSize(path.c_str(), &w, &h2), 0);  // a valid file
  EXPECT_EQ(w, 16);
  EXPECT_EQ(TivLoadJpgFileThumbnail(path.c_str(), 0, 0), 0u);
  EXPECT_EQ(TivLoadJpgFileCrop(path.c_str(), 0, 0, 4, 4), 0u);
  // An unsupported kind of image is not a lack of memory, so the last error stays 0.
  EXPECT_EQ(TivGetLastError(), 0);

  // A small progressive file whose header claims 30000 x 30000 would need
  // 2.7 GB of coefficients before the first row: refused as out of memory,
  // also for a thumbnail, whose own DIB would be small.
  std::string progressive = tt::ReadFileBytes(MakeJpeg(dir_, "p.jpg", 16, 16, 24, 90, 1));
  size_t sof = progressive.find("\xFF\xC2");
  ASSERT_NE(sof, std::string::npos);
  // Five bytes follow from the marker to the height: the marker, the length and one precision
  // byte. Height and width are two bytes each, and 0x7530 is 30000.
  progressive.replace(sof + 5, 4, std::string("\x75\x30\x75\x30", 4));
  tt::WriteFileBytes(path, progressive);
  ASSERT_EQ(GetJpgSize(path.c_str(), &w, &h2), 0);
  EXPECT_EQ(w, 30000);
  EXPECT_EQ(TivLoadJpgFileThumbnail(path.c_str(), 160, 120), 0u);
  // -4 is the out-of-memory code. It is cleared afterwards, as the last error is global.
  EXPECT_EQ(TivGetLastError(), -4);
  TivSetLastError(0);
}

TEST_F(JpegTest, AllocationFailuresLeaveNothingBehind) {
  std::string path = MakeJpeg(dir_, "fault.jpg", 50, 30, 24);
  for (int crop = 0; crop < 2; ++crop) {
    tt::WalkAllocationFailures(
        [&] {
          // The walk runs this function again for each allocation it makes fail, so the error is
          // reset here and not once in front.
          TivSetLastError(0);
          return static_cast<long>(crop ? TivLoadJpgFileCrop(path.c_str(), 3, 3, 20, 20)
                                        : TivLoadJpgFileThumbnail(path.c_str(), 25, 15));
        },
        [&](long r, bool injected) {
          // A failed allocation has to be reported as -4. The run without a failure must give an
          // image, which proves that the walk reached the end of the load.
          if (injected) { EXPECT_EQ(TivGetLastError(), -4); }
          if (!injected) { EXPECT_NE(r, 0); }
        },
        [](long r) { MoxMemFree(static_cast<MOXHANDLE>(r)); });
  }
}

// libjpeg's own out-of-memory code sets the last error; its other fatal errors do not.
TEST_F(JpegTest, ErrorManagerMapsOutOfMemory) {
  struct Case {
    // setLastError is handed to InitJpegErrors. With 0 even the out-of-memory code leaves the last
    // error alone, as the last case shows.
    int code, setLastError, want;
  } cases[] = {{JERR_OUT_OF_MEMORY, 1, -4}, {JERR_NO_BACKING_STORE, 1, -4}, {JERR_NO_IMAGE, 1, 0}, {JERR_OUT_OF_MEMORY, 0, 0}};
  for (const Case &c : cases) {
    TivSetLastError(0);
    // Static storage keeps both objects well defined after longjmp, which ordinary locals changed
    // since setjmp are not.
    static tiv::JpegErrors errors;
    static jpeg_decompress_struct cinfo;
    cinfo.err = tiv::InitJpegErrors(&errors, c.setLastError);
    jpeg_create_decompress(&cinfo);
    // setjmp first returns 0 and the block runs. The fatal handler jumps back here with another
    // value, which skips the block and leads to the clean-up.
    if (!setjmp(errors.jump)) {
      ERREXIT1(&cinfo, c.code, 1);
      ADD_FAILURE() << "the fatal handler returned";
    }
    jpeg_destroy_decompress(&cinfo);
    EXPECT_EQ(TivGetLastError(), c.want) << c.code;
  }
}

TEST_F(JpegTest, EncoderArgumentsAndKinds) {
  MOXHANDLE rgb = tt::MakeDib(16, 8, 24, {}, Gradient);
  MOXHANDLE grey = tt::MakeDib(16, 8, 8, GreyRamp(), [](int x, int) { return x * 16; });
  std::vector<uint32_t> colours = GreyRamp();
  // A single entry off the ramp turns the palette into a colour one, which the encoder answers
  // with -1.
  colours[7] = 0x102030;
  MOXHANDLE colour8 = tt::MakeDib(16, 8, 8, colours, [](int x, int) { return x; });
  MOXHANDLE four = tt::MakeDib(16, 8, 4, std::vector<uint32_t>(16, 0), [](int x, int) { return x; });
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  struct Case {
    FILE *stream;
    MOXHANDLE dib;
    // Quality runs from 1 to 100. A quality outside that range, a null stream or a zero handle
    // answers -2, and 4 bits per pixel -5.
    int quality, want;
  } cases[] = {
      {f, rgb, 0, -2},     {f, rgb, 101, -2}, {nullptr, rgb, 90, -2}, {f, 0, 90, -2},  {f, four, 90, -5},
      {f, colour8, 90, -1}, {f, rgb, 1, 0},    {f, rgb, 100, 0},       {f, grey, 75, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(TivDumpJpg(c.stream, c.dib, c.quality, 0), c.want) << c.quality;

  // Sides beyond what JPEG can hold are refused rather than cut to 16 bits,
  // and a header promising more rows than its block holds is refused.
  MOXHANDLE wide = tt::MakeDib(70000, 1, 24, {}, Gradient);
  // Cut to 16 bits, 70000 would become 4464, giving a file with the wrong width.
  EXPECT_EQ(TivDumpJpg(f, wide, 90, 0), -1);
  MOXHANDLE lying = tt::MakeDib(16, 8, 24, {}, Gradient);
  // The block holds 8 rows of 48 bytes, 384 in all, while 4000 rows would need 192000. The encoder
  // has to compare the header with the block's size before it reads rows.
  static_cast<TivBitmapInfoHeader *>(MoxMemLock(lying))->biHeight = 4000;
  MoxMemUnlock(lying);
  EXPECT_EQ(TivDumpJpg(f, lying, 90, 0), -1);
  MoxMemFree(wide);
  MoxMemFree(lying);

  // The row buffer is the only block; its failure answers -4.
  tt::WalkWriteAllocationFailures([&] { return static_cast<long>(TivDumpJpg(f, rgb, 90, 0)); }, -4);
  std::fclose(f);

  // A refused argument leaves an existing file alone.
  std::string path = dir_ + "/keep.jpg";
  tt::WriteFileBytes(path, "precious");
  // The arguments have to be checked before the file is opened, since opening it for writing would
  // empty it.
  EXPECT_EQ(TivDumpJpgFile(path.c_str(), rgb, 0, 0), -2);
  EXPECT_EQ(tt::ReadFileBytes(path), "precious");
  // -3 means that the file could not be created.
  EXPECT_EQ(TivDumpJpgFile((dir_ + "/no/such/dir.jpg").c_str(), rgb, 90, 0), -3);
  for (MOXHANDLE h : {rgb, grey, colour8, four}) MoxMemFree(h);
}

TEST_F(JpegTest, EncoderMarkersDensityAndAbort) {
  struct Case {
    int mode;
    int32_t ppm;
    const char *sof;
    // Pixels per metre times 0.0254, rounded: 2835 gives 72, and 11811 gives 299.9994, stored as
    // 300. Mode 2 is written as baseline, like mode 0.
    int dpi;
  } cases[] = {{0, 2835, "\xFF\xC0", 72}, {1, 11811, "\xFF\xC2", 300}, {2, 0, "\xFF\xC0", 0}};
  for (const Case &c : cases) {
    std::string file = tt::ReadFileBytes(MakeJpeg(dir_, "m.jpg", 30, 20, 24, 90, c.mode, c.ppm));
    ASSERT_GT(file.size(), 20u);
    EXPECT_EQ(file.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
    // The JFIF segment begins at 2: marker at 2, length at 4, name at 6, version at 11, unit at
    // 13, then the horizontal density at 14 and the vertical at 16, high byte first.
    EXPECT_EQ(file.substr(6, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(file[13], 1);  // dots per inch
    EXPECT_EQ((static_cast<uint8_t>(file[14]) << 8) | static_cast<uint8_t>(file[15]), c.dpi);
    EXPECT_EQ((static_cast<uint8_t>(file[16]) << 8) | static_cast<uint8_t>(file[17]), c.dpi);
    EXPECT_NE(file.find(c.sof), std::string::npos) << c.mode;
  }
  MOXHANDLE dib = tt::MakeDib(30, 40, 24, {}, Gradient);
  g_abortCalls = 0;
  g_abortAfter = 2;  // the two unused questions, then stop at the first poll
  EXPECT_EQ(TivDumpJpgFile((dir_ + "/a.jpg").c_str(), dib, 90, 0), -1);
  EXPECT_EQ(g_abortCalls, 3);
  MoxMemFree(dib);
}

TEST_F(JpegTest, LayeredImagesAreWrittenInBandsOf8Rows) {
  struct Case {
    // Rows go out in groups of 8 with a shorter last one: 20 rows are 8 + 8 + 4, so 3 bands.
    int bits, height, bands;
  } cases[] = {{24, 20, 3}, {8, 16, 2}, {24, 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.height);
    auto value = [&](int x, int y) { return c.bits == 8 ? static_cast<uint32_t>((x * 9 + y * 13) & 0xFF) : Gradient(x, y); };
    MOXHANDLE flat = tt::MakeDib(33, c.height, c.bits, c.bits == 8 ? GreyRamp() : std::vector<uint32_t>{}, value);
    // The same pixels as the flat DIB. The DIB made here is handed to the layered image; the test
    // keeps no handle to it and does not free it.
    MOXHANDLE layered = tiv::BuildLayeredImage(tt::MakeDib(33, c.height, c.bits, c.bits == 8 ? GreyRamp() : std::vector<uint32_t>{}, value));
    ASSERT_NE(layered, 0u);
    std::string banded = dir_ + "/banded.jpg", whole = dir_ + "/whole.jpg";
    g_abortCalls = 0;
    for (int mode : {0, 1}) {
      g_abortCalls = 0;
      ASSERT_EQ(tiv::DumpJpgFileAsImage(banded.c_str(), layered, 85, mode), 0);
      // Checked before the flat file is written, because that encoder calls the same abort
      // function and would raise the count.
      EXPECT_EQ(g_abortCalls, c.bands);  // one question per band
      ASSERT_EQ(TivDumpJpgFile(whole.c_str(), flat, 85, mode), 0);
      std::string file = tt::ReadFileBytes(banded);
      EXPECT_NE(file.find(mode ? "\xFF\xC2" : "\xFF\xC0"), std::string::npos);
      MOXHANDLE a = TivLoadJpgFileThumbnail(banded.c_str(), 0, 0), b = TivLoadJpgFileThumbnail(whole.c_str(), 0, 0);
      ASSERT_NE(a, 0u);
      ASSERT_NE(b, 0u);
      EXPECT_EQ(tt::GetInfo(a).bits, c.bits);
      EXPECT_EQ(tt::GetInfo(a).height, c.height);
      // Equal pixels from both files show that the bands join without a seam and in the right
      // order.
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < 33; ++x) ASSERT_EQ(tt::DibColor(a, x, y), tt::DibColor(b, x, y)) << x << "," << y;
      MoxMemFree(a);
      MoxMemFree(b);
    }
    // The second question is answered with 1. The image of one row has a single band and asks
    // once, so it is still written and answers 0.
    g_abortAfter = 1;
    g_abortCalls = 0;
    EXPECT_EQ(tiv::DumpJpgFileAsImage(banded.c_str(), layered, 85, 0), c.bands > 1 ? -1 : 0);
    // Switched off again, or the writes below would fail for this reason instead of the one being
    // tested.
    g_abortAfter = 0;
    EXPECT_EQ(tiv::DumpJpgFileAsImage((dir_ + "/no/dir.jpg").c_str(), layered, 85, 0), -3);
    EXPECT_EQ(tiv::DumpJpgFileAsImage(banded.c_str(), 0, 85, 0), -1);
    // A failed allocation answers -1 on this path, not the -4 that TivDumpJpg gives.
    tt::WalkWriteAllocationFailures(
        [&] { return static_cast<long>(tiv::DumpJpgFileAsImage(banded.c_str(), layered, 85, 1)); }, -1);
    tiv::DestroyLayeredImage(layered);
    MoxMemFree(flat);
  }
}

}  // namespace
