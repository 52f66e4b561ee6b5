// Every allocation of the process failing in turn (the C and C++ runtimes',
// libjpeg's and libpng's included) during a load and a save of each format:
// no abort, no exception, nothing left behind, and a failure that says so.
#include <string>
#include <vector>

#include "dispatch/codec_table.h"
#include "core/internal.h"
#include "support/testing.h"

namespace {

struct Format {
  int id;
  const char *ext;
};

std::vector<Format> ReadWriteFormats() {
  static const Format all[] = {{TIV_FMT_KLF, "klf"}, {TIV_FMT_BMP, "bmp"},  {TIV_FMT_JPEG, "jpg"},
                               {TIV_FMT_GIF, "gif"}, {TIV_FMT_PCX, "pcx"},  {TIV_FMT_PSD, "psd"},
                               {TIV_FMT_PNG, "png"}, {TIV_FMT_TIFF, "tif"}, {TIV_FMT_EPS, "eps"},
                               {TIV_FMT_TGA, "tga"}, {TIV_FMT_FPX, "fpx"},  {TIV_FMT_WBMP, "wbmp"}};
  std::vector<Format> out;
  for (const Format &f : all) {
    const tiv::CodecEntry *c = tiv::FindCodec(f.id);
    if (c && c->open && (c->write || c->saveDib)) out.push_back(f);
  }
  return out;
}

class OutOfMemoryTest : public tt::LeakCheckedTest {};

TEST_F(OutOfMemoryTest, EveryAllocationOfALoadAndASaveFails) {
  const std::string dir = tt::TempDir();
  tiv::OwnedHandle image(tt::MakeDib(40, 30, 24, {}, [](int x, int y) {
    return static_cast<uint32_t>(x * 6) << 16 | static_cast<uint32_t>(y * 8) << 8 | ((x ^ y) & 0x3F);
  }));
  for (const Format &f : ReadWriteFormats()) {
    SCOPED_TRACE(f.ext);
    tt::NameBuffer name(dir + "/src." + f.ext);
    ASSERT_EQ(TivSaveFile(image.get(), name, f.id, nullptr), 0);
    const std::string good = tt::ReadFileBytes(name.text);

    int loads = 0, saves = 0;
    tt::WalkEveryAllocationFailure(
        [&] {
          ++loads;
          TivSetLastError(0);
          return static_cast<long>(TivOpenFile(name, 0, nullptr));
        },
        [&](long result, bool injected) {
          if (!injected) {
            EXPECT_NE(result, 0);
            return;
          }
          // A load that lost an allocation either managed without it (the
          // C library's stream buffer, say) or gave no image; when the
          // library itself ran short it says -4.
          if (result == 0 && TivGetLastError() != 0) { EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY); }
        },
        [](long result) {
          if (result) MoxMemFree(static_cast<MOXHANDLE>(result));
        });

    tt::NameBuffer out(dir + "/out." + f.ext);
    const std::string outName = out.text;
    tt::WalkEveryAllocationFailure(
        [&] {
          ++saves;
          TivSetLastError(0);
          return static_cast<long>(TivSaveFile(image.get(), out, f.id, nullptr));
        },
        [&](long result, bool injected) {
          if (!injected) {
            EXPECT_EQ(result, 0);
            return;
          }
          if (result == 0) return;  // the allocation was not needed
          // Out of memory, the file could not be made (fopen's own
          // allocation), or the code a writer gives for its helpers'
          // failures (WBMP: -5 when the reduction fails); never a success.
          EXPECT_TRUE(result == TIV_ERR_MEMORY || result == TIV_ERR_FILE || result == TIV_ERR_FAIL ||
                      result == TIV_ERR_KIND)
              << result;
          if (TivGetLastError() != 0) { EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY); }
        },
        [](long) {});
    // The stream's FILE and the image at the least: the hook is live.
    EXPECT_GT(loads, 2);
    EXPECT_GT(saves, 2);
  }
}

}  // namespace
