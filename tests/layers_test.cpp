// The layered image record: building, destroying and compositing. Expected
// pixel values below are worked out by hand from the compositing rules.
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/internal.h"
#include "layers/layered.h"
#include "pixel/scale.h"
#include "platform/modules.h"
#include "support/testing.h"

namespace {

using tiv::BuildLayeredImage;
using tiv::DestroyLayeredImage;
using tiv::FlattenLayeredImage;
using tiv::FlattenOnColour;

constexpr uint32_t kWhite = 0x00FFFFFF;

std::vector<uint32_t> GreyRamp() {
  std::vector<uint32_t> p(256);
  for (uint32_t i = 0; i < 256; ++i) p[i] = i * 0x010101u;
  return p;
}

// w x h image from values listed top row first: grey levels (8 bits) or
// 0x00RRGGBB (24 bits).
MOXHANDLE Image(int w, int h, int bits, std::vector<uint32_t> v) {
  if (v.size() == 1) v.assign(static_cast<size_t>(w) * h, v[0]);
  return tt::MakeDib(w, h, bits, bits == 8 ? GreyRamp() : std::vector<uint32_t>{},
                     [=](int x, int y) { return v[static_cast<size_t>(y) * w + x]; });
}

struct Layer {
  int w, h;
  std::vector<uint32_t> pixels;  // one value fills the layer
  std::vector<uint32_t> mask = {255};
  int x = 0, y = 0, opacity = 100, kind = TIV_LAYER_NORMAL, visible = 1;
};

MOXHANDLE NewRecord(int w, int h, int bits) {
  MOXHANDLE r = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(LayeredImage));
  auto *p = static_cast<LayeredImage *>(MoxMemLock(r));
  p->width = w;
  p->height = h;
  p->bitCount = static_cast<uint32_t>(bits);
  p->xPelsPerMeter = p->yPelsPerMeter = 3780;
  MoxMemUnlock(r);
  return r;
}

// Layers top first; layer images take the record's output depth.
MOXHANDLE MakeRecord(int w, int h, int bits, const std::vector<Layer> &layers, int floatAnchor = 0) {
  MOXHANDLE r = NewRecord(w, h, bits);
  auto *p = static_cast<LayeredImage *>(MoxMemLock(r));
  const int depth = tiv::LayeredOutputBits(static_cast<uint32_t>(bits));
  for (const Layer &l : layers) {
    ImageLayer &s = p->layers[p->layerCount++];
    s.image = Image(l.w, l.h, depth, l.pixels);
    s.mask = Image(l.w, l.h, 8, l.mask);
    s.x = l.x;
    s.y = l.y;
    s.opacity = l.opacity;
    s.kind = l.kind;
    s.visible = static_cast<uint32_t>(l.visible);
  }
  p->floatAnchor = floatAnchor;
  MoxMemUnlock(r);
  return r;
}

// Pixels of a DIB, top row first (0x00RRGGBB for 24 bits, levels for 8).
std::vector<uint32_t> Pixels(MOXHANDLE dib) {
  std::vector<uint32_t> out;
  tt::DibInfo info = tt::GetInfo(dib);
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) out.push_back(tt::DibPixel(dib, x, y));
  return out;
}

// Pixels of a result, which is then freed; {} for no result.
std::vector<uint32_t> Take(MOXHANDLE dib) {
  if (!dib) return {};
  std::vector<uint32_t> p = Pixels(dib);
  MoxMemFree(dib);
  return p;
}

using V = std::vector<uint32_t>;

struct StackCase {
  const char *name;
  int w, h, bits;
  std::vector<Layer> layers;
  int floatAnchor;
  V onBlack;  // FlattenOnColour(0)
  V onWhite;  // FlattenOnColour(white)
  V flat;     // FlattenLayeredImage
};

void PrintTo(const StackCase &c, std::ostream *os) { *os << c.name; }

// Grey values in 24-bit records are written g * 0x010101.
constexpr uint32_t G(uint32_t g) { return g * 0x010101u; }
const int kMaskOnly = TIV_LAYER_MASK_ONLY, kFloating = TIV_LAYER_FLOATING;

