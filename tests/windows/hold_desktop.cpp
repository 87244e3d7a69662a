// Keeps the desktop open, as the shell does on Windows, so that the programs
// of a test session find it there: Wine otherwise ends the process that
// shows its desktop a moment after the last program using it has ended, and
// the next program starts it anew, which costs more than the program itself
// in an emulator.
//
// Usage: hold_desktop.exe
// Opens the desktop and waits until it is ended, as the Wine server ends
// every program of a prefix when it stops.
#include <windows.h>

int main() {
  // Asking for the desktop's window opens the desktop, and starts the
  // process that shows it when none runs.
  if (GetDesktopWindow() == nullptr) return 1;
  Sleep(INFINITE);
  return 0;
}
