// The run as a whole on the in-memory platform: the folder, the title, the
// failure report, and the pass with every failure and stop it can meet.
#include "run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"
#include "io_error.h"
#include "location.h"
#include "rewrite.h"

namespace {

using ::testing::MatchesRegex;

TEST(DeriveConfigFolder, CutsFourteenCharactersAndAppendsTheSuffix) {
  const struct {
    std::string temp;
    std::string folder;
  } cases[] = {
      {"C:\\DOCUME~1\\User\\LOCALS~1\\Temp\\",
       "C:\\DOCUME~1\\User\\\\Application Data\\Microsoft\\FS9\\"},
      {"C:\\Documents and Settings\\User\\Local Settings\\Temp\\",
       "C:\\Documents and Settings\\User\\Local \\Application "
       "Data\\Microsoft\\FS9\\"},
      {"C:\\TEMP\\", "\\Application Data\\Microsoft\\FS9\\"},
      {"", "\\Application Data\\Microsoft\\FS9\\"},
      {"C:\\3456789012\\", "\\Application Data\\Microsoft\\FS9\\"},
      {"C:\\34567890123\\", "C\\Application Data\\Microsoft\\FS9\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveConfigFolder(c.temp), c.folder) << c.temp;
  }
  EXPECT_EQ(ConfigFolderSuffix.size(), 32u);
}

TEST(TitleFromExecutablePath, KeepsTheFirstCharacterAndLowersTheRest) {
  FakePlatform platform;
  const struct {
    std::string path;
    std::string title;
  } cases[] = {
      {"C:\\Tools\\PATCH.CFG.EXE", "Patch"},
      {"C:\\Tools\\Kelvaro.exe", "Kelvaro"},
      {"/usr/local/bin/kelvaro", "kelvaro"},
      {"C:/mixed\\SEPARATORS/KELVARO", "Kelvaro"},
      {"x", "x"},
      {"C:\\.hidden.exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleFromExecutablePath(c.path, platform), c.title) << c.path;
  }
}

TEST(FailureReport, NamesTheCodeAndEndsWithAFullStop) {
  const struct {
    int code;
    std::string message;
  } cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {32, "I/O error 32"},
      {112, "I/O error 112"},
      {1117, "I/O error 1117"},
  };
  for (const auto& c : cases) {
    const EInOutError failure(c.code, 0x0040A1B2);
    EXPECT_EQ(IoErrorMessage(c.code), c.message);
    EXPECT_EQ(
        FormatFailureReport("Kelvaro.exe", failure.Location(), failure.what()),
        "Exception EInOutError in module Kelvaro.exe at 0040A1B2.\r\n" +
            c.message + ".\r\n");
  }
  EXPECT_EQ(FormatFailureReport("k", 0xABC, "Done."),
            "Exception EInOutError in module k at 00000ABC.\r\nDone.\r\n");
  EXPECT_EQ(FormatFailureReport(std::string(2000, 'm'), 0, "x").size(),
            FailureReportLimit);
}

TEST(FailureReport, IsFollowedByAnEmptyLineInASecondWrite) {
  FakePlatform platform;
  platform.executablePath = "C:\\Program Files\\Kelvaro.exe";
  ReportFailure(platform, EInOutError(32, 0x12345678));
  EXPECT_EQ(platform.standardError,
            "Exception EInOutError in module Kelvaro.exe at 12345678.\r\n"
            "I/O error 32.\r\n\r\n");
  ASSERT_EQ(platform.calls.size(), 3u);
  EXPECT_EQ(platform.calls[2].name, "WriteStandardError");
  EXPECT_EQ(platform.calls[2].size, 2u);
}

// The configuration folder the default temporary directory leads to.
const std::string Folder =
    "C:\\DOCUME~1\\User\\\\Application Data\\Microsoft\\FS9\\";
const std::string WorkedInput =
    "[A]\r\nTrueAirspeed=1\r\nAutoCoord=1\r\n[GRAPHICS]\r\nx=1\r\n";
const std::string WorkedOutput =
    "[A]\r\nTrueAirspeed=False\r\nAutoCoord=False\r\n[OldModules]\r\n"
    "Kelvaro.dll=1\r\n[GRAPHICS]\r\nx=1\r\n";

// A platform holding a configuration file with these bytes.
FakePlatform WithConfiguration(const std::string& bytes) {
  FakePlatform platform;
  platform.AddFile(Folder + "fs9.cfg", bytes);
  InitialiseProgram(platform);
  return platform;
}

TEST(PatchConfiguration, RewritesAndReplacesTheFile) {
  FakePlatform platform = WithConfiguration(WorkedInput);
  PatchConfiguration(platform);
  ASSERT_EQ(platform.Files().size(), 1u);
  const FakePlatform::File* config = platform.Find(Folder + "Fs9.cfg");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->bytes, WorkedOutput);
  EXPECT_EQ(config->name, "Fs9.CFG");
  EXPECT_EQ(platform.messages,
            std::vector<std::string>{"Kelvaro|" + std::string(SuccessMessage)});
  EXPECT_EQ(platform.OpenHandles(), 0u);

  // A second run finds the module line before the anchor and adds nothing.
  PatchConfiguration(platform);
  EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, WorkedOutput);
}

