// WMF and EMF loading: frames, backgrounds, the coverage mask, the
// dispatch rows, drawing by GDI's pixel rules, damaged files and the report
// of what was not drawn.
#include <cstring>
#include <thread>

#include "external/metafile.h"
#include "layers/layered.h"
#include "metafile/metafile.h"
#include "platform/gdi.h"
#include "support/testing.h"

namespace {

// ---- small metafile builders ----------------------------------------------------

void Put32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string &s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

// An enhanced metafile recorded on the virtual screen; frame in 0.01 mm.
struct Emf {
  std::string bytes;
  int records = 0;
  explicit Emf(int frameRight = 2540, int frameBottom = 2540, uint16_t handles = 4) {
    Put32(bytes, 1);
    Put32(bytes, 108);
    for (int v : {0, 0, 95, 95, 0, 0, frameRight, frameBottom}) Put32(bytes, static_cast<uint32_t>(v));
    Put32(bytes, 0x464D4520);
    Put32(bytes, 0x10000);
    Put32(bytes, 0);  // size, patched
    Put32(bytes, 0);  // records, patched
    Put32(bytes, handles);
    for (int v : {0, 0, 0, 1920, 1080, 508, 286, 0, 0, 0, 508000, 286000}) Put32(bytes, static_cast<uint32_t>(v));
    records = 1;
  }
  Emf &Rec(uint32_t type, std::vector<uint32_t> words) {
    Put32(bytes, type);
    Put32(bytes, static_cast<uint32_t>(8 + 4 * words.size()));
    for (uint32_t w : words) Put32(bytes, w);
    ++records;
    return *this;
  }
  Emf &Raw(const std::string &record) {
    bytes += record;
    ++records;
    return *this;
  }
  std::string Finish() {
    Rec(14, {0, 16, 20});
    std::string out = bytes;
    const uint32_t size = static_cast<uint32_t>(out.size());
    std::memcpy(&out[48], &size, 4);
    std::memcpy(&out[52], &records, 4);
    return out;
  }
};

// EMF records used below.
enum : uint32_t {
  kPolygon16 = 86, kRectangle = 43, kEllipse = 42, kCreateBrush = 39, kCreatePen = 38, kSelect = 37, kDelete = 40,
  kSaveDc = 33, kSetBkMode = 18, kComment = 70, kFont = 82, kTextW = 84,
};

// A solid brush in slot 1, a pen in slot 2, both selected.
Emf &SolidPenAndBrush(Emf &e, uint32_t brush, uint32_t pen, uint32_t penStyle = 0) {
  e.Rec(kCreateBrush, {1, 0, brush, 0}).Rec(kSelect, {1});
  e.Rec(kCreatePen, {2, penStyle, 1, 0, pen}).Rec(kSelect, {2});
  return e;
}

// A Windows metafile: records of 16-bit words, optional placeable header.
struct Wmf {
  std::string records;
  uint16_t objects = 4;
  Wmf &Rec(uint16_t func, std::vector<uint16_t> params) {
    Put32(records, static_cast<uint32_t>(3 + params.size()));
    Put16(records, func);
    for (uint16_t p : params) Put16(records, p);
    return *this;
  }
  std::string Bytes(bool placeable, int16_t right = 1440, int16_t bottom = 1440, uint16_t unitsPerInch = 1440,
                    uint16_t type = 1) const {
    std::string out;
    if (placeable) {
      Put32(out, 0x9AC6CDD7);
      Put16(out, 0);
      for (int16_t v : {int16_t(0), int16_t(0), right, bottom}) Put16(out, static_cast<uint16_t>(v));
      Put16(out, unitsPerInch);
      Put32(out, 0);
      Put16(out, 0);
    }
    std::string body = records;
    Put32(body, 3);
    Put16(body, 0);  // end record
    Put16(out, type);
    Put16(out, 9);
    Put16(out, 0x300);
    Put32(out, static_cast<uint32_t>((18 + body.size()) / 2));
    Put16(out, objects);
    Put32(out, 64);
    Put16(out, 0);
    return out + body;
  }
};

// The picture's window (1440 units square) and a solid red brush.
Wmf RedSquareWmf(int16_t left, int16_t top, int16_t right, int16_t bottom) {
  Wmf w;
  w.Rec(0x020B, {0, 0}).Rec(0x020C, {1440, 1440});
  w.Rec(0x02FC, {0, 0x00FF, 0x0000, 0}).Rec(0x012D, {0});  // brush: style, colour (2 words), hatch
  w.Rec(0x02FA, {5, 0, 0, 0, 0}).Rec(0x012D, {1});           // null pen
  w.Rec(0x041B, {static_cast<uint16_t>(bottom), static_cast<uint16_t>(right), static_cast<uint16_t>(top),
                 static_cast<uint16_t>(left)});
  return w;
}

// Pixel (x, y from the top) of a 16- or 24-bit DIB as 0x00RRGGBB.
uint32_t Colour(MOXHANDLE dib, int x, int y) {
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  const uint8_t *px = reinterpret_cast<const uint8_t *>(bi) + 40 + 4 * bi->biClrUsed;
  const size_t stride = ((size_t(bi->biWidth) * bi->biBitCount + 31) / 32) * 4;
  const uint8_t *row = px + stride * (bi->biHeight - 1 - y);
  uint32_t v = 0;
  if (bi->biBitCount == 24) {
    v = (uint32_t(row[3 * x + 2]) << 16) | (uint32_t(row[3 * x + 1]) << 8) | row[3 * x];
  } else if (bi->biBitCount == 16) {
    const uint32_t w = row[2 * x] | (row[2 * x + 1] << 8);
    const uint32_t r = (w >> 10) & 31, g = (w >> 5) & 31, b = w & 31;
    v = ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
  } else if (bi->biBitCount == 8) {
    v = row[x];
  }
  MoxMemUnlock(dib);
  return v;
}

class MetafileTest : public tt::LeakCheckedTest {
 protected:
  void SetUp() override {
    tt::LeakCheckedTest::SetUp();
    gdiAtStart_ = tiv_platform::LiveGdiObjects();
    metafilesAtStart_ = tiv_metafile::LiveMetafiles();
    dir_ = tt::TempDir();
  }
  void TearDown() override {
    EXPECT_EQ(tiv_platform::LiveGdiObjects(), gdiAtStart_) << "GDI objects left behind";
    EXPECT_EQ(tiv_metafile::LiveMetafiles(), metafilesAtStart_) << "metafiles left behind";
    tt::LeakCheckedTest::TearDown();
  }
  std::string File(const std::string &name, const std::string &bytes) {
    const std::string path = dir_ + "/" + name;
    tt::WriteFileBytes(path, bytes);
    return path;
  }
  long gdiAtStart_ = 0, metafilesAtStart_ = 0;
  std::string dir_;
};

TEST_F(MetafileTest, PlaceableWmfOfAnInchIs96PixelsOverWhite) {
  // Red over the left half of the picture.
  const std::string path = File("inch.wmf", RedSquareWmf(0, 0, 720, 1440).Bytes(true));
  const MOXHANDLE dib = TivLoadWMFfile(path.c_str());
  ASSERT_NE(dib, 0u);
  const tt::DibInfo info = tt::GetInfo(dib);
  EXPECT_EQ(info.width, 96) << "floor(254 x 0.3785011355034065)";
  EXPECT_EQ(info.height, 96);
  EXPECT_EQ(info.bits, 16) << "the WMF capture of a true-colour screen";
  const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(dib));
  EXPECT_EQ(bi->biXPelsPerMeter, 3780);
  EXPECT_EQ(bi->biYPelsPerMeter, 3780);
  MoxMemUnlock(dib);
  EXPECT_EQ(Colour(dib, 10, 50), 0xFF0000u);
  EXPECT_EQ(Colour(dib, 80, 50), 0xFFFFFFu) << "the WMF background is white";
  MoxMemFree(dib);

