// PSD against a real peer: psd-tools decodes every channel of a document and
// tests/support/psd_reference.py applies the reader's rules to them (which
// layers stay, how the transparency and the user mask make the mask); every
// slot we load must carry exactly those pixels. Documents come from
// ImageMagick (written here) and from the collected real-world files in
// tests/data/psd, which must load by the rules or fail cleanly.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/internal.h"
#include "layers/layered.h"
#include "support/testing.h"

namespace {

using PsdInteropTest = tt::LeakCheckedTest;
using Owned = tiv::OwnedHandle;

struct ExpectedSlot {
  int x = 0, y = 0, width = 0, height = 0, visible = 0, opacity = 0, kind = 0;
};

struct Expected {
  std::string outcome;  // loads, loads-deep, fails, unknown
  int width = 0, height = 0, bits = 0;
  std::vector<ExpectedSlot> slots;
  std::string dir;
};

// Runs the reference script on documents (one psd-tools start for all);
// false when it cannot run.
bool Reference(const std::vector<std::string> &docs, bool composite, std::vector<Expected> &all) {
  const std::string py = tt::RequireTool("/usr/bin/python3");
  if (py.empty()) return false;
  const std::string dir = tt::TempDir();
  std::string cmd = py + " " + tt::Quote(std::string(TIV_SOURCE_DIR) + "/tests/support/psd_reference.py") +
                    (composite ? " --composite " : " ") + tt::Quote(dir);
  for (const std::string &d : docs) cmd += " " + tt::Quote(d);
  std::string out;
  if (tt::RunCommand(cmd + " 2>/dev/null", &out) != 0) {
    ADD_FAILURE() << "psd-tools reference failed: " << out;
    return false;
  }
  all.clear();
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word;
    f >> word;
    if (word == "document") {
      int n = 0;
      f >> n;
      all.emplace_back();
      all.back().dir = dir + "/" + std::to_string(n);
    } else if (all.empty()) {
      ADD_FAILURE() << line;
      return false;
    } else if (word == "slot") {
      ExpectedSlot s;
      int index;
      f >> index >> s.x >> s.y >> s.width >> s.height >> s.visible >> s.opacity >> s.kind;
      all.back().slots.push_back(s);
    } else if (all.back().outcome.empty()) {
      Expected &e = all.back();
      e.outcome = word;
      if (word == "loads" || word == "loads-deep") f >> e.width >> e.height >> e.bits;
    }
  }
  return all.size() == docs.size();
}

// A loaded record, destroyed with its layers.
struct Record {
  MOXHANDLE h;
  explicit Record(MOXHANDLE handle) : h(handle) {}
  ~Record() {
    if (h) tiv::DestroyLayeredImage(h);
  }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  MOXHANDLE get() const { return h; }
  explicit operator bool() const { return h != 0; }
};

// The bytes of a DIB's pixels, top row first, without row padding.
std::string TopDownBytes(MOXHANDLE dib) {
  tiv::HandleLock l(dib);
  if (!l) return "";
  const TivBitmapInfoHeader *bi = l.header();
  const size_t row = tiv::DibRowSizeUnchecked(bi->biWidth, bi->biBitCount);
  const size_t used = static_cast<size_t>(bi->biWidth) * (bi->biBitCount / 8);
  std::string s;
  for (int y = bi->biHeight - 1; y >= 0; --y)
    s.append(reinterpret_cast<const char *>(tiv::DibPixels(l.get()) + static_cast<size_t>(y) * row), used);
  return s;
}

