// Many threads at once: every format opened (flat, thumbnail, layered) and
// saved (where it is written) by 8 threads on different files must give exactly what one thread
// alone gives, and each thread keeps its own last error.
#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/codec_table.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "pixel/reduce.h"
#include "support/testing.h"

namespace {

constexpr int kThreads = 8;

struct Format {
  int id;
  const char *ext;
  bool opens, saves;
  std::vector<std::string> fixtures;  // files to open for a format no writer makes
};

// Every format of the table: those written by file name are saved by each
// thread (and opened from what the writer made, where they are read); the
// formats only read open fixture files, a different one per thread where
// there are several.
std::vector<Format> TableFormats() {
  static const Format all[] = {{TIV_FMT_KLF, "klf"},  {TIV_FMT_BMP, "bmp"},   {TIV_FMT_JPEG, "jpg"},
                               {TIV_FMT_GIF, "gif"},  {TIV_FMT_PCX, "pcx"},   {TIV_FMT_PNG, "png"},
                               {TIV_FMT_TIFF, "tif"}, {TIV_FMT_EPS, "eps"},   {TIV_FMT_TGA, "tga"},
                               {TIV_FMT_FPX, "fpx"},  {TIV_FMT_WBMP, "wbmp"},
                               {TIV_FMT_PSD, "psd", false, false,
                                {"psd/psdtools__1layer.psd", "psd/psdtools__semi-transparent-layers.psd",
                                 "psd/psdtools__hidden-layer.psd", "psd/kif__rgb-gimp-2.8.10.psd",
                                 "psd/made__legacy-text-layer.psd", "psd/psdtools__mask_parameters.psd",
                                 "psd/psdtools__layers__levels.psd", "psd/made__legacy-text-missing-face.psd"}},
                               {TIV_FMT_WMF, "wmf", false, false, {"wmf/im__wmf__clock.wmf"}}};
  std::vector<Format> out;
  for (Format f : all) {
    const tiv::CodecEntry *c = tiv::FindCodec(f.id);
    if (!c) continue;
    f.saves = c->write || c->saveDib;
    f.opens = c->open && (f.saves || !f.fixtures.empty());
    if (f.saves || f.opens) out.push_back(f);
  }
  return out;
}

uint64_t Fnv(uint64_t h, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Header, colour table and rows of a DIB (not the spare bytes of its block).
uint64_t DibDigest(MOXHANDLE dib, uint64_t h = 1469598103934665603ull) {
  if (!dib) return h * 31 + 1;
  tiv::HandleLock lk(dib);
  if (!lk) return h * 31 + 2;
  const TivBitmapInfoHeader *bi = lk.header();
  const size_t bytes = 40 + 4 * static_cast<size_t>(bi->biClrUsed) +
                       static_cast<size_t>(tiv::DibRowSizeUnchecked(bi->biWidth, bi->biBitCount)) * bi->biHeight;
  return Fnv(h, lk.get(), bytes <= MoxMemSize(dib) ? bytes : MoxMemSize(dib));
}

uint64_t RecordDigest(MOXHANDLE record) {
  if (!record) return 3;
  tiv::HandleLock lk(record);
  if (!lk) return 4;
  const LayeredImage *r = lk.as<LayeredImage>();
  uint64_t h = Fnv(1469598103934665603ull, &r->width, sizeof r->width * 3);
  for (int i = 0; i < r->layerCount && i < TIV_LAYER_SLOTS; ++i) {
    h = DibDigest(r->layers[i].image, h);
    h = DibDigest(r->layers[i].mask, h);
  }
  return h;
}

// What one thread does with its own file of every format: opens it three
// ways, saves its own image again under a second name, and reads that back.
struct Outcome {
  std::vector<uint64_t> digests;
  std::vector<std::string> saved;
};

Outcome RunOne(const std::vector<Format> &formats, const std::string &dir, int t, MOXHANDLE source) {
  Outcome o;
  for (const Format &f : formats) {
    if (f.opens) {
      tt::NameBuffer in(dir + "/in" + std::to_string(t) + "." + f.ext);
      MOXHANDLE flat = TivOpenFile(in, 0, nullptr);
      o.digests.push_back(DibDigest(flat));
      if (flat) MoxMemFree(flat);
      MOXHANDLE thumb = TivOpenFileThumbnail(in, 9, 7, 0, 0);
      o.digests.push_back(DibDigest(thumb));
      if (thumb) MoxMemFree(thumb);
      MOXHANDLE layered = TivOpenFileAsImage(in, 0, nullptr);
      o.digests.push_back(RecordDigest(layered));
      if (layered) tiv::DestroyLayeredImage(layered);
    } else {
      o.digests.insert(o.digests.end(), 3, 0);
    }
    if (!f.saves) {
      o.digests.push_back(0);
      o.saved.emplace_back();
      continue;
    }
    const std::string outName = dir + "/out" + std::to_string(t) + "." + f.ext;
    tt::NameBuffer out(outName);
    o.digests.push_back(static_cast<uint64_t>(TivSaveFile(source, out, f.id, nullptr)));
    o.saved.push_back(tt::ReadFileBytes(outName));
  }
  // The optimised palettes keep all their state in the call.
  for (int bits : {8, 4}) {
    MOXHANDLE r = bits == 8 ? tiv::Reduce24To8(source, 3, 1) : tiv::Reduce24To4(source, 3, 1);
    o.digests.push_back(DibDigest(r));
    if (r) MoxMemFree(r);
  }
  return o;
}

// A picture of its own for each thread: flat areas, gradients and noise.
MOXHANDLE ThreadImage(int t) {
  return tt::MakeDib(61 + t, 47 + 2 * t, 24, {}, [t](int x, int y) {
    uint32_t noise = static_cast<uint32_t>((x * 7919 + y * 104729 + t * 31) % 97);
    if (y < 10) return 0x204080u + static_cast<uint32_t>(t);
    return (static_cast<uint32_t>(x * 4) << 16) | (static_cast<uint32_t>(y * 5) << 8) | (noise + t * 20);
  });
}

class ThreadsTest : public tt::LeakCheckedTest {};

TEST_F(ThreadsTest, EightThreadsGiveWhatOneThreadGives) {
  const std::vector<Format> formats = TableFormats();
  ASSERT_GE(formats.size(), 10u) << "the table lost formats";
  const std::string dir = tt::TempDir();
  std::vector<tiv::OwnedHandle> images;
  for (int t = 0; t < kThreads; ++t) {
    images.emplace_back(ThreadImage(t));
    for (const Format &f : formats) {
      const std::string in = dir + "/in" + std::to_string(t) + "." + f.ext;
      if (!f.fixtures.empty()) {
        tt::WriteFileBytes(in, tt::ReadFileBytes(tt::DataPath(f.fixtures[t % f.fixtures.size()])));
      } else if (f.opens) {
        tt::NameBuffer name(in);
        ASSERT_EQ(TivSaveFile(images.back().get(), name, f.id, nullptr), 0) << f.ext;
      }
    }
  }
  std::vector<Outcome> alone;
  for (int t = 0; t < kThreads; ++t) alone.push_back(RunOne(formats, dir, t, images[t].get()));

  std::vector<Outcome> together(kThreads);
  for (int round = 0; round < 3; ++round) {
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        together[t] = RunOne(formats, dir, t, images[t].get());
      });
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      for (size_t f = 0; f < formats.size(); ++f) {
        for (int k = 0; k < 4; ++k)
          EXPECT_EQ(together[t].digests[f * 4 + k], alone[t].digests[f * 4 + k])
              << formats[f].ext << " thread " << t << " step " << k << " round " << round;
        EXPECT_EQ(together[t].saved[f], alone[t].saved[f]) << formats[f].ext << " saved by thread " << t;
      }
    }
  }
  // Every open worked in the single run, so the comparison compared images.
  for (int t = 0; t < kThreads; ++t)
    for (size_t f = 0; f < formats.size(); ++f) {
      if (formats[f].opens) { EXPECT_GT(alone[t].digests[f * 4], 10u) << formats[f].ext; }
      if (!formats[f].saves) continue;
      EXPECT_EQ(alone[t].digests[f * 4 + 3], 0u) << formats[f].ext << " save";
      EXPECT_FALSE(alone[t].saved[f].empty()) << formats[f].ext;
    }
}

