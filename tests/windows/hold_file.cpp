// Holds a file open as another program would, so that the Windows tests can
// make the utility meet it: one that writes the file, or one that only reads
// it, as a virus scanner or an editor does, without letting it be deleted.
//
// Usage: hold_file.exe write|read FILE SIGNAL [AWAITED MILLISECONDS]
// Opens FILE, letting others only read it: with GENERIC_WRITE ("write"), or
// with GENERIC_READ ("read"). Then creates SIGNAL to say so, and keeps FILE
// open until SIGNAL is deleted, at most a minute; given AWAITED, it also lets
// go MILLISECONDS after the file AWAITED first exists.
// Exits with 0 when it let go as asked, 1 when FILE could not be opened, 2 on
// a wrong command line, 3 when it gave up waiting.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD PollMilliseconds = 50;
constexpr DWORD LongestHoldMilliseconds = 60'000;

bool Exists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int Usage() {
  std::fprintf(stderr,
               "usage: hold_file.exe write|read FILE SIGNAL "
               "[AWAITED MILLISECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) return Usage();
  DWORD access = 0;
  if (std::strcmp(argv[1], "write") == 0) {
    access = GENERIC_WRITE;
  } else if (std::strcmp(argv[1], "read") == 0) {
    access = GENERIC_READ;
  } else {
    return Usage();
  }
  const char* heldPath = argv[2];
  const char* signalPath = argv[3];
  const char* awaitedPath = argc == 6 ? argv[4] : nullptr;
  const DWORD delay = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0;

  const HANDLE held =
      CreateFileA(heldPath, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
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
  DWORD sinceAwaited = 0;
  bool awaitedSeen = false;
  while (Exists(signalPath) && waited < LongestHoldMilliseconds) {
    if (awaitedPath != nullptr && !awaitedSeen) {
      awaitedSeen = Exists(awaitedPath);
    }
    if (awaitedSeen && sinceAwaited >= delay) break;
    Sleep(PollMilliseconds);
    waited += PollMilliseconds;
    if (awaitedSeen) sinceAwaited += PollMilliseconds;
  }
  CloseHandle(held);
  return waited < LongestHoldMilliseconds ? 0 : 3;
}
