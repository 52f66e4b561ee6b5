// The layered image record and its compositing.
//
// Compositing walks the stack front to back (slot 0 is the top), keeping per
// pixel the coverage reached so far (0 ... 256) and the premultiplied colour
// sums; a pixel stops taking layers once it is fully covered. The work is
// done a row at a time, one layer after the other across the row, which
// gives exactly the per-pixel results while keeping the inner loops simple
// enough to vectorise, and lets fully covered 64-pixel blocks skip the
// layers below them.
#include "layers/layered.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "core/internal.h"
#include "pixel/dib.h"
#include "pixel/scale.h"
#include "platform/modules.h"

// The hand-written AVX2 loops are built where the compiler can target AVX2
// per function; they run only when the processor has it (checked at run
// time). Building with -DTIV_AVX2_PATH=0 leaves the plain loops alone.
#ifndef TIV_AVX2_PATH
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TIV_AVX2_PATH 1
#else
#define TIV_AVX2_PATH 0
#endif
#endif
#if TIV_AVX2_PATH
#include <immintrin.h>
#endif

namespace tiv {

namespace {

constexpr int kDefaultResolution = 7874;  // 200 dots per inch
constexpr unsigned kLayerNameString = 9073;
constexpr int kBlock = 64;  // coverage is tracked per block of columns

// The row loops are also built for AVX2, the variant picked at load time;
// the plain build stays the reference. The hottest loops have hand-written
// AVX2 forms below, chosen at run time.
// The variant selector runs while the program is being loaded, before a
// sanitizer's run time is ready, so sanitized builds keep the plain loops.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TIV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TIV_VECTOR_CLONES
#endif

// "Layer-0", or the resource library's name followed by "0".
void DefaultLayerName(char (&name)[TIV_LAYER_NAME_SIZE]) {
  name[0] = '\0';
  int n = 0;
  if (uint32_t module = win::LoadLibraryA("Res_Dll.dll")) {
    n = win::LoadStringA(module, kLayerNameString, name, TIV_LAYER_NAME_SIZE);
    win::FreeLibrary(module);
  }
  if (n <= 0) {
    std::strcpy(name, "Layer-");
    n = 6;
  }
  // Keep room for the digit and the NUL.
  n = std::min(n, TIV_LAYER_NAME_SIZE - 2);
  name[n] = '0';
  name[n + 1] = '\0';
}

// A locked DIB whose pixel rows lie inside its block.
struct DibView {
  int width = 0, height = 0, bits = 0;
  int resolution = 0;  // biXPelsPerMeter
  uint32_t stride = 0;
  uint8_t *pixels = nullptr;
};

// Locks h and checks its header and size; false (nothing left locked) when
// it cannot be used.
bool LockDib(MOXHANDLE h, DibView &v) {
  if (!h) return false;
  void *p = MoxMemLock(h);
  if (!p) return false;
  const TivBitmapInfoHeader *bi = DibHeader(p);
  uint64_t stride = 0, image = 0, offset = 0, total = 0;
  const uint64_t block = MoxMemSize(h);
  bool ok = block >= sizeof(TivBitmapInfoHeader) && bi->biWidth >= 1 && bi->biHeight >= 1 && bi->biBitCount >= 1 &&
            DibImageSize(bi->biWidth, bi->biHeight, bi->biBitCount, stride, image) &&
            MulSize(bi->biClrUsed, 4, offset) && AddSize(offset, 40, offset) && AddSize(offset, image, total) &&
            total <= block;
  if (!ok) {
    MoxMemUnlock(h);
    return false;
  }
  v.width = bi->biWidth;
  v.height = bi->biHeight;
  v.bits = bi->biBitCount;
  v.resolution = bi->biXPelsPerMeter;
  v.stride = static_cast<uint32_t>(stride);
  v.pixels = static_cast<uint8_t *>(p) + offset;
  return true;
}

// LockDib with the unlock on every path.
struct LockedDib {
  MOXHANDLE h = 0;
  DibView v;
  LockedDib() = default;
  LockedDib(const LockedDib &) = delete;
  LockedDib &operator=(const LockedDib &) = delete;
  ~LockedDib() { reset(); }
  bool lock(MOXHANDLE handle) {
    reset();
    if (!LockDib(handle, v)) return false;
    h = handle;
    return true;
  }
  void reset() {
    if (h) MoxMemUnlock(h);
    h = 0;
  }
};

// Locks a record; null when it cannot be locked or is too small to be one.
LayeredImage *LockRecord(MOXHANDLE record) {
  if (!record) return nullptr;
  void *p = MoxMemLock(record);
  if (!p) return nullptr;
  if (MoxMemSize(record) < sizeof(LayeredImage)) {
    MoxMemUnlock(record);
    return nullptr;
  }
  return static_cast<LayeredImage *>(p);
}

struct RecordLock {
  MOXHANDLE h;
  LayeredImage *r;
  explicit RecordLock(MOXHANDLE record) : h(record), r(LockRecord(record)) {}
  ~RecordLock() {
    if (r) MoxMemUnlock(h);
  }
  RecordLock(const RecordLock &) = delete;
  RecordLock &operator=(const RecordLock &) = delete;
};

// Splits 16-bit samples into a high-byte and a low-byte image of 8-bit
// samples: `samples` per pixel (3 for 48 bits, 1 for 16-bit grey).
bool SplitSamples(const DibView &src, int samples, int resolution, OwnedHandle &high, OwnedHandle &low) {
  const int bits = samples * 8;
  high.reset(CreateBlankDib(src.width, src.height, bits, resolution, 0));
  if (!high) return false;
  low.reset(CreateBlankDib(src.width, src.height, bits, resolution, 0));
  if (!low) return false;
  DibView hv, lv;
  if (!LockDib(high.get(), hv)) {
    SetOutOfMemory();
    return false;
  }
  if (!LockDib(low.get(), lv)) {
    MoxMemUnlock(high.get());
    SetOutOfMemory();
    return false;
  }
  const size_t n = static_cast<size_t>(src.width) * samples;
  for (int y = 0; y < src.height; ++y) {
    const uint8_t *s = src.pixels + static_cast<size_t>(y) * src.stride;
    uint8_t *h = hv.pixels + static_cast<size_t>(y) * hv.stride;
    uint8_t *l = lv.pixels + static_cast<size_t>(y) * lv.stride;
    for (size_t i = 0; i < n; ++i) {
      l[i] = s[2 * i];
      h[i] = s[2 * i + 1];
    }
  }
  MoxMemUnlock(high.get());
  MoxMemUnlock(low.get());
  return true;
}

void SetLayer(ImageLayer &layer, MOXHANDLE image, MOXHANDLE mask, int visible, const char *name) {
  layer.image = image;
  layer.mask = mask;
  layer.visible = static_cast<uint32_t>(visible);
  layer.opacity = 100;
  layer.kind = TIV_LAYER_NORMAL;
  std::memcpy(layer.name, name, TIV_LAYER_NAME_SIZE);
}

bool BoxMeets(const CompositionEntry &e, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  return e.x < x1 && e.y < y1 && int64_t{e.x} + e.width > x0 && int64_t{e.y} + e.height > y0;
}

void UnlockEntry(CompositionEntry &e) {
  if (e.imageHandle) MoxMemUnlock(e.imageHandle);
  if (e.maskHandle) MoxMemUnlock(e.maskHandle);
  e.imageHandle = e.maskHandle = 0;
}

// Fills e for a layer and locks its image (and mask, unless mask-only).
// False, nothing locked, for a layer that cannot be used: an image or mask
// that cannot be locked, of the wrong depth, or of mismatched sizes.
bool MakeEntry(const ImageLayer &layer, int index, int kind, int outBits, CompositionEntry &e) {
  e = CompositionEntry{};
  e.layerIndex = index;
  e.kind = kind;
  e.x = layer.x;
  e.y = layer.y;
  e.opacity = std::min(layer.opacity, 100);
  DibView iv;
  if (!LockDib(layer.image, iv)) return false;
  const bool maskOnly = kind == TIV_LAYER_MASK_ONLY;
  if (maskOnly ? (iv.bits != 8 && iv.bits != 24) : iv.bits != outBits) {
    MoxMemUnlock(layer.image);
    return false;
  }
  e.imageHandle = layer.image;
  e.width = iv.width;
  e.height = iv.height;
  e.bytesPerPixel = iv.bits / 8;
  e.imageStride = iv.stride;
  e.imageRows = iv.pixels;
  if (maskOnly) return true;
  DibView mv;
  if (!LockDib(layer.mask, mv)) {
    UnlockEntry(e);
    return false;
  }
  e.maskHandle = layer.mask;
  if (mv.bits != 8 || mv.width != iv.width || mv.height != iv.height) {
    UnlockEntry(e);
    return false;
  }
  e.maskStride = mv.stride;
  e.maskRows = mv.pixels;
  return true;
}

// Columns [begin, end) of the region row that entry e covers; false when none.
inline bool EntrySpan(const CompositionEntry &e, const CompositionEntry &d, int &begin, int &end) {
  const int64_t b = std::max<int64_t>(0, int64_t{e.x} - d.x);
  const int64_t en = std::min<int64_t>(d.width, int64_t{e.x} + e.width - d.x);
  if (b >= en) return false;
  begin = static_cast<int>(b);
  end = static_cast<int>(en);
  return true;
}

// Row v of e that lies on canvas row y, or -1.
inline int EntryRow(const CompositionEntry &e, int64_t canvasRow) {
  const int64_t v = canvasRow - e.y;
  return v >= 0 && v < e.height ? static_cast<int>(v) : -1;
}

// Work rows of one composition: coverage, colour sums, the mask-only
// factor and the full-block flags.
//
// The colour sums saturate at 65535: a sum that reaches it gives 255 in the
// output whatever follows (for full coverage (S + 128) >> 8 is then 255 at
// least; below it S / cover exceeds 255), and sums only grow, so 16 bits
// give the results of unbounded sums.
struct WorkRows {
  uint16_t *s0, *s1, *s2;
  uint32_t *g;
  uint16_t *cover;  // 0 ... 256
  uint8_t *full;
};

inline uint16_t AddSaturated(uint32_t sum, uint32_t add) {
  return static_cast<uint16_t>(std::min<uint32_t>(65535, sum + add));
}

// Adds one entry's contribution over columns [a, b) of the row. img and mk
// point at the entry's pixel and mask byte of column a.
template <int Bpp, bool Grouped>
TIV_VECTOR_CLONES void Accumulate(const uint8_t *__restrict img, const uint8_t *__restrict mk, uint32_t alpha,
                                  const WorkRows &w, int a, int b) {
  uint16_t *__restrict cov = w.cover + a;
  uint16_t *__restrict s0 = w.s0 + a;
  uint16_t *__restrict s1 = w.s1 + a;
  uint16_t *__restrict s2 = w.s2 + a;
  const uint32_t *__restrict g = w.g + a;
  const int n = b - a;
  for (int i = 0; i < n; ++i) {
    const uint32_t m = mk[i];
    uint32_t wt;
    // Written without branches so that the loop vectorises.
    if (Grouped) {
      const uint32_t gi = g[i];
      wt = ((m + 1) * (gi + 1) * alpha) >> 16;
      wt = ((m != 0) & (gi != 0)) ? wt : 0;
    } else {
      wt = ((m + 1) * alpha) >> 8;
      wt = m != 0 ? wt : 0;
    }
    // A covered pixel has 256 - cover = 0 and so takes nothing more.
    const uint32_t t = (256 - cov[i]) * wt;
    if (Bpp == 3) {
      s0[i] = AddSaturated(s0[i], (img[3 * i] * t + 128) >> 8);
      s1[i] = AddSaturated(s1[i], (img[3 * i + 1] * t + 128) >> 8);
      s2[i] = AddSaturated(s2[i], (img[3 * i + 2] * t + 128) >> 8);
    } else {
      s0[i] = AddSaturated(s0[i], (img[i] * t + 128) >> 8);
    }
    cov[i] = static_cast<uint16_t>(cov[i] + ((t + 128) >> 8));
  }
}

// Tests switch the AVX2 loops off to compare them with the plain ones.
std::atomic<bool> g_avx2Allowed{true};

#if TIV_AVX2_PATH
bool HaveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && g_avx2Allowed;
}

// pshufb masks picking channel k of 16 packed BGR pixels out of the
// 16-byte part `part` of their 48 bytes.
constexpr std::array<int8_t, 16> ChannelShuffle(int k, int part) {
  std::array<int8_t, 16> m{};
  for (int j = 0; j < 16; ++j) {
    const int g = 3 * j + k - 16 * part;
    m[j] = static_cast<int8_t>(g >= 0 && g < 16 ? g : -128);
  }
  return m;
}
constexpr std::array<std::array<int8_t, 16>, 9> kChannelShuffles = {
    ChannelShuffle(0, 0), ChannelShuffle(0, 1), ChannelShuffle(0, 2), ChannelShuffle(1, 0), ChannelShuffle(1, 1),
    ChannelShuffle(1, 2), ChannelShuffle(2, 0), ChannelShuffle(2, 1), ChannelShuffle(2, 2)};

// s[0 ... 15] += p th + ((p tl + 128) >> 8), saturating.
__attribute__((target("avx2"))) inline void AddChannelAvx2(__m256i p, __m256i th, __m256i tl, uint16_t *s) {
  const __m256i inc =
      _mm256_add_epi16(_mm256_mullo_epi16(p, th),
                       _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(p, tl), _mm256_set1_epi16(128)), 8));
  auto *v = reinterpret_cast<__m256i *>(s);
  _mm256_storeu_si256(v, _mm256_adds_epu16(_mm256_loadu_si256(v), inc));
}

