// The platform on POSIX systems.
//
// Paths arrive in Windows form: a backslash is a separator, and a name that
// does not exist as spelled is looked up in its folder without regard to
// ASCII letter case, so the configuration file's several spellings denote
// one file here as on Windows. Error numbers are translated to their Windows
// equivalents in TranslateError, the one place that knows errno.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "windows1251.h"

namespace {

// Windows error numbers, by the names Windows gives them.
enum WindowsError : int {
  ErrorFileNotFound = 2,
  ErrorPathNotFound = 3,
  ErrorTooManyOpenFiles = 4,
  ErrorAccessDenied = 5,
  ErrorInvalidHandle = 6,
  ErrorNotEnoughMemory = 8,
  ErrorNotSameDevice = 17,
  ErrorGenFailure = 31,
  ErrorSharingViolation = 32,
  ErrorFileExists = 80,
  ErrorInvalidParameter = 87,
  ErrorBrokenPipe = 109,
  ErrorDiskFull = 112,
  ErrorDirNotEmpty = 145,
  ErrorFilenameExcedRange = 206,
  ErrorFileTooLarge = 223,
  ErrorIoDevice = 1117,
  ErrorCantResolveFilename = 1921,
};

bool IsFolder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The one translation of errno into a Windows error number. A missing entry
// is a missing file when its folder exists, else a missing path.
int TranslateError(int error, const std::string& path) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return IsFolder(FolderOf(path)) ? ErrorFileNotFound : ErrorPathNotFound;
    case ENOTDIR:
      return ErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return ErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ErrorAccessDenied;
    case EBADF:
      return ErrorInvalidHandle;
    case ENOMEM:
      return ErrorNotEnoughMemory;
    case EXDEV:
      return ErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY:
      return ErrorSharingViolation;
    case EEXIST:
      return ErrorFileExists;
    case EINVAL:
      return ErrorInvalidParameter;
    case EPIPE:
      return ErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
      return ErrorDiskFull;
    case ENOTEMPTY:
      return ErrorDirNotEmpty;
    case ENAMETOOLONG:
      return ErrorFilenameExcedRange;
    case EFBIG:
      return ErrorFileTooLarge;
    case EIO:
      return ErrorIoDevice;
    case ELOOP:
      return ErrorCantResolveFilename;
    default:
      return ErrorGenFailure;
  }
}

// Finds the entry of `folder` whose name equals `name` without regard to
// ASCII case; of several, the first in byte order; `found` stays empty when
// there is none or the folder does not exist. Returns the errno of a folder
// that could not be listed, since then no one can tell which entry is meant.
int FindEntryIgnoringCase(const std::string& folder, const std::string& name,
                          std::string* found) {
  found->clear();
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) {
    return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    if (strcasecmp(entry->d_name, name.c_str()) == 0 &&
        (found->empty() || std::strcmp(entry->d_name, found->c_str()) < 0)) {
      *found = entry->d_name;
    }
  }
  const int error = errno;
  closedir(directory);
  return error;
}

// Puts the path in POSIX form into `resolved`, each component spelled as it
// exists on disk where it exists in another letter case only. Returns the
// errno of a lookup that failed other than by a missing entry: resolving on
// with the name as spelled could then open, or replace, the wrong file.
int ResolvePath(const std::string& path, std::string* resolved) {
  // Appended rather than assigned: GCC 12 at -O3 reports a false -Wrestrict
  // on the assignment of a string literal here, which breaks Release builds.
  resolved->clear();
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    resolved->push_back('/');
  }
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t stop = path.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = path.size();
    const std::string component = path.substr(start, stop - start);
    start = stop + 1;
    if (component.empty()) continue;

    const std::string prefix = resolved->empty() || resolved->back() == '/'
                                   ? *resolved
                                   : *resolved + '/';
    struct stat status;
    std::string candidate = prefix + component;
    if (lstat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT) return errno;
      std::string match;
      if (const int error = FindEntryIgnoringCase(prefix.empty() ? "." : prefix,
                                                  component, &match)) {
        return error;
      }
      if (!match.empty()) candidate = prefix + match;
    }
    *resolved = candidate;
  }
  return 0;
}

