// The checks of a message dialog as a user sees it, made from another
// process: its frame, its icon (none), its text, its one button, and where
// it and they stand.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_DIALOG_CHECKS_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_DIALOG_CHECKS_H_

#include <windows.h>

#include <string>

// Checks the dialog as every check below does, in their order; returns its
// one button, or null when it has not exactly one text and one button.
HWND CheckDialog(HWND dialog, const std::wstring& title,
                 const std::wstring& expectedText);

// A dialog's controls: its text and its button.
struct DialogControls {
  HWND text;
  HWND button;
};

// The dialog's class, title, and the frame of a fixed-size dialog with a
// close box and no minimise or maximise box.
void ExpectFrame(HWND dialog, const std::wstring& title);

// That the dialog shows no icon, of its own or of its class.
void ExpectNoIcon(HWND dialog);

// The dialog's controls, once checked to be one text, which shows no icon
// or picture, and one button; both null when they are not.
DialogControls ControlsOf(HWND dialog);

// The message the text shows.
void ExpectText(HWND text, const std::wstring& expectedText);

// A default "OK" button with the keyboard focus, in the dialog with the
// foreground.
void ExpectButton(HWND dialog, HWND button);

// The dialog centred on the screen, and inside it the text at the top left,
// fitting its box in the message font, above the button, centred.
void ExpectPosition(HWND dialog, const DialogControls& controls,
                    const std::wstring& expectedText);

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_DIALOG_CHECKS_H_
