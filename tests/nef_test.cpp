// NEF raw files: the generator against LibRaw's own tools, the browse-library
// component on those files (full decode against dcraw_emu sample for sample,
// stored images against the embedded previews), the loader's rules through a
// scripted component, bad input and the dispatch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "external/nef.h"
#include "external/nef_blocks.h"
#include "layers/layered.h"
#include "platform/memstatus.h"
#include "fake_nkbrowse/fake_nkbrowse.h"
#include "platform/modules.h"
#include "support/nef_writer.h"
#include "support/testing.h"

namespace {

using tt::ScopedEnv;

// A 16-bit PPM/PGM as dcraw_emu writes it (big-endian samples).
struct Raster16 {
  // channels is 3 for a P6 file and 1 for a P5 one. Samples are interleaved by pixel, so v holds
  // width * height * channels values and sample k of (x, y) lies at (y * width + x) * channels +
  // k.
  int width = 0, height = 0, channels = 0;
  std::vector<uint16_t> v;  // top row first
};

// Accepts the binary forms P6 and P5 with a maximum value of 65535 and returns false for anything
// else. On false, out may already hold the channels and the size, so callers must check the result
// before using it.
bool ReadPnm16(const std::string &path, Raster16 &out) {
  const std::string b = tt::ReadFileBytes(path);
  if (b.size() < 3 || b[0] != 'P' || (b[1] != '6' && b[1] != '5')) return false;
  out.channels = b[1] == '6' ? 3 : 1;
  size_t at = 2;
  int fields[3];
  // The three numbers are width, height and maximum value. A byte that is neither space nor digit
  // stops the scan, so the fields after it read as 0 and the check for 65535 refuses the file.
  for (int &f : fields) {
    while (at < b.size() && std::isspace(static_cast<unsigned char>(b[at]))) ++at;
    f = 0;
    while (at < b.size() && std::isdigit(static_cast<unsigned char>(b[at]))) f = f * 10 + (b[at++] - '0');
  }
  // Exactly one separator byte follows the maximum value. Skipping all white space here could
  // swallow samples, since a sample byte may well be 0x20 or 0x0A.
  ++at;
  out.width = fields[0];
  out.height = fields[1];
  if (fields[2] != 65535) return false;
  const size_t n = static_cast<size_t>(out.width) * out.height * out.channels;
  // The rest of the file must be exactly the samples, two bytes each: a short file is refused, and
  // so is one with bytes left over.
  if (b.size() - at != n * 2) return false;
  out.v.resize(n);
  // The casts to uint8_t matter where char is signed: without them a low byte above 0x7F would be
  // sign-extended and overwrite the high byte. The bytes 0x12 0xFF must give 0x12FF.
  for (size_t i = 0; i < n; ++i)
    out.v[i] = static_cast<uint16_t>(static_cast<uint8_t>(b[at + 2 * i]) << 8 | static_cast<uint8_t>(b[at + 2 * i + 1]));
  return true;
}

// DIB rows are stored bottom up, so row y counted from the top is row height - 1 - y in memory.
// With a height of 64, the top row is the last one, at 63 * rowSize.
const uint8_t *Row(const tt::DibInfo &, const uint8_t *pixels, int rowSize, int height, int y) {
  return pixels + static_cast<size_t>(height - 1 - y) * rowSize;
}

// The high and low bytes of a decode against a 16-bit raster: "" or the
// first difference.
std::string CompareSixteen(MOXHANDLE high, MOXHANDLE low, const Raster16 &r) {
  tiv::HandleLock h(high), l(low);
  if (!h || !l) return "not lockable";
  const TivBitmapInfoHeader *bi = h.header();
  if (bi->biWidth != r.width || bi->biHeight != r.height) return "size differs";
  const int bits = r.channels == 1 ? 8 : 24;
  if (bi->biBitCount != bits || l.header()->biBitCount != bits) return "depth differs";
  // DIB rows are padded to a multiple of four bytes, so the step from row to row can be more than
  // width * channels. Both DIBs have the same width and depth by now and share this step.
  const int rowSize = static_cast<int>(tiv::DibRowSizeUnchecked(r.width, bits));
  const uint8_t *hp = tiv::DibPixels(h.get()), *lp = tiv::DibPixels(l.get());
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      for (int k = 0; k < r.channels; ++k) {
        // The raster runs from the top row with its channels in red, green, blue order, so it is
        // indexed directly. The two DIBs need the row flip in Row and the channel swap below.
        const uint16_t want = r.v[(static_cast<size_t>(y) * r.width + x) * r.channels + k];
        // DIB colour order is blue, green, red.
        const int at = x * r.channels + (r.channels == 3 ? 2 - k : 0);
        // The same offset in the two DIBs holds the two halves of one sample: 0x12 in the high one
        // and 0x34 in the low one make 0x1234.
        const uint16_t got = static_cast<uint16_t>(Row({}, hp, rowSize, r.height, y)[at] << 8 |
                                                   Row({}, lp, rowSize, r.height, y)[at]);
        if (got != want)
          return "pixel " + std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(k) + ": " +
                 std::to_string(got) + " != " + std::to_string(want);
      }
  return "";
}

// Put into TIV_COMMON_FILES_DIR, this folder makes the loader use the real component. The scripted
// tests further down put TIV_FAKE_COMMON_FILES there instead.
std::string RealCommonFiles() { return TIV_COMPONENT_DIR; }

// Adds a count of loaded modules to the checks of the base fixture. Whatever a test loads must be
// released before TearDown compares the count; a Component local to the test body is destroyed in
// time for that.
class NefTest : public tt::LeakCheckedTest {
 protected:
  void SetUp() override {
    tt::LeakCheckedTest::SetUp();
    modules_ = tiv_platform::LoadedModuleCount();
  }
  void TearDown() override {
    EXPECT_EQ(tiv_platform::LoadedModuleCount(), modules_) << "module left loaded";
    tt::LeakCheckedTest::TearDown();
  }
  // Uses EXPECT_TRUE because the function returns a value, and gtest's ASSERT macros work only in
  // functions returning void. A failed write is recorded and the path is still returned.
  std::string Write(const tt::NefSpec &spec, const std::string &name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(tt::WriteNefFile(path, spec));
    return path;
  }
  std::string dir_ = tt::TempDir();
  long modules_ = 0;
};

struct FileCase {
  const char *name;
  int bits;
  const char *model;
  // Checked against the output of dcraw_emu, and so the size after cropping, not the 96 x 64 of
  // the raw samples.
  int width, height;  // of the processed image
};
const FileCase kFiles[] = {
    {"d3x12.nef", 12, "NIKON D3X", 96, 64},
    {"d3x14.nef", 14, "NIKON D3X", 96, 64},
    // This body's images are cropped by 4 columns: the reported size must
    // be the processed one.
    {"d3_14.nef", 14, "NIKON D3", 92, 64},
};

// The seed is the bit depth, so the two 14-bit files share a seed and differ in the model alone.
// Both tests that loop over kFiles go through here and so work on the same files.
tt::NefSpec SpecFor(const FileCase &c) {
  tt::NefSpec s;
  s.bits = c.bits;
  s.model = c.model;
  s.seed = static_cast<uint32_t>(c.bits);
  return s;
}

// ---- the generated files are what LibRaw takes for a Nikon camera's ------

TEST_F(NefTest, GeneratedFilesAreRecognisedByLibRaw) {
  // The first test to consult when others fail: if LibRaw's own tools do not read back what the
  // generator wrote, comparisons of decodes built on these files mean little.
  const std::string identify = tt::RequireTool("raw-identify");
  const std::string unprocessed = tt::RequireTool("unprocessed_raw");
  for (const FileCase &c : kFiles) {
    SCOPED_TRACE(c.name);
    const tt::NefSpec spec = SpecFor(c);
    const std::string path = Write(spec, c.name);
    std::string out;
    ASSERT_EQ(tt::RunCommand(identify + " -v " + tt::Quote(path), &out), 0);
    // Adding 6 skips "NIKON " in the model, since raw-identify prints the maker in its own
    // spelling: "NIKON D3X" is looked for as "Camera: Nikon D3X".
    const std::string camera = std::string("Camera: Nikon ") + (c.model + 6);
    EXPECT_NE(out.find(camera), std::string::npos) << out;
    EXPECT_NE(out.find("Thumb size:    64 x 40"), std::string::npos) << out;
    // 96 x 64 is expected for all three files, the D3 included, although its processed image is 92
    // columns wide.
    EXPECT_NE(out.find("Full size:     96 x 64"), std::string::npos) << out;
    EXPECT_NE(out.find("Filter pattern: RGGB"), std::string::npos) << out;
    EXPECT_NE(out.find("As shot                   2.015 1 1.695 1"), std::string::npos) << out;
    // The raw samples LibRaw reads are the ones written.
    ASSERT_EQ(tt::RunCommand(unprocessed + " " + tt::Quote(path) + " >/dev/null"), 0);
    // unprocessed_raw writes its result beside the input and appends .pgm to the whole name, so
    // d3x12.nef gives d3x12.nef.pgm.
    const std::string pgm = tt::ReadFileBytes(path + ".pgm");
    const std::string head = "P5\n96 64\n65535\n";
    ASSERT_EQ(pgm.substr(0, head.size()), head);
    const std::vector<uint16_t> raw = tt::NefRawSamples(spec);
    ASSERT_EQ(pgm.size(), head.size() + raw.size() * 2);
    // Mismatches are counted and checked once after the loop, so a wrong file gives one failure
    // with a number instead of thousands of messages.
    size_t differ = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(pgm[head.size() + 2 * i]) << 8 |
                                               static_cast<uint8_t>(pgm[head.size() + 2 * i + 1]));
      differ += v != raw[i];
    }
    EXPECT_EQ(differ, 0u);
  }
}

