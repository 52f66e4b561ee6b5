// Platform layer: module loading by host names, strings from a resource
// module, the file-exists search and the in-memory window layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "platform/findfile.h"
#include "platform/modules.h"
#include "platform/windows.h"
#include "support/testing.h"

namespace {

// Sets an environment variable for one scope and restores it afterwards.
using tt::ScopedEnv;

// TIV_COMPONENT_DIR has to come from the build. Wrapping it in a std::string lets callers join it
// with + to other path parts.
std::string ComponentDir() { return std::string(TIV_COMPONENT_DIR); }

// Only the last extension is swapped, and ".dll" matches in any case. The stem keeps its spelling,
// so "a.dll.dll" becomes "a.dll.so". A bare name gains ".so" and a name already ending in ".so"
// stays as it is.
TEST(PlatformModules, NameMapping) {
  struct Case {
    const char *name, *file;
  } cases[] = {
      {"Res_Dll.dll", "Res_Dll.so"}, {"RES_DLL.DLL", "RES_DLL.so"}, {"fpxlib.Dll", "fpxlib.so"},
      {"PCDLIB32", "PCDLIB32.so"},   {"x.so", "x.so"},              {"dir/a.dll", "dir/a.so"},
      {"a.dll.dll", "a.dll.so"},     {".dll", ".so"},
  };
  for (const Case &c : cases) EXPECT_EQ(tiv_platform::ModuleFileName(c.name), c.file) << c.name;
}

// The name mapping keeps the case of the stem, so these three names map to three different file
// names. Finding the module therefore has to ignore case when it looks in the folder.
TEST(PlatformModules, LoadsByHostNameInAnyCase) {
  // The path is a colon-separated list. The missing folder comes first, so a load succeeds only if
  // the search carries on to the next entry.
  ScopedEnv env("TIV_MODULE_PATH", "/nonexistent-folder:" + ComponentDir());
  long before = tiv_platform::LoadedModuleCount();
  for (const char *name : {"Res_Dll.dll", "RES_DLL.DLL", "res_dll"}) {
    uint32_t h = win::LoadLibraryA(name);
    // Old Windows code treats LoadLibrary results below 32 as error codes, so a usable handle must
    // be at least 32, not just nonzero.
    ASSERT_GE(h, 32u) << name;
    EXPECT_NE(win::GetProcAddress(h, "TivResString"), nullptr);
    EXPECT_EQ(win::GetProcAddress(h, "NoSuchFunction"), nullptr);
    EXPECT_EQ(win::FreeLibrary(h), 1);
  }
  // Each load above was paired with one FreeLibrary, so the count must return to its starting
  // value.
  EXPECT_EQ(tiv_platform::LoadedModuleCount(), before);
}

// Two spellings of one module give the same handle with two references. The first free leaves it
// usable, the second unloads it, and a third returns 0 because the handle is stale by then.
TEST(PlatformModules, SameModuleSharesHandleAndCountsReferences) {
  ScopedEnv env("TIV_MODULE_PATH", ComponentDir());
  uint32_t a = win::LoadLibraryA("Res_Dll.dll");
  uint32_t b = win::LoadLibraryA("res_dll.DLL");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(win::FreeLibrary(a), 1);
  // Still loaded through the second reference.
  char buf[64];
  EXPECT_GT(win::LoadStringA(b, 9052, buf, sizeof buf), 0);
  EXPECT_EQ(win::FreeLibrary(b), 1);
  EXPECT_EQ(win::FreeLibrary(b), 0);
  EXPECT_EQ(win::GetProcAddress(b, "TivResString"), nullptr);
}

TEST(PlatformModules, MissingModulesAndBadHandles) {
  std::string empty = tt::TempDir();
  ScopedEnv env("TIV_MODULE_PATH", empty);
  EXPECT_EQ(win::LoadLibraryA("Res_Dll.dll"), 0u);  // not beside the test program either
  EXPECT_EQ(win::LoadLibraryA("NoSuchModule.dll"), 0u);
  EXPECT_EQ(win::LoadLibraryA(""), 0u);
  EXPECT_EQ(win::LoadLibraryA(nullptr), 0u);
  EXPECT_EQ(win::LoadLibraryA((empty + "/missing.dll").c_str()), 0u);
  // Every call must reject a handle that was never given out, whether it is zero, small or large.
  for (uint32_t bad : {0u, 1u, 0x10000000u, 0x10010001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(win::FreeLibrary(bad), 0) << bad;
    EXPECT_EQ(win::GetProcAddress(bad, "TivResString"), nullptr) << bad;
    // The buffer starts with text in it, so the empty string checked below proves that a failed
    // LoadStringA still writes a terminator.
    char buf[8] = "junk";
    EXPECT_EQ(win::LoadStringA(bad, 9052, buf, sizeof buf), 0) << bad;
    EXPECT_STREQ(buf, "");
  }
}

// The search path holds only an empty folder, so the load can succeed only through the folder
// written in the name itself.
TEST(PlatformModules, ExplicitPathIsUsedAsGiven) {
  std::string empty = tt::TempDir();
  ScopedEnv env("TIV_MODULE_PATH", empty);
  uint32_t h = win::LoadLibraryA((ComponentDir() + "/Res_Dll.dll").c_str());
  ASSERT_NE(h, 0u);
  EXPECT_EQ(win::FreeLibrary(h), 1);
}

TEST(PlatformModules, LoadStringTruncatesAndTerminates) {
  ScopedEnv env("TIV_MODULE_PATH", ComponentDir());
  uint32_t h = win::LoadLibraryA("Res_Dll.dll");
  ASSERT_NE(h, 0u);
  char full[300];
  int n = win::LoadStringA(h, 9052, full, sizeof full);
  // The table below asks for 3 characters from a 4-byte buffer as a truncated result, which needs
  // a text longer than 3.
  ASSERT_GT(n, 3);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(full));
  // The size counts the terminator, so the result is the smaller of size - 1 and n. A size of 4
  // copies 3 characters, n copies n - 1, and n + 1 is the first size that holds the whole text.
  struct Case {
    int size, copied;
  } cases[] = {{1, 0}, {2, 1}, {4, 3}, {n, n - 1}, {n + 1, n}, {n + 50, n}};
  for (const Case &c : cases) {
    // The text is at most 299 characters because it came through a 300-byte buffer. The largest
    // size tried is then 349, which fits here with room for the check past the terminator.
    char buf[400];
    // The filler makes untouched bytes recognisable, so the 'x' expected right after the
    // terminator shows that nothing was written beyond it.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(win::LoadStringA(h, 9052, buf, c.size), c.copied) << c.size;
    EXPECT_EQ(buf[c.copied], '\0') << c.size;
    EXPECT_EQ(std::string(buf, c.copied), std::string(full, c.copied));
    EXPECT_EQ(buf[c.copied + 1], 'x') << "wrote past the terminator, size " << c.size;
  }
  // Nothing is written for an empty or missing buffer.
  char keep[4] = "abc";
  EXPECT_EQ(win::LoadStringA(h, 9052, keep, 0), 0);
  EXPECT_STREQ(keep, "abc");
  EXPECT_EQ(win::LoadStringA(h, 9052, nullptr, 10), 0);
  // A missing string gives 0 and an empty buffer.
  char buf[16] = "junk";
  EXPECT_EQ(win::LoadStringA(h, 1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(win::FreeLibrary(h), 1);
}

// ---- file search ----------------------------------------------------------

TEST(PlatformFindFile, ExistenceAndWildcards) {
  std::string dir = tt::TempDir();
  tt::WriteFileBytes(dir + "/Photo.JPG", "12345");
  tt::WriteFileBytes(dir + "/b.bmp", "");
  ::mkdir((dir + "/sub.d").c_str(), 0755);
  long before = tiv_platform::OpenSearchCount();

  struct Case {
    std::string name;
    const char *first;  // nullptr: nothing found
  } cases[] = {
      {dir + "/Photo.JPG", "Photo.JPG"},
      {dir + "/photo.jpg", nullptr},  // the open that follows counts case, so the search does too
      {dir + "/missing.bmp", nullptr},
      {dir + "/sub.d", "sub.d"},
      {dir + "/*.jpg", "Photo.JPG"},
      {dir + "/?.BMP", "b.bmp"},
      {dir + "/*.png", nullptr},
      {dir + "/nofolder/*.jpg", nullptr},
      {dir + "/", nullptr},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    win::WIN32_FIND_DATAA data;
    // Filling the structure with a pattern keeps leftover bytes from passing for a result of the
    // search.
    std::memset(&data, 0x55, sizeof data);
    uint32_t h = win::FindFirstFileA(c.name.c_str(), &data);
    if (!c.first) {
      // A failed search gives no handle to close, so the loop moves on without calling FindClose.
      EXPECT_EQ(h, win::INVALID_HANDLE_VALUE) << c.name;
      EXPECT_FALSE(tiv_platform::FileExists(c.name.c_str())) << c.name;
      continue;
    }
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE) << c.name;
    // The result carries the bare name as stored on disk, without the folder: "*.jpg" yields
    // "Photo.JPG".
    EXPECT_STREQ(data.cFileName, c.first);
    EXPECT_EQ(win::FindClose(h), 1);
    EXPECT_TRUE(tiv_platform::FileExists(c.name.c_str())) << c.name;
  }
  win::WIN32_FIND_DATAA data;
  uint32_t h = win::FindFirstFileA((dir + "/Photo.JPG").c_str(), &data);
  EXPECT_EQ(data.dwFileAttributes, win::FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  // A name without wildcards can match only one entry, so there is never a second result.
  EXPECT_EQ(win::FindNextFileA(h, &data), 0);
  win::FindClose(h);
  h = win::FindFirstFileA((dir + "/*").c_str(), &data);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  // FindFirstFileA has already delivered one entry, so the count starts at 1.
  int found = 1;
  while (win::FindNextFileA(h, &data)) ++found;
  // The three entries are the two files and the folder "sub.d". A count of 5 would mean that "."
  // and ".." were being reported too.
  EXPECT_EQ(found, 3);
  EXPECT_EQ(win::FindClose(h), 1);
  EXPECT_EQ(win::FindClose(h), 0);
  EXPECT_EQ(win::FindClose(win::INVALID_HANDLE_VALUE), 0);
  // Failed searches must not leave anything open either, so the count has to match the one taken
  // before the first search.
  EXPECT_EQ(tiv_platform::OpenSearchCount(), before);
  EXPECT_EQ(win::FindFirstFileA(nullptr, &data), win::INVALID_HANDLE_VALUE);
}

// ---- windows ----------------------------------------------------------------

class PlatformWindows : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tiv_platform::LiveWindowCount(); }
  // The driver is shared state that outlives a test, so it is cleared here before the next test
  // can pick it up. The window count must then match the one from SetUp, which obliges each test
  // to destroy what it created.
  void TearDown() override {
    tiv_platform::SetDialogDriver(nullptr, nullptr);
    EXPECT_EQ(tiv_platform::LiveWindowCount(), live_) << "windows left behind";
  }
  long live_ = 0;
};

TEST_F(PlatformWindows, ComboBoxMessages) {
  using namespace win;
  HWND combo = CreateWindowA("ComboBox", "", WS_VISIBLE | CBS_DROPDOWNLIST, 0, 0, 10, 10, 0, 7);
  ASSERT_NE(combo, 0u);
  EXPECT_EQ(IsWindow(combo), 1);
  EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("one")), 0);
  EXPECT_EQ(SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("two")), 1);
  EXPECT_EQ(SendMessageA(combo, CB_ADDSTRING, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 2);

  // The rows run in order on one list of two items. An index out of range answers CB_ERR and also
  // clears the selection. Index 1 is selected again before -1 so that the clearing is visible
  // there too.
  struct Case {
    intptr_t index;
    LRESULT answer, selection;
  } cases[] = {{1, 1, 1}, {0, 0, 0}, {2, CB_ERR, CB_ERR}, {1, 1, 1}, {-1, CB_ERR, CB_ERR}};
  for (const Case &c : cases) {
    EXPECT_EQ(SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(c.index), 0), c.answer) << c.index;
    EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), c.selection) << c.index;
  }
  // CB_GETLBTEXT is given no buffer size, so the caller must provide enough room; "two" needs 4
  // bytes.
  char text[8];
  EXPECT_EQ(SendMessageA(combo, CB_GETLBTEXTLEN, 1, 0), 3);
  EXPECT_EQ(SendMessageA(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text)), 3);
  EXPECT_STREQ(text, "two");
  EXPECT_EQ(SendMessageA(combo, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(text)), CB_ERR);

  // An item is selected first, so the CB_ERR read after the reset shows that the reset dropped the
  // selection along with the items.
  SendMessageA(combo, CB_SETCURSEL, 1, 0);
  EXPECT_EQ(SendMessageA(combo, CB_RESETCONTENT, 0, 0), CB_OKAY);
  EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(DestroyWindow(combo), 1);
  EXPECT_EQ(IsWindow(combo), 0);
  // A destroyed window answers 0, not CB_ERR, because no combo box is left to handle the message.
  EXPECT_EQ(SendMessageA(combo, CB_GETCOUNT, 0, 0), 0);
}

