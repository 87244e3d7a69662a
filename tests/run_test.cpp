// The run as a whole on the in-memory platform: the folder, the title, the
// failure report, and the pass with every failure and stop it can meet.
#include "run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// The attributes of a file that bear on the run.
struct Attributes {
  bool hidden;
  bool system;
  bool readOnly;
};

void SetAttributes(FakePlatform::File& file, Attributes attributes) {
  file.hidden = attributes.hidden;
  file.system = attributes.system;
  file.readOnly = attributes.readOnly;
}

// Whether the file has exactly these attributes.
bool HasAttributes(const FakePlatform::File& file, Attributes attributes) {
  return file.hidden == attributes.hidden && file.system == attributes.system &&
         file.readOnly == attributes.readOnly;
}

std::string Describe(Attributes attributes) {
  return std::string("hidden ") + (attributes.hidden ? "yes" : "no") +
         ", system " + (attributes.system ? "yes" : "no") + ", read-only " +
         (attributes.readOnly ? "yes" : "no");
}

// Adds the work file an earlier run left, with these attributes.
void AddStaleWorkFile(FakePlatform& platform, Attributes attributes) {
  platform.AddFile(Folder + "Fs9TMP.cfg", "old work");
  SetAttributes(*platform.Find(Folder + "Fs9TMP.cfg"), attributes);
}

// How many calls of this name the run made.
std::size_t CallsNamed(const FakePlatform& platform, const std::string& name) {
  return static_cast<std::size_t>(std::count_if(
      platform.calls.begin(), platform.calls.end(),
      [&](const FakePlatform::Call& c) { return c.name == name; }));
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

// The module is registered only before a [GRAPHICS] line: a file that has
// none and no module line of its own is still rewritten and replaced, but the
// user is told that the module was not written. Any output that holds the
// module line, kept or inserted, gets the success message.
TEST(PatchConfiguration, SaysWhenTheRewrittenFileHoldsNoModuleLine) {
  const std::string nuls(16384, '\0');
  const struct {
    const char* name;
    std::string input;
    std::string output;
    std::string_view message;
  } cases[] = {
      {"empty", "", "", NoGraphicsSectionMessage},
      {"16 KiB of NUL bytes", nuls, nuls + "\r\n", NoGraphicsSectionMessage},
      {"CR-only line ends", "[Main]\rAutoCoord=1\r[GRAPHICS]\rx=1\r",
       "[Main]AutoCoord=1[GRAPHICS]x=1\r\n", NoGraphicsSectionMessage},
      {"sections without [GRAPHICS]", "[Main]\nAutoCoord=1\n[graphics]\n",
       "[Main]\r\nAutoCoord=False\r\n[graphics]\r\n", NoGraphicsSectionMessage},
      {"module line without [GRAPHICS]", "[OldModules]\nKelvaro.dll=1\n",
       "[OldModules]\r\nKelvaro.dll=1\r\n", SuccessMessage},
      {"module line after [GRAPHICS]", "[GRAPHICS]\nKelvaro.dll=1\n",
       "[OldModules]\r\nKelvaro.dll=1\r\n[GRAPHICS]\r\nKelvaro.dll=1\r\n",
       SuccessMessage},
  };
  for (const auto& c : cases) {
    FakePlatform platform = WithConfiguration(c.input);
    PatchConfiguration(platform);
    ASSERT_EQ(platform.Files().size(), 1u) << c.name;
    EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, c.output) << c.name;
    EXPECT_EQ(platform.messages,
              std::vector<std::string>{"Kelvaro|" + std::string(c.message)})
        << c.name;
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

// Windows refuses to create a file over a hidden or system one; the run
// makes a stale work file plain and creates it once more, unless it is also
// read-only, which still ends the run with nothing changed.
TEST(PatchConfiguration, RecreatesAHiddenOrSystemWorkFileUnlessReadOnly) {
  const struct {
    Attributes work;
    int code;
    std::size_t creates;
  } cases[] = {
      {{true, false, false}, 0, 2}, {{false, true, false}, 0, 2},
      {{true, true, false}, 0, 2},  {{true, false, true}, 5, 1},
      {{false, true, true}, 5, 1},  {{false, false, true}, 5, 1},
  };
  for (const auto& c : cases) {
    const std::string label = Describe(c.work);
    FakePlatform platform = WithConfiguration(WorkedInput);
    AddStaleWorkFile(platform, c.work);
    EXPECT_EQ(FailureCodeOf(platform), c.code) << label;
    EXPECT_EQ(CallsNamed(platform, "CreateForWriting"), c.creates) << label;
    EXPECT_EQ(platform.OpenHandles(), 0u) << label;
    const FakePlatform::File* work = platform.Find(Folder + "Fs9TMP.cfg");
    if (c.code == 0) {
      EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, WorkedOutput)
          << label;
      EXPECT_EQ(
          platform.messages,
          std::vector<std::string>{"Kelvaro|" + std::string(SuccessMessage)})
          << label;
      EXPECT_EQ(work, nullptr) << label;
    } else {
      EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, WorkedInput) << label;
      EXPECT_TRUE(platform.messages.empty()) << label;
      ASSERT_NE(work, nullptr) << label;
      EXPECT_EQ(work->bytes, "old work") << label;
      EXPECT_TRUE(HasAttributes(*work, c.work)) << label;
    }
  }
}

