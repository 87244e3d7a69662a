// Tells what a Wine prefix reports of itself to the programs in it: the
// Windows version and the ANSI and OEM code pages, which decide how the
// utility's file names, title and failure report are encoded.
//
// Usage: describe_system.exe
// Prints one line:
//   Windows MAJOR.MINOR.BUILD[ SERVICE-PACK], ANSI code page N, OEM code page N
// The version is the one the system reports to every program, asked of
// RtlGetVersion: GetVersionEx reports no version above Windows 8 to a program
// that does not declare itself made for a newer one.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

std::string Utf8(const wchar_t* text) {
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr,
                      nullptr);
  utf8.pop_back();
  return utf8;
}

}  // namespace

int main() {
  const auto getVersion =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (getVersion == nullptr || getVersion(&version) != 0) {
    std::fprintf(stderr, "RtlGetVersion failed\n");
    return 1;
  }
  const std::string servicePack = Utf8(version.szCSDVersion);
  std::printf("Windows %lu.%lu.%lu%s%s, ANSI code page %u, OEM code page %u\n",
              version.dwMajorVersion, version.dwMinorVersion,
              version.dwBuildNumber, servicePack.empty() ? "" : " ",
              servicePack.c_str(), GetACP(), GetOEMCP());
  return 0;
}
