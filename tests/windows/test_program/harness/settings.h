// What the command line gave the test program (cases/command_line.cpp),
// which the cases read.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_SETTINGS_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_SETTINGS_H_

#include <string>

struct Settings {
  std::wstring program;    // The Kelvaro.exe under test, in full.
  std::wstring installer;  // Empty when none is given.
  std::wstring scratch;    // This run's own folder, made in the one given.
  std::wstring pictures;   // Empty when no pictures are asked for.
};

extern Settings Given;

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_SETTINGS_H_