  // Some writers (Inkscape among them) count the placeable header into the
  // standard header's size: such a file reads as far as it goes.
  std::string counted = RedSquareWmf(0, 0, 720, 1440).Bytes(true);
  uint32_t words;
  std::memcpy(&words, &counted[22 + 6], 4);
  words += 11;
  std::memcpy(&counted[22 + 6], &words, 4);
  const std::string countedPath = File("counted.wmf", counted);
  const MOXHANDLE again = TivLoadWMFfile(countedPath.c_str());
  ASSERT_NE(again, 0u);
  EXPECT_EQ(tt::GetInfo(again).width, 96);
  EXPECT_EQ(Colour(again, 10, 50), 0xFF0000u);
  MoxMemFree(again);
}

TEST_F(MetafileTest, WmfWithoutUnitsPerInchTakesTheScreenOrTheConvertedFrame) {
  const std::string path = File("noinch.wmf", RedSquareWmf(0, 0, 720, 1440).Bytes(true, 1440, 1440, 0));
  const MOXHANDLE wmf = TivLoadWMFfile(path.c_str());
  ASSERT_NE(wmf, 0u);
  EXPECT_EQ(tt::GetInfo(wmf).width, 1920);
  EXPECT_EQ(tt::GetInfo(wmf).height, 1080);
  EXPECT_EQ(Colour(wmf, 100, 500), 0xFF0000u) << "the window is stretched over the screen";
  EXPECT_EQ(Colour(wmf, 1800, 500), 0xFFFFFFu);
  MoxMemFree(wmf);
  // Through the EMF path: the converted frame is the whole screen.
  const MOXHANDLE emf = TivLoadEMFfile(path.c_str());
  ASSERT_NE(emf, 0u);
  EXPECT_EQ(tt::GetInfo(emf).width, 1920);
  EXPECT_EQ(tt::GetInfo(emf).height, 1080);
  EXPECT_EQ(tt::GetInfo(emf).bits, 24);
  EXPECT_EQ(Colour(emf, 100, 500), 0xFF0000u);
  EXPECT_EQ(Colour(emf, 1800, 500), 0xE6E6E6u);
  MoxMemFree(emf);
  // With units per inch the EMF path takes the placeable frame.
  const std::string inch = File("inch.wmf", RedSquareWmf(0, 0, 720, 1440).Bytes(true));
  const MOXHANDLE small = TivLoadEMFfile(inch.c_str());
  ASSERT_NE(small, 0u);
  EXPECT_EQ(tt::GetInfo(small).width, 96);
  MoxMemFree(small);
}