TEST(PatchConfiguration, NormalisesLineEndsAndEmptiesAStaleWorkFile) {
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb\r\n", "ab\r\n"},
      {"", ""},
      {"[GRAPHICS]\n[GRAPHICS]\n",
       "[OldModules]\r\nKelvaro.dll=1\r\n[GRAPHICS]\r\n"
       "[OldModules]\r\nKelvaro.dll=1\r\n[GRAPHICS]\r\n"},
      {"[GRAPHICS]\nKelvaro.dll=1\n[GRAPHICS]\n",
       "[OldModules]\r\nKelvaro.dll=1\r\n[GRAPHICS]\r\nKelvaro.dll=1\r\n"
       "[GRAPHICS]\r\n"},
      {"a\x1A"
       "b\r\n\x1A",
       "a\x1A"
       "b\r\n"},
  };
  for (const auto& c : cases) {
    FakePlatform platform = WithConfiguration(c.input);
    platform.AddFile(Folder + "Fs9TMP.cfg", std::string(500, 's'));
    PatchConfiguration(platform);
    EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, c.output) << c.input;
    EXPECT_EQ(platform.Find(Folder + "Fs9TMP.cfg"), nullptr);
  }
}

TEST(PatchConfiguration, DeclinesWithoutAConfigurationFile) {
  FakePlatform missingFolder;
  FakePlatform missingFile;
  missingFile.AddFolder(Folder);
  FakePlatform folderNamedLikeTheFile;
  folderNamedLikeTheFile.AddFolder(Folder + "Fs9.cfg");
  for (FakePlatform* platform :
       {&missingFolder, &missingFile, &folderNamedLikeTheFile}) {
    InitialiseProgram(*platform);
    PatchConfiguration(*platform);
    EXPECT_EQ(
        platform->messages,
        std::vector<std::string>{"Kelvaro|" + std::string(MissingFileMessage)});
    EXPECT_TRUE(platform->Files().empty());
    EXPECT_EQ(platform->calls.back().name, "ShowMessage");
    EXPECT_EQ(platform->calls[platform->calls.size() - 2].name, "FileExists");
  }
}

// Runs the patch, returning the code of the failure it raises, or 0.
int FailureCodeOf(FakePlatform& platform) {
  try {
    PatchConfiguration(platform);
  } catch (const EInOutError& failure) {
    return failure.Code();
  }
  return 0;
}

TEST(PatchConfiguration, LeavesAReadOnlyConfigurationFileAlone) {
  FakePlatform platform = WithConfiguration(WorkedInput);
  platform.Find(Folder + "Fs9.cfg")->readOnly = true;
  EXPECT_EQ(FailureCodeOf(platform), 5);
  EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, WorkedInput);
  EXPECT_EQ(platform.Find(Folder + "Fs9TMP.cfg")->bytes, WorkedOutput);
  EXPECT_TRUE(platform.messages.empty());
}