std::vector<StackCase> StackCases() {
  std::vector<StackCase> c;
  // One layer: copied as it is by FlattenOnColour; FlattenLayeredImage
  // blends it over white at T = 128, opacity 50, a = 128:
  // (128*255 + 200*128 + 128) >> 8 = 228.
  c.push_back(
      {"single layer at opacity 50", 1, 1, 24, {{1, 1, {G(200)}, {255}, 0, 0, 50}}, 0, {G(200)}, {G(200)}, {G(228)}});
  // Two opacity-50 layers: alpha 128 each, T = 192, S = 128 p1 + 64 p2,
  // cover 192, inv 341, M = (192 * 341) >> 8 = 255; channel = (341 S + 32768) >> 16.
  // Red 200 over 100 -> 167, green 100 over 50 -> 83, blue 0 over 200 -> 67.
  // Over white at opacity 75 (P = 192): 189, 126, 114.
  c.push_back({"two layers at opacity 50",
               1,
               1,
               24,
               {{1, 1, {0xC86400}, {255}, 0, 0, 50}, {1, 1, {0x6432C8}, {255}, 0, 0, 50}},
               0,
               {0xA75343},
               {0xA75343},
               {0xBD7E72}});
  // Black at mask 128 over an opaque 200: w = (129*256)>>8 = 129, cover 129;
  // then t = 127*256 = 32512, S = (200*32512+128)>>8 = 25400, cover 256:
  // (25400+128)>>8 = 99.
  c.push_back({"partial mask", 1, 1, 8, {{1, 1, {0}, {128}}, {1, 1, {200}}}, 0, {99}, {99}, {99}});
  // A mask-only layer {0, 128, 255} over a layer of 100: T = 256.
  // q = 0 hides it; q = 128: g = 128, w = 129, S = 12900, cover 129,
  // channel (508*12900+32768)>>16 = 100, mask 129; q = 255: 100, mask 255.
  // On white: (126*255 + 100*129)/255 = 176; over white A[129] = 129: 177.
  c.push_back({"mask-only layer",
               3,
               1,
               8,
               {{3, 1, {0, 128, 255}, {255}, 0, 0, 100, kMaskOnly}, {3, 1, {100}}},
               0,
               {0, 50, 100},
               {255, 176, 100},
               {255, 177, 100}});
  // Two consecutive mask-only layers: g = 255 -> 128 (mask 129, as above);
  // g = 128 -> (129*128)>>8 = 64: w = 65, S = 6500, cover 65, mask 65, channel 100.
  // On black: 12900/255 = 50 and 6500/255 = 25.
  c.push_back({"two mask-only layers",
               2,
               1,
               8,
               {{2, 1, {255, 128}, {255}, 0, 0, 100, kMaskOnly},
                {2, 1, {128, 128}, {255}, 0, 0, 100, kMaskOnly},
                {2, 1, {100}}},
               0,
               {50, 25},
               {(126 * 255 + 12900) / 255, (190 * 255 + 6500) / 255},
               {(127 * 255 + 12900 + 128) >> 8, (191 * 255 + 6500 + 128) >> 8}});
  // A mask-only layer at opacity 50 counts in T: T = 128 + 64 = 192 with the
  // layer at 50; w = 128, S = 12800, cover 128, M = (128*341)>>8 = 170,
  // channel 100; on black 17000/255 = 66; over white (P 192, A[170] = 128): 178.
  c.push_back({"mask-only opacity in the total",
               1,
               1,
               8,
               {{1, 1, {255}, {255}, 0, 0, 50, kMaskOnly}, {1, 1, {100}, {255}, 0, 0, 50}},
               0,
               {66},
               {(85 * 255 + 17000) / 255},
               {178}});
  // Coverage above the total opacity: alpha 128 then 3 give cover 130 while
  // T = 128 + 1 = 129, so M = (130 * 508) >> 8 = 257: S = 32640 + 383,
  // straight (504*33023 + 32768) >> 16 = 254, scaled (254*257 + 128) >> 8 = 255, mask 255.
  c.push_back({"normalised mask above 255",
               1,
               1,
               8,
               {{1, 1, {255}, {255}, 0, 0, 50}, {1, 1, {255}, {255}, 0, 0, 1}},
               0,
               {255},
               {255},
               {255}});
  // Faint layers that add to the sums but not to the coverage: cover 129,
  // then three times t = 127*1 adding 127 each, then the rest: S = 65280 + 381
  // at full coverage, 255 (wide enough for the vector path).
  c.push_back({"sums past 16 bits",
               20,
               1,
               24,
               {{20, 1, {kWhite}, {128}},
                {20, 1, {kWhite}, {1}, 0, 0, 50},
                {20, 1, {kWhite}, {1}, 0, 0, 50},
                {20, 1, {kWhite}, {1}, 0, 0, 50},
                {20, 1, {kWhite}}},
               0,
               V(20, kWhite),
               V(20, kWhite),
               V(20, kWhite)});
  // A mask-only layer outside the canvas removes the layer below it.
  c.push_back({"mask-only outside drops its layer",
               1,
               1,
               8,
               {{1, 1, {255}, {255}, 5, 0, 100, kMaskOnly}, {1, 1, {100}}, {1, 1, {30}}},
               0,
               {30},
               {30},
               {30}});
  // Mask-only layers below the last normal layer change nothing.
  c.push_back({"mask-only below the last layer",
               1,
               1,
               8,
               {{1, 1, {100}}, {1, 1, {0}, {255}, 0, 0, 100, kMaskOnly}},
               0,
               {100},
               {100},
               {100}});
  // A normal layer outside the canvas does not cut the mask-only layer
  // below it from its own layer: the 100 layer is hidden, 30 shows.
  c.push_back({"layer outside above a mask-only group",
               1,
               1,
               8,
               {{1, 1, {222}, {255}, -4, 0}, {1, 1, {0}, {255}, 0, 0, 100, kMaskOnly}, {1, 1, {100}}, {1, 1, {30}}},
               0,
               {30},
               {30},
               {30}});
  // Same after a dropped group: Mout drops 77; M2 (q 0) still hides 100.
  c.push_back({"group after a dropped group",
               1,
               1,
               8,
               {{1, 1, {255}, {255}, 0, 9, 100, kMaskOnly},
                {1, 1, {77}},
                {1, 1, {0}, {255}, 0, 0, 100, kMaskOnly},
                {1, 1, {100}},
                {1, 1, {30}}},
               0,
               {30},
               {30},
               {30}});
  // Invisible and opacity-0 layers are skipped.
  c.push_back({"invisible layers",
               1,
               1,
               8,
               {{1, 1, {100}, {255}, 0, 0, 100, 0, 0}, {1, 1, {90}, {255}, 0, 0, 0}, {1, 1, {30}}},
               0,
               {30},
               {30},
               {30}});
  c.push_back({"all layers invisible",
               2,
               1,
               24,
               {{2, 1, {G(100)}, {255}, 0, 0, 100, 0, 0}},
               0,
               {0, 0},
               {kWhite, kWhite},
               {kWhite, kWhite}});
  // A floating layer (hidden, slot 0) drawn above its anchor: A covers only
  // column 0. Anchor B (slot 2): A, F, B -> 100, 50.
  const std::vector<Layer> floatStack = {{2, 1, {50}, {255}, 0, 0, 100, kFloating, 0}, {1, 1, {100}}, {2, 1, {200}}};
  c.push_back({"floating above slot 2", 2, 1, 8, floatStack, 2, {100, 50}, {100, 50}, {100, 50}});
  c.push_back({"floating above slot 1", 2, 1, 8, floatStack, 1, {50, 50}, {50, 50}, {50, 50}});
  c.push_back({"floating without anchor", 2, 1, 8, floatStack, 7, {100, 200}, {100, 200}, {100, 200}});
  // Only the topmost floating layer counts.
  c.push_back({"second floating layer ignored",
               1,
               1,
               8,
               {{1, 1, {50}, {255}, 0, 0, 100, kFloating}, {1, 1, {60}, {255}, 0, 0, 100, kFloating}, {1, 1, {200}}},
               2,
               {50},
               {50},
               {50}});
  // The floating layer goes in front of its anchor's mask-only layers.
  c.push_back({"floating above a masked anchor",
               1,
               1,
               8,
               {{1, 1, {50}, {128}, 0, 0, 100, kFloating}, {1, 1, {0}, {255}, 0, 0, 100, kMaskOnly}, {1, 1, {100}}},
               2,
               {25},
               {(126 * 255 + 50 * 129) / 255},
               {(127 * 255 + 50 * 129 + 128) >> 8}});
  // Clipping: a 2x2 layer at (-1, -1) shows only its top-right pixel, at the
  // canvas's bottom-left; a layer at x = 3 and one ending at x = 0 are outside.
  c.push_back({"clipping single layer",
               3,
               2,
               24,
               {{2, 2, {G(1), G(2), G(3), G(4)}, {255}, -1, -1}},
               0,
               {0, 0, 0, G(2), 0, 0},
               {kWhite, kWhite, kWhite, G(2), kWhite, kWhite},
               {kWhite, kWhite, kWhite, G(2), kWhite, kWhite}});
  c.push_back({"clipping over a background",
               3,
               2,
               24,
               {{2, 2, {G(9)}, {255}, 3, 0},
                {2, 2, {G(8)}, {255}, -2, 0},
                {2, 2, {G(1), G(2), G(3), G(4)}, {255}, -1, -1},
                {3, 2, {G(7)}}},
               0,
               {G(7), G(7), G(7), G(2), G(7), G(7)},
               {G(7), G(7), G(7), G(2), G(7), G(7)},
               {G(7), G(7), G(7), G(2), G(7), G(7)}});
  return c;
}

