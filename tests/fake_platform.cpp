/*
 * Plays the operating system in memory for the code under test, with files, folders and open
 * handles keyed by folded path. Each platform call passes through Enter, which logs it and may
 * throw or hand back a planned error code; file contents change only after that, so a failed or
 * stopped call leaves them as they were. A handle holds a key and a position, and the file is
 * looked up again at each use. Every file also carries a second copy of its bytes that only Sync
 * refreshes, which lets a test see what a power loss would leave.
 */
#include "fake_platform.h"

#include <algorithm>

namespace {

// Windows error numbers the fake gives.
constexpr int FileNotFound = 2;
constexpr int PathNotFound = 3;
constexpr int AccessDenied = 5;
constexpr int InvalidHandle = 6;

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The key a path is filed under: letter case and doubled separators do not
// matter, as on Windows.
std::string Fold(const std::string& path) {
  std::string single;
  for (char c : AsciiLower(path)) {
    // Comparing with the last byte kept, not the last byte read, shrinks a run of any length to
    // one separator.
    if (c == '\\' && !single.empty() && single.back() == '\\') continue;
    single += c;
  }
  return single;
}

std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of('\\');
  return separator == std::string::npos ? "" : path.substr(0, separator + 1);
}

std::string NameOf(const std::string& path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // returned.
  return path.substr(path.find_last_of('\\') + 1);
}

}  // namespace

void FakePlatform::AddFolder(const std::string& path) {
  std::string folder = Fold(path);
  // Folders are stored with their final separator, the form FolderOf returns, so a lookup is an
  // exact match. Parent folders are not added.
  if (folder.back() != '\\') folder += '\\';
  folders_.insert(folder);
}

void FakePlatform::AddFile(const std::string& path, const std::string& bytes) {
  AddFolder(FolderOf(path));
  // The bytes are given twice because an added file counts as already synced. An earlier file at
  // this path is replaced whole, attributes included, so set attributes after adding.
  files_[Fold(path)] = File{NameOf(path), bytes, bytes};
}

const FakePlatform::File* FakePlatform::Find(const std::string& path) const {
  const auto found = files_.find(Fold(path));
  return found == files_.end() ? nullptr : &found->second;
}

FakePlatform::File* FakePlatform::Find(const std::string& path) {
  const auto found = files_.find(Fold(path));
  return found == files_.end() ? nullptr : &found->second;
}

int FakePlatform::Enter(const std::string& name, const std::string& path,
                        std::size_t size) {
  // Taken before the push, this is the call's own number. A call that crashes or fails is
  // therefore still in the log, and a crash wins over a failure planned for the same number.
  const std::size_t index = calls.size();
  calls.push_back({name, path, size});
  if (crashAt_ == index) throw SimulatedCrash{};
  const auto failure = failures_.find(index);
  return failure == failures_.end() ? 0 : failure->second;
}

int FakePlatform::Missing(const std::string& path) const {
  return folders_.count(FolderOf(Fold(path))) ? FileNotFound : PathNotFound;
}

std::string FakePlatform::TempDirectory() {
  return Enter("TempDirectory", "") ? "" : tempDirectory;
}

bool FakePlatform::FileExists(const std::string& path) {
  if (Enter("FileExists", path) != 0) return false;
  return Find(path) != nullptr;
}

int FakePlatform::OpenForReading(const std::string& path, FileHandle* file) {
  if (const int code = Enter("OpenForReading", path)) return code;
  // Tested before the file lookup, because a folder is not in files_ and would otherwise be
  // reported as not found.
  if (folders_.count(Fold(path) + '\\')) return AccessDenied;
  if (Find(path) == nullptr) return Missing(path);
  *file = nextHandle_++;
  handles_[*file] = Handle{Fold(path)};
  return 0;
}

int FakePlatform::CreateForWriting(const std::string& path, FileHandle* file) {
  if (const int code = Enter("CreateForWriting", path)) return code;
  if (folders_.count(Fold(path) + '\\')) return AccessDenied;
  if (!folders_.count(FolderOf(Fold(path)))) return PathNotFound;
  File* existing = Find(path);
  // As on Windows, a file created with plain attributes may not replace a
  // hidden or system one, nor may a read-only one be emptied.
  if (existing != nullptr &&
      (existing->readOnly || existing->hidden || existing->system)) {
    return AccessDenied;
  }
  if (existing != nullptr) {
    // Only the current bytes go; syncedBytes keeps the old content until the next Sync.
    existing->bytes.clear();
  } else {
    files_[Fold(path)] = File{NameOf(path), "", ""};
  }
  *file = nextHandle_++;
  handles_[*file] = Handle{Fold(path)};
  return 0;
}