TEST_F(PlatformWindows, TreeHandlesAndText) {
  using namespace win;
  EXPECT_EQ(CreateWindowA("NoSuchClass", "", 0, 0, 0, 1, 1, 0, 0), 0u);
  EXPECT_EQ(CreateWindowA(nullptr, "", 0, 0, 0, 1, 1, 0, 0), 0u);
  EXPECT_EQ(CreateWindowA("STATIC", "", 0, 0, 0, 1, 1, 0x4242, 0), 0u);  // parent is no window
  HWND parent = CreateWindowA("#32770", "Box", WS_VISIBLE, 0, 0, 100, 100, 0, 0);
  HWND a = CreateWindowA("BUTTON", "A", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0, 0, 1, 1, parent, 11);
  HWND b = CreateWindowA("STATIC", "hello world", WS_CHILD, 0, 0, 1, 1, parent, 12);
  ASSERT_TRUE(parent && a && b);
  EXPECT_EQ(GetDlgItem(parent, 11), a);
  EXPECT_EQ(GetDlgItem(parent, 13), 0u);
  EXPECT_EQ(GetDlgCtrlID(b), 12);
  EXPECT_EQ(GetParent(a), parent);
  EXPECT_EQ(GetParent(parent), 0u);

  EXPECT_EQ(IsWindowVisible(a), 1);
  EXPECT_EQ(IsWindowVisible(b), 0);
  // ShowWindow returns the earlier visibility, not success. The window was created without
  // WS_VISIBLE, so the answer is 0.
  EXPECT_EQ(ShowWindow(b, SW_SHOW), 0);
  EXPECT_EQ(IsWindowVisible(b), 1);
  ShowWindow(parent, SW_HIDE);
  EXPECT_EQ(IsWindowVisible(b), 0);  // a hidden parent hides its children
  ShowWindow(parent, SW_SHOW);

  char buf[6];
  // Six bytes hold five characters and the terminator, so "hello world" is cut to "hello". The
  // stored text keeps its full length of 11.
  EXPECT_EQ(GetWindowTextA(b, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(SendMessageA(b, WM_GETTEXTLENGTH, 0, 0), 11);
  EXPECT_EQ(SetWindowTextA(b, "x"), 1);
  EXPECT_EQ(GetWindowTextA(b, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "x");

  int value = 0;
  // The call returns the previous value, which is 0 for a new window.
  EXPECT_EQ(SetWindowLongPtrA(parent, GWL_USERDATA, reinterpret_cast<intptr_t>(&value)), 0);
  EXPECT_EQ(GetWindowLongPtrA(parent, GWL_USERDATA), reinterpret_cast<intptr_t>(&value));

  EXPECT_EQ(CheckDlgButton(parent, 11, BST_CHECKED), 1);
  EXPECT_EQ(IsDlgButtonChecked(parent, 11), 1u);
  // BS_AUTOCHECKBOX makes the button flip its own state on a click, so the checked box becomes
  // unchecked.
  tiv_platform::ClickButton(a);
  EXPECT_EQ(IsDlgButtonChecked(parent, 11), 0u);
  EnableWindow(a, 0);
  tiv_platform::ClickButton(a);  // a disabled button does not react
  EXPECT_EQ(IsDlgButtonChecked(parent, 11), 0u);

  // Destroying the parent takes the children; their handles go stale and a
  // new window reusing a slot gets a different handle.
  EXPECT_EQ(DestroyWindow(parent), 1);
  EXPECT_EQ(IsWindow(a) | IsWindow(b) | IsWindow(parent), 0);
  HWND c = CreateWindowA("EDIT", "", 0, 0, 0, 1, 1, 0, 0);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_NE(c, parent);
  // The handle went stale with the parent, so destroying it again fails even though a newer window
  // exists.
  EXPECT_EQ(DestroyWindow(a), 0);
  DestroyWindow(c);
}

TEST_F(PlatformWindows, ScrollBar) {
  using namespace win;
  HWND bar = CreateWindowA("SCROLLBAR", "", WS_VISIBLE, 0, 0, 1, 1, 0, 0);
  // The fields are size, mask, minimum, maximum, page, position and track position: a range of 1
  // to 100 with the position at 50.
  SCROLLINFO si{sizeof si, SIF_RANGE | SIF_POS, 1, 100, 0, 50, 0};
  EXPECT_EQ(SetScrollInfo(bar, SB_CTL, &si, 1), 50);
  // Positions are clamped to the range: 150 is kept as 100, and both 0 and -7 become 1.
  struct Case {
    int pos, kept;
  } cases[] = {{0, 1}, {1, 1}, {100, 100}, {150, 100}, {-7, 1}, {42, 42}};
  for (const Case &c : cases) {
    // The mask names only the position, so the zero minimum and maximum must be ignored. The range
    // checks below would fail if they were stored.
    SCROLLINFO set{sizeof set, SIF_POS, 0, 0, 0, c.pos, 0};
    SetScrollInfo(bar, SB_CTL, &set, 1);
    SCROLLINFO got{sizeof got, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_EQ(GetScrollInfo(bar, SB_CTL, &got), 1);
    EXPECT_EQ(got.nPos, c.kept) << c.pos;
    EXPECT_EQ(got.nMin, 1);
    EXPECT_EQ(got.nMax, 100);
  }
  HWND notBar = CreateWindowA("STATIC", "", 0, 0, 0, 1, 1, 0, 0);
  EXPECT_EQ(SetScrollInfo(notBar, SB_CTL, &si, 1), 0);
  DestroyWindow(notBar);
  DestroyWindow(bar);
}

// A dialog procedure that records what it hears, in the style of the
// library's own dialogs.
struct Log {
  // Each message adds one entry ending in a semicolon, so a single string comparison checks both
  // the order and the number of messages.
  std::string events;
  win::LPARAM initParam = 0;
};
// RecordingProc writes through this pointer without a null check. It must point to a live Log
// whenever a dialog using that procedure can receive one of the recorded messages.
Log *g_log = nullptr;

// The low 16 bits of wParam hold the control id. OK ends the dialog with 7 and Cancel with 0, so
// the caller can tell them apart; other buttons are only recorded. Returning 0 marks a message as
// not handled.
intptr_t RecordingProc(win::HWND dialog, uint32_t message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG:
      g_log->initParam = lParam;
      g_log->events += "init;";
      return 1;
    case win::WM_COMMAND:
      g_log->events += "command " + std::to_string(wParam & 0xFFFF) + ";";
      if ((wParam & 0xFFFF) == win::IDOK || (wParam & 0xFFFF) == win::IDCANCEL)
        win::EndDialog(dialog, (wParam & 0xFFFF) == win::IDOK ? 7 : 0);
      return 1;
    case win::WM_DESTROY:
      g_log->events += "destroy;";
      return 1;
  }
  return 0;
}

TEST_F(PlatformWindows, ModalDialogRunsThroughTheDriver) {
  ScopedEnv env("TIV_MODULE_PATH", ComponentDir());
  uint32_t lib = win::LoadLibraryA("Res_Dll.dll");
  ASSERT_NE(lib, 0u);
  Log log;
  g_log = &log;

  // Nobody to answer: the dialog cannot be shown.
  EXPECT_EQ(win::DialogBoxParamA(lib, 9071, 0, RecordingProc, 5), -1);
  // Without a driver the call fails before the procedure hears anything, not even WM_INITDIALOG.
  EXPECT_EQ(log.events, "");

  // If the driver returns while the dialog is still open, the dialog receives IDCANCEL. Button
  // 9014 does not end it, so the log shows command 9014, then command 2, then destroy, and the
  // result is 0.
  struct Script {
    int button;  // 0: the driver only returns (close box)
    intptr_t result;
    const char *events;
  } scripts[] = {{win::IDOK, 7, "init;command 1;destroy;"},
                 {win::IDCANCEL, 0, "init;command 2;destroy;"},
                 {0, 0, "init;command 2;destroy;"},
                 {9014, 0, "init;command 9014;command 2;destroy;"}};
  for (const Script &s : scripts) {
    log = {};
    // The driver is passed as a plain function pointer, so its lambda cannot capture anything. A
    // static variable is reachable without a capture.
    static int button;
    button = s.button;
    tiv_platform::SetDialogDriver(
        [](win::HWND dialog, void *) {
          if (button) tiv_platform::ClickButton(win::GetDlgItem(dialog, button));
        },
        nullptr);
    EXPECT_EQ(win::DialogBoxParamA(lib, 9071, 0, RecordingProc, 1234), s.result) << s.button;
    EXPECT_EQ(log.events, s.events) << s.button;
    EXPECT_EQ(log.initParam, 1234);
  }
  EXPECT_EQ(win::DialogBoxParamA(lib, 1, 0, RecordingProc, 0), -1);  // no such template
  // The log is a local variable, so the global pointer is cleared before it goes out of scope.
  g_log = nullptr;
  win::FreeLibrary(lib);
}

TEST_F(PlatformWindows, ChildPanelFromTemplate) {
  ScopedEnv env("TIV_MODULE_PATH", ComponentDir());
  uint32_t lib = win::LoadLibraryA("Res_Dll.dll");
  ASSERT_NE(lib, 0u);
  win::HWND host = win::CreateWindowA("#32770", "Open", win::WS_VISIBLE, 0, 0, 300, 200, 0, 0);
  Log log;
  g_log = &log;
  // Unlike the modal call, this returns with the panel still open and needs no driver.
  // WM_INITDIALOG has already arrived by then, as the check of initParam shows.
  win::HWND panel = win::CreateDialogParamA(lib, 9070, host, RecordingProc, 99);
  ASSERT_NE(panel, 0u);
  EXPECT_EQ(win::GetParent(panel), host);
  EXPECT_EQ(log.initParam, 99);
  win::HWND options = win::GetDlgItem(panel, 9011);
  ASSERT_NE(options, 0u);
  tiv_platform::ClickButton(options);
  EXPECT_EQ(log.events, "init;command 9011;");
  // The panel goes with its host.
  win::DestroyWindow(host);
  EXPECT_EQ(win::IsWindow(panel), 0);
  // Destroying the host also sends WM_DESTROY to the panel's procedure, so g_log must stay set
  // until after that call.
  EXPECT_EQ(log.events, "init;command 9011;destroy;");
  g_log = nullptr;
  win::FreeLibrary(lib);
}

}  // namespace