class LayersStackTest : public tt::LeakCheckedTest, public ::testing::WithParamInterface<StackCase> {};

// Runs body with the compositor's AVX2 loops and again with its plain ones
// (twice plain where the processor has no AVX2).
template <class Body>
void OnBothPaths(Body body) {
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? (tiv_test::Avx2CompositingAvailable() ? "AVX2 loops" : "plain loops (no AVX2 here)")
                      : "plain loops");
    const bool was = tiv_test::AllowAvx2Compositing(avx2);
    body();
    tiv_test::AllowAvx2Compositing(was);
  }
}

TEST_P(LayersStackTest, FlattensAsWorkedOut) {
  const StackCase &k = GetParam();
  MOXHANDLE rec = MakeRecord(k.w, k.h, k.bits, k.layers, k.floatAnchor);
  OnBothPaths([&] {
    EXPECT_EQ(Take(FlattenOnColour(rec, 0)), k.onBlack) << "on black";
    EXPECT_EQ(Take(FlattenOnColour(rec, kWhite)), k.onWhite) << "on white";
    EXPECT_EQ(Take(FlattenLayeredImage(rec)), k.flat) << "over white with the total opacity";
  });
  EXPECT_EQ(DestroyLayeredImage(rec), 0);
}

INSTANTIATE_TEST_SUITE_P(Layers, LayersStackTest, ::testing::ValuesIn(StackCases()),
                         [](const ::testing::TestParamInfo<StackCase> &i) {
                           std::string n;
                           for (const char *p = i.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                           return n;
                         });

using LayersTest = tt::LeakCheckedTest;

TEST_F(LayersTest, OnlyMaskOnlyLayersGiveNoImage) {
  MOXHANDLE rec = MakeRecord(1, 1, 8, {{1, 1, {255}, {255}, 0, 0, 100, kMaskOnly}});
  EXPECT_EQ(FlattenOnColour(rec, kWhite), 0u);
  EXPECT_EQ(FlattenLayeredImage(rec), 0u);
  MOXHANDLE out = 1;
  EXPECT_EQ(tiv::RenderLayerRegion(rec, 1, 1, 0, 0, &out), -2);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(DestroyLayeredImage(rec), 0);
}

TEST_F(LayersTest, EmptyRecordIsBlank) {
  MOXHANDLE rec = NewRecord(2, 1, 24);
  EXPECT_EQ(Take(FlattenOnColour(rec, 0x00336699)), (V{0x00996633, 0x00996633}));
  EXPECT_EQ(Take(FlattenLayeredImage(rec)), (V{kWhite, kWhite}));
  EXPECT_EQ(DestroyLayeredImage(rec), 0);
}

// Strips of a canvas come from the layer rows that lie on them, with one
// layer as with several (the JPEG writer renders in strips).
TEST_F(LayersTest, RegionStripsTakeTheirOwnRows) {
  const V rows = {G(10), G(11), G(20), G(21), G(30), G(31), G(40), G(41)};  // 2 x 4, top first
  for (int layers = 1; layers <= 2; ++layers) {
    std::vector<Layer> stack = {{2, 4, rows}};
    if (layers == 2) stack.push_back({2, 4, {G(5)}});
    MOXHANDLE rec = MakeRecord(2, 4, 24, stack);
    for (int top = 0; top < 4; ++top) {
      MOXHANDLE strip = 0;
      ASSERT_EQ(tiv::RenderLayerRegion(rec, 2, 1, 0, top, &strip), 0);
      EXPECT_EQ(Take(strip), (V{rows[2 * top], rows[2 * top + 1]})) << layers << " layers, strip " << top;
    }
    // A view partly off the canvas is white there.
    MOXHANDLE view = 0;
    ASSERT_EQ(tiv::RenderLayerRegion(rec, 2, 2, 1, 3, &view), 0);
    EXPECT_EQ(Take(view), (V{G(41), kWhite, kWhite, kWhite}));
    EXPECT_EQ(DestroyLayeredImage(rec), 0);
  }
}

// The composed mask is what FlattenOnColour merges: 255 keeps the pixel,
// 0 takes the background, on any background.
TEST_F(LayersTest, MergeKeepsOpaquePixelsAndBackground) {
  for (uint32_t colour : {0u, kWhite, 0x00102030u}) {
    MOXHANDLE rec = MakeRecord(2, 1, 24, {{1, 1, {kWhite}}, {1, 1, {G(3)}, {0}, 1, 0}});
    const uint32_t bg = ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
    EXPECT_EQ(Take(FlattenOnColour(rec, colour)), (V{kWhite, bg})) << std::hex << colour;
    EXPECT_EQ(DestroyLayeredImage(rec), 0);
  }
}

// MergeOnColour over a region wider than the composed layer: the colour
// outside it, the merge (here opaque and transparent pixels) inside.
TEST_F(LayersTest, MergeOnColourPlacesTheComposedLayer) {
  MOXHANDLE rec = MakeRecord(2, 1, 24, {{2, 1, {G(40), G(90)}, {255, 0}}, {1, 1, {G(7)}, {255}, 5, 0}});
  tiv::CompositionEntry entries[tiv::kMaxCompositionEntries];
  ImageLayer composed;
  ASSERT_EQ(tiv::CollectLayers(rec, entries, 0, 0, 2, 1, &composed), 1);  // the second layer lies outside
  ASSERT_EQ(tiv::ComposeLayers(entries, 1), 0);
  tiv::ReleaseCollectedLayers(entries, 1);
  EXPECT_EQ(Take(tiv::MergeOnColour(&composed, -1, 0, 3, 1, 0x00332211)), (V{0x112233, G(40), 0x112233, 0x112233}));
  composed.kind = TIV_LAYER_MASK_ONLY;
  EXPECT_EQ(tiv::MergeOnColour(&composed, 0, 0, 2, 1, 0), 0u);
  MoxMemFree(composed.image);
  MoxMemFree(composed.mask);
  EXPECT_EQ(DestroyLayeredImage(rec), 0);
}

// The thumbnail composes only the rows the box takes: the same header and
// pixels as reducing the whole flattened canvas, for stacks of both depths,
// layers off the canvas, one lone layer, an empty record and every kind of
// box (smaller, larger, degenerate).
TEST_F(LayersTest, BoxFlatteningIsTheReducedFlattening) {
  std::mt19937 rng(11);
  auto noise = [&](int n) {
    V v;
    for (int i = 0; i < n; ++i) v.push_back(rng() & 0xFFFFFF);
    return v;
  };
  auto grey = [&](int n) {
    V v;
    for (int i = 0; i < n; ++i) v.push_back(rng() & 0xFF);
    return v;
  };
  struct Case {
    const char *name;
    int w, h, bits;
    std::vector<Layer> layers;
  } cases[] = {
      {"three layers", 37, 23, 24,
       {{20, 15, noise(300), grey(300), 3, 4, 60}, {37, 23, noise(851), grey(851), 0, 0, 100},
        {10, 30, noise(300), {255}, 30, -5, 40}}},
      {"grey stack with a mask-only layer", 41, 19, 8,
       {{41, 19, grey(779), grey(779), 0, 0, 70, kMaskOnly}, {30, 19, grey(570), grey(570), 5, 0, 90},
        {41, 19, grey(779)}}},
      {"lone layer partly off", 29, 31, 24, {{25, 20, noise(500), grey(500), -6, 15, 100}}},
      {"empty", 33, 17, 24, {}},
  };
  const int boxes[][2] = {{5, 4}, {16, 16}, {1, 1}, {100, 100}, {0, 0}, {-3, 8}, {37, 2}};
  for (const Case &c : cases) {
    MOXHANDLE rec = c.layers.empty() ? NewRecord(c.w, c.h, c.bits) : MakeRecord(c.w, c.h, c.bits, c.layers);
    MOXHANDLE flat = FlattenOnColour(rec, kWhite);
    ASSERT_NE(flat, 0u) << c.name;
    for (const auto &box : boxes) {
      SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(box[0]) + "x" + std::to_string(box[1]));
      MOXHANDLE want = tiv::ScaleToBox(flat, box[0], box[1]);
      MOXHANDLE got = tiv::FlattenOnColourToBox(rec, kWhite, box[0], box[1]);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(MoxMemSize(got), MoxMemSize(want));
      EXPECT_EQ(0, std::memcmp(MoxMemLock(got), MoxMemLock(want), 40));
      MoxMemUnlock(got);
      MoxMemUnlock(want);
      EXPECT_EQ(Take(got), Take(want));
    }
    MoxMemFree(flat);
    EXPECT_EQ(DestroyLayeredImage(rec), 0);
  }
}

