// The common file dialog, message boxes and the scripted user on the
// in-memory window tree.
#include "platform/commdlg.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "platform/user_script.h"

namespace tiv_platform {
namespace {

// Runs the file dialog synchronously, with a queue of scripted actions in place of a person. Run
// builds the parent window and its controls, hangs a CommonDialog record on it and plays the
// script; a click on OK travels through ParentProc to Accept, which writes the caller's buffer,
// asks the hook and ends the dialog. Message boxes opened on the way take their answers from the
// same queue, so the order of actions in the script matters. The script must be set before the
// dialog is opened, and failures are left in a per-thread error code.
std::mutex g_scriptMutex;
// Not owned: whoever sets it keeps the script alive until it is replaced or cleared and no dialog
// is still playing it.
UserScript *g_script = nullptr;

UserScript *Script() {
  std::lock_guard<std::mutex> lock(g_scriptMutex);
  return g_script;
}

// The low four bits of type select the buttons and bits 8 to 11 the default one. Type 0x134 has 4
// (yes/no) and 0x100 (second button), which gives IDNO.
int DefaultAnswer(uint32_t type) {
  const bool second = (type & 0xF00) == win::MB_DEFBUTTON2;
  switch (type & 0xF) {
    case win::MB_YESNO: return second ? win::IDNO : win::IDYES;
    default: return win::IDOK;
  }
}

}  // namespace

void SetUserScript(UserScript *script) {
  std::lock_guard<std::mutex> lock(g_scriptMutex);
  g_script = script;
}

bool UserScriptActive() { return Script() != nullptr; }

// False means that no script is set. True says nothing about the outcome: the queue may have run
// out with the dialog still open, so the caller has to check that itself.
bool PlayUserScript(win::HWND dialog) {
  UserScript *s = Script();
  if (!s) return false;
  while (win::IsWindow(dialog) && !DialogEnded(dialog) && !s->actions.empty()) {
    UserAction a{UserAction::Answer, 0, 0, 0, {}, {}};
    try {
      a = s->actions.front();
    } catch (const std::bad_alloc &) {
      return true;  // out of memory: the user stops here
    }
    // The action leaves the queue before it is carried out, because a click can open a message
    // box, and ScriptedMessageBox expects its Answer at the front.
    s->actions.pop_front();
    // Looked up afresh for each action, since an earlier one may have changed the window tree.
    const win::HWND control =
        a.kind == UserAction::Answer || a.kind == UserAction::Look ? 0 : FindDescendant(dialog, a.id);
    switch (a.kind) {
      case UserAction::TypeText: win::SetWindowTextA(control, a.text.c_str()); break;
      case UserAction::Choose: SelectComboItem(control, a.value); break;
      case UserAction::Click: ClickButton(control); break;
      case UserAction::Scroll: ScrollControl(control, static_cast<uint32_t>(a.value), a.position); break;
      case UserAction::Answer: break;  // no box is showing
      case UserAction::Look:
        if (a.look) a.look(dialog);
        break;
    }
  }
  return true;
}

int ScriptedMessageBox(const char *text, const char *caption, uint32_t type) {
  UserScript *s = Script();
  if (!s) return 0;
  int answer = DefaultAnswer(type);
  // An Answer is taken just when it is next in line. Another kind of action stays queued for the
  // dialog, and the box gets its default button.
  if (!s->actions.empty() && s->actions.front().kind == UserAction::Answer) {
    answer = s->actions.front().value;
    s->actions.pop_front();
  }
  // Recording the box is best effort: when memory runs out the answer still stands, as it has
  // already left the queue.
  try {
    s->shown.push_back({text ? text : "", caption ? caption : "", type, answer});
  } catch (const std::bad_alloc &) {
  }
  return answer;
}

}  // namespace tiv_platform