// ---- the component on real files -------------------------------------------

TEST_F(NefTest, FullDecodeMatchesDcrawEmuSampleForSample) {
  const std::string dcraw = tt::RequireTool("dcraw_emu");
  ScopedEnv env("TIV_COMMON_FILES_DIR", RealCommonFiles());
  for (const FileCase &c : kFiles) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(SpecFor(c), c.name);
    // Camera white balance, sRGB, no automatic brightening, 16 bits.
    ASSERT_EQ(tt::RunCommand(dcraw + " -w -o 1 -W -6 " + tt::Quote(path)), 0);
    Raster16 want;
    // dcraw_emu also appends its extension to the full input name, which is why the path keeps
    // .nef before .ppm.
    ASSERT_TRUE(ReadPnm16(path + ".ppm", want));
    ASSERT_EQ(want.width, c.width);
    ASSERT_EQ(want.height, c.height);
    MOXHANDLE low = 123;
    MOXHANDLE high = tiv::LoadNefFile(path.c_str(), &low);
    ASSERT_NE(high, 0u);
    ASSERT_NE(low, 0u);
    EXPECT_EQ(CompareSixteen(high, low, want), "");
    {
      // The inner block ends both locks before the handles are freed below.
      tiv::HandleLock h(high), l(low);
      // 300 dots per inch in the file.
      EXPECT_EQ(h.header()->biXPelsPerMeter, 11811);
      EXPECT_EQ(h.header()->biYPelsPerMeter, 11811);
      // Compares the 40 bytes of the bitmap info header, that is size, depth and resolution
      // together. The pixels have been compared by CompareSixteen.
      EXPECT_EQ(std::memcmp(h.get(), l.get(), 40), 0) << "the low-byte DIB has the same header";
    }
    // A successful load hands over two separate handles, and the caller must free both.
    MoxMemFree(high);
    MoxMemFree(low);
  }
}

