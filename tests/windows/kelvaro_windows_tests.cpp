// The Windows program as its users meet it, checked from a Windows program:
// each case lays out a profile of its own, starts Kelvaro.exe with that
// profile's temporary folder, looks at the dialog it shows, closes it as a
// user would, and checks the exit code, the report on standard error and
// every file left. The same program runs under Wine and on Windows.
//
// Usage: kelvaro_windows_tests.exe --exe PROGRAM [--installer INSTALLER]
//          [--scratch FOLDER] [--expect-windows MAJOR.MINOR]
//          [--expect-code-pages ANSI,OEM] [--expect-screen WIDTHxHEIGHT]
//          [--pictures FOLDER] [GoogleTest options]
// PROGRAM is the Kelvaro.exe under test; INSTALLER an add-on's installer
// that ships it (tests/windows/make_installer.sh), without which the
// installer's cases are skipped, on Windows only. The cases work in a folder
// made in FOLDER, or in the user's temporary folder, and removed afterwards but
// for the folders of failed cases. The expectations are those of the session
// that runs the program (under Wine, tests/windows/wine_test_session.sh): a
// system that reports another version, other code pages or another screen
// size is not the one the cases were meant for, and no case runs. With
// --pictures, each case that shows a dialog writes FOLDER\CASE.bmp: the
// screen around the dialog as it is checked, for the documents.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

enum class Scenario {
  Worked,
  Registered,
  NoGraphics,
  NoFolder,
  EmptyFolder,
  FolderNamedConfig
};
enum class Obstacle {
  None,
  BrieflyHeld,
  HeldOpen,
  LongHeld,
  ReadOnlyWork,
  ReadOnlyConfig,
  UnreadableConfig
};
enum class Dialog { None, Success, Missing, NoGraphics };
enum class Closing {
  None,
  Enter,
  Escape,
  Space,
  AltF4,
  Click,
  CloseBox,
  // The owner, the console window, minimised and restored, then a click.
  ClickAfterOwnerMinimized
};
enum class Files { Unchanged, Replaced, WorkFile };
// Who starts the program: the user, or an add-on's installer that ships it.
enum class Caller { User, Installer };

struct Case {
  const char* name;
  // The temporary folder the program is given, in the case's folder; null
  // for this program's own.
  const wchar_t* temp;
  // The folder, in the case's, that holds the configuration folder.
  const wchar_t* profile;
  // Where, in the case's folder, the program runs as a copy, as a user has
  // it; null for the program as given.
  const wchar_t* programCopy;
  Scenario scenario;
  Obstacle obstacle;
  Dialog dialog;
  Closing closing;
  int exitCode;
  const wchar_t* report;  // The failure report's message; null for none.
  Files files;
  Caller caller = Caller::User;
  // Whether the case is meant for the 32-bit program on a 64-bit Windows.
  bool onWow64 = false;
  // Whether the case is meant for a Russian Windows.
  bool russian = false;
};

// The code pages of a Russian Windows: ANSI (the program's names and
// title) and OEM (its console, and so its failure report).
constexpr UINT RussianAnsiCodePage = 1251;
constexpr UINT RussianOemCodePage = 866;

std::ostream& operator<<(std::ostream& stream, const Case& tested) {
  return stream << tested.name;
}

constexpr int ExitCodeAfter(const wchar_t* report) {
  return report == nullptr ? 0 : 1;
}

// The plain cases' profile: the temporary folder 14 characters below the
// case's folder, so that the folder the program derives from it is the
// case's own.
constexpr wchar_t PlainTemp[] = L"LocalSet\\Temp";

// Each table is the rows of one kind in cases.inc; the other kinds expand
// to nothing.
#define KELVARO_OUTCOME(name, scenario, obstacle, dialog, closing, files) \
  {#name,          PlainTemp,          L"",                               \
   nullptr,        Scenario::scenario, Obstacle::obstacle,                \
   Dialog::dialog, Closing::closing,   0,                                 \
   nullptr,        Files::files},
#define KELVARO_FAILURE(...)
#define KELVARO_RUSSIAN(...)
#define KELVARO_INSTALLER(...)
#define KELVARO_WOW64(...)
#define KELVARO_REFUSAL(...)
constexpr Case OutcomeCases[] = {
#include "cases.inc"
};
#undef KELVARO_OUTCOME
#define KELVARO_OUTCOME(...)
#undef KELVARO_FAILURE
#define KELVARO_FAILURE(name, obstacle, message, files) \
  {#name,        PlainTemp,        L"",                 \
   nullptr,      Scenario::Worked, Obstacle::obstacle,  \
   Dialog::None, Closing::None,    1,                   \
   message,      Files::files},
constexpr Case FailureCases[] = {
#include "cases.inc"
};
#undef KELVARO_FAILURE
#define KELVARO_FAILURE(...)
// A Russian Windows, as its users have it: the program downloaded as
// Загрузки\Кельваро.exe, so that its title is "Кельваро" and its report names
// Кельваро.exe in the console's code page.
#undef KELVARO_RUSSIAN
#define KELVARO_RUSSIAN(name, temp, profile, scenario, obstacle, dialog, \
                        closing, message, files)                         \
  {#name,                                                                \
   temp,                                                                 \
   profile,                                                              \
   L"Загрузки\\Кельваро.exe",                                            \
   Scenario::scenario,                                                   \
   Obstacle::obstacle,                                                   \
   Dialog::dialog,                                                       \
   Closing::closing,                                                     \
   ExitCodeAfter(message),                                               \
   message,                                                              \
   Files::files,                                                         \
   Caller::User,                                                         \
   false,                                                                \
   true},
constexpr Case RussianCases[] = {
#include "cases.inc"
};
#undef KELVARO_RUSSIAN
#define KELVARO_RUSSIAN(...)
// The installer puts the program in the case's folder of the simulator's
// add-on modules, under the name it ships it as.
constexpr wchar_t InstallFolder[] = L"Modules";
constexpr wchar_t InstalledName[] = L"Kelvaro.exe";
#undef KELVARO_INSTALLER
#define KELVARO_INSTALLER(name, scenario, obstacle, dialog, closing, files)    \
  {#name,          PlainTemp,          L"",                                    \
   nullptr,        Scenario::scenario, Obstacle::obstacle,                     \
   Dialog::dialog, Closing::closing,   Dialog::dialog == Dialog::None ? 1 : 0, \
   nullptr,        Files::files,       Caller::Installer},
constexpr Case InstallerCases[] = {
#include "cases.inc"
};
#undef KELVARO_INSTALLER
#define KELVARO_INSTALLER(...)
#undef KELVARO_REFUSAL

// The wrong command lines this program refuses.
enum class Refusal {
  NoExe,
  MissingExe,
  FolderAsExe,
  OtherFileAsExe,
  UnwritableScratch
};
struct RefusalCase {
  const char* name;
  Refusal refusal;
};
std::ostream& operator<<(std::ostream& stream, const RefusalCase& tested) {
  return stream << tested.name;
}
#define KELVARO_REFUSAL(name, refusal) {#name, Refusal::refusal},
constexpr RefusalCase RefusalCases[] = {
#include "cases.inc"
};
#undef KELVARO_REFUSAL
#define KELVARO_REFUSAL(...)

// The plain cases run again on a 64-bit Windows, each under a name of its
// own: only the 32-bit program runs there through WoW64.
#ifndef _WIN64
struct Wow64Row {
  const char* name;
  const char* plain;
};
#undef KELVARO_WOW64
#define KELVARO_WOW64(name, plain) {#name, #plain},
constexpr Wow64Row Wow64Rows[] = {
#include "cases.inc"
};

