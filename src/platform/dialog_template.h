/* Resource format of the module services: what LoadStringA and the dialog
 * functions read from a resource component (the part of a Windows module's
 * resources the library uses), shared with the components that provide it.
 *
 * A resource component is a shared object that holds strings and dialog
 * templates only. It exports two C functions, found by name after the module
 * is loaded:
 *
 *   const char *TivResString(unsigned id);            NULL when missing
 *   const TivDialogTemplate *TivResDialog(unsigned id); NULL when missing
 *
 * Both return pointers into the component's read-only data; they stay valid
 * while the module is loaded. Texts are 8-bit ANSI, NUL-terminated.
 *
 * This header is plain C so a component can be written in C or C++.
 */
#ifndef TIV_RESOURCE_FORMAT_H
#define TIV_RESOURCE_FORMAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped when a record below changes its layout. */
#define TIV_RES_FORMAT_VERSION 1u

/* Names the component's exported entry points. */
#define TIV_RES_STRING_ENTRY "TivResString"
#define TIV_RES_DIALOG_ENTRY "TivResDialog"
#define TIV_RES_VERSION_ENTRY "TivResFormatVersion"

/* Control kinds. */
enum TivResControlKind {
  TIV_RES_STATIC = 1,      /* static text */
  TIV_RES_PUSHBUTTON = 2,  /* push button (command on click) */
  TIV_RES_DEFBUTTON = 3,   /* default push button */
  TIV_RES_CHECKBOX = 4,    /* automatic check box */
  TIV_RES_RADIO = 5,       /* automatic radio button; groups start at TIV_RES_GROUP */
  TIV_RES_GROUPBOX = 6,    /* frame with a caption */
  TIV_RES_COMBOBOX = 7,    /* drop-down list */
  TIV_RES_HSCROLL = 8,     /* horizontal scroll bar */
  TIV_RES_EDIT = 9         /* single-line edit field */
};

/* Style flags of dialogs and controls. */
#define TIV_RES_VISIBLE 0x0001u  /* shown when the dialog is created */
#define TIV_RES_GROUP 0x0002u    /* first control of a radio group */
#define TIV_RES_TABSTOP 0x0004u
#define TIV_RES_DISABLED 0x0008u
#define TIV_RES_CHILD 0x0100u    /* dialog: a child panel inside another dialog */
#define TIV_RES_MODAL 0x0200u    /* dialog: a modal dialog box with a caption */

/* One control. Coordinates are dialog units. */
typedef struct TivDialogItem {
  uint32_t id;
  uint32_t kind;  /* TivResControlKind */
  uint32_t style; /* TIV_RES_* flags */
  int16_t x, y, cx, cy;
  const char *text; /* caption or initial text, never NULL */
} TivDialogItem;

/* A dialog template: the dialog's own box and its controls in tab order. */
typedef struct TivDialogTemplate {
  uint32_t version; /* TIV_RES_FORMAT_VERSION */
  uint32_t id;
  uint32_t style;
  int16_t x, y, cx, cy;
  const char *caption; /* never NULL */
  uint32_t itemCount;
  const TivDialogItem *items;
} TivDialogTemplate;

typedef const char *(*TivResStringFunc)(unsigned id);
typedef const TivDialogTemplate *(*TivResDialogFunc)(unsigned id);
typedef unsigned (*TivResVersionFunc)(void);

#ifdef __cplusplus
}
#endif

#endif /* TIV_RESOURCE_FORMAT_H */
