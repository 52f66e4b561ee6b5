// The resource library: its strings within their buffers, its dialog
// templates with the controls the dialogs address, and the fallbacks when it
// is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "platform/windows.h"
#include "core/resource_library.h"
#include "support/testing.h"

namespace {

class ScopedModulePath {
 public:
  explicit ScopedModulePath(const std::string &value) {
    if (const char *old = std::getenv("TIV_MODULE_PATH")) {
      had_ = true;
      old_ = old;
    }
    ::setenv("TIV_MODULE_PATH", value.c_str(), 1);
  }
  ~ScopedModulePath() {
    if (had_)
      ::setenv("TIV_MODULE_PATH", old_.c_str(), 1);
    else
      ::unsetenv("TIV_MODULE_PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string ComponentDir() { return std::string(TIV_COMPONENT_DIR); }

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modulesAtStart_ = tiv_platform::LoadedModuleCount();
    windowsAtStart_ = tiv_platform::LiveWindowCount();
  }
  void TearDown() override {
    EXPECT_EQ(tiv_platform::LoadedModuleCount(), modulesAtStart_) << "module left loaded";
    EXPECT_EQ(tiv_platform::LiveWindowCount(), windowsAtStart_) << "window left behind";
  }
  ScopedModulePath path_{ComponentDir()};
  long modulesAtStart_ = 0, windowsAtStart_ = 0;
};

// Placeholders of a printf format: the conversion letters in order.
std::string Conversions(const std::string &format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i < format.size() && format[i] != '%') out += format[i];
  }
  return out;
}

TEST_F(ResourcesTest, StringsFitTheirBuffersAndCarryTheirPlaceholders) {
  tiv::ResourceLibrary lib;
  ASSERT_TRUE(lib);
  struct Case {
    unsigned id;
    int bytes;  // buffer size that callers use
    const char *conversions;
  } cases[] = {{9037, 32, "d"},   {9038, 256, ""}, {9039, 256, ""}, {9040, 256, ""}, {9041, 256, ""},
               {9042, 256, ""},   {9051, 260, "s"}, {9052, 260, ""}, {9054, 260, ""}, {9055, 260, ""},
               {9073, 256, ""}};
  std::vector<std::string> resolutions;
  for (const Case &c : cases) {
    char big[2048];
    int n = win::LoadStringA(lib.get(), c.id, big, sizeof big);
    EXPECT_GT(n, 0) << c.id;
    EXPECT_LT(n, c.bytes) << c.id << " does not fit its buffer";
    EXPECT_EQ(Conversions(big), c.conversions) << c.id << ": " << big;
    if (c.id >= 9038 && c.id <= 9042) resolutions.push_back(big);
  }
  // The five resolutions are told apart in the combo box.
  for (size_t i = 0; i < resolutions.size(); ++i)
    for (size_t j = i + 1; j < resolutions.size(); ++j) EXPECT_NE(resolutions[i], resolutions[j]);
  // The quality text stays within 32 bytes at the widest value.
  char format[32], text[64];
  win::LoadStringA(lib.get(), 9037, format, sizeof format);
  EXPECT_LT(std::snprintf(text, sizeof text, format, 100), 32);
}

struct Control {
  unsigned dialog;
  uint32_t id;
  uint32_t kind;
};

TEST_F(ResourcesTest, TemplatesHoldTheControlsTheDialogsUse) {
  tiv::ResourceLibrary lib;
  ASSERT_TRUE(lib);
  const Control controls[] = {
      {9070, 9004, 0}, {9070, 9005, 0},
      {9070, 9006, TIV_RES_CHECKBOX}, {9070, 9007, TIV_RES_STATIC}, {9070, 9008, TIV_RES_HSCROLL},
      {9070, 9009, TIV_RES_CHECKBOX}, {9070, 9010, TIV_RES_CHECKBOX}, {9070, 9011, TIV_RES_PUSHBUTTON},
      {9071, 9012, 0}, {9071, 9013, TIV_RES_RADIO}, {9071, 9014, TIV_RES_RADIO}, {9071, 9015, 0},
      {9071, 9016, TIV_RES_COMBOBOX}, {9071, 1, TIV_RES_DEFBUTTON}, {9071, 2, TIV_RES_PUSHBUTTON},
      {9072, 1, TIV_RES_DEFBUTTON}, {9072, 2, TIV_RES_PUSHBUTTON},
  };
  for (const Control &c : controls) {
    const TivDialogTemplate *t = win::LoadDialogTemplate(lib.get(), c.dialog);
    ASSERT_NE(t, nullptr) << c.dialog;
    int found = 0;
    for (uint32_t i = 0; i < t->itemCount; ++i)
      if (t->items[i].id == c.id) {
        ++found;
        if (c.kind) { EXPECT_EQ(t->items[i].kind, c.kind) << c.dialog << "/" << c.id; }
      }
    EXPECT_EQ(found, 1) << c.dialog << "/" << c.id;
  }
  for (uint32_t id = 9018; id <= 9036; ++id) {
    if (id == 9022 || id == 9027 || id == 9030) continue;
    const TivDialogTemplate *t = win::LoadDialogTemplate(lib.get(), 9072);
    int radios = 0;
    for (uint32_t i = 0; i < t->itemCount; ++i) radios += t->items[i].id == id && t->items[i].kind == TIV_RES_RADIO;
    EXPECT_EQ(radios, 1) << id;
  }
  EXPECT_EQ(win::LoadDialogTemplate(lib.get(), 9073), nullptr);  // a string, not a dialog
  EXPECT_EQ(win::LoadDialogTemplate(lib.get(), 1), nullptr);
  EXPECT_EQ(win::LoadDialogTemplate(0, 9070), nullptr);
  // The panel is a child of the common dialog; the others are modal boxes.
  EXPECT_TRUE(win::LoadDialogTemplate(lib.get(), 9070)->style & TIV_RES_CHILD);
  EXPECT_TRUE(win::LoadDialogTemplate(lib.get(), 9071)->style & TIV_RES_MODAL);
  EXPECT_TRUE(win::LoadDialogTemplate(lib.get(), 9072)->style & TIV_RES_MODAL);
}

