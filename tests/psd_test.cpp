// PSD reader: documents built byte by byte here, so that every rule can be
// shown on a few pixels: flat documents, the channel tables, transparency
// and user masks, placement, opacity and flags, adjustment layers, PackBits
// packets, legacy text layers, the abort rhythm, allocation failures and
// damaged input.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/psd.h"
#include "core/internal.h"
#include "layers/layered.h"
#include "platform/gdi.h"
#include "platform/memory.h"
#include "support/testing.h"

namespace {

using PsdTest = tt::LeakCheckedTest;
using Bytes = std::vector<uint8_t>;

void Be16(std::string &s, int v) {
  s += static_cast<char>((v >> 8) & 255);
  s += static_cast<char>(v & 255);
}
void Be32(std::string &s, int64_t v) {
  Be16(s, static_cast<int>((v >> 16) & 0xFFFF));
  Be16(s, static_cast<int>(v & 0xFFFF));
}

// PackBits of one row: runs of three or more as repeat packets, the rest as
// literals; `noop` puts a -128 packet in front.
std::string PackRow(const uint8_t *row, size_t n, bool noop) {
  std::string out;
  if (noop) out += static_cast<char>(0x80);
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      out += static_cast<char>(1 - static_cast<int>(run));
      out += static_cast<char>(row[i]);
      i += run;
      continue;
    }
    size_t lit = 0;
    while (i + lit < n && lit < 128) {
      if (i + lit + 2 < n && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2]) break;
      ++lit;
    }
    out += static_cast<char>(lit - 1);
    out.append(reinterpret_cast<const char *>(row + i), lit);
    i += lit;
  }
  return out;
}

struct Chan {
  int id = 0;
  Bytes data;  // top row first
  int width = 0, height = 0;
  bool rle = false;
};

// One channel block: compression, then PackBits with its counts or raw rows.
std::string ChannelBlock(const Chan &c, bool noop = false) {
  std::string s;
  Be16(s, c.rle ? 1 : 0);
  if (!c.rle) return s + std::string(c.data.begin(), c.data.end());
  std::string rows;
  for (int y = 0; y < c.height; ++y) {
    const std::string r = PackRow(c.data.data() + static_cast<size_t>(y) * c.width, static_cast<size_t>(c.width), noop);
    Be16(s, static_cast<int>(r.size()));
    rows += r;
  }
  return s + rows;
}

struct Layer {
  int top = 0, left = 0, bottom = 0, right = 0;
  std::vector<Chan> chans;
  int opacity = 255, flags = 0;
  std::string name = "layer";
  bool mask = false;
  int mtop = 0, mleft = 0, mbottom = 0, mright = 0;
  std::vector<std::pair<std::string, std::string>> blocks;  // key, data
  bool noop = false;
};

