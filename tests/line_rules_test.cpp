// The line rules and the byte rules of the text files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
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

// Reads all lines of `bytes` with reads of at most `readLimit` bytes, and
// checks that no read asks for more than the buffer holds.
Lines ReadAll(const std::string& bytes, std::size_t readLimit) {
  FakePlatform platform;
  platform.readLimit = readLimit;
  platform.AddFile("C:\\in.cfg", bytes);
  FileHandle file = 0;
  EXPECT_EQ(platform.OpenForReading("C:\\in.cfg", &file), 0);
  Lines lines;
  {
    TextReader reader(platform, file);
    // AtEnd is asked before each line, so an empty input gives no lines instead of one empty line.
    while (!reader.AtEnd()) {
      lines.emplace_back();
      reader.ReadLine(lines.back());
      EXPECT_EQ(reader.TakeError(), 0);
    }
    // Checked once more because an error met while looking for the end would not show inside the
    // loop.
    EXPECT_EQ(reader.TakeError(), 0);
    EXPECT_EQ(reader.Close(), 0);
  }
  // The log holds the size asked for, not the size returned, so a small readLimit cannot hide a
  // request that is too large.
  for (const FakePlatform::Call& call : platform.calls) {
    if (call.name == "Read") {
      EXPECT_LE(call.size, TextBufferSize);
    }
  }
  return lines;
}

struct ReadCase {
  std::string bytes;
  Lines lines;
};

// An LF ends a line and a CR is dropped wherever it stands, so "A\rB" reads as "AB". A CR left
// over after the last LF still counts as a line, though an empty one: "A\r\n\r" gives "A" and "".
TEST(TextReader, SplitsBytesIntoLines) {
  // With 127 bytes in front, the next byte is the last of the first 128-byte read and the one
  // after it opens the second.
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
  // Call 0 is the open and call 1 brings the first 128 bytes, so this failure comes with 172 of
  // the 300 still unread.
  platform.FailCall(2, 1117);  // The second read, in the middle of the line.
  TextReader reader(platform, file);
  ASSERT_FALSE(reader.AtEnd());
  std::string line;
  reader.ReadLine(line);
  EXPECT_EQ(reader.TakeError(), 1117);
  // After the failure the reader claims the end, so a reading loop stops and "B" is never
  // delivered. TakeError hands its code over once and then gives 0.
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.TakeError(), 0);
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
  for (int i = 0; i < 3; ++i) ASSERT_EQ(writer.WriteLine(line), 0);
  // Three lines make 300 bytes: two blocks of 128 are written and 44 bytes wait in the buffer. The
  // empty line adds its two line-end bytes, which gives the 46 written at Close.
  EXPECT_THAT(WriteSizes(platform), ElementsAre(128, 128));
  ASSERT_EQ(writer.WriteLine(""), 0);
  ASSERT_EQ(writer.Close(), 0);
  EXPECT_THAT(WriteSizes(platform), ElementsAre(128, 128, 46));
  EXPECT_EQ(platform.Find("C:\\out.cfg")->bytes,
            line + "\r\n" + line + "\r\n" + line + "\r\n\r\n");
  // The sync must follow the last write and come before the close, while the handle is still
  // valid.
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
  // calls.size() is the number of the next call, the first block, so adding 1 picks the second.
  // The 600 bytes hold four whole blocks, but only two are tried and only the first is stored.
  platform.FailCall(platform.calls.size() + 1, 112);  // The second block.
  EXPECT_EQ(writer.WriteLine(std::string(600, 'a')), 112);
  EXPECT_THAT(WriteSizes(platform), ElementsAre(128, 128));
  EXPECT_EQ(platform.Find("C:\\out.cfg")->bytes, std::string(128, 'a'));
}

// The five bytes of "abc" and its line end stay buffered until Close, whose write fails. Close
// then returns that code without syncing or closing. The open handle is counted while the writer
// still exists.
TEST(TextWriter, FailedRestLeavesTheFileOpen) {
  FakePlatform platform;
  platform.AddFolder("C:\\");
  FileHandle file = 0;
  ASSERT_EQ(platform.CreateForWriting("C:\\out.cfg", &file), 0);
  TextWriter writer(platform, file);
  ASSERT_EQ(writer.WriteLine("abc"), 0);
  platform.FailCall(platform.calls.size(), 112);
  EXPECT_EQ(writer.Close(), 112);
  EXPECT_EQ(platform.calls.back().name, "Write");
  EXPECT_EQ(platform.OpenHandles(), 1u);
  EXPECT_EQ(platform.Find("C:\\out.cfg")->bytes, "");
}

}  // namespace
