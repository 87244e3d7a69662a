// Microbenchmarks of the rewrite's hot path: the reader's buffer, the line
// rules, the block writer and the whole pass, on a platform that serves the
// file from memory, so that a slower loop shows as fewer MB/s. Each reports
// its bytes per second and its time per line ("per_line"). The reader, the
// writer and the pass run on lines of 15 and of 100 bytes with their line
// ends, so that the cost per line and the cost per byte can be told apart.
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
  bool ClearHiddenAndSystem(const std::string&) override { return false; }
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

constexpr std::size_t InputBytes = 4 << 20;

// Lines of `length` bytes with their CR LF, about 4 MiB of them, laid out as
// the benchmark's large inputs are: keys under a section header every 64
// lines, a line the rules rewrite every few hundred, and one anchor section.
std::vector<std::string> SyntheticLines(std::size_t length) {
  std::vector<std::string> lines;
  const std::size_t content = length - 2;
  for (std::size_t number = 1; lines.size() * length < InputBytes; ++number) {
    char text[48];
    // Section headers and keys are padded to the length; the lines for the
    // rules keep their own.
    bool padded = true;
    if (number % 64 == 1) {
      std::snprintf(text, sizeof text, "[S%06zu]", number / 64);
    } else if (number % 397 == 0) {
      std::snprintf(text, sizeof text, "TrueAirspeed=1");
      padded = false;
    } else if (number % 409 == 0) {
      std::snprintf(text, sizeof text, "AutoCoord=1");
      padded = false;
    } else if (number == 5000) {
      std::snprintf(text, sizeof text, "[GRAPHICS]");
      padded = false;
    } else {
      std::snprintf(text, sizeof text, "Key%07zu=", number);
    }
    std::string line = text;
    if (padded) line.resize(content, 'v');
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string JoinWithCrLf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Reports the bytes and lines that one iteration handles.
void SetWork(benchmark::State& state, std::size_t bytes, std::size_t lines) {
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(bytes));
  // A rate of lines per second, inverted: the time per line.
  state.counters["per_line"] =
      benchmark::Counter(static_cast<double>(lines),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

// Reads the whole file through the reader's buffer, as the pass takes it:
// each buffer of bytes read is taken whole, and the next read follows.
void ReadLines(benchmark::State& state, const std::string& input,
               std::size_t lineCount) {
  MemoryPlatform platform(input);
  for (auto _ : state) {
    FileHandle file = 0;
    platform.OpenForReading("in", &file);
    TextReader reader(platform, file);
    for (reader.Refill(); !reader.Buffered().empty(); reader.Refill()) {
      benchmark::DoNotOptimize(reader.Buffered().data());
      reader.Consume(reader.Buffered().size());
    }
    reader.Close();
  }
  SetWork(state, input.size(), lineCount);
}

void BM_ReadLines(benchmark::State& state) {
  const std::vector<std::string> lines =
      SyntheticLines(static_cast<std::size_t>(state.range(0)));
  ReadLines(state, JoinWithCrLf(lines), lines.size());
}
BENCHMARK(BM_ReadLines)->Arg(15)->Arg(100);

// Lines far longer than the read buffer, with LF line ends.
void BM_ReadLongLines(benchmark::State& state) {
  std::string input;
  std::size_t lineCount = 0;
  for (; input.size() < InputBytes; ++lineCount) {
    input += std::string(4095, 'x') + '\n';
  }
  ReadLines(state, input, lineCount);
}
BENCHMARK(BM_ReadLongLines);

void BM_RewriteLine(benchmark::State& state) {
  const std::vector<std::string> lines =
      SyntheticLines(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  for (auto _ : state) {
    bool moduleLineSeen = false;
    for (const std::string& line : lines) {
      RewrittenLines output = RewriteLine(line, moduleLineSeen);
      moduleLineSeen = output.moduleLineSeen;
      benchmark::DoNotOptimize(output);
    }
  }
  SetWork(state, bytes, lines.size());
}
BENCHMARK(BM_RewriteLine)->Arg(15);

void BM_WriteLines(benchmark::State& state) {
  const std::vector<std::string> lines =
      SyntheticLines(static_cast<std::size_t>(state.range(0)));
  MemoryPlatform platform("");
  for (auto _ : state) {
    FileHandle file = 0;
    platform.CreateForWriting("out", &file);
    TextWriter writer(platform, file);
    for (const std::string& line : lines) {
      // Each line with its line end, made in the writer's buffer as the
      // pass makes it.
      writer.Reserve(line.size() + OutputLineEnd.size(), writer.Used());
      char* const end = writer.Data() + writer.Used();
      std::memcpy(end, line.data(), line.size());
      std::memcpy(end + line.size(), OutputLineEnd.data(),
                  OutputLineEnd.size());
      writer.SetUsed(writer.Used() + line.size() + OutputLineEnd.size());
      writer.SendBlocks();
    }
    writer.Close();
  }
  SetWork(state, platform.BytesWritten(), lines.size());
}
BENCHMARK(BM_WriteLines)->Arg(15)->Arg(100);

// The whole pass as a run makes it: read, rewrite, write, replace.
void BM_RewriteConfiguration(benchmark::State& state) {
  const std::vector<std::string> lines =
      SyntheticLines(static_cast<std::size_t>(state.range(0)));
  const std::string input = JoinWithCrLf(lines);
  MemoryPlatform platform(input);
  ConfigFolder = "C:\\P\\Application Data\\Microsoft\\FS9\\";
  for (auto _ : state) {
    ModuleLineSeen = false;
    RewriteConfiguration(platform);
  }
  SetWork(state, input.size(), lines.size());
}
BENCHMARK(BM_RewriteConfiguration)->Arg(15)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