TEST_F(MetafileTest, WmfThumbnailStretchesToTheBoxWithoutKeepingTheAspect) {
  const std::string path = File("half.wmf", RedSquareWmf(0, 0, 720, 1440).Bytes(true));
  const MOXHANDLE dib = TivLoadWMFfileThumbnail(path.c_str(), 200, 50);
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(tt::GetInfo(dib).width, 200);
  EXPECT_EQ(tt::GetInfo(dib).height, 50);
  // Without a pen the rectangle stops one pixel short of its right and bottom edge.
  EXPECT_EQ(Colour(dib, 5, 49), 0xFFFFFFu);
  for (int y : {0, 25, 48}) {
    EXPECT_EQ(Colour(dib, 5, y), 0xFF0000u);
    EXPECT_EQ(Colour(dib, 98, y), 0xFF0000u);
    EXPECT_EQ(Colour(dib, 102, y), 0xFFFFFFu);
  }
  MoxMemFree(dib);
}

TEST_F(MetafileTest, EmfFrameBackgroundAndDrawingFollowGdiRules) {
  // A 1-inch frame; a rectangle (10,10)-(20,20) with a black pen and red
  // brush, and a polygon: GDI excludes the box's right and bottom edge.
  Emf e;
  SolidPenAndBrush(e, 0x0000FF, 0x000000);
  e.Rec(kRectangle, {10, 10, 20, 20});
  e.Rec(kPolygon16, {0, 0, 0, 0, 3, (40u << 16) | 40u, (40u << 16) | 60u, (60u << 16) | 40u});
  const std::string path = File("shapes.emf", e.Finish());
  const MOXHANDLE dib = TivLoadEMFfile(path.c_str());
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(tt::GetInfo(dib).width, 96) << "2540 x 1920 / 50800";
  EXPECT_EQ(tt::GetInfo(dib).height, 95) << "2540 x 1080 / 28600: the screen's 286 mm are a little more than 1080 pixels";
  EXPECT_EQ(tt::GetInfo(dib).bits, 24);
  struct Px {
    int x, y;
    uint32_t want;
  } cases[] = {{10, 10, 0}, {19, 15, 0}, {15, 19, 0}, {15, 15, 0xFF0000}, {20, 15, 0xE6E6E6}, {15, 20, 0xE6E6E6},
               {5, 5, 0xE6E6E6}, {40, 40, 0}, {45, 42, 0xFF0000}, {90, 90, 0xE6E6E6}};
  for (const Px &p : cases) EXPECT_EQ(Colour(dib, p.x, p.y), p.want) << p.x << "," << p.y;
  MoxMemFree(dib);
  const MOXHANDLE thumb = TivLoadEMFfileThumbnail(path.c_str(), 10, 10);
  ASSERT_NE(thumb, 0u);
  EXPECT_EQ(tt::GetInfo(thumb).width, 96) << "the box is not used";
  MoxMemFree(thumb);
}

