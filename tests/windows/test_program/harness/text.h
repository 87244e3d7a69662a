// Text as the cases compare and show it: wide text as a code page's bytes,
// bytes as a failure's message shows them, and names in lower case.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_TEXT_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_TEXT_H_

#include <windows.h>

#include <optional>
#include <string>

// The text in the code page's bytes.
std::string Encoded(const std::wstring& text, UINT codePage);

std::string Utf8(const std::wstring& text);

// A case's name, which is ASCII, as a wide string.
std::wstring Wide(const std::string& ascii);

// The text as the console shows it: in the system's OEM code page.
std::string InOemCodePage(const std::wstring& text);

// Bytes shown as C string literals would write them, for a failure's message.
std::string Escaped(const std::string& bytes);

// A file's bytes, or a folder (no bytes), for a failure's message: a
// program's bytes shown whole would bury the message.
std::string Shown(const std::optional<std::string>& bytes);

// The text in lower case, as Windows compares names.
std::wstring Lower(std::wstring text);

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_TEXT_H_
