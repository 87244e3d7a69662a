#include "rewrite.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "io_error.h"
#include "location.h"

bool ModuleLineSeen = false;
std::string CurrentLine;

namespace {

// Whether a byte the scan below marks, one of 0x00 to 0x20, is an LF, a CR
// or a Ctrl-Z: one bit each in a mask indexed by the byte.
bool IsLineByte(char marked) {
  constexpr std::uint64_t LineBytes = std::uint64_t{1} << LineFeed |
                                      std::uint64_t{1} << CarriageReturn |
                                      std::uint64_t{1} << EndOfFileMark;
  return (LineBytes >> static_cast<unsigned char>(marked)) & 1;
}

// The word's bytes below 0x20, as LF, CR and Ctrl-Z are, marked by their top
// bit, or 0 when there is none: subtracting 0x20 from every byte wraps
// exactly those. The borrow may also mark a space next to such a byte, so a
// marked byte is looked at before it counts.
std::uint64_t ControlBytes(std::uint64_t word) {
  constexpr std::uint64_t EveryByte = 0x0101010101010101;
  return (word - EveryByte * 0x20) & ~word & EveryByte * 0x80;
}

// The eight bytes at `bytes` as a word, in the processor's byte order.
std::uint64_t WordAt(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Where the first marked byte in memory stands among the eight: the word's
// lowest on a little-endian processor, its highest on a big-endian one.
std::size_t FirstMarked(std::uint64_t marks) {
  const int bit = std::endian::native == std::endian::little
                      ? std::countr_zero(marks)
                      : std::countl_zero(marks);
  return static_cast<unsigned>(bit) / 8;
}

// The marks without the first one in memory.
std::uint64_t WithoutFirstMarked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return marks & (marks - 1);
  } else {
    return marks & ~(std::uint64_t{1} << (63 - std::countl_zero(marks)));
  }
}

// The first LF, CR or Ctrl-Z from `start` on in a reader's buffer, which
// holds one after its data. Text is mostly printable, so the bytes go eight
// at a time, on into the room the reader leaves after the data, and only a
// control byte is looked at on its own.
const char* FindLineByte(const char* start) {
  for (;;) {
    std::uint64_t marks;
    while ((marks = ControlBytes(WordAt(start))) == 0) start += 8;
    do {
      const char* byte = start + FirstMarked(marks);
      if (IsLineByte(*byte)) return byte;
      marks = WithoutFirstMarked(marks);
    } while (marks != 0);
    start += 8;
  }
}

// The lengths of the lines a rule can change or that set ModuleLineSeen, by
// their first byte: the module line and the anchor line are whole lines,
// and a key starts any line at least as long. Every other line comes out as
// it went in.
struct LengthRange {
  std::size_t shortest = SIZE_MAX;
  std::size_t longest = 0;
  std::size_t span = 0;  // longest - shortest, for a test by one comparison.
};
constexpr std::array<LengthRange, 256> RuleLineLengths = [] {
  std::array<LengthRange, 256> table{};
  const auto add = [&table](std::string_view start, std::size_t longest) {
    LengthRange& range = table[static_cast<unsigned char>(start.front())];
    range.shortest = std::min(range.shortest, start.size());
    range.longest = std::max(range.longest, longest);
    range.span = range.longest - range.shortest;
  };
  add(ModuleLine, ModuleLine.size());
  add(AnchorLine, AnchorLine.size());
  for (const SettingRule& rule : SettingRules) add(rule.key, SIZE_MAX);
  return table;
}();

// Whether a rule may apply to a line of this length that starts with this
// byte.
bool RuleMayApply(char first, std::size_t size) {
  const LengthRange& range = RuleLineLengths[static_cast<unsigned char>(first)];
  return size - range.shortest <= range.span;
}

}  // namespace

RewrittenLines RewriteLine(std::string_view line, bool moduleLineSeen) {
  // A line can match a rule only when it starts with that rule's first byte;
  // each rule has its own, so most lines need no comparison at all.
  switch (line.empty() ? '\0' : line.front()) {
    case ModuleLine.front():
      if (line == ModuleLine) moduleLineSeen = true;
      break;
    case AnchorLine.front():
      if (line == AnchorLine && !moduleLineSeen) {
        return {{InsertedHeader, ModuleLine, AnchorLine}, 3, moduleLineSeen};
      }
      break;
    case SettingRules[0].key.front():
    case SettingRules[1].key.front():
    case SettingRules[2].key.front():
      for (const SettingRule& rule : SettingRules) {
        if (line.starts_with(rule.key)) {
          return {{rule.replacement}, 1, moduleLineSeen};
        }
      }
      break;
  }
  return {{line}, 1, moduleLineSeen};
}