// Only the work file is ever made plain: the run never asks for the
// configuration file's attributes to be cleared, and a configuration file it
// may not replace keeps them all.
TEST(PatchConfiguration, NeverClearsTheConfigurationFilesAttributes) {
  const struct {
    Attributes config;
    int code;
  } cases[] = {
      {{true, false, false}, 0},
      {{false, true, false}, 0},
      {{true, true, true}, 5},
  };
  for (const auto& c : cases) {
    const std::string label = Describe(c.config);
    FakePlatform platform = WithConfiguration(WorkedInput);
    SetAttributes(*platform.Find(Folder + "Fs9.cfg"), c.config);
    // A hidden work file too, so that the run has an attribute to clear.
    AddStaleWorkFile(platform, {true, false, false});
    EXPECT_EQ(FailureCodeOf(platform), c.code) << label;
    EXPECT_EQ(CallsNamed(platform, "ClearHiddenAndSystem"), 1u) << label;
    for (const FakePlatform::Call& call : platform.calls) {
      if (call.name == "ClearHiddenAndSystem") {
        EXPECT_EQ(call.path, Folder + "Fs9TMP.cfg") << label;
      }
    }
    const FakePlatform::File* config = platform.Find(Folder + "Fs9.cfg");
    if (c.code == 0) {
      EXPECT_EQ(config->bytes, WorkedOutput) << label;
    } else {
      EXPECT_EQ(config->bytes, WorkedInput) << label;
      EXPECT_TRUE(HasAttributes(*config, c.config)) << label;
    }
  }
}

// A configuration long enough for several blocks each way.
std::string LongInput() {
  std::string input = WorkedInput;
  for (int i = 0; i < 40; ++i) input += "Key" + std::to_string(i) + "=1\n";
  return input + "UnlimitedFuel=1\n[GRAPHICS]\n";
}

// The folders the walks below run in: one with the configuration file alone,
// and one where an earlier run left a hidden work file, which the run makes
// plain before it creates the work file a second time.
const struct WalkSetting {
  const char* name;
  bool hiddenWorkFile;
} WalkSettings[] = {{"configuration only", false}, {"hidden work file", true}};

FakePlatform ForWalk(const WalkSetting& setting, const std::string& input) {
  FakePlatform platform = WithConfiguration(input);
  if (setting.hiddenWorkFile) AddStaleWorkFile(platform, {true, false, false});
  return platform;
}

// Fails each platform call after the existence test in turn: the failure
// ends the run with that call's code and a well-formed report, no message is
// shown, and the configuration file keeps its old bytes. A failed attempt to
// make the work file plain leaves the first create's refusal to be reported.
TEST(PatchConfiguration, AFailedCallAnywhereLeavesTheFileAsItWas) {
  const std::string input = LongInput();
  for (const WalkSetting& setting : WalkSettings) {
    FakePlatform clean = ForWalk(setting, input);
    PatchConfiguration(clean);
    const std::string output = clean.Find(Folder + "Fs9.cfg")->bytes;
    ASSERT_NE(output, input);
    ASSERT_EQ(CallsNamed(clean, "ClearHiddenAndSystem"),
              setting.hiddenWorkFile ? 1u : 0u);
    std::size_t first = 0;
    while (clean.calls[first].name != "FileExists") ++first;
    const std::size_t replace = clean.calls.size() - 2;
    ASSERT_EQ(clean.calls[replace].name, "Replace");

    for (std::size_t call = first + 1; call <= replace; ++call) {
      const std::string label = std::string(setting.name) + ", call " +
                                std::to_string(call) + ", " +
                                clean.calls[call].name;
      const bool refusal = clean.calls[call].name == "ClearHiddenAndSystem";
      FakePlatform platform = ForWalk(setting, input);
      platform.FailCall(call, 1117);
      try {
        PatchConfiguration(platform);
        ADD_FAILURE() << "no failure at " << label;
      } catch (const EInOutError& failure) {
        EXPECT_EQ(failure.Code(), refusal ? 5 : 1117) << label;
        ReportFailure(platform, failure);
      }
      EXPECT_THAT(
          platform.standardError,
          MatchesRegex(std::string("Exception EInOutError in module "
                                   "Kelvaro\\.exe at [0-9A-F]{8}\\.\r\n") +
                       (refusal ? "File access denied" : "I/O error 1117") +
                       "\\.\r\n\r\n"))
          << label;
      EXPECT_EQ(platform.Find(Folder + "Fs9.cfg")->bytes, input) << label;
      EXPECT_TRUE(platform.messages.empty()) << label;
      EXPECT_EQ(platform.OpenHandles(), 0u) << label;
    }
  }
}