// The WoW64 rows' cases; a row whose plain case is gone has none, so that
// its test's filter matches no case.
std::vector<Case> Wow64Cases() {
  std::vector<Case> cases;
  for (const Wow64Row& row : Wow64Rows) {
    const auto addFrom = [&](const auto& table) {
      for (const Case& plain : table) {
        if (std::strcmp(plain.name, row.plain) != 0) continue;
        Case wow64 = plain;
        wow64.name = row.name;
        wow64.onWow64 = true;
        cases.push_back(wow64);
      }
    };
    addFrom(OutcomeCases);
    addFrom(FailureCases);
  }
  return cases;
}
#endif
#undef KELVARO_OUTCOME
#undef KELVARO_FAILURE
#undef KELVARO_RUSSIAN
#undef KELVARO_INSTALLER
#undef KELVARO_WOW64
#undef KELVARO_REFUSAL

constexpr wchar_t ConfigFolder[] = L"Application Data\\Microsoft\\FS9";

constexpr wchar_t DialogClass[] = L"#32770";
constexpr wchar_t SuccessText[] = L"Модуль Kelvaro.dll и настройки прописаны";
constexpr wchar_t MissingFileText[] =
    L"Модуль Kelvaro.dll и настройки не прописаны: файл не найден";
constexpr wchar_t NoGraphicsSectionText[] =
    L"Модуль Kelvaro.dll не прописан: в файле нет раздела [GRAPHICS]";

constexpr DWORD PollMilliseconds = 10;
// How long the program may take to show its dialog, to take the keyboard,
// and to end once closed or after a failure; only a program that hangs
// takes any of them.
constexpr DWORD DialogWaitMilliseconds = 30'000;
constexpr DWORD ForegroundWaitMilliseconds = 10'000;
constexpr DWORD EndWaitMilliseconds = 60'000;
// How long a dialog is left to itself before it is checked when another
// process may show a window beside it.
constexpr DWORD SettleMilliseconds = 1000;
// How long after the work file appears the holders of the configuration
// file let go: a scanner soon, within the program's wait for the replace,
// and an editor that keeps it open only after the program has given up.
constexpr DWORD BriefHoldMilliseconds = 800;
constexpr DWORD LongHoldMilliseconds = 15'000;
// The pause between the steps of a click.
constexpr DWORD ClickStepMilliseconds = 50;
// How long a window may take to be hidden or shown again with its owner.
constexpr DWORD OwnerWaitMilliseconds = 2000;
// The screen around the dialog that its picture keeps, in pixels.
constexpr int PictureBorder = 16;
// How far a centred window may be off the exact centre, in pixels, after
// integer halving on both sides.
constexpr int CentringTolerance = 2;

// What the command line gave.
struct Settings {
  std::wstring program;
  std::wstring installer;  // Empty when none is given.
  std::wstring scratch;    // This run's own folder, made in the one given.
  std::wstring pictures;   // Empty when no pictures are asked for.
};
Settings Given;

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

// A case's name, which is ASCII, as a wide string.
std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// The text as the console shows it: in the system's OEM code page.
std::string InOemCodePage(const std::wstring& text) {
  return Encoded(text, CP_OEMCP);
}

// Bytes shown as C string literals would write them, for a failure's message.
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

// A file's bytes, or a folder, for a failure's message: a program's bytes
// shown whole would bury the message.
constexpr std::size_t ShownBytesAtMost = 512;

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

// --- Files -------------------------------------------------------------------

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                nullptr) &&
      written == bytes.size();
  return CloseHandle(file) && whole;
}

std::optional<std::string> ReadBytes(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  bool read = true;
  while ((read = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) &&
         got > 0) {
    bytes.append(chunk, got);
  }
  CloseHandle(file);
  if (!read) return std::nullopt;
  return bytes;
}

bool MakeFolders(const std::wstring& path) {
  for (std::size_t slash = path.find(L'\\', 3); slash != std::wstring::npos;
       slash = path.find(L'\\', slash + 1)) {
    CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
  }
  return CreateDirectoryW(path.c_str(), nullptr) ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

// The entries below a folder, with each file's bytes, named by their paths
// in it in lower case: Windows names ignore case, and the program replaces
// Fs9.cfg under another spelling of the name.
using Snapshot = std::map<std::wstring, std::optional<std::string>>;

void AddEntries(const std::wstring& folder, const std::wstring& relative,
                Snapshot& entries) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entries[Lower(path)] = std::nullopt;
      AddEntries(folder + L"\\" + name, path, entries);
    } else {
      entries[Lower(path)] =
          ReadBytes(folder + L"\\" + name).value_or("<unreadable>");
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

Snapshot SnapshotOf(const std::wstring& folder) {
  Snapshot entries;
  AddEntries(folder, {}, entries);
  return entries;
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

// --- Configuration files -----------------------------------------------------

struct Contents {
  std::string input;
  std::string output;
};

Contents ContentsOf(Scenario scenario) {
  switch (scenario) {
    case Scenario::Worked:
      return {"[A]\r\nTrueAirspeed=1\r\nAutoCoord=1\r\n[GRAPHICS]\r\nx=1\r\n",
              "[A]\r\nTrueAirspeed=False\r\nAutoCoord=False\r\n"
              "[OldModules]\r\nKelvaro.dll=1\r\n[GRAPHICS]\r\nx=1\r\n"};
    case Scenario::Registered: {
      // Longer than several reads and writes, with bare line feeds, and the
      // module already registered, so nothing is inserted.
      Contents contents;
      for (int number = 10; number < 50; ++number) {
        const std::string line =
            "Setting" + std::to_string(number) + "=" + std::to_string(number);
        contents.input += line + "\n";
        contents.output += line + "\r\n";
      }
      contents.input +=
          "UnlimitedFuel=True\n[OldModules]\nKelvaro.dll=1\n"
          "[GRAPHICS]\nTextureMaxLoad=6\n";
      contents.output +=
          "UnlimitedFuel=False\r\n[OldModules]\r\nKelvaro.dll=1\r\n"
          "[GRAPHICS]\r\nTextureMaxLoad=6\r\n";
      return contents;
    }
    case Scenario::NoGraphics:
      // Sections, but no [GRAPHICS] line to register the module before.
      return {"[Main]\r\nAutoCoord=1\r\n[SOUND]\r\nSoundOn=1\r\n",
              "[Main]\r\nAutoCoord=False\r\n[SOUND]\r\nSoundOn=1\r\n"};
    default:
      return {};
  }
}

// --- Obstacles ---------------------------------------------------------------

// Another program's hold on the configuration file, taken by this program
// before the case's run: one that writes it, or one that reads it without
// letting it be deleted (a scanner or an editor), which lets go a while
// after the work file appears. It holds the file from a thread of its own,
// so that the release comes when it is due whatever the case waits for.
class FileHolder {
 public:
  FileHolder(const std::wstring& held, DWORD access,
             const std::wstring& awaited, DWORD delay)
      : awaited_(awaited), delay_(delay) {
    file_ = CreateFileW(held.c_str(), access, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (file_ != INVALID_HANDLE_VALUE && !awaited_.empty()) {
      thread_ = CreateThread(nullptr, 0, Hold, this, 0, nullptr);
    }
  }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  ~FileHolder() {
    SetEvent(stop_);
    if (thread_ != nullptr) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    Release();
    CloseHandle(stop_);
  }

  bool Holds() const { return file_ != INVALID_HANDLE_VALUE; }

 private:
  static DWORD WINAPI Hold(void* holder) {
    auto& self = *static_cast<FileHolder*>(holder);
    while (GetFileAttributesW(self.awaited_.c_str()) ==
           INVALID_FILE_ATTRIBUTES) {
      if (WaitForSingleObject(self.stop_, 1) == WAIT_OBJECT_0) return 0;
    }
    WaitForSingleObject(self.stop_, self.delay_);
    self.Release();
    return 0;
  }

  void Release() {
    const HANDLE file =
        InterlockedExchangePointer(&file_, INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }

  std::wstring awaited_;
  DWORD delay_;
  HANDLE file_;
  HANDLE stop_;
  HANDLE thread_ = nullptr;
};

// Sets the access list of a file or folder to allow everyone everything but
// what is denied. Windows enforces the list; Wine turns it into the
// Unix permission bits of the file, which the system enforces for any user
// but root, so that under Wine the case needs a session that runs it as
// another user (wine_test_session.sh does). The handle is one opened before
// the denial: under Wine a file no one may read opens for nothing at all,
// not even to change its access list back.
bool SetDenied(HANDLE file, DWORD denied) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0,
                                0, &everyone)) {
    return false;
  }
  alignas(DWORD) char aclBuffer[256];
  const auto acl = reinterpret_cast<PACL>(aclBuffer);
  SECURITY_DESCRIPTOR descriptor;
  bool set =
      InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) &&
      (!denied || AddAccessDeniedAce(acl, ACL_REVISION, denied, everyone)) &&
      AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, everyone) &&
      InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
      SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, &descriptor);
  FreeSid(everyone);
  return set;
}

