#include "harness/files.h"

#include <cstring>

#include "harness/text.h"

namespace {

// Where a program's PE header starts, and the header's signature, the file
// characteristics in it and the least size it has up to them.
constexpr std::size_t PeHeaderOffsetAt = 0x3C;
constexpr std::size_t LeastProgramSize = 0x40;
constexpr std::size_t CharacteristicsAt = 22;
constexpr std::size_t LeastPeHeaderSize = 24;

void AddEntries(const std::wstring& folder, const std::wstring& relative,
                Snapshot& entries) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entries[Lower(path)] = std::nullopt;
      AddEntries(folder + L"\\" + name, path, entries);
    } else {
      entries[Lower(path)] =
          ReadBytes(folder + L"\\" + name).value_or("<unreadable>");
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                nullptr) &&
      written == bytes.size();
  return CloseHandle(file) && whole;
}

std::optional<std::string> ReadBytes(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  bool read = true;
  while ((read = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) &&
         got > 0) {
    bytes.append(chunk, got);
  }
  CloseHandle(file);
  if (!read) return std::nullopt;
  return bytes;
}

bool MakeFolders(const std::wstring& path) {
  for (std::size_t slash = path.find(L'\\', 3); slash != std::wstring::npos;
       slash = path.find(L'\\', slash + 1)) {
    CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
  }
  return CreateDirectoryW(path.c_str(), nullptr) ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

bool MakeFolder(const std::wstring& path, DWORD* error) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  if (error != nullptr) *error = GetLastError();
  return false;
}

void RemoveEmptyFolder(const std::wstring& path) {
  RemoveDirectoryW(path.c_str());
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

bool CopyToNewFile(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), TRUE);
}

std::optional<DWORD> AttributesOf(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attributes;
}

bool SetAttributes(const std::wstring& path, DWORD attributes) {
  return SetFileAttributesW(path.c_str(), attributes);
}

bool OpensFor(const std::wstring& path, DWORD access) {
  const HANDLE file =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  return length == 0 || length >= MAX_PATH ? path : std::wstring(full, length);
}

std::wstring TemporaryFolder() {
  wchar_t temp[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp, length > 0 && length < MAX_PATH ? length : 0);
}

bool IsWindowsProgram(const std::wstring& path) {
  const std::optional<std::string> bytes = ReadBytes(path);
  if (!bytes || bytes->size() < LeastProgramSize ||
      bytes->compare(0, 2, "MZ") != 0) {
    return false;
  }
  const auto header = static_cast<std::size_t>(
      *reinterpret_cast<const LONG*>(bytes->data() + PeHeaderOffsetAt));
  if (header + LeastPeHeaderSize > bytes->size() ||
      bytes->compare(header, 4, "PE\0\0", 4) != 0) {
    return false;
  }
  WORD characteristics;
  std::memcpy(&characteristics, bytes->data() + header + CharacteristicsAt,
              sizeof characteristics);
  return (characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) != 0 &&
         (characteristics & IMAGE_FILE_DLL) == 0;
}

Snapshot SnapshotOf(const std::wstring& folder) {
  Snapshot entries;
  AddEntries(folder, {}, entries);
  return entries;
}

// --- Another program's hold --------------------------------------------------

FileHolder::FileHolder(const std::wstring& held, DWORD access,
                       const std::wstring& awaited, DWORD delay)
    : awaited_(awaited), delay_(delay) {
  file_ = CreateFileW(held.c_str(), access, FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (file_ != INVALID_HANDLE_VALUE && !awaited_.empty()) {
    thread_ = CreateThread(nullptr, 0, Hold, this, 0, nullptr);
  }
}

FileHolder::~FileHolder() {
  SetEvent(stop_);
  if (thread_ != nullptr) {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  Release();
  CloseHandle(stop_);
}

DWORD WINAPI FileHolder::Hold(void* holder) {
  auto& self = *static_cast<FileHolder*>(holder);
  while (GetFileAttributesW(self.awaited_.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (WaitForSingleObject(self.stop_, 1) == WAIT_OBJECT_0) return 0;
  }
  WaitForSingleObject(self.stop_, self.delay_);
  self.Release();
  return 0;
}

void FileHolder::Release() {
  const HANDLE file = InterlockedExchangePointer(&file_, INVALID_HANDLE_VALUE);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// --- Access lists ------------------------------------------------------------

AccessDenial::AccessDenial(const std::wstring& path, DeniedEntry entry) {
  const DWORD access = entry == DeniedEntry::File ? GENERIC_READ | WRITE_DAC
                                                  : READ_CONTROL | WRITE_DAC;
  const DWORD flags = entry == DeniedEntry::File ? FILE_ATTRIBUTE_NORMAL
                                                 : FILE_FLAG_BACKUP_SEMANTICS;
  entry_ = CreateFileW(path.c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  if (entry_ == INVALID_HANDLE_VALUE) error_ = GetLastError();
}

AccessDenial::~AccessDenial() {
  if (Opened()) CloseHandle(entry_);
}

bool AccessDenial::Set(DWORD denied) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0,
                                0, &everyone)) {
    error_ = GetLastError();
    return false;
  }
  alignas(DWORD) char aclBuffer[256];
  const auto acl = reinterpret_cast<PACL>(aclBuffer);
  SECURITY_DESCRIPTOR descriptor;
  const bool set =
      InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) &&
      (!denied || AddAccessDeniedAce(acl, ACL_REVISION, denied, everyone)) &&
      AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, everyone) &&
      InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
      SetKernelObjectSecurity(entry_, DACL_SECURITY_INFORMATION, &descriptor);
  if (!set) error_ = GetLastError();
  FreeSid(everyone);
  return set;
}
