// The rewrite of the configuration file: its line rules, the byte rules of
// the text files it is read from and written to, and the pass that puts the
// rewritten file in the old one's place.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

// Whether the module line has been read in this run; cleared at the start of
// each run and never cleared during one.
extern bool ModuleLineSeen;

// The line last read, without its line end. At the end of the pass it holds
// the last whole line, and after a failure the line the failed check stood
// at: the last whole line after a failed end test or output line, and the
// bytes read of the line so far, line ends dropped, after a failed line
// read. Before the first line is read it keeps what it held. Nothing outside
// the pass reads it, so the pass makes it only at those points.
extern std::string CurrentLine;

// The line that registers the module.
inline constexpr std::string_view ModuleLine = "Kelvaro.dll=1";
// The section header the module section is inserted before.
inline constexpr std::string_view AnchorLine = "[GRAPHICS]";
// The header of the inserted module section.
inline constexpr std::string_view InsertedHeader = "[OldModules]";

// A setting forced to a fixed value: a line whose first characters equal the
// key is replaced whole.
struct SettingRule {
  std::string_view key;
  std::string_view replacement;
};
inline constexpr SettingRule SettingRules[] = {
    {"TrueAirspeed", "TrueAirspeed=False"},
    {"AutoCoord", "AutoCoord=False"},
    {"UnlimitedFuel", "UnlimitedFuel=False"},
};

// What one input line becomes: one line, or three when the module section is
// inserted. The views point into the input line or into the constants above.
struct RewrittenLines {
  std::array<std::string_view, 3> lines;
  std::size_t count;
  bool moduleLineSeen;

  const std::string_view* begin() const { return lines.data(); }
  const std::string_view* end() const { return lines.data() + count; }
};

// Applies the line rules to one line; pure.
RewrittenLines RewriteLine(std::string_view line, bool moduleLineSeen);

// The byte rules of the text files, in one place.
//
// Each text file moves its data through a buffer of this size: reads ask for
// at most this many bytes, and writes go out in whole blocks of it, the rest
// at close.
inline constexpr std::size_t TextBufferSize = 128;
// The bytes after a reader's data that a scan of its buffer may read: the
// mark after the data and the seven bytes after it.
inline constexpr std::size_t ScanRoom = 8;
// Ends a line, alone or after a carriage return.
inline constexpr char LineFeed = '\x0A';
// Part of a line end only when a line feed follows; dropped otherwise.
inline constexpr char CarriageReturn = '\x0D';
// Ctrl-Z, the old end-of-file marker: dropped when it is the last byte of the
// input, ordinary line content anywhere else.
inline constexpr char EndOfFileMark = '\x1A';
// Written after every output line, the last one included.
inline constexpr std::string_view OutputLineEnd = "\r\n";

// Reads a file opened for reading through a buffer of TextBufferSize bytes,
// for the rewrite pass to take its bytes in place. A failed read ends the
// data and leaves its code pending until TakeError.
class TextReader {
 public:
  TextReader(Platform& platform, FileHandle file);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The bytes read and not yet consumed, followed by a Ctrl-Z that marks
  // their end and by room for the rest of a word that holds it; reads
  // nothing.
  std::string_view Buffered() const {
    return {buffer_ + position_, length_ - position_};
  }
  // Moves past the first `count` bytes of Buffered().
  void Consume(std::size_t count) { position_ += count; }
  // Reads more data into the buffer once every byte read is consumed, unless
  // the data has ended.
  void Refill();
  // Moves the one byte left in Buffered() to the front of the buffer and
  // reads after it as much as fills the buffer, unless the data has ended;
  // returns whether a byte now follows it. A CR LF or a final Ctrl-Z split
  // between two reads is so seen whole.
  bool CarryLastByteAndRead();
  // The code of a failed read since the last call, or 0; resets it.
  int TakeError();
  // Closes the file.
  int Close();

 private:
  void ReadMore(std::size_t offset);

  Platform& platform_;
  FileHandle file_;
  bool open_ = true;
  bool dataEnded_ = false;
  int error_ = 0;
  std::size_t position_ = 0;
  std::size_t length_ = 0;
  char buffer_[TextBufferSize + ScanRoom] = {};
};

// Writes a file created for writing, in blocks of TextBufferSize bytes and
// the rest at close. The bytes not yet sent are held in a buffer in which
// the rewrite pass makes its lines in place, so that a block goes out only
// once the line that fills it is whole.
class TextWriter {
 public:
  TextWriter(Platform& platform, FileHandle file);
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Writes the buffered rest, puts the file on stable storage and closes it;
  // returns the first failure's code. A failure before the close leaves the
  // file open.
  int Close();

  // The buffer: its first Sent() bytes are written, those up to Used()
  // wait for a block to fill, and the pass makes its lines from Used() on.
  char* Data() { return buffer_.data(); }
  std::size_t Sent() const { return sent_; }
  std::size_t Used() const { return used_; }
  void SetUsed(std::size_t used) { used_ = used; }
  // Makes room for `more` bytes after Used(), keeping the bytes from
  // `keep` on, at most Used(); returns how far they moved towards the front.
  std::size_t Reserve(std::size_t more, std::size_t keep) {
    return buffer_.size() - used_ >= more ? 0 : MakeRoom(more, keep);
  }
  // Writes every whole block not yet written; returns the code of a failed
  // block write, after which nothing more is written.
  int SendBlocks();

 private:
  std::size_t MakeRoom(std::size_t more, std::size_t keep);

  Platform& platform_;
  FileHandle file_;
  bool open_ = true;
  std::size_t sent_ = 0;
  std::size_t used_ = 0;
  std::string buffer_;
};

// Rewrites the configuration file in ConfigFolder into the work file and puts
// the work file in its place; returns whether the new file holds the module
// line, read and kept or inserted. A failed step raises EInOutError and leaves
// the configuration file as it was.
bool RewriteConfiguration(Platform& platform);