TextReader::TextReader(Platform& platform, FileHandle file)
    : platform_(platform), file_(file) {
  buffer_[0] = EndOfFileMark;
}

// A run that fails leaves its files to be closed here, unflushed, as the
// system would at process end.
TextReader::~TextReader() {
  if (open_) platform_.Close(file_);
}

void TextReader::ReadMore(std::size_t offset) {
  std::size_t count = 0;
  const int code =
      platform_.Read(file_, buffer_ + offset, TextBufferSize - offset, &count);
  if (code != 0) {
    error_ = code;
    dataEnded_ = true;
  } else if (count == 0) {
    dataEnded_ = true;
  }
  position_ = 0;
  length_ = offset + count;
  buffer_[length_] = EndOfFileMark;
}

void TextReader::Refill() {
  if (!dataEnded_) ReadMore(0);
}

bool TextReader::HasByteAfterCurrent() {
  if (length_ - position_ >= 2) return true;
  if (dataEnded_) return false;
  buffer_[0] = buffer_[position_];
  ReadMore(1);
  return length_ >= 2;
}

bool TextReader::AtEnd() {
  if (position_ == length_) Refill();
  if (position_ == length_) return true;
  return buffer_[position_] == EndOfFileMark && !HasByteAfterCurrent();
}

void TextReader::ReadLine(std::string& line) {
  line.clear();
  ReadRestOfLine(line);
}

void TextReader::ReadRestOfLine(std::string& line) {
  for (;;) {
    if (position_ == length_) {
      Refill();
      if (position_ == length_) return;
    }
    const char* start = buffer_ + position_;
    const char* stop = buffer_ + length_;
    const char* special = FindLineByte(start);
    line.append(start, static_cast<std::size_t>(special - start));
    position_ = static_cast<std::size_t>(special - buffer_);
    if (special == stop) continue;

    const char byte = *special;
    if (byte == LineFeed) {
      ++position_;
      return;
    }
    // This may move the current byte to the front of the buffer.
    const bool followed = HasByteAfterCurrent();
    if (byte == CarriageReturn) {
      if (!followed) {
        ++position_;
        return;
      }
      const bool lineFeedFollows = buffer_[position_ + 1] == LineFeed;
      position_ += lineFeedFollows ? 2 : 1;
      if (lineFeedFollows) return;
    } else {
      // A Ctrl-Z that ends the data stays unread for the end test to see.
      if (!followed) return;
      line.push_back(EndOfFileMark);
      ++position_;
    }
  }
}

int TextReader::TakeError() { return std::exchange(error_, 0); }

int TextReader::Close() {
  open_ = false;
  return platform_.Close(file_);
}

TextWriter::TextWriter(Platform& platform, FileHandle file)
    : platform_(platform), file_(file) {}

TextWriter::~TextWriter() {
  if (open_) platform_.Close(file_);
}

std::size_t TextWriter::MakeRoom(std::size_t more, std::size_t keep) {
  // The written bytes before `keep` make room; the buffer grows only for a
  // line that does not fit in it.
  const std::size_t moved = std::min(keep, sent_);
  std::memmove(buffer_.data(), buffer_.data() + moved, used_ - moved);
  sent_ -= moved;
  used_ -= moved;
  if (buffer_.size() - used_ < more) {
    buffer_.resize(std::max(2 * buffer_.size(), used_ + more));
  }
  return moved;
}

int TextWriter::SendBlocks() {
  while (used_ - sent_ >= TextBufferSize) {
    const int code =
        platform_.Write(file_, buffer_.data() + sent_, TextBufferSize);
    // A failed block is lost, as the system would lose it.
    sent_ += TextBufferSize;
    if (code != 0) return code;
  }
  return 0;
}

int TextWriter::WriteLine(std::string_view line) {
  Reserve(line.size() + OutputLineEnd.size(), used_);
  std::memcpy(buffer_.data() + used_, line.data(), line.size());
  used_ += line.size();
  std::memcpy(buffer_.data() + used_, OutputLineEnd.data(),
              OutputLineEnd.size());
  used_ += OutputLineEnd.size();
  return SendBlocks();
}

int TextWriter::Close() {
  if (used_ > sent_) {
    const int code =
        platform_.Write(file_, buffer_.data() + sent_, used_ - sent_);
    if (code != 0) return code;
    sent_ = used_;
  }
  if (const int code = platform_.Sync(file_); code != 0) return code;
  open_ = false;
  return platform_.Close(file_);
}

