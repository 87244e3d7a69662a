#include "harness/text.h"

#include <cstdio>

namespace {

// How many bytes of a file a failure's message shows whole.
constexpr std::size_t ShownBytesAtMost = 512;

}  // namespace

std::string Encoded(const std::wstring& text, UINT codePage) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(codePage, 0, text.data(),
                                         static_cast<int>(text.size()), nullptr,
                                         0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                      bytes.data(), length, nullptr, nullptr);
  return bytes;
}

std::string Utf8(const std::wstring& text) { return Encoded(text, CP_UTF8); }

std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

std::string InOemCodePage(const std::wstring& text) {
  return Encoded(text, CP_OEMCP);
}

std::string Escaped(const std::string& bytes) {
  std::string shown;
  for (const unsigned char byte : bytes) {
    if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += static_cast<char>(byte);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      shown += code;
    }
  }
  return '"' + shown + '"';
}

std::string Shown(const std::optional<std::string>& bytes) {
  if (!bytes) return "a folder";
  if (bytes->size() <= ShownBytesAtMost) return Escaped(*bytes);
  return std::to_string(bytes->size()) + " bytes starting " +
         Escaped(bytes->substr(0, ShownBytesAtMost / 8));
}

std::wstring Lower(std::wstring text) {
  CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}