// Writes all bytes to a descriptor, ignoring failures.
void WriteAll(int descriptor, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written =
        write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

// Waits until Enter or Esc is pressed at the terminal on standard input. An
// escape sequence (a cursor key, say) arrives in one read and is ignored.
void WaitForEnterOrEscape() {
  termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  for (;;) {
    char keys[16];
    const ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (keys[0] == '\r' || keys[0] == '\n') break;
    if (count == 1 && keys[0] == '\x1B') break;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

class PosixPlatform final : public Platform {
 public:
  std::string TempDirectory() override {
    const char* variable = std::getenv("TMPDIR");
    std::string folder =
        variable != nullptr && *variable != '\0' ? variable : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
  }

  bool FileExists(const std::string& path) override {
    std::string resolved;
    struct stat status;
    return ResolvePath(path, &resolved) == 0 &&
           stat(resolved.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
  }

  int OpenForReading(const std::string& path, FileHandle* file) override {
    std::string resolved;
    if (const int error = ResolvePath(path, &resolved)) {
      return TranslateError(error, resolved);
    }
    const int descriptor = open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return TranslateError(errno, resolved);
    struct stat status;
    int error = fstat(descriptor, &status) != 0 ? errno : 0;
    if (error == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
    if (error != 0) {
      close(descriptor);
      return TranslateError(error, resolved);
    }
    *file = descriptor;
    return 0;
  }

  int CreateForWriting(const std::string& path, FileHandle* file) override {
    std::string resolved;
    if (const int error = ResolvePath(path, &resolved)) {
      return TranslateError(error, resolved);
    }
    const int descriptor =
        open(resolved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return TranslateError(errno, resolved);
    *file = descriptor;
    return 0;
  }

  // POSIX files have no hidden or system attribute to clear.
  bool ClearHiddenAndSystem(const std::string&) override { return false; }

  int Read(FileHandle file, char* buffer, std::size_t size,
           std::size_t* count) override {
    for (;;) {
      const ssize_t got = read(static_cast<int>(file), buffer, size);
      if (got >= 0) {
        *count = static_cast<std::size_t>(got);
        return 0;
      }
      if (errno != EINTR) return TranslateError(errno, {});
    }
  }

  int Write(FileHandle file, const char* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t written = write(static_cast<int>(file), data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return TranslateError(errno, {});
      // A write that moves nothing cannot finish; it is a full device.
      if (written == 0) return ErrorDiskFull;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return 0;
  }

  int Sync(FileHandle file) override {
    return fsync(static_cast<int>(file)) == 0 ? 0 : TranslateError(errno, {});
  }

  int Close(FileHandle file) override {
    // Linux releases the descriptor even when close is interrupted.
    if (close(static_cast<int>(file)) == 0 || errno == EINTR) return 0;
    return TranslateError(errno, {});
  }

  int Replace(const std::string& source, const std::string& target) override {
    std::string from;
    std::string to;
    if (const int error = ResolvePath(source, &from)) {
      return TranslateError(error, from);
    }
    if (const int error = ResolvePath(target, &to)) {
      return TranslateError(error, to);
    }
    if (faccessat(AT_FDCWD, to.c_str(), W_OK, AT_EACCESS) != 0 &&
        errno != ENOENT) {
      return TranslateError(errno, to);
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
      return TranslateError(errno, to);
    }
    // The rename itself is durable only once its folder is.
    const std::string folder = FolderOf(to);
    const int descriptor =
        open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return TranslateError(errno, folder);
    const int synced = fsync(descriptor) == 0 ? 0 : errno;
    close(descriptor);
    return TranslateError(synced, folder);
  }

  std::string ExecutablePath() override {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
      return {};
    }
    return std::string(path, static_cast<std::size_t>(length));
  }

  std::string LowerCase(const std::string& text) override {
    std::string lower = text;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }

  void ShowMessage(const std::string& title,
                   const std::string& message) override {
    WriteAll(STDOUT_FILENO,
             title + "\n" + EncodeUtf8(DecodeWindows1251(message)) + "\nOK\n");
    if (isatty(STDIN_FILENO)) WaitForEnterOrEscape();
  }

  void WriteStandardError(const std::string& bytes) override {
    WriteAll(STDERR_FILENO, bytes);
  }
};

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}