// A path of two figures drawn with MOVETO and LINETO, the inner one turning
// the other way: filled by the winding rule, the inner one stays a hole;
// the world transform (a sixteenth) applies to the path.
TEST_F(MetafileTest, PathFiguresKeepTheirHolesUnderAWorldTransform) {
  Emf e;
  SolidPenAndBrush(e, 0x0000FF, 0x0000FF);
  e.Rec(36, {0x3D800000, 0, 0, 0x3D800000, 0, 0, 2});  // left-multiply by a sixteenth
  e.Rec(19, {2});                                      // winding
  e.Rec(59, {});                                       // begin path
  auto figure = [&](int a, int b, bool clockwise) {
    const int x[4] = {a, b, b, a}, y[4] = {a, a, b, b};
    e.Rec(27, {uint32_t(16 * x[0]), uint32_t(16 * y[0])});
    for (int k = 1; k < 4; ++k) {
      const int i = clockwise ? k : 4 - k;
      e.Rec(54, {uint32_t(16 * x[i]), uint32_t(16 * y[i])});
    }
    e.Rec(61, {});  // close figure
  };
  figure(10, 80, true);
  figure(30, 60, false);
  e.Rec(60, {});                      // end path
  e.Rec(62, {0, 0, 0, 0});            // fill path
  const std::string path = File("path.emf", e.Finish());
  const MOXHANDLE dib = TivLoadEMFfile(path.c_str());
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(Colour(dib, 20, 20), 0xFF0000u) << "between the figures";
  EXPECT_EQ(Colour(dib, 45, 45), 0xE6E6E6u) << "inside the inner figure";
  EXPECT_EQ(Colour(dib, 85, 85), 0xE6E6E6u) << "outside";
  MoxMemFree(dib);
}

// A monochrome pattern brush draws its 0 bits in the text colour and its 1
// bits in the background colour in force when it is used.
TEST_F(MetafileTest, MonochromeBrushTakesTheTextAndBackgroundColours) {
  Emf e;
  std::vector<uint32_t> w = {1, 0, 32, 40, 72, 32};  // slot, usage, header at 32 (40 bytes), bits at 72 (32 bytes)
  for (uint32_t v : {40u, 8u, 8u, 1u | (1u << 16), 0u, 32u, 0u, 0u, 0u, 0u}) w.push_back(v);  // 8 x 8, 1 bit
  for (int row = 0; row < 8; ++row) w.push_back(0xF0);  // left half set
  e.Rec(93, w).Rec(kSelect, {1});
  e.Rec(kSelect, {0x80000008});  // null pen
  e.Rec(24, {0x00FF00});         // text colour: green
  e.Rec(25, {0xFF0000});         // background colour: blue
  e.Rec(kRectangle, {0, 0, 40, 40});
  const std::string path = File("mono.emf", e.Finish());
  const MOXHANDLE dib = TivLoadEMFfile(path.c_str());
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(Colour(dib, 1, 5), 0x0000FFu) << "a set bit: the background colour";
  EXPECT_EQ(Colour(dib, 6, 5), 0x00FF00u) << "a clear bit: the text colour";
  EXPECT_EQ(Colour(dib, 9, 13), 0x0000FFu) << "the tile repeats";
  MoxMemFree(dib);
}

TEST_F(MetafileTest, MaskMarksWhereTheDrawingPaints) {
  struct Case {
    const char *name;
    bool draw;
    int right, bottom;  // of the rectangle (logical = device units)
  } cases[] = {{"full", true, 200, 200}, {"empty", false, 0, 0}, {"part", true, 48, 96}};
  for (const Case &c : cases) {
    Emf e;
    if (c.draw) {
      SolidPenAndBrush(e, 0x123456, 0x123456);
      e.Rec(kRectangle, {0, 0, uint32_t(c.right), uint32_t(c.bottom)});
    }
    const std::string path = File(std::string(c.name) + ".emf", e.Finish());
    const MOXHANDLE mask = TivLoadEMFfileMask(path.c_str());
    ASSERT_NE(mask, 0u) << c.name;
    const auto *bi = static_cast<const TivBitmapInfoHeader *>(MoxMemLock(mask));
    EXPECT_EQ(bi->biBitCount, 8);
    EXPECT_EQ(bi->biClrUsed, 256u);
    EXPECT_EQ(bi->biClrImportant, 256u);
    EXPECT_EQ(bi->biXPelsPerMeter, 72);
    MoxMemUnlock(mask);
    EXPECT_EQ(tt::TableEntry(mask, 200), 0xC8C8C8u);
    for (int y : {0, 50, 94})
      for (int x : {0, 30, 60, 95}) {
        const bool painted = c.draw && x < c.right && y < c.bottom;
        EXPECT_EQ(tt::DibPixel(mask, x, y), painted ? 255u : 0u) << c.name << " " << x << "," << y;
      }
    MoxMemFree(mask);
  }
}