// ---- a per-pixel transcription of the compositing rules, for wide stacks --

struct RefLayer {
  int x, y, w, h, alpha, kind, group;  // group: own mask-only entries before it
  std::vector<uint8_t> px[3], mask;    // bottom-up, w*h; px[0] is the grey or blue channel
};

// Result of composing over region (0, 0, W, H): straight value and mask.
void ReferenceCompose(const std::vector<RefLayer> &e, int T, int W, int H, int k, std::vector<uint8_t> &out,
                      std::vector<uint8_t> &outMask) {
  out.assign(static_cast<size_t>(W) * H, 0);
  outMask.assign(out.size(), 0);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      int cover = 0, S = 0;
      for (size_t i = 0; i < e.size() && cover < 256; ++i) {
        const RefLayer &l = e[i];
        if (l.kind == kMaskOnly) continue;
        int u = c - l.x, v = r - l.y;
        if (u < 0 || v < 0 || u >= l.w || v >= l.h) continue;
        int m = l.mask[v * l.w + u];
        if (m == 0) continue;
        int g = 255;
        bool skip = false;
        for (size_t j = i - l.group; j < i && !skip; ++j) {
          const RefLayer &f = e[j];
          int uf = c - f.x, vf = r - f.y;
          if (uf < 0 || vf < 0 || uf >= f.w || vf >= f.h) {
            skip = true;
            break;
          }
          int q = f.px[0][vf * f.w + uf];
          if (q == 0) skip = true;
          g = ((g + 1) * q) >> 8;
          if (g == 0) skip = true;
        }
        if (skip || l.alpha == 0) continue;
        int w = l.group ? ((m + 1) * (g + 1) * l.alpha) >> 16 : ((m + 1) * l.alpha) >> 8;
        int t = (256 - cover) * w;
        S += (l.px[k][v * l.w + u] * t + 128) >> 8;
        cover += (t + 128) >> 8;
      }
      size_t o = static_cast<size_t>(r) * W + c;
      if (cover == 256) {
        out[o] = static_cast<uint8_t>(std::min(255, (S + 128) >> 8));
        outMask[o] = 255;
      } else if (cover > 0) {
        int inv = 65536 / cover, M = (cover * (65536 / T)) >> 8;
        int ch = std::min(255, (inv * S + 32768) >> 16);
        if (M <= 255) {
          out[o] = static_cast<uint8_t>(ch);
          outMask[o] = static_cast<uint8_t>(M);
        } else {
          out[o] = static_cast<uint8_t>(std::min(255, (ch * M + 128) >> 8));
          outMask[o] = 255;
        }
      }
    }
}

