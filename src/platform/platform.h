// The operating system as the utility sees it: one small interface, one
// implementation per system (posix.cpp, win32.cpp), chosen by the build.
//
// Every failing call returns the system's error number in Windows terms
// (2 file not found, 3 path not found, 5 access denied, 32 sharing
// violation, 112 disk full, ...); each implementation translates its own
// error codes in exactly one place. 0 means success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using FileHandle = std::intptr_t;

class Platform {
 public:
  virtual ~Platform() = default;

  // The current user's temporary directory with a trailing separator, as the
  // system reports it, or an empty string when the system cannot say.
  virtual std::string TempDirectory() = 0;

  // True when the path names an existing entry that is not a folder; letter
  // case is not significant, hidden and system entries count.
  virtual bool FileExists(const std::string& path) = 0;

  // Opens an existing file for reading only, letting others read it too.
  virtual int OpenForReading(const std::string& path, FileHandle* file) = 0;

  // Creates a file for writing, emptying one that already exists; an
  // existing file that is read-only, hidden or system fails with 5.
  virtual int CreateForWriting(const std::string& path, FileHandle* file) = 0;

  // When the file exists with the hidden or system attribute and without the
  // read-only one, clears those two attributes and returns true; otherwise
  // changes nothing and returns false.
  virtual bool ClearHiddenAndSystem(const std::string& path) = 0;

  // Reads at most `size` bytes; `*count` is 0 only at the end of the data.
  virtual int Read(FileHandle file, char* buffer, std::size_t size,
                   std::size_t* count) = 0;

  // Writes all `size` bytes, going on after short writes; a write that
  // cannot complete fails with the system's code.
  virtual int Write(FileHandle file, const char* data, std::size_t size) = 0;

  // Puts the file's written bytes on stable storage.
  virtual int Sync(FileHandle file) = 0;

  // Closes the file; the handle is invalid afterwards, whatever the result.
  virtual int Close(FileHandle file) = 0;

  // Puts `source` in the place of `target` in one atomic step, durably; a
  // target that may not be written is left alone and fails with 5.
  virtual int Replace(const std::string& source, const std::string& target) = 0;

  // The full path of the running executable, or empty when unknown.
  virtual std::string ExecutablePath() = 0;

  // The text with its letters in lower case, by the system's own rule.
  virtual std::string LowerCase(const std::string& text) = 0;

  // Shows a modal message with one "OK" button and returns when the user
  // dismisses it; the message is Windows-1251 text.
  virtual void ShowMessage(const std::string& title,
                           const std::string& message) = 0;

  // Writes bytes to standard error in one call, converted to the console's
  // code page where the system has one; failures are ignored.
  virtual void WriteStandardError(const std::string& bytes) = 0;
};

// The platform of the system the program was built for.
Platform& SystemPlatform();
