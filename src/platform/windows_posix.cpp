// In-memory back end of the window services: a table of windows behind
// 32-bit handles, the built-in controls' message handling and dialogs built
// from resource templates.
#include "platform/windows.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "platform/user_script.h"

namespace win {
namespace {

// Set once in CreateWindow from the class name and never changed. It decides who answers a message
// in SendMessage: the dialog procedure first for Dialog, ComboMessage or ButtonMessage for those
// two, and only the text messages for Static, ScrollBar and Edit.
enum class Kind { Dialog, Combo, Button, Static, ScrollBar, Edit };

// One record serves every kind, and each kind uses only its part: items and selection for combo
// boxes, check for buttons, scroll for scroll bars, and proc, msgResult, ended and result for
// dialogs.
struct Window {
  Kind kind = Kind::Static;
  uint32_t id = 0;
  uint32_t style = 0;
  std::string text;
  HWND parent = 0;
  std::vector<HWND> children;  // creation order = tab order
  bool visible = false;
  bool enabled = true;
  WPARAM check = BST_UNCHECKED;
  std::vector<std::string> items;
  // Either -1 for no selection or a valid index into items; ComboMessage keeps the two in step.
  int selection = -1;
  SCROLLINFO scroll{sizeof(SCROLLINFO), 0, 0, 100, 0, 0, 0};
  intptr_t userData = 0;
  intptr_t msgResult = 0;
  DLGPROC proc = nullptr;
  // Set by EndDialog, which leaves the window alive so that DialogBoxParamA can still read result.
  bool ended = false;
  bool owned = false;       // a modal dialog's parent field is its owner
  // Guards against a second DestroyWindow from inside the WM_DESTROY handler.
  bool destroying = false;
  intptr_t result = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The window sits behind a pointer so that its address stays put when g_slots grows. BuildDialog
// depends on this: it holds a Window pointer while it creates the controls.
struct Slot {
  std::unique_ptr<Window> window;
  size_t nextFree = 0;  // slot number + 1 of the next free slot, 0 at the end
  uint8_t generation = 0;
};

// Handle layout: (slot + 1) << 8 | generation, as for memory handles: never
// 0, and a stale handle does not name the window that reuses its slot.
// The table is shared by all threads and guarded by g_mutex; a window
// itself belongs to the thread that made it, as on the host. Free slots are
// threaded through the table, so destroying a window never allocates.
std::vector<Slot> g_slots;
// Slot number + 1 of the first free slot, in the same form as nextFree; 0 when NewWindow has to
// append.
size_t g_freeHead = 0;
long g_live = 0;
std::mutex g_mutex;

// Takes precedence over the user script in DialogBoxParamA; the context is handed back to it
// unchanged.
tiv_platform::DialogDriver g_driver = nullptr;
void *g_driverContext = nullptr;

// Splits the handle and checks both parts: 0x203 means slot 2, so index 1, and it is valid only
// while that slot's generation is 3. The lock covers the lookup alone, so the pointer is good only
// until the window is destroyed; look it up again after any message that can reach a dialog
// procedure. The mutex is not recursive, so never call this with g_mutex held.
Window *Find(HWND h) {
  if (h == 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t slot = (h >> 8);
  if (slot == 0 || slot > g_slots.size()) return nullptr;
  Slot &s = g_slots[slot - 1];
  if (!s.window || s.generation != (h & 0xFF)) return nullptr;
  return s.window.get();
}

// Takes over the window and returns its handle, or 0 when the table is full. A freed slot is
// reused before the table grows. The first window of all gets (0 + 1) << 8 | 0 = 256.
HWND NewWindow(std::unique_ptr<Window> w) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t slot;
  if (g_freeHead) {
    slot = g_freeHead - 1;
    g_freeHead = g_slots[slot].nextFree;
  } else {
    // The slot number + 1 has to fit in the 24 bits above the generation.
    if (g_slots.size() >= 0xFFFFFF - 1) return 0;
    g_slots.emplace_back();  // may throw; CreateWindowA catches
    slot = g_slots.size() - 1;
  }
  Slot &s = g_slots[slot];
  s.window = std::move(w);
  ++g_live;
  return static_cast<HWND>(((slot + 1) << 8) | s.generation);
}

// The handle must name a live window, since nothing is checked here. The window must already be
// out of its parent's children, because code walking that list dereferences Find's result without
// a test.
void ReleaseSlot(HWND h) {
  // Declared before the lock, so it is destroyed after the lock is released and the window's
  // memory is freed outside the mutex.
  std::unique_ptr<Window> gone;
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t slot = (h >> 8) - 1;
  gone = std::move(g_slots[slot].window);
  // From here on Find refuses the old handle: after 0x100 is released, the next window in that
  // slot is 0x101.
  ++g_slots[slot].generation;
  g_slots[slot].nextFree = g_freeHead;
  g_freeHead = slot + 1;
  --g_live;
}

// Writes kind only on a match, so the caller must not read it after false.
bool ClassOf(const char *name, Kind &kind) {
  if (!name) return false;
  struct Entry {
    const char *name;
    Kind kind;
  } table[] = {{"#32770", Kind::Dialog}, {"COMBOBOX", Kind::Combo},     {"BUTTON", Kind::Button},
               {"STATIC", Kind::Static}, {"SCROLLBAR", Kind::ScrollBar}, {"EDIT", Kind::Edit}};
  for (const Entry &e : table)
    if (::strcasecmp(name, e.name) == 0) {
      kind = e.kind;
      return true;
    }
  return false;
}

// Masks off the window style bits: a visible child radio button with style 0x50000009 gives 9,
// BS_AUTORADIOBUTTON.
uint32_t ButtonType(const Window &w) { return w.style & BS_TYPEMASK; }

// The size includes the terminator: "Volume" into 4 bytes stores "Vol" and returns 3. A size of 1
// stores just the terminator and returns 0.
int CopyText(const std::string &text, char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// Brings position and track position into the range that is left once the page is taken off:
// 0..100 with a page of 10 ends at 100 - 10 + 1 = 91. A page larger than the range pins both to
// nMin. The top must never fall below nMin, because std::clamp is undefined for reversed bounds.
void ClampScroll(SCROLLINFO &s) {
  if (s.nMax < s.nMin) s.nMax = s.nMin;
  int32_t top = s.nMax;
  if (s.nPage > 0) top = std::max(s.nMin, static_cast<int32_t>(s.nMax - static_cast<int32_t>(s.nPage) + 1));
  s.nPos = std::clamp(s.nPos, s.nMin, top);
  s.nTrackPos = std::clamp(s.nTrackPos, s.nMin, top);
}

// The handled flag separates "not a text message" from a genuine 0, such as the length of an empty
// text.
LRESULT TextMessage(Window &w, uint32_t message, WPARAM wParam, LPARAM lParam, bool &handled) {
  handled = true;
  switch (message) {
    case WM_SETTEXT:
      w.text = lParam ? reinterpret_cast<const char *>(lParam) : "";
      return 1;
    case WM_GETTEXT:
      return CopyText(w.text, reinterpret_cast<char *>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(w.text.size());
  }
  handled = false;
  return 0;
}

// Entries keep the order in which they were added, so an index stays valid until CB_RESETCONTENT.
// Nothing here notifies the parent; SelectComboItem does that for a user's choice.
LRESULT ComboMessage(Window &w, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case CB_ADDSTRING:
      if (!lParam) return CB_ERR;
      w.items.emplace_back(reinterpret_cast<const char *>(lParam));
      return static_cast<LRESULT>(w.items.size() - 1);
    case CB_GETCOUNT:
      return static_cast<LRESULT>(w.items.size());
    case CB_GETCURSEL:
      return w.selection < 0 ? CB_ERR : w.selection;
    case CB_SETCURSEL: {
      // An index out of range (or -1) clears the selection and answers CB_ERR.
      intptr_t index = static_cast<intptr_t>(wParam);
      if (index < 0 || static_cast<size_t>(index) >= w.items.size()) {
        w.selection = -1;
        return CB_ERR;
      }
      w.selection = static_cast<int>(index);
      return index;
    }
    case CB_GETLBTEXTLEN:
      if (wParam >= w.items.size()) return CB_ERR;
      return static_cast<LRESULT>(w.items[wParam].size());
    case CB_GETLBTEXT:
      // As on the host, the caller sizes the buffer with CB_GETLBTEXTLEN.
      if (wParam >= w.items.size() || !lParam) return CB_ERR;
      // Copies the terminator as well, so the buffer needs one byte more than CB_GETLBTEXTLEN
      // reports; the returned length leaves it out.
      std::memcpy(reinterpret_cast<char *>(lParam), w.items[wParam].c_str(), w.items[wParam].size() + 1);
      return static_cast<LRESULT>(w.items[wParam].size());
    case CB_RESETCONTENT:
      w.items.clear();
      // Cleared together with the entries, or CB_GETCURSEL would report an entry that is gone.
      w.selection = -1;
      return CB_OKAY;
  }
  return 0;
}

// BM_SETCHECK changes this one button only. Clearing the rest of a radio group is left to
// CheckRadioButton and ClickButton.
LRESULT ButtonMessage(Window &w, uint32_t message, WPARAM wParam) {
  switch (message) {
    case BM_GETCHECK:
      return static_cast<LRESULT>(w.check);
    case BM_SETCHECK:
      w.check = wParam;
      return 0;
  }
  return 0;
}

// The procedure sees the message first, and a nonzero answer from it is final. The handle must be
// live on entry; both callers have just looked it up.
LRESULT DialogMessage(HWND h, uint32_t message, WPARAM wParam, LPARAM lParam) {
  Window *w = Find(h);
  DLGPROC proc = w->proc;
  intptr_t answer = proc ? proc(h, message, wParam, lParam) : 0;
  if (answer) return answer;
  // Default handling of what the procedure left alone.
  w = Find(h);  // the procedure may have destroyed the dialog
  if (!w) return 0;
  switch (message) {
    case WM_CLOSE:
      // The same message a click on a button with identifier IDCANCEL would send, as BN_CLICKED is
      // 0 in the high word, so one WM_COMMAND branch in a procedure can serve both.
      return SendMessageA(h, WM_COMMAND, IDCANCEL, 0);
    default: {
      bool handled;
      return TextMessage(*w, message, wParam, lParam, handled);
    }
  }
}

// The children of the button's parent that belong to its radio group: from
// the last WS_GROUP sibling at or before it up to the next WS_GROUP sibling.
std::vector<HWND> RadioGroup(HWND button) {
  Window *b = Find(button);
  Window *parent = b ? Find(b->parent) : nullptr;
  if (!parent) return {button};
  const std::vector<HWND> &sib = parent->children;
  auto at = std::find(sib.begin(), sib.end(), button);
  if (at == sib.end()) return {button};
  size_t i = static_cast<size_t>(at - sib.begin());
  // With siblings A (WS_GROUP), B, C (WS_GROUP), D, a click on B gives A and B, and a click on D
  // gives C and D.
  size_t first = i;
  while (first > 0 && !(Find(sib[first])->style & WS_GROUP)) --first;
  // Starts after the button itself, so that its own WS_GROUP does not end the group it opens.
  size_t last = i + 1;
  while (last < sib.size() && !(Find(sib[last])->style & WS_GROUP)) ++last;
  return std::vector<HWND>(sib.begin() + static_cast<long>(first), sib.begin() + static_cast<long>(last));
}

// Packs the code above the low 16 bits of the identifier: CBN_SELCHANGE from control 7 arrives as
// 0x10007. The parent's handler may destroy the control, so callers must not touch it afterwards.
void Notify(Window &control, HWND h, uint32_t code) {
  if (Find(control.parent))
    SendMessageA(control.parent, WM_COMMAND, static_cast<WPARAM>((code << 16) | (control.id & 0xFFFF)),
                 static_cast<LPARAM>(h));
}

// Translates template flags and item kind into window styles: a visible check box with a tab stop
// becomes 0x50010003. An unknown kind leaves className null, which makes BuildDialog give up.
uint32_t StyleOf(const TivDialogItem &item, const char *&className) {
  uint32_t style = WS_CHILD;
  if (item.style & TIV_RES_VISIBLE) style |= WS_VISIBLE;
  if (item.style & TIV_RES_GROUP) style |= WS_GROUP;
  if (item.style & TIV_RES_TABSTOP) style |= WS_TABSTOP;
  if (item.style & TIV_RES_DISABLED) style |= WS_DISABLED;
  switch (item.kind) {
    case TIV_RES_STATIC: className = "STATIC"; break;
    case TIV_RES_PUSHBUTTON: className = "BUTTON"; style |= BS_PUSHBUTTON; break;
    case TIV_RES_DEFBUTTON: className = "BUTTON"; style |= BS_DEFPUSHBUTTON; break;
    case TIV_RES_CHECKBOX: className = "BUTTON"; style |= BS_AUTOCHECKBOX; break;
    case TIV_RES_RADIO: className = "BUTTON"; style |= BS_AUTORADIOBUTTON; break;
    case TIV_RES_GROUPBOX: className = "BUTTON"; style |= BS_GROUPBOX; break;
    case TIV_RES_COMBOBOX: className = "COMBOBOX"; style |= CBS_DROPDOWNLIST; break;
    case TIV_RES_HSCROLL: className = "SCROLLBAR"; style |= SBS_HORZ; break;
    case TIV_RES_EDIT: className = "EDIT"; break;
    default: className = nullptr; break;
  }
  return style;
}

// The dialog window with its controls, before WM_INITDIALOG.
HWND BuildDialog(const TivDialogTemplate &t, HWND parent, bool owned, DLGPROC proc) {
  uint32_t style = (t.style & TIV_RES_CHILD) ? WS_CHILD : 0;
  // A template that is not a child is shown whether or not it carries the visible flag; a child
  // template only with it.
  if ((t.style & TIV_RES_VISIBLE) || !(t.style & TIV_RES_CHILD)) style |= WS_VISIBLE;
  HWND dialog = CreateWindowA("#32770", t.caption ? t.caption : "", style, t.x, t.y, t.cx, t.cy,
                              owned ? 0 : parent, t.id);
  if (!dialog) return 0;
  Window *d = Find(dialog);
  // An owned dialog is created without a parent and linked afterwards. It therefore never enters
  // the owner's children, is not found by GetDlgItem there and is not destroyed along with the
  // owner.
  if (owned) {
    d->parent = parent;  // an owner, not a container
    d->owned = true;
  }
  d->proc = proc;
  for (uint32_t i = 0; i < t.itemCount; ++i) {
    const TivDialogItem &item = t.items[i];
    const char *className = nullptr;
    uint32_t itemStyle = StyleOf(item, className);
    if (!className ||
        !CreateWindowA(className, item.text ? item.text : "", itemStyle, item.x, item.y, item.cx, item.cy, dialog,
                       item.id)) {
      // Takes the controls made so far with it. The procedure is already set, so it receives
      // WM_DESTROY here without having had WM_INITDIALOG.
      DestroyWindow(dialog);
      return 0;
    }
  }
  return dialog;
}

}  // namespace

namespace {

HWND CreateWindow(const char *className, const char *text, uint32_t style, int x, int y, int width, int height,
                  HWND parent, uint32_t id) {
  Kind kind;
  if (!ClassOf(className, kind)) return 0;
  if (parent && !Find(parent)) return 0;
  auto w = std::make_unique<Window>();
  w->kind = kind;
  w->id = id;
  w->style = style;
  w->text = text ? text : "";
  w->parent = parent;
  // Visibility and enabled state are taken from the style once; ShowWindow and EnableWindow later
  // change these flags and leave the style as it was.
  w->visible = (style & WS_VISIBLE) != 0;
  w->enabled = (style & WS_DISABLED) == 0;
  w->x = x;
  w->y = y;
  w->width = width;
  w->height = height;
  HWND h = NewWindow(std::move(w));
  if (h && parent) {
    try {
      Find(parent)->children.push_back(h);
    } catch (const std::bad_alloc &) {
      // The window is already in the table but in no parent's list, so it would stay alive
      // unreachable if the slot were not released.
      ReleaseSlot(h);
      throw;
    }
  }
  return h;
}

}  // namespace

// Out of memory, no window is made.
HWND CreateWindowA(const char *className, const char *text, uint32_t style, int x, int y, int width, int height,
                   HWND parent, uint32_t id) {
  try {
    return CreateWindow(className, text, style, x, y, width, height, parent, id);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

// The order matters: the procedure hears WM_DESTROY while its controls still exist, then the
// children go, then the window leaves its parent's list, and the handle becomes invalid last.
int DestroyWindow(HWND h) {
  Window *w = Find(h);
  if (!w || w->destroying) return 0;
  w->destroying = true;
  // As on the host: the window hears WM_DESTROY before its children go.
  if (w->kind == Kind::Dialog) DialogMessage(h, WM_DESTROY, 0, 0);
  // A copy, because each child erases itself from this list. It is taken after WM_DESTROY, since
  // the handler may have added or removed controls.
  std::vector<HWND> children = Find(h)->children;
  for (HWND c : children) DestroyWindow(c);
  w = Find(h);
  // For an owned dialog this is the owner, whose list does not hold it, so nothing is erased.
  if (Window *p = Find(w->parent)) {
    auto &sib = p->children;
    sib.erase(std::remove(sib.begin(), sib.end(), h), sib.end());
  }
  ReleaseSlot(h);
  return 1;
}

int IsWindow(HWND h) { return Find(h) ? 1 : 0; }

HWND GetParent(HWND h) {
  Window *w = Find(h);
  return w && Find(w->parent) ? w->parent : 0;
}

// Searches direct children only; with duplicate identifiers the one created first wins.
HWND GetDlgItem(HWND dialog, int id) {
  Window *d = Find(dialog);
  if (!d) return 0;
  for (HWND c : d->children)
    if (Find(c)->id == static_cast<uint32_t>(id)) return c;
  return 0;
}

int GetDlgCtrlID(HWND h) {
  Window *w = Find(h);
  return w ? static_cast<int>(w->id) : 0;
}

int ShowWindow(HWND h, int command) {
  Window *w = Find(h);
  if (!w) return 0;
  int was = w->visible ? 1 : 0;
  w->visible = command != SW_HIDE;
  return was;
}

int IsWindowVisible(HWND h) {
  // Visible only when every ancestor is visible too.
  for (Window *w = Find(h); w; w = w->owned ? nullptr : Find(w->parent))
    if (!w->visible) return 0;
  // The loop also ends at once for a handle that names no window, which must not count as visible.
  return Find(h) ? 1 : 0;
}

// Returns nonzero when the window was disabled before, the opposite sense to ShowWindow's result.
int EnableWindow(HWND h, int enable) {
  Window *w = Find(h);
  if (!w) return 0;
  int wasDisabled = w->enabled ? 0 : 1;
  w->enabled = enable != 0;
  return wasDisabled;
}

int IsWindowEnabled(HWND h) {
  Window *w = Find(h);
  return w && w->enabled ? 1 : 0;
}

int SetWindowTextA(HWND h, const char *text) {
  return Find(h) ? static_cast<int>(SendMessageA(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text))) : 0;
}

int GetWindowTextA(HWND h, char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // Leaves a valid empty string even when the window is gone or its procedure answers WM_GETTEXT
  // without writing.
  buffer[0] = '\0';
  if (!Find(h)) return 0;
  return static_cast<int>(SendMessageA(h, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

// A 0 can mean a missing window, an unsupported index or an old value of 0. DWL_MSGRESULT exists
// for dialogs only.
intptr_t SetWindowLongPtrA(HWND h, int index, intptr_t value) {
  Window *w = Find(h);
  if (!w) return 0;
  intptr_t *field = index == GWL_USERDATA                                ? &w->userData
                    : index == DWL_MSGRESULT && w->kind == Kind::Dialog ? &w->msgResult
                                                                        : nullptr;
  if (!field) return 0;
  intptr_t old = *field;
  *field = value;
  return old;
}

intptr_t GetWindowLongPtrA(HWND h, int index) {
  Window *w = Find(h);
  if (!w) return 0;
  if (index == GWL_USERDATA) return w->userData;
  if (index == DWL_MSGRESULT && w->kind == Kind::Dialog) return w->msgResult;
  return 0;
}

namespace {

LRESULT SendMessage(HWND h, uint32_t message, WPARAM wParam, LPARAM lParam) {
  Window *w = Find(h);
  if (!w) return 0;
  if (w->kind == Kind::Dialog) return DialogMessage(h, message, wParam, lParam);
  bool handled;
  LRESULT r = TextMessage(*w, message, wParam, lParam, handled);
  if (handled) return r;
  switch (w->kind) {
    case Kind::Combo: return ComboMessage(*w, message, wParam, lParam);
    case Kind::Button: return ButtonMessage(*w, message, wParam);
    default: return 0;
  }
}

}  // namespace

// A message that cannot be handled for want of memory answers as the
// controls' own failures do (CB_ERRSPACE for combo boxes).
LRESULT SendMessageA(HWND h, uint32_t message, WPARAM wParam, LPARAM lParam) {
  try {
    return SendMessage(h, message, wParam, lParam);
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

// A missing control answers 0, which CB_GETCURSEL also gives for the first entry; use GetDlgItem
// where the difference matters.
LRESULT SendDlgItemMessageA(HWND dialog, int id, uint32_t message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SendMessageA(item, message, wParam, lParam) : 0;
}

int CheckDlgButton(HWND dialog, int id, unsigned check) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) return 0;
  SendMessageA(item, BM_SETCHECK, check, 0);
  return 1;
}

unsigned IsDlgButtonChecked(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  return item ? static_cast<unsigned>(SendMessageA(item, BM_GETCHECK, 0, 0)) : 0;
}

// Works by identifier and ignores WS_GROUP. Gaps in the range are skipped, and a `check` outside
// first..last clears them all.
int CheckRadioButton(HWND dialog, int first, int last, int check) {
  if (!Find(dialog)) return 0;
  for (int id = first; id <= last; ++id)
    if (HWND item = GetDlgItem(dialog, id)) SendMessageA(item, BM_SETCHECK, id == check ? BST_CHECKED : 0, 0);
  return 1;
}

// Applies the masked fields first and clamps once at the end, so range, page and position can
// change together. With range 0..100 and page 10, a position of 95 is stored and returned as 91.
int SetScrollInfo(HWND h, int bar, const SCROLLINFO *info, int redraw) {
  Window *w = Find(h);
  if (!w || !info || w->kind != Kind::ScrollBar || bar != static_cast<int>(SB_CTL)) return 0;
  SCROLLINFO &s = w->scroll;
  if (info->fMask & SIF_RANGE) {
    s.nMin = info->nMin;
    s.nMax = info->nMax;
  }
  if (info->fMask & SIF_PAGE) s.nPage = info->nPage;
  if (info->fMask & SIF_POS) s.nPos = info->nPos;
  ClampScroll(s);
  return s.nPos;
}

int GetScrollInfo(HWND h, int bar, SCROLLINFO *info) {
  Window *w = Find(h);
  if (!w || !info || w->kind != Kind::ScrollBar || bar != static_cast<int>(SB_CTL)) return 0;
  const SCROLLINFO &s = w->scroll;
  if (info->fMask & SIF_RANGE) {
    info->nMin = s.nMin;
    info->nMax = s.nMax;
  }
  if (info->fMask & SIF_PAGE) info->nPage = s.nPage;
  if (info->fMask & SIF_POS) info->nPos = s.nPos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s.nTrackPos;
  return 1;
}

HWND CreateDialogParamA(uint32_t module, unsigned templateId, HWND parent, DLGPROC proc, LPARAM param) {
  const TivDialogTemplate *t = LoadDialogTemplate(module, templateId);
  if (!t) return 0;
  if (parent && !Find(parent)) return 0;
  HWND dialog = BuildDialog(*t, parent, false, proc);
  if (!dialog) return 0;
  SendMessageA(dialog, WM_INITDIALOG, 0, param);
  return dialog;
}

intptr_t DialogBoxParamA(uint32_t module, unsigned templateId, HWND owner, DLGPROC proc, LPARAM param) {
  const TivDialogTemplate *t = LoadDialogTemplate(module, templateId);
  // No one to answer a modal dialog: it cannot be shown.
  if (!t || (!g_driver && !tiv_platform::UserScriptActive())) return -1;
  if (owner && !Find(owner)) return -1;
  HWND dialog = BuildDialog(*t, owner, true, proc);
  if (!dialog) return -1;
  SendMessageA(dialog, WM_INITDIALOG, 0, param);
  // The procedure may have ended or destroyed the dialog during WM_INITDIALOG; then nobody is
  // asked to answer it.
  if (Find(dialog) && !Find(dialog)->ended) {
    if (g_driver)
      g_driver(dialog, g_driverContext);
    else
      tiv_platform::PlayUserScript(dialog);
  }
  if (Find(dialog) && !Find(dialog)->ended) SendMessageA(dialog, WM_CLOSE, 0, 0);
  Window *d = Find(dialog);
  if (!d) return -1;
  // Read before the window is destroyed. A procedure that handles WM_CLOSE without calling
  // EndDialog still gives IDCANCEL.
  intptr_t result = d->ended ? d->result : IDCANCEL;
  DestroyWindow(dialog);
  return result;
}

int EndDialog(HWND dialog, intptr_t result) {
  Window *d = Find(dialog);
  if (!d || d->kind != Kind::Dialog) return 0;
  d->ended = true;
  d->result = result;
  return 1;
}

}  // namespace win

namespace tiv_platform {

void SetDialogDriver(DialogDriver driver, void *context) {
  win::g_driver = driver;
  win::g_driverContext = context;
}

// The check state changes before the parent is told, so its WM_COMMAND handler already reads the
// new state. Push buttons change nothing and only notify; group boxes do neither.
void ClickButton(win::HWND h) {
  using namespace win;
  Window *w = Find(h);
  if (!w || w->kind != Kind::Button || !IsWindowVisible(h) || !w->enabled) return;
  switch (ButtonType(*w)) {
    case BS_AUTOCHECKBOX:
      w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      break;
    case BS_AUTORADIOBUTTON:
      for (HWND member : RadioGroup(h)) {
        Window *m = Find(member);
        // The group may also hold labels or other button types, which keep their state.
        if (m->kind == Kind::Button && ButtonType(*m) == BS_AUTORADIOBUTTON) m->check = BST_UNCHECKED;
      }
      w->check = BST_CHECKED;
      break;
    case BS_GROUPBOX:
      return;
  }
  Notify(*w, h, BN_CLICKED);
}

void SelectComboItem(win::HWND h, int index) {
  using namespace win;
  Window *w = Find(h);
  if (!w || w->kind != Kind::Combo || !IsWindowVisible(h) || !w->enabled) return;
  // An index out of range clears the selection, and the parent is notified all the same.
  SendMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  w = Find(h);
  if (w) Notify(*w, h, CBN_SELCHANGE);
}

void ScrollControl(win::HWND h, uint32_t request, int position) {
  using namespace win;
  Window *w = Find(h);
  if (!w || w->kind != Kind::ScrollBar || !IsWindowVisible(h) || !w->enabled) return;
  // Only the track position follows the user; the parent moves the bar itself by calling
  // SetScrollInfo from its WM_HSCROLL handler.
  w->scroll.nTrackPos = position;
  ClampScroll(w->scroll);
  // The high word carries the position as passed in, not the clamped one: SB_THUMBTRACK at 30 is
  // sent as 0x1E0005. Just its low 16 bits fit.
  if (Find(w->parent))
    SendMessageA(w->parent, WM_HSCROLL, static_cast<WPARAM>((static_cast<uint32_t>(position) << 16) | (request & 0xFFFF)),
                 static_cast<LPARAM>(h));
}

win::HWND CreateDialogWindow(const char *caption, win::HWND owner, win::DLGPROC proc) {
  using namespace win;
  if (owner && !Find(owner)) return 0;
  HWND dialog = CreateWindowA("#32770", caption ? caption : "", WS_VISIBLE, 0, 0, 0, 0, 0, 0);
  if (!dialog) return 0;
  Window *d = Find(dialog);
  // Linked after creation, as in BuildDialog, so the owner does not list it as a child. No
  // WM_INITDIALOG is sent.
  d->parent = owner;
  d->owned = true;
  d->proc = proc;
  return dialog;
}

// A direct child wins over a deeper match; after that each child's whole subtree is searched
// before the next child's.
win::HWND FindDescendant(win::HWND h, int id) {
  using namespace win;
  if (!Find(h)) return 0;
  if (HWND direct = GetDlgItem(h, id)) return direct;
  for (size_t i = 0;; ++i) {
    Window *w = Find(h);
    if (!w || i >= w->children.size()) return 0;
    if (HWND found = FindDescendant(w->children[i], id)) return found;
  }
}

// Also false once the window is destroyed, so ask before DialogBoxParamA returns.
bool DialogEnded(win::HWND dialog) {
  win::Window *d = win::Find(dialog);
  return d && d->ended;
}

long LiveWindowCount() {
  std::lock_guard<std::mutex> lock(win::g_mutex);
  return win::g_live;
}

}  // namespace tiv_platform