// Accumulate for entries without mask-only layers, 16 pixels at a time in
// 16-bit lanes. With t = (256 - cover) w split as th = t >> 8, tl = t & 255:
//   (p t + 128) >> 8 = p th + ((p tl + 128) >> 8),  (t + 128) >> 8 = th + ((tl + 128) >> 8),
// and every intermediate fits 16 bits, so the results are the scalar ones.
// Returns the number of pixels done; the caller finishes the rest.
template <int Bpp>
__attribute__((target("avx2"))) int AccumulateAvx2(const uint8_t *img, const uint8_t *mk, uint32_t alpha,
                                                   const WorkRows &w, int a, int b) {
  const int n = b - a;
  uint16_t *cv = w.cover + a;
  uint16_t *sums[3] = {w.s0 + a, w.s1 + a, w.s2 + a};
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1), c128 = _mm256_set1_epi16(128),
                c256 = _mm256_set1_epi16(256), lowByte = _mm256_set1_epi16(0xFF),
                alphaV = _mm256_set1_epi16(static_cast<short>(alpha));
  __m128i shuffle[9];
  for (int k = 0; k < 9; ++k)
    shuffle[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kChannelShuffles[k].data()));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i m = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(mk + i)));
    const __m256i m1 = _mm256_add_epi16(m, one);
    // (m + 1) alpha stays below 65536 for alpha < 256.
    __m256i wt = alpha == 256 ? m1 : _mm256_srli_epi16(_mm256_mullo_epi16(m1, alphaV), 8);
    wt = _mm256_andnot_si256(_mm256_cmpeq_epi16(m, zero), wt);
    __m256i cov = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cv + i));
    const __m256i room = _mm256_sub_epi16(c256, cov);
    const __m256i lo = _mm256_mullo_epi16(room, wt), hi = _mm256_mulhi_epu16(room, wt);
    const __m256i th = _mm256_or_si256(_mm256_srli_epi16(lo, 8), _mm256_slli_epi16(hi, 8));
    const __m256i tl = _mm256_and_si256(lo, lowByte);
    cov = _mm256_add_epi16(cov, _mm256_add_epi16(th, _mm256_srli_epi16(_mm256_add_epi16(tl, c128), 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(cv + i), cov);
    if (Bpp == 3) {
      const uint8_t *q = img + 3 * static_cast<size_t>(i);
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 16));
      const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 32));
      for (int k = 0; k < 3; ++k) {
        const __m128i c =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x0, shuffle[3 * k]), _mm_shuffle_epi8(x1, shuffle[3 * k + 1])),
                         _mm_shuffle_epi8(x2, shuffle[3 * k + 2]));
        AddChannelAvx2(_mm256_cvtepu8_epi16(c), th, tl, sums[k] + i);
      }
    } else {
      AddChannelAvx2(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(img + i))), th, tl,
                     sums[0] + i);
    }
  }
  return i;
}
#endif

