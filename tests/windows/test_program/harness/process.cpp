#include "harness/process.h"

// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <vector>

#include "harness/text.h"

PipeReader::PipeReader(HANDLE* writeEnd) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  if (CreatePipe(&read_, writeEnd, &inherited, 0)) {
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    thread_ = CreateThread(nullptr, 0, Collect, this, 0, nullptr);
  }
}

PipeReader::~PipeReader() {
  if (thread_ != nullptr) CloseHandle(thread_);
  if (read_ != nullptr) CloseHandle(read_);
}

std::string PipeReader::Bytes() {
  if (thread_ != nullptr) WaitForSingleObject(thread_, INFINITE);
  return bytes_;
}

DWORD WINAPI PipeReader::Collect(void* reader) {
  auto& self = *static_cast<PipeReader*>(reader);
  char chunk[512];
  DWORD got = 0;
  while (ReadFile(self.read_, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    self.bytes_.append(chunk, got);
  }
  return 0;
}

std::wstring EnvironmentWithTemp(const std::wstring& folder) {
  std::vector<std::wstring> variables;
  const LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    const std::wstring variable = entry;
    const std::wstring name = Lower(variable.substr(0, variable.find(L'=', 1)));
    if (name != L"temp" && name != L"tmp") variables.push_back(variable);
  }
  FreeEnvironmentStringsW(block);
  variables.push_back(L"TEMP=" + folder);
  variables.push_back(L"TMP=" + folder);
  // Windows keeps an environment sorted by name, without regard to case.
  std::sort(variables.begin(), variables.end(),
            [](const std::wstring& left, const std::wstring& right) {
              return _wcsicmp(left.c_str(), right.c_str()) < 0;
            });
  std::wstring environment;
  for (const std::wstring& variable : variables) {
    environment += variable;
    environment += L'\0';
  }
  return environment + L'\0';
}

StartedProgram::StartedProgram(const std::wstring& program,
                               const std::wstring& arguments,
                               std::wstring environment, Console console)
    : output_(&outputEnd_), error_(&errorEnd_) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outputEnd_;
  startup.hStdError = errorEnd_;
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  const DWORD consoleFlags =
      console == Console::Detached ? DETACHED_PROCESS : 0;
  started_ =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                     TRUE, CREATE_UNICODE_ENVIRONMENT | consoleFlags,
                     environment.empty() ? nullptr : environment.data(),
                     nullptr, &startup, &process_);
  startError_ = GetLastError();
  // Only the program holds the pipes' writing ends now, so that they close
  // when it ends.
  CloseHandle(outputEnd_);
  CloseHandle(errorEnd_);
  if (started_) CloseHandle(process_.hThread);
}

StartedProgram::~StartedProgram() {
  if (started_) CloseHandle(process_.hProcess);
}

bool StartedProgram::EndsWithin(DWORD milliseconds) const {
  return WaitForSingleObject(process_.hProcess, milliseconds) == WAIT_OBJECT_0;
}

DWORD StartedProgram::ExitCode() {
  if (!EndsWithin(0)) TerminateProcess(process_.hProcess, 255);
  WaitForSingleObject(process_.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process_.hProcess, &exitCode);
  return exitCode;
}

DWORD ChildProcessNamed(DWORD parent, const std::wstring& name) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
       more = Process32NextW(snapshot, &entry)) {
    // Some systems give the program's path, others its file name.
    const wchar_t* slash = std::wcsrchr(entry.szExeFile, L'\\');
    const wchar_t* file = slash == nullptr ? entry.szExeFile : slash + 1;
    if (entry.th32ParentProcessID == parent &&
        lstrcmpiW(file, name.c_str()) == 0) {
      found = entry.th32ProcessID;
    }
  }
  CloseHandle(snapshot);
  return found;
}

void EndProcess(DWORD id) {
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
  if (process == nullptr) return;
  TerminateProcess(process, 255);
  CloseHandle(process);
}

std::wstring ThisProgram() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::wstring(self, length);
}

std::wstring ThisRunsName() {
  return std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount());
}
