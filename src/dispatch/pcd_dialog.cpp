// The Photo CD options dialog (template 9071 of the resource library): the
// output format (radio buttons 9013 grey, format flag 1; 9014 colour, flag 0) and the resolution
// (combo 9016, strings 9038 ... 9042), edited into the process-wide
// selections of the open dispatch.
#include <cstring>

#include "core/internal.h"
#include "core/resource_library.h"
#include "dispatch/open.h"
#include "platform/modules.h"
#include "platform/windows.h"

namespace tiv {

namespace {

// The ids must stay consecutive: WM_INITDIALOG walks from kGroup to kResolutions to show the
// group, both radio buttons, the label and the combo.
constexpr int kGroup = 9012, kGrey = 9013, kColour = 9014, kResolutionLabel = 9015, kResolutions = 9016;
constexpr unsigned kFirstResolutionString = 9038;
constexpr int kResolutionCount = 5;

void SetLastError(int code) { TivSetLastError(code); }

}  // namespace

intptr_t PhotoCdOptionsProc(win::HWND dialog, uint32_t message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG: {
      for (int i = 0; i < kResolutionCount; ++i) {
        // Starts empty so that an entry is still added when the resource library cannot be loaded;
        // i = 2 would otherwise load string 9040.
        char text[256] = "";
        const uint32_t resources = LoadResourceLibrary();
        if (resources) {
          win::LoadStringA(resources, kFirstResolutionString + static_cast<unsigned>(i), text, sizeof text);
          // LoadStringA has copied the characters into text, so the library can go before the
          // combo receives them.
          win::FreeLibrary(resources);
        }
        win::SendDlgItemMessageA(dialog, kResolutions, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(text));
      }
      for (int id = kGroup; id <= kResolutions; ++id) win::ShowWindow(win::GetDlgItem(dialog, id), win::SW_SHOW);
      (void)kResolutionLabel;
      const int format = PhotoCdFormatSelection().load();
      // A flag other than 0 or 1 leaves both buttons unchecked.
      if (format == 1) win::CheckDlgButton(dialog, kGrey, win::BST_CHECKED);
      if (format == 0) win::CheckDlgButton(dialog, kColour, win::BST_CHECKED);
      win::SendDlgItemMessageA(dialog, kResolutions, win::CB_SETCURSEL,
                               static_cast<win::WPARAM>(PhotoCdResolutionSelection().load()), 0);
      // lParam carries the file name given at dialog creation; when null, the title is left alone.
      if (lParam) win::SetWindowTextA(dialog, reinterpret_cast<const char *>(lParam));
      return 1;
    }
    case win::WM_COMMAND:
      // The low word of wParam is the control id; the high word holds a notification code and is
      // masked off.
      if ((wParam & 0xFFFF) == static_cast<win::WPARAM>(win::IDOK)) {
        // Only the colour button is asked, so having neither button checked stores 1, grey.
        PhotoCdFormatSelection().store(win::IsDlgButtonChecked(dialog, kColour) != win::BST_CHECKED ? 1 : 0);
        PhotoCdResolutionSelection().store(
            static_cast<int>(win::SendDlgItemMessageA(dialog, kResolutions, win::CB_GETCURSEL, 0, 0)));
        SetLastError(0);
        win::EndDialog(dialog, 1);
        return 1;
      }
      // Escape arrives here too, as IDCANCEL. Edits live only in the controls until OK, so both
      // selections keep their former values.
      if ((wParam & 0xFFFF) == static_cast<win::WPARAM>(win::IDCANCEL)) {
        SetLastError(TIV_ERR_CANCELLED);
        win::EndDialog(dialog, 0);
        return 1;
      }
      return 0;
    case win::WM_CLOSE:
      SetLastError(TIV_ERR_CANCELLED);
      win::EndDialog(dialog, 0);
      return 1;
    default:
      return 0;
  }
}

}  // namespace tiv