// Accumulate for an entry without mask-only layers, on the fastest path.
template <int Bpp>
void AccumulatePlain(const uint8_t *img, const uint8_t *mk, uint32_t alpha, const WorkRows &w, int a, int b) {
#if TIV_AVX2_PATH
  if (HaveAvx2()) {
    const int done = AccumulateAvx2<Bpp>(img, mk, alpha, w, a, b);
    img += static_cast<size_t>(done) * Bpp;
    mk += done;
    a += done;
  }
#endif
  if (a < b) Accumulate<Bpp, false>(img, mk, alpha, w, a, b);
}

// The mask-only factor g of entry j over columns [begin, end) of region row
// y: 0 where any of its mask-only entries leaves it out.
void GroupFactor(const CompositionEntry *entries, int j, const CompositionEntry &d, int64_t canvasRow,
                 const WorkRows &w, int begin, int end) {
  uint32_t *g = w.g;
  for (int c = begin; c < end; ++c) g[c] = 255;
  for (int k = j - entries[j].maskOnlyCount; k < j; ++k) {
    const CompositionEntry &f = entries[k];
    const int v = EntryRow(f, canvasRow);
    int fb = 0, fe = 0;
    if (v < 0 || !EntrySpan(f, d, fb, fe)) {
      for (int c = begin; c < end; ++c) g[c] = 0;
      return;
    }
    for (int c = begin; c < std::min(fb, end); ++c) g[c] = 0;
    for (int c = std::max(fe, begin); c < end; ++c) g[c] = 0;
    const int lo = std::max(begin, fb), hi = std::min(end, fe);
    if (lo >= hi) continue;
    const int bpp = f.bytesPerPixel;
    const uint8_t *q =
        f.imageRows + static_cast<size_t>(v) * f.imageStride + static_cast<size_t>(int64_t{d.x} + lo - f.x) * bpp;
    for (int c = lo; c < hi; ++c, q += bpp) g[c] = ((g[c] + 1) * *q) >> 8;
  }
}

#if TIV_AVX2_PATH
// pshufb masks placing channel k of 16 pixels into the 16-byte part `part`
// of their 48 packed BGR bytes.
constexpr std::array<int8_t, 16> ChannelUnshuffle(int k, int part) {
  std::array<int8_t, 16> m{};
  for (int q = 0; q < 16; ++q) {
    const int g = 16 * part + q;
    m[q] = static_cast<int8_t>(g % 3 == k ? g / 3 : -128);
  }
  return m;
}
constexpr std::array<std::array<int8_t, 16>, 9> kChannelUnshuffles = {
    ChannelUnshuffle(0, 0), ChannelUnshuffle(1, 0), ChannelUnshuffle(2, 0),
    ChannelUnshuffle(0, 1), ChannelUnshuffle(1, 1), ChannelUnshuffle(2, 1),
    ChannelUnshuffle(0, 2), ChannelUnshuffle(1, 2), ChannelUnshuffle(2, 2)};

// min(255, (S + 128) >> 8) of 16 sums as bytes: the saturating add reaches
// 65535 exactly when the true value is 256 or more.
__attribute__((target("avx2"))) inline __m128i CoveredBytesAvx2(const uint16_t *s) {
  const __m256i v = _mm256_srli_epi16(
      _mm256_adds_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s)), _mm256_set1_epi16(128)), 8);
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// ResolveCovered for 24 bits, 16 pixels at a time; returns the pixels done.
__attribute__((target("avx2"))) int ResolveCoveredAvx2(const WorkRows &w, int begin, int end, uint8_t *out,
                                                       uint8_t *mout) {
  __m128i unshuffle[9];
  for (int k = 0; k < 9; ++k)
    unshuffle[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kChannelUnshuffles[k].data()));
  const __m128i opaque = _mm_set1_epi8(static_cast<char>(255));
  int c = begin;
  for (; c + 16 <= end; c += 16) {
    const __m128i ch[3] = {CoveredBytesAvx2(w.s0 + c), CoveredBytesAvx2(w.s1 + c), CoveredBytesAvx2(w.s2 + c)};
    uint8_t *o = out + 3 * static_cast<size_t>(c);
    for (int part = 0; part < 3; ++part) {
      const __m128i bytes = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(ch[0], unshuffle[3 * part]), _mm_shuffle_epi8(ch[1], unshuffle[3 * part + 1])),
          _mm_shuffle_epi8(ch[2], unshuffle[3 * part + 2]));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16 * part), bytes);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(mout + c), opaque);
  }
  return c - begin;
}
#endif

// Columns [begin, end) all at coverage 256: (S + 128) >> 8 and mask 255.
template <int Channels>
TIV_VECTOR_CLONES void ResolveCovered(const WorkRows &w, int begin, int end, uint8_t *__restrict out,
                                      uint8_t *__restrict mout) {
  const uint16_t *__restrict s0 = w.s0;
  const uint16_t *__restrict s1 = w.s1;
  const uint16_t *__restrict s2 = w.s2;
  for (int c = begin; c < end; ++c) {
    mout[c] = 255;
    if (Channels == 3) {
      out[3 * c] = static_cast<uint8_t>(std::min<uint32_t>(255, (uint32_t{s0[c]} + 128) >> 8));
      out[3 * c + 1] = static_cast<uint8_t>(std::min<uint32_t>(255, (uint32_t{s1[c]} + 128) >> 8));
      out[3 * c + 2] = static_cast<uint8_t>(std::min<uint32_t>(255, (uint32_t{s2[c]} + 128) >> 8));
    } else {
      out[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (uint32_t{s0[c]} + 128) >> 8));
    }
  }
}

