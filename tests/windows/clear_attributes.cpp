// The Windows platform's ClearHiddenAndSystem against real file attributes:
// it makes a hidden or system file plain, and leaves a read-only file, a
// folder, a plain file and a missing one as they are.
//
// Usage: clear_attributes.exe FOLDER
// Works in FOLDER, which must exist and be empty. Prints one line per case
// and exits with 0 when every case holds, 1 when one does not, 2 on a wrong
// command line.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

// The attributes the cases set and look at. Others, such as the archive
// attribute Wine gives every file, do not matter here.
constexpr DWORD ExaminedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_DIRECTORY;

enum class Kind { File, Folder, Missing };

struct Case {
  const char* name;
  Kind kind;
  DWORD before;  // Set before the call; 0 for none.
  bool cleared;  // What the call is to return.
  DWORD after;   // The examined attributes after it.
};

constexpr Case Cases[] = {
    {"hidden", Kind::File, FILE_ATTRIBUTE_HIDDEN, true, 0},
    {"system", Kind::File, FILE_ATTRIBUTE_SYSTEM, true, 0},
    {"hidden-system", Kind::File, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
     true, 0},
    {"hidden-read-only", Kind::File,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, false,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
    {"plain", Kind::File, 0, false, 0},
    {"hidden-folder", Kind::Folder, FILE_ATTRIBUTE_HIDDEN, false,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY},
    {"missing", Kind::Missing, 0, false, 0},
};

// The examined attributes of the entry, 0 for a missing one.
DWORD Examined(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES
             ? 0
             : attributes & ExaminedAttributes;
}

// Makes the case's entry with exactly its attributes; false on failure.
bool Prepare(const Case& c, const std::string& path) {
  if (c.kind == Kind::Missing) return true;
  if (c.kind == Kind::Folder) {
    if (!CreateDirectoryA(path.c_str(), nullptr)) return false;
  } else {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
  }
  // The other attributes go first: Wine keeps them in the file's extended
  // attributes, which it may no longer write once the file is read-only.
  const DWORD others = c.before & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesA(path.c_str(),
                          others != 0 ? others : FILE_ATTRIBUTE_NORMAL) ||
      !SetFileAttributesA(path.c_str(),
                          c.before != 0 ? c.before : FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  const DWORD expected =
      c.before | (c.kind == Kind::Folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
  return Examined(path) == expected;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: clear_attributes.exe FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  Platform& platform = SystemPlatform();
  int failures = 0;
  for (const Case& c : Cases) {
    const std::string path = folder + "\\" + c.name;
    if (!Prepare(c, path)) {
      std::printf("FAIL %s: could not be set up (last error %lu)\n", c.name,
                  GetLastError());
      ++failures;
      continue;
    }
    const bool cleared = platform.ClearHiddenAndSystem(path);
    const DWORD after = Examined(path);
    const bool holds = cleared == c.cleared && after == c.after;
    std::printf("%s %s: returned %d, attributes %#lx (expected %d, %#lx)\n",
                holds ? "ok" : "FAIL", c.name, cleared, after, c.cleared,
                c.after);
    if (!holds) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
