// Format table: extension lookup, default extensions, filter lists, the LZW
// switch's effect on them, and the combo-box helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dispatch/formats.h"
#include "core/lzw_switch.h"
#include "platform/windows.h"
#include "tiv.h"

namespace {

using tiv::FilterList;

// Drives the table of image formats through free functions and checks the exact rows, ids and
// texts that come back. Lookups go from a file name to its extension to a row id, filter lists
// pick rows by a bit mask, and the combo-box calls fill a box from such a list and map the
// selected index back to an id. Edits made with TivDefineFilter and TivDisableLzw change the one
// table all of these read, so the fixture resets it around each test. The fixture also creates the
// combo boxes, reads their entries back and destroys them.
class FormatsTest : public ::testing::Test {
 protected:
  // Edits outlive a test in the same process, and switching LZW on again does not bring the GIF
  // row back, so only a reset gives the next test the full table.
  void SetUp() override { tiv_test::ResetFormatTable(); }
  void TearDown() override {
    tiv_test::ResetFormatTable();
    for (win::HWND w : windows_) win::DestroyWindow(w);
  }
  win::HWND Combo() {
    // Without CBS_SORT, CB_ADDSTRING appends, so an entry's index in the box equals its position
    // in the list that filled it.
    win::HWND w = win::CreateWindowA("COMBOBOX", "", win::WS_VISIBLE | win::CBS_DROPDOWNLIST, 0, 0, 100, 100, 0, 0);
    windows_.push_back(w);
    return w;
  }
  static std::vector<std::string> Items(win::HWND combo) {
    std::vector<std::string> out;
    int n = static_cast<int>(win::SendMessageA(combo, win::CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      // CB_GETLBTEXTLEN leaves out the terminating null while CB_GETLBTEXT writes it; that extra
      // byte lands on the string's own terminator.
      std::string s(static_cast<size_t>(win::SendMessageA(combo, win::CB_GETLBTEXTLEN, i, 0)), '\0');
      win::SendMessageA(combo, win::CB_GETLBTEXT, i, reinterpret_cast<win::LPARAM>(s.data()));
      out.push_back(s);
    }
    return out;
  }
  // Reads just the first count entries, because the tests reuse one static list and a shorter
  // result may leave older entries behind it.
  static std::vector<int> Ids(const FilterList &list) { return std::vector<int>(list.ids, list.ids + list.count); }
  std::vector<win::HWND> windows_;
};

// Follows the row order of the table. The rows for eps (256) and nef (16384) exist but their
// patterns are not part of this text.
const char kAllPatterns[] =
    "*.klf;*.jpg;*.jpeg;*.jif;*.jfif;*.bmp;*.dib;*.rle;*.tif;*.tiff;*.gif;*.png;*.pcx;*.tga;*.fpx;*.psd;*.pcd;*.wmf;"
    "*.emf;*.wbmp";
// Differs from kAllPatterns in two places: *.gif is gone and *.nef appears before *.wbmp.
const char kAllWithoutGif[] =
    "*.klf;*.jpg;*.jpeg;*.jif;*.jfif;*.bmp;*.dib;*.rle;*.tif;*.tiff;*.png;*.pcx;*.tga;*.fpx;*.psd;*.pcd;*.wmf;*.emf;"
    "*.nef;*.wbmp";
// Position is the row number, value is the id. Apart from 0 for "All", each id is a single bit,
// and together they fill 0xFFFF; that lets a mask select rows.
const std::vector<int> kRowIds = {0, 1, 4, 2, 128, 8, 64, 16, 1024, 2048, 32, 512, 256, 4096, 8192, 16384, 32768};

TEST_F(FormatsTest, InitialTable) {
  for (int r = 0; r < tiv::kFormatRowCount; ++r) EXPECT_EQ(tiv::GetFormatRow(r).id, kRowIds[r]) << r;
  EXPECT_EQ(tiv::GetFormatRow(0).description, "All Image Files");
  EXPECT_EQ(tiv::GetFormatRow(0).patterns, kAllPatterns);
  // The argument is a row number, not an id: row 2 holds id 4, while id 2 sits in row 3.
  EXPECT_EQ(tiv::GetFormatRow(2).description, "Jpeg File (*.JPG)");
  EXPECT_EQ(tiv::GetFormatRow(2).patterns, "*.jpg;*.jpeg;*.jif;*.jfif");
  EXPECT_EQ(tiv::GetFormatRow(13).description, "Windows-format Meatfile (*.WMF)");
  EXPECT_EQ(tiv::GetFormatRow(16).description, "Windows Bitmap (*.WBMP)");
}

// The extension starts after the last dot, keeps its case, and is empty when that dot is the first
// or last character. Matching ignores case and accepts part of a pattern: "if" occurs in *.jif,
// *.tif and *.gif, and the JPEG row comes first, so the answer is 4.
TEST_F(FormatsTest, ExtensionOfFileNameAndItsFormat) {
  struct Case {
    const char *name, *extension;
    int format;
  } cases[] = {
      {"photo.JPEG", "JPEG", 4},      {"scan.Tiff", "Tiff", 128},     {"a.rle", "rle", 2},
      {"x.wbmp", "wbmp", 32768},      {"doc.eps", "eps", 256},        {"raw.nef", "nef", 16384},
      {"pic.gif", "gif", 8},          {"a.klf", "klf", 1},            {"a.PNG", "PNG", 64},
      {"a.pcx", "pcx", 16},           {"a.tga", "tga", 1024},         {"a.fpx", "fpx", 2048},
      {"a.psd", "psd", 32},           {"a.pcd", "pcd", 512},          {"a.wmf", "wmf", 4096},
      {"a.emf", "emf", 8192},         {"a.dib", "dib", 2},            {"a.jfif", "jfif", 4},
      {"archive.tar.gz", "gz", -1},   {"nodot", "", -1},              {"ends.", "", -1},
      {".hidden", "", -1},            {"", "", -1},                   {"a.", "", -1},
      // Fragments of a pattern match its row, the first row winning.
      {"a.if", "if", 4},              {"a.mp", "mp", 2},              {"a.f", "f", 1},
      // The name is not split at separators.
      {"dir.v2/file", "v2/file", -1}, {"x.y/a.bmp", "bmp", 2},
      {"a.thisislongerthanpattern", "thisislongerthanpattern", -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(tiv::ExtractExtension(c.name), c.extension) << c.name;
    EXPECT_EQ(tiv::FormatFromFileName(c.name), c.format) << c.name;
  }
  // With or without the dot.
  EXPECT_EQ(tiv::FormatFromExtension(".gif"), 8);
  EXPECT_EQ(tiv::FormatFromExtension("GIF"), 8);
  EXPECT_EQ(tiv::FormatFromExtension(""), -1);
  // "All" is never consulted: only it lists nothing new, so nothing maps to 0.
  EXPECT_EQ(tiv::FormatFromExtension("*.klf;*.jpg"), -1);
}

TEST_F(FormatsTest, DefaultExtensionsAndPatterns) {
  struct Case {
    int id;
    const char *extension;
  } cases[] = {{8, ".gif"},     {4, ".jpg"},   {128, ".tif"},  {2, ".bmp"},    {1, ".klf"}, {32768, ".wbmp"},
               {16384, ".nef"}, {256, ".eps"}, {0, ""},        {-1, ""},       {3, ""},     {65536, ""}};
  // Takes the first pattern without its asterisk, so "*.tif;*.tiff" gives ".tif". Ids are compared
  // whole, not as masks: 3 is 1 | 2 but names no row.
  for (const Case &c : cases) EXPECT_EQ(tiv::DefaultExtension(c.id), c.extension) << c.id;

  // Id 0 has patterns here although it has no default extension, so the two lookups treat the
  // "All" row differently.
  ASSERT_NE(tiv::PatternOfFormat(0), nullptr);
  EXPECT_STREQ(tiv::PatternOfFormat(0), kAllPatterns);
  EXPECT_STREQ(tiv::PatternOfFormat(2), "*.bmp;*.dib;*.rle");
  EXPECT_EQ(tiv::PatternOfFormat(-1), nullptr);
  EXPECT_EQ(tiv::PatternOfFormat(3), nullptr);

  // A redefined row with several patterns: its first one is the default.
  ASSERT_EQ(TivDefineFilter(64, "PNG", "*.png;*.apng"), 1);
  EXPECT_EQ(tiv::DefaultExtension(64), ".png");
  EXPECT_EQ(tiv::FormatFromExtension("apng"), 64);
}

TEST_F(FormatsTest, DefineFilter) {
  EXPECT_EQ(TivDefineFilter(64, "My PNG Files", "*.PNG;*.Png2"), 1);
  EXPECT_EQ(tiv::GetFormatRow(6).description, "My PNG Files");
  // Patterns are stored in lower case, while the description keeps the case it was given.
  EXPECT_EQ(tiv::GetFormatRow(6).patterns, "*.png;*.png2");
  EXPECT_EQ(tiv::FormatFromExtension("png2"), 64);

  EXPECT_EQ(TivDefineFilter(0, "Everything", "*.BMP"), 1);
  EXPECT_EQ(tiv::GetFormatRow(0).description, "Everything");
  EXPECT_STREQ(tiv::PatternOfFormat(0), "*.bmp");

  // Unknown or negative ids and missing texts change nothing.
  for (int id : {-1, 3, 65536}) EXPECT_EQ(TivDefineFilter(id, "x", "*.x"), 0) << id;
  EXPECT_EQ(TivDefineFilter(2, nullptr, "*.x"), 0);
  EXPECT_EQ(TivDefineFilter(2, "x", nullptr), 0);
  EXPECT_EQ(tiv::GetFormatRow(3).description, "Windows Bitmap (*.BMP)");
  EXPECT_EQ(tiv::GetFormatRow(3).patterns, "*.bmp;*.dib;*.rle");

  // Long texts are cut to 1023 characters.
  std::string longText(5000, 'D');
  EXPECT_EQ(TivDefineFilter(16, longText.c_str(), longText.c_str()), 1);
  EXPECT_EQ(tiv::GetFormatRow(7).description, std::string(1023, 'D'));
  // Both rules apply to one text: it is cut and also lower-cased, whereas the description above is
  // just cut.
  EXPECT_EQ(tiv::GetFormatRow(7).patterns, std::string(1023, 'd'));
}

TEST_F(FormatsTest, FilterLists) {
  static FilterList list;
  // The result is the number of entries, with "All" counted. They come in table order, so JPEG (4)
  // precedes BMP (2) whatever the mask's bit order.
  EXPECT_EQ(tiv::BuildFilterList(2 | 4, true, list), 3);
  EXPECT_EQ(Ids(list), (std::vector<int>{0, 4, 2}));
  EXPECT_STREQ(list.descriptions[0], "All Image Files");
  EXPECT_STREQ(list.patterns[0], kAllPatterns);
  EXPECT_STREQ(list.descriptions[2], "Windows Bitmap (*.BMP)");
  EXPECT_STREQ(list.patterns[2], "*.bmp;*.dib;*.rle");

  EXPECT_EQ(tiv::BuildFilterList(2 | 4, false, list), 2);
  EXPECT_EQ(Ids(list), (std::vector<int>{4, 2}));

  EXPECT_EQ(tiv::BuildFilterList(0xFFFF, true, list), 17);
  EXPECT_EQ(Ids(list), kRowIds);
  EXPECT_EQ(tiv::BuildFilterList(0, true, list), 1);
  EXPECT_EQ(tiv::BuildFilterList(0, false, list), 0);
  // A mask of -1 has every bit set, yet gives 16 and not 17: "All" has id 0, which no bit can
  // select, so just the flag adds it.
  EXPECT_EQ(tiv::BuildFilterList(-1, false, list), 16);
}

TEST_F(FormatsTest, SwitchingLzwOffRemovesGif) {
  ASSERT_TRUE(tiv::LzwEnabled());
  TivDisableLzw(1);
  EXPECT_FALSE(tiv::LzwEnabled());
  EXPECT_EQ(tiv::FormatFromFileName("a.gif"), -1);
  EXPECT_EQ(tiv::DefaultExtension(8), "");
  EXPECT_EQ(tiv::PatternOfFormat(8), nullptr);
  // The rows behind GIF move up by one: PNG goes from row 6 to 5 and WBMP from 16 to 15, leaving
  // row 16 empty with id -1.
  EXPECT_EQ(tiv::GetFormatRow(5).id, 64);
  EXPECT_EQ(tiv::GetFormatRow(5).description, "Portable Network Graphics (*.PNG)");
  EXPECT_EQ(tiv::GetFormatRow(15).id, 32768);
  EXPECT_EQ(tiv::GetFormatRow(16).id, -1);
  EXPECT_EQ(tiv::GetFormatRow(16).description, "");
  EXPECT_EQ(tiv::GetFormatRow(16).patterns, "");
  EXPECT_EQ(tiv::GetFormatRow(0).patterns, kAllWithoutGif);
  EXPECT_EQ(TivDefineFilter(8, "GIF", "*.gif"), 0);
  // The emptied row now carries id -1, so a plain search by id would find it; the call must still
  // refuse.
  EXPECT_EQ(TivDefineFilter(-1, "x", "*.x"), 0);

  static FilterList list;
  std::vector<int> withoutGif = {0, 1, 4, 2, 128, 64, 16, 1024, 2048, 32, 512, 256, 4096, 8192, 16384, 32768};
  EXPECT_EQ(tiv::BuildFilterList(0xFFFF, true, list), 16);
  EXPECT_EQ(Ids(list), withoutGif);
  EXPECT_EQ(tiv::BuildFilterList(8, false, list), 0);

  // A second call leaves the table as it is.
  std::vector<tiv::FormatRow> before;
  for (int r = 0; r < tiv::kFormatRowCount; ++r) before.push_back(tiv::GetFormatRow(r));
  // GIF's old place now holds PNG, so a repeat that removed row 5 again would lose a format.
  TivDisableLzw(1);
  for (int r = 0; r < tiv::kFormatRowCount; ++r) {
    EXPECT_EQ(tiv::GetFormatRow(r).id, before[r].id) << r;
    EXPECT_EQ(tiv::GetFormatRow(r).description, before[r].description) << r;
    EXPECT_EQ(tiv::GetFormatRow(r).patterns, before[r].patterns) << r;
  }

  // Switching back only changes the switch; the freed slot never shows up
  // as an empty entry.
  TivDisableLzw(0);
  EXPECT_TRUE(tiv::LzwEnabled());
  EXPECT_EQ(tiv::FormatFromFileName("a.gif"), -1);
  EXPECT_EQ(tiv::GetFormatRow(0).patterns, kAllWithoutGif);
  // The freed row's id of -1 shares bits with any nonzero mask, so a bit test alone would let it
  // in and give 17.
  EXPECT_EQ(tiv::BuildFilterList(0xFFFF, true, list), 16);
  EXPECT_EQ(Ids(list), withoutGif);
  EXPECT_EQ(tiv::BuildFilterList(2, false, list), 1);
}

TEST_F(FormatsTest, SwitchingLzwOnFirstChangesNothingInTheTable) {
  TivDisableLzw(0);
  EXPECT_TRUE(tiv::LzwEnabled());
  EXPECT_EQ(tiv::GetFormatRow(5).id, 8);
  EXPECT_EQ(tiv::GetFormatRow(0).patterns, kAllPatterns);
}

TEST_F(FormatsTest, ComboBoxLists) {
  win::HWND combo = Combo();
  // The last argument works the opposite way to BuildFilterList's flag: 0 includes the "All" entry
  // and 1 leaves it out.
  ASSERT_EQ(LoadFormatList(combo, 2 | 4, 0), 1);
  EXPECT_EQ(Items(combo),
            (std::vector<std::string>{"All Image Files", "Jpeg File (*.JPG)", "Windows Bitmap (*.BMP)"}));
  // Room for the longest stored pattern text, 1023 characters, and its null.
  char buf[1024];

  // Nothing selected yet.
  EXPECT_EQ(GetSelectFormat(combo, 0), -1);
  // A marker text, to show that a refused call leaves the caller's buffer untouched.
  std::strcpy(buf, "keep");
  EXPECT_EQ(GetSelectFormatString(combo, buf), 0);
  EXPECT_STREQ(buf, "keep");

  struct Case {
    int index, id;
    const char *patterns;
  } cases[] = {{2, 2, "*.bmp;*.dib;*.rle"}, {1, 4, "*.jpg;*.jpeg;*.jif;*.jfif"}, {0, 0, kAllPatterns}};
  for (const Case &c : cases) {
    win::SendMessageA(combo, win::CB_SETCURSEL, c.index, 0);
    // Id 0 is a valid answer, for "All", so failure has to be -1 and callers cannot test for zero.
    EXPECT_EQ(GetSelectFormat(combo, 0), c.id) << c.index;
    ASSERT_EQ(GetSelectFormatString(combo, buf), 1) << c.index;
    EXPECT_STREQ(buf, c.patterns);
  }
  EXPECT_EQ(GetSelectFormatString(combo, nullptr), 0);

  // An entry the host added beyond the library's list has no format.
  win::SendMessageA(combo, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>("Host entry"));
  win::SendMessageA(combo, win::CB_SETCURSEL, 3, 0);
  // The library's list has three entries, 0 to 2, so index 3 falls past its end.
  EXPECT_EQ(GetSelectFormat(combo, 0), -1);
  EXPECT_EQ(GetSelectFormatString(combo, buf), 0);

  // Without the "All" entry; a later list replaces the kept one for every box.
  win::HWND second = Combo();
  ASSERT_EQ(LoadFormatList(second, 128 | 8, 1), 1);
  EXPECT_EQ(Items(second), (std::vector<std::string>{"Tagged Image File (*.TIF)", "Compuserve GIF (*.GIF)"}));
  win::SendMessageA(second, win::CB_SETCURSEL, 1, 0);
  EXPECT_EQ(GetSelectFormat(second, 0), 8);
  win::SendMessageA(combo, win::CB_SETCURSEL, 0, 0);
  // The first box still shows "All Image Files" at index 0, but the index is looked up in the
  // newest list, {128, 8}, and gives TIFF.
  EXPECT_EQ(GetSelectFormat(combo, 0), 128);
}

TEST_F(FormatsTest, ComboBoxRefusals) {
  win::HWND combo = Combo();
  char buf[1024];
  EXPECT_EQ(LoadFormatList(0, 2, 0), 0);
  EXPECT_EQ(LoadFormatList(0x12345678, 2, 0), 0);
  // An empty mask is refused even though "All" was asked for, unlike BuildFilterList(0, true),
  // which returns 1.
  EXPECT_EQ(LoadFormatList(combo, 0, 0), 0);
  // Negative masks are refused here too, while BuildFilterList accepts -1.
  EXPECT_EQ(LoadFormatList(combo, -4, 0), 0);
  EXPECT_EQ(win::SendMessageA(combo, win::CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(GetSelectFormat(0, 0), -1);
  EXPECT_EQ(GetSelectFormatString(0, buf), 0);

  // With LZW off a GIF-only list is empty.
  TivDisableLzw(1);
  // The mask is valid, but its one row is gone and "All" is left out, so nothing remains to load.
  EXPECT_EQ(LoadFormatList(combo, 8, 1), 0);
  EXPECT_EQ(win::SendMessageA(combo, win::CB_GETCOUNT, 0, 0), 0);
  ASSERT_EQ(LoadFormatList(combo, 8 | 64, 1), 1);
  EXPECT_EQ(Items(combo), (std::vector<std::string>{"Portable Network Graphics (*.PNG)"}));

  // A destroyed combo box is no window.
  win::SendMessageA(combo, win::CB_SETCURSEL, 0, 0);
  // Confirms that the selection works first, so the -1 that follows comes from the destroyed
  // window and not from a missing selection.
  EXPECT_EQ(GetSelectFormat(combo, 0), 64);
  win::DestroyWindow(combo);
  EXPECT_EQ(GetSelectFormat(combo, 0), -1);
  EXPECT_EQ(GetSelectFormatString(combo, buf), 0);
}

}  // namespace