// Per coverage value (0 ... 256): the reciprocal 65536 / cover, the output
// mask and the factor that scales the colour (256 for none). Coverage 256
// takes the reciprocal 256 and factor 256, which gives (S + 128) >> 8; a
// normalised mask M above 255 scales the colour by M / 256 and saturates the
// mask, as the rules ask; coverage 0 gives 0.
struct CoverTables {
  uint32_t inverse[257];
  uint32_t factor[257];
  uint8_t mask[257];
  explicit CoverTables(int total) {
    const uint32_t k = total > 0 ? 65536u / static_cast<uint32_t>(total) : 0;
    inverse[0] = 0;
    factor[0] = 256;
    mask[0] = 0;
    for (uint32_t c = 1; c < 256; ++c) {
      const uint32_t m = (c * k) >> 8;
      inverse[c] = 65536 / c;
      factor[c] = m > 255 ? m : 256;
      mask[c] = static_cast<uint8_t>(std::min<uint32_t>(m, 255));
    }
    inverse[256] = 256;
    factor[256] = 256;
    mask[256] = 255;
  }
};

// Turns the sums of a row into straight colour and the normalised mask.
template <int Channels>
void ResolveRow(const WorkRows &w, const CoverTables &t, int begin, int end, uint8_t *__restrict out,
                uint8_t *__restrict mout) {
  const uint16_t *__restrict cov = w.cover;
  const uint16_t *__restrict s0 = w.s0;
  const uint16_t *__restrict s1 = w.s1;
  const uint16_t *__restrict s2 = w.s2;
  for (int c = begin; c < end; ++c) {
    const uint32_t cover = cov[c];
    const uint32_t inv = t.inverse[cover], f = t.factor[cover];
    mout[c] = t.mask[cover];
    auto channel = [&](uint32_t sum) {
      const uint32_t straight = (inv * sum + 32768) >> 16;
      return static_cast<uint8_t>(std::min<uint32_t>(255, (straight * f + 128) >> 8));
    };
    if (Channels == 3) {
      out[3 * c] = channel(s0[c]);
      out[3 * c + 1] = channel(s1[c]);
      out[3 * c + 2] = channel(s2[c]);
    } else {
      out[c] = channel(s0[c]);
    }
  }
}

void ComposeRow(const CompositionEntry *entries, int count, const CompositionEntry &d, int r, const WorkRows &w,
                const CoverTables &tables) {
  const int width = d.width;
  const int blocks = (width + kBlock - 1) / kBlock;
  std::memset(w.cover, 0, sizeof(uint16_t) * width);
  std::memset(w.s0, 0, sizeof(uint16_t) * width);
  if (d.bytesPerPixel == 3) {
    std::memset(w.s1, 0, sizeof(uint16_t) * width);
    std::memset(w.s2, 0, sizeof(uint16_t) * width);
  }
  std::memset(w.full, 0, blocks);
  int fullBlocks = 0;
  const int64_t canvasRow = int64_t{d.y} + r;

  for (int j = 0; j < count && fullBlocks < blocks; ++j) {
    const CompositionEntry &e = entries[j];
    if (e.kind == TIV_LAYER_MASK_ONLY || e.alpha == 0) continue;
    const int v = EntryRow(e, canvasRow);
    int begin, end;
    if (v < 0 || !EntrySpan(e, d, begin, end)) continue;
    const bool grouped = e.maskOnlyCount > 0;
    if (grouped) GroupFactor(entries, j, d, canvasRow, w, begin, end);
    const int64_t u0 = int64_t{d.x} + begin - e.x;  // layer column of region column `begin`
    const uint8_t *img =
        e.imageRows + static_cast<size_t>(v) * e.imageStride + static_cast<size_t>(u0) * e.bytesPerPixel;
    const uint8_t *mk = e.maskRows + static_cast<size_t>(v) * e.maskStride + static_cast<size_t>(u0);
    const uint32_t alpha = static_cast<uint32_t>(e.alpha);
    // Runs of blocks not yet fully covered, one call each.
    const int lastBlock = (end - 1) / kBlock;
    for (int blk = begin / kBlock; blk <= lastBlock;) {
      if (w.full[blk]) {
        ++blk;
        continue;
      }
      int runEnd = blk + 1;
      while (runEnd <= lastBlock && !w.full[runEnd]) ++runEnd;
      const int a = std::max(begin, blk * kBlock), b = std::min(end, runEnd * kBlock);
      const uint8_t *ip = img + static_cast<size_t>(a - begin) * e.bytesPerPixel;
      const uint8_t *mp = mk + (a - begin);
      if (d.bytesPerPixel == 3) {
        if (grouped)
          Accumulate<3, true>(ip, mp, alpha, w, a, b);
        else
          AccumulatePlain<3>(ip, mp, alpha, w, a, b);
      } else {
        if (grouped)
          Accumulate<1, true>(ip, mp, alpha, w, a, b);
        else
          AccumulatePlain<1>(ip, mp, alpha, w, a, b);
      }
      for (; blk < runEnd; ++blk) {
        // cover never exceeds 256, so bit 8 survives the AND only when every value is 256.
        const int bs = blk * kBlock, be = std::min(width, bs + kBlock);
        uint32_t all = 256;
        for (int c = bs; c < be; ++c) all &= w.cover[c];
        if (all) {
          w.full[blk] = 1;
          ++fullBlocks;
        }
      }
    }
  }

  uint8_t *out = d.imageRows + static_cast<size_t>(r) * d.imageStride;
  uint8_t *mout = d.maskRows + static_cast<size_t>(r) * d.maskStride;
  // Runs of fully covered blocks take the short form.
  for (int blk = 0; blk < blocks;) {
    int end = blk + 1;
    while (end < blocks && w.full[end] == w.full[blk]) ++end;
    const int a = blk * kBlock, b = std::min(width, end * kBlock);
    if (d.bytesPerPixel == 3) {
      if (w.full[blk]) {
        int done = 0;
#if TIV_AVX2_PATH
        if (HaveAvx2()) done = ResolveCoveredAvx2(w, a, b, out, mout);
#endif
        ResolveCovered<3>(w, a + done, b, out, mout);
      } else
        ResolveRow<3>(w, tables, a, b, out, mout);
    } else {
      if (w.full[blk])
        ResolveCovered<1>(w, a, b, out, mout);
      else
        ResolveRow<1>(w, tables, a, b, out, mout);
    }
    blk = end;
  }
}

// x / 255 for 0 <= x < 65535 without a division.
inline uint32_t Div255(uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }

// One row of MergeOnColour. Both colours are weighted out of 255, so an
// opaque pixel keeps its value and an uncovered one takes the background's.
template <int Channels>
TIV_VECTOR_CLONES void MergeRow(const uint8_t *__restrict p, const uint8_t *__restrict m, const uint32_t *c,
                                uint8_t *__restrict o, size_t n) {
  const uint32_t c0 = c[0], c1 = c[1], c2 = c[2];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = m[i], na = 255 - a;
    if (Channels == 3) {
      o[3 * i] = static_cast<uint8_t>(Div255(na * c0 + p[3 * i] * a));
      o[3 * i + 1] = static_cast<uint8_t>(Div255(na * c1 + p[3 * i + 1] * a));
      o[3 * i + 2] = static_cast<uint8_t>(Div255(na * c2 + p[3 * i + 2] * a));
    } else {
      o[i] = static_cast<uint8_t>(Div255(na * c0 + p[i] * a));
    }
  }
}

