// Files and folders as the cases lay them out and look at them afterwards,
// and the obstacles another program or the system puts in the way of the
// program under test: a file held open, read-only, or closed to everyone by
// its access list.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_FILES_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_FILES_H_

#include <windows.h>

#include <map>
#include <optional>
#include <string>

// Writes the bytes as the whole file, made anew; false when any step fails.
bool WriteBytes(const std::wstring& path, const std::string& bytes);

// The file's bytes; none when it cannot be opened or read.
std::optional<std::string> ReadBytes(const std::wstring& path);

// Makes the folder and every folder above it that is missing.
bool MakeFolders(const std::wstring& path);

// Makes the one folder; on failure, sets `error` to the system's error
// code when it is given.
bool MakeFolder(const std::wstring& path, DWORD* error = nullptr);

// Removes the folder when it is empty.
void RemoveEmptyFolder(const std::wstring& path);

// Removes the folder and everything in it, whatever their attributes.
void RemoveTree(const std::wstring& folder);

// Copies the file to a path where nothing is yet.
bool CopyToNewFile(const std::wstring& from, const std::wstring& to);

// The entry's attributes; none when it is missing.
std::optional<DWORD> AttributesOf(const std::wstring& path);

// Sets the entry's attributes (FILE_ATTRIBUTE_NORMAL for none).
bool SetAttributes(const std::wstring& path, DWORD attributes);

// Whether the file opens for the access given, shared for reading and
// writing.
bool OpensFor(const std::wstring& path, DWORD access);

// The path in full, or as given when it cannot be made so.
std::wstring FullPath(const std::wstring& path);

// The user's temporary folder, with its final backslash; empty when the
// system gives none.
std::wstring TemporaryFolder();

// Whether the file is a Windows program: an MZ header whose PE header
// names an executable image.
bool IsWindowsProgram(const std::wstring& path);

// The entries below a folder, with each file's bytes and no bytes for a
// folder, named by their paths in it in lower case: Windows names ignore
// case, and the program replaces Fs9.cfg under another spelling of the name.
using Snapshot = std::map<std::wstring, std::optional<std::string>>;

Snapshot SnapshotOf(const std::wstring& folder);

// Another program's hold on a file, taken before the case's run: one that
// writes it, or one that reads it without letting it be deleted (a scanner
// or an editor), which lets go a while after another file appears. It
// holds the file from a thread of its own, so that the release comes when it
// is due whatever the case waits for.
class FileHolder {
 public:
  // Holds `held` open for the access given; with `awaited` named, lets go
  // `delay` milliseconds after that file appears, else only when it goes.
  FileHolder(const std::wstring& held, DWORD access,
             const std::wstring& awaited, DWORD delay);
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  ~FileHolder();

  bool Holds() const { return file_ != INVALID_HANDLE_VALUE; }

 private:
  static DWORD WINAPI Hold(void* holder);
  void Release();

  std::wstring awaited_;
  DWORD delay_;
  HANDLE file_;
  HANDLE stop_;
  HANDLE thread_ = nullptr;
};

// What an access list is set on: a file, opened for reading too and shared in
// every way so that only the access list stands in another program's way, or
// a folder, opened for its access list alone.
enum class DeniedEntry { File, Folder };

// The access rights that keep a file's data from being read, and a folder
// from having anything made in it.
constexpr DWORD ReadingData = FILE_READ_DATA;
constexpr DWORD AddingEntries = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// An access list that allows everyone everything but what is denied, set
// through a handle opened before the denial: under Wine a file no one may
// read opens for nothing at all, not even to change its access list back.
// Windows enforces the list; Wine turns it into the Unix permission bits of
// the file, which the system enforces for any user but root, so that under
// Wine the case needs a session that runs it as another user
// (wine_test_session.sh does).
class AccessDenial {
 public:
  AccessDenial(const std::wstring& path, DeniedEntry entry);
  AccessDenial(const AccessDenial&) = delete;
  AccessDenial& operator=(const AccessDenial&) = delete;
  ~AccessDenial();

  bool Opened() const { return entry_ != INVALID_HANDLE_VALUE; }
  // Denies everyone the access rights given.
  bool Deny(DWORD denied) { return Set(denied); }
  // Allows everyone everything again.
  bool Allow() { return Set(0); }
  // The system's error code of the last step that failed.
  DWORD Error() const { return error_; }

 private:
  bool Set(DWORD denied);

  HANDLE entry_;
  DWORD error_ = 0;
};

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_FILES_H_