namespace {

// Room the pass makes in the writer's buffer before it takes a read's bytes.
// No line grows more than the anchor line with its insertion, 11 bytes with
// an LF that become 41, so a read's bytes make less than four times as many
// in the buffer; a word copied eight bytes at a time may pass their end.
constexpr std::size_t RoomForARead = 4 * TextBufferSize + 8;

// The line last read, where the pass has it: in the writer's buffer, from
// `start` for `size` bytes, or, with `start` InCurrentLine, in CurrentLine.
// CurrentLine is made from it wherever a failure or the end of the pass lets
// anything see CurrentLine.
struct LastLine {
  static constexpr std::size_t InCurrentLine = SIZE_MAX;
  std::size_t start = InCurrentLine;
  std::size_t size = 0;

  bool InWriter() const { return start != InCurrentLine; }
  // Makes CurrentLine the line last read.
  void Settle(TextWriter& writer) {
    if (InWriter()) CurrentLine.assign(writer.Data() + start, size);
    start = InCurrentLine;
  }
};

// Raises the failure of a check for the line last read, at the location of
// the check that calls it.
[[gnu::noinline]] void FailLine(LastLine& last, TextWriter& writer, int code) {
  last.Settle(writer);
  RaiseIoErrorFrom(
      code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

// Raises the failure of a read inside a line, whose bytes so far the
// writer's buffer holds from `lineStart` on, as FailLine does.
[[gnu::noinline]] void FailInsideLine(TextWriter& writer, std::size_t lineStart,
                                      int code) {
  CurrentLine.assign(writer.Data() + lineStart, writer.Used() - lineStart);
  RaiseIoErrorFrom(
      code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

// How RewriteInPlace stopped.
enum class Stop {
  DataEnded,      // At the end of the data, every line written.
  AtLineStart,    // Before a line that starts with a Ctrl-Z.
  InsideTheLine,  // At a Ctrl-Z in a line whose start CurrentLine holds.
};

// Copies the bytes read to the writer's buffer eight at a time and rewrites
// them there, line by line, up to a Ctrl-Z or the end of the data. Each word
// copied is classified, and only its control bytes are looked at on their
// own: a CR LF stays as it is, an LF alone becomes a CR LF and a CR that ends
// nothing is dropped, so each line lies in the buffer as it was read, and as
// it is written unless a rule changes it. Blocks go out once the line that
// fills them is whole, and reads come between lines, or within one, as the
// reader's own line reading makes them.
Stop RewriteInPlace(TextReader& reader, TextWriter& writer, LastLine& last,
                    bool& moduleInserted) {
  // The line being read starts at `lineStart` in the writer's buffer;
  // `lineRead` tells whether an earlier read gave any of its bytes.
  std::size_t lineStart = writer.Used();
  bool lineRead = false;
  for (;;) {
    const std::size_t moved =
        writer.Reserve(RoomForARead, std::min(lineStart, last.start));
    lineStart -= moved;
    if (last.InWriter()) last.start -= moved;
    char* const base = writer.Data();
    const std::string_view buffered = reader.Buffered();
    const char* const begin = buffered.data();
    const char* const stop = begin + buffered.size();
    std::size_t sent = writer.Sent();

    // Ends the line at `end` in the buffer: puts its line end there, applies
    // the rules and sends the blocks it fills.
    const auto endLine = [&](std::size_t end) {
      std::memcpy(base + end, OutputLineEnd.data(), OutputLineEnd.size());
      last = {lineStart, end - lineStart};
      end += OutputLineEnd.size();
      if (RuleMayApply(base[lineStart], last.size)) [[unlikely]] {
        const std::string_view line(base + lineStart, last.size);
        const RewrittenLines output = RewriteLine(line, ModuleLineSeen);
        ModuleLineSeen = output.moduleLineSeen;
        // Only the insertion makes more than one line of one.
        if (output.count > 1) moduleInserted = true;
        if (output.count != 1 || output.lines[0].data() != line.data()) {
          // The line read goes to CurrentLine; its output takes its place.
          last.Settle(writer);
          end = lineStart;
          for (std::string_view written : output) {
            std::memcpy(base + end, written.data(), written.size());
            end += written.size();
            std::memcpy(base + end, OutputLineEnd.data(), OutputLineEnd.size());
            end += OutputLineEnd.size();
          }
        }
      }
      if (end - sent >= TextBufferSize) {
        writer.SetUsed(end);
        if (const int code = writer.SendBlocks(); code != 0) [[unlikely]] {
          FailLine(last, writer, code);
        }
        sent = writer.Sent();
      }
      lineStart = end;
      lineRead = false;
    };

    const char* in = begin;
    const char* lineIn = begin;
    char* out = base + writer.Used();
    const char* byte;
    for (;;) {
      std::uint64_t marks;
      std::uint64_t word = WordAt(in);
      std::memcpy(out, &word, sizeof word);
      while ((marks = ControlBytes(word)) == 0) {
        in += sizeof word;
        out += sizeof word;
        word = WordAt(in);
        std::memcpy(out, &word, sizeof word);
      }
      byte = in + FirstMarked(marks);
      char* const outByte = out + (byte - in);
      const char* after;
      if (*byte == CarriageReturn && byte[1] == LineFeed) {
        after = byte + 2;
      } else if (*byte == LineFeed) {
        after = byte + 1;
      } else if (*byte == CarriageReturn && byte + 1 != stop) {
        // A CR that ends nothing: dropped, and the copy goes on after it.
        in = byte + 1;
        out = outByte;
        continue;
      } else if (!IsLineByte(*byte)) {
        // Another control byte, or a space the test marks beside one.
        in = byte + 1;
        out = outByte + 1;
        continue;
      } else {
        // A Ctrl-Z, the mark after the data, or a CR just before it.
        break;
      }
      endLine(static_cast<std::size_t>(outByte - base));
      in = lineIn = after;
      out = base + lineStart;
    }
    writer.SetUsed(static_cast<std::size_t>(out - base) +
                   static_cast<std::size_t>(byte - in));
    reader.Consume(static_cast<std::size_t>(byte - begin));
    lineRead = lineRead || byte != lineIn;
    if (byte == stop) {
      reader.Refill();
      if (const int code = reader.TakeError(); code != 0) [[unlikely]] {
        // A read between two lines is the end test's.
        if (!lineRead) FailLine(last, writer, code);
        FailInsideLine(writer, lineStart, code);
      }
      if (reader.Buffered().empty()) {
        // The data ended, and with it a line it held no line end of.
        if (lineRead) {
          endLine(writer.Used());
          writer.SetUsed(lineStart);
        }
        return Stop::DataEnded;
      }
    } else if (*byte == EndOfFileMark) {
      // A Ctrl-Z, content unless it ends the data: the reader's own line
      // reading takes the line.
      if (!lineRead) return Stop::AtLineStart;
      CurrentLine.assign(base + lineStart, writer.Used() - lineStart);
      writer.SetUsed(lineStart);
      last = LastLine();
      return Stop::InsideTheLine;
    } else if (!reader.HasByteAfterCurrent()) {
      // A CR that ends the data ends the line.
      if (const int code = reader.TakeError(); code != 0) [[unlikely]] {
        FailInsideLine(writer, lineStart, code);
      }
      reader.Consume(1);
      endLine(writer.Used());
      writer.SetUsed(lineStart);
    }
    // Otherwise the CR now leads the buffer, before the read's bytes.
  }
}

}  // namespace

bool RewriteConfiguration(Platform& platform) {
  const std::string configPath = ConfigFolder + std::string(ConfigFileName);
  const std::string workPath = ConfigFolder + std::string(WorkFileName);

  FileHandle input = 0;
  CheckIo(platform.OpenForReading(configPath, &input));
  TextReader reader(platform, input);
  FileHandle work = 0;
  int created = platform.CreateForWriting(workPath, &work);
  // Windows will not recreate a hidden or system file as a plain one, so a
  // work file an earlier run left and someone hid would block every run
  // after. Such a file is made plain and created once more; a read-only one
  // still refuses, and the configuration file is never changed this way.
  if (created == AccessDeniedCode && platform.ClearHiddenAndSystem(workPath)) {
    created = platform.CreateForWriting(workPath, &work);
  }
  CheckIo(created);
  TextWriter writer(platform, work);

  bool moduleInserted = false;
  LastLine last;
  for (;;) {
    const Stop stop = RewriteInPlace(reader, writer, last, moduleInserted);
    if (stop == Stop::DataEnded) break;
    // A line with a Ctrl-Z, which ends the data when it is the last byte, is
    // read a byte rule at a time, and gathered in CurrentLine.
    if (stop == Stop::AtLineStart) {
      const bool atEnd = reader.AtEnd();
      if (const int code = reader.TakeError(); code != 0) [[unlikely]] {
        FailLine(last, writer, code);
      }
      if (atEnd) break;
      reader.ReadLine(CurrentLine);
    } else {
      reader.ReadRestOfLine(CurrentLine);
    }
    last = LastLine();
    CheckIo(reader.TakeError());
    const RewrittenLines output = RewriteLine(CurrentLine, ModuleLineSeen);
    ModuleLineSeen = output.moduleLineSeen;
    if (output.count > 1) moduleInserted = true;
    for (std::string_view line : output) CheckIo(writer.WriteLine(line));
  }
  last.Settle(writer);
  CheckIo(reader.Close());
  CheckIo(writer.Close());
  // Only a complete, durable work file takes the configuration file's place.
  CheckIo(platform.Replace(workPath, configPath));
  // A module line that was read is written back unchanged.
  return moduleInserted || ModuleLineSeen;
}