// Random stacks wider than the coverage blocks, with partial masks, groups
// and offsets, against the per-pixel rules, on the AVX2 and the plain loops.
void CheckWideStacks() {
  std::mt19937 rng(7);
  const int W = 150, H = 3;
  int compared = 0;
  for (int round = 0; round < 80; ++round) {
    const int bits = round % 2 ? 24 : 8;
    const int channels = bits / 8;
    const int n = 2 + static_cast<int>(rng() % 6);
    std::vector<RefLayer> ref;
    MOXHANDLE rec = NewRecord(W, H, bits);
    auto *p = static_cast<LayeredImage *>(MoxMemLock(rec));
    int pending = 0, T = 0;
    for (int i = 0; i < n; ++i) {
      RefLayer l;
      l.kind = (i < n - 1 && rng() % 3 == 0) ? kMaskOnly : 0;
      l.w = 20 + static_cast<int>(rng() % 150);
      l.h = 1 + static_cast<int>(rng() % 4);
      l.x = static_cast<int>(rng() % 100) - 30;
      l.y = static_cast<int>(rng() % 3) - 1;
      const int opacity = rng() % 4 == 0 ? 100 : 1 + static_cast<int>(rng() % 100);
      l.alpha = (opacity * 256 + 50) / 100;
      T += ((256 - T) * opacity + 50) / 100;
      const bool opaqueMask = rng() % 3 == 0;
      for (int k = 0; k < l.w * l.h; ++k) {
        for (int c = 0; c < channels; ++c) l.px[c].push_back(static_cast<uint8_t>(rng()));
        l.mask.push_back(opaqueMask ? 255 : static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng()));
      }
      l.group = l.kind == kMaskOnly ? 0 : pending;
      pending = l.kind == kMaskOnly ? pending + 1 : 0;
      ImageLayer &s = p->layers[p->layerCount++];
      auto at = [&](const std::vector<uint8_t> &v) {
        return [&v, w = l.w, h = l.h](int x, int y) { return uint32_t{v[static_cast<size_t>(h - 1 - y) * w + x]}; };
      };
      if (bits == 8) {
        s.image = tt::MakeDib(l.w, l.h, 8, GreyRamp(), at(l.px[0]));
      } else {
        auto b = at(l.px[0]), g = at(l.px[1]), r = at(l.px[2]);
        s.image = tt::MakeDib(l.w, l.h, 24, {}, [&](int x, int y) { return b(x, y) | g(x, y) << 8 | r(x, y) << 16; });
      }
      s.mask = tt::MakeDib(l.w, l.h, 8, GreyRamp(), at(l.mask));
      s.x = l.x;
      s.y = l.y;
      s.opacity = opacity;
      s.kind = l.kind;
      s.visible = 1;
      ref.push_back(l);
    }
    MoxMemUnlock(rec);
    // Every layer here meets the canvas, so the list is the stack itself.
    bool allMeet = true;
    for (const RefLayer &l : ref) allMeet &= l.x < W && l.y < H && l.x + l.w > 0 && l.y + l.h > 0;
    if (!allMeet || ref.size() < 2) {
      DestroyLayeredImage(rec);
      continue;
    }
    ++compared;
    std::vector<uint8_t> want[3], wantMask;
    for (int k = 0; k < channels; ++k) ReferenceCompose(ref, T, W, H, k, want[k], wantMask);

    tiv::CompositionEntry entries[tiv::kMaxCompositionEntries];
    ImageLayer composed;
    ASSERT_EQ(tiv::CollectLayers(rec, entries, 0, 0, W, H, &composed), n);
    EXPECT_EQ(composed.opacity, (T * 100 + 128) >> 8);
    ASSERT_EQ(tiv::ComposeLayers(entries, n), 0);
    tiv::ReleaseCollectedLayers(entries, n);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const size_t o = static_cast<size_t>(H - 1 - y) * W + x;
        uint32_t expected = 0;
        for (int k = 0; k < channels; ++k) expected |= uint32_t{want[k][o]} << (8 * k);
        ASSERT_EQ(tt::DibPixel(composed.image, x, y), expected) << "round " << round << " at " << x << "," << y;
        ASSERT_EQ(tt::DibPixel(composed.mask, x, y), wantMask[o]) << "round " << round << " at " << x << "," << y;
      }
    MoxMemFree(composed.image);
    MoxMemFree(composed.mask);
    EXPECT_EQ(DestroyLayeredImage(rec), 0);
  }
  EXPECT_GE(compared, 40) << "too few stacks met the canvas";
}

