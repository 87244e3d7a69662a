// Microbenchmarks of the rewrite's hot path: the line reader, the line rules,
// the block writer and the whole pass, on a platform that serves the file
// from memory, so that a slower byte loop shows as fewer MB/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "location.h"
#include "rewrite.h"

namespace {

// A platform holding one input file in memory. Reads copy from it as the
// system would from its cache; writes are counted and dropped.
class MemoryPlatform final : public Platform {
 public:
  explicit MemoryPlatform(std::string input) : input_(std::move(input)) {}

  std::size_t BytesWritten() const { return written_; }

  std::string TempDirectory() override { return "C:\\P\\Local Settings\\"; }
  bool FileExists(const std::string&) override { return true; }
  int OpenForReading(const std::string&, FileHandle* file) override {
    position_ = 0;
    *file = InputHandle;
    return 0;
  }
  int CreateForWriting(const std::string&, FileHandle* file) override {
    written_ = 0;
    *file = OutputHandle;
    return 0;
  }
  int Read(FileHandle, char* buffer, std::size_t size,
           std::size_t* count) override {
    *count = std::min(size, input_.size() - position_);
    std::memcpy(buffer, input_.data() + position_, *count);
    position_ += *count;
    return 0;
  }
  int Write(FileHandle, const char*, std::size_t size) override {
    written_ += size;
    return 0;
  }
  int Sync(FileHandle) override { return 0; }
  int Close(FileHandle) override { return 0; }
  int Replace(const std::string&, const std::string&) override { return 0; }
  std::string ExecutablePath() override { return "C:\\Kelvaro.exe"; }
  std::string LowerCase(const std::string& text) override { return text; }
  void ShowMessage(const std::string&, const std::string&) override {}
  void WriteStandardError(const std::string&) override {}

 private:
  static constexpr FileHandle InputHandle = 1;
  static constexpr FileHandle OutputHandle = 2;

  std::string input_;
  std::size_t position_ = 0;
  std::size_t written_ = 0;
};

// Lines of about 30 bytes as the benchmark's large inputs have them: keys
// under a section header every 64 lines, a line the rules rewrite now and
// then, and one anchor section.
std::vector<std::string> SyntheticLines(std::size_t bytes) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (std::size_t number = 1; total < bytes; ++number) {
    char line[48];
    if (number % 64 == 1) {
      std::snprintf(line, sizeof line, "[Section%06zu]", number / 64);
    } else if (number % 997 == 0) {
      std::snprintf(line, sizeof line, "TrueAirspeed=1");
    } else if (number % 1009 == 0) {
      std::snprintf(line, sizeof line, "AutoCoord=1");
    } else if (number == 5000) {
      std::snprintf(line, sizeof line, "[GRAPHICS]");
    } else {
      std::snprintf(line, sizeof line, "Key%07zu=Value%012zu", number,
                    number * 7919);
    }
    lines.emplace_back(line);
    total += lines.back().size() + 2;
  }
  return lines;
}

std::string JoinWithCrLf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

constexpr std::size_t InputBytes = 4 << 20;

// Reads every line of the file; the input's size is the work done.
void ReadLines(benchmark::State& state, const std::string& input) {
  MemoryPlatform platform(input);
  std::string line;
  for (auto _ : state) {
    FileHandle file = 0;
    platform.OpenForReading("in", &file);
    TextReader reader(platform, file);
    while (!reader.AtEnd()) {
      reader.ReadLine(line);
      benchmark::DoNotOptimize(line.data());
    }
    reader.Close();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.size()));
}

void BM_ReadShortLines(benchmark::State& state) {
  static const std::string input = JoinWithCrLf(SyntheticLines(InputBytes));
  ReadLines(state, input);
}
BENCHMARK(BM_ReadShortLines);

// Lines far longer than the read buffer, with LF line ends.
void BM_ReadLongLines(benchmark::State& state) {
  static const std::string input = [] {
    std::string text;
    while (text.size() < InputBytes) text += std::string(4095, 'x') + '\n';
    return text;
  }();
  ReadLines(state, input);
}
BENCHMARK(BM_ReadLongLines);

void BM_RewriteLine(benchmark::State& state) {
  static const std::vector<std::string> lines = SyntheticLines(InputBytes);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bool moduleLineSeen = false;
    for (const std::string& line : lines) {
      const RewrittenLines output = RewriteLine(line, moduleLineSeen);
      moduleLineSeen = output.moduleLineSeen;
      benchmark::DoNotOptimize(output);
      bytes += static_cast<std::int64_t>(line.size());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RewriteLine);

void BM_WriteLines(benchmark::State& state) {
  static const std::vector<std::string> lines = SyntheticLines(InputBytes);
  MemoryPlatform platform("");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    FileHandle file = 0;
    platform.CreateForWriting("out", &file);
    TextWriter writer(platform, file);
    for (const std::string& line : lines) writer.WriteLine(line);
    writer.Close();
    bytes += static_cast<std::int64_t>(platform.BytesWritten());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriteLines);

// The whole pass as a run makes it: read, rewrite, write, replace.
void BM_RewriteConfiguration(benchmark::State& state) {
  static const std::string input = JoinWithCrLf(SyntheticLines(InputBytes));
  MemoryPlatform platform(input);
  ConfigFolder = "C:\\P\\Application Data\\Microsoft\\FS9\\";
  for (auto _ : state) {
    ModuleLineSeen = false;
    RewriteConfiguration(platform);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_RewriteConfiguration);

}  // namespace

BENCHMARK_MAIN();