// Compares a loaded record with the reference, slot by slot.
void ExpectRecordMatches(MOXHANDLE record, const Expected &e, const std::string &what) {
  tiv::HandleLock l(record);
  ASSERT_TRUE(l) << what;
  const LayeredImage &rec = *l.as<LayeredImage>();
  EXPECT_EQ(rec.width, e.width) << what;
  EXPECT_EQ(rec.height, e.height) << what;
  EXPECT_EQ(static_cast<int>(rec.bitCount), e.bits) << what;
  ASSERT_EQ(rec.layerCount, static_cast<int>(e.slots.size())) << what;
  for (int i = 0; i < rec.layerCount; ++i) {
    const ImageLayer &slot = rec.layers[i];
    const ExpectedSlot &s = e.slots[static_cast<size_t>(i)];
    const std::string at = what + " slot " + std::to_string(i);
    EXPECT_EQ(slot.x, s.x) << at;
    EXPECT_EQ(slot.y, s.y) << at;
    EXPECT_EQ(static_cast<int>(slot.visible), s.visible) << at;
    EXPECT_EQ(slot.opacity, s.opacity) << at;
    EXPECT_EQ(slot.kind, s.kind) << at;
    EXPECT_EQ(slot.text != 0, s.kind == TIV_LAYER_TEXT) << at;
    const tt::DibInfo image = tt::GetInfo(slot.image), mask = tt::GetInfo(slot.mask);
    EXPECT_EQ(image.width, s.width) << at;
    EXPECT_EQ(image.height, s.height) << at;
    EXPECT_EQ(image.bits, e.bits) << at;
    EXPECT_EQ(mask.width, s.width) << at;
    EXPECT_EQ(mask.height, s.height) << at;
    EXPECT_EQ(mask.bits, 8) << at;
    if (e.outcome != "loads") continue;  // samples of other depths are not compared
    const std::string dir = e.dir + "/" + std::to_string(i);
    EXPECT_TRUE(TopDownBytes(slot.image) == tt::ReadFileBytes(dir + ".image")) << at << ": image pixels differ";
    EXPECT_TRUE(TopDownBytes(slot.mask) == tt::ReadFileBytes(dir + ".mask")) << at << ": mask differs";
  }
}

// The flattened document over white against psd-tools' composite over white.
int CompositeDifference(MOXHANDLE flat, const Expected &e) {
  const std::string want = tt::ReadFileBytes(e.dir + "/composite.rgb");
  const tt::DibInfo info = tt::GetInfo(flat);
  if (info.width != e.width || info.height != e.height ||
      want.size() != static_cast<size_t>(e.width) * e.height * 3)
    return 1000;
  int worst = 0;
  for (int y = 0; y < e.height; ++y)
    for (int x = 0; x < e.width; ++x) {
      const uint32_t got = tt::DibColor(flat, x, y);
      const size_t at = (static_cast<size_t>(y) * e.width + x) * 3;
      const int want3[3] = {static_cast<uint8_t>(want[at]), static_cast<uint8_t>(want[at + 1]),
                            static_cast<uint8_t>(want[at + 2])};
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(static_cast<int>((got >> (16 - 8 * k)) & 255) - want3[k]));
    }
  return worst;
}