TEST_F(LayersTest, WideStacksMatchThePerPixelRules) { OnBothPaths([] { CheckWideStacks(); }); }

// ---- building from a DIB ------------------------------------------------------

// A packed DIB of 16-bit samples: 48 bits (B, G, R words) or 16-bit grey.
MOXHANDLE Dib16(int w, int h, int bits, uint32_t clrUsed, const std::vector<uint16_t> &samples) {
  const uint32_t row = tiv::DibRowSizeUnchecked(w, bits);
  MOXHANDLE d = tt::BlankDib(w, h, bits, clrUsed);
  auto *p = static_cast<uint8_t *>(MoxMemLock(d));
  uint8_t *px = p + 40 + 4 * clrUsed;
  const int perPixel = bits / 16;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * perPixel; ++i) tiv::PutLe16(px + y * row + 2 * i, samples[y * w * perPixel + i]);
  MoxMemUnlock(d);
  return d;
}

std::string ExpectedLayerName() {
  char buf[256] = "";
  int n = 0;
  if (uint32_t m = win::LoadLibraryA("Res_Dll.dll")) {
    n = win::LoadStringA(m, 9073, buf, 256);
    win::FreeLibrary(m);
  }
  return (n > 0 ? std::string(buf) : std::string("Layer-")) + "0";
}

