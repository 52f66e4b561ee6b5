// The open/save dialog with the library's file types and the panel of save
// settings (template 9070 of the resource library), run by the hook
// procedure below on the common dialog of the platform layer, and the save
// options dialog (template 9072) opened from the panel.
//
// Each call keeps its own dialog state (passed to the hook through the
// record's custom data and kept in the panel's user data), so dialogs on
// different threads do not share it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/internal.h"
#include "core/lzw_switch.h"
#include "core/resource_library.h"
#include "dispatch/formats.h"
#include "platform/commdlg.h"
#include "platform/findfile.h"
#include "platform/modules.h"
#include "platform/windows.h"

namespace tiv {
namespace {

// Lets the user pick a file and, when saving, the settings that go with its format, then hands
// back the name, the format and the first eight option words. TivGetFileName fills a DialogState
// and runs the dialog; HookProc finds that state again on each later message and keeps the format
// and options in it up to date. When OK is pressed, Validate completes and checks the name first,
// and then OnOk reads the check boxes. The caller's options take over the changed words after the
// dialog has succeeded, so a cancelled dialog does not pass on its edits.
constexpr int kMaxName = 260;
constexpr int kTextSize = 260;
constexpr unsigned kQualityString = 9037, kOverwriteString = 9051, kCaptionString = 9052, kCannotOpenString = 9054,
                   kCannotSaveString = 9055;
constexpr unsigned kPanelTemplate = 9070, kSaveOptionsTemplate = 9072;
constexpr int kCompress = 9006, kQualityText = 9007, kQualityBar = 9008, kInterlace = 9009, kTransparent = 9010,
              kOptions = 9011;
// ShowPanelControls hides this whole range by number, so a control added to the panel must fall
// inside it to be hidden for the formats that do not use it.
constexpr int kFirstPanelControl = 9004, kLastPanelControl = 9011;

// The state is owned by TivGetFileName and reached through raw pointers from the hook, so it must
// outlive the dialog. The options are a working copy: word 0 is the quality, 2 compression, 3 bit
// depth, 4 interlace, 5 transparency, 6 palette kind and 7 the dither code. The index typeIndex
// counts from 0 within types, while the dialog's own filter index counts from 1.
struct DialogState {
  intptr_t hookWindow;  // the panel; -1 once OK has been processed
  int32_t options[13];
  win::SCROLLINFO scroll;
  int currentFormat;
  int typeIndex;
  int openFlag;
  int bufferSize;
  uint32_t callerFlags;
  const char *defaultExtension;  // the caller's text, alive for the call
  uint32_t resources;
  char caption[kTextSize], overwrite[kTextSize], cannotSave[kTextSize], cannotOpen[kTextSize];
  FilterList types;
};

// Gives null until WM_INITDIALOG has stored the pointer, and HookProc relies on this to ignore
// messages that come earlier.
DialogState *StateOf(win::HWND panel) {
  return reinterpret_cast<DialogState *>(win::GetWindowLongPtrA(panel, win::GWL_USERDATA));
}

// The text with its first "%<conversion>" replaced by value and "%%" by
// "%", cut to size - 1 characters. The resource text is never used as a
// format string of its own.
void FormatOne(const char *pattern, char conversion, const char *value, char *out, size_t size) {
  size_t n = 0;
  bool used = false;
  // Drops characters once only the terminator's place is left, so the write after the loop stays
  // in bounds; size must be at least 1.
  auto put = [&](char c) {
    if (n + 1 < size) out[n++] = c;
  };
  for (const char *p = pattern; *p; ++p) {
    // The pair is tested before the conversion and both characters are consumed, so "%d%%" with
    // the value 75 gives "75%". Percent signs inside the value are copied as they are, which
    // matters for file names.
    if (p[0] == '%' && p[1] == '%') {
      put('%');
      ++p;
    } else if (!used && p[0] == '%' && p[1] == conversion) {
      for (const char *v = value; *v; ++v) put(*v);
      used = true;
      ++p;
    } else {
      put(*p);
    }
  }
  out[n] = '\0';
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Position just past the last folder separator (both the host's "\" and
// this system's "/"), 0 when there is none.
size_t NameStart(const char *name) {
  // For "C:\pics\a.bmp" the last separator is at index 7, so the result is 8.
  size_t start = 0;
  for (size_t i = 0; name[i]; ++i)
    if (IsSeparator(name[i])) start = i + 1;
  return start;
}

// The position of the last "." of the name part, or npos.
size_t ExtensionDot(const char *name) {
  // The search starts at the name part, so a dot in a folder does not count: "dir.x/pic" has no
  // extension. The result is still an index into the full name.
  const char *dot = std::strrchr(name + NameStart(name), '.');
  return dot ? static_cast<size_t>(dot - name) : std::string::npos;
}

// Takes the extension without its dot. Wildcards, a further dot and a semicolon are refused before
// the lookup, and running out of memory counts as not acceptable, so no exception leaves this
// function.
bool AcceptableExtension(const char *ext) {
  if (!ext || !*ext || std::strpbrk(ext, "*.;")) return false;
  std::string lower;
  try {
    lower = ext;
  } catch (const std::bad_alloc &) {
    return false;
  }
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // characters above 127 can be where char is signed.
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return FormatFromExtension(lower) != -1;
}

// ---- panel ------------------------------------------------------------------

void SetQualityText(win::HWND panel, const DialogState &s) {
  // The pattern starts empty, so a string that cannot be loaded leaves the label blank instead of
  // showing stray memory.
  char pattern[32] = "";
  win::LoadStringA(s.resources, kQualityString, pattern, sizeof pattern);
  char value[16];
  std::snprintf(value, sizeof value, "%d", static_cast<int>(s.options[0]));
  char text[32];
  FormatOne(pattern, 'd', value, text, sizeof text);
  win::SetWindowTextA(win::GetDlgItem(panel, kQualityText), text);
}

void SetQualityPosition(win::HWND panel, DialogState &s) {
  // Narrowing the mask to the position keeps the range of 1 to 100 that HookProc set at the start.
  s.scroll.fMask = win::SIF_POS;
  s.scroll.nPos = s.options[0];
  win::SetScrollInfo(win::GetDlgItem(panel, kQualityBar), win::SB_CTL, &s.scroll, 1);
}

// Everything is hidden first and the controls of the current format are then shown, so nothing
// remains from the previously selected type. When opening, the function stops after the hiding, as
// the settings apply to saving alone. It must run again after each ReadType that may change the
// format.
void ShowPanelControls(win::HWND panel, DialogState &s) {
  for (int id = kFirstPanelControl; id <= kLastPanelControl; ++id)
    win::ShowWindow(win::GetDlgItem(panel, id), win::SW_HIDE);
  if (s.openFlag) return;
  auto show = [&](int id) { win::ShowWindow(win::GetDlgItem(panel, id), win::SW_SHOW); };
  switch (s.currentFormat) {
    case kFormatTga: show(kCompress); break;
    case kFormatTiff:
      // The compression box is offered for TIFF only while LZW is enabled; OnOk makes the same
      // test, so a hidden box cannot switch compression on.
      if (LzwEnabled()) show(kCompress);
      break;
    case kFormatJpeg:
    case kFormatKlf:
    case kFormatFpx:
      SetQualityText(panel, s);
      SetQualityPosition(panel, s);
      show(kQualityText);
      show(kQualityBar);
      break;
    case kFormatGif:
      show(kInterlace);
      show(kTransparent);
      show(kOptions);
      break;
    case kFormatBmp: show(kOptions); break;
    default: break;
  }
}

// The type now selected in the parent's combo box.
void ReadType(win::HWND panel, DialogState &s) {
  const win::LRESULT sel =
      win::SendDlgItemMessageA(win::GetParent(panel), win::kTypeCombo, win::CB_GETCURSEL, 0, 0);
  // A combo box without a selection answers -1. The previous type and format are then kept, which
  // also protects the ids array from a bad index. The index is usable directly because the filter
  // text was built from the same list in the same order.
  if (sel < 0 || sel >= s.types.count) return;
  s.typeIndex = static_cast<int>(sel);
  s.currentFormat = s.types.ids[sel];
}

// The low word of wParam holds the scroll action and the high word the thumb position, which is
// meaningful for the two thumb actions alone. Other actions, such as the end of scrolling, return
// without redrawing.
void Scroll(win::HWND panel, DialogState &s, win::WPARAM wParam) {
  int q = s.options[0];
  const int position = static_cast<int>((wParam >> 16) & 0xFFFF);
  switch (wParam & 0xFFFF) {
    case win::SB_LINELEFT: q -= 1; break;
    case win::SB_LINERIGHT: q += 1; break;
    case win::SB_PAGELEFT: q -= 10; break;
    case win::SB_PAGERIGHT: q += 10; break;
    case win::SB_THUMBPOSITION:
    case win::SB_THUMBTRACK: q = position; break;
    case win::SB_LEFT: q = 1; break;
    case win::SB_RIGHT: q = 100; break;
    default: return;
  }
  // Steps may overshoot and are clamped here: a page right from 95 gives 105 and is stored as 100,
  // a page left from 5 gives -5 and is stored as 1.
  q = q < 1 ? 1 : q > 100 ? 100 : q;
  s.options[0] = q;
  SetQualityText(panel, s);
  SetQualityPosition(panel, s);
}

// The save options dialog's result: palette kind * 1000 + dither code * 100
// + bit depth.
void DecodeSaveOptions(DialogState &s, intptr_t r) {
  // The result 2108 splits into palette kind 2, dither code 1 and depth 8. A cancelled dialog
  // returns 100, whose depth part is 0 and is taken as 24 bits. For 24 bits the dither and palette
  // words stay as they were, and for 1 bit the palette word does. A negative result such as -1
  // matches no branch and changes nothing.
  const long rest = static_cast<long>(r % 1000);
  const long depth = rest % 100;
  if (depth == 0 || depth == 24) {
    s.options[3] = 24;
  } else if (depth == 1) {
    s.options[3] = 1;
    s.options[7] = static_cast<int32_t>(rest / 100);
  } else if (depth == 4 || depth == 8) {
    s.options[3] = static_cast<int32_t>(depth);
    s.options[7] = static_cast<int32_t>(rest / 100);
    s.options[6] = static_cast<int32_t>(r / 1000);
  }
}

// Declared ahead because HookProc starts this dialog before the procedure is defined.
intptr_t SaveOptionsProc(win::HWND dialog, uint32_t message, win::WPARAM wParam, win::LPARAM lParam);

// Runs once the name has been accepted, while the panel's controls still exist to be read. The
// quality needs no reading here because Scroll has already stored each change in word 0.
void OnOk(win::HWND panel, DialogState &s) {
  if (!s.openFlag) {
    const bool compress = win::IsDlgButtonChecked(panel, kCompress) == win::BST_CHECKED;
    switch (s.currentFormat) {
      case kFormatTga: s.options[2] = compress ? 1 : 0; break;
      case kFormatTiff: s.options[2] = LzwEnabled() && compress ? 1 : 0; break;
      case kFormatGif:
        // GIF takes 4 or 8 bits, so any other depth, including 24 left by an earlier BMP choice or
        // a cancelled options dialog, is replaced by 8 bits with palette kind 0 and dither code 1.
        if (s.options[3] != 4 && s.options[3] != 8) {
          s.options[3] = 8;
          s.options[6] = 0;
          s.options[7] = 1;
        }
        s.options[4] = win::IsDlgButtonChecked(panel, kInterlace) == win::BST_CHECKED ? 1 : 0;
        s.options[5] = win::IsDlgButtonChecked(panel, kTransparent) == win::BST_CHECKED ? 1 : 0;
        break;
      default: break;
    }
  }
  s.hookWindow = -1;
}

// ---- validation -------------------------------------------------------------

// Whether the file exists as named, or with the completion appended when
// its extension is missing or not acceptable.
bool ExistsCompleted(const std::string &name, const std::string &completion, size_t limit) {
  const size_t dot = ExtensionDot(name.c_str());
  // A known extension that names no existing file does not end the check: the name with the
  // completion appended is tried next, so "a.bmp" can also be found as "a.bmp" plus the
  // completion.
  if (dot != std::string::npos && AcceptableExtension(name.c_str() + dot + 1) && tiv_platform::FileExists(name.c_str()))
    return true;
  const std::string completed = name + completion;
  return completed.size() < limit && tiv_platform::FileExists(completed.c_str());
}

// The name check; `name` is the chosen name as it stands (with multiple
// selection of several names, `several` is set and the folder is followed
// by the names, each after a NUL, as the dialog wrote them).
bool CheckName(const DialogState &s, const char *name, bool multiple, bool several) {
  const size_t length = std::strlen(name);
  // The length limit leaves room for the terminator, so 259 characters is the longest name
  // accepted. The caller's default extension must itself be a known one, even where the completion
  // comes from the selected type.
  if (length >= static_cast<size_t>(kMaxName) || length == 0 || !AcceptableExtension(s.defaultExtension))
    return false;
  const int format = s.currentFormat;
  // Format 0 is accepted for opening, where the default extension then serves as completion, but
  // refused for saving, where a definite format is needed.
  if ((s.openFlag && format < 0) || (!s.openFlag && format == 0)) return false;
  std::string completion, completed;
  try {
    if (format > 0) {
      completion = DefaultExtension(format);
      if (completion.empty()) return false;
    } else {
      completion = std::string(".") + s.defaultExtension;
    }
    if (s.openFlag && multiple && several) {
      // The names follow the folder one after another and an empty string ends the list. One
      // missing file refuses the whole selection.
      for (const char *n = name + length + 1; *n; n += std::strlen(n) + 1)
        if (!ExistsCompleted(std::string(name) + "/" + n, completion, kMaxName)) return false;
      return true;
    }
    completed = name;
    const size_t dot = ExtensionDot(name);
    if (dot == std::string::npos || !AcceptableExtension(name + dot + 1)) completed += completion;
  } catch (const std::bad_alloc &) {
    return false;
  }
  // A file to be saved need not exist. For opening, the completed name is tested for existence but
  // is not written back to the caller's buffer.
  if (!s.openFlag) return true;
  return completed.size() < static_cast<size_t>(s.bufferSize) && tiv_platform::FileExists(completed.c_str());
}

// False when the name is refused (the message has been shown).
bool Validate(win::HWND panel, DialogState &s, win::OPENFILENAMEA &ofn) {
  // The type is read again so that the extension added below, and the format returned to the
  // caller, match what is selected at the moment of OK.
  ReadType(panel, s);
  const win::HWND parent = win::GetParent(panel);
  char *name = ofn.lpstrFile;
  const size_t max = ofn.nMaxFile;
  if (!s.openFlag) {
    std::string d;
    try {
      d = DefaultExtension(s.currentFormat);
    } catch (const std::bad_alloc &) {
      return false;
    }
    const size_t length = std::strlen(name);
    const size_t dot = ExtensionDot(name);
    bool changed = true;
    if (dot == std::string::npos) {
      // The sum must stay below max - 2: with a buffer of 260 and an extension of 4 characters, a
      // name of 253 gives 257 and passes, while 254 gives 258 and is refused. The copy below
      // includes the terminator, so this test has to come first.
      if (length + d.size() >= max - 2) {
        win::MessageBoxA(parent, s.cannotSave, s.caption, win::MB_OK);
        return false;
      }
      std::memcpy(name + length, d.c_str(), d.size() + 1);
    } else if (!AcceptableExtension(name + dot + 1)) {
      // Here the unknown extension is overwritten from its dot, so the length before the dot
      // counts rather than the whole name.
      if (dot + d.size() >= max - 1) {
        win::MessageBoxA(parent, s.cannotSave, s.caption, win::MB_OK);
        return false;
      }
      std::memcpy(name + dot, d.c_str(), d.size() + 1);
    } else {
      // A known extension is kept as typed, even when it belongs to a format other than the
      // selected type.
      changed = false;
    }
    // The edit field shows the name without its folder. Without a separator, a drive prefix is cut
    // off instead: for "c:pic.bmp" the start becomes 2.
    size_t start = NameStart(name);
    if (start == 0)
      if (const char *colon = std::strrchr(name, ':')) start = static_cast<size_t>(colon - name) + 1;
    win::SetWindowTextA(win::GetDlgItem(parent, win::kFileNameField), name + start);
    // The dialog's own question (OFN_OVERWRITEPROMPT) was about the name
    // before completion; a completed name that exists is asked about here.
    if ((!(s.callerFlags & win::OFN_OVERWRITEPROMPT) || changed) && tiv_platform::FileExists(name)) {
      char question[kTextSize + kMaxName];
      FormatOne(s.overwrite, 's', name, question, sizeof question);
      if (win::MessageBoxA(parent, question, s.caption, win::MB_YESNO | win::MB_ICONEXCLAMATION | win::MB_DEFBUTTON2) !=
          win::IDYES)
        return false;
    }
  }
  // The dialog marks several names by an offset past the folder's NUL.
  const bool several = ofn.nFileOffset == std::strlen(name) + 1;
  // This comes after the completion, so a name that grew while saving is checked at its final
  // length.
  if (!CheckName(s, name, (ofn.Flags & win::OFN_ALLOWMULTISELECT) != 0, several)) {
    win::MessageBoxA(parent, s.openFlag ? s.cannotOpen : s.cannotSave, s.caption, win::MB_OK);
    return false;
  }
  return true;
}

// Returning 1 tells the dialog that the message was handled and 0 leaves it to the default
// handling. An answer to a notification has to go through DWL_MSGRESULT as well, because the
// return value of a dialog procedure does not carry it.
intptr_t HookProc(win::HWND panel, uint32_t message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    const auto *ofn = reinterpret_cast<const win::OPENFILENAMEA *>(lParam);
    DialogState *s = ofn ? reinterpret_cast<DialogState *>(ofn->lCustData) : nullptr;
    if (!s) return 1;
    // This must precede the control calls below and every later message, since StateOf has no
    // other source for the pointer.
    win::SetWindowLongPtrA(panel, win::GWL_USERDATA, reinterpret_cast<intptr_t>(s));
    s->hookWindow = static_cast<intptr_t>(panel);
    s->scroll = {sizeof(win::SCROLLINFO), win::SIF_RANGE | win::SIF_POS, 1, 100, 0, s->options[0], 0};
    win::SetScrollInfo(win::GetDlgItem(panel, kQualityBar), win::SB_CTL, &s->scroll, 1);
    ShowPanelControls(panel, *s);
    win::CheckDlgButton(panel, kInterlace, s->options[4] > 0 ? win::BST_CHECKED : win::BST_UNCHECKED);
    win::CheckDlgButton(panel, kTransparent, s->options[5] > 0 ? win::BST_CHECKED : win::BST_UNCHECKED);
    return 1;
  }
  DialogState *s = StateOf(panel);
  if (!s) return 0;
  switch (message) {
    case win::WM_NOTIFY: {
      const auto *n = reinterpret_cast<const win::OFNOTIFYA *>(lParam);
      if (!n) return 0;
      if (n->hdr.code == win::CDN_TYPECHANGE) {
        ReadType(panel, *s);
        ShowPanelControls(panel, *s);
        return 1;
      }
      if (n->hdr.code == win::CDN_FILEOK) {
        if (!Validate(panel, *s, *n->lpOFN)) {
          // A result other than zero keeps the dialog open, so the user can correct the name.
          win::SetWindowLongPtrA(panel, win::DWL_MSGRESULT, -1);
          return 1;
        }
        // The message is sent, not posted, so OnOk has stored the check boxes before the dialog is
        // allowed to close.
        win::SendMessageA(panel, win::WM_COMMAND, static_cast<win::WPARAM>(win::IDOK), 0);
        win::SetWindowLongPtrA(panel, win::DWL_MSGRESULT, 0);
        return 1;
      }
      return 0;
    }
    case win::WM_COMMAND: {
      const int id = static_cast<int>(wParam & 0xFFFF);
      const uint32_t code = static_cast<uint32_t>(wParam >> 16) & 0xFFFF;
      if (id == win::kTypeCombo && code == win::CBN_SELCHANGE) {
        ReadType(panel, *s);
        ShowPanelControls(panel, *s);
        return 1;
      }
      if (id == win::IDOK) {
        OnOk(panel, *s);
        return 1;
      }
      if (id == kOptions && code == win::BN_CLICKED && !s->openFlag &&
          (s->currentFormat == kFormatBmp || s->currentFormat == kFormatGif)) {
        // The depth and the format travel in one parameter, the depth in the part above 65536, and
        // SaveOptionsProc separates them by division and remainder. A depth of 8 is passed as
        // 524288 plus the format id.
        const intptr_t r = win::DialogBoxParamA(s->resources, kSaveOptionsTemplate, panel, SaveOptionsProc,
                                                static_cast<win::LPARAM>(s->options[3]) * 65536 + s->currentFormat);
        DecodeSaveOptions(*s, r);
        return 1;
      }
      return 0;
    }
    case win::WM_HSCROLL:
      Scroll(panel, *s, wParam);
      return 1;
    case win::WM_MOUSEACTIVATE:
    case win::WM_CAPTURECHANGED: return 1;
    default:
      if ((message >= win::WM_MOUSEFIRST && message <= win::WM_MOUSELAST) ||
          (message >= win::WM_NCMOUSEFIRST && message <= win::WM_NCMOUSELAST))
        return 1;
      return 0;
  }
}

// ---- save options dialog ------------------------------------------------------

constexpr int kDepth1 = 9018, kDepth4 = 9019, kDepth8 = 9020, kDepth24 = 9021;
// Each control list is paired by position with its list of codes, because the buttons do not
// follow code order: 9024 stands for code 2 and 9025 for code 1. Both lists of a pair must be
// changed together.
constexpr int kDither1[] = {9023, 9024, 9025, 9026};  // codes 0, 2, 1, 3
constexpr int kDither1Code[] = {0, 2, 1, 3};
constexpr int kPalette4[] = {9028, 9029};  // kinds 1, 0
constexpr int kPalette4Kind[] = {1, 0};
constexpr int kDither48[] = {9031, 9032, 9033};  // codes 0, 1, 2
constexpr int kPalette8[] = {9034, 9035, 9036};  // kinds 1, 2, 0
constexpr int kPalette8Kind[] = {1, 2, 0};

template <size_t N>
void ShowGroup(win::HWND dialog, const int (&ids)[N], bool show) {
  for (int id : ids) win::ShowWindow(win::GetDlgItem(dialog, id), show ? win::SW_SHOW : win::SW_HIDE);
}

// Both arrays share N, so lists of different lengths do not compile. The first checked button
// wins, and the fallback covers a group with none checked.
template <size_t N>
int CheckedValue(win::HWND dialog, const int (&ids)[N], const int (&values)[N], int fallback) {
  for (size_t i = 0; i < N; ++i)
    if (win::IsDlgButtonChecked(dialog, ids[i]) == win::BST_CHECKED) return values[i];
  return fallback;
}

// The 4-bit and 8-bit depths share one dither group, whose choice survives a switch between them.
// Choosing 1 bit resets its dither to code 0 and choosing 4 bits resets its palette to kind 0,
// while the 8-bit palette choice is kept.
void ChooseDepth(win::HWND dialog, int depth) {
  ShowGroup(dialog, kDither1, depth == 1);
  ShowGroup(dialog, kPalette4, depth == 4);
  ShowGroup(dialog, kPalette8, depth == 8);
  ShowGroup(dialog, kDither48, depth == 4 || depth == 8);
  if (depth == 1) win::CheckRadioButton(dialog, 9023, 9026, 9023);
  if (depth == 4) win::CheckRadioButton(dialog, 9028, 9029, 9029);
}

intptr_t SaveOptionsProc(win::HWND dialog, uint32_t message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG: {
      const int word3 = static_cast<int>(lParam / 65536);
      const int format = static_cast<int>(lParam % 65536);
      if (format != kFormatBmp && format != kFormatGif) return 1;
      // The groups are first laid out for 8 bits, with palette kind 0 and dither code 1 selected.
      // GIF and a stored depth of 8 can keep this layout; otherwise ChooseDepth hides it again for
      // 24 bits.
      ShowGroup(dialog, kPalette8, true);
      win::CheckRadioButton(dialog, 9034, 9036, 9036);
      ShowGroup(dialog, kDither48, true);
      win::CheckRadioButton(dialog, 9031, 9033, 9032);
      ShowGroup(dialog, kDither1, false);
      ShowGroup(dialog, kPalette4, false);
      if (format == kFormatGif) {
        win::ShowWindow(win::GetDlgItem(dialog, kDepth1), win::SW_HIDE);
        win::ShowWindow(win::GetDlgItem(dialog, kDepth24), win::SW_HIDE);
        win::CheckRadioButton(dialog, kDepth1, kDepth24, kDepth8);
      } else if (word3 == 8) {
        win::CheckRadioButton(dialog, kDepth1, kDepth24, kDepth8);
      } else {
        win::CheckRadioButton(dialog, kDepth1, kDepth24, kDepth24);
        ChooseDepth(dialog, 24);
      }
      return 1;
    }
    case win::WM_COMMAND: {
      const int id = static_cast<int>(wParam & 0xFFFF);
      switch (id) {
        case kDepth1: ChooseDepth(dialog, 1); return 1;
        case kDepth4: ChooseDepth(dialog, 4); return 1;
        case kDepth8: ChooseDepth(dialog, 8); return 1;
        case kDepth24: ChooseDepth(dialog, 24); return 1;
        case win::IDOK: {
          const int depth = CheckedValue(dialog, {kDepth1, kDepth4, kDepth8, kDepth24}, {1, 4, 8, 24}, 8);
          // These values stand for a 24-bit choice, which has no groups to read and so returns
          // 124; DecodeSaveOptions uses only the depth from it.
          int dither = 1, palette = 0;
          if (depth == 1) dither = CheckedValue(dialog, kDither1, kDither1Code, 1);
          if (depth == 4 || depth == 8) dither = CheckedValue(dialog, kDither48, {0, 1, 2}, 1);
          if (depth == 4) palette = CheckedValue(dialog, kPalette4, kPalette4Kind, 0);
          if (depth == 8) palette = CheckedValue(dialog, kPalette8, kPalette8Kind, 0);
          win::EndDialog(dialog, palette * 1000 + dither * 100 + depth);
          return 1;
        }
        case win::IDCANCEL: win::EndDialog(dialog, 100); return 1;
        default: return 0;
      }
    }
    case win::WM_CLOSE: win::EndDialog(dialog, 100); return 1;
    default: return 0;
  }
}

// "description\0patterns\0...\0\0" of the list.
char *BuildFilterText(const FilterList &types) {
  // The starting 1 is the extra NUL that closes the list. One type with "Bitmap" and "*.bmp" needs
  // 7 + 6 + 1 = 14 bytes. The caller owns the array and must release it with delete[]; null means
  // the allocation failed.
  size_t size = 1;
  for (int i = 0; i < types.count; ++i)
    size += std::strlen(types.descriptions[i]) + 1 + std::strlen(types.patterns[i]) + 1;
  char *text = new (std::nothrow) char[size];
  if (!text) return nullptr;
  char *p = text;
  for (int i = 0; i < types.count; ++i) {
    for (const char *part : {types.descriptions[i], types.patterns[i]}) {
      const size_t n = std::strlen(part) + 1;
      std::memcpy(p, part, n);
      p += n;
    }
  }
  *p = '\0';
  return text;
}

}  // namespace
}  // namespace tiv