std::vector<std::string> DataFiles() {
  std::vector<std::string> files;
  const std::string dir = std::string(TIV_TEST_DATA) + "/psd";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && (name.substr(name.size() - 4) == ".psd" || name.substr(name.size() - 4) == ".psb"))
        files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(PsdInteropTest, PeerDocumentsLoadWithPsdToolsChannels) {
  const std::string convert = tt::RequireTool("convert");
  ASSERT_FALSE(convert.empty());
  const std::string py = tt::RequireTool("/usr/bin/python3");
  ASSERT_FALSE(py.empty());
  const std::string writer = py + " " + tt::Quote(std::string(TIV_SOURCE_DIR) + "/tests/support/psd_tools_write.py");
  const std::string dir = tt::TempDir();
  // ImageMagick: the first image is the merged one, the others become
  // layers (with their offsets and alpha); raw and PackBits channels, RGB
  // and grey. psd-tools: those documents saved again with a layer moved,
  // at half opacity and one hidden, and documents without layers.
  const std::string layers =
      " -size 41x29 xc:'#204060' \\( -size 41x29 gradient:red-blue \\)"
      " \\( -size 15x10 xc:'rgba(0,255,0,0.5)' -repage +5+7 \\)"
      " \\( -size 13x9 radial-gradient:white-none -repage +30+24 \\)"
      " \\( -size 6x6 xc:yellow -repage -3-2 \\)";
  struct Case {
    const char *name, *command;  // the command's {} is the output path
    size_t slots;
  } cases[] = {
      {"rgb_raw.psd", "im: -alpha on -depth 8 -compress None", 4},
      {"rgb_rle.psd", "im: -alpha on -depth 8 -compress RLE", 4},
      {"grey_rle.psd", "im: -alpha on -colorspace gray -depth 8 -compress RLE", 4},
      {"rgb_psdtools.psd", "layered rgb_rle.psd", 4},
      {"grey_psdtools.psd", "layered grey_rle.psd", 4},
      {"flat_rgb.psd", "flat RGB 23 17", 1},
      {"flat_grey.psd", "flat L 9 31", 1},
  };
  std::vector<std::string> paths;
  for (const Case &c : cases) {
    paths.push_back(dir + "/" + c.name);
    const std::string cmd = c.command;
    std::string run;
    if (cmd.rfind("im:", 0) == 0)
      run = convert + layers + cmd.substr(3) + " " + tt::Quote(paths.back());
    else if (cmd.rfind("layered ", 0) == 0)
      run = writer + " layered " + tt::Quote(dir + "/" + cmd.substr(8)) + " " + tt::Quote(paths.back());
    else
      run = writer + " " + cmd + " " + tt::Quote(paths.back());
    ASSERT_EQ(tt::RunCommand(run + " 2>&1"), 0) << c.name;
  }
  std::vector<Expected> expected;
  ASSERT_TRUE(Reference(paths, true, expected));
  for (size_t i = 0; i < paths.size(); ++i) {
    const Case &c = cases[i];
    const std::string &path = paths[i];
    const Expected &e = expected[i];
    ASSERT_EQ(e.outcome, "loads") << c.name;
    ASSERT_EQ(e.slots.size(), c.slots) << c.name;
    Record record(TivLoadPsdFileAsImage(path.c_str()));
    ASSERT_TRUE(record) << c.name;
    ExpectRecordMatches(record.get(), e, c.name);
    // Opaque backgrounds: the flattened document and psd-tools' composite
    // agree up to rounding, hidden and half-opaque layers included.
    Owned flat(TivLoadPsdFile(path.c_str()));
    ASSERT_TRUE(flat) << c.name;
    EXPECT_LE(CompositeDifference(flat.get(), e), 2) << c.name;
  }
}

TEST_F(PsdInteropTest, CollectedDocumentsLoadByTheRulesOrFailCleanly) {
  const std::vector<std::string> files = DataFiles();
  ASSERT_GE(files.size(), 15u);
  std::vector<Expected> expected;
  ASSERT_TRUE(Reference(files, false, expected));
  int loaded = 0, failed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string &file = files[i];
    const Expected &e = expected[i];
    TivSetLastError(0);
    Record record(TivLoadPsdFileAsImage(file.c_str()));
    if (e.outcome == "loads" || e.outcome == "loads-deep") {
      ASSERT_TRUE(record) << file;
      ExpectRecordMatches(record.get(), e, file);
      Owned flat(TivLoadPsdFile(file.c_str()));
      EXPECT_TRUE(flat) << file;
      ++loaded;
    } else if (e.outcome == "fails") {
      EXPECT_FALSE(record) << file << " should not load";
      EXPECT_EQ(TivGetLastError(), 0) << file;
      ++failed;
    } else {
      // Damaged beyond what the peer reads, or a large-document file: any
      // answer will do as long as it is a whole record or none.
      if (record) {
        tiv::HandleLock l(record.get());
        ASSERT_TRUE(l);
        const LayeredImage &rec = *l.as<LayeredImage>();
        for (int i = 0; i < rec.layerCount; ++i)
          EXPECT_EQ(tt::GetInfo(rec.layers[i].image).width, tt::GetInfo(rec.layers[i].mask).width) << file;
      }
    }
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
