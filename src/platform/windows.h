// Windows, controls, dialogs and messages of the platform layer.
//
// An in-memory window tree behind 32-bit handles: every window has a class
// ("COMBOBOX", "BUTTON", "STATIC", "SCROLLBAR", "EDIT" or the dialog class),
// an identifier, a style, a text, a parent and children. The built-in
// controls answer their messages themselves; a dialog passes its messages to
// the dialog procedure that created it. Nothing is drawn: "showing" a window
// only sets its visible flag, and a modal dialog is run by the dialog driver
// that stands in for the user (tests install one; without a driver a modal
// dialog cannot be shown and DialogBoxParamA fails with -1).
#pragma once
#include <cstdint>

#include "platform/dialog_template.h"

namespace win {

using HWND = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using DLGPROC = intptr_t (*)(HWND dialog, uint32_t message, WPARAM wParam, LPARAM lParam);

// Messages.
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_SETTEXT = 0x000C;
constexpr uint32_t WM_GETTEXT = 0x000D;
constexpr uint32_t WM_GETTEXTLENGTH = 0x000E;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_NOTIFY = 0x004E;
constexpr uint32_t WM_INITDIALOG = 0x0110;
constexpr uint32_t WM_COMMAND = 0x0111;
constexpr uint32_t WM_HSCROLL = 0x0114;
constexpr uint32_t WM_MOUSEACTIVATE = 0x0021;
constexpr uint32_t WM_NCMOUSEFIRST = 0x00A0, WM_NCMOUSELAST = 0x00AD;  // non-client mouse messages
constexpr uint32_t WM_MOUSEFIRST = 0x0200, WM_MOUSELAST = 0x020E;      // client mouse messages
constexpr uint32_t WM_CAPTURECHANGED = 0x0215;
constexpr uint32_t BM_GETCHECK = 0x00F0;
constexpr uint32_t BM_SETCHECK = 0x00F1;
constexpr uint32_t CB_ADDSTRING = 0x0143;
constexpr uint32_t CB_GETCOUNT = 0x0146;
constexpr uint32_t CB_GETCURSEL = 0x0147;
constexpr uint32_t CB_GETLBTEXT = 0x0148;
constexpr uint32_t CB_GETLBTEXTLEN = 0x0149;
constexpr uint32_t CB_RESETCONTENT = 0x014B;
constexpr uint32_t CB_SETCURSEL = 0x014E;

constexpr LRESULT CB_OKAY = 0;
constexpr LRESULT CB_ERR = -1;
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;
constexpr uint32_t BN_CLICKED = 0;
constexpr uint32_t CBN_SELCHANGE = 1;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// Window styles (the subset the library uses).
constexpr uint32_t WS_CHILD = 0x40000000u;
constexpr uint32_t WS_VISIBLE = 0x10000000u;
constexpr uint32_t WS_DISABLED = 0x08000000u;
constexpr uint32_t WS_GROUP = 0x00020000u;
constexpr uint32_t WS_TABSTOP = 0x00010000u;
constexpr uint32_t CBS_DROPDOWNLIST = 0x0003u;
constexpr uint32_t BS_PUSHBUTTON = 0x0000u;
constexpr uint32_t BS_DEFPUSHBUTTON = 0x0001u;
constexpr uint32_t BS_AUTOCHECKBOX = 0x0003u;
constexpr uint32_t BS_AUTORADIOBUTTON = 0x0009u;
constexpr uint32_t BS_GROUPBOX = 0x0007u;
constexpr uint32_t BS_TYPEMASK = 0x000Fu;
constexpr uint32_t SBS_HORZ = 0x0000u;

constexpr int GWL_USERDATA = -21;
// A dialog procedure's answer to a notification (read by the sender).
constexpr int DWL_MSGRESULT = 0;

constexpr uint32_t SB_CTL = 2;
// Scroll requests (low word of WM_HSCROLL's wParam; the high word carries
// the position for SB_THUMBPOSITION and SB_THUMBTRACK).
constexpr uint32_t SB_LINELEFT = 0, SB_LINERIGHT = 1, SB_PAGELEFT = 2, SB_PAGERIGHT = 3;
constexpr uint32_t SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_LEFT = 6, SB_RIGHT = 7, SB_ENDSCROLL = 8;
constexpr uint32_t SIF_RANGE = 0x1, SIF_PAGE = 0x2, SIF_POS = 0x4, SIF_TRACKPOS = 0x10;
constexpr uint32_t SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;

struct SCROLLINFO {
  uint32_t cbSize;
  uint32_t fMask;
  int32_t nMin;
  int32_t nMax;
  uint32_t nPage;
  int32_t nPos;
  int32_t nTrackPos;
};

// ---- windows ----------------------------------------------------------------

// A window of a built-in class ("COMBOBOX", "BUTTON", "STATIC", "SCROLLBAR",
// "EDIT", case-insensitive) or of the dialog class ("#32770"); 0 for an
// unknown class or a parent that is not a window.
HWND CreateWindowA(const char *className, const char *text, uint32_t style, int x, int y, int width, int height,
                   HWND parent, uint32_t id);
// Destroys the window and its children (children first; each gets
// WM_DESTROY). 0 when it is not a window.
int DestroyWindow(HWND window);
int IsWindow(HWND window);
HWND GetParent(HWND window);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND window);
// The previous visibility (nonzero when it was visible).
int ShowWindow(HWND window, int command);
int IsWindowVisible(HWND window);
int EnableWindow(HWND window, int enable);
int IsWindowEnabled(HWND window);
int SetWindowTextA(HWND window, const char *text);
// Copies at most size - 1 characters; the number copied.
int GetWindowTextA(HWND window, char *buffer, int size);
intptr_t SetWindowLongPtrA(HWND window, int index, intptr_t value);
intptr_t GetWindowLongPtrA(HWND window, int index);