TEST_F(LayersTest, BuildsOneLayerFromA24BitDib) {
  MOXHANDLE dib = Image(3, 2, 24, {0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F, 0x101112});
  const V pixels = Pixels(dib);
  MOXHANDLE rec = BuildLayeredImage(dib);
  ASSERT_NE(rec, 0u);
  {
    tiv::HandleLock lk(rec);
    auto *r = lk.as<LayeredImage>();
    EXPECT_EQ(r->layerCount, 1);
    EXPECT_EQ(r->bitCount, 24u);
    EXPECT_EQ(r->width, 3);
    EXPECT_EQ(r->height, 2);
    EXPECT_EQ(r->xPelsPerMeter, 7874);  // the DIB had none
    EXPECT_EQ(r->infoSize, 0u);
    EXPECT_EQ(r->layers[0].image, dib);
    EXPECT_EQ(Pixels(r->layers[0].mask), V(6, 255));
    EXPECT_EQ(r->layers[0].visible, 1u);
    EXPECT_EQ(r->layers[0].opacity, 100);
    EXPECT_EQ(r->layers[0].kind, 0);
    EXPECT_EQ(std::string(r->layers[0].name), ExpectedLayerName());
  }
  EXPECT_EQ(tiv::DibHeader(tiv::HandleLock(dib).get())->biYPelsPerMeter, 7874);
  EXPECT_EQ(Take(FlattenOnColour(rec, kWhite)), pixels);
  EXPECT_EQ(Take(FlattenLayeredImage(rec)), pixels);  // one opaque layer comes back as it is
  EXPECT_EQ(DestroyLayeredImage(rec), 0);             // frees the DIB too
}

TEST_F(LayersTest, BuildsTwoLayersFromSixteenBitSamples) {
  struct Case {
    int bits;
    uint32_t clrUsed;
    std::vector<uint16_t> samples;  // bottom row first
    V high, low;                    // top row first
  };
  const std::vector<Case> cases = {
      // 3 x 2 at 48 bits: rows of 20 bytes with padding, B G R words.
      {48,
       0,
       {0x1234, 0x5678, 0x9ABC, 0x0102, 0x0304, 0x0506, 0xFF00, 0x00FF, 0x8080,  // bottom row
        0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888, 0x9999},
       {0x332211, 0x665544, 0x998877, 0x9A5612, 0x050301, 0x8000FF},
       {0x332211, 0x665544, 0x998877, 0xBC7834, 0x060402, 0x80FF00}},
      {16,
       0,
       {0x1234, 0xABCD, 0x00FF, 0xFF00, 0x8001, 0x7F02},
       {0xFF, 0x80, 0x7F, 0x12, 0xAB, 0x00},
       {0x00, 0x01, 0x02, 0x34, 0xCD, 0xFF}},
      {16, 256, {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C}, {7, 9, 11, 1, 3, 5}, {8, 10, 12, 2, 4, 6}},
  };
  for (const Case &k : cases) {
    MOXHANDLE dib = Dib16(3, 2, k.bits, k.clrUsed, k.samples);
    MOXHANDLE rec = BuildLayeredImage(dib);
    ASSERT_NE(rec, 0u) << k.bits;
    {
      tiv::HandleLock lk(rec);
      auto *r = lk.as<LayeredImage>();
      EXPECT_EQ(r->layerCount, 2);
      EXPECT_EQ(r->bitCount, static_cast<uint32_t>(k.bits));
      EXPECT_EQ(tt::GetInfo(r->layers[0].image).bits, k.bits == 48 ? 24 : 8);
      EXPECT_EQ(Pixels(r->layers[0].image), k.high);
      EXPECT_EQ(Pixels(r->layers[1].image), k.low);
      EXPECT_EQ(r->layers[0].visible, 1u);
      EXPECT_EQ(r->layers[1].visible, 0u);
      EXPECT_EQ(r->layers[1].opacity, 100);
      EXPECT_STREQ(r->layers[1].name, r->layers[0].name);
      EXPECT_EQ(Pixels(r->layers[1].mask), V(6, 255));
    }
    EXPECT_EQ(Take(FlattenLayeredImage(rec)), k.high) << k.bits;
    EXPECT_EQ(DestroyLayeredImage(rec), 0);
    EXPECT_EQ(MoxMemFree(dib), 0u) << "the 16-bit source stays the caller's";
  }
}

// ---- bad input ----------------------------------------------------------------

TEST_F(LayersTest, RefusesBadSources) {
  EXPECT_EQ(BuildLayeredImage(0), 0u);
  for (int bits : {1, 4}) {
    MOXHANDLE dib = Image(2, 2, bits, {0});
    EXPECT_EQ(BuildLayeredImage(dib), 0u) << bits;
    MoxMemFree(dib);
  }
  MOXHANDLE colour16 = Dib16(2, 2, 16, 16, std::vector<uint16_t>(4, 1));  // a 16-colour table is not grey
  EXPECT_EQ(BuildLayeredImage(colour16), 0u);
  MoxMemFree(colour16);
  // Rows that do not fit the block.
  MOXHANDLE cut = Dib16(4, 4, 48, 0, std::vector<uint16_t>(48, 7));
  tiv::DibHeader(tiv::HandleLock(cut).get())->biHeight = 5;
  EXPECT_EQ(BuildLayeredImage(cut), 0u);
  MoxMemFree(cut);
  EXPECT_EQ(DestroyLayeredImage(0), -2);
  MOXHANDLE stale = MoxMemAlloc(MOX_MEM_MOVEABLE, sizeof(LayeredImage));
  MoxMemFree(stale);
  EXPECT_EQ(DestroyLayeredImage(stale), -4);
}