// Command blocks straight to the component, as `tiv info` asks it.
struct Component {
  // Stays 0 when the module does not load, and entry then stays null. The methods call entry
  // without a check, so a test must assert that it is not null first.
  uint32_t module = 0;
  nk::EntryPoint entry = nullptr;
  explicit Component(const std::string &commonFiles) {
    module = win::LoadLibraryExA((commonFiles + "/Nikon/Library/NkBrowseLib3.dll").c_str(), 0,
                                 win::LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module) entry = reinterpret_cast<nk::EntryPoint>(win::GetProcAddress(module, "Nkfl_Entry"));
  }
  // Releases the module and nothing more: open documents and the initialise call must be undone by
  // the test, through Close and kTerminate. Copying a Component would release the module twice.
  ~Component() {
    if (module) win::FreeLibrary(module);
  }
  int32_t Init() {
    // Blocks start zeroed and carry their own size. The component compares that size with the one
    // it expects, and ComponentRefusesBadBlocksAndOtherFiles shows that four bytes too few or too
    // many are refused.
    nk::InitBlock b{};
    b.size = sizeof b;
    b.version = nk::kInterfaceVersion;
    return entry(nk::kInitialise, &b);
  }
  // Returns the document number the component wrote into the block, or 0 when the open failed. The
  // status is passed out separately for tests that want to see the failure.
  uint32_t Open(const std::string &path, int32_t *status = nullptr) {
    nk::OpenBlock b{};
    b.size = sizeof b;
    b.kind = 1;
    b.fileName = path.c_str();
    const int32_t rc = entry(nk::kOpen, &b);
    if (status) *status = rc;
    return rc == 0 ? b.document : 0;
  }
  void Close(uint32_t doc) {
    nk::CloseBlock b{};
    b.size = sizeof b;
    b.document = doc;
    EXPECT_EQ(entry(nk::kClose, &b), 0);
  }
  // image counts from 1. A refused request is recorded as a test failure, and the block is
  // returned all the same.
  nk::StoredInfoBlock Stored(uint32_t doc, uint32_t image) {
    nk::StoredInfoBlock b{};
    b.size = sizeof b;
    b.document = doc;
    b.image = image;
    EXPECT_EQ(entry(nk::kStoredImageInfo, &b), 0);
    return b;
  }
  // Serves both decode commands, which share one block: kDecodeStoredImage selects by image
  // number, while the tests pass image 0 with kDecodeImage. The status is returned unchecked
  // because several tests expect a refusal.
  int32_t Decode(uint32_t doc, uint32_t command, uint32_t image, uint32_t w, uint32_t h, std::vector<uint8_t> &buf) {
    nk::DecodeBlock b{};
    b.size = sizeof b;
    b.document = doc;
    b.image = image;
    b.width = w;
    b.height = h;
    b.bufferSize = static_cast<uint32_t>(buf.size());
    b.buffer = buf.data();
    return entry(command, &b);
  }
};

TEST_F(NefTest, StoredImagesAreThePreviewsSmallestFirstThenTheFullImage) {
  const std::string djpeg = tt::RequireTool("djpeg");
  tt::NefSpec spec;
  spec.bits = 14;
  spec.model = "NIKON D3X";
  const std::string path = Write(spec, "stored.nef");
  Component nkc(RealCommonFiles());
  ASSERT_NE(nkc.entry, nullptr);
  ASSERT_EQ(nkc.Init(), 0);
  const uint32_t doc = nkc.Open(path);
  ASSERT_NE(doc, 0u);
  nk::CountBlock count{};
  count.size = sizeof count;
  count.document = doc;
  // Three images: the 32 x 24 thumbnail, the 64 x 40 JPEG preview and the full image. The first
  // two have one byte per sample, the last has two.
  ASSERT_EQ(nkc.entry(nk::kCountStoredImages, &count), 0);
  ASSERT_EQ(count.count, 3u);
  struct Want {
    uint32_t w, h, bytes, model;
  } want[] = {{32, 24, 1, 0x20}, {64, 40, 1, 0x20}, {96, 64, 2, 0x20}};
  // The component numbers stored images from 1, the want table from 0, hence k - 1.
  for (uint32_t k = 1; k <= 3; ++k) {
    const nk::StoredInfoBlock info = nkc.Stored(doc, k);
    EXPECT_EQ(info.width, want[k - 1].w) << k;
    EXPECT_EQ(info.height, want[k - 1].h) << k;
    EXPECT_EQ(info.bytesPerSample, want[k - 1].bytes) << k;
    EXPECT_EQ(info.colourModel, want[k - 1].model) << k;
  }
  // The thumbnail byte for byte; the JPEG preview as a peer decodes it.
  std::vector<uint8_t> buf(32 * 24 * 3);
  ASSERT_EQ(nkc.Decode(doc, nk::kDecodeStoredImage, 1, 32, 24, buf), 0);
  EXPECT_TRUE(buf == tt::NefThumbPixels(spec));
  // The preview is written as a file of its own so that djpeg can decode it independently. The
  // component has to find the same JPEG inside the raw file.
  tt::WriteFileBytes(dir_ + "/preview.jpg", tt::NefPreviewJpeg(spec));
  ASSERT_EQ(tt::RunCommand(djpeg + " -ppm -outfile " + tt::Quote(dir_ + "/preview.ppm") + " " +
                           tt::Quote(dir_ + "/preview.jpg")),
            0);
  const std::string ppm = tt::ReadFileBytes(dir_ + "/preview.ppm");
  buf.assign(64 * 40 * 3, 0);
  ASSERT_EQ(nkc.Decode(doc, nk::kDecodeStoredImage, 2, 64, 40, buf), 0);
  // Guards the subtraction in the next comparison, which would wrap round if the PPM were smaller
  // than the pixel data.
  ASSERT_GE(ppm.size(), buf.size());
  // Compares the last 64 * 40 * 3 = 7680 bytes of the PPM. Counting from the end avoids parsing
  // its text header, whose length varies with the numbers in it.
  EXPECT_EQ(std::memcmp(buf.data(), ppm.data() + ppm.size() - buf.size(), buf.size()), 0);
  // The last stored image is the full decode; sizes other than the reported
  // ones, unknown images and documents are refused.
  std::vector<uint8_t> full(96 * 64 * 6), again(96 * 64 * 6);
  // The buffers hold 96 * 64 * 6 = 36864 bytes, three channels of two bytes for each pixel.
  EXPECT_EQ(nkc.Decode(doc, nk::kDecodeStoredImage, 3, 96, 64, full), 0);
  EXPECT_EQ(nkc.Decode(doc, nk::kDecodeImage, 0, 96, 64, again), 0);
  EXPECT_TRUE(full == again);
  EXPECT_NE(nkc.Decode(doc, nk::kDecodeImage, 0, 95, 64, again), 0);
  EXPECT_NE(nkc.Decode(doc, nk::kDecodeStoredImage, 4, 96, 64, again), 0);
  EXPECT_NE(nkc.Decode(doc + 1, nk::kDecodeImage, 0, 96, 64, again), 0);
  // One byte less than the 32 * 24 * 3 = 2304 the thumbnail needs: the component must refuse a
  // short buffer and not write past its end.
  buf.resize(32 * 24 * 3 - 1);
  EXPECT_NE(nkc.Decode(doc, nk::kDecodeStoredImage, 1, 32, 24, buf), 0);
  nkc.Close(doc);
  EXPECT_EQ(nkc.entry(nk::kTerminate, nullptr), 0);
}