// A plane of w x h bytes from a generator.
Bytes Plane(int w, int h, int seed) {
  Bytes b(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(seed + x * 37 + y * 11 + (x > w / 2 ? 0 : 0));
  return b;
}

// A layer of the given rectangle with the given channel ids (colour planes
// and -1 of the layer size, -2 of the mask rectangle).
Layer MakeLayer(int top, int left, int bottom, int right, std::vector<int> ids, bool rle, int seed) {
  Layer l;
  l.top = top, l.left = left, l.bottom = bottom, l.right = right;
  for (int id : ids) {
    Chan c;
    c.id = id;
    c.width = right - left;
    c.height = bottom - top;
    c.rle = rle;
    c.data = Plane(c.width, c.height, seed + 50 * (id + 3));
    l.chans.push_back(c);
  }
  return l;
}

void SetUserMask(Layer &l, int top, int left, int bottom, int right, int seed) {
  l.mask = true;
  l.mtop = top, l.mleft = left, l.mbottom = bottom, l.mright = right;
  for (Chan &c : l.chans)
    if (c.id == -2) {
      c.width = right - left;
      c.height = bottom - top;
      c.data = Plane(c.width, c.height, seed);
    }
}

std::string LayerRecord(const Layer &l, const std::vector<std::string> &blocks) {
  std::string s;
  Be32(s, l.top), Be32(s, l.left), Be32(s, l.bottom), Be32(s, l.right);
  Be16(s, static_cast<int>(l.chans.size()));
  for (size_t i = 0; i < l.chans.size(); ++i) {
    Be16(s, l.chans[i].id & 0xFFFF);
    Be32(s, static_cast<int64_t>(blocks[i].size()));
  }
  s += "8BIMnorm";
  s += static_cast<char>(l.opacity);
  s += '\0';
  s += static_cast<char>(l.flags);
  s += '\0';
  std::string extra;
  if (l.mask) {
    Be32(extra, 20);
    Be32(extra, l.mtop), Be32(extra, l.mleft), Be32(extra, l.mbottom), Be32(extra, l.mright);
    extra += std::string("\0\0\0\0", 4);
  } else {
    Be32(extra, 0);
  }
  Be32(extra, 0);  // blending ranges
  extra += static_cast<char>(l.name.size());
  extra += l.name;
  while ((extra.size() - 8 - (l.mask ? 20 : 0)) % 4) extra += '\0';
  for (const auto &b : l.blocks) {
    extra += "8BIM" + b.first;
    Be32(extra, static_cast<int64_t>(b.second.size()));
    extra += b.second;
  }
  Be32(s, static_cast<int64_t>(extra.size()));
  return s + extra;
}

struct Doc {
  int mode = 3, width = 8, height = 6, channels = 3;
  std::vector<Layer> layers;  // bottom first, as in the file
  std::vector<Bytes> merged;  // colour planes of a document without layers
  bool mergedRle = false;
  int layerCountField = 0;  // 0: the number of layers
};

std::string Build(const Doc &d) {
  std::string s = "8BPS";
  Be16(s, 1);
  s += std::string(6, '\0');
  Be16(s, d.channels);
  Be32(s, d.height);
  Be32(s, d.width);
  Be16(s, 8);
  Be16(s, d.mode);
  Be32(s, 0);  // colour mode data
  Be32(s, 4);  // image resources: four bytes nobody reads
  s += "junk";
  if (d.layers.empty()) {
    Be32(s, 0);
  } else {
    std::string info;
    Be16(info, d.layerCountField ? d.layerCountField & 0xFFFF : static_cast<int>(d.layers.size()));
    std::string data;
    for (const Layer &l : d.layers) {
      std::vector<std::string> blocks;
      for (const Chan &c : l.chans) blocks.push_back(ChannelBlock(c, l.noop));
      info += LayerRecord(l, blocks);
      for (const std::string &b : blocks) data += b;
    }
    info += data;
    if (info.size() % 2) info += '\0';
    std::string section;
    Be32(section, static_cast<int64_t>(info.size()));
    section += info;
    Be32(section, 0);  // global mask
    Be32(s, static_cast<int64_t>(section.size()));
    s += section;
  }
  // The merged image (always there, read only without layers).
  const int planes = d.mode == 1 ? 1 : 3;
  std::vector<Bytes> merged = d.merged;
  while (static_cast<int>(merged.size()) < planes) merged.push_back(Plane(d.width, d.height, 9));
  Be16(s, d.mergedRle ? 1 : 0);
  if (d.mergedRle) {
    std::string rows;
    for (int p = 0; p < d.channels; ++p)
      for (int y = 0; y < d.height; ++y) {
        const Bytes &pl = merged[static_cast<size_t>(std::min(p, planes - 1))];
        const std::string r = PackRow(pl.data() + static_cast<size_t>(y) * d.width, static_cast<size_t>(d.width), y == 1);
        Be16(s, static_cast<int>(r.size()));
        rows += r;
      }
    s += rows;
  } else {
    for (int p = 0; p < planes; ++p) s.append(merged[static_cast<size_t>(p)].begin(), merged[static_cast<size_t>(p)].end());
  }
  return s;
}

MOXHANDLE LoadBytes(const std::string &bytes) {
  tiv::ByteSource src = tiv::ByteSource::FromMemory(bytes.data(), bytes.size());
  return tiv::LoadPsdAsImage(src);
}

struct Record {
  MOXHANDLE h;
  explicit Record(MOXHANDLE handle) : h(handle) {}
  ~Record() {
    if (h) tiv::DestroyLayeredImage(h);
  }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  explicit operator bool() const { return h != 0; }
};

struct View {
  tiv::HandleLock lock;
  explicit View(MOXHANDLE h) : lock(h) {}
  const LayeredImage &rec() const { return *lock.as<LayeredImage>(); }
};

// The bytes of an 8-bit DIB top row first, or one colour byte (0 blue, 1
// green, 2 red) of a 24-bit one.
Bytes DibPlane(MOXHANDLE dib, int byte) {
  tiv::HandleLock l(dib);
  const TivBitmapInfoHeader *bi = l.header();
  const int step = bi->biBitCount / 8;
  const size_t row = tiv::DibRowSizeUnchecked(bi->biWidth, bi->biBitCount);
  Bytes out;
  for (int y = bi->biHeight - 1; y >= 0; --y)
    for (int x = 0; x < bi->biWidth; ++x) out.push_back(tiv::DibPixels(l.get())[y * row + x * step + byte]);
  return out;
}

// Every padding byte of every row of a DIB is 0, and the resolution is 96.
void ExpectReaderDib(MOXHANDLE dib) {
  tiv::HandleLock l(dib);
  ASSERT_TRUE(l);
  const TivBitmapInfoHeader *bi = l.header();
  EXPECT_EQ(bi->biXPelsPerMeter, 96);
  EXPECT_EQ(bi->biYPelsPerMeter, 96);
  const size_t row = tiv::DibRowSizeUnchecked(bi->biWidth, bi->biBitCount);
  const size_t used = static_cast<size_t>(bi->biWidth) * bi->biBitCount / 8;
  for (int y = 0; y < bi->biHeight; ++y)
    for (size_t x = used; x < row; ++x) EXPECT_EQ(tiv::DibPixels(l.get())[y * row + x], 0) << "padding";
}

const Chan *Find(const Layer &l, int id) {
  for (const Chan &c : l.chans)
    if (c.id == id) return &c;
  return nullptr;
}

TEST_F(PsdTest, DocumentsWithoutLayersGiveOneOpaqueSlotOfTheMergedImage) {
  for (int mode : {3, 1})
    for (bool rle : {false, true}) {
      Doc d;
      d.mode = mode;
      d.channels = mode == 3 ? 4 : 1;  // an extra channel: its row counts are in the table too
      d.width = 7, d.height = 5;
      d.mergedRle = rle;
      for (int p = 0; p < (mode == 3 ? 3 : 1); ++p) d.merged.push_back(Plane(7, 5, 20 * p));
      const std::string what = std::string(mode == 3 ? "rgb" : "grey") + (rle ? " packbits" : " raw");
      Record r(LoadBytes(Build(d)));
      ASSERT_TRUE(r) << what;
      View v(r.h);
      const LayeredImage &rec = v.rec();
      EXPECT_EQ(rec.width, 7);
      EXPECT_EQ(rec.height, 5);
      EXPECT_EQ(rec.bitCount, mode == 3 ? 24u : 8u);
      EXPECT_EQ(rec.xPelsPerMeter, 0);
      ASSERT_EQ(rec.layerCount, 1);
      const ImageLayer &s = rec.layers[0];
      EXPECT_EQ(s.visible, 1u);
      EXPECT_EQ(s.lockTransparency, 1u);
      EXPECT_EQ(s.opacity, 100);
      EXPECT_EQ(s.kind, 0);
      EXPECT_EQ(s.x, 0);
      EXPECT_EQ(s.y, 0);
      EXPECT_STREQ(s.name, "Background");
      ExpectReaderDib(s.image);
      ExpectReaderDib(s.mask);
      EXPECT_EQ(DibPlane(s.mask, 0), Bytes(35, 255)) << what;
      if (mode == 3) {
        for (int p = 0; p < 3; ++p) EXPECT_EQ(DibPlane(s.image, 2 - p), d.merged[p]) << what << " plane " << p;
      } else {
        EXPECT_EQ(tt::GetInfo(s.image).clrUsed, 256u);
        EXPECT_EQ(DibPlane(s.image, 0), d.merged[0]) << what;
      }
    }
}

TEST_F(PsdTest, FlatteningADocumentWithoutLayersGivesTheMergedImage) {
  Doc d;
  d.width = 9, d.height = 4;
  for (int p = 0; p < 3; ++p) d.merged.push_back(Plane(9, 4, 70 * p));
  const std::string path = tt::TempDir() + "/flat.psd";
  tt::WriteFileBytes(path, Build(d));
  tiv::OwnedHandle flat(TivLoadPsdFile(path.c_str()));
  ASSERT_TRUE(flat);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(DibPlane(flat.get(), 2 - p), d.merged[p]);
  tt::NameBuffer name(path);
  tiv::OwnedHandle opened(TivOpenFile(name, 0, nullptr));
  ASSERT_TRUE(opened);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(DibPlane(opened.get(), 2 - p), d.merged[p]);
}

// The layer rules in one document; layers bottom first as in the file.
Doc RulesDocument() {
  Doc d;
  d.width = 12, d.height = 10;
  d.channels = 4;
  d.layers.push_back(MakeLayer(0, 0, 10, 12, {0, 1, 2}, false, 1));  // opaque background
  Layer half = MakeLayer(1, 2, 4, 6, {-1, 0, 1, 2}, true, 2);
  half.opacity = 128;
  half.noop = true;  // -128 packets in every row
  d.layers.push_back(half);
  Layer hidden = MakeLayer(5, 6, 9, 11, {0, 1, 2, -1}, false, 3);
  hidden.flags = 3;  // transparency protected, hidden
  d.layers.push_back(hidden);
  Layer same = MakeLayer(2, 1, 8, 7, {-1, 0, 1, 2, -2}, true, 4);
  SetUserMask(same, 2, 1, 8, 7, 90);
  d.layers.push_back(same);
  Layer inner = MakeLayer(0, 0, 8, 8, {-1, 0, 1, 2, -2}, true, 5);
  SetUserMask(inner, 2, 3, 6, 7, 140);
  d.layers.push_back(inner);
  Layer across = MakeLayer(-2, -3, 5, 4, {0, 1, 2, -2}, false, 6);  // partly off the canvas
  SetUserMask(across, 1, 1, 9, 9, 200);
  across.name = std::string(70, 'n');
  d.layers.push_back(across);
  return d;
}

// The mask the rules give a layer, top row first.
Bytes RuleMask(const Layer &l) {
  const int w = l.right - l.left, h = l.bottom - l.top;
  const Chan *t = Find(l, -1), *m = l.mask ? Find(l, -2) : nullptr;
  Bytes out(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!m) {
        if (t) out[i] = t->data[i];
        continue;
      }
      const int dy = l.top + y, dx = l.left + x;
      if (dy < l.mtop || dy >= l.mbottom || dx < l.mleft || dx >= l.mright) {
        out[i] = 0;
        continue;
      }
      const uint8_t mv = m->data[static_cast<size_t>(dy - l.mtop) * m->width + (dx - l.mleft)];
      const bool same = l.mtop == l.top && l.mleft == l.left && l.mbottom == l.bottom && l.mright == l.right;
      out[i] = same && t ? static_cast<uint8_t>(mv * t->data[i] / 255) : mv;
    }
  return out;
}

