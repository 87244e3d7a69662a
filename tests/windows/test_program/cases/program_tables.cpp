// The program's cases, one table of rows for each kind (../tables), each
// row made into the case it describes.
#include <cstddef>

#include "cases/program_case.h"

namespace {

// The plain cases' profile: the temporary folder 14 characters below the
// case's folder, so that the folder the program derives from it is the
// case's own.
constexpr wchar_t PlainTemp[] = L"LocalSet\\Temp";

// Where a Russian user has the program: downloaded under its Russian name.
constexpr wchar_t RussianDownload[] = L"Загрузки\\Кельваро.exe";

struct OutcomeRow {
  const char* name;
  Scenario scenario;
  Obstacle obstacle;
  Dialog dialog;
  Closing closing;
  Files files;
};
constexpr OutcomeRow OutcomeRows[] = {
#include "tables/outcomes.inc"
};

struct FailureRow {
  const char* name;
  Obstacle obstacle;
  const wchar_t* message;
  Files files;
};
constexpr FailureRow FailureRows[] = {
#include "tables/failures.inc"
};

struct RussianRow {
  const char* name;
  const wchar_t* temp;
  const wchar_t* profile;
  Scenario scenario;
  Obstacle obstacle;
  Dialog dialog;
  Closing closing;
  const wchar_t* message;
  Files files;
};
constexpr RussianRow RussianRows[] = {
#include "tables/russian.inc"
};

// The installer's rows are the outcomes' fields.
constexpr OutcomeRow InstallerRows[] = {
#include "tables/installer.inc"
};

struct Wow64Row {
  const char* name;
  const char* plain;
};
constexpr Wow64Row Wow64Rows[] = {
#include "tables/wow64.inc"
};

constexpr int ExitCodeAfter(const wchar_t* report) {
  return report == nullptr ? 0 : 1;
}

Case FromOutcome(const OutcomeRow& row) {
  return {row.name,   PlainTemp,   L"", nullptr, row.scenario, row.obstacle,
          row.dialog, row.closing, 0,   nullptr, row.files};
}

Case FromFailure(const FailureRow& row) {
  return {row.name,     PlainTemp,        L"",
          nullptr,      Scenario::Worked, row.obstacle,
          Dialog::None, Closing::None,    ExitCodeAfter(row.message),
          row.message,  row.files};
}

Case FromRussian(const RussianRow& row) {
  return {row.name,        row.temp,     row.profile,
          RussianDownload, row.scenario, row.obstacle,
          row.dialog,      row.closing,  ExitCodeAfter(row.message),
          row.message,     row.files,    Caller::User,
          false,           true};
}

// The installer ends with the program's exit code, and its report goes to
// the console window the program is given.
Case FromInstaller(const OutcomeRow& row) {
  return {row.name,   PlainTemp,    L"",
          nullptr,    row.scenario, row.obstacle,
          row.dialog, row.closing,  row.dialog == Dialog::None ? 1 : 0,
          nullptr,    row.files,    Caller::Installer};
}

template <typename Row, std::size_t Count>
std::vector<Case> CasesOf(const Row (&rows)[Count],
                          Case (*fromRow)(const Row&)) {
  std::vector<Case> cases;
  for (const Row& row : rows) cases.push_back(fromRow(row));
  return cases;
}

constexpr bool SameName(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) {
    ++left;
    ++right;
  }
  return *left == *right;
}

template <typename Row, std::size_t Count>
constexpr bool HoldsCase(const Row (&rows)[Count], const char* name) {
  for (const Row& row : rows) {
    if (SameName(row.name, name)) return true;
  }
  return false;
}

// Whether every WoW64 row names an outcome or a failure.
constexpr bool EveryWow64RowHasItsCase() {
  for (const Wow64Row& row : Wow64Rows) {
    if (!HoldsCase(OutcomeRows, row.plain) &&
        !HoldsCase(FailureRows, row.plain)) {
      return false;
    }
  }
  return true;
}
static_assert(
    EveryWow64RowHasItsCase(),
    "a row of wow64.inc names no row of outcomes.inc or failures.inc");

}  // namespace

std::vector<Case> OutcomeCases() { return CasesOf(OutcomeRows, FromOutcome); }

std::vector<Case> FailureCases() { return CasesOf(FailureRows, FromFailure); }

std::vector<Case> RussianCases() { return CasesOf(RussianRows, FromRussian); }

std::vector<Case> InstallerCases() {
  return CasesOf(InstallerRows, FromInstaller);
}

std::vector<Case> Wow64Cases() {
  std::vector<Case> plainCases = OutcomeCases();
  const std::vector<Case> failures = FailureCases();
  plainCases.insert(plainCases.end(), failures.begin(), failures.end());
  std::vector<Case> cases;
  for (const Wow64Row& row : Wow64Rows) {
    for (const Case& plain : plainCases) {
      if (!SameName(plain.name, row.plain)) continue;
      Case wow64 = plain;
      wow64.name = row.name;
      wow64.onWow64 = true;
      cases.push_back(wow64);
    }
  }
  return cases;
}