TEST_F(NefTest, ComponentRefusesBadBlocksAndOtherFiles) {
  Component nkc(RealCommonFiles());
  ASSERT_NE(nkc.entry, nullptr);
  nk::InitBlock init{};
  init.size = sizeof init - 4;
  init.version = nk::kInterfaceVersion;
  EXPECT_NE(nkc.entry(nk::kInitialise, &init), 0);
  EXPECT_NE(nkc.entry(nk::kInitialise, nullptr), 0);
  // Must stay ahead of the successful Init below. It also shows that the two refused initialise
  // calls before it left nothing to terminate.
  EXPECT_NE(nkc.entry(nk::kTerminate, nullptr), 0) << "terminate without initialise";
  ASSERT_EQ(nkc.Init(), 0);
  nk::OpenBlock open{};
  open.size = sizeof open + 4;
  open.kind = 1;
  open.fileName = "x.nef";
  EXPECT_NE(nkc.entry(nk::kOpen, &open), 0);
  // 99 is a command the component does not have; the block passed along makes no difference to the
  // refusal.
  EXPECT_NE(nkc.entry(99, &open), 0);
  // Not a Nikon raw file: a JPEG named .nef, the truncated real file, another
  // maker's raw file, a cut copy of a good one, nothing at all.
  tt::NefSpec other;
  other.model = "NIKON D3X";
  std::string bytes = tt::NefFileBytes(other);
  // Written before the maker is changed below, so this copy is still a Nikon file and fails
  // through its missing half alone.
  tt::WriteFileBytes(dir_ + "/cut.nef", bytes.substr(0, bytes.size() / 2));
  const size_t make = bytes.find("NIKON CORPORATION");
  // The replacement texts are exactly as long as the originals, 17 and 9 characters. Offsets
  // stored in the file therefore stay right, and the maker and model are the only things that
  // change.
  bytes.replace(make, 17, std::string("PENTAX Corporatio"));
  const size_t model = bytes.find("NIKON D3X");
  bytes.replace(model, 9, std::string("PENTAX K7"));
  tt::WriteFileBytes(dir_ + "/pentax.nef", bytes);
  for (const std::string &path : {tt::DataPath("nef/mdx__nef__Issue_247-1.nef"), tt::DataPath("nef/exiftool__Nikon.nef"),
                                   dir_ + "/pentax.nef", dir_ + "/cut.nef", dir_ + "/missing.nef"}) {
    SCOPED_TRACE(path);
    int32_t status = 0;
    uint32_t doc = nkc.Open(path, &status);
    // Two outcomes are accepted: the open is refused with a status other than 0, or it succeeds
    // and the decode fails. A file that opens and decodes fails the test.
    if (doc) {
      // Opened, but its data cannot be decoded.
      nk::ImageInfoBlock info{};
      info.size = sizeof info;
      info.document = doc;
      ASSERT_EQ(nkc.entry(nk::kImageInfo, &info), 0);
      // Six bytes for each pixel is enough for three 16-bit channels, so a refusal cannot come
      // from a buffer that is too small.
      std::vector<uint8_t> buf(size_t(info.width) * info.height * 6);
      EXPECT_NE(nkc.Decode(doc, nk::kDecodeImage, 0, info.width, info.height, buf), 0);
      nkc.Close(doc);
    } else {
      EXPECT_NE(status, 0);
    }
  }
  EXPECT_EQ(nkc.entry(nk::kTerminate, nullptr), 0);
}

// ---- the loader through the dispatch ---------------------------------------

TEST_F(NefTest, DispatchOpensFlatLayeredAndThumbnail) {
  ScopedEnv env("TIV_COMMON_FILES_DIR", RealCommonFiles());
  tt::NefSpec spec;
  spec.model = "NIKON D3X";
  const std::string path = Write(spec, "dispatch.nef");
  MOXHANDLE flat = TivOpenFile(tt::NameBuffer(path), 0, nullptr);
  ASSERT_NE(flat, 0u);
  // The flat result is an ordinary 24-bit DIB although the decode has 16 bits per channel.
  EXPECT_EQ(tt::GetInfo(flat).bits, 24);
  MOXHANDLE rec = TivOpenFileAsImage(tt::NameBuffer(path), 0, nullptr);
  ASSERT_NE(rec, 0u);
  {
    tiv::HandleLock r(rec);
    const auto *li = r.as<LayeredImage>();
    EXPECT_EQ(li->layerCount, 2);
    // 48 bits are three channels of 16 bits, while each of the layer images is a DIB of its own.
    // The second layer is there but hidden.
    EXPECT_EQ(li->bitCount, 48u);
    EXPECT_STREQ(li->layers[1].name, "Layer0Ext");
    EXPECT_EQ(li->layers[1].visible, 0);
    tiv::HandleLock a(flat), b(li->layers[0].image);
    // Opening flat and opening as layers must give the same pixels: the flat DIB equals the image
    // of layer 0 byte for byte.
    EXPECT_EQ(std::memcmp(tiv::DibPixels(a.get()), tiv::DibPixels(b.get()), a.header()->biSizeImage), 0);
  }
  tiv::DestroyLayeredImage(rec);
  MoxMemFree(flat);
  // The thumbnail box picks a stored image and leaves it at its own size.
  struct Box {
    int w, h, wantW, wantH;
  } boxes[] = {{32, 24, 32, 24}, {20, 20, 32, 24}, {40, 30, 64, 40}, {1000, 1000, 96, 64}};
  // A 20 x 20 box is served by the 32-wide thumbnail. A 40 x 30 box is wider than that and moves
  // on to the 64-wide preview. For 1000 x 1000 nothing is wide enough, and the last image, the
  // full one, is taken.
  for (const Box &b : boxes) {
    MOXHANDLE t = TivOpenFileThumbnail(tt::NameBuffer(path), b.w, b.h, 0, 0);
    ASSERT_NE(t, 0u) << b.w;
    EXPECT_EQ(tt::GetInfo(t).width, b.wantW) << b.w << "x" << b.h;
    EXPECT_EQ(tt::GetInfo(t).height, b.wantH) << b.w << "x" << b.h;
    // The thumbnail is the one stored image whose RGB values the generator can supply directly.
    // Pixel (5, 3) starts at byte (3 * 32 + 5) * 3 = 303, and its red, green and blue are packed
    // as 0xRRGGBB.
    if (b.wantW == 32) {
      const std::vector<uint8_t> rgb = tt::NefThumbPixels(spec);
      EXPECT_EQ(tt::DibColor(t, 5, 3), uint32_t(rgb[(3 * 32 + 5) * 3] << 16 | rgb[(3 * 32 + 5) * 3 + 1] << 8 |
                                                 rgb[(3 * 32 + 5) * 3 + 2]));
      tiv::HandleLock l(t);
      EXPECT_EQ(l.header()->biXPelsPerMeter, 0);
    }
    MoxMemFree(t);
  }
}