TEST_F(ThreadsTest, LastErrorBelongsToEachThread) {
  TivSetLastError(5);
  std::barrier step(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // A new thread starts at 0, whatever other threads hold.
      if (TivGetLastError() != 0) ++wrong;
      step.arrive_and_wait();
      if (t % 2)
        tiv::SetOutOfMemory();  // what every allocation failure does
      else
        TivSetLastError(100 + t);
      step.arrive_and_wait();
      if (TivGetLastError() != (t % 2 ? TIV_ERR_MEMORY : 100 + t)) ++wrong;
      // A later successful call on this thread leaves the value alone.
      MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, 16);
      MoxMemFree(h);
      if (TivGetLastError() != (t % 2 ? TIV_ERR_MEMORY : 100 + t)) ++wrong;
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(TivGetLastError(), 5);
}

// The handle table under churn: blocks made, grown, locked and freed on 8
// threads while the table grows; every block keeps its own bytes.
TEST_F(ThreadsTest, HandleTableUnderChurn) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<MOXHANDLE> mine;
      for (int i = 0; i < 3000; ++i) {
        const uint32_t size = 8 + static_cast<uint32_t>((i * 37 + t) % 300);
        MOXHANDLE h = MoxMemAlloc(MOX_MEM_MOVEABLE, size);
        if (!h) {
          ++wrong;
          continue;
        }
        std::memset(MoxMemLock(h), t + 1, size);
        MoxMemUnlock(h);
        if (i % 3 == 0) h = MoxMemReAlloc(h, size * 2, MOX_MEM_MOVEABLE);
        mine.push_back(h);
        if (i % 2) {
          MOXHANDLE old = mine[mine.size() / 2];
          const uint8_t *p = static_cast<const uint8_t *>(MoxMemLock(old));
          if (!p || p[0] != t + 1) ++wrong;
          MoxMemUnlock(old);
          if (MoxMemFree(old) != 0) ++wrong;
          mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
        }
      }
      for (MOXHANDLE h : mine) MoxMemFree(h);
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