// MergeRow writing over the composed pixels themselves.
template <int Channels>
TIV_VECTOR_CLONES void MergeRowInPlace(uint8_t *p, const uint8_t *__restrict m, const uint32_t *c, size_t n) {
  const uint32_t c0 = c[0], c1 = c[1], c2 = c[2];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = m[i], na = 255 - a;
    if (Channels == 3) {
      const uint32_t b = p[3 * i], g = p[3 * i + 1], r = p[3 * i + 2];
      p[3 * i] = static_cast<uint8_t>(Div255(na * c0 + b * a));
      p[3 * i + 1] = static_cast<uint8_t>(Div255(na * c1 + g * a));
      p[3 * i + 2] = static_cast<uint8_t>(Div255(na * c2 + r * a));
    } else {
      p[i] = static_cast<uint8_t>(Div255(na * c0 + p[i] * a));
    }
  }
}

// One row of BlendOverWhite, in place; a = A[mask]. Opaque stretches (a =
// 256) are left as they are for 24 bits, as the rules ask.
template <int Channels>
TIV_VECTOR_CLONES void BlendRow(uint8_t *__restrict p, const uint8_t *__restrict m, const uint32_t *A, uint32_t P,
                                int width) {
  if (Channels == 1) {
    for (int x = 0; x < width; ++x) {
      const uint32_t a = A[m[x]];
      p[x] = static_cast<uint8_t>(((256 - a) * 255 + p[x] * a + 128) >> 8);
    }
    return;
  }
  if (P == 0) {
    std::memset(p, 255, static_cast<size_t>(width) * 3);
    return;
  }
  // Whole opaque stretches need no work; find them a block at a time.
  for (int x0 = 0; x0 < width; x0 += kBlock) {
    const int x1 = std::min(width, x0 + kBlock);
    uint32_t all = 255;
    for (int x = x0; x < x1; ++x) all &= m[x];
    if (all == 255 && A[255] == 256) continue;
    for (int x = x0; x < x1; ++x) {
      const uint32_t a = A[m[x]];
      if (a == 256) continue;
      const uint32_t white = (256 - a) * 255 + 128;
      p[3 * x] = static_cast<uint8_t>((white + p[3 * x] * a) >> 8);
      p[3 * x + 1] = static_cast<uint8_t>((white + p[3 * x + 1] * a) >> 8);
      p[3 * x + 2] = static_cast<uint8_t>((white + p[3 * x + 2] * a) >> 8);
    }
  }
}

}  // namespace

int LayeredOutputBits(uint32_t bitCount) {
  if (bitCount == 24 || bitCount == 48) return 24;
  if (bitCount == 8 || bitCount == 16) return 8;
  return 0;
}

// ---- building and destroying ------------------------------------------------