TEST_F(NefTest, BadFilesAndMissingComponentGiveNothing) {
  tt::NefSpec spec;
  spec.model = "NIKON D3X";
  const std::string good = Write(spec, "good.nef");
  const std::string bytes = tt::NefFileBytes(spec);
  // Cutting 3000 bytes off the end damages the raw data and leaves the previews whole, so this
  // file fails a full load but can still give a thumbnail.
  tt::WriteFileBytes(dir_ + "/cut.nef", bytes.substr(0, bytes.size() - 3000));
  tt::WriteFileBytes(dir_ + "/jpeg.nef", tt::ReadFileBytes(tt::DataPath("nef/mdx__nef__Issue_247-1.nef")));
  tt::WriteFileBytes(dir_ + "/stub.nef", tt::ReadFileBytes(tt::DataPath("nef/exiftool__Nikon.nef")));
  {
    ScopedEnv env("TIV_COMMON_FILES_DIR", RealCommonFiles());
    for (const char *name : {"cut.nef", "jpeg.nef", "stub.nef", "none.nef"}) {
      const std::string path = dir_ + "/" + name;
      // Starts at a value other than 0 so that the check below proves the loader clears it on
      // failure, and does not merely leave it alone.
      MOXHANDLE low = 5;
      EXPECT_EQ(tiv::LoadNefFile(path.c_str(), &low), 0u) << name;
      EXPECT_EQ(low, 0u);
      EXPECT_EQ(TivOpenFileAsImage(tt::NameBuffer(path), 0, nullptr), 0u) << name;
      if (std::string(name) != "cut.nef") {  // its previews are intact
        EXPECT_EQ(tiv::LoadNefThumbnail(path.c_str(), 1000, 1000), 0u) << name;
      }
    }
    EXPECT_EQ(tiv::LoadNefFile(nullptr, nullptr), 0u);
  }
  // No component there; a module without the entry point; a folder name
  // too long for the path buffer.
  const std::string empty = tt::TempDir();
  const std::string noEntry = tt::TempDir();
  // Copies a module that loads but lacks the entry point to the place and name of the component.
  // The loader then gets past loading and must fail, and release the module, when it looks up
  // Nkfl_Entry.
  ASSERT_EQ(tt::RunCommand("mkdir -p " + tt::Quote(noEntry + "/Nikon/Library") + " && cp " +
                           tt::Quote(std::string(TIV_COMPONENT_DIR) + "/Res_Dll.so") + " " +
                           tt::Quote(noEntry + "/Nikon/Library/NkBrowseLib3.so")),
            0);
  for (const std::string &where : {empty, noEntry, "/" + std::string(240, 'd')}) {
    ScopedEnv env("TIV_COMMON_FILES_DIR", where);
    MOXHANDLE low = 5;
    EXPECT_EQ(tiv::LoadNefFile(good.c_str(), &low), 0u) << where;
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(tiv::LoadNefThumbnail(good.c_str(), 10, 10), 0u);
  }
  // No temporary name to be had: a missing or an overlong temporary folder.
  {
    ScopedEnv component("TIV_COMMON_FILES_DIR", RealCommonFiles());
    for (const std::string &tmp : {dir_ + "/missing", "/" + std::string(300, 't')}) {
      // The real component is in place here and the file is good, so the missing temporary name is
      // the sole reason for the failure. The thumbnail path depends on it as well.
      ScopedEnv env("TMPDIR", tmp);
      MOXHANDLE low = 5;
      EXPECT_EQ(tiv::LoadNefFile(good.c_str(), &low), 0u) << tmp;
      EXPECT_EQ(low, 0u);
      EXPECT_EQ(tiv::LoadNefThumbnail(good.c_str(), 10, 10), 0u);
    }
  }
  EXPECT_EQ(TivGetLastError(), 0) << "no last error for a missing component";
}

// The abort callback reaches LibRaw's progress callback through the bridge:
// a yes at the first, a middle or the last but one question stops the
// decode with -6, and the component serves the next load as before.
TEST_F(NefTest, CancelThroughTheComponentGivesMinusSix) {
  ScopedEnv env("TIV_COMMON_FILES_DIR", RealCommonFiles());
  tt::NefSpec spec;
  spec.model = "NIKON D3X";
  const std::string path = Write(spec, "cancel.nef");
  // A first run that is not cancelled counts how many questions a full decode asks. The runs below
  // choose their stopping points from that count.
  tt::ScriptAbort({0});
  MOXHANDLE low = 0, dib = tiv::LoadNefFile(path.c_str(), &low);
  ASSERT_NE(dib, 0u);
  const int questions = tt::AbortQuestions();
  EXPECT_GT(questions, 2) << "the decode asks along the way";
  MoxMemFree(dib);
  MoxMemFree(low);
  // LibRaw's interpolation asks only when its first band falls to the
  // calling thread, so the count may be one less than here later on.
  for (int stopAt : {1, questions / 2, questions - 1}) {
    // Builds a script of stopAt answers, all no except the last: stopAt 3 gives 0, 0, 1, so the
    // third question cancels the decode.
    std::vector<int> answers(static_cast<size_t>(stopAt), 0);
    answers.back() = 1;
    tt::ScriptAbort(answers);
    // Cleared for each round, since the code left by the previous cancellation would otherwise
    // satisfy the check below.
    TivSetLastError(0);
    low = 7;
    EXPECT_EQ(tiv::LoadNefFile(path.c_str(), &low), 0u) << stopAt;
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(TivGetLastError(), TIV_ERR_CANCELLED) << stopAt;
    EXPECT_EQ(tt::AbortQuestions(), stopAt) << "no question after the answer";
  }
  // After three cancelled decodes an ordinary load must work again, which shows that no cancelled
  // state is carried over.
  tt::ScriptAbort({0});
  dib = tiv::LoadNefFile(path.c_str(), &low);
  EXPECT_NE(dib, 0u);
  MoxMemFree(dib);
  MoxMemFree(low);
}

