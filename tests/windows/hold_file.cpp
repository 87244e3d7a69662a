// Holds a file open for writing, letting others only read it, so that the
// Windows tests can make the utility meet a file another program is writing.
//
// Usage: hold_file.exe FILE SIGNAL
// Opens FILE with GENERIC_WRITE and FILE_SHARE_READ, then creates SIGNAL to
// say so, and keeps FILE open until SIGNAL is deleted, at most a minute.
// Exits with 0 when it let go on the signal, 1 when FILE could not be
// opened, 2 on a wrong command line, 3 when it gave up waiting.
#include <windows.h>

#include <cstdio>

namespace {

constexpr DWORD PollMilliseconds = 50;
constexpr DWORD LongestHoldMilliseconds = 60'000;

bool Exists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hold_file.exe FILE SIGNAL\n");
    return 2;
  }
  const char* heldPath = argv[1];
  const char* signalPath = argv[2];

  const HANDLE held =
      CreateFileA(heldPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open %s: error %lu\n", heldPath,
                 GetLastError());
    return 1;
  }
  const HANDLE signal = CreateFileA(signalPath, GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (signal == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot create %s: error %lu\n", signalPath,
                 GetLastError());
    CloseHandle(held);
    return 1;
  }
  CloseHandle(signal);

  DWORD waited = 0;
  while (Exists(signalPath) && waited < LongestHoldMilliseconds) {
    Sleep(PollMilliseconds);
    waited += PollMilliseconds;
  }
  CloseHandle(held);
  return Exists(signalPath) ? 3 : 0;
}
