// A case of the program under test, as the tables in ../tables give it
// (program_tables.cpp): what the case lays out, which dialog the program is
// to show and how a user closes it, what the program is to report and which
// files it is to leave.
#ifndef KELVARO_TESTS_WINDOWS_CASES_PROGRAM_CASE_H_
#define KELVARO_TESTS_WINDOWS_CASES_PROGRAM_CASE_H_

#include <ostream>
#include <vector>

// The configuration the case lays out.
enum class Scenario {
  Worked,
  Registered,
  NoGraphics,
  NoFolder,
  EmptyFolder,
  FolderNamedConfig
};
// What stands in the program's way.
enum class Obstacle {
  None,
  BrieflyHeld,
  HeldOpen,
  LongHeld,
  ReadOnlyWork,
  ReadOnlyConfig,
  UnreadableConfig
};
// The dialog the program shows: none after a failure.
enum class Dialog { None, Success, Missing, NoGraphics };
// How the user closes it.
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
// The files the program leaves: as they were, the configuration replaced
// by its rewrite, or the rewrite left as the work file beside it.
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

inline std::ostream& operator<<(std::ostream& stream, const Case& tested) {
  return stream << tested.name;
}

// The installer puts the program in the case's folder of the simulator's
// add-on modules, under the name it ships it as.
constexpr wchar_t InstallFolder[] = L"Modules";
constexpr wchar_t InstalledName[] = L"Kelvaro.exe";

// The cases of each table, one kind each.
std::vector<Case> OutcomeCases();
std::vector<Case> FailureCases();
std::vector<Case> RussianCases();
std::vector<Case> InstallerCases();
std::vector<Case> Wow64Cases();

#endif  // KELVARO_TESTS_WINDOWS_CASES_PROGRAM_CASE_H_
