// The resource library: the image library's user-visible strings and dialog
// templates, kept apart from the code so they can be translated or restyled
// without touching it. Only the identifiers and the control kinds are fixed;
// the wording and the layout are ours.
#include "platform/dialog_template.h"

#include <cstddef>

#define TIV_RES_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct StringEntry {
  unsigned id;
  const char *text;
};

// Length limits (including the NUL) that callers' buffers are sized for:
// 9037 at most 32 bytes, 9038-9042 and 9073 at most 256, 9051-9055 at most 260.
constexpr StringEntry kStrings[] = {
    {9037, "Quality: %d"},
    {9038, "Base/16 (128 x 192)"},
    {9039, "Base/4 (256 x 384)"},
    {9040, "Base (512 x 768)"},
    {9041, "4 Base (1024 x 1536)"},
    {9042, "16 Base (2048 x 3072)"},
    {9051, "%s already exists.\nDo you want to replace it?"},
    {9052, "Image File"},
    {9054, "The file cannot be opened. Check that the name is correct and that the file exists."},
    {9055, "The file cannot be saved under this name. Check the name and its extension."},
    {9073, "Layer "},
};

constexpr uint32_t kStaticId = 0xFFFFFFFFu;  // controls nobody addresses
constexpr uint32_t kIdOk = 1;
constexpr uint32_t kIdCancel = 2;

constexpr uint32_t V = TIV_RES_VISIBLE;
constexpr uint32_t G = TIV_RES_GROUP;
constexpr uint32_t T = TIV_RES_TABSTOP;

// 9070: the save-settings panel below the open/save dialog's own controls.
// The dialog shows only the controls the selected type needs.
constexpr TivDialogItem kSavePanelItems[] = {
    {9004, TIV_RES_STATIC, 0, 0, 0, 0, 0, ""},
    {9005, TIV_RES_STATIC, 0, 0, 0, 0, 0, ""},
    {9006, TIV_RES_CHECKBOX, V | T, 8, 4, 90, 10, "&Compress"},
    {9007, TIV_RES_STATIC, V, 8, 4, 90, 10, "Quality: 75"},
    {9008, TIV_RES_HSCROLL, V | T, 100, 4, 120, 10, ""},
    {9009, TIV_RES_CHECKBOX, V | T, 8, 18, 90, 10, "&Interlaced"},
    {9010, TIV_RES_CHECKBOX, V | T, 100, 18, 90, 10, "&Transparent"},
    {9011, TIV_RES_PUSHBUTTON, V | T, 230, 4, 50, 14, "&Options..."},
};

// 9071: Photo CD options, output format and resolution.
constexpr TivDialogItem kPhotoCdItems[] = {
    {9012, TIV_RES_GROUPBOX, V, 7, 7, 150, 40, "Output"},
    {9013, TIV_RES_RADIO, V | G | T, 14, 19, 130, 10, "&8-bit grey"},
    {9014, TIV_RES_RADIO, V, 14, 31, 130, 10, "&24-bit colour"},
    {9015, TIV_RES_STATIC, V, 7, 54, 60, 10, "&Resolution:"},
    {9016, TIV_RES_COMBOBOX, V | G | T, 70, 52, 87, 80, ""},
    {kIdOk, TIV_RES_DEFBUTTON, V | G | T, 165, 7, 50, 14, "OK"},
    {kIdCancel, TIV_RES_PUSHBUTTON, V | T, 165, 25, 50, 14, "Cancel"},
};

// 9072: save options: bit depth, then the palette and dithering choices
// that the chosen depth allows (the dialog shows one set at a time).
constexpr TivDialogItem kSaveOptionItems[] = {
    {kStaticId, TIV_RES_GROUPBOX, V, 7, 7, 70, 66, "Bit depth"},
    {9018, TIV_RES_RADIO, V | G | T, 14, 19, 56, 10, "&1 bit"},
    {9019, TIV_RES_RADIO, V, 14, 31, 56, 10, "&4 bits"},
    {9020, TIV_RES_RADIO, V, 14, 43, 56, 10, "&8 bits"},
    {9021, TIV_RES_RADIO, V, 14, 55, 56, 10, "&24 bits"},
    {kStaticId, TIV_RES_GROUPBOX, V, 84, 7, 110, 66, "Black and white"},
    {9023, TIV_RES_RADIO, V | G | T, 91, 19, 96, 10, "Threshold"},
    {9024, TIV_RES_RADIO, V, 91, 31, 96, 10, "Dot diffusion"},
    {9025, TIV_RES_RADIO, V, 91, 43, 96, 10, "Error diffusion"},
    {9026, TIV_RES_RADIO, V, 91, 55, 96, 10, "Ordered dither"},
    {kStaticId, TIV_RES_GROUPBOX, V, 84, 7, 110, 66, "Palette"},
    {9028, TIV_RES_RADIO, V | G | T, 91, 19, 96, 10, "Standard 16 colours"},
    {9029, TIV_RES_RADIO, V, 91, 31, 96, 10, "Adaptive"},
    {9034, TIV_RES_RADIO, V | G | T, 91, 19, 96, 10, "216-colour cube"},
    {9035, TIV_RES_RADIO, V, 91, 31, 96, 10, "252-colour cube"},
    {9036, TIV_RES_RADIO, V, 91, 43, 96, 10, "Adaptive"},
    {kStaticId, TIV_RES_GROUPBOX, V, 201, 7, 90, 66, "Dithering"},
    {9031, TIV_RES_RADIO, V | G | T, 208, 19, 76, 10, "None"},
    {9032, TIV_RES_RADIO, V, 208, 31, 76, 10, "Error diffusion"},
    {9033, TIV_RES_RADIO, V, 208, 43, 76, 10, "Ordered"},
    {kIdOk, TIV_RES_DEFBUTTON, V | G | T, 184, 80, 50, 14, "OK"},
    {kIdCancel, TIV_RES_PUSHBUTTON, V | T, 241, 80, 50, 14, "Cancel"},
};

template <size_t N>
constexpr uint32_t Count(const TivDialogItem (&)[N]) {
  return static_cast<uint32_t>(N);
}

constexpr TivDialogTemplate kDialogs[] = {
    {TIV_RES_FORMAT_VERSION, 9070, TIV_RES_CHILD | V, 0, 0, 290, 26, "", Count(kSavePanelItems), kSavePanelItems},
    {TIV_RES_FORMAT_VERSION, 9071, TIV_RES_MODAL, 0, 0, 222, 74, "Photo CD", Count(kPhotoCdItems), kPhotoCdItems},
    {TIV_RES_FORMAT_VERSION, 9072, TIV_RES_MODAL, 0, 0, 298, 101, "Save Options", Count(kSaveOptionItems),
     kSaveOptionItems},
};

}  // namespace

TIV_RES_EXPORT unsigned TivResFormatVersion(void) { return TIV_RES_FORMAT_VERSION; }

TIV_RES_EXPORT const char *TivResString(unsigned id) {
  for (const StringEntry &s : kStrings)
    if (s.id == id) return s.text;
  return nullptr;
}

TIV_RES_EXPORT const TivDialogTemplate *TivResDialog(unsigned id) {
  for (const TivDialogTemplate &d : kDialogs)
    if (d.id == id) return &d;
  return nullptr;
}