LRESULT SendMessageA(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessageA(HWND dialog, int id, uint32_t message, WPARAM wParam, LPARAM lParam);

// ---- buttons and scroll bars ----------------------------------------------

int CheckDlgButton(HWND dialog, int id, unsigned check);
unsigned IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and clears the other buttons first..last.
int CheckRadioButton(HWND dialog, int first, int last, int check);
int SetScrollInfo(HWND window, int bar, const SCROLLINFO *info, int redraw);
int GetScrollInfo(HWND window, int bar, SCROLLINFO *info);

// ---- dialogs ------------------------------------------------------------------

// Builds a dialog from template `templateId` of a resource module, calls the
// procedure with WM_INITDIALOG (lParam = param) and returns the dialog
// window; 0 when the template is missing. The dialog stays until
// DestroyWindow.
HWND CreateDialogParamA(uint32_t module, unsigned templateId, HWND parent, DLGPROC proc, LPARAM param);
// Builds the dialog as above, hands it to the dialog driver until EndDialog
// and returns EndDialog's result; -1 when the dialog cannot be created.
intptr_t DialogBoxParamA(uint32_t module, unsigned templateId, HWND owner, DLGPROC proc, LPARAM param);
int EndDialog(HWND dialog, intptr_t result);

}  // namespace win

namespace tiv_platform {

// Stands in for the user of a modal dialog: called once the dialog has been
// initialised; it acts through ClickButton, SelectComboItem and messages.
// When it returns without EndDialog, the dialog is closed as by its close
// box (WM_CLOSE, then IDCANCEL for a procedure that does not handle it).
using DialogDriver = void (*)(win::HWND dialog, void *context);
void SetDialogDriver(DialogDriver driver, void *context);

// What a click does: an automatic check box toggles, an automatic radio
// button checks itself and clears the others of its group, then the parent
// receives WM_COMMAND with BN_CLICKED.
void ClickButton(win::HWND button);
// Selects an entry of a combo box and tells the parent (CBN_SELCHANGE).
void SelectComboItem(win::HWND combo, int index);
// Sends the parent WM_HSCROLL from a scroll bar as a user's drag or click.
void ScrollControl(win::HWND bar, uint32_t request, int position);
// A hidden or disabled control does not react to these three.

// A top-level dialog window without a template: caption, owner (0 or a
// window) and procedure; visible. 0 when the owner is not a window.
win::HWND CreateDialogWindow(const char *caption, win::HWND owner, win::DLGPROC proc);
// The first window with that identifier among the window's descendants
// (children first, then their children in order); 0 for none.
win::HWND FindDescendant(win::HWND window, int id);
// Whether EndDialog has been called for the dialog.
bool DialogEnded(win::HWND dialog);

// Windows alive now (for leak checks in tests).
long LiveWindowCount();

}  // namespace tiv_platform