bool OpensFor(const std::wstring& path, DWORD access) {
  const HANDLE file =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// --- The program's run -------------------------------------------------------

// Collects what is written to a pipe, from a thread of its own, until the
// writing end closes.
class PipeReader {
 public:
  // Makes the pipe; `writeEnd` is the end the program inherits.
  explicit PipeReader(HANDLE* writeEnd) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    if (CreatePipe(&read_, writeEnd, &inherited, 0)) {
      SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
      thread_ = CreateThread(nullptr, 0, Collect, this, 0, nullptr);
    }
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (thread_ != nullptr) CloseHandle(thread_);
    if (read_ != nullptr) CloseHandle(read_);
  }

  // What was written, once the writing end has closed.
  std::string Bytes() {
    if (thread_ != nullptr) WaitForSingleObject(thread_, INFINITE);
    return bytes_;
  }

 private:
  static DWORD WINAPI Collect(void* reader) {
    auto& self = *static_cast<PipeReader*>(reader);
    char chunk[512];
    DWORD got = 0;
    while (ReadFile(self.read_, chunk, sizeof chunk, &got, nullptr) &&
           got > 0) {
      self.bytes_.append(chunk, got);
    }
    return 0;
  }

  HANDLE read_ = nullptr;
  HANDLE thread_ = nullptr;
  std::string bytes_;
};

// This program's environment with TEMP and TMP set to the folder, as an
// environment block for CreateProcessW.
std::wstring EnvironmentWithTemp(const std::wstring& folder) {
  std::vector<std::wstring> variables;
  const LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    const std::wstring variable = entry;
    const std::wstring name = Lower(variable.substr(0, variable.find(L'=', 1)));
    if (name != L"temp" && name != L"tmp") variables.push_back(variable);
  }
  FreeEnvironmentStringsW(block);
  variables.push_back(L"TEMP=" + folder);
  variables.push_back(L"TMP=" + folder);
  // Windows keeps an environment sorted by name, without regard to case.
  std::sort(variables.begin(), variables.end(),
            [](const std::wstring& left, const std::wstring& right) {
              return _wcsicmp(left.c_str(), right.c_str()) < 0;
            });
  std::wstring environment;
  for (const std::wstring& variable : variables) {
    environment += variable;
    environment += L'\0';
  }
  return environment + L'\0';
}

// A program started with its standard output and error on pipes of their
// own, the environment given (this program's when empty) and the flags given
// besides CreateProcessW's for that environment.
class StartedProgram {
 public:
  StartedProgram(const std::wstring& program, const std::wstring& arguments,
                 std::wstring environment, DWORD creationFlags = 0)
      : output_(&outputEnd_), error_(&errorEnd_) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outputEnd_;
    startup.hStdError = errorEnd_;
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    started_ =
        CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                       TRUE, CREATE_UNICODE_ENVIRONMENT | creationFlags,
                       environment.empty() ? nullptr : environment.data(),
                       nullptr, &startup, &process_);
    startError_ = GetLastError();
    // Only the program holds the pipes' writing ends now, so that they close
    // when it ends.
    CloseHandle(outputEnd_);
    CloseHandle(errorEnd_);
    if (started_) CloseHandle(process_.hThread);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() {
    if (started_) CloseHandle(process_.hProcess);
  }

  bool Started() const { return started_; }
  DWORD StartError() const { return startError_; }
  DWORD Id() const { return process_.dwProcessId; }
  bool EndsWithin(DWORD milliseconds) const {
    return WaitForSingleObject(process_.hProcess, milliseconds) ==
           WAIT_OBJECT_0;
  }

  // Its exit code, once it has ended: one that still runs is ended first.
  DWORD ExitCode() {
    if (!EndsWithin(0)) TerminateProcess(process_.hProcess, 255);
    WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process_.hProcess, &exitCode);
    return exitCode;
  }
  std::string Output() { return output_.Bytes(); }
  std::string Error() { return error_.Bytes(); }

 private:
  HANDLE outputEnd_ = nullptr;
  HANDLE errorEnd_ = nullptr;
  PipeReader output_;
  PipeReader error_;
  PROCESS_INFORMATION process_ = {};
  bool started_ = false;
  DWORD startError_ = 0;
};

// The shown top-level windows of a process.
struct WindowSearch {
  DWORD processId;
  std::vector<HWND> windows;
};

BOOL CALLBACK AddIfShown(HWND window, LPARAM found) {
  auto& search = *reinterpret_cast<WindowSearch*>(found);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search.processId && IsWindowVisible(window)) {
    search.windows.push_back(window);
  }
  return TRUE;
}

