#include "differential.h"

#include <array>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "io_error.h"
#include "location.h"
#include "reference_rewrite.h"
#include "rewrite.h"

namespace {

const std::string Folder = "C:\\P\\Application Data\\Microsoft\\FS9\\";

// What a pass leaves that anything can see.
struct Outcome {
  std::vector<FakePlatform::Call> calls;
  std::vector<std::string> files;  // Each as "name|bytes|synced bytes".
  std::string ending;              // How it ended: a result or a failure.
  std::string currentLine;
  bool moduleLineSeen = false;
};

Outcome Run(bool (*pass)(Platform&), const DifferentialCase& testCase) {
  FakePlatform platform;
  platform.readLimit = testCase.readLimit;
  platform.AddFile(Folder + "Fs9.CFG", testCase.input);
  if (testCase.failedCall != SIZE_MAX) {
    if (testCase.failureCode == 0) {
      platform.CrashAtCall(testCase.failedCall);
    } else {
      platform.FailCall(testCase.failedCall, testCase.failureCode);
    }
  }
  ConfigFolder = Folder;
  ModuleLineSeen = false;
  // A line left from an earlier run, which a pass that reads no line keeps.
  CurrentLine = "stale";
  Outcome outcome;
  try {
    outcome.ending = pass(platform) ? "true" : "false";
  } catch (const EInOutError& failure) {
    outcome.ending = "failure " + std::to_string(failure.Code());
  } catch (const SimulatedCrash&) {
    outcome.ending = "crash";
  }
  outcome.calls = platform.calls;
  for (const auto& [key, file] : platform.Files()) {
    outcome.files.push_back(file.name + "|" + file.bytes + "|" +
                            file.syncedBytes);
  }
  // A crash ends the process, which leaves nothing of its state to see.
  if (outcome.ending != "crash") {
    outcome.currentLine = CurrentLine;
    outcome.moduleLineSeen = ModuleLineSeen;
  }
  return outcome;
}

std::string Describe(const FakePlatform::Call& call) {
  return call.name + "(" + call.path + ", " + std::to_string(call.size) + ")";
}

}  // namespace

std::string CompareWithReference(const DifferentialCase& testCase) {
  const Outcome expected = Run(ReferenceRewriteConfiguration, testCase);
  const Outcome actual = Run(RewriteConfiguration, testCase);
  const std::size_t calls =
      std::min(expected.calls.size(), actual.calls.size());
  for (std::size_t i = 0; i < calls; ++i) {
    const FakePlatform::Call& e = expected.calls[i];
    const FakePlatform::Call& a = actual.calls[i];
    if (e.name != a.name || e.path != a.path || e.size != a.size) {
      return "call " + std::to_string(i) + ": " + Describe(a) + ", not " +
             Describe(e);
    }
  }
  if (expected.calls.size() != actual.calls.size()) {
    return std::to_string(actual.calls.size()) + " calls, not " +
           std::to_string(expected.calls.size());
  }
  if (expected.files != actual.files) return "the files differ";
  if (expected.ending != actual.ending) {
    return "ended with " + actual.ending + ", not " + expected.ending;
  }
  if (expected.currentLine != actual.currentLine) {
    return "CurrentLine \"" + actual.currentLine + "\", not \"" +
           expected.currentLine + "\"";
  }
  if (expected.moduleLineSeen != actual.moduleLineSeen) {
    return "ModuleLineSeen differs";
  }
  return {};
}

DifferentialCase RandomCase(std::mt19937_64& random) {
  const auto below = [&random](std::size_t bound) {
    return static_cast<std::size_t>(random() % bound);
  };
  static constexpr std::array<std::string_view, 8> Starts = {
      "TrueAirspeed", "AutoCoord", "UnlimitedFuel", "Kelvaro.dll=1",
      "[GRAPHICS]",   "Key=",      "[Section]",     "x"};
  static constexpr std::array<std::string_view, 9> Ends = {
      "\r\n", "\r\n", "\r\n", "\n", "\r", "\r\r\n", "\n\r", "\x1A", ""};
  static constexpr std::string_view Content = "ab=1 \t\r\n\x1A\x80\xFF";

  DifferentialCase testCase;
  // Lines that end near a read's 128-byte boundary: the line end lands on
  // bytes 125 to 130 of a read, often one after another.
  const std::size_t lines = below(12);
  for (std::size_t line = 0; line < lines; ++line) {
    std::string text;
    if (below(2) == 0) text = Starts[below(Starts.size())];
    const std::size_t used = testCase.input.size() % TextBufferSize;
    std::size_t length;
    switch (below(4)) {
      case 0:  // The line end near the boundary of this read or the next.
        length = (TextBufferSize - used + 125 + below(6)) % TextBufferSize +
                 TextBufferSize * below(2);
        break;
      case 1:
        length = below(4);
        break;
      default:
        length = text.size() + below(40);
        break;
    }
    while (text.size() < length) {
      text += below(8) == 0 ? Content[below(Content.size())] : 'v';
    }
    text.resize(length);
    testCase.input += text;
    testCase.input += Ends[below(Ends.size())];
  }
  // Whole reads as the system gives them, mostly; else pieces of any size.
  testCase.readLimit = below(4) == 0 ? 1 + below(TextBufferSize) : 128;
  if (below(4) == 0) {
    // A failure or a crash at one of the first calls of the run.
    testCase.failedCall = below(8 + testCase.input.size() / 32);
    const int codes[] = {0, 1117, 112};
    testCase.failureCode = codes[below(3)];
  }
  return testCase;
}
