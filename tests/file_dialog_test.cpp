// The open/save dialog through the scripted user: argument checks, the type
// list, name completion and the refusals that keep the dialog open, the
// overwrite question, the save-settings panel and the save options dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/formats.h"
#include "platform/commdlg.h"
#include "platform/user_script.h"
#include "platform/windows.h"
#include "support/testing.h"
#include "tiv.h"

namespace {

using tiv_platform::UserScript;

// Drives TivGetFileName with scripted users instead of a person. A test queues steps in a
// UserScript, such as choosing a type, typing a name or pressing a button, and adds Look steps
// that read the controls while the dialog is open. Run installs the script for one call, and the
// test then checks the result, the name buffer, the option words and the messages collected in
// script.shown. The fixture supplies the owner window, a temporary folder and a fresh format
// table, and checks afterwards that no window is left.
class FileDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    tiv_test::ResetFormatTable();
    owner = win::CreateWindowA("#32770", "host", win::WS_VISIBLE, 0, 0, 0, 0, 0, 0);
    // The folder name itself carries a dot, so a search for the extension must not look beyond the
    // last slash.
    dir = tt::DotlessTempDir() + "/dialog.d";
    ::mkdir(dir.c_str(), 0700);
    // Counted after the owner window is made, so the owner is part of the baseline.
    windowsBefore = tiv_platform::LiveWindowCount();
  }
  void TearDown() override {
    // Scripts live on the stack of the tests, so the pointer is dropped in case a test ended
    // before doing so itself.
    tiv_platform::SetUserScript(nullptr);
    // Compared while the owner still exists, because the baseline includes it.
    EXPECT_EQ(tiv_platform::LiveWindowCount(), windowsBefore) << "the dialog leaves windows behind";
    win::DestroyWindow(owner);
    tiv_test::ResetFormatTable();
  }
  // Runs the dialog with the script; the result of TivGetFileName.
  int Run(UserScript &script, int open, int format, int mask, const char *initial = "", uint32_t flags = 0) {
    // The platform holds a pointer to the caller's script only for the length of this call.
    tiv_platform::SetUserScript(&script);
    std::snprintf(name, sizeof name, "%s", initial);
    const int r = TivGetFileName(owner, open, format, "jpg", mask, name, sizeof name, flags, &options, dir.c_str());
    tiv_platform::SetUserScript(nullptr);
    return r;
  }
  std::string In(const std::string &leaf) const { return dir + "/" + leaf; }
  void Touch(const std::string &leaf) const {
    FILE *f = std::fopen(In(leaf).c_str(), "wb");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }

  win::HWND owner = 0;
  std::string dir;
  long windowsBefore = 0;
  char name[300];
  TivOptions options{};
};

