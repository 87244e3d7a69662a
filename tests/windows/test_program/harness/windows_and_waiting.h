// The windows a program shows, as another program finds and looks at them,
// and the waits for something to happen, looked at in steps.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_WINDOWS_AND_WAITING_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_WINDOWS_AND_WAITING_H_

#include <windows.h>

#include <string>
#include <vector>

// The step in which a wait looks again.
constexpr DWORD PollMilliseconds = 10;

// Waits the time.
void Pause(DWORD milliseconds);

// The time since it was made, for waits that end after a while.
class Stopwatch {
 public:
  Stopwatch();
  DWORD Elapsed() const;

 private:
  DWORD started_;
};

// Whether the condition holds before the time since `since` runs out,
// looked at in steps.
template <typename Condition>
bool HoldsWithin(const Stopwatch& since, DWORD milliseconds,
                 Condition condition) {
  bool holds;
  while (!(holds = condition()) && since.Elapsed() < milliseconds) {
    Pause(PollMilliseconds);
  }
  return holds;
}

// Whether the condition comes to hold within the time from now.
template <typename Condition>
bool BecomesTrueWithin(DWORD milliseconds, Condition condition) {
  return HoldsWithin(Stopwatch(), milliseconds, condition);
}

// The shown top-level windows of a process.
std::vector<HWND> ShownWindowsOf(DWORD processId);

// A shown top-level window whose title is the text, without regard to case;
// null when there is none.
HWND ShownWindowTitled(const std::wstring& title);

std::wstring TextOf(HWND window);
std::wstring ClassOf(HWND window);
bool IsShown(HWND window);

// The window with the keyboard, of whichever process.
HWND ForegroundWindow();

// The window that owns this one; null for none.
HWND OwnerOf(HWND window);

// Minimises the window, as its minimise box does, and restores it.
void Minimize(HWND window);
void RestoreWindow(HWND window);

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_WINDOWS_AND_WAITING_H_
