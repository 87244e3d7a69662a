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

// Copies the bytes from `in` to `out` a word at a time, up to and with the
// first word that holds a byte below 0x20; returns that word's
// ControlBytes, with `in` and `out` left at the word. Inlined, so that the
// two pointers stay in registers.
[[gnu::always_inline]] inline std::uint64_t CopyToControlByte(const char*& in,
                                                              char*& out) {
  for (;;) {
    const std::uint64_t word = WordAt(in);
    std::memcpy(out, &word, sizeof word);
    if (const std::uint64_t marks = ControlBytes(word); marks != 0) {
      return marks;
    }
    in += sizeof word;
    out += sizeof word;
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

bool TextReader::CarryLastByteAndRead() {
  if (dataEnded_) return false;
  buffer_[0] = buffer_[position_];
  ReadMore(1);
  return length_ >= 2;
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

// The last whole line read, where the pass has it: in the writer's buffer,
// from `start` for `size` bytes, or, with `start` InCurrentLine, in
// CurrentLine. It exists so that the pass need not copy every line to
// CurrentLine: a line goes there only when a rule is about to overwrite it
// in the buffer, when a check fails, and at the end of the pass.
struct LastLine {
  static constexpr std::size_t InCurrentLine = SIZE_MAX;
  std::size_t start = InCurrentLine;
  std::size_t size = 0;

  bool InWriter() const { return start != InCurrentLine; }
};

// The rewrite pass, made in place: the bytes read are copied to the writer's
// buffer, where each line is ended, rewritten when a rule applies, and sent
// in whole blocks once it is whole. A CR LF stays as it is, an LF alone
// becomes a CR LF and a CR that ends nothing is dropped, so a line lies in
// the buffer as it was read, and as it is written unless a rule changes it.
// Each read and each write comes where a reader and a writer of one line at
// a time would make it.
class InPlacePass {
 public:
  InPlacePass(TextReader& reader, TextWriter& writer)
      : reader_(reader), writer_(writer), lineStart_(writer.Used()) {}

  // Rewrites every line up to the end of the data; returns whether the
  // module section was inserted.
  bool Run();

 private:
  void MakeRoomForARead();
  void CopyLines();
  bool TakeStopByte();
  bool ReadOnOrEnd();
  bool TakeEndOfFileMark();
  bool TakeLastCarriageReturn();
  std::size_t EndLine(char* base, std::size_t lineStart, std::size_t end);
  [[gnu::noinline]] std::size_t ApplyRules(char* base, std::size_t end);
  [[gnu::noinline]] std::size_t PutInPlaceOfLastLine(
      char* base, const RewrittenLines& output);
  std::size_t SendBlocksBefore(std::size_t end);
  void EndFinalLine();
  void CheckRead();
  void SaveLastLine();
  [[gnu::noinline, gnu::cold]] void RaiseWithLastLine(int code);
  [[gnu::noinline, gnu::cold]] void RaiseWithLineSoFar(int code);

  TextReader& reader_;
  TextWriter& writer_;
  // Where the line being read starts in the writer's buffer, and whether
  // the pass has taken any of its bytes.
  std::size_t lineStart_;
  bool lineBegun_ = false;
  LastLine last_;
  bool moduleInserted_ = false;
};

bool InPlacePass::Run() {
  do {
    MakeRoomForARead();
    CopyLines();
  } while (TakeStopByte());
  SaveLastLine();
  return moduleInserted_;
}

// Makes room in the writer's buffer for a read's bytes. The bytes sent
// before the line being read and the last whole line make it.
void InPlacePass::MakeRoomForARead() {
  const std::size_t moved =
      writer_.Reserve(RoomForARead, std::min(lineStart_, last_.start));
  lineStart_ -= moved;
  if (last_.InWriter()) last_.start -= moved;
}

// Copies the bytes read to the writer's buffer and ends each line they
// complete, up to the first byte that the bytes read cannot settle: the mark
// after the data, a Ctrl-Z, or a CR that is the last byte read. Text is
// mostly printable, so the bytes go eight at a time, and only a word's
// control bytes are looked at on their own. Leaves that byte first in the
// reader's Buffered() and the bytes before it up to the writer's Used().
void InPlacePass::CopyLines() {
  char* const base = writer_.Data();
  const std::string_view buffered = reader_.Buffered();
  const char* const begin = buffered.data();
  const char* const stop = begin + buffered.size();
  const char* in = begin;
  const char* lineIn = begin;
  char* out = base + writer_.Used();
  std::size_t lineStart = lineStart_;
  std::size_t sent = writer_.Sent();
  const char* byte;
  for (;;) {
    const std::uint64_t marks = CopyToControlByte(in, out);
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
    lineStart =
        EndLine(base, lineStart, static_cast<std::size_t>(outByte - base));
    if (lineStart - sent >= TextBufferSize) sent = SendBlocksBefore(lineStart);
    in = lineIn = after;
    out = base + lineStart;
  }
  lineStart_ = lineStart;
  writer_.SetUsed(static_cast<std::size_t>(out - base) +
                  static_cast<std::size_t>(byte - in));
  reader_.Consume(static_cast<std::size_t>(byte - begin));
  // A line that ended here began after the first byte of the copy.
  lineBegun_ = (lineBegun_ && lineIn == begin) || byte != lineIn;
}

// Takes the byte the copy stopped at; returns false once the data has ended.
bool InPlacePass::TakeStopByte() {
  const std::string_view rest = reader_.Buffered();
  if (rest.empty()) return ReadOnOrEnd();
  if (rest.front() == EndOfFileMark) return TakeEndOfFileMark();
  return TakeLastCarriageReturn();
}

// At the mark after the data: reads on, unless the data has ended; then the
// bytes after the last line end, if any, make the final line.
bool InPlacePass::ReadOnOrEnd() {
  reader_.Refill();
  CheckRead();
  if (!reader_.Buffered().empty()) return true;
  if (lineBegun_) EndFinalLine();
  return false;
}

// At a Ctrl-Z: dropped when it is the last byte of the input, line content
// anywhere else. When it is the last byte read, the next read tells.
bool InPlacePass::TakeEndOfFileMark() {
  const bool followed =
      reader_.Buffered().size() > 1 || reader_.CarryLastByteAndRead();
  CheckRead();
  if (!followed) {
    if (lineBegun_) EndFinalLine();
    return false;
  }
  writer_.Data()[writer_.Used()] = EndOfFileMark;
  writer_.SetUsed(writer_.Used() + 1);
  reader_.Consume(1);
  lineBegun_ = true;
  return true;
}

// At a CR that is the last byte read: the next read tells whether an LF
// follows it. Read after the end test, it belongs to the line being read,
// whose read a failure fails; at the end of the data it ends that line.
bool InPlacePass::TakeLastCarriageReturn() {
  lineBegun_ = true;
  const bool followed = reader_.CarryLastByteAndRead();
  if (const int code = reader_.TakeError(); code != 0) [[unlikely]] {
    RaiseWithLineSoFar(code);
  }
  // The copy takes the CR, now first in the buffer, with the bytes after it.
  if (followed) return true;
  reader_.Consume(1);
  EndFinalLine();
  return false;
}

// Ends the line from `lineStart` to `end` in the writer's buffer: puts its
// line end there and applies the rules; returns where the next line starts.
// Inlined, since the copy ends a line every few words.
[[gnu::always_inline]] inline std::size_t InPlacePass::EndLine(
    char* base, std::size_t lineStart, std::size_t end) {
  std::memcpy(base + end, OutputLineEnd.data(), OutputLineEnd.size());
  last_ = {lineStart, end - lineStart};
  end += OutputLineEnd.size();
  if (RuleMayApply(base[lineStart], last_.size)) [[unlikely]] {
    end = ApplyRules(base, end);
  }
  return end;
}

// Applies the rules to the last whole line, whose line end ends at `end`;
// returns where their output ends. Most lines that come here are kept. It
// and the placing of a changed line stay out of the copy's loop, which then
// keeps its pointers in registers.
std::size_t InPlacePass::ApplyRules(char* base, std::size_t end) {
  const std::string_view line(base + last_.start, last_.size);
  const RewrittenLines output = RewriteLine(line, ModuleLineSeen);
  ModuleLineSeen = output.moduleLineSeen;
  if (output.count == 1 && output.lines[0].data() == line.data()) return end;
  return PutInPlaceOfLastLine(base, output);
}

// Sends the whole blocks before `end`, which the last whole line ends;
// returns how many bytes of the buffer are sent.
std::size_t InPlacePass::SendBlocksBefore(std::size_t end) {
  writer_.SetUsed(end);
  if (const int code = writer_.SendBlocks(); code != 0) [[unlikely]] {
    RaiseWithLastLine(code);
  }
  return writer_.Sent();
}

// Puts the output of the rules in place of the last whole line, which goes
// to CurrentLine first; returns where the output ends.
std::size_t InPlacePass::PutInPlaceOfLastLine(char* base,
                                              const RewrittenLines& output) {
  // Only the insertion makes more than one line of one.
  if (output.count > 1) moduleInserted_ = true;
  std::size_t end = last_.start;
  SaveLastLine();
  for (std::string_view written : output) {
    std::memcpy(base + end, written.data(), written.size());
    end += written.size();
    std::memcpy(base + end, OutputLineEnd.data(), OutputLineEnd.size());
    end += OutputLineEnd.size();
  }
  return end;
}

// Ends the line whose bytes end at the writer's Used(), at the end of the
// data, which gives it no line end of its own.
void InPlacePass::EndFinalLine() {
  lineStart_ = EndLine(writer_.Data(), lineStart_, writer_.Used());
  SendBlocksBefore(lineStart_);
}

// Raises the error of a failed read: the end test's when the pass had taken
// no byte of the line, else the line read's. Inlined, as CheckIo is, so that
// each read's check reports a location of its own.
[[gnu::always_inline]] inline void InPlacePass::CheckRead() {
  const int code = reader_.TakeError();
  if (code == 0) return;
  if (!lineBegun_) RaiseWithLastLine(code);
  RaiseWithLineSoFar(code);
}

// Makes CurrentLine the last whole line, unless it holds it already.
void InPlacePass::SaveLastLine() {
  if (last_.InWriter()) {
    CurrentLine.assign(writer_.Data() + last_.start, last_.size);
  }
  last_.start = LastLine::InCurrentLine;
}

// These raise the error of a failed check at the location of their caller,
// so that each check site reports its own: after a failed end test or
// output line, with CurrentLine the last whole line; after a failed line
// read, with the bytes taken of the line so far.
void InPlacePass::RaiseWithLastLine(int code) {
  SaveLastLine();
  RaiseIoErrorFrom(
      code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

void InPlacePass::RaiseWithLineSoFar(int code) {
  CurrentLine.assign(writer_.Data() + lineStart_, writer_.Used() - lineStart_);
  RaiseIoErrorFrom(
      code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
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

  const bool moduleInserted = InPlacePass(reader, writer).Run();
  CheckIo(reader.Close());
  CheckIo(writer.Close());
  // Only a complete, durable work file takes the configuration file's place.
  CheckIo(platform.Replace(workPath, configPath));
  // A module line that was read is written back unchanged.
  return moduleInserted || ModuleLineSeen;
}