TEST_F(PsdTest, LayersKeepTheirPixelsMasksPlacementAndFlags) {
  const Doc d = RulesDocument();
  Record r(LoadBytes(Build(d)));
  ASSERT_TRUE(r);
  View v(r.h);
  const LayeredImage &rec = v.rec();
  ASSERT_EQ(rec.layerCount, 6);
  EXPECT_EQ(rec.bitCount, 24u);
  EXPECT_EQ(rec.activeLayer, 0);
  const int count = static_cast<int>(d.layers.size());
  for (int k = 0; k < count; ++k) {
    const Layer &l = d.layers[static_cast<size_t>(k)];
    const ImageLayer &s = rec.layers[count - 1 - k];  // the first record is the bottom slot
    const std::string what = "layer " + std::to_string(k);
    EXPECT_EQ(s.x, l.left) << what;
    EXPECT_EQ(s.y, d.height - l.bottom) << what;
    EXPECT_EQ(s.opacity, l.opacity * 100 / 255) << what;
    EXPECT_EQ(s.visible, (l.flags & 2) ? 0u : 1u) << what;
    EXPECT_EQ(s.lockTransparency, static_cast<uint32_t>(l.flags & 1)) << what;
    EXPECT_EQ(s.kind, 0) << what;
    EXPECT_EQ(std::string(s.name), l.name.substr(0, 63)) << what;
    ExpectReaderDib(s.image);
    ExpectReaderDib(s.mask);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(DibPlane(s.image, 2 - p), Find(l, p)->data) << what << " plane " << p;
    EXPECT_EQ(DibPlane(s.mask, 0), RuleMask(l)) << what;
  }
  EXPECT_EQ(rec.layers[4].opacity, 50);  // 128 of 255
}

