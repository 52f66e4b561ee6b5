// The common open/save dialog and message boxes of the platform layer.
//
// GetOpenFileNameA / GetSaveFileNameA build the Explorer-style dialog in
// the window tree: a parent dialog with the file-name field (1152), the
// type combo box (1136, one entry per filter pair), OK (1) and Cancel (2),
// and, with OFN_ENABLETEMPLATE, the caller's child template from the
// instance module as a panel inside it, run by the hook procedure
// (WM_INITDIALOG with lParam = the OPENFILENAMEA record). The parent sends
// the hook WM_NOTIFY with CDN_TYPECHANGE when the type changes and
// CDN_FILEOK when OK is pressed; a nonzero DWL_MSGRESULT of the panel keeps
// the dialog open. The user is the scripted view (platform/user_script.h);
// with no script there is no one to answer and the dialog ends as
// cancelled.
#pragma once
#include <cstdint>

#include "platform/windows.h"

namespace win {

using LPOFNHOOKPROC = intptr_t (*)(HWND dialog, uint32_t message, WPARAM wParam, LPARAM lParam);

// The caller's record; the fields in the host's order.
struct OPENFILENAMEA {
  uint32_t lStructSize;
  HWND hwndOwner;
  uint32_t hInstance;
  const char *lpstrFilter;
  char *lpstrCustomFilter;
  uint32_t nMaxCustFilter;
  uint32_t nFilterIndex;
  char *lpstrFile;
  uint32_t nMaxFile;
  char *lpstrFileTitle;
  uint32_t nMaxFileTitle;
  const char *lpstrInitialDir;
  const char *lpstrTitle;
  uint32_t Flags;
  uint16_t nFileOffset;
  uint16_t nFileExtension;
  const char *lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  uintptr_t lpTemplateName;  // a template identifier (names are not supported)
};

constexpr uint32_t OFN_READONLY = 0x1, OFN_OVERWRITEPROMPT = 0x2, OFN_HIDEREADONLY = 0x4, OFN_NOCHANGEDIR = 0x8;
constexpr uint32_t OFN_ENABLEHOOK = 0x20, OFN_ENABLETEMPLATE = 0x40, OFN_ENABLETEMPLATEHANDLE = 0x80;
constexpr uint32_t OFN_ALLOWMULTISELECT = 0x200, OFN_FILEMUSTEXIST = 0x1000, OFN_EXPLORER = 0x80000;

struct NMHDR {
  HWND hwndFrom;
  uintptr_t idFrom;
  uint32_t code;
};
struct OFNOTIFYA {
  NMHDR hdr;
  OPENFILENAMEA *lpOFN;
  char *pszFile;
};
constexpr uint32_t CDN_FILEOK = static_cast<uint32_t>(-606);
constexpr uint32_t CDN_TYPECHANGE = static_cast<uint32_t>(-607);

constexpr int kFileNameField = 1152;  // edt1
constexpr int kTypeCombo = 1136;      // cmb1

// Extended errors.
constexpr uint32_t CDERR_STRUCTSIZE = 0x0001, CDERR_INITIALIZATION = 0x0002, CDERR_FINDRESFAILURE = 0x0006;
constexpr uint32_t CDERR_DIALOGFAILURE = 0xFFFF, FNERR_BUFFERTOOSMALL = 0x3003;

// Nonzero when the dialog ended with OK: lpstrFile holds the full name and
// nFilterIndex the chosen type. 0 for Cancel or failure (CommDlgExtendedError
// tells which; 0 for Cancel). Nothing is created when the record is bad or
// the template is missing.
int GetOpenFileNameA(OPENFILENAMEA *ofn);
int GetSaveFileNameA(OPENFILENAMEA *ofn);
// The calling thread's error of its last common dialog.
uint32_t CommDlgExtendedError();

constexpr uint32_t MB_OK = 0x0, MB_YESNO = 0x4, MB_ICONEXCLAMATION = 0x30, MB_DEFBUTTON2 = 0x100;
constexpr int IDYES = 6, IDNO = 7;
// The button chosen; 0 when no one can answer.
int MessageBoxA(HWND owner, const char *text, const char *caption, uint32_t type);

}  // namespace win