std::vector<HWND> ShownWindowsOf(DWORD processId) {
  WindowSearch search{processId, {}};
  EnumWindows(AddIfShown, reinterpret_cast<LPARAM>(&search));
  return search.windows;
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// A shown top-level window whose title is the text, without regard to case;
// null when there is none.
struct TitleSearch {
  std::wstring title;
  HWND found;
};

BOOL CALLBACK StopIfTitled(HWND window, LPARAM searched) {
  auto& search = *reinterpret_cast<TitleSearch*>(searched);
  if (IsWindowVisible(window) &&
      lstrcmpiW(TextOf(window).c_str(), search.title.c_str()) == 0) {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

HWND ShownWindowTitled(const std::wstring& title) {
  TitleSearch search{title, nullptr};
  EnumWindows(StopIfTitled, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The id of a process with the file name given that the process `parent`
// started; 0 while there is none.
DWORD ChildProcessNamed(DWORD parent, const std::wstring& name) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
       more = Process32NextW(snapshot, &entry)) {
    // Some systems give the program's path, others its file name.
    const wchar_t* slash = std::wcsrchr(entry.szExeFile, L'\\');
    const wchar_t* file = slash == nullptr ? entry.szExeFile : slash + 1;
    if (entry.th32ParentProcessID == parent &&
        lstrcmpiW(file, name.c_str()) == 0) {
      found = entry.th32ProcessID;
    }
  }
  CloseHandle(snapshot);
  return found;
}

void EndProcess(DWORD id) {
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
  if (process == nullptr) return;
  TerminateProcess(process, 255);
  CloseHandle(process);
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// Whether this program runs under Wine, whose ntdll exports its version.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

// A check of what Windows does where Wine is known to do otherwise: on
// Windows it must hold, and under Wine it must not, as Wine's own tests
// mark a difference, so that a Wine that comes to do as Windows does is
// noticed and the difference struck off.
void ExpectAsWindowsDoes(bool holds, const std::string& what) {
  if (UnderWine()) {
    EXPECT_FALSE(holds) << what << ": Wine now does as Windows does, and the "
                        << "check no longer needs to expect otherwise";
  } else {
    EXPECT_TRUE(holds) << what;
  }
}

// Whether the condition comes to hold within the time, looked at in steps.
template <typename Condition>
bool BecomesTrueWithin(DWORD milliseconds, Condition condition) {
  const DWORD started = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - started >= milliseconds) return false;
    Sleep(PollMilliseconds);
  }
  return true;
}

// Whether this is a 32-bit program on a 64-bit Windows. Every 64-bit Windows
// has IsWow64Process; the 32-bit ones before XP SP2 lack it.
bool RunsOnWow64() {
  using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
  const auto isWow64Process =
      reinterpret_cast<IsWow64ProcessFunction>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  BOOL wow64 = FALSE;
  return isWow64Process != nullptr &&
         isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

std::string Describe(const RECT& rectangle) {
  char text[96];
  std::snprintf(text, sizeof text, "(%ld,%ld)-(%ld,%ld)", rectangle.left,
                rectangle.top, rectangle.right, rectangle.bottom);
  return text;
}

// --- User input --------------------------------------------------------------

// Keys and clicks go where a user's go: to the window with the keyboard, and
// to the point on the screen.
void PressKeys(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (const WORD key : keys) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    inputs.push_back(input);
  }
  for (auto key = keys.end(); key != keys.begin();) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = *--key;
    input.ki.dwFlags = KEYEVENTF_KEYUP;
    inputs.push_back(input);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void ClickAt(POINT point) {
  // Absolute positions run from 0 to 65535 across the primary screen.
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  INPUT inputs[3] = {};
  for (INPUT& input : inputs) input.type = INPUT_MOUSE;
  inputs[0].mi.dx = MulDiv(point.x, 65535, width - 1);
  inputs[0].mi.dy = MulDiv(point.y, 65535, height - 1);
  inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  // One at a time, as a hand moves, presses and lets go: under Wine a press
  // sent in one call with the move can miss the button.
  for (INPUT& input : inputs) {
    SendInput(1, &input, sizeof(INPUT));
    Sleep(ClickStepMilliseconds);
  }
}

// The middle of the close box on the screen, found by asking the dialog what
// lies under each point along its title bar; x is -1 when there is none.
POINT FindCloseBox(HWND dialog) {
  RECT window;
  GetWindowRect(dialog, &window);
  const int y = window.top + GetSystemMetrics(SM_CYFIXEDFRAME) +
                GetSystemMetrics(SM_CYCAPTION) / 2;
  int right = -1;
  for (int x = window.right - 1; x > window.left; --x) {
    DWORD_PTR hit = HTNOWHERE;
    SendMessageTimeoutW(dialog, WM_NCHITTEST, 0, MAKELPARAM(x, y),
                        SMTO_ABORTIFHUNG, 2000, &hit);
    if (hit == HTCLOSE && right < 0) right = x;
    if (hit != HTCLOSE && right >= 0) return {(x + 1 + right) / 2, y};
  }
  return {-1, y};
}

POINT MiddleOf(HWND window) {
  RECT box;
  GetWindowRect(window, &box);
  return {(box.left + box.right) / 2, (box.top + box.bottom) / 2};
}

// --- The dialog --------------------------------------------------------------

const wchar_t* TextFor(Dialog dialog) {
  switch (dialog) {
    case Dialog::Success:
      return SuccessText;
    case Dialog::Missing:
      return MissingFileText;
    case Dialog::NoGraphics:
      return NoGraphicsSectionText;
    default:
      return L"";
  }
}

// The height and width the text takes when wrapped at `width` pixels in the
// message font the system gives every program.
SIZE MeasureInMessageFont(const std::wstring& text, int width) {
  NONCLIENTMETRICSW metrics = {};
  // Built against the XP API, as the program is, the structure has the size
  // every Windows accepts.
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, metrics.cbSize, &metrics, 0);
  const HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
  const HDC context = GetDC(nullptr);
  const HGDIOBJ previous = SelectObject(context, font);
  RECT bounds = {0, 0, width, 0};
  DrawTextW(context, text.c_str(), -1, &bounds,
            DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  SelectObject(context, previous);
  ReleaseDC(nullptr, context);
  DeleteObject(font);
  return {bounds.right - bounds.left, bounds.bottom - bounds.top};
}

HANDLE IconOf(HWND dialog, WPARAM kind) {
  DWORD_PTR icon = 0;
  SendMessageTimeoutW(dialog, WM_GETICON, kind, 0, SMTO_ABORTIFHUNG, 2000,
                      &icon);
  return reinterpret_cast<HANDLE>(icon);
}

RECT RectangleInParent(HWND window, HWND parent) {
  RECT rectangle;
  GetWindowRect(window, &rectangle);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rectangle), 2);
  return rectangle;
}

// The dialog's one button, once the dialog is checked; null when it has not
// exactly one.
HWND CheckDialog(HWND dialog, const std::wstring& title,
                 const std::wstring& expectedText) {
  EXPECT_EQ(ClassOf(dialog), DialogClass);
  EXPECT_EQ(Utf8(TextOf(dialog)), Utf8(title)) << "the title";
  EXPECT_TRUE(IsWindowEnabled(dialog));

  const LONG style = GetWindowLongW(dialog, GWL_STYLE);
  const LONG extendedStyle = GetWindowLongW(dialog, GWL_EXSTYLE);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION) << "a title bar";
  EXPECT_NE(style & WS_SYSMENU, 0) << "a close box";
  EXPECT_TRUE((style & DS_MODALFRAME) != 0 ||
              (extendedStyle & WS_EX_DLGMODALFRAME) != 0)
      << "a dialog frame";
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "a fixed size";
  EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0)
      << "no minimise or maximise box";
  EXPECT_EQ(IconOf(dialog, ICON_SMALL), nullptr);
  EXPECT_EQ(IconOf(dialog, ICON_BIG), nullptr);
  EXPECT_EQ(IconOf(dialog, ICON_SMALL2), nullptr);
  EXPECT_EQ(GetClassLongPtrW(dialog, GCLP_HICON), 0u);
  EXPECT_EQ(GetClassLongPtrW(dialog, GCLP_HICONSM), 0u);

  std::vector<HWND> buttons;
  std::vector<HWND> texts;
  int controls = 0;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    ++controls;
    const std::wstring name = ClassOf(child);
    const LONG kind = GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK;
    if (lstrcmpiW(name.c_str(), L"Button") == 0) buttons.push_back(child);
    if (lstrcmpiW(name.c_str(), L"Static") == 0) {
      EXPECT_TRUE(kind != SS_ICON && kind != SS_BITMAP) << "an icon is shown";
      texts.push_back(child);
    }
  }
  EXPECT_EQ(controls, 2);
  EXPECT_EQ(texts.size(), 1u);
  EXPECT_EQ(buttons.size(), 1u);
  if (texts.size() != 1 || buttons.size() != 1) return nullptr;
  const HWND text = texts.front();
  const HWND button = buttons.front();

  EXPECT_EQ(Utf8(TextOf(text)), Utf8(expectedText)) << "the message";
  EXPECT_EQ(TextOf(button), L"OK");
  EXPECT_EQ(GetDlgCtrlID(button), IDOK);
  EXPECT_EQ(GetWindowLongW(button, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  GUITHREADINFO thread = {};
  thread.cbSize = sizeof thread;
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread);
  EXPECT_EQ(thread.hwndFocus, button) << "the button has the keyboard focus";
  EXPECT_EQ(GetForegroundWindow(), dialog) << "the dialog has the foreground";

  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  RECT window;
  GetWindowRect(dialog, &window);
  const int width = window.right - window.left;
  const int height = window.bottom - window.top;
  const std::string placement = Describe(window) + " on " +
                                std::to_string(screenWidth) + "x" +
                                std::to_string(screenHeight);
  EXPECT_TRUE(window.left >= 0 && window.top >= 0)
      << "within the screen: " << placement;
  EXPECT_LE(std::abs(2 * window.left + width - screenWidth),
            2 * CentringTolerance)
      << "centred across: " << placement;
  EXPECT_LE(std::abs(2 * window.top + height - screenHeight),
            2 * CentringTolerance)
      << "centred down: " << placement;

  RECT client;
  GetClientRect(dialog, &client);
  const RECT textBox = RectangleInParent(text, dialog);
  const RECT buttonBox = RectangleInParent(button, dialog);
  const std::string layout = "client " + Describe(client) + ", text " +
                             Describe(textBox) + ", button " +
                             Describe(buttonBox);
  const int textWidth = textBox.right - textBox.left;
  const int textHeight = textBox.bottom - textBox.top;
  EXPECT_LE(textWidth, screenWidth / 2) << layout;
  EXPECT_TRUE(textBox.left > 0 && textBox.left == textBox.top &&
              client.right - textBox.right >= textBox.left)
      << "the text at the top left, with margins: " << layout;
  const SIZE needed = MeasureInMessageFont(expectedText, textWidth);
  EXPECT_TRUE(needed.cx <= textWidth && needed.cy <= textHeight)
      << "the text fits its box in the message font: it needs " << needed.cx
      << "x" << needed.cy << "; " << layout;
  EXPECT_TRUE(buttonBox.top > textBox.bottom &&
              buttonBox.bottom < client.bottom)
      << "the button below the text, inside the dialog: " << layout;
  EXPECT_LE(std::abs(buttonBox.left + buttonBox.right - client.right), 1)
      << "the button centred: " << layout;
  return button;
}