TEST_F(PsdTest, GreyDocumentsGiveGreyLayers) {
  Doc d;
  d.mode = 1, d.channels = 2, d.width = 5, d.height = 3;
  d.layers.push_back(MakeLayer(0, 0, 3, 5, {-1, 0}, true, 7));
  d.layers.push_back(MakeLayer(1, 1, 3, 4, {0}, false, 8));
  Record r(LoadBytes(Build(d)));
  ASSERT_TRUE(r);
  View v(r.h);
  ASSERT_EQ(v.rec().layerCount, 2);
  EXPECT_EQ(v.rec().bitCount, 8u);
  for (int k = 0; k < 2; ++k) {
    const ImageLayer &s = v.rec().layers[1 - k];
    EXPECT_EQ(tt::GetInfo(s.image).bits, 8);
    EXPECT_EQ(tt::GetInfo(s.image).clrUsed, 256u);
    EXPECT_EQ(DibPlane(s.image, 0), Find(d.layers[k], 0)->data);
    EXPECT_EQ(DibPlane(s.mask, 0), RuleMask(d.layers[k]));
  }
}

TEST_F(PsdTest, AdjustmentLayersAreLeftOut) {
  Doc d;
  d.layers.push_back(MakeLayer(0, 0, 6, 8, {0, 1, 2}, false, 1));
  Layer levels = MakeLayer(0, 0, 6, 8, {-1, 0, 1, 2}, false, 2);
  levels.name = "levels";
  levels.blocks.push_back({"levl", std::string(8, '\x01')});
  d.layers.push_back(levels);
  Layer invert = MakeLayer(1, 1, 2, 2, {0, 1, 2}, false, 3);
  invert.blocks.push_back({"luni", std::string(12, '\0')});  // passed over by its length
  invert.blocks.push_back({"nvrt", ""});
  d.layers.push_back(invert);
  Layer top = MakeLayer(2, 2, 4, 4, {0, 1, 2}, true, 4);
  top.name = "top";
  d.layers.push_back(top);
  {
    Record r(LoadBytes(Build(d)));
    ASSERT_TRUE(r);
    View v(r.h);
    ASSERT_EQ(v.rec().layerCount, 2);
    EXPECT_STREQ(v.rec().layers[0].name, "top");
    EXPECT_STREQ(v.rec().layers[1].name, "layer");
    EXPECT_EQ(v.rec().layers[2].image, 0u);  // the slots behind close up
  }
  Doc all;
  all.layers = {levels};
  EXPECT_EQ(LoadBytes(Build(all)), 0u);
}

TEST_F(PsdTest, PackBitsPackets) {
  Bytes literal(130);
  for (size_t i = 0; i < literal.size(); ++i) literal[i] = static_cast<uint8_t>(i * 7);
  Bytes wideIn = {0x7F};  // 128 literal bytes, then three 'z', in a row of 300
  wideIn.insert(wideIn.end(), literal.begin(), literal.begin() + 128);
  wideIn.push_back(0xFE), wideIn.push_back('z');
  Bytes wideOut(literal.begin(), literal.begin() + 128);
  wideOut.insert(wideOut.end(), 3, 'z');
  Bytes shortIn = {0x01, 'a', 'b', 0x81, 'y'};  // two literals, then 128 copies, in a row of 400
  Bytes shortOut = {'a', 'b'};
  shortOut.insert(shortOut.end(), 128, 'y');
  struct Case {
    Bytes in;
    size_t width;
    bool ok;
    Bytes out;  // what the row makes
  } cases[] = {
      {{2, 'a', 'b', 'c'}, 3, true, {'a', 'b', 'c'}},
      {{0xFE, 'x'}, 3, true, {'x', 'x', 'x'}},                // -2: three copies
      {{0x80, 0x81, 'y'}, 128, true, Bytes(128, 'y')},        // -128 consumes itself only; -127: 128 copies
      {{0x80}, 2, true, {}},                                  // nothing written
      {{0x00, 'q'}, 4, true, {'q'}},                          // a short row
      {wideIn, 300, true, wideOut},
      {shortIn, 400, true, shortOut},
      {{3, 'a', 'b'}, 8, false, {}},                          // literal past the input
      {{0xFF}, 8, false, {}},                                 // repeat without its byte
      {{0xFD, 'z'}, 3, false, {}},                            // four copies into three
      {{1, 'a', 'b', 0, 'c'}, 2, false, {}},                  // past the row
  };
  for (const Case &c : cases) {
    Bytes out(c.width + 16, 0xEE);
    size_t produced = 0;
    EXPECT_EQ(tiv::UnpackBitsRow(c.in.data(), c.in.size(), out.data(), c.width, &produced), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(produced, c.out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(produced)), c.out);
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(c.width), out.end()), Bytes(16, 0xEE)) << "written past the row";
  }
}

