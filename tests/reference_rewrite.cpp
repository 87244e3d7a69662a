#include "reference_rewrite.h"

#include <string>
#include <string_view>
#include <utility>

#include "io_error.h"
#include "location.h"
#include "rewrite.h"

namespace {

// Reads a file one byte at a time through a buffer of TextBufferSize bytes.
// A failed read ends the data and leaves its code pending until TakeError.
class ByteReader {
 public:
  ByteReader(Platform& platform, FileHandle file)
      : platform_(platform), file_(file) {}
  // A run that fails leaves its files to be closed here, unflushed, as the
  // system would at process end.
  ~ByteReader() {
    if (open_) platform_.Close(file_);
  }
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // Whether there is a byte to take, reading when every byte read is taken.
  bool HasByte() {
    if (position_ == length_ && !dataEnded_) Read(0);
    return position_ < length_;
  }
  // The byte to take; only after HasByte.
  char Byte() const { return buffer_[position_]; }
  // Whether a byte follows the one to take. When that one is the last in
  // the buffer, it moves to the front and a read fills the rest after it.
  bool HasByteAfter() {
    if (length_ - position_ >= 2) return true;
    if (dataEnded_) return false;
    buffer_[0] = buffer_[position_];
    Read(1);
    return length_ >= 2;
  }
  // The byte after the one to take; only after HasByteAfter.
  char ByteAfter() const { return buffer_[position_ + 1]; }
  void Take() { ++position_; }
  // The code of a failed read since the last call, or 0; resets it.
  int TakeError() { return std::exchange(error_, 0); }
  int Close() {
    open_ = false;
    return platform_.Close(file_);
  }

 private:
  // Reads into the buffer from `offset` on, after the bytes before it.
  void Read(std::size_t offset) {
    std::size_t count = 0;
    const int code = platform_.Read(file_, buffer_ + offset,
                                    TextBufferSize - offset, &count);
    if (code != 0) error_ = code;
    if (code != 0 || count == 0) dataEnded_ = true;
    position_ = 0;
    length_ = offset + count;
  }

  Platform& platform_;
  FileHandle file_;
  bool open_ = true;
  bool dataEnded_ = false;
  int error_ = 0;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  char buffer_[TextBufferSize];
};

// Writes a file one byte at a time through a buffer of TextBufferSize bytes,
// each full buffer as one block.
class ByteWriter {
 public:
  ByteWriter(Platform& platform, FileHandle file)
      : platform_(platform), file_(file) {}
  ~ByteWriter() {
    if (open_) platform_.Close(file_);
  }
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  // Writes the line and its line end; returns the code of a failed block
  // write, after which nothing more is written.
  int WriteLine(std::string_view line) {
    for (const char byte : std::string(line) + "\r\n") {
      buffer_[used_++] = byte;
      if (used_ < TextBufferSize) continue;
      // A failed block is lost, as the system would lose it.
      used_ = 0;
      if (const int code = platform_.Write(file_, buffer_, TextBufferSize);
          code != 0) {
        return code;
      }
    }
    return 0;
  }
  // Writes the rest, puts the file on stable storage and closes it; returns
  // the first failure's code. A failure before the close leaves it open.
  int Close() {
    if (used_ > 0) {
      if (const int code = platform_.Write(file_, buffer_, used_); code != 0) {
        return code;
      }
    }
    if (const int code = platform_.Sync(file_); code != 0) return code;
    open_ = false;
    return platform_.Close(file_);
  }

 private:
  Platform& platform_;
  FileHandle file_;
  bool open_ = true;
  std::size_t used_ = 0;
  char buffer_[TextBufferSize];
};

// The end test: true at the end of the data, at a Ctrl-Z that is the last
// byte of the input, or after a failed read; takes nothing.
bool AtEnd(ByteReader& reader) {
  if (!reader.HasByte()) return true;
  return reader.Byte() == '\x1A' && !reader.HasByteAfter();
}

// Reads the next line into `line` and moves past its line end: an LF, or a
// CR LF. A CR before anything else is dropped, a Ctrl-Z is content unless it
// is the last byte of the input, and the end of the data ends a line too.
void ReadLine(ByteReader& reader, std::string& line) {
  line.clear();
  while (reader.HasByte()) {
    const char byte = reader.Byte();
    if (byte == '\n') {
      reader.Take();
      return;
    }
    if (byte == '\r') {
      // A CR that ends the data ends the line.
      if (!reader.HasByteAfter()) {
        reader.Take();
        return;
      }
      const bool lineFeedFollows = reader.ByteAfter() == '\n';
      reader.Take();
      if (lineFeedFollows) {
        reader.Take();
        return;
      }
      continue;
    }
    if (byte == '\x1A' && !reader.HasByteAfter()) return;
    line.push_back(byte);
    reader.Take();
  }
}

}  // namespace

bool ReferenceRewriteConfiguration(Platform& platform) {
  const std::string configPath = ConfigFolder + std::string(ConfigFileName);
  const std::string workPath = ConfigFolder + std::string(WorkFileName);

  FileHandle input = 0;
  CheckIo(platform.OpenForReading(configPath, &input));
  ByteReader reader(platform, input);
  FileHandle work = 0;
  int created = platform.CreateForWriting(workPath, &work);
  // A hidden or system work file is made plain and created once more.
  if (created == AccessDeniedCode && platform.ClearHiddenAndSystem(workPath)) {
    created = platform.CreateForWriting(workPath, &work);
  }
  CheckIo(created);
  ByteWriter writer(platform, work);

  bool moduleInserted = false;
  for (;;) {
    const bool atEnd = AtEnd(reader);
    CheckIo(reader.TakeError());
    if (atEnd) break;
    ReadLine(reader, CurrentLine);
    CheckIo(reader.TakeError());
    const RewrittenLines output = RewriteLine(CurrentLine, ModuleLineSeen);
    ModuleLineSeen = output.moduleLineSeen;
    if (output.count == 3) moduleInserted = true;
    for (std::string_view line : output) CheckIo(writer.WriteLine(line));
  }
  CheckIo(reader.Close());
  CheckIo(writer.Close());
  CheckIo(platform.Replace(workPath, configPath));
  return moduleInserted || ModuleLineSeen;
}