// Writes the screen around the window, PictureBorder pixels on each side
// as far as the screen goes, to a 24-bit BMP file.
bool SavePicture(HWND window, const std::wstring& path) {
  RECT area;
  GetWindowRect(window, &area);
  InflateRect(&area, PictureBorder, PictureBorder);
  const RECT screen = {0, 0, GetSystemMetrics(SM_CXSCREEN),
                       GetSystemMetrics(SM_CYSCREEN)};
  IntersectRect(&area, &area, &screen);
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return false;

  BITMAPINFOHEADER header = {};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;  // Rows from the bottom up, as BMP files hold them.
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // Each row is padded to a multiple of four bytes.
  const DWORD rowBytes = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  header.biSizeImage = rowBytes * static_cast<DWORD>(height);

  const HDC screenContext = GetDC(nullptr);
  const HDC copyContext = CreateCompatibleDC(screenContext);
  void* pixels = nullptr;
  const HBITMAP bitmap =
      CreateDIBSection(copyContext, reinterpret_cast<BITMAPINFO*>(&header),
                       DIB_RGB_COLORS, &pixels, nullptr, 0);
  bool copied = false;
  if (bitmap != nullptr) {
    const HGDIOBJ before = SelectObject(copyContext, bitmap);
    copied = BitBlt(copyContext, 0, 0, width, height, screenContext, area.left,
                    area.top, SRCCOPY | CAPTUREBLT) != 0;
    GdiFlush();
    SelectObject(copyContext, before);
  }
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + header.biSizeImage;
  std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  if (copied)
    bytes.append(static_cast<const char*>(pixels), header.biSizeImage);
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(copyContext);
  ReleaseDC(nullptr, screenContext);
  return copied && WriteBytes(path, bytes);
}

void Close(HWND dialog, HWND button, Closing closing) {
  switch (closing) {
    case Closing::Enter:
      PressKeys({VK_RETURN});
      break;
    case Closing::Escape:
      PressKeys({VK_ESCAPE});
      break;
    case Closing::Space:
      PressKeys({VK_SPACE});
      break;
    case Closing::AltF4:
      PressKeys({VK_MENU, VK_F4});
      break;
    case Closing::Click:
      ClickAt(MiddleOf(button));
      break;
    case Closing::CloseBox: {
      const POINT closeBox = FindCloseBox(dialog);
      EXPECT_GE(closeBox.x, 0) << "a close box in the title bar";
      ClickAt(closeBox);
      break;
    }
    case Closing::ClickAfterOwnerMinimized: {
      // Windows hides an owned window while its owner is minimised, and
      // shows it again with the owner.
      const HWND owner = GetWindow(dialog, GW_OWNER);
      ASSERT_NE(owner, nullptr) << "the dialog has an owner";
      ShowWindow(owner, SW_MINIMIZE);
      ExpectAsWindowsDoes(
          BecomesTrueWithin(OwnerWaitMilliseconds,
                            [&] { return !IsWindowVisible(dialog); }),
          "the dialog is hidden while its owner is minimised");
      ShowWindow(owner, SW_RESTORE);
      EXPECT_TRUE(BecomesTrueWithin(OwnerWaitMilliseconds, [&] {
        return IsWindowVisible(dialog);
      })) << "the dialog is shown again with its owner";
      // The restored owner has the foreground; an owned window stays above
      // it, so the click reaches the button.
      ClickAt(MiddleOf(button));
      break;
    }
    case Closing::None:
      break;
  }
}

// --- The cases ---------------------------------------------------------------

