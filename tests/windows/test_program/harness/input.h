// Keys and clicks, which go where a user's go: to the window with the
// keyboard, and to the point on the screen.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_INPUT_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_INPUT_H_

#include <windows.h>

#include <initializer_list>

// Presses the keys in order (VK_ codes) and lets go of them in reverse.
void PressKeys(std::initializer_list<WORD> keys);

// Moves the mouse to the point on the screen, presses its left button and
// lets go.
void ClickAt(POINT point);

// The middle of the window on the screen.
POINT MiddleOf(HWND window);

// The middle of the close box on the screen, found by asking the dialog what
// lies under each point along its title bar; x is -1 when there is none.
POINT FindCloseBox(HWND dialog);

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_INPUT_H_
