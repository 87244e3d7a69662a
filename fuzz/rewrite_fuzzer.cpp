// Fuzzes the whole rewrite pass on the in-memory platform: any bytes as the
// configuration file, read in pieces of any size, must come out exactly as a
// small model of the rules written here from scratch says, and a second pass
// over that output must change nothing.
//
// An input's first byte sets the most bytes one read returns (1 to 128), so
// read boundaries fall between every pair of bytes; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "run.h"

namespace {

const std::string Folder =
    "C:\\DOCUME~1\\User\\\\Application Data\\Microsoft\\FS9\\";

// The lines of a file: a final Ctrl-Z is dropped, an LF ends a line, bytes
// after the last LF form one more line, and a CR is never content.
std::vector<std::string> ModelLines(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\x1A') bytes.remove_suffix(1);
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t lineFeed = bytes.find('\n');
    lines.emplace_back(bytes.substr(0, lineFeed));
    std::erase(lines.back(), '\r');
    bytes.remove_prefix(lineFeed == bytes.npos ? bytes.size() : lineFeed + 1);
  }
  return lines;
}

std::string ModelOutput(std::string_view bytes) {
  std::string output;
  bool moduleSeen = false;
  const auto put = [&output](std::string_view line) {
    output.append(line).append("\r\n");
  };
  for (const std::string& line : ModelLines(bytes)) {
    moduleSeen = moduleSeen || line == "Kelvaro.dll=1";
    if (line == "[GRAPHICS]" && !moduleSeen) {
      put("[OldModules]");
      put("Kelvaro.dll=1");
      put(line);
    } else if (line.starts_with("TrueAirspeed")) {
      put("TrueAirspeed=False");
    } else if (line.starts_with("AutoCoord")) {
      put("AutoCoord=False");
    } else if (line.starts_with("UnlimitedFuel")) {
      put("UnlimitedFuel=False");
    } else {
      put(line);
    }
  }
  return output;
}

// Stops the fuzzer, which keeps the input, where the bytes differ.
void RequireEqual(std::string_view expected, std::string_view actual,
                  const char* what) {
  if (expected == actual) return;
  std::size_t offset = 0;
  while (offset < expected.size() && offset < actual.size() &&
         expected[offset] == actual[offset]) {
    ++offset;
  }
  std::fprintf(stderr,
               "%s: %zu bytes expected, %zu written, first difference at %zu\n",
               what, expected.size(), actual.size(), offset);
  std::abort();
}

// Runs the program's pass over a configuration file with these bytes and
// returns the file's bytes afterwards.
std::string Patch(const std::string& bytes, std::size_t readLimit) {
  FakePlatform platform;
  platform.readLimit = readLimit;
  platform.AddFile(Folder + "Fs9.cfg", bytes);
  InitialiseProgram(platform);
  PatchConfiguration(platform);
  const FakePlatform::File* config = platform.Find(Folder + "Fs9.cfg");
  if (config == nullptr || platform.Files().size() != 1 ||
      platform.OpenHandles() != 0 || platform.messages.size() != 1) {
    std::fprintf(stderr, "the pass left the folder or its files wrong\n");
    std::abort();
  }
  return config->bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t readLimit = data[0] % 128 + 1;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string expected = ModelOutput(input);
  const std::string output = Patch(input, readLimit);
  RequireEqual(expected, output, "the output differs from the model");
  RequireEqual(output, Patch(output, readLimit),
               "a second pass changed the output");
  return 0;
}
