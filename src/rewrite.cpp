#include "rewrite.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "io_error.h"
#include "location.h"

bool ModuleLineSeen = false;
std::string CurrentLine;

RewrittenLines RewriteLine(std::string_view line, bool moduleLineSeen) {
  if (line == ModuleLine) moduleLineSeen = true;
  if (line == AnchorLine && !moduleLineSeen) {
    return {{InsertedHeader, ModuleLine, AnchorLine}, 3, moduleLineSeen};
  }
  for (const SettingRule& rule : SettingRules) {
    if (line.substr(0, rule.key.size()) == rule.key) {
      return {{rule.replacement}, 1, moduleLineSeen};
    }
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
void TextReader::Fill() {
  if (!dataEnded_) ReadMore(0);
}

// Whether another byte follows the current one. When the current byte is the
// last in the buffer, it moves to the front and the read fills the rest, so a
// CR LF or a final Ctrl-Z split across two reads is still seen whole.
bool TextReader::HasByteAfterCurrent() {
  if (length_ - position_ >= 2) return true;
  if (dataEnded_) return false;
  buffer_[0] = buffer_[position_];
  ReadMore(1);
  return length_ >= 2;
}

bool TextReader::AtEnd() {
  if (position_ == length_) Fill();
  if (position_ == length_) return true;
  return buffer_[position_] == EndOfFileMark && !HasByteAfterCurrent();
}

void TextReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (position_ == length_) {
      Fill();
      if (position_ == length_) return;
    }
    const char* start = buffer_ + position_;
    const char* stop = buffer_ + length_;
    const char* special = std::find_if(start, stop, [](char byte) {
      return byte == LineFeed || byte == CarriageReturn ||
             byte == EndOfFileMark;
    });
    line.append(start, special);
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

int TextWriter::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t room = TextBufferSize - used_;
    const std::size_t take = std::min(room, bytes.size());
    std::memcpy(buffer_ + used_, bytes.data(), take);
    used_ += take;
    bytes.remove_prefix(take);
    if (used_ == TextBufferSize) {
      // A failed block is lost, as the system would lose it.
      used_ = 0;
      const int code = platform_.Write(file_, buffer_, TextBufferSize);
      if (code != 0) return code;
    }
  }
  return 0;
}

int TextWriter::WriteLine(std::string_view line) {
  const int code = Append(line);
  return code != 0 ? code : Append(OutputLineEnd);
}

int TextWriter::Close() {
  if (used_ > 0) {
    const int code = platform_.Write(file_, buffer_, used_);
    if (code != 0) return code;
    used_ = 0;
  }
  if (const int code = platform_.Sync(file_); code != 0) return code;
  open_ = false;
  return platform_.Close(file_);
}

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
