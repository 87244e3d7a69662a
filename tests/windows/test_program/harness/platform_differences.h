// Where one system differs from another, and Wine from Windows: which system
// runs this program and what it reports, and the check of what Windows does
// where Wine is known to do otherwise.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_PLATFORM_DIFFERENCES_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_PLATFORM_DIFFERENCES_H_

#include <windows.h>

#include <string>

// Whether this program runs under Wine, whose ntdll exports its version.
bool UnderWine();

// Whether this is a 32-bit program on a 64-bit Windows. Every 64-bit Windows
// has IsWow64Process; the 32-bit ones before XP SP2 lack it.
bool RunsOnWow64();

// A check of what Windows does where Wine is known to do otherwise: on
// Windows it must hold, and under Wine it must not, as Wine's own tests
// mark a difference, so that a Wine that comes to do as Windows does is
// noticed and the difference struck off.
void ExpectAsWindowsDoes(bool holds, const std::string& what);

// The class of the console window that the system gives a console program
// which a windowed one starts: Wine's console makes its own.
std::string ConsoleWindowClass();

// The version the system reports to every program, as MAJOR.MINOR:
// GetVersionEx reports none above Windows 8 to a program not declared as
// made for a newer one.
std::wstring WindowsVersion();

// The system's code pages: ANSI (programs' names and titles) and OEM (the
// console's).
UINT AnsiCodePage();
UINT OemCodePage();

// The primary screen's size, in pixels.
SIZE ScreenSize();

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_PLATFORM_DIFFERENCES_H_