TEST_F(PsdTest, DamagedDocumentsGiveNoResult) {
  const std::string good = Build(RulesDocument());
  {
    Record r(LoadBytes(good));
    ASSERT_TRUE(r);
  }
  // Offsets into the first layer record: header 26, colour data 4,
  // resources 8, section length 4, layer info length 4, count 2.
  const size_t record = 26 + 4 + 8 + 4 + 4 + 2;
  struct Case {
    const char *what;
    std::string bytes;
    int lastError;
  };
  std::vector<Case> cases;
  auto patch = [&](const char *what, size_t at, std::string with, int err = 0) {
    std::string b = good;
    b.replace(at, with.size(), with);
    cases.push_back({what, b, err});
  };
  patch("signature", 0, "8BPT");
  patch("CMYK", 24, std::string("\0\x04", 2));
  patch("101 layers", record - 2, std::string("\0\x65", 2));
  patch("width 7169", 18, std::string("\0\0\x1c\x01", 4), TIV_ERR_MEMORY);
  patch("height 7169", 14, std::string("\0\0\x1c\x01", 4), TIV_ERR_MEMORY);
  patch("24 channels", record + 16, std::string("\0\x18", 2));
  patch("empty rectangle", record + 8, std::string("\0\0\0\0", 4));           // bottom = top
  patch("rectangle past its channels", record + 12, std::string("\x7f\xff\xff\xff", 4));  // right = 2^31 - 1
  patch("rectangle of negative size", record + 8, std::string("\x80\0\0\0", 4));      // bottom far above top
  patch("channel length short", record + 18 + 2, std::string("\0\0\0\x10", 4));  // 16 of 122 raw bytes
  patch("extra data past the file", record + 18 + 18 + 12, std::string("\x7f\0\0\0", 4));
  for (const Case &c : cases) {
    TivSetLastError(0);
    EXPECT_EQ(LoadBytes(c.bytes), 0u) << c.what;
    EXPECT_EQ(TivGetLastError(), c.lastError) << c.what;
  }
  // A document without layers above the size limit.
  Doc big;
  big.width = 7169, big.height = 1;
  TivSetLastError(0);
  EXPECT_EQ(LoadBytes(Build(big)), 0u);
  EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY);
  // PackBits rows that decode past the layer's width.
  Doc over;
  over.layers.push_back(MakeLayer(0, 0, 2, 3, {0, 1, 2}, true, 1));
  over.layers[0].chans[1].width = 4;  // rows of 4 bytes in a layer 3 wide
  over.layers[0].chans[1].data = Plane(4, 2, 5);
  EXPECT_EQ(LoadBytes(Build(over)), 0u);
  // Every cut before the end of the layers' data fails without leaving
  // anything behind (the merged image after them is not read).
  const size_t infoLength = static_cast<size_t>(static_cast<uint8_t>(good[42])) << 24 |
                            static_cast<size_t>(static_cast<uint8_t>(good[43])) << 16 |
                            static_cast<size_t>(static_cast<uint8_t>(good[44])) << 8 | static_cast<uint8_t>(good[45]);
  const size_t lastDataByte = 46 + infoLength - 2;
  for (size_t n = 0; n <= lastDataByte; n += n + 9 < lastDataByte ? 7 : 1)
    EXPECT_EQ(LoadBytes(good.substr(0, n)), 0u) << n;
}

// ---- text layers -------------------------------------------------------------

void Be64(std::string &s, double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  Be32(s, static_cast<int64_t>(u >> 32));
  Be32(s, static_cast<int64_t>(u & 0xFFFFFFFFu));
}

void Pascal(std::string &s, const std::string &text) {
  s += static_cast<char>(text.size());
  s += text;
}

struct TextSpec {
  int fontVersion = 5;
  std::string fontName = "Arial-BoldMT", family = "Arial", style = "Regular";
  uint32_t size = 24u << 16 | 0x8000;  // 24.5 points
  std::vector<std::vector<uint16_t>> lines = {{'H', 'i'}, {0x263A, '!'}};
  int space = 0;
  uint16_t components[4] = {0x12FF, 0x5600, 0x9A80, 0x4444};
  int antiAlias = 3;
  double matrix[6] = {1.5, 0.25, -0.25, 2.0, 10.0, -20.0};  // xx, xy, yx, yy, tx, ty
  int faces = 2, styles = 2;
};

// Legacy type-tool data as the reader expects it.
std::string TextBlock(const TextSpec &t) {
  std::string s;
  Be16(s, 1);
  for (double m : t.matrix) Be64(s, m);
  Be16(s, t.fontVersion);
  Be16(s, t.faces);
  for (int f = 0; f < t.faces; ++f) {
    Be16(s, f + 1);
    Be32(s, 0);
    Pascal(s, f ? "Other-Regular" : t.fontName);
    Pascal(s, f ? "Other" : t.family);
    Pascal(s, f ? "Bold Italic" : t.style);
    Be16(s, 0);
    Be32(s, 2);  // design axes, passed over
    Be32(s, 7), Be32(s, 8);
  }
  Be16(s, t.styles);
  for (int k = 0; k < t.styles; ++k) {
    Be16(s, k + 1), Be16(s, 1);
    Be32(s, k ? 72 << 16 : t.size);
    for (int i = 0; i < 4; ++i) Be32(s, 0);  // tracking, kerning, leading, baseline shift
    s += '\1';
    if (t.fontVersion <= 5) s += '\0';
    s += '\0';
  }
  size_t characters = 0;
  for (const auto &l : t.lines) characters += l.size();
  Be32(s, 0), Be16(s, 100), Be32(s, static_cast<int64_t>(characters));
  for (int i = 0; i < 4; ++i) Be32(s, 0);
  Be16(s, static_cast<int>(t.lines.size()));
  for (const auto &l : t.lines) {
    Be32(s, static_cast<int64_t>(l.size()));
    Be16(s, 0), Be16(s, 0);
    for (uint16_t c : l) Be16(s, c), Be16(s, 0);
  }
  Be16(s, t.space);
  for (uint16_t c : t.components) Be16(s, c);
  s += static_cast<char>(t.antiAlias);
  return s;
}

