// The program under test as its users meet it: each case lays out a profile
// of its own, starts Kelvaro.exe with that profile's temporary folder, looks
// at the dialog it shows, closes it as a user would, and checks the exit
// code, the report on standard error and every file left. A case is a row of
// a table (program_tables.cpp); what it does is the steps of
// WindowsCase.Runs, each a method of the fixture.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cases/program_case.h"
#include "harness/dialog_checks.h"
#include "harness/files.h"
#include "harness/input.h"
#include "harness/pictures.h"
#include "harness/platform_differences.h"
#include "harness/process.h"
#include "harness/settings.h"
#include "harness/text.h"
#include "harness/windows_and_waiting.h"

namespace {

// The code pages of a Russian Windows: ANSI (the program's names and
// title) and OEM (its console, and so its failure report).
constexpr UINT RussianAnsiCodePage = 1251;
constexpr UINT RussianOemCodePage = 866;

constexpr wchar_t ConfigFolder[] = L"Application Data\\Microsoft\\FS9";

constexpr wchar_t SuccessText[] = L"Модуль Kelvaro.dll и настройки прописаны";
constexpr wchar_t MissingFileText[] =
    L"Модуль Kelvaro.dll и настройки не прописаны: файл не найден";
constexpr wchar_t NoGraphicsSectionText[] =
    L"Модуль Kelvaro.dll не прописан: в файле нет раздела [GRAPHICS]";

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
// How long a window may take to be hidden or shown again with its owner.
constexpr DWORD OwnerWaitMilliseconds = 2000;

// The configuration file a scenario lays out, and its rewrite.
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

class WindowsCase : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    RequireWhatTheCaseIsFor();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeTheCasesFolders());
    ASSERT_NO_FATAL_FAILURE(PlaceTheProgram());
  }

  void TearDown() override {
    run_.reset();
    // A case skipped or refused before it had a folder leaves none.
    if (folder_.empty()) return;
    TakeAwayTheObstacles();
    if (HasFailure()) {
      std::printf("The case's files are left in %s\n", Utf8(folder_).c_str());
    } else {
      RemoveTree(folder_);
    }
  }

  // --- Before the run --------------------------------------------------------

  // A skip passes in CTest: under Wine, where the session sets up what the
  // case needs, a case that would skip fails instead.
  void RequireWhatTheCaseIsFor() {
    const Case& tested = GetParam();
    if (tested.caller == Caller::Installer && Given.installer.empty()) {
      if (UnderWine()) FAIL() << "no installer given (--installer)";
      GTEST_SKIP() << "no installer to run the program: give the add-on "
                      "installer's path as --installer INSTALLER";
    }
    if (tested.onWow64 && !RunsOnWow64()) {
      if (UnderWine()) FAIL() << "the prefix is no 64-bit one";
      GTEST_SKIP() << "the case is for the 32-bit program on a 64-bit Windows";
    }
    if (tested.russian && (AnsiCodePage() != RussianAnsiCodePage ||
                           OemCodePage() != RussianOemCodePage)) {
      if (UnderWine()) FAIL() << "the session's code pages are not Russian";
      GTEST_SKIP() << "the case is for a Russian Windows (code pages "
                   << RussianAnsiCodePage << " and " << RussianOemCodePage
                   << "), not this one's " << AnsiCodePage() << " and "
                   << OemCodePage();
    }
  }

  void MakeTheCasesFolders() {
    const Case& tested = GetParam();
    folder_ = Given.scratch + L"\\" + Wide(tested.name);
    const std::wstring profile = tested.profile;
    config_ = folder_ + (profile.empty() ? L"" : L"\\" + profile) + L"\\" +
              ConfigFolder;
    ASSERT_TRUE(MakeFolders(folder_)) << "cannot make " << Utf8(folder_);
    if (tested.temp != nullptr) {
      temp_ = folder_ + L"\\" + tested.temp;
      ASSERT_TRUE(MakeFolders(temp_)) << "cannot make " << Utf8(temp_);
    }
  }

  // The program as the case runs it: as given, installed by the installer,
  // or copied to where the case's user has it.
  void PlaceTheProgram() {
    const Case& tested = GetParam();
    programPath_ = Given.program;
    if (tested.caller == Caller::Installer) {
      programPath_ = folder_ + L"\\" + InstallFolder + L"\\" + InstalledName;
    } else if (tested.programCopy != nullptr) {
      programPath_ = folder_ + L"\\" + tested.programCopy;
      ASSERT_TRUE(
          MakeFolders(programPath_.substr(0, programPath_.rfind(L'\\'))));
      ASSERT_TRUE(CopyToNewFile(Given.program, programPath_))
          << "cannot copy the program to " << Utf8(programPath_);
    }
    programName_ = programPath_.substr(programPath_.rfind(L'\\') + 1);
  }

  // Lays out the profile the case's program finds.
  void LayOutTheProfile() {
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
  Snapshot TheFilesExpected() {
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

  void PutTheObstacles() {
    ASSERT_NO_FATAL_FAILURE(HoldTheConfiguration());
    ASSERT_NO_FATAL_FAILURE(Obstruct());
  }

  // Another program's hold on the configuration file.
  void HoldTheConfiguration() {
    const std::wstring held = config_ + L"\\Fs9.cfg";
    const std::wstring workFile = config_ + L"\\Fs9TMP.cfg";
    switch (GetParam().obstacle) {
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
  }

  // Puts the files that the case's program may not touch out of its reach;
  // each is given back by TakeAwayTheObstacles.
  void Obstruct() {
    switch (GetParam().obstacle) {
      case Obstacle::ReadOnlyWork:
        MakeReadOnly(config_ + L"\\Fs9TMP.cfg");
        break;
      case Obstacle::ReadOnlyConfig:
        MakeReadOnly(config_ + L"\\Fs9.cfg");
        break;
      case Obstacle::UnreadableConfig:
        MakeUnreadable(config_ + L"\\Fs9.cfg");
        break;
      default:
        break;
    }
  }

  void MakeReadOnly(const std::wstring& file) {
    ASSERT_TRUE(SetAttributes(file, FILE_ATTRIBUTE_READONLY));
    readOnly_ = file;
    ASSERT_FALSE(OpensFor(file, GENERIC_WRITE))
        << "the read-only file can still be written: under Wine a session "
           "that does not run this program as root is needed";
  }

  void MakeUnreadable(const std::wstring& file) {
    unreadable_.emplace(file, DeniedEntry::File);
    ASSERT_TRUE(unreadable_->Opened())
        << "cannot open " << Utf8(file) << ": error " << unreadable_->Error();
    ASSERT_TRUE(unreadable_->Deny(ReadingData))
        << "cannot deny reading: error " << unreadable_->Error();
    ASSERT_FALSE(OpensFor(file, GENERIC_READ))
        << "the file can still be read: a system that enforces security "
           "descriptors, or under Wine one that does not run this "
           "program as root, is needed";
  }

  // --- The run ---------------------------------------------------------------

  // An installer is started as the shell starts it, without the console of
  // this program, which its console programs would otherwise share. Its /D=
  // takes the rest of its command line, unquoted, as the folder to install
  // in.
  void StartTheProgram() {
    const std::wstring started = ByInstaller() ? Given.installer : programPath_;
    run_.emplace(started,
                 ByInstaller() ? L"/S /D=" + folder_ + L"\\" + InstallFolder
                               : std::wstring(),
                 temp_.empty() ? std::wstring() : EnvironmentWithTemp(temp_),
                 ByInstaller() ? Console::Detached : Console::Inherited);
    ASSERT_TRUE(run_->Started())
        << "cannot start " << Utf8(started) << ": error " << run_->StartError();
    programId_ = ByInstaller() ? 0 : run_->Id();
  }

  // The first window the program shows, or in a failure any window; null
  // when none came.
  HWND AwaitTheDialog() {
    const Stopwatch sinceStarted;
    HWND dialog = nullptr;
    while (dialog == nullptr && !endedWithoutAWindow_ &&
           sinceStarted.Elapsed() < DialogWaitMilliseconds) {
      const std::vector<HWND> shown = ShownWindows();
      if (!shown.empty()) {
        EXPECT_EQ(shown.size(), 1u) << "windows shown at once";
        dialog = shown.front();
      } else {
        endedWithoutAWindow_ = run_->EndsWithin(PollMilliseconds);
      }
    }
    return dialog;
  }

  // The dialog is checked and closed as the case says; in a failure, any
  // window the program shows is closed with Enter.
  void CheckTheDialogAndCloseIt(HWND dialog) {
    const Case& tested = GetParam();
    if (tested.dialog == Dialog::None) {
      EXPECT_EQ(dialog, nullptr)
          << "a window titled " << Utf8(TextOf(dialog)) << " appeared";
      if (dialog != nullptr) PressKeys({VK_RETURN});
      return;
    }
    if (dialog == nullptr) {
      ADD_FAILURE() << (endedWithoutAWindow_
                            ? "the program ended without a dialog"
                            : "no dialog appeared");
      return;
    }
    AwaitTheForeground(dialog);
    const HWND button =
        CheckDialog(dialog, ExpectedTitle(), TextFor(tested.dialog));
    if (!Given.pictures.empty()) TakeThePicture(dialog);
    EXPECT_FALSE(run_->EndsWithin(0))
        << "the program did not wait for its dialog";
    CloseTheDialog(dialog, button);
  }

  // The dialog takes the keyboard; the installer's program has besides the
  // console window, which comes from another process and would take the
  // keyboard from the dialog within a while.
  void AwaitTheForeground(HWND dialog) {
    const Stopwatch sinceShown;
    if (ByInstaller()) ExpectConsoleWindowBeside(sinceShown);
    HoldsWithin(sinceShown, ForegroundWaitMilliseconds,
                [&] { return ForegroundWindow() == dialog; });
    if (ByInstaller()) Pause(SettleMilliseconds);
  }

  // Waits for the console window that Windows gives a console program a
  // windowed one starts, titled with the program's path, and checks it.
  void ExpectConsoleWindowBeside(const Stopwatch& sinceShown) {
    HWND console = nullptr;
    HoldsWithin(sinceShown, DialogWaitMilliseconds, [&] {
      return (console = ShownWindowTitled(programPath_)) != nullptr;
    });
    ASSERT_NE(console, nullptr) << "no console window titled "
                                << Utf8(programPath_) << " beside the dialog";
    EXPECT_EQ(Utf8(ClassOf(console)), ConsoleWindowClass());
  }

  // The window's name starts with the file name's first character as it is,
  // and goes on in lower case.
  std::wstring ExpectedTitle() const {
    const std::wstring title = programName_.substr(0, programName_.find(L'.'));
    return title.substr(0, 1) + Lower(title.substr(1));
  }

  void TakeThePicture(HWND dialog) {
    // A dialog just shown may not have finished its first paint.
    Pause(SettleMilliseconds);
    const std::wstring picture =
        Given.pictures + L"\\" + Wide(GetParam().name) + L".bmp";
    EXPECT_TRUE(SavePicture(dialog, picture))
        << "cannot write the picture " << Utf8(picture);
  }

  void CloseTheDialog(HWND dialog, HWND button) {
    switch (GetParam().closing) {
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
      case Closing::CloseBox:
        ClickTheCloseBox(dialog);
        break;
      case Closing::ClickAfterOwnerMinimized:
        ClickAfterTheOwnerIsMinimized(dialog, button);
        break;
      case Closing::None:
        break;
    }
  }

  void ClickTheCloseBox(HWND dialog) {
    const POINT closeBox = FindCloseBox(dialog);
    EXPECT_GE(closeBox.x, 0) << "a close box in the title bar";
    ClickAt(closeBox);
  }

  // Windows hides an owned window while its owner is minimised, and shows it
  // again with the owner.
  void ClickAfterTheOwnerIsMinimized(HWND dialog, HWND button) {
    const HWND owner = OwnerOf(dialog);
    ASSERT_NE(owner, nullptr) << "the dialog has an owner";
    Minimize(owner);
    ExpectAsWindowsDoes(BecomesTrueWithin(OwnerWaitMilliseconds,
                                          [&] { return !IsShown(dialog); }),
                        "the dialog is hidden while its owner is minimised");
    RestoreWindow(owner);
    EXPECT_TRUE(BecomesTrueWithin(OwnerWaitMilliseconds, [&] {
      return IsShown(dialog);
    })) << "the dialog is shown again with its owner";
    // The restored owner has the foreground; an owned window stays above
    // it, so the click reaches the button.
    ClickAt(MiddleOf(button));
  }

  // Waits for the program to end; no second window may come meanwhile, and
  // any that does is closed with Enter.
  void AwaitTheEnd(HWND dialog) {
    const Stopwatch sinceClosed;
    while (!run_->EndsWithin(PollMilliseconds) &&
           sinceClosed.Elapsed() < EndWaitMilliseconds) {
      for (const HWND other : ShownWindows()) {
        if (other == dialog) continue;
        ADD_FAILURE() << "a second window appeared: " << Utf8(TextOf(other));
        dialog = other;
        PressKeys({VK_RETURN});
      }
    }
    endedInTime_ = run_->EndsWithin(0);
    // The installer's program, still running, would keep open the ends of
    // this program's pipes that it inherited through the installer.
    if (!endedInTime_ && ByInstaller() && programId_ != 0) {
      EndProcess(programId_);
    }
    exitCode_ = run_->ExitCode();
  }

  // The windows shown by the program, and by the installer that started it.
  std::vector<HWND> ShownWindows() {
    if (ByInstaller() && programId_ == 0) {
      programId_ = ChildProcessNamed(run_->Id(), InstalledName);
    }
    std::vector<HWND> shown = ShownWindowsOf(run_->Id());
    if (ByInstaller() && programId_ != 0) {
      const std::vector<HWND> installed = ShownWindowsOf(programId_);
      shown.insert(shown.end(), installed.begin(), installed.end());
    }
    return shown;
  }

  // --- After the run ---------------------------------------------------------

  // Gives back what the obstacles took, so that the files can be read and
  // removed.
  void TakeAwayTheObstacles() {
    holder_.reset();
    if (unreadable_ && unreadable_->Opened()) {
      EXPECT_TRUE(unreadable_->Allow())
          << "cannot allow reading again: error " << unreadable_->Error();
    }
    unreadable_.reset();
    if (!readOnly_.empty()) {
      EXPECT_TRUE(SetAttributes(readOnly_, FILE_ATTRIBUTE_NORMAL));
      readOnly_.clear();
    }
  }

  void CheckTheExit() {
    EXPECT_TRUE(endedInTime_)
        << "the program still ran " << EndWaitMilliseconds / 1000 << " s later";
    EXPECT_EQ(exitCode_, static_cast<DWORD>(GetParam().exitCode));
  }

  void CheckTheStreams() {
    EXPECT_EQ(run_->Output(), "") << "nothing on standard output";
    if (GetParam().report == nullptr) {
      EXPECT_EQ(Escaped(run_->Error()), Escaped(""))
          << "nothing on standard error";
    } else {
      EXPECT_TRUE(
          IsFailureReport(run_->Error(), programName_, GetParam().report));
    }
  }

  void CheckTheFiles(const Snapshot& expected) {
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

  bool ByInstaller() const { return GetParam().caller == Caller::Installer; }

  std::wstring folder_;
  std::wstring config_;
  std::wstring temp_;  // Empty for this program's own temporary folder.
  std::wstring programPath_;
  std::wstring programName_;  // Its file name, which the report names.
  std::optional<FileHolder> holder_;
  std::wstring readOnly_;
  std::optional<AccessDenial> unreadable_;
  std::optional<StartedProgram> run_;
  DWORD programId_ = 0;  // The program's process; 0 while not yet found.
  bool endedWithoutAWindow_ = false;
  bool endedInTime_ = false;
  DWORD exitCode_ = 0;
};

TEST_P(WindowsCase, Runs) {
  ASSERT_NO_FATAL_FAILURE(LayOutTheProfile());
  const Snapshot expected = TheFilesExpected();
  ASSERT_NO_FATAL_FAILURE(PutTheObstacles());
  ASSERT_NO_FATAL_FAILURE(StartTheProgram());
  const HWND dialog = AwaitTheDialog();
  CheckTheDialogAndCloseIt(dialog);
  AwaitTheEnd(dialog);
  TakeAwayTheObstacles();
  CheckTheExit();
  CheckTheStreams();
  CheckTheFiles(expected);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WindowsCase,
                         testing::ValuesIn(OutcomeCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Failures, WindowsCase,
                         testing::ValuesIn(FailureCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Russian, WindowsCase,
                         testing::ValuesIn(RussianCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Installer, WindowsCase,
                         testing::ValuesIn(InstallerCases()), CaseName);
// Only the 32-bit program runs through WoW64.
#ifndef _WIN64
INSTANTIATE_TEST_SUITE_P(Wow64, WindowsCase, testing::ValuesIn(Wow64Cases()),
                         CaseName);
#endif

}  // namespace
