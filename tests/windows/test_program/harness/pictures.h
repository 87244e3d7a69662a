// Pictures of the screen, for the documents: the screen around a window as
// a BMP file.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_PICTURES_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_PICTURES_H_

#include <windows.h>

#include <string>

// Writes the screen around the window, a border of a few pixels on each
// side as far as the screen goes, to a 24-bit BMP file.
bool SavePicture(HWND window, const std::wstring& path);

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_PICTURES_H_
