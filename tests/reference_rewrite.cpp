#include "reference_rewrite.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "io_error.h"
#include "location.h"
#include "rewrite.h"

namespace {

bool IsLineByte(char byte) {
  return byte == LineFeed || byte == CarriageReturn || byte == EndOfFileMark;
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

// The first LF, CR or Ctrl-Z in [start, stop), or stop when there is none:
// the bytes before it are plain line content. Text is mostly printable, so
// sixteen bytes at a time, two words, are passed over while none is a
// control byte, then eight, and only a control byte is looked at on its own.
const char* FindLineByte(const char* start, const char* stop) {
  for (;;) {
    std::uint64_t marks = 0;
    while (stop - start >= 16) {
      const std::uint64_t first = ControlBytes(start);
      const std::uint64_t second = ControlBytes(start + 8);
      if ((first | second) != 0) {
        marks = first != 0 ? first : second;
        if (first == 0) start += 8;
        break;
      }
      start += 16;
    }
    while (marks == 0 && stop - start >= 8) {
      marks = ControlBytes(start);
      if (marks == 0) start += 8;
    }
    if (marks == 0) break;
    start += FirstMarked(marks);
    if (IsLineByte(*start)) return start;
    ++start;
  }
  while (start != stop && !IsLineByte(*start)) ++start;
  return start;
}

// Reads lines from a file opened for reading. A failed read ends the data and
// leaves its code pending until TakeError.
class ReferenceReader {
 public:
  ReferenceReader(Platform& platform, FileHandle file);
  ~ReferenceReader();
  ReferenceReader(const ReferenceReader&) = delete;
  ReferenceReader& operator=(const ReferenceReader&) = delete;

  // True at the end of the data, before a final Ctrl-Z, or after a failed
  // read; consumes nothing.
  bool AtEnd();
  // Reads the next line into `line` and moves past its line end.
  void ReadLine(std::string& line);
  // The code of a failed read since the last call, or 0; resets it.
  int TakeError();
  // Closes the file.
  int Close();

 private:
  void Fill();
  bool HasByteAfterCurrent();
  void ReadMore(std::size_t offset);

  Platform& platform_;
  FileHandle file_;
  bool open_ = true;
  bool dataEnded_ = false;
  int error_ = 0;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  char buffer_[TextBufferSize];
};

// Writes lines to a file created for writing.
class ReferenceWriter {
 public:
  ReferenceWriter(Platform& platform, FileHandle file);
  ~ReferenceWriter();
  ReferenceWriter(const ReferenceWriter&) = delete;
  ReferenceWriter& operator=(const ReferenceWriter&) = delete;

  // Writes the line and its line end; returns the code of a failed block
  // write, after which nothing more is written.
  int WriteLine(std::string_view line);
  // Writes the buffered rest, puts the file on stable storage and closes it;
  // returns the first failure's code. A failure before the close leaves the
  // file open.
  int Close();

 private:
  int Append(std::string_view bytes);
  int AppendLine(std::string_view line);
  void CopyIn(std::string_view bytes);

  Platform& platform_;
  FileHandle file_;
  bool open_ = true;
  std::size_t used_ = 0;
  char buffer_[TextBufferSize];
};

ReferenceReader::ReferenceReader(Platform& platform, FileHandle file)
    : platform_(platform), file_(file) {}

// A run that fails leaves its files to be closed here, unflushed, as the
// system would at process end.
ReferenceReader::~ReferenceReader() {
  if (open_) platform_.Close(file_);
}

void ReferenceReader::ReadMore(std::size_t offset) {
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
}

// Refills the empty buffer unless the data has ended.
void ReferenceReader::Fill() {
  if (!dataEnded_) ReadMore(0);
}

// Whether another byte follows the current one. When the current byte is the
// last in the buffer, it moves to the front and the read fills the rest, so a
// CR LF or a final Ctrl-Z split across two reads is still seen whole.
bool ReferenceReader::HasByteAfterCurrent() {
  if (length_ - position_ >= 2) return true;
  if (dataEnded_) return false;
  buffer_[0] = buffer_[position_];
  ReadMore(1);
  return length_ >= 2;
}

bool ReferenceReader::AtEnd() {
  if (position_ == length_) Fill();
  if (position_ == length_) return true;
  return buffer_[position_] == EndOfFileMark && !HasByteAfterCurrent();
}

void ReferenceReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (position_ == length_) {
      Fill();
      if (position_ == length_) return;
    }
    const char* start = buffer_ + position_;
    const char* stop = buffer_ + length_;
    const char* special = FindLineByte(start, stop);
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

int ReferenceReader::TakeError() { return std::exchange(error_, 0); }

int ReferenceReader::Close() {
  open_ = false;
  return platform_.Close(file_);
}

ReferenceWriter::ReferenceWriter(Platform& platform, FileHandle file)
    : platform_(platform), file_(file) {}

ReferenceWriter::~ReferenceWriter() {
  if (open_) platform_.Close(file_);
}

// Copies bytes that leave room in the buffer.
void ReferenceWriter::CopyIn(std::string_view bytes) {
  std::copy_n(bytes.data(), bytes.size(), buffer_ + used_);
  used_ += bytes.size();
}

int ReferenceWriter::Append(std::string_view bytes) {
  for (;;) {
    const std::size_t room = TextBufferSize - used_;
    // Bytes that leave room in the buffer are only copied; a block goes out
    // as soon as the buffer is full.
    if (bytes.size() < room) {
      CopyIn(bytes);
      return 0;
    }
    std::copy_n(bytes.data(), room, buffer_ + used_);
    bytes.remove_prefix(room);
    // A failed block is lost, as the system would lose it.
    used_ = 0;
    const int code = platform_.Write(file_, buffer_, TextBufferSize);
    if (code != 0) return code;
  }
}

int ReferenceWriter::WriteLine(std::string_view line) {
  // Most lines fit in the buffer's room with their line end and leave it
  // short of full, so no block goes out: they are only copied.
  if (line.size() + OutputLineEnd.size() < TextBufferSize - used_) {
    CopyIn(line);
    CopyIn(OutputLineEnd);
    return 0;
  }
  return AppendLine(line);
}

// A line that fills the buffer: a block goes out within it or just after.
int ReferenceWriter::AppendLine(std::string_view line) {
  if (const int code = Append(line); code != 0) return code;
  // The line end mostly fits in the room the line left; copied here, its
  // fixed size needs no call.
  if (OutputLineEnd.size() < TextBufferSize - used_) {
    CopyIn(OutputLineEnd);
    return 0;
  }
  return Append(OutputLineEnd);
}

int ReferenceWriter::Close() {
  if (used_ > 0) {
    const int code = platform_.Write(file_, buffer_, used_);
    if (code != 0) return code;
    used_ = 0;
  }
  if (const int code = platform_.Sync(file_); code != 0) return code;
  open_ = false;
  return platform_.Close(file_);
}

}  // namespace

bool ReferenceRewriteConfiguration(Platform& platform) {
  const std::string configPath = ConfigFolder + std::string(ConfigFileName);
  const std::string workPath = ConfigFolder + std::string(WorkFileName);

  FileHandle input = 0;
  CheckIo(platform.OpenForReading(configPath, &input));
  ReferenceReader reader(platform, input);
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
  ReferenceWriter writer(platform, work);

  bool moduleInserted = false;
  for (;;) {
    const bool atEnd = reader.AtEnd();
    CheckIo(reader.TakeError());
    if (atEnd) break;
    reader.ReadLine(CurrentLine);
    CheckIo(reader.TakeError());
    const RewrittenLines output = RewriteLine(CurrentLine, ModuleLineSeen);
    ModuleLineSeen = output.moduleLineSeen;
    // Only the insertion makes more than one line of one.
    if (output.count > 1) moduleInserted = true;
    for (std::string_view line : output) CheckIo(writer.WriteLine(line));
  }
  CheckIo(reader.Close());
  CheckIo(writer.Close());
  // Only a complete, durable work file takes the configuration file's place.
  CheckIo(platform.Replace(workPath, configPath));
  // A module line that was read is written back unchanged.
  return moduleInserted || ModuleLineSeen;
}
