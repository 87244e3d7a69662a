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

// A word of the eight bytes at `bytes` with the top bit of each byte below
// 0x20, as LF, CR and Ctrl-Z are, set, or 0 when there is none: subtracting
// 0x20 from every byte wraps exactly those. The borrow may also mark a space
// next to such a byte, so a marked byte is looked at before it counts.
std::uint64_t ControlBytes(const char* bytes) {
  constexpr std::uint64_t EveryByte = 0x0101010101010101;
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return (word - EveryByte * 0x20) & ~word & EveryByte * 0x80;
}

// Where the first marked byte in memory stands among the eight: the word's
// lowest on a little-endian processor, its highest on a big-endian one.
std::size_t FirstMarked(std::uint64_t marks) {
  const int bit = std::endian::native == std::endian::little
                      ? std::countr_zero(marks)
                      : std::countl_zero(marks);
  return static_cast<std::size_t>(bit) / 8;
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
    while ((marks = ControlBytes(start)) == 0) start += 8;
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

// Whether a rule may apply to a line that starts with this byte and is at
// least this long.
bool RuleMayApplyToLonger(char first, std::size_t size) {
  return size <= RuleLineLengths[static_cast<unsigned char>(first)].longest;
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
    : platform_(platform), file_(file) {}

// A run that fails leaves its files to be closed here, unflushed, as the
// system would at process end.
TextReader::~TextReader() {
  if (open_) platform_.Close(file_);
}

void TextReader::ReadMore(std::size_t offset) {
  // The read goes to the other buffer, but for a byte kept back that already
  // stands at the front of this one.
  char* target = buffer_;
  if (offset == 0 || position_ != 0) {
    target = buffer_ == buffers_[0] ? buffers_[1] : buffers_[0];
    if (offset != 0) target[0] = buffer_[position_];
  }
  buffer_ = target;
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

// Whether another byte follows the current one. When the current byte is the
// last in the buffer, it moves to the front of a buffer and the read fills
// the rest, so a CR LF or a final Ctrl-Z split across two reads is still seen
// whole.
bool TextReader::HasByteAfterCurrent() {
  if (length_ - position_ >= 2) return true;
  if (dataEnded_) return false;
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

// Copies bytes that leave room in the buffer.
void TextWriter::CopyIn(std::string_view bytes) {
  std::memcpy(block_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

int TextWriter::WriteHeld() {
  held_ = false;
  return platform_.Write(file_, OtherBlock(), TextBufferSize);
}

[[gnu::always_inline]] inline int TextWriter::Append(std::string_view bytes,
                                                     std::size_t& taken) {
  return AppendBeforeRead(bytes, 0, taken);
}

[[gnu::always_inline]] inline int TextWriter::AppendBeforeRead(
    std::string_view bytes, std::size_t pieceSize, std::size_t& taken) {
  taken = 0;
  if (held_) [[unlikely]] {
    if (const int code = WriteHeld(); code != 0) return code;
  }
  // Bytes that leave room in the buffer are only copied.
  if (bytes.size() < Room()) {
    CopyIn(bytes);
    return 0;
  }
  return AppendFilling(bytes, bytes.size() - pieceSize < Room(), taken);
}

// Bytes that fill the buffer: a block goes out within them or at their end,
// or, the first one, is held back.
[[gnu::noinline]] int TextWriter::AppendFilling(std::string_view bytes,
                                                bool hold, std::size_t& taken) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  std::size_t room = Room();
  for (;;) {
    std::memcpy(block_ + used_, data, room);
    data += room;
    left -= room;
    taken += room;
    char* const full = block_;
    block_ = OtherBlock();
    used_ = 0;
    if (hold) {
      held_ = true;
      hold = false;
    } else if (const int code = platform_.Write(file_, full, TextBufferSize);
               code != 0) {
      // A failed block is lost, as the system would lose it.
      return code;
    }
    if (left < TextBufferSize) {
      std::memcpy(block_, data, left);
      used_ = left;
      return 0;
    }
    room = TextBufferSize;
  }
}

int TextWriter::WriteLine(std::string_view line) {
  // Most lines fit in the buffer's room with their line end and leave it
  // short of full, so no block goes out: they are only copied.
  if (!held_ && line.size() + OutputLineEnd.size() < Room()) {
    CopyIn(line);
    CopyIn(OutputLineEnd);
    return 0;
  }
  return AppendLine(line);
}

// A line that fills the buffer, or that comes after a block held back: a
// block goes out within it or just after.
int TextWriter::AppendLine(std::string_view line) {
  std::size_t taken = 0;
  if (const int code = Append(line, taken); code != 0) return code;
  // The line end mostly fits in the room the line left; copied here, its
  // fixed size needs no call.
  if (OutputLineEnd.size() < Room()) {
    CopyIn(OutputLineEnd);
    return 0;
  }
  return Append(OutputLineEnd, taken);
}

int TextWriter::Close() {
  if (used_ > 0) {
    const int code = platform_.Write(file_, block_, used_);
    if (code != 0) return code;
    used_ = 0;
  }
  if (const int code = platform_.Sync(file_); code != 0) return code;
  open_ = false;
  return platform_.Close(file_);
}

namespace {

// Where the line last read lies when it is looked at in place: in the
// buffer, or in two pieces when it was split across two reads. CurrentLine is
// made from it wherever a failure or the end of the pass lets anything see
// CurrentLine, and the two buffers keep it there until then.
struct LineInPlace {
  std::string_view head;
  std::string_view tail;
  bool inPlace = false;
  bool split = false;

  void Set(std::string_view line) { SetSplit(line, {}, false); }
  void SetSplit(std::string_view first, std::string_view second,
                bool splitAcrossReads) {
    head = first;
    tail = second;
    inPlace = true;
    split = splitAcrossReads;
  }
  // Makes CurrentLine the line last read.
  void Settle() {
    if (!inPlace) return;
    CurrentLine.assign(head);
    CurrentLine.append(tail);
    inPlace = false;
    split = false;
  }
};

// Raises the failure of a write for the line last read.
[[gnu::noinline]] void FailLine(LineInPlace& line, int code) {
  line.Settle();
  RaiseIoError(code);
}

// Writes bytes that are the output of the line last read, or of the lines
// before it in the same run.
void WriteBytes(TextWriter& writer, std::string_view bytes, LineInPlace& line) {
  std::size_t taken = 0;
  if (const int code = writer.Append(bytes, taken); code != 0) [[unlikely]] {
    FailLine(line, code);
  }
}

// The line of a run whose output filled the failed block: the line of the
// byte `taken` - 1 of the run, or its first line when the failed block is one
// held back before it. A run is of whole lines no rule changes, each ending
// in CR LF, that come out as they went in; it may start with the second
// piece of the split line `last` holds.
[[gnu::noinline]] void FailRun(const char* start, std::size_t taken,
                               LineInPlace& last, int code) {
  const char* lineStart = start + (taken > 0 ? taken - 1 : 0);
  while (lineStart != start && lineStart[-1] != LineFeed) --lineStart;
  const char* end = lineStart;
  while (*end != CarriageReturn && *end != LineFeed) ++end;
  const std::string_view line(lineStart,
                              static_cast<std::size_t>(end - lineStart));
  if (!(last.split && last.tail.data() == lineStart)) last.Set(line);
  FailLine(last, code);
}

// Sends the run [start, stop) to the writer. A failed block is the failure
// of the line that filled it.
[[gnu::always_inline]] inline void SendRun(TextWriter& writer,
                                           const char* start, const char* stop,
                                           LineInPlace& last) {
  std::size_t taken = 0;
  const std::string_view bytes(start, static_cast<std::size_t>(stop - start));
  if (const int code = writer.Append(bytes, taken); code != 0) [[unlikely]] {
    FailRun(start, taken, last, code);
  }
}

// What RewriteInPlace did.
enum class Taken {
  Lines,     // It rewrote and wrote one line or more.
  Gathered,  // It read a line into CurrentLine, for the caller to finish.
  Nothing,   // The next line needs the reader's own line reading.
};

// Rewrites and writes the lines that lie whole in the buffer, and a line
// split between this read and the next, up to the first line that holds a CR
// that ends nothing or a Ctrl-Z, or that runs on past the next read. A line
// it gathers in CurrentLine is left to the caller, to be written from byte
// `sent` on, the bytes before it written already, and with no rule to apply
// when `sent` is not 0.
//
// The bytes go eight at a time, and only the control bytes are looked at on
// their own. A line no rule changes that ends in CR LF comes out as it went
// in, line end included, so each run of such lines goes to the writer in one
// piece: before a line that comes out otherwise, and before a read.
Taken RewriteInPlace(TextReader& reader, TextWriter& writer, LineInPlace& last,
                     bool& moduleInserted, std::size_t& sent) {
  std::string_view buffered = reader.Buffered();
  const char* begin = buffered.data();
  const char* stop = begin + buffered.size();
  const char* run = begin;
  const char* lineStart = begin;
  // The start of the last line taken whole in this buffer, if any; it ends
  // with the line end before lineStart.
  const char* lastStart = nullptr;
  const char* word = begin;
  for (;;) {
    const char* byte = nullptr;
    for (bool stopped = false; !stopped; word += 8) {
      std::uint64_t marks;
      while ((marks = ControlBytes(word)) == 0) word += 8;
      do {
        byte = word + FirstMarked(marks);
        marks = WithoutFirstMarked(marks);
        const char* after;
        if (*byte == CarriageReturn && byte[1] == LineFeed) {
          // The LF's mark, when it is in this word, comes next.
          if (byte + 1 != word + 8) marks = WithoutFirstMarked(marks);
          after = byte + 2;
        } else if (*byte == LineFeed) {
          // The LF of a CR LF whose CR ended the word before.
          if (byte + 1 == lineStart) continue;
          after = byte + 1;
        } else if (IsLineByte(*byte)) {
          stopped = true;
          break;
        } else {
          continue;
        }
        const std::string_view line(lineStart,
                                    static_cast<std::size_t>(byte - lineStart));
        if (RuleMayApply(*lineStart, line.size())) [[unlikely]] {
          const RewrittenLines output = RewriteLine(line, ModuleLineSeen);
          if (output.count != 1 || output.lines[0].data() != line.data() ||
              output.moduleLineSeen != ModuleLineSeen) {
            SendRun(writer, run, lineStart, last);
            ModuleLineSeen = output.moduleLineSeen;
            // Only the insertion makes more than one line of one.
            if (output.count > 1) moduleInserted = true;
            last.Set(line);
            for (std::string_view written : output) {
              if (const int code = writer.WriteLine(written); code != 0)
                  [[unlikely]] {
                FailLine(last, code);
              }
            }
            lastStart = lineStart;
            run = lineStart = after;
            continue;
          }
        }
        if (*byte == LineFeed) {
          SendRun(writer, run, byte, last);
          last.Set(line);
          WriteBytes(writer, OutputLineEnd, last);
          run = after;
        }
        lastStart = lineStart;
        lineStart = after;
      } while (marks != 0);
    }
    // A line that holds a CR that ends nothing or a Ctrl-Z, or none left.
    if (byte != stop || lineStart == stop) break;

    // The line runs on into the next read, which leaves these bytes where
    // they are, in the other buffer. When no rule can change a line that
    // starts so, whatever follows, they go to the writer now, and a block
    // they fill is held back until the line has been read.
    const std::string_view head(lineStart,
                                static_cast<std::size_t>(stop - lineStart));
    const bool headSent = !RuleMayApplyToLonger(head.front(), head.size());
    std::size_t taken = 0;
    if (const int code = writer.AppendBeforeRead(
            {run,
             static_cast<std::size_t>((headSent ? stop : lineStart) - run)},
            headSent ? head.size() : 0, taken);
        code != 0) [[unlikely]] {
      FailRun(run, taken, last, code);
    }
    reader.Consume(static_cast<std::size_t>(stop - begin));
    reader.Refill();
    buffered = reader.Buffered();
    begin = buffered.data();
    stop = begin + buffered.size();
    lastStart = nullptr;
    const char* end = FindLineByte(begin);
    const bool lineEnds =
        end != stop &&
        (*end == LineFeed || (*end == CarriageReturn && end[1] == LineFeed));
    const std::string_view tail(begin, static_cast<std::size_t>(end - begin));
    if (!lineEnds ||
        (!headSent && RuleMayApply(head.front(), head.size() + tail.size()))) {
      // The data ended or failed here, the line runs on further or holds a
      // CR or Ctrl-Z of its own, or a rule may change it: it is gathered.
      last = LineInPlace();
      CurrentLine.assign(head);
      sent = headSent ? head.size() : 0;
      if (begin == stop) return Taken::Gathered;
      if (!lineEnds) {
        reader.ReadRestOfLine(CurrentLine);
        return Taken::Gathered;
      }
      CurrentLine.append(tail);
      reader.Consume(static_cast<std::size_t>(end - begin) +
                     (*end == LineFeed ? 1 : 2));
      return Taken::Gathered;
    }
    last.SetSplit(head, tail, true);
    // A failed block is the failure of this line.
    if (!headSent) WriteBytes(writer, head, last);
    run = begin;
    lineStart = end + (*end == LineFeed ? 1 : 2);
    if (*end == LineFeed) {
      SendRun(writer, run, end, last);
      WriteBytes(writer, OutputLineEnd, last);
      run = lineStart;
    }
    word = lineStart;
  }
  SendRun(writer, run, lineStart, last);
  reader.Consume(static_cast<std::size_t>(lineStart - begin));
  if (lastStart != nullptr) {
    const char* lastEnd = lineStart - 1;
    if (lastEnd != lastStart && lastEnd[-1] == CarriageReturn) --lastEnd;
    last.Set({lastStart, static_cast<std::size_t>(lastEnd - lastStart)});
  } else if (last.split) {
    // The next read overwrites the first piece of a split line.
    last.Settle();
  }
  return lineStart == begin ? Taken::Nothing : Taken::Lines;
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
  LineInPlace last;
  for (;;) {
    const bool atEnd = reader.AtEnd();
    if (const int code = reader.TakeError(); code != 0) [[unlikely]] {
      FailLine(last, code);
    }
    if (atEnd) break;
    std::size_t sent = 0;
    const Taken taken =
        RewriteInPlace(reader, writer, last, moduleInserted, sent);
    if (taken == Taken::Lines) continue;
    if (taken == Taken::Nothing) {
      // A line with a CR or Ctrl-Z of its own, or one longer than a read.
      last = LineInPlace();
      reader.ReadLine(CurrentLine);
    }
    CheckIo(reader.TakeError());
    const RewrittenLines output =
        sent == 0 ? RewriteLine(CurrentLine, ModuleLineSeen)
                  : RewrittenLines{{std::string_view(CurrentLine).substr(sent)},
                                   1,
                                   ModuleLineSeen};
    ModuleLineSeen = output.moduleLineSeen;
    if (output.count > 1) moduleInserted = true;
    for (std::string_view line : output) CheckIo(writer.WriteLine(line));
  }
  last.Settle();
  CheckIo(reader.Close());
  CheckIo(writer.Close());
  // Only a complete, durable work file takes the configuration file's place.
  CheckIo(platform.Replace(workPath, configPath));
  // A module line that was read is written back unchanged.
  return moduleInserted || ModuleLineSeen;
}