bool CanvasFits(int64_t width, int64_t height, uint32_t bitCount) {
  const int bits = LayeredOutputBits(bitCount);
  uint64_t row, image, total;
  if (bits == 0 || width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return false;
  return DibImageSize(width, height, bits, row, image) && AddSize(image, 40 + (bits == 8 ? 1024 : 0), total);
}

MOXHANDLE BuildLayeredImage(MOXHANDLE dib) { return BuildLayeredImageWithMask(dib, 0); }

MOXHANDLE BuildLayeredImageWithMask(MOXHANDLE dib, MOXHANDLE givenMask) {
  char name[TIV_LAYER_NAME_SIZE];
  DefaultLayerName(name);
  if (!dib) return 0;
  HandleLock src(dib);
  if (!src) return 0;
  TivBitmapInfoHeader *bi = src.header();
  const int bits = bi->biBitCount;
  const bool grey16 = bits == 16 && (bi->biClrUsed == 0 || bi->biClrUsed == 256);
  if (bits != 8 && bits != 24 && bits != 48 && !grey16) return 0;
  if (bi->biCompression != 0) return 0;  // run-length or bit-field images are not layers
  DibView sv;
  if (!LockDib(dib, sv)) return 0;  // checks the header and that the rows fit the block
  MoxMemUnlock(dib);

  OwnedHandle record(AllocOrFail(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(LayeredImage)));
  if (!record) return 0;
  HandleLock rl(record.get());
  if (!rl) {
    SetOutOfMemory();
    return 0;
  }
  auto *rec = rl.as<LayeredImage>();
  rec->width = bi->biWidth;
  rec->height = bi->biHeight;
  rec->bitCount = static_cast<uint32_t>(bits);
  if (bi->biXPelsPerMeter == 0) {
    bi->biXPelsPerMeter = kDefaultResolution;
    bi->biYPelsPerMeter = kDefaultResolution;
  }
  rec->xPelsPerMeter = bi->biXPelsPerMeter;
  rec->yPelsPerMeter = bi->biYPelsPerMeter;
  const int resolution = bi->biXPelsPerMeter;

  OwnedHandle mask(givenMask && (bits == 8 || bits == 24)
                       ? givenMask
                       : CreateBlankDib(sv.width, sv.height, 8, resolution, 0x00FFFFFF));
  if (!mask) return 0;
  if (bits == 8 || bits == 24) {
    SetLayer(rec->layers[0], dib, mask.release(), 1, name);
    rec->layerCount = 1;
  } else {
    OwnedHandle high, low;
    if (!SplitSamples(sv, bits == 48 ? 3 : 1, resolution, high, low)) return 0;
    OwnedHandle mask2(CreateBlankDib(sv.width, sv.height, 8, resolution, 0x00FFFFFF));
    if (!mask2) return 0;
    SetLayer(rec->layers[0], high.release(), mask.release(), 1, name);
    SetLayer(rec->layers[1], low.release(), mask2.release(), 0, name);
    rec->layerCount = 2;
  }
  rl.reset();
  return record.release();
}

int DestroyLayeredImage(MOXHANDLE record) {
  if (!record) return TIV_ERR_MISSING;
  LayeredImage *rec = LockRecord(record);
  if (!rec) return TIV_ERR_MEMORY;
  const int used = std::clamp(rec->layerCount, 0, TIV_LAYER_SLOTS);
  for (int i = 0; i < used; ++i) {
    ImageLayer &layer = rec->layers[i];
    if (layer.image) MoxMemFree(layer.image);
    if (layer.mask) MoxMemFree(layer.mask);
    if (layer.text) {
      void *p = MoxMemLock(layer.text);
      MOXHANDLE textHandle = 0;
      if (p) {
        if (MoxMemSize(layer.text) >= offsetof(TextLayerRecord, textHandle) + sizeof(MOXHANDLE))
          textHandle = static_cast<TextLayerRecord *>(p)->textHandle;
        MoxMemUnlock(layer.text);
      }
      if (textHandle) MoxMemFree(textHandle);
      MoxMemFree(layer.text);
    }
  }
  const MOXHANDLE extra1 = rec->extraHandle1, extra2 = rec->extraHandle2;
  MoxMemUnlock(record);
  if (extra1) MoxMemFree(extra1);
  if (extra2) MoxMemFree(extra2);
  MoxMemFree(record);
  return TIV_OK;
}

// ---- collecting and composing -------------------------------------------------

void ReleaseCollectedLayers(CompositionEntry *entries, int count) {
  for (int i = 0; i <= count; ++i) UnlockEntry(entries[i]);
}

namespace {

// The collection, with the destination image and mask each whole or one row.
int CollectShaped(MOXHANDLE record, CompositionEntry *entries, int x0, int y0, int x1, int y1, ImageLayer *out,
                  bool wholeImage, bool wholeMask) {
  if (!entries || !out) return -1;
  RecordLock rl(record);
  LayeredImage *rec = rl.r;
  if (!rec) return -1;
  if (rec->layerCount == 0) return 0;
  if (rec->layerCount < 0 || rec->layerCount > TIV_MAX_LAYERS) return -1;
  const int outBits = LayeredOutputBits(rec->bitCount);
  if (!outBits || x1 <= x0 || y1 <= y0) return -1;
  const int64_t regionW = int64_t{x1} - x0, regionH = int64_t{y1} - y0;
  if (regionW > INT32_MAX || regionH > INT32_MAX) return -1;

  const int layerCount = rec->layerCount;
  int floating = -1;
  for (int i = 0; i < layerCount && floating < 0; ++i)
    if (rec->layers[i].kind == TIV_LAYER_FLOATING) floating = i;

  int n = 0;           // entries taken
  int pending = 0;     // mask-only entries at the end of the list waiting for their layer
  int lastNormal = 0;  // entries up to and including the last normal one
  bool anyNormal = false;
  bool dropped = false;  // a mask-only layer of the current group lies outside the region
  auto fail = [&]() {
    for (int k = 0; k < n; ++k) UnlockEntry(entries[k]);
    return -1;
  };

  for (int i = 0; i < layerCount; ++i) {
    const ImageLayer &layer = rec->layers[i];
    const int kind = layer.kind == TIV_LAYER_MASK_ONLY ? TIV_LAYER_MASK_ONLY : TIV_LAYER_NORMAL;
    if (layer.kind == TIV_LAYER_FLOATING || !layer.visible || layer.opacity <= 0) continue;
    if (dropped) {
      // The group's layer is masked out entirely here, so it goes with it.
      if (kind != TIV_LAYER_MASK_ONLY) dropped = false;
      continue;
    }
    if (floating >= 0 && i == rec->floatAnchor && rec->layers[floating].opacity > 0) {
      CompositionEntry fe;
      if (!MakeEntry(rec->layers[floating], floating, TIV_LAYER_NORMAL, outBits, fe)) return fail();
      if (BoxMeets(fe, x0, y0, x1, y1)) {
        // In front of the anchor's own mask-only entries.
        const int at = n - pending;
        for (int k = n; k > at; --k) entries[k] = entries[k - 1];
        entries[at] = fe;
        ++n;
        anyNormal = true;
        lastNormal = std::max(lastNormal, at + 1);
      } else {
        UnlockEntry(fe);
      }
    }
    CompositionEntry e;
    if (!MakeEntry(layer, i, kind, outBits, e)) return fail();
    if (!BoxMeets(e, x0, y0, x1, y1)) {
      UnlockEntry(e);
      if (kind == TIV_LAYER_MASK_ONLY) {
        // Transparency 0 over the whole region: the group and its layer vanish.
        for (int k = n - pending; k < n; ++k) UnlockEntry(entries[k]);
        n -= pending;
        dropped = true;
      }
      // A normal layer outside keeps its mask-only entries from reaching the
      // layer below; they stay in the list shaping nothing.
      pending = 0;
      continue;
    }
    if (kind == TIV_LAYER_MASK_ONLY) {
      entries[n++] = e;
      ++pending;
    } else {
      e.maskOnlyCount = pending;
      pending = 0;
      entries[n++] = e;
      anyNormal = true;
      lastNormal = n;
    }
  }

  const int count = anyNormal ? lastNormal : n;
  for (int k = count; k < n; ++k) UnlockEntry(entries[k]);
  n = count;
  if (count == 0) return 0;

  OwnedHandle image(CreateBlankDib(static_cast<int>(regionW), wholeImage ? static_cast<int>(regionH) : 1, outBits,
                                   rec->xPelsPerMeter, 0));
  if (!image) return fail();
  OwnedHandle mask(
      CreateBlankDib(static_cast<int>(regionW), wholeMask ? static_cast<int>(regionH) : 1, 8, rec->xPelsPerMeter, 0));
  if (!mask) return fail();

  int total = 0;
  for (int k = 0; k < count; ++k) {
    CompositionEntry &e = entries[k];
    e.alpha = (e.opacity * 256 + 50) / 100;
    total += ((256 - total) * e.opacity + 50) / 100;
  }

  CompositionEntry &d = entries[count];
  d = CompositionEntry{};
  DibView iv, mv;
  if (!LockDib(image.get(), iv)) return fail();
  d.imageHandle = image.get();
  if (!LockDib(mask.get(), mv)) {
    UnlockEntry(d);
    return fail();
  }
  d.maskHandle = mask.get();
  d.layerIndex = -1;
  d.alpha = total;
  d.x = x0;
  d.y = y0;
  d.width = iv.width;
  d.height = static_cast<int>(regionH);
  d.bytesPerPixel = outBits / 8;
  d.imageStride = wholeImage ? iv.stride : 0;
  d.maskStride = wholeMask ? mv.stride : 0;
  d.imageRows = iv.pixels;
  d.maskRows = mv.pixels;

  *out = ImageLayer{};
  out->image = image.release();
  out->mask = mask.release();
  out->x = x0;
  out->y = y0;
  out->visible = 1;
  out->opacity = (total * 100 + 128) >> 8;
  out->kind = anyNormal ? TIV_LAYER_NORMAL : TIV_LAYER_MASK_ONLY;
  return count;
}

// Composes the destination rows row(0), row(1), ... row(n - 1) (region
// rows, ascending) one at a time, calling done(row) after each, before the
// next is made. A destination part one row high (stride 0) is cleared
// before each row; whole parts start cleared.
template <class RowOf, class Done>
int ComposeRowsEach(CompositionEntry *entries, int count, int n, RowOf row, Done done) {
  if (!entries || count <= 0) return TIV_ERR_FAIL;
  const CompositionEntry &d = entries[count];
  const size_t imageBytes = static_cast<size_t>(d.width) * d.bytesPerPixel, maskBytes = static_cast<size_t>(d.width);
  auto clear = [&] {
    if (d.imageStride == 0) std::memset(d.imageRows, 0, imageBytes);
    if (d.maskStride == 0) std::memset(d.maskRows, 0, maskBytes);
  };
  bool anyNormal = false;
  for (int j = 0; j < count; ++j) anyNormal |= entries[j].kind != TIV_LAYER_MASK_ONLY;
  // A mask-only result has no pixels of its own; the destination stays black.
  if (!anyNormal) return TIV_OK;

  if (count == 1) {
    // A lone layer is copied as it is, without opacity.
    const CompositionEntry &e = entries[0];
    int begin, end;
    if (!EntrySpan(e, d, begin, end)) {
      for (int k = 0; k < n; ++k) {
        clear();
        done(row(k));
      }
      return TIV_OK;
    }
    const size_t u0 = static_cast<size_t>(int64_t{d.x} + begin - e.x);
    const size_t count1 = static_cast<size_t>(end - begin);
    for (int k = 0; k < n; ++k) {
      const int r = row(k);
      clear();
      const int v = EntryRow(e, int64_t{d.y} + r);
      if (v < 0) {
        done(r);
        continue;
      }
      std::memcpy(d.imageRows + static_cast<size_t>(r) * d.imageStride + static_cast<size_t>(begin) * d.bytesPerPixel,
                  e.imageRows + static_cast<size_t>(v) * e.imageStride + u0 * e.bytesPerPixel, count1 * d.bytesPerPixel);
      std::memcpy(d.maskRows + static_cast<size_t>(r) * d.maskStride + begin,
                  e.maskRows + static_cast<size_t>(v) * e.maskStride + u0, count1);
      done(r);
    }
    return TIV_OK;
  }

  const size_t width = static_cast<size_t>(d.width);
  const size_t blocks = (width + kBlock - 1) / kBlock;
  uint64_t bytes = 0;
  if (!MulSize(width, sizeof(uint32_t) + 4 * sizeof(uint16_t), bytes) || !AddSize(bytes, blocks, bytes)) {
    SetOutOfMemory();
    return TIV_ERR_MEMORY;
  }
  OwnedHandle work(AllocOrFail(MOX_MEM_MOVEABLE, bytes));
  if (!work) return TIV_ERR_MEMORY;
  HandleLock wl(work.get());
  if (!wl) {
    SetOutOfMemory();
    return TIV_ERR_MEMORY;
  }
  auto *g = wl.as<uint32_t>();
  auto *rows16 = reinterpret_cast<uint16_t *>(g + width);
  WorkRows w{rows16, rows16 + width,     rows16 + 2 * width,
             g,      rows16 + 3 * width, reinterpret_cast<uint8_t *>(rows16 + 4 * width)};

  const CoverTables tables(d.alpha);
  for (int k = 0; k < n; ++k) {
    const int r = row(k);
    clear();
    ComposeRow(entries, count, d, r, w, tables);
    done(r);
  }
  return TIV_OK;
}

}  // namespace

int CollectLayers(MOXHANDLE record, CompositionEntry *entries, int x0, int y0, int x1, int y1, ImageLayer *out) {
  return CollectShaped(record, entries, x0, y0, x1, y1, out, true, true);
}

int CollectRowLayers(MOXHANDLE record, CompositionEntry *entries, int x0, int y0, int x1, int y1, ImageLayer *out,
                     RowDestination shape) {
  return CollectShaped(record, entries, x0, y0, x1, y1, out, shape == RowDestination::kImage, false);
}

int ComposeLayers(CompositionEntry *entries, int count) {
  if (!entries || count <= 0) return TIV_ERR_FAIL;
  return ComposeRowsEach(entries, count, entries[count].height, [](int k) { return k; }, [](int) {});
}

// ---- merging and blending -------------------------------------------------------

MOXHANDLE MergeOnColour(const ImageLayer *composed, int x0, int y0, int x1, int y1, TIVCOLORREF colour) {
  if (!composed || composed->kind == TIV_LAYER_MASK_ONLY || x1 <= x0 || y1 <= y0) return 0;
  const int64_t rw = int64_t{x1} - x0, rh = int64_t{y1} - y0;
  if (rw > INT32_MAX || rh > INT32_MAX) return 0;
  LockedDib image, mask;
  if (!image.lock(composed->image) || !mask.lock(composed->mask)) return 0;
  const DibView &iv = image.v, &mv = mask.v;
  if ((iv.bits != 8 && iv.bits != 24) || mv.bits != 8 || mv.width != iv.width || mv.height != iv.height) return 0;
  const int resolution = iv.resolution;

  OwnedHandle result(CreateBlankDib(static_cast<int>(rw), static_cast<int>(rh), iv.bits, resolution, colour));
  if (!result) return 0;
  DibView ov;
  if (!LockDib(result.get(), ov)) {
    SetOutOfMemory();
    return 0;
  }
  // Columns and rows where the composed layer covers the region.
  const int64_t cb = std::max<int64_t>(0, int64_t{composed->x} - x0);
  const int64_t ce = std::min<int64_t>(rw, int64_t{composed->x} + iv.width - x0);
  const int64_t rb = std::max<int64_t>(0, int64_t{composed->y} - y0);
  const int64_t re = std::min<int64_t>(rh, int64_t{composed->y} + iv.height - y0);
  const int channels = iv.bits / 8;
  const uint32_t c[3] = {(colour >> 16) & 255, (colour >> 8) & 255, colour & 255};
  for (int64_t r = rb; r < re; ++r) {
    const size_t v = static_cast<size_t>(int64_t{y0} + r - composed->y);
    const size_t u0 = static_cast<size_t>(int64_t{x0} + cb - composed->x);
    const uint8_t *p = iv.pixels + v * iv.stride + u0 * channels;
    const uint8_t *m = mv.pixels + v * mv.stride + u0;
    uint8_t *o = ov.pixels + static_cast<size_t>(r) * ov.stride + static_cast<size_t>(cb) * channels;
    const size_t n = static_cast<size_t>(ce - cb);
    if (channels == 3)
      MergeRow<3>(p, m, c, o, n);
    else
      MergeRow<1>(p, m, c, o, n);
  }
  MoxMemUnlock(result.get());
  return result.release();
}

MOXHANDLE BlendOverWhite(const ImageLayer *composed) {
  if (!composed || composed->kind == TIV_LAYER_MASK_ONLY) return 0;
  LockedDib image, mask;
  if (!image.lock(composed->image) || !mask.lock(composed->mask)) return 0;
  const DibView &iv = image.v, &mv = mask.v;
  const bool usable = (iv.bits == 8 || iv.bits == 24) && mv.bits == 8 && mv.width == iv.width && mv.height == iv.height;
  if (usable) {
    const uint32_t opacity = static_cast<uint32_t>(std::clamp(composed->opacity, 0, 100));
    const uint32_t P = (opacity * 256) / 100;
    uint32_t A[256];
    for (uint32_t k = 0; k < 256; ++k) A[k] = (k * P) / 255;
    for (int y = 0; y < iv.height; ++y) {
      uint8_t *p = iv.pixels + static_cast<size_t>(y) * iv.stride;
      const uint8_t *m = mv.pixels + static_cast<size_t>(y) * mv.stride;
      if (iv.bits == 8)
        BlendRow<1>(p, m, A, P, iv.width);
      else
        BlendRow<3>(p, m, A, P, iv.width);
    }
  }
  return usable ? composed->image : 0;
}

// ---- flattening ---------------------------------------------------------------

namespace {

// One row of `width` composed pixels merged on the colour in place, the
// pixels MergeOnColour gives.
void MergeRowOnColour(uint8_t *p, const uint8_t *m, const uint32_t *c, int width, int channels) {
  // An opaque pixel keeps its value: skip opaque blocks.
  for (int x0 = 0; x0 < width; x0 += kBlock) {
    const int x1 = std::min(width, x0 + kBlock);
    uint32_t all = 255;
    for (int x = x0; x < x1; ++x) all &= m[x];
    if (all == 255) continue;
    if (channels == 3)
      MergeRowInPlace<3>(p + 3 * static_cast<size_t>(x0), m + x0, c, static_cast<size_t>(x1 - x0));
    else
      MergeRowInPlace<1>(p + x0, m + x0, c, static_cast<size_t>(x1 - x0));
  }
}

// Facts of a record read under its lock.
struct RecordFacts {
  int width = 0, height = 0, bits = 0, resolution = 0, layerCount = 0;
  bool read(MOXHANDLE record) {
    RecordLock rl(record);
    if (!rl.r) return false;
    width = rl.r->width;
    height = rl.r->height;
    bits = LayeredOutputBits(rl.r->bitCount);
    resolution = rl.r->xPelsPerMeter;
    layerCount = rl.r->layerCount;
    return true;
  }
};

// The collected layers of a whole canvas composed row by row on a colour;
// each composed row is merged in place, then handed to rowDone(r, image row,
// its colour table). The destination image is whole or one row (shape).
template <class RowOf, class RowDone>
bool ComposeOnColour(MOXHANDLE record, const RecordFacts &f, TIVCOLORREF colour, RowDestination shape, int rows,
                     RowOf rowOf, RowDone rowDone, MOXHANDLE *image) {
  *image = 0;
  const uint32_t c[3] = {(colour >> 16) & 255, (colour >> 8) & 255, colour & 255};
  CompositionEntry entries[kMaxCompositionEntries];
  ImageLayer composed;
  const int count =
      f.layerCount == 0 ? 0 : CollectRowLayers(record, entries, 0, 0, f.width, f.height, &composed, shape);
  if (count < 0) return false;
  if (count == 0) {
    // Nothing to compose: the colour everywhere.
    *image = CreateBlankDib(f.width, shape == RowDestination::kImage ? f.height : 1, f.bits, f.resolution, colour);
    if (!*image) return false;
    HandleLock lk(*image);
    if (!lk) return false;
    const uint32_t stride = shape == RowDestination::kImage ? DibRowSizeUnchecked(f.width, f.bits) : 0;
    for (int k = 0; k < rows; ++k) {
      const int r = rowOf(k);
      rowDone(r, DibPixels(lk.get()) + static_cast<size_t>(r) * stride, DibColors(lk.get()));
    }
    return true;
  }
  bool ok = composed.kind != TIV_LAYER_MASK_ONLY;  // no pixels to merge
  if (ok) {
    const CompositionEntry &d = entries[count];
    ok = ComposeRowsEach(entries, count, rows, rowOf, [&](int r) {
           uint8_t *p = d.imageRows + static_cast<size_t>(r) * d.imageStride;
           MergeRowOnColour(p, d.maskRows, c, d.width, d.bytesPerPixel);
           rowDone(r, p, nullptr);
         }) == TIV_OK;
  }
  ReleaseCollectedLayers(entries, count);
  MoxMemFree(composed.mask);
  if (ok)
    *image = composed.image;
  else
    MoxMemFree(composed.image);
  return ok;
}

}  // namespace

MOXHANDLE FlattenOnColour(MOXHANDLE record, TIVCOLORREF colour) {
  RecordFacts f;
  if (!f.read(record) || !f.bits || f.width < 1 || f.height < 1) return 0;
  MOXHANDLE image = 0;
  if (!ComposeOnColour(
          record, f, colour, RowDestination::kImage, f.height, [](int k) { return k; },
          [](int, uint8_t *, const TivRgbQuad *) {}, &image)) {
    if (image) MoxMemFree(image);
    return 0;
  }
  return image;
}

MOXHANDLE FlattenOnColourToBox(MOXHANDLE record, TIVCOLORREF colour, int boxWidth, int boxHeight) {
  RecordFacts f;
  if (!f.read(record) || !f.bits || f.width < 1 || f.height < 1) return 0;
  int rw = 0, rh = 0;
  FitToBox(f.width, f.height, boxWidth, boxHeight, &rw, &rh);
  OwnedHandle box(NewBoxImage(rw, rh, f.resolution, f.resolution));
  if (!box) return 0;
  HandleLock bl(box.get());
  if (!bl) {
    SetOutOfMemory();
    return 0;
  }
  uint8_t *boxPixels = DibPixels(bl.get());
  const uint64_t boxRow = DibRowSizeUnchecked(rw, 24);
  // The table of an 8-bit canvas is the blank image's (a grey ramp); read
  // once from a one-pixel blank.
  TivRgbQuad table[256] = {};
  uint32_t usable = 0;
  if (f.bits == 8) {
    OwnedHandle blank(CreateBlankDib(1, 1, 8, f.resolution, 0));
    if (!blank) return 0;
    HandleLock lk(blank.get());
    if (!lk) {
      SetOutOfMemory();
      return 0;
    }
    const uint32_t entries = lk.header()->biClrUsed;
    usable = entries < 256 ? entries : 256;
    std::memcpy(table, DibColors(lk.get()), 4 * usable);
  }
  int y = 0;  // thumbnail row being filled
  MOXHANDLE row = 0;
  const bool ok = ComposeOnColour(
      record, f, colour, RowDestination::kRow, rh, [&](int k) { return static_cast<int>(BoxSourceRow(k, f.height, rh)); },
      [&](int, uint8_t *p, const TivRgbQuad *) {
        SampleBoxRow(p, f.bits, table, usable, f.width, boxPixels + boxRow * static_cast<uint64_t>(y), rw);
        ++y;
      },
      &row);
  if (row) MoxMemFree(row);
  if (!ok) return 0;
  bl.reset();
  return box.release();
}

int RenderLayerRegion(MOXHANDLE record, int width, int height, int left, int top, MOXHANDLE *out) {
  if (!out) return TIV_ERR_FAIL;
  *out = 0;
  int canvasHeight, bits, resolution;
  {
    RecordLock rl(record);
    if (!rl.r) return TIV_ERR_FAIL;
    canvasHeight = rl.r->height;
    bits = LayeredOutputBits(rl.r->bitCount);
    resolution = rl.r->xPelsPerMeter;
  }
  const int64_t x0 = left, x1 = int64_t{left} + width;
  const int64_t y0 = int64_t{canvasHeight} - top - height, y1 = int64_t{canvasHeight} - top;
  if (width < 1 || height < 1 || x0 < INT32_MIN || x1 > INT32_MAX || y0 < INT32_MIN || y1 > INT32_MAX)
    return TIV_ERR_FAIL;
  CompositionEntry entries[kMaxCompositionEntries];
  ImageLayer composed;
  // The image whole, the mask one row: each row is blended over white as
  // soon as it is composed.
  const int count = CollectRowLayers(record, entries, static_cast<int>(x0), static_cast<int>(y0),
                                     static_cast<int>(x1), static_cast<int>(y1), &composed, RowDestination::kImage);
  if (count < 0) return TIV_ERR_FAIL;
  if (count == 0) {
    *out = CreateBlankDib(width, height, bits, resolution, 0x00FFFFFF);
    return *out ? TIV_OK : TIV_ERR_MISSING;
  }
  // A mask-only result has no image to blend.
  bool ok = composed.kind != TIV_LAYER_MASK_ONLY;
  if (ok) {
    const CompositionEntry &d = entries[count];
    const uint32_t opacity = static_cast<uint32_t>(std::clamp(composed.opacity, 0, 100));
    const uint32_t P = (opacity * 256) / 100;
    uint32_t A[256];
    for (uint32_t k = 0; k < 256; ++k) A[k] = (k * P) / 255;
    ok = ComposeRowsEach(entries, count, d.height, [](int k) { return k; }, [&](int r) {
           uint8_t *p = d.imageRows + static_cast<size_t>(r) * d.imageStride;
           if (d.bytesPerPixel == 1)
             BlendRow<1>(p, d.maskRows, A, P, d.width);
           else
             BlendRow<3>(p, d.maskRows, A, P, d.width);
         }) == TIV_OK;
  }
  ReleaseCollectedLayers(entries, count);
  MoxMemFree(composed.mask);
  if (!ok) {
    MoxMemFree(composed.image);
    return TIV_ERR_MISSING;
  }
  *out = composed.image;
  return TIV_OK;
}

MOXHANDLE FlattenLayeredImage(MOXHANDLE record) {
  int width, height;
  {
    RecordLock rl(record);
    if (!rl.r) return 0;
    width = rl.r->width;
    height = rl.r->height;
  }
  MOXHANDLE image = 0;
  return RenderLayerRegion(record, width, height, 0, 0, &image) == TIV_OK ? image : 0;
}

}  // namespace tiv

namespace tiv_test {
bool AllowAvx2Compositing(bool allowed) {
  return tiv::g_avx2Allowed.exchange(allowed);
}
bool Avx2CompositingAvailable() {
#if TIV_AVX2_PATH
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
}  // namespace tiv_test
