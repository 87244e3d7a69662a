#include "harness/input.h"

#include <vector>

namespace {

// The pause between the steps of a click.
constexpr DWORD ClickStepMilliseconds = 50;
// How long a window may take to answer what lies under a point.
constexpr UINT HitTestWaitMilliseconds = 2000;
// Absolute mouse positions run from 0 to this across the primary screen.
constexpr int AbsoluteMouseRange = 65535;

}  // namespace

void PressKeys(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (const WORD key : keys) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    inputs.push_back(input);
  }
  for (auto key = keys.end(); key != keys.begin();) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = *--key;
    input.ki.dwFlags = KEYEVENTF_KEYUP;
    inputs.push_back(input);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void ClickAt(POINT point) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  INPUT inputs[3] = {};
  for (INPUT& input : inputs) input.type = INPUT_MOUSE;
  inputs[0].mi.dx = MulDiv(point.x, AbsoluteMouseRange, width - 1);
  inputs[0].mi.dy = MulDiv(point.y, AbsoluteMouseRange, height - 1);
  inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  // One at a time, as a hand moves, presses and lets go: under Wine a press
  // sent in one call with the move can miss the button.
  for (INPUT& input : inputs) {
    SendInput(1, &input, sizeof(INPUT));
    Sleep(ClickStepMilliseconds);
  }
}

POINT MiddleOf(HWND window) {
  RECT box;
  GetWindowRect(window, &box);
  return {(box.left + box.right) / 2, (box.top + box.bottom) / 2};
}

POINT FindCloseBox(HWND dialog) {
  RECT window;
  GetWindowRect(dialog, &window);
  const int y = window.top + GetSystemMetrics(SM_CYFIXEDFRAME) +
                GetSystemMetrics(SM_CYCAPTION) / 2;
  int right = -1;
  for (int x = window.right - 1; x > window.left; --x) {
    DWORD_PTR hit = HTNOWHERE;
    SendMessageTimeoutW(dialog, WM_NCHITTEST, 0, MAKELPARAM(x, y),
                        SMTO_ABORTIFHUNG, HitTestWaitMilliseconds, &hit);
    if (hit == HTCLOSE && right < 0) right = x;
    if (hit != HTCLOSE && right >= 0) return {(x + 1 + right) / 2, y};
  }
  return {-1, y};
}