// A background, an adjustment layer above it and a text layer on top whose
// type-tool block is `block`; further blocks follow it in the record.
Doc TextDocument(const std::string &block) {
  Doc d;
  d.layers.push_back(MakeLayer(0, 0, 6, 8, {0, 1, 2}, false, 1));
  Layer curves = MakeLayer(0, 0, 6, 8, {-1, 0, 1, 2}, true, 2);
  curves.blocks.push_back({"curv", std::string(6, '\x02')});
  d.layers.push_back(curves);
  Layer text = MakeLayer(1, 2, 4, 7, {-1, 0, 1, 2}, true, 3);
  text.name = "text";
  text.blocks.push_back({"luni", std::string(8, '\0')});
  text.blocks.push_back({"TySh", block});
  text.blocks.push_back({"lnsr", "rend"});
  d.layers.push_back(text);
  return d;
}

struct TextView {
  tiv::HandleLock lock;
  explicit TextView(MOXHANDLE h) : lock(h) {}
  const TextLayerRecord &rec() const { return *lock.as<TextLayerRecord>(); }
  std::string Text() const {
    tiv::HandleLock t(rec().textHandle);
    return std::string(t.as<const char>(), rec().textCapacity - 1) + (t.as<const char>()[rec().textCapacity - 1] ? "?" : "");
  }
};

// The screen's metrics of a font, as the GDI layer gives them.
win::TEXTMETRICA ScreenMetrics(const TivLogFontA &font) {
  win::LOGFONTA lf;
  std::memcpy(&lf, &font, sizeof lf);
  const win::HDC dc = win::CreateCompatibleDC(0);
  const win::HFONT f = win::CreateFontIndirectA(&lf);
  const win::HGDIOBJ old = win::SelectObject(dc, f);
  win::TEXTMETRICA tm{};
  EXPECT_NE(win::GetTextMetricsA(dc, &tm), 0);
  win::SelectObject(dc, old);
  win::DeleteObject(f);
  win::DeleteDC(dc);
  return tm;
}

TEST_F(PsdTest, TextLayersCarryTheirRecordAndAdjustmentLayersGo) {
  const TextSpec spec;
  const Doc d = TextDocument(TextBlock(spec));
  Record r(LoadBytes(Build(d)));
  ASSERT_TRUE(r);
  View v(r.h);
  ASSERT_EQ(v.rec().layerCount, 2);
  const ImageLayer &top = v.rec().layers[0];
  EXPECT_STREQ(top.name, "text");
  EXPECT_EQ(top.kind, TIV_LAYER_TEXT);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(DibPlane(top.image, 2 - p), Find(d.layers[2], p)->data);
  EXPECT_EQ(DibPlane(top.mask, 0), RuleMask(d.layers[2]));
  EXPECT_EQ(v.rec().layers[1].kind, 0);
  EXPECT_EQ(v.rec().layers[1].text, 0u);
  ASSERT_NE(top.text, 0u);
  TextView t(top.text);
  const TextLayerRecord &rec = t.rec();
  EXPECT_EQ(rec.recordSize, 176u);
  // Lines run together; a character of more than one byte is its low and
  // high bytes with bit 7 set.
  EXPECT_EQ(t.Text(), std::string("Hi\xBA\xA6!"));
  EXPECT_EQ(rec.textCapacity, 6u);
  EXPECT_EQ(rec.pointSize, 24);
  EXPECT_EQ(rec.font.lfHeight, -24);  // the screen has 96 dots per inch
  EXPECT_EQ(rec.font.lfWidth, 0);
  EXPECT_EQ(rec.font.lfWeight, 700);
  EXPECT_EQ(rec.font.lfItalic, 0);
  EXPECT_EQ(rec.font.lfCharSet, 0);
  EXPECT_EQ(rec.font.lfPitchAndFamily, 0x20);
  EXPECT_STREQ(rec.font.lfFaceName, "Arial");
  EXPECT_EQ(rec.color, 0x9A5612u);
  EXPECT_EQ(rec.styleBits, 0x100u);
  for (uint32_t w : rec.layoutWords) EXPECT_EQ(w, 0u);
  EXPECT_EQ(rec.scale, 1000);
  EXPECT_EQ(rec.reserved, 0u);
  const double want[6] = {2.0, -0.25, 0.25, 1.5, -20.0, 10.0};  // yy, yx, xy, xx, ty, tx
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rec.transform[i], want[i]) << i;
  const win::TEXTMETRICA tm = ScreenMetrics(rec.font);
  EXPECT_GT(tm.tmHeight, 20);
  EXPECT_EQ(rec.lineAdvance, 2 * -24 - tm.tmExternalLeading + tm.tmHeight);
}