// Reads the entries of the type list through combo box messages, in list order, since the tests
// compare positions as well as texts.
std::vector<std::string> Types(win::HWND dialog) {
  std::vector<std::string> out;
  const win::HWND combo = win::GetDlgItem(dialog, win::kTypeCombo);
  const int n = static_cast<int>(win::SendMessageA(combo, win::CB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    char text[1024];
    win::SendMessageA(combo, win::CB_GETLBTEXT, static_cast<win::WPARAM>(i), reinterpret_cast<win::LPARAM>(text));
    out.push_back(text);
  }
  return out;
}

std::string Text(win::HWND dialog, int id) {
  char text[300];
  win::GetWindowTextA(tiv_platform::FindDescendant(dialog, id), text, sizeof text);
  return text;
}

bool Shown(win::HWND dialog, int id) { return win::IsWindowVisible(tiv_platform::FindDescendant(dialog, id)) != 0; }

// Each row spoils one argument of an otherwise complete call. As -1 is also the result of a
// cancelled dialog, the Look step is what shows that no dialog ever ran.
TEST_F(FileDialog, BadArgumentsFailBeforeAnyWindow) {
  char buffer[300] = "x";
  char small[100] = "x";
  TivOptions o{};
  struct Case {
    const char *what;
    TIVHWND owner;
    int open, format;
    const char *ext;
    int mask;
    char *buffer;
    int size;
    TivOptions *options;
  } cases[] = {
      {"no owner", 0, 0, 4, "jpg", 6, buffer, 300, &o},
      {"negative format", owner, 0, -1, "jpg", 6, buffer, 300, &o},
      {"no extension", owner, 0, 4, nullptr, 6, buffer, 300, &o},
      {"empty extension", owner, 0, 4, "", 6, buffer, 300, &o},
      {"no buffer", owner, 1, 4, "jpg", 6, nullptr, 300, &o},
      {"size 0", owner, 1, 4, "jpg", 6, buffer, 0, &o},
      {"save buffer under 260", owner, 0, 4, "jpg", 6, small, 100, &o},
      {"no options", owner, 0, 4, "jpg", 6, buffer, 300, nullptr},
      {"empty save list", owner, 0, 4, "jpg", 0, buffer, 300, &o},
  };
  for (const Case &c : cases) {
    UserScript script;
    bool looked = false;
    // If the dialog did open, these steps would set the flag and try to complete a save, so a
    // missed check cannot pass as a cancel.
    script.Look([&](win::HWND) { looked = true; }).TypeName("a.jpg").PressOk();
    tiv_platform::SetUserScript(&script);
    EXPECT_EQ(TivGetFileName(c.owner, c.open, c.format, c.ext, c.mask, c.buffer, c.size, 0, c.options, nullptr), -1)
        << c.what;
    tiv_platform::SetUserScript(nullptr);
    EXPECT_FALSE(looked) << c.what;
    EXPECT_EQ(tiv_platform::LiveWindowCount(), windowsBefore) << c.what;
  }
}

TEST_F(FileDialog, MissingResourceLibraryFailsBeforeAnyWindow) {
  const char *old = std::getenv("TIV_MODULE_PATH");
  // Copied at once, because setenv may invalidate the string that getenv returned.
  const std::string keep = old ? old : "";
  ::setenv("TIV_MODULE_PATH", dir.c_str(), 1);  // holds no resource library
  UserScript script;
  bool looked = false;
  script.Look([&](win::HWND) { looked = true; }).TypeName("a.jpg").PressOk();
  const int r = Run(script, 0, 4, 6);
  // The environment is put back before the expectations, and removed again if it was unset,
  // because other tests share this process.
  if (old)
    ::setenv("TIV_MODULE_PATH", keep.c_str(), 1);
  else
    ::unsetenv("TIV_MODULE_PATH");
  EXPECT_EQ(r, -1);
  EXPECT_FALSE(looked);
}

// Mask 2 | 4 lists JPEG and BMP. Opening puts the entry for all files first, so BMP (format 2) is
// selected at index 2 when opening but at index 1 when saving.
TEST_F(FileDialog, TypeListsAndFirstType) {
  struct Case {
    int open, format;
    std::vector<std::string> types;
    int selected;
  } cases[] = {
      {1, 2, {"All Image Files", "Jpeg File", "Windows Bitmap"}, 2},
      {0, 4, {"Jpeg File", "Windows Bitmap"}, 0},
      {0, 2, {"Jpeg File", "Windows Bitmap"}, 1},
      {0, 16, {"Jpeg File", "Windows Bitmap"}, 0},  // not listed: the first type
  };
  for (const Case &c : cases) {
    std::vector<std::string> types;
    // CB_GETCURSEL gives -1 or an index, so a remaining -2 means the Look step did not run.
    int selected = -2;
    UserScript script;
    script.Look([&](win::HWND d) {
      types = Types(d);
      selected = static_cast<int>(win::SendDlgItemMessageA(d, win::kTypeCombo, win::CB_GETCURSEL, 0, 0));
    });
    EXPECT_EQ(Run(script, c.open, c.format, 2 | 4), -1) << "no OK: cancelled";
    // Stops here on a wrong count, since the loop below indexes both lists.
    ASSERT_EQ(types.size(), c.types.size());
    for (size_t i = 0; i < types.size(); ++i)
      EXPECT_EQ(types[i].rfind(c.types[i], 0), 0u) << types[i] << " should start with " << c.types[i];
    EXPECT_EQ(selected, c.selected);
  }
}

// With no user at all the dialog counts as cancelled: the name and word 0 keep their values, yet
// word 12 already holds the owner handle.
TEST_F(FileDialog, NoScriptEndsCancelled) {
  tiv_platform::SetUserScript(nullptr);
  std::snprintf(name, sizeof name, "kept");
  options.word[0] = 42;
  EXPECT_EQ(TivGetFileName(owner, 0, 4, "jpg", 6, name, sizeof name, 0, &options, dir.c_str()), -1);
  EXPECT_STREQ(name, "kept");
  EXPECT_EQ(options.word[0], 42);
  EXPECT_EQ(options.word[12], static_cast<int32_t>(owner));
}

TEST_F(FileDialog, SaveNamesAreCompletedOrKept) {
  struct Case {
    const char *typed;
    int type;  // index in JPEG, BMP
    const char *saved;
    int result;
  } cases[] = {
      {"holiday", 0, "holiday.jpg", 4},
      {"holiday.txt", 0, "holiday.jpg", 4},
      {"holiday.png", 0, "holiday.png", 4},  // a known extension is kept
      {"holiday.", 1, "holiday.bmp", 2},
      {"sub.d/holiday", 1, "sub.d/holiday.bmp", 2},  // a dot in a folder is no extension
  };
  for (const Case &c : cases) {
    UserScript script;
    script.ChooseType(c.type).TypeName(c.typed).PressOk();
    EXPECT_EQ(Run(script, 0, 4, 2 | 4), c.result) << c.typed;
    EXPECT_EQ(std::string(name), In(c.saved)) << c.typed;
    // None of these files exists, so no overwrite question may appear.
    EXPECT_TRUE(script.shown.empty()) << c.typed;
  }
}

// Two places can ask before overwriting. With OFN_OVERWRITEPROMPT the dialog asks about the name
// as typed, under an empty caption; the library asks about the completed name, under its own. Each
// row must produce exactly one question, so a Yes to the dialog is not followed by a second one
// from the library.
TEST_F(FileDialog, OverwriteQuestion) {
  Touch("holiday.jpg");
  struct Case {
    const char *typed;
    bool answer;  // answer given (else the default button)
    int reply;
    uint32_t flags;
    int result;
    const char *caption;  // the library's question, or the dialog's own ("")
  } cases[] = {
      {"holiday", true, win::IDYES, 0, 4, "Image File"},
      {"holiday", true, win::IDNO, 0, -1, "Image File"},
      {"holiday", false, 0, 0, -1, "Image File"},  // No is the default
      {"holiday.jpg", true, win::IDYES, win::OFN_OVERWRITEPROMPT, 4, ""},
      {"holiday.jpg", false, 0, win::OFN_OVERWRITEPROMPT, -1, ""},
      // The dialog asked about "holiday", which does not exist; the completed
      // name does, so the library asks.
      {"holiday", false, 0, win::OFN_OVERWRITEPROMPT, -1, "Image File"},
  };
  for (const Case &c : cases) {
    std::string field;
    UserScript script;
    script.TypeName(c.typed).PressOk();
    // With no queued answer the default button is taken, and MB_DEFBUTTON2 makes that No.
    if (c.answer) script.AnswerMessage(c.reply);
    // These steps serve the refused rows: they read the name field of the dialog that is still
    // open and then end it. For an accepted name the field is not checked.
    script.Look([&](win::HWND d) { field = Text(d, win::kFileNameField); }).PressCancel();
    EXPECT_EQ(Run(script, 0, 4, 6, "", c.flags), c.result) << c.typed;
    ASSERT_EQ(script.shown.size(), 1u) << c.typed;
    const tiv_platform::ShownMessage &m = script.shown[0];
    EXPECT_NE(m.text.find(In("holiday.jpg")), std::string::npos) << m.text;
    EXPECT_EQ(m.type, win::MB_YESNO | win::MB_ICONEXCLAMATION | win::MB_DEFBUTTON2);
    EXPECT_EQ(m.caption, c.caption) << c.typed;
    if (c.result == -1) {
      // The field shows the completed name, even where only "holiday" was typed.
      EXPECT_EQ(field, "holiday.jpg") << "refused: the dialog stays open";
    }
  }
}

// The lengths in the table are those of the full path. The folder and slash take up base
// characters, so with base at 40 a stem of 255 - base is 215 letters long and the path has 255.
TEST_F(FileDialog, RefusedNamesShowTheMessageAndStayOpen) {
  const size_t base = dir.size() + 1;  // the folder and its "/"
  // Keeps the unsigned subtractions below from wrapping round to huge lengths.
  ASSERT_LT(base, 200u);
  struct Case {
    const char *what;
    int open;
    std::string typed;
    const char *message;
  } cases[] = {
      // 255 + ".jpg" reaches the 258 limit.
      {"too long to complete", 0, std::string(255 - base, 'n'), "The file cannot be saved"},
      // The dot at 255: 255 + ".jpg" reaches 259.
      {"too long to replace", 0, std::string(255 - base, 'n') + ".abc", "The file cannot be saved"},
      {"260 characters", 1, std::string(260 - base, 'n'), "The file cannot be opened"},
      {"missing file", 1, "absent.jpg", "The file cannot be opened"},
      {"missing after completion", 1, "absent", "The file cannot be opened"},
  };
  for (const Case &c : cases) {
    bool open = false;
    UserScript script;
    // The Look step runs after the refusal and proves that the dialog is still a window; Cancel
    // then ends the call with -1.
    script.TypeName(c.typed).PressOk().Look([&](win::HWND d) { open = win::IsWindow(d) != 0; }).PressCancel();
    EXPECT_EQ(Run(script, c.open, 4, 6), -1) << c.what;
    EXPECT_TRUE(open) << c.what;
    ASSERT_EQ(script.shown.size(), 1u) << c.what;
    EXPECT_EQ(script.shown[0].text.rfind(c.message, 0), 0u) << c.what << ": " << script.shown[0].text;
    EXPECT_EQ(script.shown[0].caption, "Image File");
    EXPECT_EQ(script.shown[0].type, win::MB_OK);
  }
  // One shorter, each fits.
  for (size_t length : {253u, 254u}) {
    const std::string stem(length - base, 'n');
    UserScript script;
    // The 253-character path has no extension and grows to 257. The 254-character one has its .abc
    // replaced, which makes 258.
    script.TypeName(length == 253 ? stem : stem + ".abc").PressOk();
    EXPECT_EQ(Run(script, 0, 4, 6), 4) << length;
    EXPECT_EQ(std::string(name), In(stem + ".jpg"));
  }
}

// The result is the format bit of the chosen type, or 0 for all formats. A name that is found only
// once completed still comes back as typed: "photo" matches photo.jpg, but the buffer holds the
// path ending in "photo".
TEST_F(FileDialog, OpenReturnsTheChosenTypeAndName) {
  Touch("photo.jpg");
  struct Case {
    const char *typed;
    int type;
    int result;
  } cases[] = {
      {"photo.jpg", 0, 0},  // all formats
      {"photo.jpg", 1, 4},
      {"photo", 1, 4},  // exists once completed
  };
  for (const Case &c : cases) {
    UserScript script;
    script.ChooseType(c.type).TypeName(c.typed).PressOk();
    // The initial text must be gone from the buffer afterwards.
    EXPECT_EQ(Run(script, 1, 0, 2 | 4, "left over"), c.result) << c.typed;
    EXPECT_EQ(std::string(name), In(c.typed));
    EXPECT_TRUE(script.shown.empty());
  }
  // An open buffer too small for the full name: the dialog fails.
  UserScript script;
  script.TypeName("photo.jpg").PressOk();
  // Called directly because Run passes the 300-byte member, while this case needs a buffer of 8
  // bytes, shorter than the path.
  tiv_platform::SetUserScript(&script);
  char small[8];
  EXPECT_EQ(TivGetFileName(owner, 1, 0, "jpg", 6, small, sizeof small, 0, &options, dir.c_str()), -1);
  tiv_platform::SetUserScript(nullptr);
}

// Checks which save settings are visible for each format. When opening, none of them may be,
// whatever the format, so each row runs once for saving and once for opening.
TEST_F(FileDialog, PanelFollowsTheType) {
  struct Shows {
    bool compress, quality, interlace, options;
  };
  struct Case {
    int format;
    bool lzw;
    Shows saving;
  } cases[] = {
      {4, true, {false, true, false, false}},    {1, true, {false, true, false, false}},
      {2048, true, {false, true, false, false}}, {8, true, {false, false, true, true}},
      {2, true, {false, false, false, true}},    {1024, true, {true, false, false, false}},
      {128, true, {true, false, false, false}},  {128, false, {false, false, false, false}},
      {64, true, {false, false, false, false}},
  };
  for (const Case &c : cases) {
    // The LZW switch of one row would otherwise carry over into the next.
    tiv_test::ResetFormatTable();
    if (!c.lzw) TivDisableLzw(1);
    for (int open = 0; open < 2; ++open) {
      Shows seen{};
      UserScript script;
      script.Look([&](win::HWND d) {
        // The quality and interlace settings consist of two controls each, and both must be
        // visible to count as shown.
        seen = {Shown(d, 9006), Shown(d, 9007) && Shown(d, 9008), Shown(d, 9009) && Shown(d, 9010), Shown(d, 9011)};
        EXPECT_FALSE(Shown(d, 9004) || Shown(d, 9005));
      });
      // The script never presses OK, so the dialog ends cancelled and the result has no meaning
      // here. Mask 0xFFFF makes sure that the format is in the list.
      Run(script, open, c.format, 0xFFFF);
      const Shows want = open ? Shows{} : c.saving;
      EXPECT_EQ(seen.compress, want.compress) << c.format << " open " << open;
      EXPECT_EQ(seen.quality, want.quality) << c.format << " open " << open;
      EXPECT_EQ(seen.interlace, want.interlace) << c.format << " open " << open;
      EXPECT_EQ(seen.options, want.options) << c.format << " open " << open;
    }
  }
}

// Mask 4 | 8 lists JPEG at 0 and GIF at 1. The dialog starts on JPEG, so the change has to hide
// the quality bar as well as show the GIF controls, and the result 8 follows the new type rather
// than the format passed in.
TEST_F(FileDialog, TypeChangeShowsTheNewPanel) {
  bool gifShown = false, jpegHidden = false;
  UserScript script;
  script.ChooseType(1).Look([&](win::HWND d) {
    gifShown = Shown(d, 9009) && Shown(d, 9011);
    jpegHidden = !Shown(d, 9008);
  });
  // JPEG, GIF listed; GIF chosen, then saved.
  script.TypeName("anim").PressOk();
  EXPECT_EQ(Run(script, 0, 4, 4 | 8), 8);
  EXPECT_TRUE(gifShown && jpegHidden);
  EXPECT_EQ(std::string(name), In("anim.gif"));
}

// The position stays within 1 to 100; a line step moves it by 1 and a page step by 10. In the last
// row the thumb goes to 33, SB_RIGHT jumps to 100 and a page to the left gives 90. From 5 a page
// to the left stops at 1.
TEST_F(FileDialog, QualityScrolling) {
  struct Case {
    int start;
    std::vector<std::pair<int, int>> moves;  // request, position
    int quality;
  } cases[] = {
      {50, {{win::SB_LEFT, 0}}, 1},
      {95, {{win::SB_PAGERIGHT, 0}}, 100},
      {5, {{win::SB_PAGELEFT, 0}}, 1},
      {50, {{win::SB_LINELEFT, 0}, {win::SB_LINELEFT, 0}, {win::SB_LINERIGHT, 0}}, 49},
      {50, {{win::SB_THUMBTRACK, 77}}, 77},
      {50, {{win::SB_THUMBPOSITION, 33}, {win::SB_RIGHT, 0}, {win::SB_PAGELEFT, 0}}, 90},
  };
  for (const Case &c : cases) {
    options = {};
    // Word 0 carries the starting quality in and receives the final one on OK.
    options.word[0] = c.start;
    std::string text;
    int position = 0;
    UserScript script;
    for (const auto &m : c.moves) script.Scroll(9008, m.first, m.second);
    script.Look([&](win::HWND d) {
      text = Text(d, 9007);
      // Only the position is requested, so the other fields may stay zero.
      win::SCROLLINFO si{sizeof si, win::SIF_POS, 0, 0, 0, 0, 0};
      win::GetScrollInfo(tiv_platform::FindDescendant(d, 9008), win::SB_CTL, &si);
      position = si.nPos;
    });
    script.TypeName("q").PressOk();
    EXPECT_EQ(Run(script, 0, 4, 4), 4);
    // The stored word, the bar and the label must all agree.
    EXPECT_EQ(options.word[0], c.quality);
    EXPECT_EQ(position, c.quality);
    EXPECT_EQ(text, "Quality: " + std::to_string(c.quality));
  }
}

// Word 2 follows box 9006, and words 4 and 5 follow 9009 and 9010. The GIF boxes start from their
// words, so in the last row both begin checked and one click on each leaves 0. Box 9006 ignores
// the incoming word 2: a starting 1 without a click ends as 0.
TEST_F(FileDialog, CheckBoxesOnOk) {
  struct Case {
    int format;
    bool lzw;
    std::vector<int> clicks;
    int start2, start4, start5;
    int word2, word4, word5;
  } cases[] = {
      {1024, true, {9006}, 0, 0, 0, 1, 0, 0},
      {1024, true, {}, 1, 0, 0, 0, 0, 0},  // the box starts unchecked
      {128, true, {9006}, 0, 0, 0, 1, 0, 0},
      {128, false, {9006}, 1, 0, 0, 0, 0, 0},  // hidden while LZW is off: 0
      {8, true, {9009}, 0, 0, 1, 0, 1, 1},      // 9010 starts checked from word 5
      {8, true, {9009, 9010}, 0, 1, 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    tiv_test::ResetFormatTable();
    if (!c.lzw) TivDisableLzw(1);
    options = {};
    options.word[2] = c.start2;
    options.word[4] = c.start4;
    options.word[5] = c.start5;
    UserScript script;
    for (int id : c.clicks) script.Click(id);
    script.TypeName("c").PressOk();
    // The format is also the mask, so it is the only type listed and no type needs choosing.
    EXPECT_EQ(Run(script, 0, c.format, c.format), c.format);
    EXPECT_EQ(options.word[2], c.word2) << c.format;
    EXPECT_EQ(options.word[4], c.word4) << c.format;
    EXPECT_EQ(options.word[5], c.word5) << c.format;
  }
}

// Words 3, 6 and 7 take the bit depth and the two choices that go with it. At 8 bits the defaults
// are 0 and 1, and a click on 9034 turns word 6 into 1 while word 7 stays 1. At 1 bit word 6 is
// not written. Cancelling does not bring back the incoming depth: for BMP word 3 goes from 8 to
// 24.
TEST_F(FileDialog, SaveOptionsDialogResults) {
  struct Case {
    const char *what;
    int format;
    int word3;
    std::vector<int> clicks;  // in the options dialog; 0 = close box
    int word3After, word6, word7;
  } cases[] = {
      {"8 bits, 252 colours, ordered", 2, 24, {9020, 9035, 9033, 1}, 8, 2, 2},
      {"cancel", 2, 8, {2}, 24, 7, 7},
      {"close box", 2, 8, {}, 24, 7, 7},
      {"defaults for BMP at 8 bits", 2, 8, {1}, 8, 0, 1},
      {"1 bit, error diffusion", 2, 24, {9018, 9025, 1}, 1, 7, 1},
      {"1 bit default threshold", 2, 24, {9018, 1}, 1, 7, 0},
      {"4 bits standard palette", 2, 24, {9019, 9028, 9031, 1}, 4, 1, 0},
      {"4 bits adaptive by default", 2, 24, {9019, 1}, 4, 0, 1},
      {"24 bits", 2, 8, {9021, 1}, 24, 7, 7},
      {"GIF at 8 bits", 8, 24, {9034, 1}, 8, 1, 1},
      {"GIF: 24 hidden, forced to 8 at OK", 8, 24, {9021, 2}, 8, 0, 1},
  };
  for (const Case &c : cases) {
    options = {};
    options.word[3] = c.word3;
    // No choice in the table stores 7, so a 7 afterwards shows that the word was left alone.
    options.word[6] = 7;
    options.word[7] = 7;
    UserScript script;
    // Opens the options dialog. The clicks that follow belong to it until 1 (OK) or 2 (Cancel)
    // closes it, and the name and OK after them go to the file dialog.
    script.Click(9011);
    for (int id : c.clicks) script.Click(id);
    // An empty list stands for the close box, which is played by sending WM_CLOSE.
    if (c.clicks.empty()) script.Look([](win::HWND d) { win::SendMessageA(d, win::WM_CLOSE, 0, 0); });
    script.TypeName("o").PressOk();
    EXPECT_EQ(Run(script, 0, c.format, c.format), c.format) << c.what;
    EXPECT_EQ(options.word[3], c.word3After) << c.what;
    EXPECT_EQ(options.word[6], c.word6) << c.what;
    EXPECT_EQ(options.word[7], c.word7) << c.what;
  }
}

// The mask lists JPEG, BMP and GIF at 0, 1 and 2. The depth of 24 is confirmed while BMP is
// chosen, and the later change to GIF does not reopen the options, so the correction to 8 bits
// with the default words 0 and 1 has to happen at the final OK.
TEST_F(FileDialog, GifAfterTwentyFourBitsBecomesEightAtOk) {
  options = {};
  UserScript script;
  // BMP first: 24 bits in the options dialog; then GIF.
  script.ChooseType(1).Click(9011).Click(9021).Click(1).ChooseType(2).TypeName("g").PressOk();
  EXPECT_EQ(Run(script, 0, 4, 2 | 4 | 8), 8);
  EXPECT_EQ(options.word[3], 8);
  EXPECT_EQ(options.word[6], 0);
  EXPECT_EQ(options.word[7], 1);
}

}  // namespace

namespace {

// Several names come back as the folder followed by each name, every string with its own
// terminator and an empty string at the end: folder, a.jpg, b.bmp, empty. A single name comes back
// as one full path even with the flag set.
TEST_F(FileDialog, MultipleSelection) {
  Touch("a.jpg");
  Touch("b.bmp");
  Touch("c.jpg");
  struct Case {
    const char *typed;
    uint32_t flags;
    int result;
    std::vector<std::string> parts;  // the buffer: folder, names
  } cases[] = {
      {"\"a.jpg\" \"b.bmp\"", win::OFN_ALLOWMULTISELECT, 0, {"", "a.jpg", "b.bmp"}},
      {"\"a\" \"c\"", win::OFN_ALLOWMULTISELECT, 0, {"", "a", "c"}},  // completed to exist
      {"\"a.jpg\" \"d.jpg\"", win::OFN_ALLOWMULTISELECT, -1, {}},        // d.jpg is missing
      {"\"a.jpg\"", win::OFN_ALLOWMULTISELECT, 0, {"a.jpg"}},            // one name: a full name
      {"\"a.jpg\" \"b.bmp\"", 0, -1, {}},  // without the flag: one odd name
  };
  for (const Case &c : cases) {
    UserScript script;
    // Cancel is there for the refused rows, where the dialog stays open after OK.
    script.ChooseType(0).TypeName(c.typed).PressOk().PressCancel();
    tiv_platform::SetUserScript(&script);
    // Filling the buffer makes a missing final terminator visible, because the walk below would
    // then run on into the x characters.
    std::memset(name, 'x', sizeof name);
    const int r = TivGetFileName(owner, 1, 0, "jpg", 2 | 4, name, sizeof name, c.flags, &options, dir.c_str());
    tiv_platform::SetUserScript(nullptr);
    EXPECT_EQ(r, c.result) << c.typed;
    if (r == -1) {
      // One missing file refuses the whole selection, with a single message.
      ASSERT_EQ(script.shown.size(), 1u) << c.typed;
      EXPECT_EQ(script.shown[0].text.rfind("The file cannot be opened", 0), 0u);
      continue;
    }
    EXPECT_TRUE(script.shown.empty()) << c.typed;
    if (c.parts.size() == 1) {
      EXPECT_EQ(std::string(name), In(c.parts[0]));
    } else {
      std::vector<std::string> parts;
      // Steps over each string and its terminator until it meets the empty string that closes the
      // list.
      for (const char *p = name; *p; p += std::strlen(p) + 1) parts.push_back(p);
      std::vector<std::string> want = c.parts;
      // The table leaves the folder empty because its path is known only at run time.
      want[0] = dir;
      EXPECT_EQ(parts, want) << c.typed;
    }
  }
}

}  // namespace
