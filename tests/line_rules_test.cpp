// The line rules and the byte rules of the text files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.h"
#include "location.h"
#include "rewrite.h"

using ::testing::ElementsAre;

namespace {

using Lines = std::vector<std::string>;

// One call of RewriteLine: the line and the module-line flag passed in, then the lines and the
// flag expected back.
struct LineCase {
  std::string line;
  bool seenBefore;
  Lines output;
  bool seenAfter;
};

// The section and module lines must match exactly, so a trailing space or another letter case
// leaves them alone. The three settings match by prefix, and the whole line is replaced:
// "TrueAirspeedXYZ=0" becomes "TrueAirspeed=False". Inserting the module line does not set the
// flag; only meeting one in the input does, so a second [GRAPHICS] would get its own insertion.
TEST(RewriteLine, FollowsTheRulesInOrder) {
  const LineCase cases[] = {
      {"[A]", false, {"[A]"}, false},
      {"[GRAPHICS]",
       false,
       {"[OldModules]", "Kelvaro.dll=1", "[GRAPHICS]"},
       false},
      {"[GRAPHICS]", true, {"[GRAPHICS]"}, true},
      {"Kelvaro.dll=1", false, {"Kelvaro.dll=1"}, true},
      {"Kelvaro.dll=1", true, {"Kelvaro.dll=1"}, true},
      {"TrueAirspeed=1", false, {"TrueAirspeed=False"}, false},
      {"TrueAirspeed", false, {"TrueAirspeed=False"}, false},
      {"TrueAirspeedXYZ=0", false, {"TrueAirspeed=False"}, false},
      {"AutoCoord=1", true, {"AutoCoord=False"}, true},
      {"UnlimitedFuel=True", false, {"UnlimitedFuel=False"}, false},
      {"UnlimitedFue", false, {"UnlimitedFue"}, false},
      {" TrueAirspeed=1", false, {" TrueAirspeed=1"}, false},
      {"trueairspeed=1", false, {"trueairspeed=1"}, false},
      {"[GRAPHICS] ", false, {"[GRAPHICS] "}, false},
      {"[graphics]", false, {"[graphics]"}, false},
      {"Kelvaro.dll=1 ", false, {"Kelvaro.dll=1 "}, false},
      {"[OldModules]", false, {"[OldModules]"}, false},
      {"", false, {""}, false},
  };
  for (const LineCase& c : cases) {
    const RewrittenLines output = RewriteLine(c.line, c.seenBefore);
    EXPECT_EQ(Lines(output.begin(), output.end()), c.output) << c.line;
    EXPECT_EQ(output.moduleLineSeen, c.seenAfter) << c.line;
  }
}

// The lines the pass splits `bytes` into, read in reads of at most
// `readLimit` bytes: the lines of the file it writes, which are the lines
// read when no rule applies to them. Checks that no read asks for more than
// the buffer holds and that every line ends in CR LF.
Lines ReadAll(const std::string& bytes, std::size_t readLimit) {
  FakePlatform platform;
  platform.readLimit = readLimit;
  ConfigFolder = "C:\\F\\";
  platform.AddFile(ConfigFolder + "Fs9.CFG", bytes);
  RewriteConfiguration(platform);
  for (const FakePlatform::Call& call : platform.calls) {
    if (call.name == "Read") {
      EXPECT_LE(call.size, TextBufferSize);
    }
  }
  std::string_view output = platform.Find(ConfigFolder + "Fs9.CFG")->bytes;
  Lines lines;
  while (!output.empty()) {
    const std::size_t end = output.find("\r\n");
    EXPECT_NE(end, output.npos) << "a line without its line end";
    lines.emplace_back(output.substr(0, end));
    output.remove_prefix(std::min(output.size(), end + 2));
  }
  return lines;
}

struct ReadCase {
  std::string bytes;
  Lines lines;
};

TEST(RewriteConfiguration, SplitsTheBytesIntoLines) {
  const std::string x127(127, 'x');
  const std::string x1000(1000, 'x');
  const std::string y300(300, 'y');
  const ReadCase cases[] = {
      {"", {}},
      {"A", {"A"}},
      {"A\r\n", {"A"}},
      {"A\nB\n", {"A", "B"}},
      {"A\rB", {"AB"}},
      {"A\r\r\nB", {"A", "B"}},
      {"A\n\rB", {"A", "B"}},
      {"A\r\n\r", {"A", ""}},
      {"A\n\nB", {"A", "", "B"}},
      {"\n", {""}},
      {"\r", {""}},
      {"A\r", {"A"}},
      {std::string("N\0L\tT\x80\xFF ", 8),
       {std::string("N\0L\tT\x80\xFF ", 8)}},
      // A Ctrl-Z is content, unless it is the last byte of the input.
      {"\x1A", {}},
      {"A\x1A", {"A"}},
      {"A\r\n\x1A", {"A"}},
      {"A\r\x1A", {"A"}},
      {"A\x1A\x1A", {"A\x1A"}},
      {"A\x1A"
       "B",
       {"A\x1A"
        "B"}},
      {"\x1A\r\nB", {"\x1A", "B"}},
      // A CR LF and a final Ctrl-Z split between two 128-byte reads.
      {x127 + "\r\nB", {x127, "B"}},
      {x127 + "\x1A", {x127}},
      {x127 + "\x1A"
              "z",
       {x127 + "\x1A"
               "z"}},
      {x127 + "\rB", {x127 + "B"}},
      // Lines far longer than the buffer.
      {x1000 + "\n" + y300, {x1000, y300}},
  };
  for (const ReadCase& c : cases) {
    // Whole reads, then reads of one and of seven bytes, which put a read
    // boundary between every pair of bytes.
    for (const std::size_t limit :
         {TextBufferSize, std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(ReadAll(c.bytes, limit), c.lines)
          << "input " << ::testing::PrintToString(c.bytes) << ", reads of "
          << limit;
    }
  }
}

TEST(TextReader, FailedReadEndsTheDataWithItsCode) {
  FakePlatform platform;
  platform.AddFile("C:\\in.cfg", std::string(300, 'x') + "\nB\n");
  FileHandle file = 0;
  ASSERT_EQ(platform.OpenForReading("C:\\in.cfg", &file), 0);
  platform.FailCall(2, 1117);  // The second read, in the middle of the line.
  TextReader reader(platform, file);
  reader.Refill();
  EXPECT_EQ(reader.Buffered(), std::string(128, 'x'));
  reader.Consume(128);
  reader.Refill();
  EXPECT_EQ(reader.TakeError(), 1117);
  EXPECT_EQ(reader.Buffered(), "");
  // The data has ended: no more reads, and no error pending.
  const std::size_t calls = platform.calls.size();
  reader.Refill();
  EXPECT_EQ(platform.calls.size(), calls);
  EXPECT_EQ(reader.Buffered(), "");
  EXPECT_EQ(reader.TakeError(), 0);
}

// The last byte read moves to the front of the buffer, and the read after it
// asks for the rest of the buffer, so that the byte after it can be seen.
TEST(TextReader, CarriesItsLastByteBeforeTheNextRead) {
  FakePlatform platform;
  platform.AddFile("C:\\in.cfg", std::string(127, 'x') + "\r\nB");
  FileHandle file = 0;
  ASSERT_EQ(platform.OpenForReading("C:\\in.cfg", &file), 0);
  TextReader reader(platform, file);
  reader.Refill();
  reader.Consume(127);
  ASSERT_EQ(reader.Buffered(), "\r");
  EXPECT_TRUE(reader.CarryLastByteAndRead());
  EXPECT_EQ(reader.Buffered(), "\r\nB");
  reader.Consume(3);
  reader.Refill();
  EXPECT_EQ(reader.Buffered(), "");
  EXPECT_EQ(reader.TakeError(), 0);
  std::vector<std::size_t> readSizes;
  for (const FakePlatform::Call& call : platform.calls) {
    if (call.name == "Read") readSizes.push_back(call.size);
  }
  EXPECT_THAT(readSizes, ElementsAre(128, 127, 128));
}

// Puts the line and its line end after the writer's bytes, as the pass
// makes its lines in the writer's buffer, and sends the blocks they fill.
int WriteLine(TextWriter& writer, std::string_view line) {
  const std::string bytes = std::string(line) + "\r\n";
  writer.Reserve(bytes.size(), writer.Used());
  std::copy(bytes.begin(), bytes.end(), writer.Data() + writer.Used());
  writer.SetUsed(writer.Used() + bytes.size());
  return writer.SendBlocks();
}

// The sizes of the writes made so far.
std::vector<std::size_t> WriteSizes(const FakePlatform& platform) {
  std::vector<std::size_t> sizes;
  for (const FakePlatform::Call& call : platform.calls) {
    // A failed write is logged too, so its size is in the list although none of its bytes reached
    // the file.
    if (call.name == "Write") sizes.push_back(call.size);
  }
  return sizes;
}

TEST(TextWriter, WritesWholeBlocksAndTheRestAtClose) {
  FakePlatform platform;
  platform.AddFolder("C:\\");
  FileHandle file = 0;
  ASSERT_EQ(platform.CreateForWriting("C:\\out.cfg", &file), 0);
  TextWriter writer(platform, file);
  const std::string line(98, 'a');  // 100 bytes with its line end.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteLine(writer, line), 0);
  EXPECT_THAT(WriteSizes(platform), ElementsAre(128, 128));
  ASSERT_EQ(WriteLine(writer, ""), 0);
  ASSERT_EQ(writer.Close(), 0);
  EXPECT_THAT(WriteSizes(platform), ElementsAre(128, 128, 46));
  EXPECT_EQ(platform.Find("C:\\out.cfg")->bytes,
            line + "\r\n" + line + "\r\n" + line + "\r\n\r\n");
  EXPECT_EQ(platform.calls.back().name, "Close");
  EXPECT_EQ(platform.calls[platform.calls.size() - 2].name, "Sync");
}

// With nothing buffered, Close must skip the write altogether, not make one of zero bytes.
TEST(TextWriter, EmptyOutputWritesNothing) {
  FakePlatform platform;
  platform.AddFolder("C:\\");
  FileHandle file = 0;
  ASSERT_EQ(platform.CreateForWriting("C:\\out.cfg", &file), 0);
  TextWriter writer(platform, file);
  ASSERT_EQ(writer.Close(), 0);
  EXPECT_THAT(WriteSizes(platform), ElementsAre());
  EXPECT_EQ(platform.Find("C:\\out.cfg")->bytes, "");
}

TEST(TextWriter, FailedBlockStopsTheLine) {
  FakePlatform platform;
  platform.AddFolder("C:\\");
  FileHandle file = 0;
  ASSERT_EQ(platform.CreateForWriting("C:\\out.cfg", &file), 0);
  TextWriter writer(platform, file);
  platform.FailCall(platform.calls.size() + 1, 112);  // The second block.
  EXPECT_EQ(WriteLine(writer, std::string(600, 'a')), 112);
  EXPECT_THAT(WriteSizes(platform), ElementsAre(128, 128));
  EXPECT_EQ(platform.Find("C:\\out.cfg")->bytes, std::string(128, 'a'));
}

TEST(TextWriter, FailedRestLeavesTheFileOpen) {
  FakePlatform platform;
  platform.AddFolder("C:\\");
  FileHandle file = 0;
  ASSERT_EQ(platform.CreateForWriting("C:\\out.cfg", &file), 0);
  TextWriter writer(platform, file);
  ASSERT_EQ(WriteLine(writer, "abc"), 0);
  platform.FailCall(platform.calls.size(), 112);
  EXPECT_EQ(writer.Close(), 112);
  EXPECT_EQ(platform.calls.back().name, "Write");
  EXPECT_EQ(platform.OpenHandles(), 1u);
  EXPECT_EQ(platform.Find("C:\\out.cfg")->bytes, "");
}

}  // namespace