// The number of the `occurrence`th call (0 is the first) of the named
// method in the platform's record.
std::size_t CallNumber(const FakePlatform& platform, const std::string& name,
                       std::size_t occurrence) {
  for (std::size_t call = 0; call < platform.calls.size(); ++call) {
    if (platform.calls[call].name == name && occurrence-- == 0) return call;
  }
  ADD_FAILURE() << "no " << name << " call";
  return 0;
}

// Each check site of the pass reports a location of its own, so that the
// report tells which one failed: every open, read, write, close and replace
// the pass checks is failed in turn, on an input that takes it to that site.
// The output line's check is one site, met after a line ended by its line
// end, by the end of the data, by a final CR and by a final Ctrl-Z.
TEST(PatchConfiguration, EachCheckReportsALocationOfItsOwn) {
  const std::string x126(126, 'x');
  const std::string x127(127, 'x');
  const std::string x300(300, 'x');
  const struct {
    const char* site;
    std::string input;
    const char* call;
    std::size_t occurrence;
  } sites[] = {
      {"the open", "x\n", "OpenForReading", 0},
      {"the create", "x\n", "CreateForWriting", 0},
      {"the end test at a read", x127 + "\ny\n", "Read", 1},
      {"the end test at a Ctrl-Z ending a read", x126 + "\n\x1Ay\n", "Read", 1},
      {"the line read at a read", x300 + "\n", "Read", 1},
      {"the line read at a Ctrl-Z ending a read", x127 + "\x1Ay\n", "Read", 1},
      {"the line read at a CR ending a read", x127 + "\r\n", "Read", 1},
      {"the output line", x300 + "\n", "Write", 0},
      {"the output line", x300, "Write", 0},
      {"the output line", x300 + "\r", "Write", 0},
      {"the output line", x300 + "\x1A", "Write", 0},
      {"the close of the configuration file", "x\n", "Close", 0},
      {"the close of the work file", "x\n", "Sync", 0},
      {"the replace", "x\n", "Replace", 0},
  };
  std::map<std::uint32_t, std::string> siteAt;
  for (const auto& [site, input, call, occurrence] : sites) {
    FakePlatform clean = WithConfiguration(input);
    PatchConfiguration(clean);
    FakePlatform platform = WithConfiguration(input);
    platform.FailCall(CallNumber(clean, call, occurrence), 1117);
    try {
      PatchConfiguration(platform);
      ADD_FAILURE() << "no failure at " << site;
    } catch (const EInOutError& failure) {
      EXPECT_EQ(failure.Code(), 1117) << site;
      const auto [known, added] = siteAt.emplace(failure.Location(), site);
      EXPECT_TRUE(added || known->second == site)
          << site << " reports the location of " << known->second;
    }
  }
}

// Stops the run at each platform call in turn, as a crash or a power loss
// would: the configuration file then holds its old bytes up to the replace
// and its new ones after it, on disk as well as in view.
TEST(PatchConfiguration, AStopAnywhereLeavesAWholeFile) {
  const std::string input = LongInput();
  for (const WalkSetting& setting : WalkSettings) {
    FakePlatform clean = ForWalk(setting, input);
    const std::size_t start = clean.calls.size();
    PatchConfiguration(clean);
    const std::string output = clean.Find(Folder + "Fs9.cfg")->bytes;
    ASSERT_EQ(CallsNamed(clean, "ClearHiddenAndSystem"),
              setting.hiddenWorkFile ? 1u : 0u);
    const std::size_t replace = clean.calls.size() - 2;
    ASSERT_EQ(clean.calls[replace].name, "Replace");

    for (std::size_t call = start; call < clean.calls.size(); ++call) {
      const std::string label = std::string(setting.name) + ", call " +
                                std::to_string(call) + ", " +
                                clean.calls[call].name;
      FakePlatform platform = ForWalk(setting, input);
      platform.CrashAtCall(call);
      EXPECT_THROW(PatchConfiguration(platform), SimulatedCrash) << label;
      const FakePlatform::File* config = platform.Find(Folder + "Fs9.cfg");
      ASSERT_NE(config, nullptr) << label;
      const std::string& expected = call <= replace ? input : output;
      EXPECT_EQ(config->bytes, expected) << label;
      EXPECT_EQ(config->syncedBytes, expected) << label;
    }
  }
}

}  // namespace