class WindowsCase : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& tested = GetParam();
    // A skip passes in CTest: under Wine, where the session sets up what
    // the case needs, a case that would skip fails instead.
    if (tested.caller == Caller::Installer && Given.installer.empty()) {
      if (UnderWine()) FAIL() << "no installer given (--installer)";
      GTEST_SKIP() << "no installer to run the program: give the add-on "
                      "installer's path as --installer INSTALLER";
    }
    if (tested.onWow64 && !RunsOnWow64()) {
      if (UnderWine()) FAIL() << "the prefix is no 64-bit one";
      GTEST_SKIP() << "the case is for the 32-bit program on a 64-bit Windows";
    }
    if (tested.russian &&
        (GetACP() != RussianAnsiCodePage || GetOEMCP() != RussianOemCodePage)) {
      if (UnderWine()) FAIL() << "the session's code pages are not Russian";
      GTEST_SKIP() << "the case is for a Russian Windows (code pages "
                   << RussianAnsiCodePage << " and " << RussianOemCodePage
                   << "), not this one's " << GetACP() << " and " << GetOEMCP();
    }
    folder_ = Given.scratch + L"\\" + Wide(tested.name);
    const std::wstring profile = tested.profile;
    config_ = folder_ + (profile.empty() ? L"" : L"\\" + profile) + L"\\" +
              ConfigFolder;
    ASSERT_TRUE(MakeFolders(folder_)) << "cannot make " << Utf8(folder_);
    if (tested.temp != nullptr) {
      temp_ = folder_ + L"\\" + tested.temp;
      ASSERT_TRUE(MakeFolders(temp_)) << "cannot make " << Utf8(temp_);
    }
    program_ = Given.program;
    if (tested.caller == Caller::Installer) {
      program_ = folder_ + L"\\" + InstallFolder + L"\\" + InstalledName;
    } else if (tested.programCopy != nullptr) {
      program_ = folder_ + L"\\" + tested.programCopy;
      ASSERT_TRUE(MakeFolders(program_.substr(0, program_.rfind(L'\\'))));
      ASSERT_TRUE(CopyFileW(Given.program.c_str(), program_.c_str(), TRUE))
          << "cannot copy the program to " << Utf8(program_);
    }
    programName_ = program_.substr(program_.rfind(L'\\') + 1);
  }

  void TearDown() override {
    // A case skipped or refused before it had a folder leaves none.
    if (folder_.empty()) return;
    Restore();
    if (HasFailure()) {
      std::printf("The case's files are left in %s\n", Utf8(folder_).c_str());
    } else {
      RemoveTree(folder_);
    }
  }

  // Lays out the profile the case's program finds.
  void Prepare() {
    const Case& tested = GetParam();
    switch (tested.scenario) {
      case Scenario::Worked:
      case Scenario::Registered:
      case Scenario::NoGraphics:
        ASSERT_TRUE(MakeFolders(config_));
        ASSERT_TRUE(WriteBytes(config_ + L"\\Fs9.cfg",
                               ContentsOf(tested.scenario).input));
        break;
      case Scenario::NoFolder:
        break;
      case Scenario::EmptyFolder:
        ASSERT_TRUE(MakeFolders(config_));
        break;
      case Scenario::FolderNamedConfig:
        ASSERT_TRUE(MakeFolders(config_ + L"\\Fs9.cfg"));
        break;
    }
    if (tested.obstacle == Obstacle::ReadOnlyWork) {
      ASSERT_TRUE(
          WriteBytes(config_ + L"\\Fs9TMP.cfg", "left by an earlier run\r\n"));
    }
  }

  // What the files are to be after the run.
  Snapshot Expected() {
    Snapshot expected = SnapshotOf(folder_);
    const std::string output = ContentsOf(GetParam().scenario).output;
    const std::wstring config = Lower(config_.substr(folder_.size() + 1));
    switch (GetParam().files) {
      case Files::Unchanged:
        break;
      case Files::Replaced:
        expected[config + L"\\fs9.cfg"] = output;
        break;
      case Files::WorkFile:
        expected[config + L"\\fs9tmp.cfg"] = output;
        break;
    }
    if (GetParam().caller == Caller::Installer) {
      const std::wstring installed = Lower(InstallFolder);
      expected[installed] = std::nullopt;
      expected[installed + L"\\" + Lower(InstalledName)] =
          ReadBytes(Given.program).value_or("<unreadable>");
    }
    return expected;
  }

  // Puts the files that the case's program may not touch out of its reach;
  // each is given back by Restore.
  void Obstruct() {
    switch (GetParam().obstacle) {
      case Obstacle::ReadOnlyWork:
        MakeReadOnly(config_ + L"\\Fs9TMP.cfg");
        break;
      case Obstacle::ReadOnlyConfig:
        MakeReadOnly(config_ + L"\\Fs9.cfg");
        break;
      case Obstacle::UnreadableConfig: {
        const std::wstring file = config_ + L"\\Fs9.cfg";
        // Shared in every way, so that only the access list stands in the
        // program's way.
        unreadable_ =
            CreateFileW(file.c_str(), GENERIC_READ | WRITE_DAC,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(unreadable_, INVALID_HANDLE_VALUE)
            << "cannot open " << Utf8(file) << ": error " << GetLastError();
        ASSERT_TRUE(SetDenied(unreadable_, FILE_READ_DATA))
            << "cannot deny reading: error " << GetLastError();
        ASSERT_FALSE(OpensFor(file, GENERIC_READ))
            << "the file can still be read: a system that enforces security "
               "descriptors, or under Wine one that does not run this "
               "program as root, is needed";
        break;
      }
      default:
        break;
    }
  }

  void MakeReadOnly(const std::wstring& file) {
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    readOnly_ = file;
    ASSERT_FALSE(OpensFor(file, GENERIC_WRITE))
        << "the read-only file can still be written: under Wine a session "
           "that does not run this program as root is needed";
  }

  void Restore() {
    if (unreadable_ != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(SetDenied(unreadable_, 0))
          << "cannot allow reading again: error " << GetLastError();
      CloseHandle(unreadable_);
      unreadable_ = INVALID_HANDLE_VALUE;
    }
    if (!readOnly_.empty()) {
      EXPECT_TRUE(SetFileAttributesW(readOnly_.c_str(), FILE_ATTRIBUTE_NORMAL));
      readOnly_.clear();
    }
  }

  // Waits for the console window that Windows gives a console program a
  // windowed one starts, titled with the program's path, and checks it.
  void ExpectConsoleWindowBeside(DWORD shownAt) {
    HWND console = nullptr;
    while ((console = ShownWindowTitled(program_)) == nullptr &&
           GetTickCount() - shownAt < DialogWaitMilliseconds) {
      Sleep(PollMilliseconds);
    }
    ASSERT_NE(console, nullptr) << "no console window titled " << Utf8(program_)
                                << " beside the dialog";
    EXPECT_EQ(Utf8(ClassOf(console)),
              UnderWine() ? "WineConsoleClass" : "ConsoleWindowClass");
  }

  std::optional<FileHolder> holder_;
  std::wstring folder_;
  std::wstring config_;
  std::wstring temp_;  // Empty for this program's own temporary folder.
  std::wstring program_;
  std::wstring programName_;  // Its file name, which the report names.
  std::wstring readOnly_;
  HANDLE unreadable_ = INVALID_HANDLE_VALUE;
};

// Whether the standard error is the failure report for the message, byte for
// byte as the console shows it: in the OEM code page, naming the program's
// file, with any eight upper-case hexadecimal digits as the address the
// failure was raised at.
testing::AssertionResult IsFailureReport(const std::string& actual,
                                         const std::wstring& programName,
                                         const std::wstring& message) {
  const std::string before = InOemCodePage(L"Exception EInOutError in module " +
                                           programName + L" at ");
  const std::string after = InOemCodePage(L".\r\n" + message + L".\r\n\r\n");
  const std::string expected = before + "XXXXXXXX" + after;
  bool matches = actual.size() == expected.size() &&
                 actual.compare(0, before.size(), before) == 0 &&
                 actual.compare(before.size() + 8, after.size(), after) == 0;
  for (std::size_t digit = 0; matches && digit < 8; ++digit) {
    const char shown = actual[before.size() + digit];
    matches = (shown >= '0' && shown <= '9') || (shown >= 'A' && shown <= 'F');
  }
  if (matches) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "standard error is " << Escaped(actual) << ", not "
         << Escaped(expected) << " with any address as XXXXXXXX";
}

