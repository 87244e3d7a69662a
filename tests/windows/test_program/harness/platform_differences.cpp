#include "harness/platform_differences.h"

#include <gtest/gtest.h>

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

bool RunsOnWow64() {
  using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
  const auto isWow64Process =
      reinterpret_cast<IsWow64ProcessFunction>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  BOOL wow64 = FALSE;
  return isWow64Process != nullptr &&
         isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

void ExpectAsWindowsDoes(bool holds, const std::string& what) {
  if (UnderWine()) {
    EXPECT_FALSE(holds) << what << ": Wine now does as Windows does, and the "
                        << "check no longer needs to expect otherwise";
  } else {
    EXPECT_TRUE(holds) << what;
  }
}

std::string ConsoleWindowClass() {
  return UnderWine() ? "WineConsoleClass" : "ConsoleWindowClass";
}

std::wstring WindowsVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto getVersion =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (getVersion == nullptr || getVersion(&version) != 0) return L"unknown";
  return std::to_wstring(version.dwMajorVersion) + L"." +
         std::to_wstring(version.dwMinorVersion);
}

UINT AnsiCodePage() { return GetACP(); }

UINT OemCodePage() { return GetOEMCP(); }

SIZE ScreenSize() {
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}