TEST(PatchConfiguration, StopsAtAReadOnlyWorkFile) {
  FakePlatform platform = WithConfiguration(WorkedInput);
  platform.AddFile(Folder + "Fs9TMP.cfg", "old work");
  platform.Find(Folder + "Fs9TMP.cfg")->readOnly = true;
  EXPECT_EQ(FailureCodeOf(platform), 5);
  EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, WorkedInput);
  EXPECT_EQ(platform.Find(Folder + "Fs9TMP.cfg")->bytes, "old work");
}

// A configuration long enough for several blocks each way.
std::string LongInput() {
  std::string input = WorkedInput;
  for (int i = 0; i < 40; ++i) input += "Key" + std::to_string(i) + "=1\n";
  return input + "UnlimitedFuel=1\n[GRAPHICS]\n";
}

// Fails each platform call after the existence test in turn: the failure
// ends the run with that call's code and a well-formed report, no message is
// shown, and the configuration file keeps its old bytes.
TEST(PatchConfiguration, AFailedCallAnywhereLeavesTheFileAsItWas) {
  const std::string input = LongInput();
  FakePlatform clean = WithConfiguration(input);
  PatchConfiguration(clean);
  const std::string output = clean.Find(Folder + "Fs9.cfg")->bytes;
  ASSERT_NE(output, input);
  std::size_t first = 0;
  while (clean.calls[first].name != "FileExists") ++first;
  const std::size_t replace = clean.calls.size() - 2;
  ASSERT_EQ(clean.calls[replace].name, "Replace");

  for (std::size_t call = first + 1; call <= replace; ++call) {
    FakePlatform platform = WithConfiguration(input);
    platform.FailCall(call, 1117);
    try {
      PatchConfiguration(platform);
      ADD_FAILURE() << "no failure at call " << call;
    } catch (const EInOutError& failure) {
      EXPECT_EQ(failure.Code(), 1117)
          << "call " << call << ", " << clean.calls[call].name;
      ReportFailure(platform, failure);
    }
    EXPECT_THAT(platform.standardError,
                MatchesRegex("Exception EInOutError in module Kelvaro\\.exe "
                             "at [0-9A-F]{8}\\.\r\nI/O error 1117\\.\r\n\r\n"))
        << "call " << call << ", " << clean.calls[call].name;
    EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, input);
    EXPECT_TRUE(platform.messages.empty());
    EXPECT_EQ(platform.OpenHandles(), 0u);
  }
}

// Stops the run at each platform call in turn, as a crash or a power loss
// would: the configuration file then holds its old bytes up to the replace
// and its new ones after it, on disk as well as in view.
TEST(PatchConfiguration, AStopAnywhereLeavesAWholeFile) {
  const std::string input = LongInput();
  FakePlatform clean = WithConfiguration(input);
  const std::size_t start = clean.calls.size();
  PatchConfiguration(clean);
  const std::string output = clean.Find(Folder + "Fs9.cfg")->bytes;
  const std::size_t replace = clean.calls.size() - 2;
  ASSERT_EQ(clean.calls[replace].name, "Replace");

  for (std::size_t call = start; call < clean.calls.size(); ++call) {
    FakePlatform platform = WithConfiguration(input);
    platform.CrashAtCall(call);
    EXPECT_THROW(PatchConfiguration(platform), SimulatedCrash);
    const FakePlatform::File* config = platform.Find(Folder + "Fs9.cfg");
    ASSERT_NE(config, nullptr) << "call " << call;
    const std::string& expected = call <= replace ? input : output;
    EXPECT_EQ(config->bytes, expected)
        << "call " << call << ", " << clean.calls[call].name;
    EXPECT_EQ(config->syncedBytes, expected)
        << "call " << call << ", " << clean.calls[call].name;
  }
}

}  // namespace