TEST_F(MetafileTest, DispatchOpensThumbnailsAndLayersWithTheMask) {
  Emf e;
  SolidPenAndBrush(e, 0x00FF00, 0x00FF00);
  e.Rec(kRectangle, {0, 0, 48, 96});
  const std::string emf = File("half.emf", e.Finish());
  const std::string wmf = File("half.wmf", RedSquareWmf(0, 0, 720, 1440).Bytes(true));

  tt::NameBuffer emfName(emf), wmfName(wmf);
  const MOXHANDLE flat = TivOpenFile(emfName, 0, nullptr);
  ASSERT_NE(flat, 0u);
  EXPECT_EQ(tt::GetInfo(flat).bits, 24);
  EXPECT_EQ(tt::GetInfo(flat).width, 96);
  MoxMemFree(flat);
  const MOXHANDLE wflat = TivOpenFile(wmfName, 0, nullptr);
  ASSERT_NE(wflat, 0u);
  EXPECT_EQ(tt::GetInfo(wflat).bits, 24) << "16-bit captures are widened by the dispatch";
  EXPECT_EQ(tt::DibColor(wflat, 10, 10), 0xFF0000u);
  MoxMemFree(wflat);

  // Thumbnails: the EMF at full size, the WMF drawn at the box.
  const MOXHANDLE et = TivOpenFileThumbnail(emfName, 20, 20, 0, 0);
  ASSERT_NE(et, 0u);
  EXPECT_EQ(tt::GetInfo(et).width, 96);
  MoxMemFree(et);
  const MOXHANDLE wt = TivOpenFileThumbnail(wmfName, 30, 10, 0, 0);
  ASSERT_NE(wt, 0u);
  EXPECT_EQ(tt::GetInfo(wt).width, 30);
  EXPECT_EQ(tt::GetInfo(wt).height, 10);
  MoxMemFree(wt);

  // Layered: layer 0's mask is the coverage mask.
  const MOXHANDLE rec = TivOpenFileAsImage(emfName, 0, nullptr);
  ASSERT_NE(rec, 0u);
  auto *li = static_cast<LayeredImage *>(MoxMemLock(rec));
  const MOXHANDLE mask = li->layers[0].mask;
  EXPECT_EQ(tt::DibPixel(mask, 10, 10), 255u);
  EXPECT_EQ(tt::DibPixel(mask, 80, 10), 0u);
  MoxMemUnlock(rec);
  tiv::DestroyLayeredImage(rec);
}