namespace win {
namespace {

thread_local uint32_t t_error = 0;

// What the parent dialog keeps: the record, the panel and the filter pairs.
struct CommonDialog {
  OPENFILENAMEA *ofn;
  // 0 without a template, and also while the panel is still being created, so NotifyHook sends
  // nothing during that time.
  HWND panel;
  bool saving;
  // Set just before EndDialog(parent, 1); Run reports success on this flag, not on the dialog's
  // result value.
  bool accepted;
};

// Null until Run has stored the record, which is why ParentProc ignores messages that arrive
// earlier.
CommonDialog *StateOf(HWND parent) { return reinterpret_cast<CommonDialog *>(GetWindowLongPtrA(parent, GWL_USERDATA)); }

LRESULT NotifyHook(CommonDialog &c, HWND parent, uint32_t code) {
  if (!c.panel || !c.ofn->lpfnHook) return 0;
  OFNOTIFYA n{{parent, 0, code}, c.ofn, c.ofn->lpstrFile};
  // Cleared first so that a refusal left from an earlier notification is not read as the answer to
  // this one.
  SetWindowLongPtrA(c.panel, DWL_MSGRESULT, 0);
  c.ofn->lpfnHook(c.panel, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  // The hook may have destroyed the panel; that counts as no objection here, and callers check the
  // parent themselves.
  return IsWindow(c.panel) ? GetWindowLongPtrA(c.panel, DWL_MSGRESULT) : 0;
}

bool IsAbsolute(const char *name) { return name[0] == '/' || name[0] == '\\'; }

// The full name of what the field holds: as it stands when absolute, else
// in the initial folder (or the working folder). False when it does not fit
// the caller's buffer.
bool FullName(const OPENFILENAMEA &ofn, const char *field, std::string &out) {
  try {
    out.clear();
    if (!IsAbsolute(field)) {
      if (ofn.lpstrInitialDir && ofn.lpstrInitialDir[0]) {
        out = ofn.lpstrInitialDir;
      } else {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return false;
        out = cwd;
      }
      // out is not empty here: both the initial folder and the working folder have at least one
      // character.
      if (out.back() != '/') out += '/';
    }
    out += field;
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Strictly less, to leave room for the terminating NUL: a buffer of 260 takes 259 characters.
  return out.size() < ofn.nMaxFile;
}

// Names typed as "a" "b" ...; the names, or none when the text is not in
// that form.
bool QuotedNames(const char *field, std::vector<std::string> &names) {
  names.clear();
  const char *p = field;
  while (*p == ' ') ++p;
  while (*p == '"') {
    const char *end = std::strchr(p + 1, '"');
    // A missing closing quote or an empty pair of quotes rejects the whole text.
    if (!end || end == p + 1) return false;
    names.emplace_back(p + 1, end);
    p = end + 1;
    while (*p == ' ') ++p;
  }
  return *p == '\0' && !names.empty();
}

// Several names of one folder, as the Explorer-style dialog hands them
// over: "folder\0name\0name\0\0". False when nothing was written.
bool AcceptSeveral(CommonDialog &c, HWND parent, const std::vector<std::string> &names) {
  std::string folder;
  // An empty field yields the folder alone with its trailing slash.
  if (!FullName(*c.ofn, "", folder)) return false;
  // The root folder keeps its slash, or nothing would be left of it.
  if (folder.size() > 1) folder.pop_back();  // no trailing "/"
  // Counts the folder's NUL and the final extra NUL. "/pic" with "a.png" and "b.png" needs 4 + 2 +
  // 6 + 6 = 18 bytes.
  size_t size = folder.size() + 2;
  for (const std::string &n : names) {
    if (n.find('/') != std::string::npos) return false;
    size += n.size() + 1;
  }
  if (size > c.ofn->nMaxFile) {
    t_error = FNERR_BUFFERTOOSMALL;
    EndDialog(parent, 0);
    return true;
  }
  char *out = c.ofn->lpstrFile;
  std::memcpy(out, folder.c_str(), folder.size() + 1);
  out += folder.size() + 1;
  for (const std::string &n : names) {
    std::memcpy(out, n.c_str(), n.size() + 1);
    out += n.size() + 1;
  }
  *out = '\0';
  // Offset of the first name, just past the folder's NUL: 5 for "/pic".
  c.ofn->nFileOffset = static_cast<uint16_t>(folder.size() + 1);
  c.ofn->nFileExtension = 0;
  if (NotifyHook(c, parent, CDN_FILEOK) != 0) return true;  // refused: stays open
  if (!IsWindow(parent)) return true;
  c.accepted = true;
  EndDialog(parent, 1);
  return true;
}

// Handles OK. The dialog stays open when the field is empty, the user declines to overwrite or the
// hook refuses; a name that does not fit ends it with an error.
void Accept(CommonDialog &c, HWND parent) {
  char field[4096];
  GetWindowTextA(GetDlgItem(parent, kFileNameField), field, sizeof field);
  if (!field[0]) return;  // nothing to accept
  if (!c.saving && (c.ofn->Flags & OFN_ALLOWMULTISELECT)) {
    std::vector<std::string> names;
    try {
      if (QuotedNames(field, names)) {
        if (names.size() > 1) {
          AcceptSeveral(c, parent, names);
          return;
        }
        // A single quoted name loses its quotes and goes on as if typed plainly. names holds its
        // own copy, so field can be overwritten.
        std::snprintf(field, sizeof field, "%s", names[0].c_str());
      }
    } catch (const std::bad_alloc &) {
      return;
    }
  }
  std::string full;
  if (!FullName(*c.ofn, field, full)) {
    t_error = FNERR_BUFFERTOOSMALL;
    EndDialog(parent, 0);
    return;
  }
  // Written before the overwrite question and the hook call, because the hook reads the name
  // through the record. A refusal therefore leaves the name in the buffer.
  std::memcpy(c.ofn->lpstrFile, full.c_str(), full.size() + 1);
  const size_t slash = full.find_last_of('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = full.find_last_of('.');
  c.ofn->nFileOffset = static_cast<uint16_t>(name);
  // A dot counts if it lies after the first character of the name part. "/pic/a.png" has name 5,
  // dot 6 and extension 7; "/pic.d/a" has its dot in the folder, so the offset is 8, the
  // terminating NUL.
  c.ofn->nFileExtension = static_cast<uint16_t>(dot != std::string::npos && dot > name ? dot + 1 : full.size());
  if (c.saving && (c.ofn->Flags & OFN_OVERWRITEPROMPT) && ::access(full.c_str(), F_OK) == 0) {
    std::string question;
    try {
      question = full + " already exists.\nDo you want to replace it?";
    } catch (const std::bad_alloc &) {
      return;
    }
    // Anything but IDYES, including the 0 of an unanswered box, returns to the open dialog.
    if (MessageBoxA(parent, question.c_str(), "", MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDYES) return;
  }
  if (NotifyHook(c, parent, CDN_FILEOK) != 0) return;  // refused: stays open
  // The hook may have closed the parent; there is then nothing left to end, and the name is not
  // accepted.
  if (!IsWindow(parent)) return;
  c.accepted = true;
  EndDialog(parent, 1);
}

intptr_t ParentProc(HWND parent, uint32_t message, WPARAM wParam, LPARAM) {
  CommonDialog *c = StateOf(parent);
  if (!c) return 0;
  if (message == WM_COMMAND) {
    // WM_COMMAND packs the control's identifier in the low 16 bits and its notification code in
    // the next 16.
    const int id = static_cast<int>(wParam & 0xFFFF);
    const uint32_t code = static_cast<uint32_t>(wParam >> 16) & 0xFFFF;
    if (id == IDOK) {
      Accept(*c, parent);
      return 1;
    }
    if (id == IDCANCEL) {
      EndDialog(parent, 0);
      return 1;
    }
    if (id == kTypeCombo && code == CBN_SELCHANGE) {
      const LRESULT sel = SendDlgItemMessageA(parent, kTypeCombo, CB_GETCURSEL, 0, 0);
      // The list counts from 0 and the record from 1. It is updated before the notification so
      // that the hook sees the new type; a negative result means no selection and leaves it alone.
      if (sel >= 0) c->ofn->nFilterIndex = static_cast<uint32_t>(sel + 1);
      NotifyHook(*c, parent, CDN_TYPECHANGE);
      return 1;
    }
  }
  return 0;
}

// The filter's descriptions in order; false when a pair is incomplete.
bool FillTypes(HWND combo, const char *filter) {
  if (!filter) return true;
  // The filter is a run of description and pattern strings closed by an empty one:
  // "PNG\0*.png\0\0" adds the one entry "PNG". Adding them in order ties list positions to pair
  // numbers.
  for (const char *p = filter; *p;) {
    const char *patterns = p + std::strlen(p) + 1;
    if (!*patterns) return false;
    if (SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p)) < 0) return false;
    p = patterns + std::strlen(patterns) + 1;
  }
  return true;
}

int Run(OPENFILENAMEA *ofn, bool saving) {
  // Reset on entry, so that a later 0 from CommDlgExtendedError means Cancel and not an old
  // failure.
  t_error = 0;
  if (!ofn || ofn->lStructSize != sizeof(OPENFILENAMEA)) {
    t_error = CDERR_STRUCTSIZE;
    return 0;
  }
  if (!ofn->lpstrFile || ofn->nMaxFile == 0 || (ofn->hwndOwner && !IsWindow(ofn->hwndOwner))) {
    t_error = CDERR_INITIALIZATION;
    return 0;
  }
  const bool panel = (ofn->Flags & OFN_ENABLETEMPLATE) != 0;
  // Checked before any window exists. A value above 0xFFFF cannot be a numeric identifier.
  if (panel && (ofn->lpTemplateName > 0xFFFF ||
                !LoadDialogTemplate(ofn->hInstance, static_cast<unsigned>(ofn->lpTemplateName)))) {
    t_error = CDERR_FINDRESFAILURE;
    return 0;
  }
  // Lives on this stack frame while the parent window points to it, so each path after creation
  // must destroy the parent before returning.
  CommonDialog c{ofn, 0, saving, false};
  const HWND parent = tiv_platform::CreateDialogWindow(ofn->lpstrTitle ? ofn->lpstrTitle : (saving ? "Save As" : "Open"),
                                                       ofn->hwndOwner, ParentProc);
  if (!parent) {
    t_error = CDERR_DIALOGFAILURE;
    return 0;
  }
  SetWindowLongPtrA(parent, GWL_USERDATA, reinterpret_cast<intptr_t>(&c));
  // Bounded by the buffer size, as the caller's text may lack a terminating NUL.
  const size_t initial = ::strnlen(ofn->lpstrFile, ofn->nMaxFile);
  std::string start;
  // The chain stops at the first control that fails; the types come last because they need the
  // combo box.
  bool built = CreateWindowA("STATIC", "File &name:", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, 0xFFFF) &&
               CreateWindowA("EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 0, 0, parent, kFileNameField) &&
               CreateWindowA("STATIC", "Save as &type:", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, 0xFFFF) &&
               CreateWindowA("COMBOBOX", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, 0, 0, 0, 0, parent,
                             kTypeCombo) &&
               CreateWindowA("BUTTON", saving ? "&Save" : "&Open", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 0, 0, 0,
                             0, parent, IDOK) &&
               CreateWindowA("BUTTON", "Cancel", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 0, 0, parent, IDCANCEL) &&
               FillTypes(GetDlgItem(parent, kTypeCombo), ofn->lpstrFilter);
  try {
    start.assign(ofn->lpstrFile, initial);
  } catch (const std::bad_alloc &) {
    built = false;
  }
  if (built) {
    SetWindowTextA(GetDlgItem(parent, kFileNameField), start.c_str());
    const LRESULT count = SendDlgItemMessageA(parent, kTypeCombo, CB_GETCOUNT, 0, 0);
    // An index of 0 or past the last pair selects the first type.
    const WPARAM index = ofn->nFilterIndex >= 1 && static_cast<LRESULT>(ofn->nFilterIndex) <= count
                             ? ofn->nFilterIndex - 1
                             : 0;
    SendDlgItemMessageA(parent, kTypeCombo, CB_SETCURSEL, index, 0);
    // The corrected index is stored before the panel is created, since its hook receives this
    // record with WM_INITDIALOG.
    ofn->nFilterIndex = static_cast<uint32_t>(index + 1);
    if (panel) {
      DLGPROC hook = (ofn->Flags & OFN_ENABLEHOOK) ? ofn->lpfnHook : nullptr;
      c.panel = CreateDialogParamA(ofn->hInstance, static_cast<unsigned>(ofn->lpTemplateName), parent, hook,
                                   reinterpret_cast<LPARAM>(ofn));
      built = c.panel != 0;
    }
  }
  if (!built) {
    DestroyWindow(parent);
    t_error = CDERR_DIALOGFAILURE;
    return 0;
  }
  // The user: the script, else no one (cancelled).
  tiv_platform::PlayUserScript(parent);
  // A script that runs out early leaves the dialog open, which counts as cancelled.
  const bool accepted = IsWindow(parent) && tiv_platform::DialogEnded(parent) && c.accepted;
  DestroyWindow(parent);
  return accepted ? 1 : 0;
}

}  // namespace

int GetOpenFileNameA(OPENFILENAMEA *ofn) { return Run(ofn, false); }
int GetSaveFileNameA(OPENFILENAMEA *ofn) { return Run(ofn, true); }
uint32_t CommDlgExtendedError() { return t_error; }

int MessageBoxA(HWND, const char *text, const char *caption, uint32_t type) {
  return tiv_platform::ScriptedMessageBox(text, caption, type);
}

}  // namespace win