// Each record is refused by every flattening path and destroyed without a leak.
TEST_F(LayersTest, RefusesBadRecords) {
  using Damage = void (*)(LayeredImage *);
  const std::vector<std::pair<const char *, Damage>> cases = {
      {"layer count above 100", [](LayeredImage *r) { r->layerCount = 101; }},
      {"negative layer count", [](LayeredImage *r) { r->layerCount = -1; }},
      {"unknown depth", [](LayeredImage *r) { r->bitCount = 32; }},
      {"missing image", [](LayeredImage *r) { MoxMemFree(r->layers[1].image), r->layers[1].image = 0; }},
      {"freed mask", [](LayeredImage *r) { MoxMemFree(r->layers[0].mask); }},
      {"image of another depth",
       [](LayeredImage *r) { MoxMemFree(r->layers[0].image), r->layers[0].image = Image(2, 2, 8, {1}); }},
      {"mask of another size",
       [](LayeredImage *r) { MoxMemFree(r->layers[0].mask), r->layers[0].mask = Image(1, 2, 8, {255}); }},
  };
  for (const auto &[name, damage] : cases) {
    MOXHANDLE rec = MakeRecord(2, 2, 24, {{2, 2, {G(1)}, {128}}, {2, 2, {G(2)}}});
    {
      tiv::HandleLock lk(rec);
      damage(lk.as<LayeredImage>());
    }
    EXPECT_EQ(FlattenOnColour(rec, 0), 0u) << name;
    EXPECT_EQ(FlattenLayeredImage(rec), 0u) << name;
    MOXHANDLE out = 0;
    EXPECT_EQ(tiv::RenderLayerRegion(rec, 2, 1, 0, 0, &out), -1) << name;
    {  // destroying frees the used slots only: give the layers back to it
      tiv::HandleLock lk(rec);
      if (lk.as<LayeredImage>()->layerCount < 0) lk.as<LayeredImage>()->layerCount = 2;
    }
    EXPECT_EQ(DestroyLayeredImage(rec), 0) << name;
  }
  // A block too small to be a record.
  MOXHANDLE small = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, 100);
  EXPECT_EQ(FlattenLayeredImage(small), 0u);
  EXPECT_EQ(DestroyLayeredImage(small), -4);
  MoxMemFree(small);
}

// Destroying frees every handle of the used slots, text records included,
// and the two extra handles.
TEST_F(LayersTest, DestroyFreesEverythingItOwns) {
  MOXHANDLE rec = MakeRecord(2, 2, 24, {{2, 2, {G(1)}}, {2, 2, {G(2)}}});
  {
    tiv::HandleLock lk(rec);
    auto *r = lk.as<LayeredImage>();
    r->layers[1].kind = TIV_LAYER_TEXT;
    r->layers[1].text = MoxMemAlloc(MOX_MEM_MOVEABLE | MOX_MEM_ZEROINIT, sizeof(TextLayerRecord));
    tiv::HandleLock tl(r->layers[1].text);
    tl.as<TextLayerRecord>()->recordSize = 176;
    tl.as<TextLayerRecord>()->textHandle = MoxMemAlloc(MOX_MEM_MOVEABLE, 16);
    r->extraHandle1 = MoxMemAlloc(MOX_MEM_MOVEABLE, 8);
    r->extraHandle2 = MoxMemAlloc(MOX_MEM_MOVEABLE, 8);
    r->layers[5].image = 12345;  // beyond layerCount: not looked at
  }
  EXPECT_EQ(DestroyLayeredImage(rec), 0);  // the fixture checks nothing is left
}

// ---- allocation failures ----------------------------------------------------

void ExpectOutOfMemory(long result, bool injected) {
  if (!injected) return;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(TivGetLastError(), -4);
}

TEST_F(LayersTest, BuildSurvivesEveryAllocationFailure) {
  for (int bits : {24, 48, 16}) {
    MOXHANDLE dib = bits == 24 ? Image(3, 2, 24, {G(9)}) : Dib16(3, 2, bits, 0, std::vector<uint16_t>(18, 0x1234));
    tt::WalkAllocationFailures(
        [&] {
          TivSetLastError(0);
          return static_cast<long>(BuildLayeredImage(dib));
        },
        ExpectOutOfMemory,
        [&](long rec) {
          if (!rec) return;
          {  // the 24-bit DIB was lent: take it back before destroying
            tiv::HandleLock lk(static_cast<MOXHANDLE>(rec));
            if (bits == 24) lk.as<LayeredImage>()->layers[0].image = 0;
          }
          DestroyLayeredImage(static_cast<MOXHANDLE>(rec));
        });
    MoxMemFree(dib);
  }
}

TEST_F(LayersTest, FlattenSurvivesEveryAllocationFailure) {
  MOXHANDLE rec = MakeRecord(70, 3, 24,
                             {{1, 1, {G(50)}, {255}, 0, 0, 100, kMaskOnly},
                              {30, 2, {G(9)}, {128}, -3, 1, 60},
                              {70, 3, {G(200)}, {255}, 0, 0, 40}});
  const std::vector<std::function<MOXHANDLE()>> paths = {
      [&] { return FlattenOnColour(rec, kWhite); },
      [&] { return FlattenLayeredImage(rec); },
      [&] {
        MOXHANDLE out = 0;
        tiv::RenderLayerRegion(rec, 10, 2, 5, 1, &out);
        return out;
      },
  };
  for (const auto &path : paths)
    tt::WalkAllocationFailures(
        [&] {
          TivSetLastError(0);
          return static_cast<long>(path());
        },
        ExpectOutOfMemory, [](long dib) { MoxMemFree(static_cast<MOXHANDLE>(dib)); });
  EXPECT_EQ(DestroyLayeredImage(rec), 0);
}

}  // namespace