// Several callers at once, each with its own document, get the same image.
TEST_F(NefTest, ComponentServesConcurrentCallers) {
  tt::NefSpec spec;
  spec.model = "NIKON D3X";
  const std::string path = Write(spec, "threads.nef");
  Component nkc(RealCommonFiles());
  ASSERT_NE(nkc.entry, nullptr);
  // A complete session of its own for each caller: initialise, open, decode, close, terminate. The
  // threads overlap, so one caller's terminate must not end the sessions of the others. Negative
  // results tell the failing step: -1 initialise, -2 open, -3 terminate.
  auto decode = [&](std::vector<uint8_t> &out) {
    if (nkc.Init() != 0) return -1;
    const uint32_t doc = nkc.Open(path);
    int rc = doc ? nkc.Decode(doc, nk::kDecodeImage, 0, 96, 64, out) : -2;
    if (doc) nkc.Close(doc);
    if (nkc.entry(nk::kTerminate, nullptr) != 0) rc = -3;
    return rc;
  };
  std::vector<uint8_t> ref(96 * 64 * 6);
  ASSERT_EQ(decode(ref), 0);
  std::vector<std::vector<uint8_t>> got(4, std::vector<uint8_t>(ref.size()));
  // Starts at -9, which decode does not return as a code of its own, so a slot that was not
  // written stands out.
  std::vector<int> rc(4, -9);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the threads run. Each thread
  // writes to its own elements of got and rc, so no lock is needed.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { rc[i] = decode(got[i]); });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rc[i], 0) << i;
    EXPECT_TRUE(got[i] == ref) << i;
  }
  // And through the loader, which connects once per call.
  ScopedEnv env("TIV_COMMON_FILES_DIR", RealCommonFiles());
  std::vector<MOXHANDLE> dibs(4, 0), lows(4, 0);
  threads.clear();
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { dibs[i] = tiv::LoadNefFile(path.c_str(), &lows[i]); });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(dibs[i], 0u) << i;
    // The EXPECT above does not end the test, so a failed load must be kept away from the
    // comparison. The result is compared over the whole memory block, header included.
    if (dibs[i] && dibs[0]) {
      tiv::HandleLock a(dibs[0]), b(dibs[i]);
      EXPECT_EQ(std::memcmp(a.get(), b.get(), MoxMemSize(dibs[0])), 0) << i;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (dibs[i]) MoxMemFree(dibs[i]);
    if (lows[i]) MoxMemFree(lows[i]);
  }
}

// ---- the loader's rules through the scripted component ---------------------