// Returns the chosen format, or -1 when an argument is refused, a resource is unavailable or the
// dialog does not succeed. For saving, the buffer must hold at least 260 characters, because that
// size is given to the dialog whatever bufferSize says.
TIV_API int TIV_CALL TivGetFileName(TIVHWND owner, int open, int defaultFormat, const char *defaultExtension,
                                    int formatMask, char *fileBuffer, int bufferSize, uint32_t flags,
                                    SaveOptions *options, const char *initialDir) {
  using namespace tiv;
  if (!owner || defaultFormat < 0 || !defaultExtension || !*defaultExtension || !fileBuffer || bufferSize < 1 ||
      (!open && bufferSize < kMaxName) || !options)
    return -1;
  // The owner is stored before the dialog runs, so word 12 changes even when the call later
  // returns -1.
  options->word[12] = static_cast<int32_t>(owner);
  // The parentheses zero the whole state, so a message text that fails to load stays an empty
  // string.
  std::unique_ptr<DialogState> state(new (std::nothrow) DialogState());
  if (!state) return -1;
  DialogState &s = *state;
  if (BuildFilterList(formatMask, open != 0, s.types) == 0) return -1;
  std::unique_ptr<char[]> filter(BuildFilterText(s.types));
  if (!filter) return -1;
  // A default format that is not in the list selects the first type.
  int first = 0;
  for (int i = 0; i < s.types.count; ++i)
    if (s.types.ids[i] == defaultFormat) {
      first = i;
      break;
    }
  // Opening starts with no name, while saving keeps the caller's text as the suggested one.
  if (open) fileBuffer[0] = '\0';
  // The module has to stay loaded until the dialog has closed, since both dialog templates and the
  // quality text are read from it.
  ResourceLibrary resources;
  if (!resources) return -1;
  s.resources = resources.get();
  win::LoadStringA(s.resources, kCaptionString, s.caption, kTextSize);
  win::LoadStringA(s.resources, kOverwriteString, s.overwrite, kTextSize);
  win::LoadStringA(s.resources, kCannotSaveString, s.cannotSave, kTextSize);
  win::LoadStringA(s.resources, kCannotOpenString, s.cannotOpen, kTextSize);
  s.openFlag = open ? 1 : 0;
  s.bufferSize = bufferSize;
  s.typeIndex = first;
  s.currentFormat = s.types.ids[first];
  std::memcpy(s.options, options->word, sizeof s.options);
  s.defaultExtension = defaultExtension;
  s.callerFlags = flags;

  win::OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.hInstance = s.resources;
  ofn.lpstrFilter = filter.get();
  ofn.nFilterIndex = static_cast<uint32_t>(first + 1);
  ofn.lpstrFile = fileBuffer;
  ofn.nMaxFile = open ? static_cast<uint32_t>(bufferSize) : static_cast<uint32_t>(kMaxName);
  ofn.lpstrInitialDir = initialDir;
  // The template handle flag is removed because it would make the dialog take hInstance as a
  // template in memory instead of the module that contains template 9070.
  ofn.Flags = (flags & ~win::OFN_ENABLETEMPLATEHANDLE) | win::OFN_EXPLORER | win::OFN_ENABLETEMPLATE |
              win::OFN_ENABLEHOOK | win::OFN_NOCHANGEDIR | win::OFN_HIDEREADONLY;
  ofn.lCustData = reinterpret_cast<win::LPARAM>(&s);
  ofn.lpfnHook = HookProc;
  ofn.lpTemplateName = kPanelTemplate;
  const int ok = open ? win::GetOpenFileNameA(&ofn) : win::GetSaveFileNameA(&ofn);
  if (!ok) return -1;
  // Words 0 to 7 go back to the caller; the later ones are not edited by the dialog.
  std::memcpy(options->word, s.options, 8 * sizeof(int32_t));
  return s.currentFormat;
}
