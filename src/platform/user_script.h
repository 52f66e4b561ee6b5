// The scripted user of the window layer: a queue of user actions that the
// modal dialogs and the common file dialog play through the same messages a
// person's input would send, for tests and for hosts without a display.
//
// A script is installed for the calling process; while one is installed,
// a modal dialog without a dialog driver plays the queue from its front
// until the dialog ends or the queue runs dry (then it closes as by its
// close box, and the common dialog ends as cancelled). Message boxes take
// their answer from the front of the queue when it holds one, else their
// default button; every box shown is recorded.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace tiv_platform {

struct UserAction {
  enum Kind { TypeText, Choose, Click, Scroll, Answer, Look };
  Kind kind;
  int id = 0;        // control identifier (TypeText, Choose, Click, Scroll)
  int value = 0;     // entry index (Choose), request (Scroll), answer (Answer)
  int position = 0;  // position (Scroll)
  std::string text;  // TypeText
  std::function<void(win::HWND dialog)> look;  // Look: reads the dialog as it stands
};

struct ShownMessage {
  std::string text;
  std::string caption;
  uint32_t type;
  int answer;
};

class UserScript {
 public:
  // The common dialog's file-name field.
  UserScript &TypeName(const std::string &name) { return Type(1152, name); }
  UserScript &Type(int id, const std::string &text) { return Add({UserAction::TypeText, id, 0, 0, text, {}}); }
  // An entry of the common dialog's type list (0 = first).
  UserScript &ChooseType(int index) { return Choose(1136, index); }
  UserScript &Choose(int id, int index) { return Add({UserAction::Choose, id, index, 0, {}, {}}); }
  UserScript &Click(int id) { return Add({UserAction::Click, id, 0, 0, {}, {}}); }
  UserScript &Scroll(int id, int request, int position = 0) {
    return Add({UserAction::Scroll, id, request, position, {}, {}});
  }
  // The answer (IDYES, IDNO, IDOK ...) for the next message box.
  UserScript &AnswerMessage(int answer) { return Add({UserAction::Answer, 0, answer, 0, {}, {}}); }
  // Calls the function with the dialog being played (to read its state).
  UserScript &Look(std::function<void(win::HWND dialog)> f) {
    UserAction a{UserAction::Look, 0, 0, 0, {}, {}};
    a.look = std::move(f);
    return Add(std::move(a));
  }
  UserScript &PressOk() { return Click(win::IDOK); }
  UserScript &PressCancel() { return Click(win::IDCANCEL); }

  std::deque<UserAction> actions;
  std::vector<ShownMessage> shown;

 private:
  UserScript &Add(UserAction a) {
    actions.push_back(std::move(a));
    return *this;
  }
};

// Installs the script (nullptr removes it); the caller keeps it alive while
// it is installed.
void SetUserScript(UserScript *script);
bool UserScriptActive();
// Plays actions on the dialog (controls are found among its descendants)
// until it ends, the queue is empty, or the next action is a message-box
// answer with no box showing (that answer is dropped). False when no script
// is installed.
bool PlayUserScript(win::HWND dialog);
// The answer to a message box of that type (the front answer, else the
// default button), recorded with the texts; 0 without a script.
int ScriptedMessageBox(const char *text, const char *caption, uint32_t type);

}  // namespace tiv_platform