class NefFakeTest : public NefTest {
 protected:
  void SetUp() override {
    NefTest::SetUp();
    // The test holds the module itself for its whole run. The script and the log live in the
    // module, and this keeps them while the loader loads and releases the same file.
    fake_ = win::LoadLibraryExA((std::string(TIV_FAKE_COMMON_FILES) + "/Nikon/Library/NkBrowseLib3.dll").c_str(), 0,
                                win::LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(fake_, 0u);
    set_ = reinterpret_cast<FakeNkSetFunc>(win::GetProcAddress(fake_, "FakeNk_Set"));
    log_ = reinterpret_cast<FakeNkLogFunc>(win::GetProcAddress(fake_, "FakeNk_Log"));
    ASSERT_TRUE(set_ && log_);
    // The loader needs an existing path to pass on, but the images the tests expect come from the
    // script and not from this file.
    file_ = Write(tt::NefSpec(), "any.nef");
  }
  void TearDown() override {
    // Must come before the base TearDown, which compares the number of loaded modules with the
    // count taken before this one was loaded.
    if (fake_) win::FreeLibrary(fake_);
    NefTest::TearDown();
  }
  void Script(const FakeNkScript &s) { set_(&s); }
  // Everything set up was taken down again.
  void ExpectBalanced() {
    // Both are running counts in the fake, so 0 means that every initialise was matched by a
    // terminate and every opened document was closed.
    EXPECT_EQ(log_()->initialised, 0);
    EXPECT_EQ(log_()->openDocuments, 0);
  }
  uint32_t fake_ = 0;
  FakeNkSetFunc set_ = nullptr;
  FakeNkLogFunc log_ = nullptr;
  std::string file_;
  // A member, so the loader is pointed at the fake for as long as the fixture exists.
  ScopedEnv env_{"TIV_COMMON_FILES_DIR", TIV_FAKE_COMMON_FILES};
};

// Expected DIB byte of the fake's samples.
uint8_t High(uint32_t x, uint32_t y, uint32_t k, uint32_t bytes) {
  // Two-byte samples give their upper half, one-byte samples are used as they are: 0x1234 becomes
  // 0x12, and 0x34 stays 0x34.
  return static_cast<uint8_t>(FakeNkSample(x, y, k, bytes) >> (bytes == 2 ? 8 : 0));
}

TEST_F(NefFakeTest, BlocksCarryTheDocumentedWords) {
  Script({{3, 2, 2, 0x20}, 72});
  MOXHANDLE low = 0;
  MOXHANDLE dib = tiv::LoadNefFile(file_.c_str(), &low);
  ASSERT_NE(dib, 0u);
  const FakeNkLog &log = *log_();
  // The exact order of a full load: initialise, open, image information, decode, close, terminate.
  // Closing has to come before terminating.
  const uint32_t wantCommands[] = {1, 3, 17, 18, 4, 2};
  // The sizes written as plain numbers pin the block layout: a field added to such a block would
  // change sizeof, but not the number expected here. The closing 0 is the terminate command, which
  // has no block.
  const uint32_t wantSizes[] = {276, sizeof(nk::OpenBlock), 20 + 20, sizeof(nk::DecodeBlock), 20, 0};
  ASSERT_EQ(log.count, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(log.commands[i], wantCommands[i]) << i;
    EXPECT_EQ(log.sizes[i], wantSizes[i]) << i;
  }
  EXPECT_EQ(log.version, 0x3000000u);
  win::MEMORYSTATUS ms;
  win::GlobalMemoryStatus(&ms);
  // The loader offers the component half of the physical memory as its working limit.
  EXPECT_EQ(log.memory, ms.dwTotalPhys / 2);
  EXPECT_EQ(log.kind, 1u);
  EXPECT_EQ(std::string(log.fileName), file_);
  EXPECT_NE(std::string(log.tempName).find("/pre"), std::string::npos) << log.tempName;
  EXPECT_FALSE(std::ifstream(log.tempName).good()) << "the temporary file is removed afterwards";
  ExpectBalanced();
  MoxMemFree(dib);
  MoxMemFree(low);
}

TEST_F(NefFakeTest, SamplesBecomeHighAndLowByteDibs) {
  struct Case {
    FakeNkImage image;
    double dpi;
    int bits;  // of the DIBs
    bool low;
    int32_t ppm;
  } cases[] = {
      {{5, 3, 2, 0x20}, 300, 24, true, 11811},  // 16-bit RGB
      {{5, 3, 1, 0x20}, 200, 24, false, 7873},  // 8-bit RGB: no low-byte DIB; 7873.99... truncated
      {{7, 2, 2, 2}, 72, 8, true, 2834},        // 16-bit grey
      {{6, 3, 1, 2}, 0, 8, false, 0},           // 8-bit grey
      {{4, 2, 1, 0x99}, 1e300, 24, false, 0},   // unknown model: three channels; resolution out of range
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.image.colourModel) + "/" + std::to_string(c.image.bytesPerSample));
    Script({c.image, c.dpi});
    MOXHANDLE low = 9;
    MOXHANDLE dib = tiv::LoadNefFile(file_.c_str(), &low);
    ASSERT_NE(dib, 0u);
    // A second DIB exists for two-byte samples and not for one-byte ones, which have no low half
    // to keep. The preset 9 must be cleared in the latter case.
    EXPECT_EQ(low != 0, c.low);
    const uint32_t w = c.image.width, h = c.image.height, bytes = c.image.bytesPerSample;
    const uint32_t channels = c.bits == 8 ? 1 : 3;
    {
      tiv::HandleLock m(dib);
      const TivBitmapInfoHeader *bi = m.header();
      const uint32_t row = tiv::DibRowSizeUnchecked(static_cast<int32_t>(w), c.bits);
      tt::ExpectDibHeader(bi, static_cast<int32_t>(w), static_cast<int32_t>(h), c.bits, row * h, c.ppm, c.ppm,
                          c.bits == 8 ? 256 : 0);
      EXPECT_EQ(bi->biClrImportant, c.bits == 8 ? 256u : 0u);
      if (c.bits == 8) {
        // The 8-bit DIBs carry a grey palette in which entry i has i in all three colours, so
        // entry 128 is 0x808080.
        for (int i : {0, 1, 128, 255}) EXPECT_EQ(tt::TableEntry(dib, i), uint32_t(i * 0x010101)) << i;
      }
      tiv::HandleLock l(low);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (uint32_t k = 0; k < channels; ++k) {
            // Source channel k lands in DIB byte 2 - k (blue, green, red).
            const size_t at = size_t(h - 1 - y) * row + x * channels + (channels == 3 ? 2 - k : 0);
            EXPECT_EQ(tiv::DibPixels(m.get())[at], High(x, y, k, bytes)) << x << "," << y << "," << k;
            if (low) {
              // The cast keeps the lower eight bits, the half that High drops.
              EXPECT_EQ(tiv::DibPixels(l.get())[at], static_cast<uint8_t>(FakeNkSample(x, y, k, bytes)));
            }
          }
      // Header and palette must agree between the two DIBs: 40 + 4 * 256 = 1064 bytes for grey,
      // and just the 40 header bytes for colour.
      if (low) { EXPECT_EQ(std::memcmp(m.get(), l.get(), 40 + 4 * bi->biClrUsed), 0); }
    }
    ExpectBalanced();
    MoxMemFree(dib);
    if (low) MoxMemFree(low);
  }
}

TEST_F(NefFakeTest, FourChannelsAreWeightedByTheFourth) {
  for (uint32_t bytes : {1u, 2u}) {
    Script({{3, 2, bytes, 0x22}, 0});
    MOXHANDLE low = 0;
    MOXHANDLE dib = tiv::LoadNefFile(file_.c_str(), &low);
    ASSERT_NE(dib, 0u);
    // The fourth channel scales the other three, and its full value leaves them unchanged.
    // Dividing by 65535 or 255, not by 65536 or 256, makes that exact.
    const uint32_t maxv = bytes == 2 ? 65535 : 255;
    tiv::HandleLock m(dib), l(low);
    EXPECT_EQ(m.header()->biBitCount, 24);
    const uint32_t row = tiv::DibRowSizeUnchecked(3, 24);
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 3; ++x)
        for (uint32_t k = 0; k < 3; ++k) {
          // The division rounds down: for one byte, 200 with a fourth value of 128 gives 25600 /
          // 255 = 100. The largest product, 65535 * 65535 = 4294836225, still fits an unsigned
          // 32-bit number.
          const uint32_t v = FakeNkSample(x, y, k, bytes) * FakeNkSample(x, y, 3, bytes) / maxv;
          const size_t at = size_t(1 - y) * row + x * 3 + 2 - k;
          EXPECT_EQ(tiv::DibPixels(m.get())[at], static_cast<uint8_t>(bytes == 2 ? v >> 8 : v));
          if (bytes == 2) { EXPECT_EQ(tiv::DibPixels(l.get())[at], static_cast<uint8_t>(v)); }
        }
    // The locks share the scope of the handles here, so they are released by hand before the
    // handles are freed.
    m.reset();
    l.reset();
    MoxMemFree(dib);
    if (low) MoxMemFree(low);
  }
}

