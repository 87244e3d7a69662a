// The test program's command line: what it takes, the wrong ones it refuses
// (the cases of CommandLine.IsRefused), and wmain, which runs the cases.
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

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "harness/files.h"
#include "harness/platform_differences.h"
#include "harness/process.h"
#include "harness/settings.h"
#include "harness/text.h"

Settings Given;

namespace {

// How long this program may take to refuse a command line.
constexpr DWORD RefusalWaitMilliseconds = 60'000;

// The wrong command lines this program refuses.
enum class Refusal {
  NoExe,
  MissingExe,
  FolderAsExe,
  OtherFileAsExe,
  UnwritableScratch
};
struct RefusalRow {
  const char* name;
  Refusal refusal;
};
std::ostream& operator<<(std::ostream& stream, const RefusalRow& tested) {
  return stream << tested.name;
}
constexpr RefusalRow RefusalRows[] = {
#include "tables/refusals.inc"
};

// This program, started with a wrong command line, says so in one line and
// exits with 2, whatever else it is given. Were it to take the command line,
// it would run no case, which the filter given excludes, and exit with 1.
class CommandLine : public testing::TestWithParam<RefusalRow> {
 protected:
  // The wrong command line, with what it names laid out in the case's
  // folder.
  void MakeTheCommandLine() {
    arguments_ = L"--gtest_filter=-* ";
    switch (GetParam().refusal) {
      case Refusal::NoExe:
        arguments_ += L"--scratch \"" + folder_ + L"\"";
        break;
      case Refusal::MissingExe:
        arguments_ += L"--exe \"" + folder_ + L"\\Kelvaro.exe\"";
        break;
      case Refusal::FolderAsExe:
        arguments_ += L"--exe \"" + folder_ + L"\"";
        break;
      case Refusal::OtherFileAsExe:
        ASSERT_TRUE(WriteBytes(folder_ + L"\\Fs9.exe", "[GRAPHICS]\r\n"));
        arguments_ += L"--exe \"" + folder_ + L"\\Fs9.exe\"";
        break;
      case Refusal::UnwritableScratch:
        ASSERT_NO_FATAL_FAILURE(LockTheFolder());
        arguments_ +=
            L"--exe \"" + Given.program + L"\" --scratch \"" + folder_ + L"\"";
        break;
    }
  }

  // Denies everyone making anything in the case's folder.
  void LockTheFolder() {
    lock_.emplace(folder_, DeniedEntry::Folder);
    ASSERT_TRUE(lock_->Opened());
    ASSERT_TRUE(lock_->Deny(AddingEntries));
  }

  // Whether the case's folder, when locked, takes no folder made in it.
  bool LockedOut() { return !lock_ || !MakeFolder(folder_ + L"\\probe"); }

  void UnlockTheFolder() {
    if (!lock_) return;
    EXPECT_TRUE(lock_->Allow());
    lock_.reset();
  }

  // One line on standard error, naming this program.
  static void CheckTheRefusal(const std::string& error) {
    EXPECT_EQ(error.rfind("kelvaro_windows_tests: ", 0), 0u) << Escaped(error);
    EXPECT_EQ(error.find('\n'), error.size() - 1) << Escaped(error);
  }

  const std::wstring folder_ = Given.scratch + L"\\" + Wide(GetParam().name);
  std::wstring arguments_;
  std::optional<AccessDenial> lock_;
};

TEST_P(CommandLine, IsRefused) {
  ASSERT_TRUE(MakeFolders(folder_));
  ASSERT_NO_FATAL_FAILURE(MakeTheCommandLine());
  const bool lockedOut = LockedOut();
  StartedProgram program(ThisProgram(), arguments_, {});
  const bool ended =
      program.Started() && program.EndsWithin(RefusalWaitMilliseconds);
  const DWORD exitCode = program.ExitCode();
  UnlockTheFolder();
  ASSERT_TRUE(lockedOut) << "the folder can still be written: under Wine a "
                            "session that does not run this program as root "
                            "is needed";
  ASSERT_TRUE(ended) << "error " << program.StartError();
  EXPECT_EQ(exitCode, 2u);
  EXPECT_EQ(program.Output(), "");
  CheckTheRefusal(program.Error());
  RemoveTree(folder_);
}

std::string RefusalName(const testing::TestParamInfo<RefusalRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Refusals, CommandLine, testing::ValuesIn(RefusalRows),
                         RefusalName);

// --- The command line --------------------------------------------------------

int Refuse(const std::wstring& reason) {
  std::fprintf(stderr, "kelvaro_windows_tests: %s\n", Utf8(reason).c_str());
  return 2;
}

// Checks what the session promised of the system; an empty string when all
// holds, else what does not.
std::wstring CheckSession(
    const std::map<std::wstring, std::wstring>& expected) {
  const SIZE screen = ScreenSize();
  std::map<std::wstring, std::wstring> actual = {
      {L"--expect-windows", WindowsVersion()},
      {L"--expect-code-pages",
       std::to_wstring(AnsiCodePage()) + L"," + std::to_wstring(OemCodePage())},
      {L"--expect-screen",
       std::to_wstring(screen.cx) + L"x" + std::to_wstring(screen.cy)},
  };
  for (const auto& [option, value] : expected) {
    if (actual[option] != value) {
      return L"the system reports " + actual[option] + L" where the session (" +
             option + L") set " + value;
    }
  }
  return {};
}

// Why the program given is none to test; empty when it is one.
std::wstring WhyNoProgram() {
  if (Given.program.empty()) {
    return L"no program to test: give its path as --exe PROGRAM";
  }
  const std::optional<DWORD> attributes = AttributesOf(Given.program);
  if (!attributes) return Given.program + L" (--exe) does not exist";
  if (*attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Given.program + L" (--exe) is a folder, not a program";
  }
  if (!IsWindowsProgram(Given.program)) {
    return Given.program + L" (--exe) is not a Windows program";
  }
  return {};
}

// Makes this run's own folder in the one given, or in the user's temporary
// folder; empty when it works, else why not.
std::wstring MakeScratch(std::wstring scratch) {
  if (scratch.empty()) scratch = TemporaryFolder();
  scratch = FullPath(scratch);
  while (!scratch.empty() && scratch.back() == L'\\') scratch.pop_back();
  Given.scratch = scratch + L"\\kelvaro-tests-" + ThisRunsName();
  DWORD error = 0;
  if (!MakeFolder(Given.scratch, &error)) {
    return L"cannot make a folder in " + scratch + L" (--scratch): error " +
           std::to_wstring(error);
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
  const std::wstring noProgram = WhyNoProgram();
  if (!noProgram.empty()) return Refuse(noProgram);
  const std::wstring unmet = CheckSession(expected);
  if (!unmet.empty()) return Refuse(unmet);
  const std::wstring noScratch = MakeScratch(scratch);
  if (!noScratch.empty()) return Refuse(noScratch);

  const int status = RUN_ALL_TESTS();
  // A failed case leaves its folder, and so the run's, for a look.
  RemoveEmptyFolder(Given.scratch);
  // A filter that names no case, such as a test's after a case's renaming,
  // must not pass for one that ran.
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "kelvaro_windows_tests: no case matches the filter\n");
    return 1;
  }
  return status;
}