TEST_F(PsdTest, TextRecordFontsColoursAndLayouts) {
  struct Case {
    const char *what;
    TextSpec spec;
    int weight, italic;
    const char *face;
    uint32_t colour, styleBits;
  };
  std::vector<Case> cases;
  auto add = [&](const char *what, const char *font, const char *family, const char *style, int weight, int italic,
                 const char *face) {
    Case c{what, TextSpec{}, weight, italic, face, 0x9A5612u, 0x100u};
    c.spec.fontName = font, c.spec.family = family, c.spec.style = style;
    cases.push_back(c);
  };
  add("light wins", "Helvetica-LightBold", "Helvetica", "Bold", 300, 0, "Helvetica");
  add("bold style", "Times", "Times New Roman", "Bold Italic", 700, 1, "Times New Roman");
  add("italic", "Georgia", "Georgia", "Italic", 400, 1, "Georgia");
  add("long family", "F", "A family name of forty characters, long", "Regular", 400, 0,
      "A family name of forty characte");
  add("missing face", "NoSuchFace-Bold", "No Such Face Anywhere", "Regular", 700, 0, "No Such Face Anywhere");
  Case later{"font version 6: no extra style byte", TextSpec{}, 700, 0, "Arial", 0xFFFFFFu, 0};
  later.spec.fontVersion = 6;
  later.spec.space = 2;  // not RGB: white
  later.spec.antiAlias = 2;
  later.spec.faces = later.spec.styles = 1;
  cases.push_back(later);
  for (const Case &c : cases) {
    Record r(LoadBytes(Build(TextDocument(TextBlock(c.spec)))));
    ASSERT_TRUE(r) << c.what;
    View v(r.h);
    ASSERT_NE(v.rec().layers[0].text, 0u) << c.what;
    TextView t(v.rec().layers[0].text);
    EXPECT_EQ(t.Text(), std::string("Hi\xBA\xA6!")) << c.what;
    EXPECT_EQ(t.rec().font.lfWeight, c.weight) << c.what;
    EXPECT_EQ(t.rec().font.lfItalic, c.italic) << c.what;
    EXPECT_STREQ(t.rec().font.lfFaceName, c.face) << c.what;
    EXPECT_EQ(t.rec().color, c.colour) << c.what;
    EXPECT_EQ(t.rec().styleBits, c.styleBits) << c.what;
    // The nearest installed face is measured when the named one is missing.
    const win::TEXTMETRICA tm = ScreenMetrics(t.rec().font);
    EXPECT_GT(tm.tmHeight, 0) << c.what;
    EXPECT_EQ(t.rec().lineAdvance, 2 * -24 - tm.tmExternalLeading + tm.tmHeight) << c.what;
  }
}

TEST_F(PsdTest, TextBlocksThatDoNotParseLeaveAPixelLayer) {
  const std::string block = TextBlock(TextSpec{});
  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t n = 0; n < block.size(); n += n < 90 ? 1 : 5) cases.push_back({"cut at " + std::to_string(n), block.substr(0, n)});
  TextSpec none;
  none.faces = 0;
  cases.push_back({"no face", TextBlock(none)});
  none = TextSpec{};
  none.styles = 0;
  cases.push_back({"no style", TextBlock(none)});
  std::string overlong = block;
  overlong[overlong.size() - 11 - 32] = '\x40';  // the first line claims 2^30 characters
  cases.push_back({"line past the block", overlong});
  for (const auto &c : cases) {
    const Doc d = TextDocument(c.second);
    Record r(LoadBytes(Build(d)));
    ASSERT_TRUE(r) << c.first;
    View v(r.h);
    ASSERT_EQ(v.rec().layerCount, 2) << c.first;
    const ImageLayer &top = v.rec().layers[0];
    EXPECT_EQ(top.text, 0u) << c.first;
    EXPECT_EQ(top.kind, 0) << c.first;
    EXPECT_EQ(DibPlane(top.mask, 0), RuleMask(d.layers[2])) << c.first;
  }
}

TEST_F(PsdTest, PixelsTheFileCannotHoldAreRefusedBeforeTheImageIsMade) {
  // A 7000 x 7000 document in a few hundred bytes: its merged image (raw or
  // PackBits) or its layer's channels are not there.
  std::vector<std::pair<std::string, std::string>> cases;
  Doc small;  // 8 x 6 without layers: its header then says 7000 x 7000
  std::string flat = Build(small).substr(0, 26 + 4 + 8 + 4);
  flat.replace(14, 8, std::string("\0\0\x1b\x58\0\0\x1b\x58", 8));
  cases.push_back({"merged, raw", flat + std::string("\0\0", 2) + std::string(1000, 'r')});
  std::string table;
  for (int i = 0; i < 3 * 7000; ++i) Be16(table, 100);  // rows of 100 bytes, none of them there
  cases.push_back({"merged, PackBits", flat + std::string("\0\x01", 2) + table + std::string(1000, 'p')});
  Doc layered;
  layered.layers.push_back(MakeLayer(0, 0, 2, 2, {0, 1, 2}, false, 1));
  layered.layers[0].bottom = layered.layers[0].right = 7000;  // channels of 2 x 2 stated for 7000 x 7000
  cases.push_back({"layer", Build(layered)});
  // A PackBits channel whose row counts add up to more than its stated
  // length (16 bytes: the compression word, the table and 10 bytes of rows).
  Doc wide;
  wide.layers.push_back(MakeLayer(0, 0, 4, 100000, {0, 1, 2}, true, 1));
  std::string cut = Build(wide);
  const size_t record = 26 + 4 + 8 + 4 + 4 + 2;
  cut.replace(record + 18 + 2, 4, std::string("\0\0\0\x10", 4));
  cases.push_back({"PackBits rows past the channel", cut});
  for (const auto &c : cases) {
    tiv_test::ResetPeakBytes();
    const uint64_t start = tiv_test::PeakBytes();
    TivSetLastError(0);
    EXPECT_EQ(LoadBytes(c.second), 0u) << c.first;
    EXPECT_EQ(TivGetLastError(), 0) << c.first;
    EXPECT_LE(tiv_test::PeakBytes() - start, 256u * 1024) << c.first << ": refused before any image-sized block";
  }
}

