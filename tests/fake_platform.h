// An in-memory platform for the unit tests: a small file system whose names
// compare without regard to ASCII case, a record of every call, and the power
// to fail any one call or to stop the run there as a crash would.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// Thrown by the fake in place of a call when the test stops the run there.
struct SimulatedCrash {};

class FakePlatform final : public Platform {
 public:
  struct Call {
    std::string name;  // The method, as named in Platform.
    std::string path;  // The path it was given, or the open file's path.
    std::size_t size;  // The byte count it was asked to move, or 0.
  };
  struct File {
    std::string name;  // The last component, as spelled when created.
    std::string bytes;
    // What a power loss would leave: the bytes of the last Sync, or those
    // the file was added with.
    std::string syncedBytes;
    bool readOnly = false;
    bool hidden = false;
    bool system = false;
  };

  // The temporary directory the system reports.
  std::string tempDirectory = "C:\\DOCUME~1\\User\\LOCALS~1\\Temp\\";
  std::string executablePath = "C:\\Tools\\Kelvaro.exe";
  // Most bytes a read returns, to split the data into smaller reads.
  std::size_t readLimit = 1u << 30;

  std::vector<Call> calls;
  std::vector<std::string> messages;  // Each shown message, as "title|text".
  std::string standardError;

  // Makes the numbered call (0 is the first) fail with `code`; a call that
  // answers yes or no answers no instead.
  void FailCall(std::size_t index, int code) { failures_[index] = code; }
  // Makes the numbered call throw SimulatedCrash instead of running.
  void CrashAtCall(std::size_t index) { crashAt_ = index; }

  void AddFolder(const std::string& path);
  void AddFile(const std::string& path, const std::string& bytes);
  // The file at this path (any letter case), if there is one.
  const File* Find(const std::string& path) const;
  File* Find(const std::string& path);
  // Every file, by folded path.
  const std::map<std::string, File>& Files() const { return files_; }
  std::size_t OpenHandles() const { return handles_.size(); }

  std::string TempDirectory() override;
  bool FileExists(const std::string& path) override;
  int OpenForReading(const std::string& path, FileHandle* file) override;
  int CreateForWriting(const std::string& path, FileHandle* file) override;
  bool ClearHiddenAndSystem(const std::string& path) override;
  int Read(FileHandle file, char* buffer, std::size_t size,
           std::size_t* count) override;
  int Write(FileHandle file, const char* data, std::size_t size) override;
  int Sync(FileHandle file) override;
  int Close(FileHandle file) override;
  int Replace(const std::string& source, const std::string& target) override;
  std::string ExecutablePath() override;
  std::string LowerCase(const std::string& text) override;
  void ShowMessage(const std::string& title,
                   const std::string& message) override;
  void WriteStandardError(const std::string& bytes) override;

 private:
  struct Handle {
    std::string key;
    std::size_t position = 0;
  };

  // Records the call; returns the code it is to fail with, or 0.
  int Enter(const std::string& name, const std::string& path,
            std::size_t size = 0);
  int Missing(const std::string& path) const;

  std::map<std::string, File> files_;
  std::set<std::string> folders_;
  std::map<FileHandle, Handle> handles_;
  FileHandle nextHandle_ = 1;
  std::map<std::size_t, int> failures_;
  std::optional<std::size_t> crashAt_;
};