bool FakePlatform::ClearHiddenAndSystem(const std::string& path) {
  if (Enter("ClearHiddenAndSystem", path) != 0) return false;
  File* file = Find(path);
  // True means that an attribute was really cleared, so a caller can tell whether a second create
  // is worth trying.
  if (file == nullptr || file->readOnly || !(file->hidden || file->system)) {
    return false;
  }
  file->hidden = false;
  file->system = false;
  return true;
}

int FakePlatform::Read(FileHandle file, char* buffer, std::size_t size,
                       std::size_t* count) {
  const auto handle = handles_.find(file);
  // Resolved before Enter so that the log can name the open file; an unknown handle is logged with
  // an empty path.
  const std::string path = handle == handles_.end() ? "" : handle->second.key;
  if (const int code = Enter("Read", path, size)) return code;
  if (handle == handles_.end()) return InvalidHandle;
  const std::string& bytes = files_[handle->second.key].bytes;
  // With 300 bytes and the position at 256, a request for 128 gets 44. At the end the count is 0
  // and the code still 0, which is how the end of the data shows.
  const std::size_t left = bytes.size() - handle->second.position;
  *count = std::min({size, left, readLimit});
  bytes.copy(buffer, *count, handle->second.position);
  handle->second.position += *count;
  return 0;
}

int FakePlatform::Write(FileHandle file, const char* data, std::size_t size) {
  const auto handle = handles_.find(file);
  const std::string path = handle == handles_.end() ? "" : handle->second.key;
  if (const int code = Enter("Write", path, size)) return code;
  if (handle == handles_.end()) return InvalidHandle;
  files_[handle->second.key].bytes.append(data, size);
  return 0;
}

int FakePlatform::Sync(FileHandle file) {
  const auto handle = handles_.find(file);
  const std::string path = handle == handles_.end() ? "" : handle->second.key;
  if (const int code = Enter("Sync", path)) return code;
  if (handle == handles_.end()) return InvalidHandle;
  File& synced = files_[handle->second.key];
  synced.syncedBytes = synced.bytes;
  return 0;
}

int FakePlatform::Close(FileHandle file) {
  const auto handle = handles_.find(file);
  const std::string path = handle == handles_.end() ? "" : handle->second.key;
  // The code is held back instead of returned at once, so that the handle is erased first. A
  // simulated crash leaves here with the handle still open.
  const int code = Enter("Close", path);
  if (handle == handles_.end()) return InvalidHandle;
  // As on the real systems, the handle is gone even when the close fails.
  handles_.erase(handle);
  return code;
}

int FakePlatform::Replace(const std::string& source,
                          const std::string& target) {
  if (const int code = Enter("Replace", target)) return code;
  const auto from = files_.find(Fold(source));
  if (from == files_.end()) return Missing(source);
  File* existing = Find(target);
  // A hidden or system target may be replaced, though CreateForWriting refuses to empty one.
  if (existing != nullptr && existing->readOnly) return AccessDenied;
  // A copy, since the erase below destroys the original entry. It brings the source's attributes
  // and syncedBytes along, so replacing with a file that was never synced shows up as lost data.
  File moved = from->second;
  moved.name = NameOf(target);
  files_.erase(from);
  files_[Fold(target)] = moved;
  return 0;
}

std::string FakePlatform::ExecutablePath() {
  // The result is ignored because this method cannot report a failure; the call is still numbered
  // and can still crash.
  Enter("ExecutablePath", "");
  return executablePath;
}

std::string FakePlatform::LowerCase(const std::string& text) {
  Enter("LowerCase", text);
  return AsciiLower(text);
}

void FakePlatform::ShowMessage(const std::string& title,
                               const std::string& message) {
  Enter("ShowMessage", "");
  messages.push_back(title + "|" + message);
}

void FakePlatform::WriteStandardError(const std::string& bytes) {
  Enter("WriteStandardError", "", bytes.size());
  standardError += bytes;
}