TEST_F(PsdTest, NegativeLayerCountsCountTheirAbsoluteValue) {
  Doc d = RulesDocument();
  d.layerCountField = -6;
  Record r(LoadBytes(Build(d)));
  ASSERT_TRUE(r);
  View v(r.h);
  EXPECT_EQ(v.rec().layerCount, 6);
}

TEST_F(PsdTest, AbortIsAskedAtItsRhythmAndEndsTheLoad) {
  // One 40-row layer of four raw channels: the header, the record, the
  // layer's channel data and every 16 rows of each channel.
  Doc d;
  d.width = 3, d.height = 40;
  d.layers.push_back(MakeLayer(0, 0, 40, 3, {-1, 0, 1, 2}, false, 1));
  const std::string bytes = Build(d);
  tt::ScriptAbort({0});
  {
    Record r(LoadBytes(bytes));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(tt::AbortQuestions(), 1 + 1 + 1 + 4 * 3);
  const int questions = tt::AbortQuestions();
  for (int stop = 1; stop <= questions; ++stop) {
    std::vector<int> answers(static_cast<size_t>(stop - 1), 0);
    answers.push_back(1);
    tt::ScriptAbort(answers);
    EXPECT_EQ(LoadBytes(bytes), 0u) << stop;
  }
}

TEST_F(PsdTest, AllocationFailuresFreeEverything) {
  const std::string documents[] = {Build(RulesDocument()), Build(TextDocument(TextBlock(TextSpec{})))};
  for (const std::string &bytes : documents) {
    // Every allocation of the process, first, so that the font layer's own
    // set-up runs short too: a load that manages without one is fine, one
    // that fails says -4; nothing leaks.
    tt::WalkEveryAllocationFailure(
        [&] { return static_cast<long>(LoadBytes(bytes)); },
        [](long r, bool injected) {
          if (injected && r == 0) {
            EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY);
          }
          TivSetLastError(0);
        },
        [](long r) {
          if (r) tiv::DestroyLayeredImage(static_cast<MOXHANDLE>(r));
        });
    // Every memory handle in turn: no result, last error -4.
    int runs = 0;
    tt::WalkAllocationFailures(
        [&] {
          ++runs;
          return static_cast<long>(LoadBytes(bytes));
        },
        [](long r, bool injected) {
          if (injected) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(TivGetLastError(), TIV_ERR_MEMORY);
          }
          TivSetLastError(0);
        },
        [](long r) {
          if (r) tiv::DestroyLayeredImage(static_cast<MOXHANDLE>(r));
        });
    EXPECT_GT(runs, 8);  // the walk reached the layers
  }
  // The font layer recovers: the text record is made once memory is back.
  Record r(LoadBytes(documents[1]));
  ASSERT_TRUE(r);
  View v(r.h);
  EXPECT_EQ(v.rec().layers[0].kind, TIV_LAYER_TEXT);
}

TEST_F(PsdTest, StreamFormsAndTheDispatch) {
  Doc d;
  d.width = 4, d.height = 2;
  Layer l = MakeLayer(0, 0, 2, 4, {-1, 0, 1, 2}, false, 1);
  for (uint8_t &b : l.chans[0].data) b = 128;  // half transparent over nothing
  for (int p = 1; p < 4; ++p)
    for (uint8_t &b : l.chans[p].data) b = 200;
  d.layers.push_back(l);
  const std::string bytes = Build(d);
  const std::string path = tt::TempDir() + "/doc.psd";
  tt::WriteFileBytes(path, bytes);

  FILE *f = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  EXPECT_EQ(TivLoadPsd(f), 0u);  // reads nothing
  {
    Record r(TivLoadPsdAsImage(f));
    EXPECT_TRUE(r);
  }
  std::fseek(f, 4, SEEK_SET);  // the signature is checked where the stream stands
  EXPECT_EQ(TivLoadPsdAsImage(f), 0u);
  std::fclose(f);
  EXPECT_EQ(TivLoadPsdAsImage(nullptr), 0u);
  EXPECT_EQ(TivLoadPsdFileAsImage(nullptr), 0u);
  EXPECT_EQ(TivLoadPsdFile("/nonexistent/doc.psd"), 0u);

  // Flat open on black, thumbnail on white, layered open the record itself.
  tt::NameBuffer name(path);
  tiv::OwnedHandle onBlack(TivOpenFile(name, 0, nullptr));
  ASSERT_TRUE(onBlack);
  EXPECT_EQ(tt::DibColor(onBlack.get(), 0, 0), 0x646464u);  // 200 * 128 / 255
  tiv::OwnedHandle onWhite(TivOpenFileThumbnail(name, 100, 100, 0, 0));
  ASSERT_TRUE(onWhite);
  EXPECT_EQ(tt::DibColor(onWhite.get(), 0, 0), 0xE3E3E3u);  // (127 * 255 + 200 * 128) / 255
  OpenOptions options{};
  options.word[1] = 1;
  Record layered(TivOpenFileAsImage(name, 0, &options));
  ASSERT_TRUE(layered);
  View v(layered.h);
  EXPECT_EQ(v.rec().layerCount, 1);
  EXPECT_EQ(options.word[1], 1);
}

}  // namespace
