#include "harness/windows_and_waiting.h"

namespace {

struct WindowSearch {
  DWORD processId;
  std::vector<HWND> windows;
};

BOOL CALLBACK AddIfShown(HWND window, LPARAM found) {
  auto& search = *reinterpret_cast<WindowSearch*>(found);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search.processId && IsWindowVisible(window)) {
    search.windows.push_back(window);
  }
  return TRUE;
}

struct TitleSearch {
  std::wstring title;
  HWND found;
};

BOOL CALLBACK StopIfTitled(HWND window, LPARAM searched) {
  auto& search = *reinterpret_cast<TitleSearch*>(searched);
  if (IsWindowVisible(window) &&
      lstrcmpiW(TextOf(window).c_str(), search.title.c_str()) == 0) {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void Pause(DWORD milliseconds) { Sleep(milliseconds); }

Stopwatch::Stopwatch() : started_(GetTickCount()) {}

DWORD Stopwatch::Elapsed() const { return GetTickCount() - started_; }

std::vector<HWND> ShownWindowsOf(DWORD processId) {
  WindowSearch search{processId, {}};
  EnumWindows(AddIfShown, reinterpret_cast<LPARAM>(&search));
  return search.windows;
}

HWND ShownWindowTitled(const std::wstring& title) {
  TitleSearch search{title, nullptr};
  EnumWindows(StopIfTitled, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

bool IsShown(HWND window) { return IsWindowVisible(window); }

HWND ForegroundWindow() { return GetForegroundWindow(); }

HWND OwnerOf(HWND window) { return GetWindow(window, GW_OWNER); }

void Minimize(HWND window) { ShowWindow(window, SW_MINIMIZE); }

void RestoreWindow(HWND window) { ShowWindow(window, SW_RESTORE); }