TEST_F(NefFakeTest, FailuresCancelAndExceptionsGiveNothingAndCleanUp) {
  struct Case {
    // Each row provokes one event: a command that returns a failing status, a command that throws,
    // or a question to the abort callback. 0 means that the event does not occur.
    uint32_t failCommand;
    int32_t status;
    uint32_t throwCommand;
    int callAbort;
    int lastError;
  } cases[] = {
      {1, 4, 0, 0, 0},  {3, 4, 0, 0, 0},  {17, 5, 0, 0, 0}, {18, 6, 0, 0, 0},
      {0, 0, 18, 0, 0}, {0, 0, 3, 0, 0},  {0, 0, 1, 0, 0},  {0, 0, 0, 1, TIV_ERR_CANCELLED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.failCommand) + "/" + std::to_string(c.throwCommand) + "/" + std::to_string(c.callAbort));
    FakeNkScript s{{4, 4, 2, 0x20}, 300};
    s.failCommand = c.failCommand;
    s.failStatus = c.status;
    s.throwCommand = c.throwCommand;
    s.callAbort = c.callAbort;
    Script(s);
    TivSetLastError(0);
    // The answer is yes in every row, but the callback is asked in the last one alone. The other
    // rows must therefore end with no last error, and this one with TIV_ERR_CANCELLED.
    tt::ScriptAbort({1});
    MOXHANDLE low = 3;
    EXPECT_EQ(tiv::LoadNefFile(file_.c_str(), &low), 0u);
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(TivGetLastError(), c.lastError);
    if (c.callAbort) { EXPECT_EQ(log_()->abortAnswer, 13); }
    // Holds after a thrown exception too: whatever had been initialised or opened by then must be
    // undone on the way out.
    ExpectBalanced();
  }
  // Asked but not cancelled: the decode goes on.
  FakeNkScript s{{4, 4, 2, 0x20}, 300};
  s.callAbort = 1;
  Script(s);
  tt::ScriptAbort({0});
  MOXHANDLE low = 0, dib = tiv::LoadNefFile(file_.c_str(), &low);
  EXPECT_NE(dib, 0u);
  EXPECT_EQ(tt::AbortQuestions(), 1);
  MoxMemFree(dib);
  MoxMemFree(low);
}

TEST_F(NefFakeTest, ThumbnailChoosesTheFirstImageWideEnoughElseTheLast) {
  struct Case {
    int boxW, boxH;
    uint32_t wantImage;
  } cases[] = {
      {160, 120, 1},    // exactly the small one
      {100, 100, 1},    // box fitted to 4:3 first: 100 x 75
      {161, 120, 1},    // fitted to 4:3 first: 160 x 120 again
      {161, 121, 2},    // fitted to 161 x 120: one pixel too wide, the big one
      {4000, 3000, 2},  // larger than every image: the last
  };
  for (const Case &c : cases) {
    FakeNkScript s{{8, 8, 2, 0x20}, 300, 2, {{160, 120, 1, 0x20}, {3008, 2000, 1, 0x20}}};
    Script(s);
    MOXHANDLE t = tiv::LoadNefThumbnail(file_.c_str(), c.boxW, c.boxH);
    ASSERT_NE(t, 0u) << c.boxW;
    // decodedImage counts from 1, so the matching script entry is one lower in the array.
    EXPECT_EQ(log_()->decodedImage, c.wantImage) << c.boxW << "x" << c.boxH;
    const FakeNkImage &img = s.stored[c.wantImage - 1];
    // The thumbnail has the size of the stored image, not of the box; any scaling is left to the
    // caller.
    EXPECT_EQ(tt::GetInfo(t).width, static_cast<int>(img.width));
    EXPECT_EQ(tt::GetInfo(t).height, static_cast<int>(img.height));
    {
      tiv::HandleLock l(t);
      // The script gives the file 300 dots per inch, yet the thumbnail must report no resolution.
      EXPECT_EQ(l.header()->biXPelsPerMeter, 0);
      EXPECT_EQ(l.header()->biYPelsPerMeter, 0);
    }
    EXPECT_EQ(tt::DibColor(t, 1, 2), uint32_t(High(1, 2, 0, 1) << 16 | High(1, 2, 1, 1) << 8 | High(1, 2, 2, 1)));
    ExpectBalanced();
    MoxMemFree(t);
  }
  // A grey stored image at 16 bits: 8-bit grey DIB of the high bytes, no
  // count, a failing info or decode: nothing.
  Script({{8, 8, 2, 0x20}, 0, 1, {{9, 5, 2, 2}}});
  MOXHANDLE g = tiv::LoadNefThumbnail(file_.c_str(), 4, 4);
  ASSERT_NE(g, 0u);
  EXPECT_EQ(tt::GetInfo(g).bits, 8);
  EXPECT_EQ(tt::TableEntry(g, 200), 0xC8C8C8u);
  // Row 2, column 3 of an image 9 wide, index 21. The indices are laid out from the top row
  // without padding, unlike the rows of the DIB itself.
  EXPECT_EQ(tt::DibIndices(g)[2 * 9 + 3], High(3, 2, 0, 2));
  MoxMemFree(g);
  // Fails the three commands of the thumbnail path one at a time. None of the failures may leave a
  // document open or the component initialised.
  for (uint32_t fail : {37u, 33u, 34u}) {
    FakeNkScript s{{8, 8, 2, 0x20}, 0, 1, {{9, 5, 1, 0x20}}};
    s.failCommand = fail;
    s.failStatus = 6;
    Script(s);
    EXPECT_EQ(tiv::LoadNefThumbnail(file_.c_str(), 4, 4), 0u) << fail;
    ExpectBalanced();
  }
  // A count of 0 is a success with no image to choose, so falling back on the last image is not
  // possible and the loader returns nothing.
  Script({{8, 8, 2, 0x20}, 0, 0});
  EXPECT_EQ(tiv::LoadNefThumbnail(file_.c_str(), 4, 4), 0u);
  ExpectBalanced();
}

TEST_F(NefFakeTest, NoHandleLeftWhenAllocationsFail) {
  Script({{6, 5, 2, 0x20}, 300});
  tt::WalkAllocationFailures(
      [&] {
        MOXHANDLE low = 0;
        MOXHANDLE dib = tiv::LoadNefFile(file_.c_str(), &low);
        // The walker carries a single result, so the second handle is freed here and the first is
        // passed on, to be freed by the last function. A failed load leaves nothing to free.
        if (dib) MoxMemFree(low);
        return static_cast<long>(dib);
      },
      [&](long result, bool injected) {
        // A load that lost any one allocation must fail as a whole and not return a partial
        // picture. The balance below is required with and without an injected failure.
        if (injected) { EXPECT_EQ(result, 0); }
        ExpectBalanced();
      },
      [](long result) { MoxMemFree(static_cast<MOXHANDLE>(result)); });
}

}  // namespace