TEST_P(WindowsCase, Runs) {
  const Case& tested = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const Snapshot expected = Expected();
  const std::wstring held = config_ + L"\\Fs9.cfg";
  const std::wstring workFile = config_ + L"\\Fs9TMP.cfg";
  switch (tested.obstacle) {
    case Obstacle::HeldOpen:
      holder_.emplace(held, GENERIC_WRITE, std::wstring(), 0);
      break;
    case Obstacle::BrieflyHeld:
      holder_.emplace(held, GENERIC_READ, workFile, BriefHoldMilliseconds);
      break;
    case Obstacle::LongHeld:
      holder_.emplace(held, GENERIC_READ, workFile, LongHoldMilliseconds);
      break;
    default:
      break;
  }
  if (holder_) {
    ASSERT_TRUE(holder_->Holds()) << "cannot hold " << Utf8(held);
  }
  ASSERT_NO_FATAL_FAILURE(Obstruct());

  // An installer is started as the shell starts it, without the console of
  // this program, which its console programs would otherwise share. Its /D=
  // takes the rest of its command line, unquoted, as the folder to install
  // in.
  const bool byInstaller = tested.caller == Caller::Installer;
  const std::wstring started = byInstaller ? Given.installer : program_;
  StartedProgram program(
      started,
      byInstaller ? L"/S /D=" + folder_ + L"\\" + InstallFolder
                  : std::wstring(),
      temp_.empty() ? std::wstring() : EnvironmentWithTemp(temp_),
      byInstaller ? DETACHED_PROCESS : 0);
  ASSERT_TRUE(program.Started())
      << "cannot start " << Utf8(started) << ": error " << program.StartError();
  // The windows shown by the program, and by the installer that started it.
  DWORD programId = byInstaller ? 0 : program.Id();
  const auto shownWindows = [&] {
    if (byInstaller && programId == 0) {
      programId = ChildProcessNamed(program.Id(), InstalledName);
    }
    std::vector<HWND> shown = ShownWindowsOf(program.Id());
    if (byInstaller && programId != 0) {
      const std::vector<HWND> installed = ShownWindowsOf(programId);
      shown.insert(shown.end(), installed.begin(), installed.end());
    }
    return shown;
  };

  // The dialog, or in a failure any window the program shows, is closed as
  // asked or with Enter; no second window may follow.
  std::wstring title = programName_.substr(0, programName_.find(L'.'));
  const DWORD startedAt = GetTickCount();
  HWND dialog = nullptr;
  bool ended = false;
  while (dialog == nullptr && !ended &&
         GetTickCount() - startedAt < DialogWaitMilliseconds) {
    const std::vector<HWND> shown = shownWindows();
    if (!shown.empty()) {
      EXPECT_EQ(shown.size(), 1u) << "windows shown at once";
      dialog = shown.front();
    } else {
      ended = program.EndsWithin(PollMilliseconds);
    }
  }
  if (tested.dialog == Dialog::None) {
    EXPECT_EQ(dialog, nullptr)
        << "a window titled " << Utf8(TextOf(dialog)) << " appeared";
    if (dialog != nullptr) PressKeys({VK_RETURN});
  } else if (dialog == nullptr) {
    ADD_FAILURE() << (ended ? "the program ended without a dialog"
                            : "no dialog appeared");
  } else {
    const DWORD shownAt = GetTickCount();
    if (byInstaller) ExpectConsoleWindowBeside(shownAt);
    while (GetForegroundWindow() != dialog &&
           GetTickCount() - shownAt < ForegroundWaitMilliseconds) {
      Sleep(PollMilliseconds);
    }
    // A window that another process shows just after the dialog, such as
    // the console's, would take the keyboard from it within this time.
    if (byInstaller) Sleep(SettleMilliseconds);
    // The window's name starts with the file name's first character as it
    // is, and goes on in lower case.
    title = title.substr(0, 1) + Lower(title.substr(1));
    const HWND button = CheckDialog(dialog, title, TextFor(tested.dialog));
    if (!Given.pictures.empty()) {
      // A dialog just shown may not have finished its first paint.
      Sleep(SettleMilliseconds);
      const std::wstring picture =
          Given.pictures + L"\\" + Wide(tested.name) + L".bmp";
      EXPECT_TRUE(SavePicture(dialog, picture))
          << "cannot write the picture " << Utf8(picture);
    }
    EXPECT_FALSE(program.EndsWithin(0))
        << "the program did not wait for its dialog";
    Close(dialog, button, tested.closing);
  }
  const DWORD closedAt = GetTickCount();
  while (!program.EndsWithin(PollMilliseconds) &&
         GetTickCount() - closedAt < EndWaitMilliseconds) {
    for (const HWND other : shownWindows()) {
      if (other == dialog) continue;
      ADD_FAILURE() << "a second window appeared: " << Utf8(TextOf(other));
      dialog = other;
      PressKeys({VK_RETURN});
    }
  }
  const bool endedInTime = program.EndsWithin(0);
  // The installer's program, still running, would keep open the ends of
  // this program's pipes that it inherited through the installer.
  if (!endedInTime && byInstaller && programId != 0) EndProcess(programId);
  const DWORD exitCode = program.ExitCode();
  holder_.reset();
  Restore();

  EXPECT_TRUE(endedInTime) << "the program still ran "
                           << EndWaitMilliseconds / 1000 << " s later";
  EXPECT_EQ(exitCode, static_cast<DWORD>(tested.exitCode));
  EXPECT_EQ(program.Output(), "") << "nothing on standard output";
  if (tested.report == nullptr) {
    EXPECT_EQ(Escaped(program.Error()), Escaped(""))
        << "nothing on standard error";
  } else {
    EXPECT_TRUE(IsFailureReport(program.Error(), programName_, tested.report));
  }
  const Snapshot actual = SnapshotOf(folder_);
  for (const auto& [path, bytes] : expected) {
    const auto left = actual.find(path);
    if (left == actual.end()) {
      ADD_FAILURE() << Utf8(path) << " is gone";
    } else if (left->second != bytes) {
      ADD_FAILURE() << Utf8(path) << " holds " << Shown(left->second)
                    << ", not " << Shown(bytes);
    }
  }
  for (const auto& [path, bytes] : actual) {
    if (expected.count(path) == 0) {
      ADD_FAILURE() << Utf8(path) << " was made";
    }
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WindowsCase, testing::ValuesIn(OutcomeCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Failures, WindowsCase, testing::ValuesIn(FailureCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Russian, WindowsCase, testing::ValuesIn(RussianCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Installer, WindowsCase,
                         testing::ValuesIn(InstallerCases), CaseName);
#ifndef _WIN64
INSTANTIATE_TEST_SUITE_P(Wow64, WindowsCase, testing::ValuesIn(Wow64Cases()),
                         CaseName);
#endif

// This program, started with a wrong command line, says so in one line and
// exits with 2, whatever else it is given. Were it to take the command line,
// it would run no case, which the filter given excludes, and exit with 1.
class CommandLine : public testing::TestWithParam<RefusalCase> {};

TEST_P(CommandLine, IsRefused) {
  const std::wstring folder = Given.scratch + L"\\" + Wide(GetParam().name);
  ASSERT_TRUE(MakeFolders(folder));
  std::wstring arguments = L"--gtest_filter=-* ";
  HANDLE locked = INVALID_HANDLE_VALUE;
  switch (GetParam().refusal) {
    case Refusal::NoExe:
      arguments += L"--scratch \"" + folder + L"\"";
      break;
    case Refusal::MissingExe:
      arguments += L"--exe \"" + folder + L"\\Kelvaro.exe\"";
      break;
    case Refusal::FolderAsExe:
      arguments += L"--exe \"" + folder + L"\"";
      break;
    case Refusal::OtherFileAsExe:
      ASSERT_TRUE(WriteBytes(folder + L"\\Fs9.exe", "[GRAPHICS]\r\n"));
      arguments += L"--exe \"" + folder + L"\\Fs9.exe\"";
      break;
    case Refusal::UnwritableScratch:
      locked = CreateFileW(
          folder.c_str(), READ_CONTROL | WRITE_DAC,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(locked, INVALID_HANDLE_VALUE);
      ASSERT_TRUE(SetDenied(locked, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY));
      arguments +=
          L"--exe \"" + Given.program + L"\" --scratch \"" + folder + L"\"";
      break;
  }
  const bool lockedOut =
      locked == INVALID_HANDLE_VALUE ||
      !CreateDirectoryW((folder + L"\\probe").c_str(), nullptr);
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  StartedProgram program(std::wstring(self, length), arguments, {});
  const bool ended =
      program.Started() && program.EndsWithin(EndWaitMilliseconds);
  const DWORD exitCode = program.ExitCode();
  if (locked != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(SetDenied(locked, 0));
    CloseHandle(locked);
  }
  ASSERT_TRUE(lockedOut) << "the folder can still be written: under Wine a "
                            "session that does not run this program as root "
                            "is needed";
  ASSERT_TRUE(ended) << "error " << program.StartError();
  EXPECT_EQ(exitCode, 2u);
  EXPECT_EQ(program.Output(), "");
  const std::string error = program.Error();
  EXPECT_EQ(error.rfind("kelvaro_windows_tests: ", 0), 0u) << Escaped(error);
  EXPECT_EQ(error.find('\n'), error.size() - 1) << Escaped(error);
  RemoveTree(folder);
}

std::string RefusalName(const testing::TestParamInfo<RefusalCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Refusals, CommandLine, testing::ValuesIn(RefusalCases),
                         RefusalName);

// --- The platform's own calls
// --------------------------------------------------

// The one platform call no case of the program reaches under Wine, which
// lets a program create a file over a hidden one: the rewrite asks for a
// work file to be made plain only when Windows has refused to create it.
// It makes a hidden or system file plain, and leaves a read-only file, a
// folder, a plain file and a missing one as they are.
enum class Entry { File, Folder, Missing };
struct AttributeCase {
  const char* name;
  Entry entry;
  DWORD before;  // Set before the call; 0 for none.
  bool cleared;  // What the call is to return.
  DWORD after;   // The examined attributes after it.
};
std::ostream& operator<<(std::ostream& stream, const AttributeCase& tested) {
  return stream << tested.name;
}

// The attributes the cases set and look at. Others, such as the archive
// attribute Wine gives every file, do not matter here.
constexpr DWORD ExaminedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_DIRECTORY;

constexpr AttributeCase AttributeCases[] = {
    {"hidden", Entry::File, FILE_ATTRIBUTE_HIDDEN, true, 0},
    {"system", Entry::File, FILE_ATTRIBUTE_SYSTEM, true, 0},
    {"hidden_system", Entry::File,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true, 0},
    {"hidden_read_only", Entry::File,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, false,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
    {"plain", Entry::File, 0, false, 0},
    {"hidden_folder", Entry::Folder, FILE_ATTRIBUTE_HIDDEN, false,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY},
    {"missing", Entry::Missing, 0, false, 0},
};

DWORD Examined(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES
             ? 0
             : attributes & ExaminedAttributes;
}

class ClearHiddenAndSystem : public testing::TestWithParam<AttributeCase> {};

TEST_P(ClearHiddenAndSystem, KeepsItsContract) {
  const AttributeCase& tested = GetParam();
  const std::wstring folder =
      Given.scratch + L"\\clear_attributes_" + Wide(tested.name);
  ASSERT_TRUE(MakeFolders(folder));
  const std::wstring path = folder + L"\\entry";
  if (tested.entry == Entry::Folder) {
    ASSERT_TRUE(MakeFolders(path));
  } else if (tested.entry == Entry::File) {
    ASSERT_TRUE(WriteBytes(path, {}));
  }
  if (tested.entry != Entry::Missing) {
    // The other attributes go first: Wine keeps them in the file's extended
    // attributes, which it may no longer write once the file is read-only.
    const DWORD others =
        tested.before & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesW(
        path.c_str(), others != 0 ? others : FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), tested.before != 0
                                                     ? tested.before
                                                     : FILE_ATTRIBUTE_NORMAL));
  }
  ASSERT_EQ(Examined(path),
            tested.before |
                (tested.entry == Entry::Folder ? FILE_ATTRIBUTE_DIRECTORY : 0))
      << "the entry could not be set up";

  // The platform takes paths in the system's ANSI code page.
  EXPECT_EQ(SystemPlatform().ClearHiddenAndSystem(Encoded(path, CP_ACP)),
            tested.cleared);
  EXPECT_EQ(Examined(path), tested.after);
  RemoveTree(folder);
}

std::string AttributeCaseName(
    const testing::TestParamInfo<AttributeCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(PlatformCalls, ClearHiddenAndSystem,
                         testing::ValuesIn(AttributeCases), AttributeCaseName);

// --- The command line --------------------------------------------------------

int Refuse(const std::wstring& reason) {
  std::fprintf(stderr, "kelvaro_windows_tests: %s\n", Utf8(reason).c_str());
  return 2;
}

// Whether the file is a Windows program: an MZ header whose PE header
// names an executable image.
bool IsWindowsProgram(const std::wstring& path) {
  const std::optional<std::string> bytes = ReadBytes(path);
  if (!bytes || bytes->size() < 0x40 || bytes->compare(0, 2, "MZ") != 0) {
    return false;
  }
  const auto header = static_cast<std::size_t>(
      *reinterpret_cast<const LONG*>(bytes->data() + 0x3C));
  if (header + 24 > bytes->size() ||
      bytes->compare(header, 4, "PE\0\0", 4) != 0) {
    return false;
  }
  WORD characteristics;
  std::memcpy(&characteristics, bytes->data() + header + 22,
              sizeof characteristics);
  return (characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) != 0 &&
         (characteristics & IMAGE_FILE_DLL) == 0;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  return length == 0 || length >= MAX_PATH ? path : std::wstring(full, length);
}

// The version the system reports to every program: GetVersionEx reports none
// above Windows 8 to a program not declared as made for a newer one.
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

// Checks what the session promised of the system; an empty string when all
// holds, else what does not.
std::wstring CheckSession(
    const std::map<std::wstring, std::wstring>& expected) {
  std::map<std::wstring, std::wstring> actual = {
      {L"--expect-windows", WindowsVersion()},
      {L"--expect-code-pages",
       std::to_wstring(GetACP()) + L"," + std::to_wstring(GetOEMCP())},
      {L"--expect-screen", std::to_wstring(GetSystemMetrics(SM_CXSCREEN)) +
                               L"x" +
                               std::to_wstring(GetSystemMetrics(SM_CYSCREEN))},
  };
  for (const auto& [option, value] : expected) {
    if (actual[option] != value) {
      return L"the system reports " + actual[option] + L" where the session (" +
             option + L") set " + value;
    }
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::wstring scratch;
  std::map<std::wstring, std::wstring> expected;
  for (int next = 1; next < argc; next += 2) {
    const std::wstring option = argv[next];
    if (next + 1 >= argc) return Refuse(option + L" needs a value");
    const std::wstring value = argv[next + 1];
    if (option == L"--exe") {
      Given.program = FullPath(value);
    } else if (option == L"--installer") {
      Given.installer = FullPath(value);
    } else if (option == L"--scratch") {
      scratch = value;
    } else if (option == L"--pictures") {
      Given.pictures = FullPath(value);
    } else if (option == L"--expect-windows" ||
               option == L"--expect-code-pages" ||
               option == L"--expect-screen") {
      expected[option] = value;
    } else {
      return Refuse(L"unknown option " + option);
    }
  }
  // Listing the cases needs no program to test.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (Given.program.empty()) {
    return Refuse(L"no program to test: give its path as --exe PROGRAM");
  }
  const DWORD attributes = GetFileAttributesW(Given.program.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Refuse(Given.program + L" (--exe) does not exist");
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Refuse(Given.program + L" (--exe) is a folder, not a program");
  }
  if (!IsWindowsProgram(Given.program)) {
    return Refuse(Given.program + L" (--exe) is not a Windows program");
  }
  const std::wstring unmet = CheckSession(expected);
  if (!unmet.empty()) return Refuse(unmet);

  if (scratch.empty()) {
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    scratch = std::wstring(temp, length > 0 && length < MAX_PATH ? length : 0);
  }
  scratch = FullPath(scratch);
  while (!scratch.empty() && scratch.back() == L'\\') scratch.pop_back();
  Given.scratch = scratch + L"\\kelvaro-tests-" +
                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(GetTickCount());
  if (!CreateDirectoryW(Given.scratch.c_str(), nullptr)) {
    return Refuse(L"cannot make a folder in " + scratch +
                  L" (--scratch): error " + std::to_wstring(GetLastError()));
  }
  const int status = RUN_ALL_TESTS();
  // A failed case leaves its folder, and so the run's, for a look.
  RemoveDirectoryW(Given.scratch.c_str());
  // A filter that names no case, such as a test's after a case's renaming,
  // must not pass for one that ran.
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "kelvaro_windows_tests: no case matches the filter\n");
    return 1;
  }
  return status;
}
