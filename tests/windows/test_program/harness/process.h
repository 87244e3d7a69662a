// The program under test as a process: started with its standard output and
// error on pipes of this program's, in an environment of the case's, by
// itself or through the installer whose child it then is.
#ifndef KELVARO_TESTS_WINDOWS_HARNESS_PROCESS_H_
#define KELVARO_TESTS_WINDOWS_HARNESS_PROCESS_H_

#include <windows.h>

#include <string>

// Collects what is written to a pipe, from a thread of its own, until the
// writing end closes.
class PipeReader {
 public:
  // Makes the pipe; `writeEnd` is the end the program inherits.
  explicit PipeReader(HANDLE* writeEnd);
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // What was written, once the writing end has closed.
  std::string Bytes();

 private:
  static DWORD WINAPI Collect(void* reader);

  HANDLE read_ = nullptr;
  HANDLE thread_ = nullptr;
  std::string bytes_;
};

// This program's environment with TEMP and TMP set to the folder, as an
// environment block for a program to start with.
std::wstring EnvironmentWithTemp(const std::wstring& folder);

// Which console a started program has: this program's, or none, as when the
// shell starts a windowed program such as an installer, whose console
// programs then get a console window of their own.
enum class Console { Inherited, Detached };

// A program started with its standard output and error on pipes of their
// own and the environment given (this program's when empty).
class StartedProgram {
 public:
  StartedProgram(const std::wstring& program, const std::wstring& arguments,
                 std::wstring environment,
                 Console console = Console::Inherited);
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram();

  bool Started() const { return started_; }
  DWORD StartError() const { return startError_; }
  DWORD Id() const { return process_.dwProcessId; }
  bool EndsWithin(DWORD milliseconds) const;

  // Its exit code, once it has ended: one that still runs is ended first.
  DWORD ExitCode();
  std::string Output() { return output_.Bytes(); }
  std::string Error() { return error_.Bytes(); }

 private:
  HANDLE outputEnd_ = nullptr;
  HANDLE errorEnd_ = nullptr;
  PipeReader output_;
  PipeReader error_;
  PROCESS_INFORMATION process_ = {};
  bool started_ = false;
  DWORD startError_ = 0;
};

// The id of a process with the file name given that the process `parent`
// started; 0 while there is none.
DWORD ChildProcessNamed(DWORD parent, const std::wstring& name);

// Ends the process, when it still runs.
void EndProcess(DWORD id);

// The path of this program's own file.
std::wstring ThisProgram();

// A name that no other run of this program has while this one runs: its
// process's id and the time it was given.
std::wstring ThisRunsName();

#endif  // KELVARO_TESTS_WINDOWS_HARNESS_PROCESS_H_