// Clicking a radio button clears only the others of its own group: the save
// options' five choices and the Photo CD format pair are separate groups.
TEST_F(ResourcesTest, RadioGroupsAreSeparate) {
  tiv::ResourceLibrary lib;
  ASSERT_TRUE(lib);
  const std::vector<std::vector<int>> groups = {
      {9018, 9019, 9020, 9021}, {9023, 9024, 9025, 9026}, {9028, 9029}, {9031, 9032, 9033}, {9034, 9035, 9036}};
  win::HWND dialog = win::CreateDialogParamA(lib.get(), 9072, 0, nullptr, 0);
  ASSERT_NE(dialog, 0u);
  // One button per group checked, then every other member clicked in turn.
  for (const auto &g : groups) tiv_platform::ClickButton(win::GetDlgItem(dialog, g[0]));
  for (size_t k = 0; k < groups.size(); ++k) {
    for (int id : groups[k]) {
      tiv_platform::ClickButton(win::GetDlgItem(dialog, id));
      for (size_t other = 0; other < groups.size(); ++other)
        for (int member : groups[other]) {
          unsigned expected = other == k ? (member == id) : (member == groups[other][0]);
          EXPECT_EQ(win::IsDlgButtonChecked(dialog, member), expected) << "clicked " << id << ", looked at " << member;
        }
    }
    tiv_platform::ClickButton(win::GetDlgItem(dialog, groups[k][0]));
  }
  win::DestroyWindow(dialog);

  win::HWND pcd = win::CreateDialogParamA(lib.get(), 9071, 0, nullptr, 0);
  ASSERT_NE(pcd, 0u);
  tiv_platform::ClickButton(win::GetDlgItem(pcd, 9013));
  tiv_platform::ClickButton(win::GetDlgItem(pcd, 9014));
  EXPECT_EQ(win::IsDlgButtonChecked(pcd, 9013), 0u);
  EXPECT_EQ(win::IsDlgButtonChecked(pcd, 9014), 1u);
  win::DestroyWindow(pcd);
}

TEST_F(ResourcesTest, MissingLibraryGivesTheFallbacks) {
  std::string empty = tt::TempDir();
  ScopedModulePath path(empty);
  EXPECT_EQ(win::LoadLibraryA("Res_Dll.dll"), 0u);
  EXPECT_EQ(tiv::LoadResourceLibrary(), 0u);
  EXPECT_EQ(tiv::ResourceString(9073, 256, "Layer-"), "Layer-");
  // Dialogs from a missing library cannot be made.
  EXPECT_EQ(win::CreateDialogParamA(0, 9071, 0, nullptr, 0), 0u);
  EXPECT_EQ(win::DialogBoxParamA(0, 9071, 0, nullptr, 0), -1);
}

TEST_F(ResourcesTest, SecondNameIsTriedWhenTheFirstIsMissing) {
  std::string dir = tt::TempDir();
  tt::WriteFileBytes(dir + "/Res_TivDll.so", tt::ReadFileBytes(ComponentDir() + "/Res_Dll.so"));
  ScopedModulePath path(dir);
  // Only the second name is there; the first must not be found elsewhere.
  ASSERT_EQ(win::LoadLibraryA("Res_Dll.dll"), 0u);
  tiv::ResourceLibrary lib;
  ASSERT_TRUE(lib);
  char buf[256];
  EXPECT_GT(win::LoadStringA(lib.get(), 9073, buf, sizeof buf), 0);
  EXPECT_NE(tiv::ResourceString(9073, 256, "Layer-"), "Layer-");
  // A string the library lacks falls back too.
  EXPECT_EQ(tiv::ResourceString(1, 256, "fallback"), "fallback");
}

TEST_F(ResourcesTest, StringIsCutToTheCallersBuffer) {
  std::string full = tiv::ResourceString(9055, 260, "");
  ASSERT_GT(full.size(), 10u);
  EXPECT_EQ(tiv::ResourceString(9055, 11, ""), full.substr(0, 10));
}

}  // namespace