TEST_F(MetafileTest, DamagedFilesGiveNoneAndLeakNothing) {
  Emf good;
  SolidPenAndBrush(good, 0xFF, 0);
  good.Rec(kRectangle, {0, 0, 10, 10});
  const std::string base = good.Finish();
  auto patched = [&](size_t at, uint32_t v) {
    std::string s = base;
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  const size_t firstRecord = 108;
  struct Case {
    const char *name;
    std::string bytes;
  } none[] = {
      {"size not a multiple of 4", patched(firstRecord + 4, 22)},
      {"size past the end", patched(firstRecord + 4, 0x7FFFFFF0)},
      {"size below 8", patched(firstRecord + 4, 4)},
      {"truncated", base.substr(0, base.size() - 10)},
      {"bad signature", patched(40, 0x12345678)},
      {"empty file", ""},
      {"WMF of type 3", RedSquareWmf(0, 0, 10, 10).Bytes(true, 1440, 1440, 1440, 3)},
      {"WMF shorter than its header says", RedSquareWmf(0, 0, 10, 10).Bytes(true).substr(0, 60)},
      {"WMF short by its end record", [] {
         const std::string w = RedSquareWmf(0, 0, 10, 10).Bytes(true);
         return w.substr(0, w.size() - 6);
       }()},
      {"absurd placeable frame", RedSquareWmf(0, 0, 10, 10).Bytes(true, 32767, 32767, 1)},
      {"absurd EMF frame", patched(32, 0x7FFFFFFF)},
  };
  for (const Case &c : none) {
    const std::string path = File("bad.emf", c.bytes);
    EXPECT_EQ(TivLoadEMFfile(path.c_str()), 0u) << c.name;
    EXPECT_EQ(TivLoadEMFfileMask(path.c_str()), 0u) << c.name;
    EXPECT_EQ(TivLoadWMFfile(path.c_str()), 0u) << c.name;
  }
  EXPECT_EQ(TivLoadEMFfile(nullptr), 0u);
  EXPECT_EQ(TivLoadEMFfile(""), 0u);
  EXPECT_EQ(TivLoadWMFfile((dir_ + "/missing.wmf").c_str()), 0u);

  // Records whose contents do not fit are skipped; the rest still draws.
  Emf odd;
  SolidPenAndBrush(odd, 0xFF, 0);
  odd.Rec(kPolygon16, {0, 0, 0, 0, 0x40000000, 0});  // more points than the record holds
  odd.Rec(kSelect, {999});                             // object index out of range
  odd.Rec(kDelete, {0});
  odd.Rec(kCreateBrush, {70000, 0, 0, 0});
  odd.Rec(kCreateBrush, {1, 0, 0x00FF00, 0});           // replaces the selected brush: it stays selected
  odd.Rec(34, {uint32_t(-1)});                           // would restore the playback's own state
  // Text in a font of an absurd size draws nothing and holds nothing back.
  std::vector<uint32_t> huge = {3, uint32_t(-2000000000), 0, 0, 0, 400, 0, 0};
  huge.resize(8 + 16, 0);
  huge[8] = 'D' | ('e' << 16);
  odd.Rec(kFont, huge).Rec(kSelect, {3});
  odd.Rec(kTextW, {0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, 50, 50, 2, 76, 0, 0, 0, 0, 0, 0, 'H' | ('i' << 16)});
  for (int i = 0; i < 5000; ++i) odd.Rec(kSaveDc, {});  // deeply nested saves
  odd.Rec(kRectangle, {0, 0, 10, 10});
  const std::string path = File("odd.emf", odd.Finish());
  const MOXHANDLE dib = TivLoadEMFfile(path.c_str());
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(Colour(dib, 5, 5), 0xFF0000u);
  MoxMemFree(dib);
  const tiv_metafile::PlaybackReport r = tiv::LastMetafileReport();
  EXPECT_EQ(r.skippedByType.at(kPolygon16), 1u);
  EXPECT_EQ(r.skippedByType.at(kSelect), 1u);
  EXPECT_EQ(r.skippedByType.at(34), 1u);
  EXPECT_EQ(r.skippedByType.at(kSaveDc), 5000u - 4095u)
      << "saves beyond 4096 levels are refused (the playback keeps one for itself)";
}

TEST_F(MetafileTest, ReportSaysWhatWasNotDrawnAndWhichFontsWereReplaced) {
  Emf e;
  // An EMF+ comment, an OpenGL record, a record type nobody knows, and a
  // font that is not installed.
  std::string plus;
  Put32(plus, kComment);
  Put32(plus, 24);
  Put32(plus, 12);
  Put32(plus, 0x2B464D45);
  Put32(plus, 0);
  Put32(plus, 0);
  e.Raw(plus).Raw(plus);
  e.Rec(102, {0});
  e.Rec(250, {1, 2});
  std::vector<uint32_t> font = {3, uint32_t(-20), 0, 0, 0, 400, 0, 0};
  const char *face = "Wingdings";
  std::vector<uint16_t> wide(32, 0);
  for (int i = 0; face[i]; ++i) wide[i] = static_cast<uint16_t>(face[i]);
  for (int i = 0; i < 32; i += 2) font.push_back(wide[i] | (uint32_t(wide[i + 1]) << 16));
  e.Rec(kFont, font).Rec(kSelect, {3});
  SolidPenAndBrush(e, 0xFF, 0);
  e.Rec(kRectangle, {0, 0, 10, 10});
  // Marked as an OpenGL metafile: there is no OpenGL here, so it plays with
  // GDI alone and still draws.
  std::string bytes = e.Finish();
  const uint32_t openGl = 1;
  std::memcpy(&bytes[96], &openGl, 4);
  const std::string path = File("report.emf", bytes);
  const MOXHANDLE dib = TivLoadEMFfile(path.c_str());
  ASSERT_NE(dib, 0u);
  EXPECT_EQ(Colour(dib, 5, 5), 0xFF0000u);
  MoxMemFree(dib);
  const tiv_metafile::PlaybackReport r = tiv::LastMetafileReport();
  EXPECT_EQ(r.emfPlusRecords, 2u);
  EXPECT_EQ(r.openGlRecords, 1u);
  EXPECT_EQ(r.skippedByType.at(250), 1u);
  ASSERT_EQ(r.fontSubstitutions.size(), 1u);
  EXPECT_EQ(r.fontSubstitutions[0].first, "Wingdings");
  const std::vector<std::string> lines = tiv_metafile::DescribeReport(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "EMF+ records not drawn: 2; drawn from the GDI fallback");
  EXPECT_EQ(lines[2], "records not drawn: 1 x record type 250");
  EXPECT_EQ(lines[3], "font Wingdings replaced by " + r.fontSubstitutions[0].second);
}

TEST_F(MetafileTest, TextDrawsWithTheSelectedFontAndTransparentBackground) {
  // "Hi" in a 40-pixel DejaVu Sans, black on a transparent background, at (10, 10) top-left aligned.
  Emf e;
  std::vector<uint32_t> font = {1, uint32_t(-40), 0, 0, 0, 700, 0, 0};
  const char *face = "DejaVu Sans";
  std::vector<uint16_t> wide(32, 0);
  for (int i = 0; face[i]; ++i) wide[i] = static_cast<uint16_t>(face[i]);
  for (int i = 0; i < 32; i += 2) font.push_back(wide[i] | (uint32_t(wide[i + 1]) << 16));
  e.Rec(kFont, font).Rec(kSelect, {1}).Rec(kSetBkMode, {1});
  // EMR_EXTTEXTOUTW: bounds, mode, scales, reference, count, string offset, options, rect, dx offset, "Hi".
  e.Rec(kTextW, {0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, 10, 10, 2, 76, 0, 0, 0, 0, 0, 0, 'H' | ('i' << 16)});
  const std::string path = File("text.emf", e.Finish());
  const MOXHANDLE dib = TivLoadEMFfile(path.c_str());
  ASSERT_NE(dib, 0u);
  const tt::DibInfo info = tt::GetInfo(dib);
  int dark = 0, x0 = 96, x1 = 0, y0 = 96, y1 = 0;
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) {
      const uint32_t c = Colour(dib, x, y);
      EXPECT_TRUE(c == 0 || c == 0xE6E6E6) << "no anti-aliasing: " << std::hex << c;
      if (c == 0) {
        ++dark;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
  EXPECT_GT(dark, 100);
  EXPECT_GE(x0, 10);
  EXPECT_GE(y0, 10);
  EXPECT_LE(y1, 10 + 48) << "within the cell";
  EXPECT_GT(y1 - y0, 25) << "cap height of a 40-pixel em";
  MoxMemFree(dib);
}

// Playback from many threads at once (each on its own context) gives the
// same pixels. The loaders' memory handles are left out: this exercises the
// GDI layer and the player.
std::vector<uint8_t> PlayWmf(const std::string &bytes, int w, int h) {
  using namespace win;
  // The file's standard header starts after its 22-byte placeable header.
  const HENHMETAFILE mf = SetWinMetaFileBits(static_cast<uint32_t>(bytes.size() - 22),
                                             reinterpret_cast<const uint8_t *>(bytes.data()) + 22, 0, nullptr);
  const HDC dc = CreateCompatibleDC(0);
  BITMAPINFO bi{};
  bi.bmiHeader = {40, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void *bits = nullptr;
  const HBITMAP bm = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, 0, 0);
  const HGDIOBJ old = SelectObject(dc, bm);
  const RECT r{0, 0, w, h};
  PlayEnhMetaFile(dc, mf, &r);
  std::vector<uint8_t> out(size_t((w * 3 + 3) & ~3) * h);
  GetDIBits(dc, bm, 0, h, out.data(), &bi, DIB_RGB_COLORS);
  SelectObject(dc, old);
  DeleteObject(bm);
  DeleteDC(dc);
  DeleteEnhMetaFile(mf);
  return out;
}

TEST_F(MetafileTest, PlaybackFromManyThreadsAgrees) {
  const std::string bytes = tt::ReadFileBytes(tt::DataPath("wmf/im__wmf__clock.wmf"));
  ASSERT_GT(bytes.size(), 100u);
  const std::vector<uint8_t> want = PlayWmf(bytes, 300, 200);
  std::atomic<int> differ{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i)
        if (PlayWmf(bytes, 300, 200) != want) ++differ;
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(differ, 0);
  int drawn = 0;
  for (size_t i = 0; i + 2 < want.size(); i += 3) drawn += want[i] != 0 || want[i + 1] != 0 || want[i + 2] != 0;
  EXPECT_GT(drawn, 1000) << "the clock was drawn";
}

}  // namespace

// The tool says what a metafile's playback did not draw as recorded: on
// `info` beside the picture's facts, on `convert` as a message.
TEST(MetafileToolTest, InfoAndConvertReportWhatWasNotDrawn) {
  const std::string tool = tt::Quote(std::string(TIV_BINARY_DIR) + "/tools/tiv");
  const std::string data = std::string(TIV_SOURCE_DIR) + "/tests/data/emf/";
  const std::string dual = tt::Quote(data + "emf2svg__emf__test-183.emf");
  std::string out;
  ASSERT_EQ(tt::RunCommand(tool + " info " + dual + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("not as recorded: EMF+ records not drawn: 6; drawn from the GDI fallback"), std::string::npos)
      << out;
  EXPECT_NE(out.find("not as recorded: font Calibri replaced by "), std::string::npos) << out;
  const std::string dir = tt::TempDir();
  ASSERT_EQ(tt::RunCommand(tool + " convert " + dual + " " + tt::Quote(dir + "/out.png") + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("test-183.emf: EMF+ records not drawn: 6; drawn from the GDI fallback"), std::string::npos)
      << out;
  // A file drawn as recorded gets no such line.
  ASSERT_EQ(tt::RunCommand(tool + " info " + tt::Quote(data + "emf2svg__emf__test-124.emf") + " 2>&1", &out), 0);
  EXPECT_NE(out.find("format: EMF"), std::string::npos) << out;
  EXPECT_EQ(out.find("not as recorded"), std::string::npos) << out;
}

// The compact text record draws as the full one does; gradients shade from
// corner to corner, across or down, and between a triangle's corners.
TEST_F(MetafileTest, SmallTextAndGradientsDraw) {
  auto withFont = [] {
    Emf e;
    std::vector<uint32_t> font = {1, uint32_t(-30), 0, 0, 0, 400, 0, 0};
    const char *face = "DejaVu Sans";
    std::vector<uint16_t> wide(32, 0);
    for (int i = 0; face[i]; ++i) wide[i] = static_cast<uint16_t>(face[i]);
    for (int i = 0; i < 32; i += 2) font.push_back(wide[i] | (uint32_t(wide[i + 1]) << 16));
    e.Rec(kFont, font).Rec(kSelect, {1}).Rec(kSetBkMode, {1});
    return e;
  };
  Emf full = withFont();
  full.Rec(kTextW, {0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, 8, 20, 3, 76, 0, 0, 0, 0, 0, 0, 'W' | ('m' << 16), 'g'});
  Emf small = withFont();
  // EMR_SMALLTEXTOUT: reference, count, options (8-bit characters, no rectangle), mode, scales, "Wmg".
  small.Rec(108, {8, 20, 3, 0x300, 1, 0x3F800000, 0x3F800000, 'W' | ('m' << 8) | ('g' << 16)});
  const std::string fullPath = File("full.emf", full.Finish()), smallPath = File("small.emf", small.Finish());
  const MOXHANDLE a = TivLoadEMFfile(fullPath.c_str()), b = TivLoadEMFfile(smallPath.c_str());
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  int differing = 0, dark = 0;
  for (int y = 0; y < 95; ++y)
    for (int x = 0; x < 96; ++x) {
      differing += Colour(a, x, y) != Colour(b, x, y);
      dark += Colour(b, x, y) == 0;
    }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(dark, 100);
  MoxMemFree(a);
  MoxMemFree(b);

  // Across (0,0)-(64,16): black to white; down (0,20)-(64,36): red to blue;
  // a triangle (0,40) (64,40) (0,90) of red, green and blue corners.
  Emf g;
  auto vertex = [](std::vector<uint32_t> &w, int x, int y, uint16_t r, uint16_t gr, uint16_t bl) {
    w.push_back(uint32_t(x));
    w.push_back(uint32_t(y));
    w.push_back(r | (uint32_t(gr) << 16));
    w.push_back(bl);
  };
  std::vector<uint32_t> across = {0, 0, 0, 0, 2, 1, 0};
  vertex(across, 0, 0, 0, 0, 0);
  vertex(across, 64, 16, 0xFF00, 0xFF00, 0xFF00);
  across.insert(across.end(), {0, 1});
  std::vector<uint32_t> down = {0, 0, 0, 0, 2, 1, 1};
  vertex(down, 0, 20, 0xFF00, 0, 0);
  vertex(down, 64, 36, 0, 0, 0xFF00);
  down.insert(down.end(), {0, 1});
  std::vector<uint32_t> triangle = {0, 0, 0, 0, 3, 1, 2};
  vertex(triangle, 0, 40, 0xFF00, 0, 0);
  vertex(triangle, 64, 40, 0, 0xFF00, 0);
  vertex(triangle, 0, 90, 0, 0, 0xFF00);
  triangle.insert(triangle.end(), {0, 1, 2});
  g.Rec(118, across).Rec(118, down).Rec(118, triangle);
  const std::string gPath = File("gradient.emf", g.Finish());
  const MOXHANDLE dib = TivLoadEMFfile(gPath.c_str());
  ASSERT_NE(dib, 0u);
  auto channel = [&](int x, int y, int shift) { return int((Colour(dib, x, y) >> shift) & 0xFF); };
  EXPECT_LT(channel(1, 8, 8), 16) << "black at the left";
  EXPECT_GT(channel(62, 8, 8), 240) << "white at the right";
  EXPECT_NEAR(channel(32, 8, 8), 128, 12) << "grey half way";
  EXPECT_EQ(channel(32, 8, 16), channel(32, 8, 0)) << "grey: red and blue alike";
  EXPECT_GT(channel(30, 21, 16), 230) << "red at the top";
  EXPECT_GT(channel(30, 34, 0), 200) << "blue at the bottom";
  EXPECT_GT(channel(2, 42, 16), 200) << "red near its corner";
  EXPECT_GT(channel(60, 41, 8), 200) << "green near its corner";
  EXPECT_GT(channel(1, 87, 0), 200) << "blue near its corner";
  EXPECT_EQ(Colour(dib, 60, 85), 0xE6E6E6u) << "outside the triangle";
  MoxMemFree(dib);
}
