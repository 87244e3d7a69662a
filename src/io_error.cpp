#include "io_error.h"

#include <string>

namespace {

struct NamedError {
  int code;
  const char* message;
};

// The codes that have a message of their own; every other code is reported
// by number.
constexpr NamedError NamedErrors[] = {
    {2, "File not found"},
    {3, "Invalid filename"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {100, "Read beyond end of file"},
    {101, "Disk full"},
    {106, "Invalid numeric input"},
};

}  // namespace

std::string IoErrorMessage(int code) {
  for (const NamedError& named : NamedErrors) {
    if (named.code == code) return named.message;
  }
  return "I/O error " + std::to_string(code);
}

EInOutError::EInOutError(int code, std::uint32_t location)
    : std::runtime_error(IoErrorMessage(code)),
      code_(code),
      location_(location) {}

void RaiseIoError(int code) {
  // The return address is the instruction after the failing check.
  RaiseIoErrorFrom(
      code, reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

void RaiseIoErrorFrom(int code, std::uintptr_t caller) {
  // The low 32 bits of the address are what the report prints.
  throw EInOutError(code, static_cast<std::uint32_t>(caller));
}
